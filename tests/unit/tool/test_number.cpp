// The one number rule for input from outside (text/number.h), and its refusal in words.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "text/number_text.h"

namespace {

using usbbridge::number::Parse;
using usbbridge::number::ParseChecked;
using usbbridge::number::ParseResult;

// The widest upper bound the value type allows. With it, the overlong cases must fail because
// their digits do not fit 64 bits, not because a caller chose a narrow range.
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

// The lower bound also decides whether a minus sign is accepted: "-0" is OutOfRange for 0 to 255
// but parses as 0 once the minimum is -1.
TEST(NumberRule, ValuesAndRanges) {
    const struct {
        std::string text;
        std::int64_t min, max;
        ParseResult result;
        // Compared for Ok rows only; the 0 in a refused row is a filler and says nothing about
        // what Parse leaves there.
        std::int64_t value;
    } cases[] = {
        {"010", 0, 255, ParseResult::Ok, 10},  // a leading 0 is decimal
        {"0x1F", 0, 255, ParseResult::Ok, 31},
        {"-5", -10, 10, ParseResult::Ok, -5},
        {"4294967294", 0, 4294967294, ParseResult::Ok, 4294967294},
        {"4294967295", 0, 4294967294, ParseResult::OutOfRange, 0},
        {"4294967296", 0, 4294967294, ParseResult::OutOfRange, 0},
        {"-1", 0, 4294967294, ParseResult::OutOfRange, 0},
        {"-0", 0, 255, ParseResult::OutOfRange, 0},  // no sign where none is taken
        {"-0", -1, 255, ParseResult::Ok, 0},
        // Overlong: out of every range, also the widest.
        {"99999999999999999999999", 0, kMax64, ParseResult::OutOfRange, 0},
        {"0xffffffffffffffffff", 0, kMax64, ParseResult::OutOfRange, 0},
        {"1f", 0, 255, ParseResult::HexWithout0x, 0},
        {"", 0, 255, ParseResult::NotANumber, 0},
        {"0x", 0, 255, ParseResult::NotANumber, 0},
        {"-", 0, 255, ParseResult::NotANumber, 0},
        {" 5", 0, 255, ParseResult::NotANumber, 0},
        {"5 ", 0, 255, ParseResult::NotANumber, 0},
        {"+5", 0, 255, ParseResult::NotANumber, 0},
        {std::string("5\0"
                     "9",
                     3),
         0, 255, ParseResult::NotANumber, 0},  // a NUL is no end
    };
    for (const auto& c : cases) {
        // The size goes in with the pointer, so the three-byte case reaches Parse with its NUL and
        // the 9 behind it.
        const auto parsed = Parse(c.text.data(), c.text.size(), c.min, c.max);
        EXPECT_EQ(parsed.result, c.result) << c.text;
        if (c.result == ParseResult::Ok) {
            EXPECT_EQ(parsed.value, c.value) << c.text;
        }
    }
}

TEST(NumberRule, RefusalsSayTheRange) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"4294967296", "group: 4294967296 is out of range (0 to 4294967294)"},
        {"0x100000000", "group: 0x100000000 is out of range (0x00000000 to 0xfffffffe)"},
        {"12ab", "group: '12ab' is not a number (write 0x1f for hexadecimal)"},
        {std::string("1\0\x1b", 3), "group: '1\\x00\\x1b' is not a number"},
        // Shown as any outside text is: the backslash escaped, a long text cut.
        {"1\\x1b", "group: '1\\x5cx1b' is not a number"},
        {std::string(4096, '9'), "group: " + std::string(40, '9') +
                                     "... (4056 more bytes) is out of range (0 to 4294967294)"},
        // -0 is 0, but signed where no number below 0 is taken.
        {"-0", "group: -0 is out of range (0 to 4294967294): write it without the minus sign"},
        {"-1", "group: -1 is out of range (0 to 4294967294)"},
    };
    for (const auto& c : cases) {
        std::int64_t value = 7;
        std::string error;
        EXPECT_FALSE(ParseChecked(c.text, 0, 4294967294, "group", &value, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(value, 7);
    }
}

}  // namespace
