// Text from outside (a file, a board, the command line, the environment) made fit to
// show in a message on a terminal. Header-only, so that the tool, its log decoder and
// usbbridged word it alike; python/usbbridge/_service.py shown_text() is its twin.
#ifndef USBBRIDGE_WIRE_SHOWN_TEXT_H
#define USBBRIDGE_WIRE_SHOWN_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace usbbridge::wire {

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

// A file name as given: escaped like any foreign text but whole (the name is the
// user's own, and a cut one names no file), backslashes as they are.
inline std::string ShownPath(std::string_view path) { return ShownText(path, kWholeText, false); }

}  // namespace usbbridge::wire

#endif
