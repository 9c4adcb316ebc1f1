// usbbridge: the host tool for USB debug-bridge boards.
//
// Reads the whole command line first (every step's options, arguments and input
// files), then starts the simulated service when asked, then runs the steps in
// order; the first step that fails ends the run with its exit code.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "simulate.h"
#include "usbbridge.h"
#include "verbs.h"

using namespace usbbridge::tool;

namespace {

const std::vector<OptionSpec> kGlobalOptions = {
    {"board", 'b', "N", "board slot 0..7 (default 0)"},
    {"log", 0, "FILE", "append the transaction log of the run (or of one step) to FILE"},
    {"yes", 'y', nullptr, "write without asking for confirmation"},
    {"simulate", 0, "SPEC",
     "serve simulated boards inside this process for the run (SPEC: see 'usbbridge --help')", true},
    {"help", 'h', nullptr, "show help"},
};

const char kExitCodes[] =
    "Exit codes:\n"
    "  0  success\n"
    "  1  the board, the device or the library failed (explained on stderr)\n"
    "  2  bad option or argument, or a file that cannot be read or written\n"
    "  3  no board: no driver service, or no board in the chosen slot\n"
    "  4  not confirmed: a write was declined, or needs --yes when stdin is no terminal\n"
    "  5  read-back differs (--verify), or fewer bytes arrived than asked\n"
    "  6  --simulate could not start the simulated service\n";

const std::vector<Verb>& Verbs() {
    static const std::vector<Verb> verbs = [] {
        std::vector<Verb> v;
        AddBoardVerbs(&v);
        AddRegisterVerbs(&v);
        AddIspVerbs(&v);
        AddServeVerb(&v);
        return v;
    }();
    return verbs;
}

const Verb* FindVerb(const std::string& name) {
    for (const Verb& verb : Verbs()) {
        if (name == verb.pszName) return &verb;
    }
    return nullptr;
}

// Prints text from column nIndent on, wrapped to 80 columns; the first line goes on
// from where the cursor is (at column nColumn).
void PrintWrapped(const std::string& text, std::size_t nIndent, std::size_t nColumn) {
    constexpr std::size_t kWidth = 80;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t nRoom = kWidth > nColumn ? kWidth - nColumn : 20;
        std::size_t nEnd = text.size();
        if (nEnd - i > nRoom) {
            nEnd = text.rfind(' ', i + nRoom);
            if (nEnd == std::string::npos || nEnd <= i) nEnd = text.find(' ', i + nRoom);
            if (nEnd == std::string::npos) nEnd = text.size();
        }
        std::printf("%s\n", text.substr(i, nEnd - i).c_str());
        i = nEnd < text.size() ? nEnd + 1 : nEnd;
        if (i < text.size()) std::printf("%*s", static_cast<int>(nIndent), "");
        nColumn = nIndent;
    }
}

void PrintOptions(const std::vector<OptionSpec>& options) {
    constexpr std::size_t kIndent = 28;
    for (const OptionSpec& o : options) {
        if (o.pszHelp == nullptr) continue;
        std::string left =
            o.cShort ? Format("  -%c, --%s", o.cShort, o.pszLong) : Format("      --%s", o.pszLong);
        if (o.pszValue != nullptr) left += Format(o.bOptionalValue ? "[=%s]" : " %s", o.pszValue);
        if (left.size() < kIndent) {
            std::printf("%-*s", static_cast<int>(kIndent), left.c_str());
        } else {
            std::printf("%s\n%*s", left.c_str(), static_cast<int>(kIndent), "");
        }
        PrintWrapped(o.pszHelp, kIndent, kIndent);
    }
}

