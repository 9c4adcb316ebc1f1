// A number from outside by the rule of text/number.h, with its refusal in words: what
// it is, the text given, and for a number out of range the range itself. The tool,
// usbbridged's options and its administrative commands all word it alike.
#ifndef USBBRIDGE_TEXT_NUMBER_TEXT_H
#define USBBRIDGE_TEXT_NUMBER_TEXT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "text/number.h"
#include "text/shown_text.h"

namespace usbbridge::number {

// The value of text in [min, max] in *pValue, or false with the refusal in *pError:
// "WHAT: 'x' is not a number", "WHAT: 4294967296 is out of range (0 to 4294967294)"
// (the range in hex when the number was written in hex: "(0x00 to 0x7f)").
inline bool ParseChecked(std::string_view text, std::int64_t min, std::int64_t max,
                         const char* pszWhat, std::int64_t* pValue, std::string* pError) {
    const Parsed parsed = Parse(text.data(), text.size(), min, max);
    if (parsed.result == ParseResult::Ok) {
        *pValue = parsed.value;
        return true;
    }
    const std::string shown = wire::ShownText(text);
    std::string& error = *pError;
    error = std::string(pszWhat) + ": ";
    switch (parsed.result) {
        case ParseResult::NotANumber:
            error += "'" + shown + "' is not a number";
            return false;
        case ParseResult::HexWithout0x:
            error += "'" + shown + "' is not a number (write 0x1f for hexadecimal)";
            return false;
        default:
            break;
    }
    char range[64];
    if (parsed.bHex) {
        // Both ends as wide as the larger, at least two digits, as one writes them:
        // 0x00 to 0x7f, 0x0000 to 0xffff.
        int nDigits = 2;
        while (nDigits < 16 && (static_cast<unsigned long long>(max) >> (4 * nDigits)) != 0)
            ++nDigits;
        std::snprintf(range, sizeof range, " (0x%0*llx to 0x%0*llx)", nDigits,
                      static_cast<long long>(min), nDigits, static_cast<long long>(max));
    } else {
        std::snprintf(range, sizeof range, " (%lld to %lld)", static_cast<long long>(min),
                      static_cast<long long>(max));
    }
    error += shown + " is out of range" + range;
    // "-0" is 0 in value, but a sign is taken only where numbers below 0 are.
    if (min >= 0 && parsed.value == 0 && !text.empty() && text[0] == '-')
        error += ": write it without the minus sign";
    return false;
}

}  // namespace usbbridge::number

#endif
