// What the fuzz targets share: the input read as a stream of small values (zero once
// it runs out, so every input is a complete run), and the check that turns a broken
// rule into a crash the fuzzer records.
#ifndef USBBRIDGE_TESTS_FUZZ_FUZZ_INPUT_H
#define USBBRIDGE_TESTS_FUZZ_FUZZ_INPUT_H

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "text/shown_text.h"

namespace usbbridge::fuzz {

// The process's open descriptors, to check that a run leaves none behind.
inline int CountDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// The process's threads, to check that a run leaves none behind.
inline int CountThreads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* pData, std::size_t nSize) : m_pData(pData), m_nLeft(nSize) {}

    bool Empty() const { return m_nLeft == 0; }
    std::size_t Left() const { return m_nLeft; }

    std::uint8_t Byte() {
        if (m_nLeft == 0) return 0;
        --m_nLeft;
        return *m_pData++;
    }
    std::uint16_t U16() { return static_cast<std::uint16_t>(Byte() << 8 | Byte()); }
    std::uint32_t U32() { return static_cast<std::uint32_t>(U16()) << 16 | U16(); }
    bool Bool() { return (Byte() & 1) != 0; }
    // A value 0..n-1.
    std::uint32_t Below(std::uint32_t n) { return n == 0 ? 0 : Byte() % n; }
    // Up to n bytes, fewer when the input runs out.
    std::vector<std::uint8_t> Bytes(std::size_t n) {
        const std::size_t nTaken = n < m_nLeft ? n : m_nLeft;
        std::vector<std::uint8_t> out(m_pData, m_pData + nTaken);
        m_pData += nTaken;
        m_nLeft -= nTaken;
        return out;
    }
    // A length-prefixed block: one byte of length (times nScale), then the bytes.
    std::vector<std::uint8_t> Block(std::size_t nScale = 1) { return Bytes(Byte() * nScale); }

private:
    const std::uint8_t* m_pData;
    std::size_t m_nLeft;
};

// The first byte of a message that is no printable ASCII (one that could act on a
// terminal), or -1: text from outside is shown escaped.
inline int RawByteIn(const std::string& message) {
    for (unsigned char c : message)
        if (c < 0x20 || c >= 0x7F) return c;
    return -1;
}

// The first byte of a message that could act on a terminal, or -1, where the message
// names a file: a node's path is shown as file names are (text/shown_text.h ShownPath),
// its printable characters beyond ASCII kept as UTF-8, every other byte escaped.
inline int UnsafeByteIn(const std::string& message) {
    for (std::size_t i = 0; i < message.size();) {
        const unsigned char c = static_cast<unsigned char>(message[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) return c;
            ++i;
            continue;
        }
        const std::size_t n = usbbridge::wire::PrintableUtf8(std::string_view(message).substr(i));
        if (n == 0) return c;
        i += n;
    }
    return -1;
}

// A rule that a sanitizer cannot see was broken: report it and abort, which the
// fuzzer records as a finding with its input.
#define FUZZ_CHECK(cond, ...)                                                             \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                                            \
            std::fputc('\n', stderr);                                                     \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

}  // namespace usbbridge::fuzz

#endif
