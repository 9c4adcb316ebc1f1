#include "cli.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace usbbridge::tool {

std::vector<std::vector<std::string>> SplitSteps(const std::vector<std::string>& args) {
    std::vector<std::vector<std::string>> steps(1);
    for (const std::string& word : args) {
        if (word == "+") {
            steps.emplace_back();
        } else {
            steps.back().push_back(word);
        }
    }
    return steps;
}

namespace {

const OptionSpec* FindLong(const std::vector<OptionSpec>& specs, const std::string& name) {
    for (const OptionSpec& spec : specs) {
        if (name == spec.pszLong) return &spec;
    }
    return nullptr;
}

const OptionSpec* FindShort(const std::vector<OptionSpec>& specs, char c) {
    for (const OptionSpec& spec : specs) {
        if (spec.cShort != 0 && spec.cShort == c) return &spec;
    }
    return nullptr;
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& words, const std::vector<OptionSpec>& specs,
                  ParsedStep* pStep, std::string* pError) {
    bool bOptionsEnded = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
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
        const OptionSpec* pSpec = nullptr;
        std::string strShown;
        std::optional<std::string> inlineValue;
        if (word[1] == '-') {
            std::string name = word.substr(2);
            const std::size_t eq = name.find('=');
            if (eq != std::string::npos) {
                inlineValue = name.substr(eq + 1);
                name.resize(eq);
            }
            pSpec = FindLong(specs, name);
            strShown = "--" + name;
        } else {
            if (word.size() != 2) {
                *pError = "unknown option '" + word + "'";
                return false;
            }
            pSpec = FindShort(specs, word[1]);
            strShown = word;
        }
        if (pSpec == nullptr) {
            *pError = "unknown option '" + strShown + "'";
            return false;
        }
        std::string value;
        if (pSpec->pszValue == nullptr) {
            if (inlineValue) {
                *pError = "option " + strShown + " takes no value";
                return false;
            }
        } else if (inlineValue) {
            value = *inlineValue;
        } else if (pSpec->bOptionalValue) {
            pStep->implicit.push_back(pSpec->pszLong);
        } else if (i + 1 < words.size()) {
            value = words[++i];
        } else {
            *pError = "option " + strShown + " needs a value (" + pSpec->pszValue + ")";
            return false;
        }
        if (inlineValue) std::erase(pStep->implicit, std::string(pSpec->pszLong));
        pStep->values[pSpec->pszLong] = value;
    }
    return true;
}

bool ParseNumber(const std::string& text, std::int64_t min, std::int64_t max, const char* what,
                 std::int64_t* pValue, std::string* pError) {
    std::size_t i = 0;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i == text.size()) {
        *pError = Format("%s: '%s' is not a number", what, text.c_str());
        return false;
    }
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            const bool bHexDigit = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            *pError = Format(base == 10 && bHexDigit
                                 ? "%s: '%s' is not a number (write 0x1f for hexadecimal)"
                                 : "%s: '%s' is not a number",
                             what, text.c_str());
            return false;
        }
        value = value * base + digit;
        if (value > max) break;
    }
    if (value < min || value > max) {
        // The range is shown in the base the number was written in.
        *pError =
            Format(base == 16 ? "%s: %s is out of range (0x%llx to 0x%llx)"
                              : "%s: %s is out of range (%lld to %lld)",
                   what, text.c_str(), static_cast<long long>(min), static_cast<long long>(max));
        return false;
    }
    *pValue = value;
    return true;
}

bool ParseHexBytes(const std::string& text, std::vector<std::uint8_t>* pBytes,
                   std::string* pError) {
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
            if (nHigh >= 0) {
                *pError = "hex data: a byte needs two digits";
                return false;
            }
            continue;
        } else {
            *pError = Format("hex data: '%c' is not a hexadecimal digit", c);
            return false;
        }
        if (nHigh < 0) {
            nHigh = digit;
        } else {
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
    const int n = std::vsnprintf(nullptr, 0, pszFormat, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, pszFormat, args);
    va_end(args);
    return text;
}

std::string Hex8(unsigned value) { return Format("0x%02x", value & 0xFFu); }
std::string Hex16(unsigned value) { return Format("0x%04x", value & 0xFFFFu); }

}  // namespace usbbridge::tool
