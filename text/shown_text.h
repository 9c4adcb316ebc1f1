// Text from outside (a file, a board, the command line, the environment) made fit to
// show in a message on a terminal. Header-only, so that the tool, its log decoder and
// usbbridged word it alike; python/usbbridge/_service.py shown_text() is its twin.
#ifndef USBBRIDGE_TEXT_SHOWN_TEXT_H
#define USBBRIDGE_TEXT_SHOWN_TEXT_H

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

// Invisible format characters that change how the text around them shows: zero
// widths and direction marks, line and paragraph separators, the bidirectional
// embeddings, overrides and isolates (which can make a name read as another), the
// word joiner's block and the byte order mark.
inline constexpr bool IsFormatCharacter(char32_t c) {
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

// The length of the UTF-8 sequence of one printable character (U+00A0 and above, no
// surrogate, no format character, in its shortest form) at the start of text, or 0.
inline std::size_t PrintableUtf8(std::string_view text) {
    if (text.empty()) return 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    const std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (n == 0 || lead > 0xF4 || text.size() < n) return 0;
    char32_t c = lead & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        c = c << 6 | (byte(i) & 0x3F);
    }
    const char32_t kLeast[] = {0, 0, 0xA0, 0x800, 0x10000};
    if (c < kLeast[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || IsFormatCharacter(c))
        return 0;
    return n;
}

// A file name as given: escaped like any foreign text, but whole (the name is the
// user's own, and a cut one names no file), with its backslashes (a Windows path is
// full of them) and its printable characters beyond ASCII as they are, as UTF-8.
inline std::string ShownPath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size();) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        const std::size_t n = c >= 0x80 ? PrintableUtf8(path.substr(i)) : 1;
        if (c >= 0x80 ? n > 0 : c >= 0x20 && c < 0x7F) {
            out.append(path, i, n);
            i += n;
        } else {
            out += ShownText(path.substr(i, 1));
            ++i;
        }
    }
    return out;
}

// Foreign text in quotes, as messages quote it: 'x\x1b[2J'.
inline std::string QuotedText(std::string_view text, std::size_t nMax = kQuotedText) {
    std::string quoted(1, '\'');
    quoted += ShownText(text, nMax);
    quoted += '\'';
    return quoted;
}

// A file name as messages name one, in quotes: 'C:\dir\image.bin'.
inline std::string QuotedPath(std::string_view path) {
    std::string quoted(1, '\'');
    quoted += ShownPath(path);
    quoted += '\'';
    return quoted;
}

}  // namespace usbbridge::wire

#endif
