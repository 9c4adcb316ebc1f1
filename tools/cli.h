// The tool's command line: steps, options, numbers and byte strings.
//
// A command line is one or more steps joined by the word "+"; each step is a verb
// with its options and arguments. Options take getopt's forms: --name, --name=value,
// --name value, an unambiguous prefix of a name (--veri for --verify), -x value,
// -xVALUE and bundled flags (-2y); "--" ends the options of a step.
#ifndef USBBRIDGE_TOOLS_CLI_H
#define USBBRIDGE_TOOLS_CLI_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace usbbridge::tool {

// One option a verb accepts.
struct OptionSpec {
    const char* pszLong;   // without the leading "--"
    char cShort;           // 0 for none
    const char* pszValue;  // name of its value in the help ("N", "FILE"); null for a flag
    const char* pszHelp;
    bool bOptionalValue = false;  // only the --name=value form gives a value
};

struct ParsedStep {
    std::string strVerb;
    std::string strArgs;  // the verb's arguments as its help names them, for messages
    std::map<std::string, std::string> values;  // long name -> value ("" for a flag)
    std::vector<std::string> positionals;
    std::vector<std::string> implicit;  // options with an optional value given without it
    // Every option given, in order, for an option that may be given more than once.
    std::vector<std::pair<std::string, std::string>> repeated;

    bool IsImplicit(const std::string& name) const {
        for (const std::string& n : implicit) {
            if (n == name) return true;
        }
        return false;
    }

    bool Has(const std::string& name) const { return values.count(name) != 0; }
    const std::string* Value(const std::string& name) const {
        auto it = values.find(name);
        return it == values.end() ? nullptr : &it->second;
    }
};

// Splits argv (without the program name) at each "+" word into the words of the steps.
std::vector<std::vector<std::string>> SplitSteps(const std::vector<std::string>& args);

// The name of names nearest to word (a likely typo: at most two edits), or empty.
std::string NearestName(const std::string& word, const std::vector<std::string>& names);
// " (did you mean '--length'?)" for a long option name that is a typo of one of specs,
// or empty.
std::string OptionTypoHint(const std::string& name, const std::vector<OptionSpec>& specs);

// Parses the options and arguments of one step (the verb word already removed)
// against specs. False with a message in *pError for an unknown option (with the
// option it may be a typo of) or a missing value.
bool ParseOptions(const std::vector<std::string>& words, const std::vector<OptionSpec>& specs,
                  ParsedStep* pStep, std::string* pError);

// The first option among words (options before a verb) that specs does not know,
// as written ("-2", "--addr16"); empty when specs knows them all.
std::string FirstUnknownOption(const std::vector<std::string>& words,
                               const std::vector<OptionSpec>& specs);

// Whether specs knows the option written so ("-2", "--addr16", a unique prefix).
bool KnowsOption(const std::vector<OptionSpec>& specs, const std::string& option);

// How many leading words are options of specs (with their values): the global
// options in front of a verb.
std::size_t OptionPrefixLength(const std::vector<std::string>& words,
                               const std::vector<OptionSpec>& specs);

// A whole number by the rule of number.h (decimal, or hex with 0x; a leading zero is
// decimal), within [min, max]. False with a message naming what.
bool ParseNumber(const std::string& text, std::int64_t min, std::int64_t max, const char* what,
                 std::int64_t* pValue, std::string* pError);

// Hexadecimal digits, two per byte; blanks, ':' and '-' may separate the bytes.
bool ParseHexBytes(const std::string& text, std::vector<std::uint8_t>* pBytes, std::string* pError);

// printf into a std::string. On Windows the tool uses mingw-w64's C99 printf, whose
// formats are those of gnu_printf rather than of msvcrt's printf.
#if defined(__MINGW32__)
#define USBBRIDGE_TOOL_PRINTF gnu_printf
#else
#define USBBRIDGE_TOOL_PRINTF printf
#endif
std::string Format(const char* pszFormat, ...) __attribute__((format(USBBRIDGE_TOOL_PRINTF, 1, 2)));

// "0x50" for a byte, "0x0010" for a 16-bit value.
std::string Hex8(unsigned value);
std::string Hex16(unsigned value);

}  // namespace usbbridge::tool

#endif
