#include "cli.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string_view>
#include <vector>

#include "text/number_text.h"
#include "text/shown_text.h"

namespace usbbridge::tool {

std::vector<std::vector<std::string>> SplitSteps(const std::vector<std::string>& args) {
    // Starting with one step means that the result is never empty. Each "+" opens another, even
    // with nothing in it: "a + + b" gives {a}, {} and {b}.
    std::vector<std::vector<std::string>> steps(1);
    for (const std::string& word : args) {
        // Only a word that is exactly "+" separates; "+1" stays an ordinary word.
        if (word == "+") {
            steps.emplace_back();
        } else {
            steps.back().push_back(word);
        }
    }
    return steps;
}

std::string NearestName(const std::string& word, const std::vector<std::string>& names) {
    // Edit distance (insert, delete, change, swap of neighbours) to each name.
    const auto distance = [](const std::string& a, const std::string& b) {
        std::vector<std::vector<std::size_t>> d(a.size() + 1,
                                                std::vector<std::size_t>(b.size() + 1));
        for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
        for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
        for (std::size_t i = 1; i <= a.size(); ++i) {
            for (std::size_t j = 1; j <= b.size(); ++j) {
                const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
                if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
                }
            }
        }
        return d[a.size()][b.size()];
    };
    std::string best;
    std::size_t nBest = 3;  // at most two edits, and fewer than the word's length
    for (const std::string& name : names) {
        const std::size_t n = distance(word, name);
        if (n < nBest && n < word.size()) {
            nBest = n;
            best = name;
        }
    }
    return best;
}

std::string OptionTypoHint(const std::string& name, const std::vector<OptionSpec>& specs) {
    std::vector<std::string> names;
    for (const OptionSpec& spec : specs) names.push_back(spec.pszLong);
    const std::string near = NearestName(name, names);
    return near.empty() ? std::string() : " (did you mean '--" + near + "'?)";
}

namespace {

// The spec of --name: an exact name, else the one option that name is a prefix of.
const OptionSpec* FindLong(const std::vector<OptionSpec>& specs, const std::string& name,
                           std::string* pError) {
    std::vector<const OptionSpec*> matches;
    for (const OptionSpec& spec : specs) {
        if (name == spec.pszLong) return &spec;
        // A global option may also be one of the verb's own: one match.
        if (!name.empty() && std::string_view(spec.pszLong).starts_with(name) &&
            std::none_of(matches.begin(), matches.end(), [&](const OptionSpec* pMatch) {
                return std::string_view(pMatch->pszLong) == spec.pszLong;
            })) {
            matches.push_back(&spec);
        }
    }
    if (matches.size() == 1) return matches[0];
    if (matches.empty()) {
        *pError = "unknown option '--" + wire::ShownText(name) + "'" + OptionTypoHint(name, specs);
    } else {
        *pError = "option '--" + wire::ShownText(name) + "' is ambiguous (";
        for (std::size_t i = 0; i < matches.size(); ++i) {
            *pError += (i ? ", --" : "--") + std::string(matches[i]->pszLong);
        }
        *pError += ")";
    }
    return nullptr;
}

const OptionSpec* FindShort(const std::vector<OptionSpec>& specs, char c) {
    for (const OptionSpec& spec : specs) {
        // A cShort of 0 marks an option without a short form.
        if (spec.cShort != 0 && spec.cShort == c) return &spec;
    }
    return nullptr;
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& words, const std::vector<OptionSpec>& specs,
                  ParsedStep* pStep, std::string* pError) {
    // Stores one option; the value comes inline, from the next word, or not at all.
    std::size_t i = 0;
    const auto take = [&](const OptionSpec& spec, const std::string& shown,
                          const std::optional<std::string>& inlineValue) {
        std::string value;
        if (spec.pszValue == nullptr) {
            if (inlineValue) {
                *pError = "option " + shown + " takes no value";
                return false;
            }
        } else if (inlineValue) {
            value = *inlineValue;
        } else if (spec.bOptionalValue) {
            pStep->implicit.push_back(spec.pszLong);
        } else if (i + 1 < words.size()) {
            value = words[++i];
        } else {
            *pError = "option " + shown + " needs a value (" + spec.pszValue + ")";
            return false;
        }
        if (inlineValue) std::erase(pStep->implicit, std::string(spec.pszLong));
        pStep->values[spec.pszLong] = value;
        pStep->repeated.emplace_back(spec.pszLong, value);
        return true;
    };
    bool bOptionsEnded = false;
    for (; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (bOptionsEnded || word.size() < 2 || word[0] != '-') {
            // A lone "-" is an argument: it names stdin or stdout.
            pStep->positionals.push_back(word);
            continue;
        }
        if (word == "--") {
            bOptionsEnded = true;
            continue;
        }
        if (word[1] == '-') {
            std::string name = word.substr(2);
            std::optional<std::string> inlineValue;
            const std::size_t eq = name.find('=');
            if (eq != std::string::npos) {
                inlineValue = name.substr(eq + 1);
                name.resize(eq);
            }
            const OptionSpec* pSpec = FindLong(specs, name, pError);
            if (pSpec == nullptr ||
                !take(*pSpec, "--" + std::string(pSpec->pszLong), inlineValue)) {
                return false;
            }
            continue;
        }
        // Bundled short options: flags, then at most one that takes the rest of the
        // word (or the next word) as its value: "-2y", "-b0", "-yb 1".
        for (std::size_t k = 1; k < word.size(); ++k) {
            const OptionSpec* pSpec = FindShort(specs, word[k]);
            const std::string shown = std::string("-") + word[k];
            if (pSpec == nullptr) {
                *pError = "unknown option '" + wire::ShownText(shown) + "'";
                if (k == 1 && word[1] >= '0' && word[1] <= '9') {
                    *pError += " (a negative number goes after '--')";
                }
                return false;
            }
            if (pSpec->pszValue != nullptr && !pSpec->bOptionalValue && k + 1 < word.size()) {
                if (!take(*pSpec, shown, word.substr(k + 1))) return false;
                break;
            }
            if (!take(*pSpec, shown, std::nullopt)) return false;
        }
    }
    return true;
}

std::string FirstUnknownOption(const std::vector<std::string>& words,
                               const std::vector<OptionSpec>& specs) {
    std::string unused;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w.size() < 2 || w[0] != '-' || w == "--") continue;
        if (w[1] == '-') {
            // For "--port=3" the "=" is at 6, so 6 - 2 = 4 characters give "port". Without "=",
            // npos - 2 is still huge, and substr takes everything to the end.
            const std::string name = w.substr(2, w.find('=') - 2);
            const OptionSpec* pSpec = FindLong(specs, name, &unused);
            // An ambiguous abbreviation also yields null and is reported like an unknown name.
            if (pSpec == nullptr) return "--" + name;
            if (pSpec->pszValue != nullptr && !pSpec->bOptionalValue &&
                w.find('=') == std::string::npos)
                ++i;
            continue;
        }
        for (std::size_t k = 1; k < w.size(); ++k) {
            const OptionSpec* pSpec = FindShort(specs, w[k]);
            if (pSpec == nullptr) return std::string("-") + w[k];
            if (pSpec->pszValue != nullptr && !pSpec->bOptionalValue) {
                // The value is the next word only if the option's letter ends this one; otherwise
                // the rest of the word is the value.
                if (k + 1 == w.size()) ++i;
                break;
            }
        }
    }
    return std::string();
}