void PrintTopHelp() {
    std::printf(
        "usage: usbbridge [GLOBAL OPTIONS] VERB [OPTIONS] [ARGS] [+ VERB ...]\n"
        "\n"
        "Drives USB debug-bridge boards and the devices on their bus.\n"
        "\n"
        "Verbs:\n");
    for (const Verb& verb : Verbs()) std::printf("  %-11s %s\n", verb.pszName, verb.pszSummary);
    std::printf("\nGlobal options (also accepted after a verb, for that step):\n");
    PrintOptions(kGlobalOptions);
    std::printf(
        "\n"
        "Steps joined by a '+' word run one after another in one process, on the same\n"
        "boards and library settings; the first that fails ends the run. With\n"
        "--simulate the boards live as long as the run: join the steps with '+', or\n"
        "keep them with 'usbbridge --simulate serve' in another shell.\n"
        "\n"
        "--simulate[=SPEC] runs the simulated driver service (the code of usbbridged)\n"
        "inside this process. SPEC lists boards separated by ';', each a list of devices\n"
        "KIND:ADDRESS separated by ','; kinds: eeprom8 (256 bytes, one-byte sub-address),\n"
        "eeprom16 (32 KiB, two-byte sub-address), 24c01 .. 24c512, regs (256 registers),\n"
        "isp (an ISP target); 'none' is a board without devices. The default, one board:\n"
        "  %s\n"
        "\n"
        "Numbers are decimal, or hexadecimal with 0x. Slave addresses are 7-bit\n"
        "(0x00..0x7f). Writes ask for confirmation on a terminal unless --yes, and are\n"
        "refused without --yes when stdin is not a terminal; writes to boards of\n"
        "--simulate need no confirmation.\n"
        "\n"
        "%s\n"
        "'usbbridge VERB --help' describes a verb.\n",
        DefaultSimulationSpec().c_str(), kExitCodes);
}

void PrintVerbHelp(const Verb& verb) {
    std::string summary = verb.pszSummary;
    if (!summary.empty()) summary[0] = static_cast<char>(std::toupper(summary[0]));
    std::printf("usage: usbbridge %s [OPTIONS]%s%s\n\n%s.\n\n%s\n", verb.pszName,
                verb.pszArgs[0] ? " " : "", verb.pszArgs, summary.c_str(), verb.pszDetails);
    if (!verb.options.empty()) {
        std::printf("\nOptions:\n");
        PrintOptions(verb.options);
    }
    std::printf("\nGlobal options:\n");
    PrintOptions(kGlobalOptions);
    std::printf("\nExit codes: see 'usbbridge --help'.\n");
}

// The global options in front of a step's verb end at the first word that is neither
// one of them nor the value of one.
std::size_t GlobalPrefixLength(const std::vector<std::string>& words) {
    std::size_t i = 0;
    while (i < words.size()) {
        const std::string& w = words[i];
        if (w.size() < 2 || w[0] != '-') break;
        const OptionSpec* pSpec = nullptr;
        for (const OptionSpec& o : kGlobalOptions) {
            if ((w[1] == '-' && w.compare(2, std::string::npos, o.pszLong) == 0) ||
                (w.size() == 2 && w[1] == o.cShort && o.cShort != 0)) {
                pSpec = &o;
            }
        }
        ++i;
        if (pSpec != nullptr && pSpec->pszValue != nullptr && !pSpec->bOptionalValue) ++i;
    }
    return std::min(i, words.size());
}

// Options of from that pStep does not give itself.
void AddMissingOptions(const ParsedStep& from, ParsedStep* pStep) {
    for (const auto& [name, value] : from.values) {
        if (!pStep->values.emplace(name, value).second) continue;
        if (from.IsImplicit(name)) pStep->implicit.push_back(name);
    }
}

struct Step {
    ParsedStep parsed;
    const Verb* pVerb = nullptr;
    Action action;
    int nBoard = 0;
    bool bYes = false;
    std::optional<std::string> log;
};

// Checks that the log file can be written, so that a run does not go unlogged.
bool CheckLogFile(const std::string& path) {
    std::string error;
    if (!CanAppendTo(path, &error)) {
        std::fprintf(stderr, "usbbridge: cannot write the log file '%s': %s\n", path.c_str(),
                     error.c_str());
        return false;
    }
    return true;
}

