// Text that came from a file or a board, made fit to show on a terminal. Header-only,
// so that the log decoder (a library of its own) and the tool's printers share it.
#ifndef USBBRIDGE_TOOLS_SHOWN_TEXT_H
#define USBBRIDGE_TOOLS_SHOWN_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace usbbridge::tool {

// How much of a foreign text a message quotes.
inline constexpr std::size_t kQuotedText = 40;
inline constexpr std::size_t kWholeText = static_cast<std::size_t>(-1);

// The text with every byte that is not printable ASCII, and the backslash itself, as
// \xNN: no escape sequence, control character or NUL reaches the terminal, and the
// text can be read back unambiguously. Past nMax bytes of the text it is cut, and the
// cut is marked with "..." and the number of bytes left out.
// bBackslash false leaves the backslash as it is, for a path (a Windows device path
// is full of them).
inline std::string ShownText(std::string_view text, std::size_t nMax = kQuotedText,
                             bool bBackslash = true) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const std::size_t n = text.size() < nMax ? text.size() : nMax;
    std::string out;
    out.reserve(n + 16);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && (c != '\\' || !bBackslash)) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    if (n < text.size()) out += "... (" + std::to_string(text.size() - n) + " more bytes)";
    return out;
}

}  // namespace usbbridge::tool

#endif
