// Builds the text of one log record in a fixed buffer and hands it to the log file
// whole, or in buffer-sized pieces when a record is longer than the buffer.
#ifndef USBBRIDGE_LOG_RECORD_WRITER_H
#define USBBRIDGE_LOG_RECORD_WRITER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "device/platform.h"

namespace usbbridge {

class RecordWriter {
public:
    RecordWriter(IPlatform& platform, LogFileHandle hFile) : m_Platform(platform), m_hFile(hFile) {}

    void Text(const char* psz) { Bytes(psz, std::strlen(psz)); }
    // A literal: its length is known without counting it.
    template <std::size_t N>
    void Text(const char (&sz)[N]) {
        Bytes(sz, N - 1);
    }

    void Decimal(std::uint32_t nValue) {
        char digits[10];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + nValue % 10);
            nValue /= 10;
        } while (nValue);
        while (n) Put(digits[--n]);
    }
    void Decimal(std::int32_t nValue) {
        if (nValue < 0) {
            Put('-');
            Decimal(static_cast<std::uint32_t>(0u - static_cast<std::uint32_t>(nValue)));
        } else {
            Decimal(static_cast<std::uint32_t>(nValue));
        }
    }

    // "0x" and two lowercase hexadecimal digits.
    void HexByte(std::uint8_t byValue) {
        static constexpr char DIGITS[] = "0123456789abcdef";
        Put('0');
        Put('x');
        Put(DIGITS[byValue >> 4]);
        Put(DIGITS[byValue & 0x0f]);
    }
    // A hex byte and one blank: five characters.
    void HexDataByte(std::uint8_t byValue) {
        HexByte(byValue);
        Put(' ');
    }

    // The blanks that follow a column value: the header word's length plus 1 less
    // what was written since MarkColumn, and one blank at least.
    void MarkColumn() { m_nColumnStart = m_nTotal; }
    void Fill(std::size_t nHeaderWord) {
        const std::size_t nValue = m_nTotal - m_nColumnStart;
        std::size_t nBlanks = nHeaderWord + 1 > nValue ? nHeaderWord + 1 - nValue : 1;
        while (nBlanks--) Put(' ');
    }

    // The bytes put so far, written or buffered.
    std::size_t Total() const { return m_nTotal; }

    // Writes what is buffered; false once any write has failed.
    bool Flush() {
        if (m_nUsed && m_bOk) m_bOk = m_Platform.WriteLogFile(m_hFile, m_Buffer, m_nUsed);
        m_nUsed = 0;
        return m_bOk;
    }

private:
    void Put(char c) {
        if (m_nUsed == sizeof m_Buffer) Flush();
        m_Buffer[m_nUsed++] = c;
        ++m_nTotal;
    }
    void Bytes(const char* p, std::size_t n) {
        while (n--) Put(*p++);
    }

    IPlatform& m_Platform;
    LogFileHandle m_hFile;
    char m_Buffer[2048];
    std::size_t m_nUsed = 0;
    std::size_t m_nTotal = 0;
    std::size_t m_nColumnStart = 0;
    bool m_bOk = true;
};

}  // namespace usbbridge

#endif