int Run(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::fprintf(stderr,
                     "usage: usbbridge [GLOBAL OPTIONS] VERB [OPTIONS] [ARGS] [+ VERB ...]\n"
                     "Try 'usbbridge --help'.\n");
        return EXIT_USAGE;
    }
    if (args.size() == 1 && args[0] == "--version") {
        std::printf("usbbridge 0.1.0\n");
        return EXIT_OK;
    }
    // Global options before the first verb hold for every step.
    ParsedStep globals;
    std::vector<Step> steps;
    std::optional<std::string> simulate;
    const auto stepWords = SplitSteps(args);
    for (std::size_t s = 0; s < stepWords.size(); ++s) {
        const std::vector<std::string>& words = stepWords[s];
        const std::size_t nPrefix = GlobalPrefixLength(words);
        ParsedStep prefix;
        std::string error;
        if (!ParseOptions({words.begin(), words.begin() + static_cast<long>(nPrefix)},
                          kGlobalOptions, &prefix, &error)) {
            std::fprintf(stderr, "usbbridge: %s\nTry 'usbbridge --help'.\n", error.c_str());
            return EXIT_USAGE;
        }
        if (nPrefix == words.size()) {
            if (prefix.Has("help")) {
                PrintTopHelp();
                return EXIT_OK;
            }
            std::fprintf(stderr, "usbbridge: %s\nTry 'usbbridge --help'.\n",
                         words.empty() ? "a '+' with no verb after it" : "no verb given");
            return EXIT_USAGE;
        }
        Step step;
        step.parsed.strVerb = words[nPrefix];
        if (step.parsed.strVerb == "help") {
            const Verb* pVerb = words.size() > nPrefix + 1 ? FindVerb(words[nPrefix + 1]) : nullptr;
            if (pVerb != nullptr) {
                PrintVerbHelp(*pVerb);
            } else {
                PrintTopHelp();
            }
            return EXIT_OK;
        }
        step.pVerb = FindVerb(step.parsed.strVerb);
        if (step.pVerb == nullptr) {
            std::fprintf(stderr, "usbbridge: unknown verb '%s'\nTry 'usbbridge --help'.\n",
                         step.parsed.strVerb.c_str());
            return EXIT_USAGE;
        }
        std::vector<OptionSpec> specs = step.pVerb->options;
        specs.insert(specs.end(), kGlobalOptions.begin(), kGlobalOptions.end());
        if (!ParseOptions({words.begin() + static_cast<long>(nPrefix) + 1, words.end()}, specs,
                          &step.parsed, &error)) {
            return Usage(step.parsed.strVerb, error);
        }
        AddMissingOptions(prefix, &step.parsed);
        if (step.parsed.Has("help")) {
            PrintVerbHelp(*step.pVerb);
            return EXIT_OK;
        }
        if (s == 0) {
            globals = prefix;
        } else {
            AddMissingOptions(globals, &step.parsed);
        }
        if (const std::string* pSpec = step.parsed.Value("simulate")) {
            const std::string spec =
                step.parsed.IsImplicit("simulate") ? DefaultSimulationSpec() : *pSpec;
            if (simulate && *simulate != spec) {
                return Usage(step.parsed.strVerb, "--simulate given twice with different boards");
            }
            simulate = spec;
        }
        std::int64_t nBoard = 0;
        int nExit = EXIT_USAGE;
        if (!NumberOption(step.parsed, "board", 0, USBBRIDGE_MAX_BOARDS - 1, 0, &nBoard, &nExit)) {
            return nExit;
        }
        step.nBoard = static_cast<int>(nBoard);
        step.bYes = step.parsed.Has("yes");
        if (const std::string* pLog = step.parsed.Value("log")) {
            if (pLog->empty()) return Usage(step.parsed.strVerb, "--log needs a file name");
            step.log = *pLog;
        }
        steps.push_back(std::move(step));
    }
    for (Step& step : steps) {
        if (step.parsed.strVerb == "serve" && steps.size() > 1) {
            return Usage("serve", "serve runs alone, not joined with other steps");
        }
        int nExit = EXIT_USAGE;
        step.action = step.pVerb->pfnPrepare(step.parsed, &nExit);
        if (!step.action) return nExit;
    }
    for (const Step& step : steps) {
        if (step.log && !CheckLogFile(*step.log)) return EXIT_USAGE;
    }

    Context ctx;
    std::unique_ptr<Simulation> pSimulation;
    if (simulate) {
        std::string error;
        pSimulation = StartSimulation(*simulate, &error);
        if (!pSimulation) {
            std::fprintf(stderr, "usbbridge: --simulate: %s\n", error.c_str());
            return EXIT_SIMULATE;
        }
        ctx.bSimulated = true;
    }
    std::optional<std::string> currentLog;
    int nExit = EXIT_OK;
    for (Step& step : steps) {
        ctx.strVerb = step.parsed.strVerb;
        ctx.nBoard = step.nBoard;
        ctx.bYes = step.bYes;
        if (step.log != currentLog) {
            // Switching the log restarts its numbering; a run on one file keeps counting.
            _SetLog(step.log ? 1 : 0, step.log ? LibraryFileName(*step.log).c_str() : "");
            currentLog = step.log;
        }
        std::fflush(stdout);
        nExit = step.action(ctx);
        std::fflush(stdout);
        if (nExit != EXIT_OK) break;
    }
    if (currentLog) _SetLog(0, "");
    // Close the boards while their service still runs.
    for (int i = 0; i < USBBRIDGE_MAX_BOARDS; ++i) _ReleaseDevice(i);
    pSimulation.reset();
    return nExit;
}

}  // namespace

int main(int argc, char** argv) {
    return Run(StartUp(argc, argv));
}
