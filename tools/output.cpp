/*
 * Turns bytes and JSON values into the text the tool prints. The three table builders pad their
 * cells freely and leave it to EndLine to trim the line. PrintResult adds the "ok" key and passes
 * on to PrintJson, which writes a line to stdout or, while a JsonCapture lives on the thread,
 * stores the value there. Captures nest through t_pCapture, so they must end in the reverse order
 * of their creation, on the thread that made them.
 */
#include "output.h"

#include <cstdio>

#include "cli.h"

namespace usbbridge::tool {

namespace {

// Compares plain ASCII bounds instead of using isprint, so the locale has no influence.
char Printable(std::uint8_t byte) {
    return byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.';
}

void EndLine(std::string* pText) {
    while (!pText->empty() && pText->back() == ' ') pText->pop_back();
    pText->push_back('\n');
}

}  // namespace

std::string HexDump(std::uint32_t nStart, const std::vector<std::uint8_t>& bytes) {
    // The end address is exclusive: 16 bytes from 0xfff0 end at 0x10000 and keep four digits, a
    // 17th byte makes all labels five wide.
    const bool bWide = nStart + bytes.size() > 0x10000u;
    std::string text;
    for (std::size_t row = 0; row < bytes.size(); row += 16) {
        text += Format(bWide ? "%05x:" : "%04x:", static_cast<unsigned>(nStart + row));
        std::string ascii;
        for (std::size_t i = row; i < row + 16; ++i) {
            if (i < bytes.size()) {
                text += Format(" %02x", bytes[i]);
                ascii += Printable(bytes[i]);
            } else {
                // As wide as " xx", so the text column of a short last row stays aligned.
                text += "   ";
            }
        }
        text += "  " + ascii;
        EndLine(&text);
    }
    return text;
}

std::string ScanGrid(const std::vector<std::string>& cells) {
    std::string text = "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n";
    for (unsigned row = 0; row < 0x80; row += 16) {
        text += Format("%02x:", row);
        for (unsigned i = row; i < row + 16; ++i) {
            const std::string cell = i < cells.size() ? cells[i] : std::string();
            text += " " + (cell.empty() ? std::string("  ") : cell);
        }
        EndLine(&text);
    }
    return text;
}

std::string RegisterTable(std::uint32_t nFirst, std::uint32_t nLast,
                          const std::vector<std::uint8_t>& bytes, bool bWide) {
    const std::string indent(bWide ? 6 : 4, ' ');
    std::string text =
        indent + " 0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n";
    // Rows start at multiples of 16: with nFirst 0x13 the first is 0x10, with three blank cells.
    for (std::uint32_t row = nFirst & ~0xFu; row <= nLast; row += 16) {
        text += Format(bWide ? "%04x: " : "%02x: ", static_cast<unsigned>(row));
        std::string ascii;
        for (std::uint32_t a = row; a < row + 16; ++a) {
            if (a < nFirst || a > nLast) {
                text += "   ";
                ascii += ' ';
            } else if (a - nFirst < bytes.size()) {
                const std::uint8_t byte = bytes[a - nFirst];
                text += Format("%02x ", byte);
                ascii += Printable(byte);
            } else {
                text += "XX ";
                ascii += 'X';
            }
        }
        text += "   " + ascii;
        EndLine(&text);
        if (row + 16 < row) break;  // the last row of a 32-bit range
    }
    return text;
}

std::string JsonText(const Json& value) {
    // The replace handler matters: by default dump throws on text that is not valid UTF-8.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {
thread_local JsonCapture* t_pCapture = nullptr;
}

JsonCapture::JsonCapture() : m_pOuter(t_pCapture) { t_pCapture = this; }
JsonCapture::~JsonCapture() { t_pCapture = m_pOuter; }
JsonCapture* JsonCapture::Current() { return t_pCapture; }

void PrintJson(const Json& value) {
    if (t_pCapture != nullptr) {
        t_pCapture->values.push_back(value);
        return;
    }
    std::printf("%s\n", JsonText(value).c_str());
}

void PrintResult(const Json& object) {
    // "ok" is set first to lead the line; an "ok" in object would change its value but not its
    // place.
    Json result = {{"ok", true}};
    for (const auto& [key, value] : object.items()) result[key] = value;
    PrintJson(result);
}

}  // namespace usbbridge::tool
