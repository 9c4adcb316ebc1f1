// The one rule for numbers that people type, shared by the usbbridge tool and the
// administrative commands of usbbridged: decimal, or hexadecimal with a 0x (or 0X)
// prefix. A leading 0 is decimal, never octal: "010" is ten. Bus addresses and
// register values are written in hex with 0x anyway, and a zero-padded decimal
// ("08", "0100") meaning something else by accident is the mistake worth avoiding.
// Header-only, so that both programs use it without a library of their own.
#ifndef USBBRIDGE_WIRE_NUMBER_H
#define USBBRIDGE_WIRE_NUMBER_H

#include <cstdint>

namespace usbbridge::number {

enum class ParseResult {
    Ok,
    NotANumber,    // empty, a stray character, or a prefix without digits
    HexWithout0x,  // decimal digits mixed with a-f: most likely hex written without 0x
    OutOfRange,
};

struct Parsed {
    ParseResult result = ParseResult::NotANumber;
    std::int64_t value = 0;
    bool bHex = false;  // written with 0x, so a range is best shown in hex
};

// Parses text (a leading '-' allowed) and checks it against [min, max].
inline Parsed Parse(const char* text, std::int64_t min, std::int64_t max) {
    Parsed out;
    const char* p = text;
    bool bNegative = false;
    if (*p == '-') {
        bNegative = true;
        ++p;
    }
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        out.bHex = true;
        p += 2;
    }
    if (*p == '\0') return out;
    // Saturates far above any range, so an overlong number is "out of range".
    constexpr std::int64_t kCeiling = std::int64_t{1} << 62;
    std::int64_t value = 0;
    bool bHexDigits = false;
    for (; *p != '\0'; ++p) {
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
        value = value <= (kCeiling - digit) / base ? value * base + digit : kCeiling;
    }
    if (bHexDigits) {
        out.result = ParseResult::HexWithout0x;
        return out;
    }
    out.value = bNegative ? -value : value;
    out.result = out.value < min || out.value > max ? ParseResult::OutOfRange : ParseResult::Ok;
    return out;
}

}  // namespace usbbridge::number

#endif