// Expects a single option without a value: "--name", possibly abbreviated, or a dash and one
// letter. A bundle such as "-ab" gives false.
bool KnowsOption(const std::vector<OptionSpec>& specs, const std::string& option) {
    std::string unused;
    if (option.size() < 2 || option[0] != '-') return false;
    if (option[1] == '-') return FindLong(specs, option.substr(2), &unused) != nullptr;
    return option.size() == 2 && FindShort(specs, option[1]) != nullptr;
}

std::size_t OptionPrefixLength(const std::vector<std::string>& words,
                               const std::vector<OptionSpec>& specs) {
    std::size_t i = 0;
    std::string unused;
    while (i < words.size()) {
        const std::string& w = words[i];
        // The count ends before the first word that is not an option. A lone "-" and "--" end it
        // too and are not counted.
        if (w.size() < 2 || w[0] != '-' || w == "--") break;
        bool bTakesNext = false;
        if (w[1] == '-') {
            // A word with "=" carries its own value, so it needs no lookup and counts as one word.
            const OptionSpec* pSpec =
                w.find('=') == std::string::npos ? FindLong(specs, w.substr(2), &unused) : nullptr;
            bTakesNext = pSpec != nullptr && pSpec->pszValue != nullptr && !pSpec->bOptionalValue;
        } else {
            for (std::size_t k = 1; k < w.size(); ++k) {
                const OptionSpec* pSpec = FindShort(specs, w[k]);
                if (pSpec == nullptr) break;
                if (pSpec->pszValue != nullptr && !pSpec->bOptionalValue) {
                    bTakesNext = k + 1 == w.size();
                    break;
                }
            }
        }
        i += bTakesNext ? 2 : 1;
    }
    // A last option whose value is missing would count one word too many, so the result is held to
    // the number of words.
    return std::min(i, words.size());
}

bool ParseNumber(const std::string& text, std::int64_t min, std::int64_t max, const char* what,
                 std::int64_t* pValue, std::string* pError) {
    return number::ParseChecked(text, min, max, what, pValue, pError);
}

bool ParseHexBytes(const std::string& text, std::vector<std::uint8_t>* pBytes,
                   std::string* pError) {
    // Holds the first digit of a byte until the second arrives; -1 means that none is waiting.
    int nHigh = -1;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == ':' || c == '-') {
            // Separators may stand between bytes but not inside one: "0a:1b" is accepted, "0 a" is
            // refused.
            if (nHigh >= 0) {
                *pError = "hex data: a byte needs two digits";
                return false;
            }
            continue;
        } else {
            *pError = "hex data: '" + wire::ShownText(std::string_view(&c, 1)) +
                      "' is not a hexadecimal digit";
            return false;
        }
        if (nHigh < 0) {
            nHigh = digit;
        } else {
            // "a5" gives 10 * 16 + 5 = 165. Bytes are appended to what pBytes already holds, and
            // those read before an error stay there.
            pBytes->push_back(static_cast<std::uint8_t>(nHigh * 16 + digit));
            nHigh = -1;
        }
    }
    if (nHigh >= 0) {
        *pError = "hex data: odd number of digits (a byte needs two)";
        return false;
    }
    return true;
}

std::string Format(const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures. It needs a copy of the list because a va_list cannot be walked
    // a second time.
    const int n = std::vsnprintf(nullptr, 0, pszFormat, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    // The size passed includes the terminating zero, which lands on the string's own terminator.
    // If measuring failed or gave 0, the text stays empty.
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, pszFormat, args);
    va_end(args);
    return text;
}

// The masks keep the width fixed at two and four digits: Hex8(0x134) gives "0x34" and
// Hex16(0x12345) gives "0x2345".
std::string Hex8(unsigned value) { return Format("0x%02x", value & 0xFFu); }
std::string Hex16(unsigned value) { return Format("0x%04x", value & 0xFFFFu); }

}  // namespace usbbridge::tool
