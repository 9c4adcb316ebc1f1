// The tool's command line (tools/cli.h): words from the input split into steps and
// parsed against option tables like the verbs' own, then numbers and hex data.
//
// Rules checked: every value parsed belongs to an option of the table, a flag has no
// value, every positional is a word of the step; a number taken lies in its range; hex
// data written back as hex reads back to the same bytes; a refusal shows no byte raw
// that is not printable.
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "tools/cli.h"

namespace usbbridge::fuzz {
namespace {

using tool::OptionSpec;

const std::vector<OptionSpec> kSpecs = {
    {"verify", 0, nullptr, "a flag"},
    {"verbose", 'v', nullptr, "a flag with a short name"},
    {"count", 'n', "N", "a value"},
    {"clock", 'c', "KHZ", "a value with a prefix shared"},
    {"yes", 'y', nullptr, "a flag"},
    {"two", '2', nullptr, "a flag"},
    {"format", 0, "FMT", "an optional value", true},
};

// A word: mostly option forms, some from the input's bytes.
std::string Word(FuzzInput& in) {
    static const char* const kWords[] = {
        "--verify",  "--veri",        "--ver", "-v",          "-n",   "-n5",
        "--count=7", "--count",       "-2y",   "-yv2",        "--",   "+",
        "--format",  "--format=json", "-",     "--clock=400", "0x50", "-c",
        "--addr16",  "-x2",           "-v-",   "--nope=1"};
    if (in.Below(3) != 0) return kWords[in.Below(sizeof kWords / sizeof kWords[0])];
    const auto bytes = in.Block();
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace
}  // namespace usbbridge::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    using namespace usbbridge::fuzz;
    using namespace usbbridge::tool;
    FuzzInput in(pData, nSize);
    std::vector<std::string> words;
    for (std::uint32_t n = in.Below(16); n > 0; --n) words.push_back(Word(in));
    for (const std::vector<std::string>& step : SplitSteps(words)) {
        for (const std::string& w : step) FUZZ_CHECK(w != "+", "a step holds the word +");
        const std::size_t nPrefix = OptionPrefixLength(step, kSpecs);
        FUZZ_CHECK(nPrefix <= step.size(), "an option prefix of %zu of %zu words", nPrefix,
                   step.size());
        // The option the tool names when words before a verb are no global options:
        // one that the table does not know, written as one of the step's words has it.
        const std::string unknown = FirstUnknownOption(step, kSpecs);
        if (!unknown.empty()) {
            FUZZ_CHECK(!KnowsOption(kSpecs, unknown), "'%s' named unknown but known",
                       unknown.c_str());
            bool bFrom = false;
            for (const std::string& w : step) {
                const bool bLong =
                    unknown[1] == '-' && (w == unknown || w.starts_with(unknown + "="));
                // A short option among others ("-2" of "-y2"; "--" of "-y-").
                const bool bShort = unknown.size() == 2 && w.size() >= 2 && w[0] == '-' &&
                                    w[1] != '-' && w.find(unknown[1], 1) != std::string::npos;
                bFrom = bFrom || bLong || bShort;
            }
            FUZZ_CHECK(bFrom, "'%s' is no option written in the step", unknown.c_str());
        }
        ParsedStep parsed;
        std::string error;
        if (!ParseOptions(step, kSpecs, &parsed, &error)) {
            FUZZ_CHECK(!error.empty(), "refused without a message");
            FUZZ_CHECK(RawByteIn(error) < 0, "a raw byte 0x%02x in '%s'", RawByteIn(error),
                       error.c_str());
            continue;
        }
        for (const auto& [name, value] : parsed.values) {
            const OptionSpec* pSpec = nullptr;
            for (const OptionSpec& s : kSpecs)
                if (name == s.pszLong) pSpec = &s;
            FUZZ_CHECK(pSpec != nullptr, "a value for no option: %s", name.c_str());
            if (pSpec->pszValue == nullptr)
                FUZZ_CHECK(value.empty(), "the flag %s has the value '%s'", name.c_str(),
                           value.c_str());
        }
        for (const std::string& p : parsed.positionals) {
            bool bFound = false;
            for (const std::string& w : step) bFound = bFound || w == p || w.ends_with(p);
            FUZZ_CHECK(bFound, "the positional '%s' is no word of the step", p.c_str());
        }
    }
    // Numbers and hex data from the input.
    const auto bytes = in.Bytes(in.Left());
    const std::string text(bytes.begin(), bytes.end());
    std::int64_t value = 0;
    std::string error;
    if (ParseNumber(text, -300, 70000, "n", &value, &error)) {
        FUZZ_CHECK(value >= -300 && value <= 70000, "%lld out of its range",
                   static_cast<long long>(value));
    } else {
        FUZZ_CHECK(RawByteIn(error) < 0, "a raw byte in '%s'", error.c_str());
    }
    std::vector<std::uint8_t> data;
    if (ParseHexBytes(text, &data, &error)) {
        std::string hex;
        for (std::uint8_t b : data) hex += Format("%02x", b);
        std::vector<std::uint8_t> back;
        FUZZ_CHECK(ParseHexBytes(hex, &back, &error) && back == data, "hex does not read back");
    } else {
        FUZZ_CHECK(RawByteIn(error) < 0, "a raw byte in '%s'", error.c_str());
    }
    return 0;
}
