// The number rule for input from outside (text/number.h) and its refusal in words: any
// bytes as the text, any range.
//
// Rules checked: a number taken lies in its range; a text of decimal digits (with a
// sign) is taken exactly when its value, worked out independently, lies in the range,
// and hex with 0x alike; a value taken reads back the same from its decimal and its
// 0x forms; a refusal is worded, names what, and shows no byte of the text raw that
// is not printable.
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "text/number_text.h"

namespace usbbridge::fuzz {
namespace {

// The value of a sign and digits in base, worked out in __int128; false when it is no
// such text or too long for any range.
bool Reference(const std::string& text, int base, std::int64_t* pValue) {
    std::size_t i = 0;
    const bool bNegative = !text.empty() && text[0] == '-';
    if (bNegative) i = 1;
    if (base == 16) {
        if (text.compare(i, 2, "0x") != 0 && text.compare(i, 2, "0X") != 0) return false;
        i += 2;
    }
    if (i == text.size()) return false;
    __int128 value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            digit = (c | 0x20) - 'a' + 10;
        } else {
            return false;
        }
        value = value * base + digit;
        if (value > (__int128{1} << 62)) return false;  // out of every range
    }
    *pValue = static_cast<std::int64_t>(bNegative ? -value : value);
    return true;
}

}  // namespace
}  // namespace usbbridge::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    using namespace usbbridge::fuzz;
    using namespace usbbridge::number;
    FuzzInput in(pData, nSize);
    // A range: of a byte, a gid, a signed field, or any from the input.
    static constexpr std::int64_t kRanges[][2] = {
        {0, 0xFF}, {0, 0xFFFFFFFE}, {-128, 127}, {0, std::int64_t{1} << 40}, {0, 0}};
    std::int64_t min = 0, max = 0;
    if (in.Bool()) {
        const auto& r = kRanges[in.Below(5)];
        min = r[0];
        max = r[1];
    } else {
        min = static_cast<std::int32_t>(in.U32());
        max = min + static_cast<std::int64_t>(in.U32());
    }
    const auto bytes = in.Bytes(in.Left());
    const std::string text(bytes.begin(), bytes.end());
    const Parsed parsed = Parse(text.data(), text.size(), min, max);
    std::int64_t reference = 0;
    const bool bDecimal = Reference(text, 10, &reference);
    const bool bHex = !bDecimal && Reference(text, 16, &reference);
    // A sign is taken only where numbers below 0 are.
    const bool bSignOk = text.empty() || text[0] != '-' || min < 0;
    const bool bWanted = (bDecimal || bHex) && bSignOk && reference >= min && reference <= max;
    FUZZ_CHECK((parsed.result == ParseResult::Ok) == bWanted, "'%s' in %lld..%lld: result %d",
               text.c_str(), static_cast<long long>(min), static_cast<long long>(max),
               static_cast<int>(parsed.result));
    if (parsed.result == ParseResult::Ok) {
        FUZZ_CHECK(parsed.value == reference && parsed.value >= min && parsed.value <= max,
                   "'%s' gave %lld", text.c_str(), static_cast<long long>(parsed.value));
        // The value written back, in decimal and in hex, reads the same.
        const std::int64_t v = parsed.value;
        const std::string decimal = std::to_string(v);
        char hex[32];
        std::snprintf(hex, sizeof hex, "%s0x%llx", v < 0 ? "-" : "",
                      static_cast<unsigned long long>(v < 0 ? -v : v));
        for (const std::string& again : {decimal, std::string(hex)}) {
            const Parsed back = Parse(again.data(), again.size(), min, max);
            FUZZ_CHECK(back.result == ParseResult::Ok && back.value == v, "'%s' does not read back",
                       again.c_str());
        }
    }
    std::int64_t value = 12345;
    std::string error;
    const bool bTaken = ParseChecked(text, min, max, "what", &value, &error);
    FUZZ_CHECK(bTaken == (parsed.result == ParseResult::Ok), "ParseChecked disagrees");
    if (bTaken) {
        FUZZ_CHECK(value == parsed.value && error.empty(), "a value taken with an error");
    } else {
        FUZZ_CHECK(value == 12345 && error.rfind("what: ", 0) == 0, "refusal '%s'", error.c_str());
        FUZZ_CHECK(RawByteIn(error) < 0, "a raw byte 0x%02x", RawByteIn(error));
        if (parsed.result == ParseResult::OutOfRange)
            FUZZ_CHECK(error.find("is out of range (") != std::string::npos, "no range: %s",
                       error.c_str());
    }
    return 0;
}
