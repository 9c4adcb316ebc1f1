// The one rule for numbers that come from outside (what people type, device lists,
// administrative commands), shared by the usbbridge tool, usbbridged, its
// administrative commands and the simulated firmware's device lists: decimal, or
// hexadecimal with a 0x (or 0X) prefix. A leading 0 is decimal, never octal: "010" is
// ten. Bus addresses and register values are written in hex with 0x anyway, and a
// zero-padded decimal ("08", "0100") meaning something else by accident is the mistake
// worth avoiding. Every number is checked against the range of what it gives.
// Header-only and free of the C library, so that freestanding code takes it too;
// text/number_text.h words a refusal.
#ifndef USBBRIDGE_TEXT_NUMBER_H
#define USBBRIDGE_TEXT_NUMBER_H

#include <cstddef>
#include <cstdint>

namespace usbbridge::number {

enum class ParseResult {
    Ok,
    NotANumber,    // empty, a stray character (a blank, a NUL), or a prefix without digits
    HexWithout0x,  // decimal digits mixed with a-f: most likely hex written without 0x
    OutOfRange,
};

struct Parsed {
    ParseResult result = ParseResult::NotANumber;
    std::int64_t value = 0;
    bool bHex = false;  // written with 0x, so a range is best shown in hex
};

// Parses the nLength bytes at text (a leading '-' allowed; every byte counts, so a
// NUL inside is a stray character) and checks the value against [min, max].
inline Parsed Parse(const char* text, std::size_t nLength, std::int64_t min, std::int64_t max) {
    Parsed out;
    const char* p = text;
    const char* const end = text + nLength;
    bool bNegative = false;
    if (p < end && *p == '-') {
        bNegative = true;
        ++p;
    }
    int base = 10;
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        out.bHex = true;
        p += 2;
    }
    if (p == end) return out;
    // An overlong number is out of any range: past kCeiling the digits only count.
    constexpr std::int64_t kCeiling = std::int64_t{1} << 62;
    std::int64_t value = 0;
    bool bTooLong = false;
    bool bHexDigits = false;
    for (; p < end; ++p) {
        const char c = *p;
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
            if (base != 16) {
                bHexDigits = true;
                continue;
            }
            digit = (c | 0x20) - 'a' + 10;
        } else {
            return out;
        }
        if (value <= (kCeiling - digit) / base) {
            value = value * base + digit;
        } else {
            bTooLong = true;
        }
    }
    if (bHexDigits) {
        out.result = ParseResult::HexWithout0x;
        return out;
    }
    out.value = bNegative ? -value : value;
    // A sign where no number below 0 is taken is out of range, "-0" too.
    const bool bOut = bTooLong || (bNegative && min >= 0) || out.value < min || out.value > max;
    out.result = bOut ? ParseResult::OutOfRange : ParseResult::Ok;
    return out;
}

// The same for a NUL-terminated text.
inline Parsed Parse(const char* text, std::int64_t min, std::int64_t max) {
    std::size_t n = 0;
    while (text[n] != '\0') ++n;
    return Parse(text, n, min, max);
}

}  // namespace usbbridge::number

#endif
