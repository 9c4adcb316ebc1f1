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

#include "help.h"
#include "simulate.h"
#include "system.h"
#include "text/shown_text.h"
#include "usbbridge.h"
#include "usbbridge_version.h"
#include "verbs.h"

using namespace usbbridge::tool;

namespace {

const std::vector<OptionSpec> kGlobalOptions = {
    {"board", 'b', "N|SERIAL",
     "board slot 0..7 (default 0), or the serial of a board (usbbridge list)"},
    {"log", 0, "FILE", "append the transaction log of the run (or of one step) to FILE"},
    {"yes", 'y', nullptr, "write without asking for confirmation"},
    {"simulate", 0, "SPEC",
     "serve simulated boards inside this process for the run (SPEC: see below; Linux only)", true},
    {"simulate-clock", 0, "MODE",
     "time of the simulated boards: real (default: real time plus the frames' time, as on "
     "hardware) or frames (the frames' time only: every run the same)"},
    {"capture", 0, "FILE",
     "write the buses of the --simulate boards as pcapng (I2C, for Wireshark) to FILE, a file "
     "or a FIFO (its reader is waited for, 60 s at most)"},
    {"namespace", 0, "@PREFIX",
     "talk to the usbbridged started with --namespace @PREFIX (default: $USBBRIDGE_NAMESPACE, "
     "else the installed service; with --simulate: a prefix of this run's own; Linux only)"},
    {"json", 0, nullptr, "print each step's result, and a failure, as one JSON object"},
    {"quiet", 'q', nullptr, "no progress bar and no notes on stderr"},
    {"version", 'V', nullptr, "print the version and exit"},
    {"help", 'h', nullptr, "show help"},
};

const std::vector<Verb>& Verbs() {
    static const std::vector<Verb> verbs = [] {
        std::vector<Verb> v;
        AddBoardVerbs(&v);
        AddRegisterVerbs(&v);
        AddTransferVerb(&v);
        AddIspVerbs(&v);
        AddLogVerb(&v);
        AddServeVerb(&v);
        AddUiVerb(&v);
        AddRemoteVerbs(&v);
        return v;
    }();
    return verbs;
}

// Exact, case-sensitive match. If two groups added the same name, the one added first in Verbs
// would win.
const Verb* FindVerb(const std::string& name) {
    for (const Verb& verb : Verbs()) {
        if (name == verb.pszName) return &verb;
    }
    return nullptr;
}

// "help" is put in by hand because ParseStep handles that word itself, before it looks in the
// table; without it a mistyped "help" would get no suggestion.
std::vector<std::string> VerbNames() {
    std::vector<std::string> names = {"help"};
    for (const Verb& verb : Verbs()) names.emplace_back(verb.pszName);
    return names;
}

// The suggestion is left out when NearestName returns an empty string. Returns Fail's exit code,
// so that callers can return the call directly.
int UnknownVerb(const std::string& word) {
    const std::string near = NearestName(word, VerbNames());
    return Fail("", EXIT_USAGE,
                "unknown verb '" + usbbridge::wire::ShownText(word) + "'" +
                    (near.empty() ? std::string() : " (did you mean '" + near + "'?)"),
                std::nullopt, true);
}

// The words for an option before the verb that is no global option: one of the verb's
// own goes after it; another is unknown (and no number goes before a verb, so the
// parser's hint about negative numbers does not apply there).
std::string OptionBeforeVerb(const std::vector<std::string>& words, std::size_t nPrefix,
                             const std::string& error) {
    const std::vector<std::string> prefix(words.begin(),
                                          words.begin() + static_cast<long>(nPrefix));
    const std::string option = FirstUnknownOption(prefix, kGlobalOptions);
    if (option.empty()) return error;
    const Verb* pVerb = nPrefix < words.size() ? FindVerb(words[nPrefix]) : nullptr;
    if (pVerb != nullptr && KnowsOption(pVerb->options, option)) {
        return "'" + option + "' is an option of '" + pVerb->pszName +
               "', not a global one: put it after the verb (usbbridge " + pVerb->pszName + " " +
               option + " ...)";
    }
    return "unknown option '" + usbbridge::wire::ShownText(option) + "'" +
           (option.rfind("--", 0) == 0 ? OptionTypoHint(option.substr(2), kGlobalOptions) : "");
}

int PrintVersion() {
    std::printf("usbbridge %s\n", USBBRIDGE_VERSION_STRING);
    return EXIT_OK;
}

// -V or --version anywhere among a step's options prints the version.
bool AsksForVersion(const std::vector<std::string>& args) {
    // Run calls this on the raw words of all steps, so a version request wins over a usage error
    // in another step. Only whole words are compared here; ParseStep checks Has("version") again
    // on what the parser made of them.
    for (const std::string& word : args) {
        if (word == "--") break;
        if (word == "-V" || word == "--version") return true;
    }
    return false;
}

// --json or --format json anywhere: failures are reported as JSON as well.
bool AsksForJson(const std::vector<std::string>& args) {
    // Works on unparsed words because the answer is needed before parsing starts: a usage error
    // found by Parse must come out as JSON already. The two-word form looks one word ahead, hence
    // the bound on i + 1.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--json" || args[i] == "--format=json" ||
            (args[i] == "--format" && i + 1 < args.size() && args[i + 1] == "json")) {
            return true;
        }
    }
    return false;
}

// Options of from that pStep does not give itself.
void AddMissingOptions(const ParsedStep& from, ParsedStep* pStep) {
    for (const auto& [name, value] : from.values) {
        // emplace does not overwrite, so a value the step already has wins. The implicit mark is
        // copied only along with its value; otherwise an explicit --simulate SPEC in the step
        // would be taken for one without a spec and be replaced by the default.
        if (!pStep->values.emplace(name, value).second) continue;
        if (from.IsImplicit(name)) pStep->implicit.push_back(name);
    }
}

struct Step {
    ParsedStep parsed;
    const Verb* pVerb = nullptr;
    Action action;
    int nBoard = 0;
    std::string strBoardSerial;  // --board SERIAL: the slot is found when the step runs
    bool bYes = false;
    bool bJson = false;
    bool bQuiet = false;
    std::optional<std::string> log;
};

// Checks that the log file can be written, so that a run does not go unlogged.
bool CheckLogFile(const std::string& path) {
    // Prints the failure itself, so the caller has only to return the exit code.
    std::string error;
    if (!CanAppendTo(path, &error)) {
        Fail("", EXIT_USAGE,
             "cannot write the log file " + usbbridge::wire::QuotedPath(path) + ": " + error,
             std::nullopt, false);
        return false;
    }
    return true;
}

// The whole command line, read: the steps and the simulation they ask for.
struct Plan {
    ParsedStep globals;  // global options before the first verb hold for every step
    std::vector<Step> steps;
    // These four hold for the whole run, which has one service and at most one simulation. Steps
    // may repeat a value, but ParseStep refuses two that differ.
    std::optional<std::string> simulate;
    std::optional<std::string> simulateClock;
    std::optional<std::string> capture;
    std::optional<std::string> namespaceOption;
};

// --board: a slot number, or a board's serial, the last part of its path (SIM0002, or
// the name usbbridged gives an I2C adapter's board).
std::optional<int> ParseBoardOption(Step* pStep) {
    const std::string* pText = pStep->parsed.Value("board");
    if (pText == nullptr) return std::nullopt;
    const std::string& strVerb = pStep->parsed.strVerb;
    if (pText->rfind("i2c:", 0) == 0) {
        return Usage(strVerb,
                     "--board '" + usbbridge::wire::ShownText(*pText) + "'" +
                         ": kernel I2C adapters are boards of usbbridged (usbbridged "
                         "--board i2c:/dev/i2c-N, or usbbridged --admin add i2c:...); "
                         "choose such a board here by its slot or serial (usbbridge list)");
    }
    if (IsBoardSerial(*pText)) {
        pStep->strBoardSerial = *pText;
        return std::nullopt;
    }
    if (!pText->empty() && !std::isdigit(static_cast<unsigned char>((*pText)[0])) &&
        (*pText)[0] != '-' && (*pText)[0] != '+') {
        return Usage(strVerb, "--board: '" + usbbridge::wire::ShownText(*pText) +
                                  "' is neither a slot (0 to 7) nor a board's serial (usbbridge "
                                  "list shows them)");
    }
    std::int64_t nBoard = 0;
    int nExit = EXIT_USAGE;
    if (!NumberOption(pStep->parsed, "board", 0, USBBRIDGE_MAX_BOARDS - 1, 0, &nBoard, &nExit)) {
        return nExit;
    }
    pStep->nBoard = static_cast<int>(nBoard);
    return std::nullopt;
}

// Reads step s (words) into pPlan. An exit code where the step ends the run (help,
// version, a usage error), nothing to go on.
// A run-wide option (--simulate, --namespace, --simulate-clock, --capture) may be given
// in several steps, the same each time: the first value is the run's.
std::optional<int> SameEachTime(const Step& step, const std::string& value, const char* pszOption,
                                const char* pszWhat, std::optional<std::string>* pRun) {
    if (*pRun && **pRun != value) {
        return Usage(step.parsed.strVerb,
                     std::string(pszOption) + " given twice with different " + pszWhat);
    }
    *pRun = value;
    return std::nullopt;
}

// The options that hold for the whole run.
std::optional<int> TakeRunOptions(const Step& step, Plan* pPlan) {
    const ParsedStep& parsed = step.parsed;
    if (const std::string* pSpec = parsed.Value("simulate")) {
        const std::string spec = parsed.IsImplicit("simulate") ? DefaultSimulationSpec() : *pSpec;
        if (auto nExit = SameEachTime(step, spec, "--simulate", "boards", &pPlan->simulate))
            return nExit;
    }
    if (const std::string* pNamespace = parsed.Value("namespace")) {
        if (auto nExit =
                SameEachTime(step, *pNamespace, "--namespace", "prefixes", &pPlan->namespaceOption))
            return nExit;
    }
    if (const std::string* pClock = parsed.Value("simulate-clock")) {
        if (*pClock != "real" && *pClock != "frames") {
            return Usage(parsed.strVerb, "--simulate-clock takes real or frames");
        }
        if (auto nExit =
                SameEachTime(step, *pClock, "--simulate-clock", "modes", &pPlan->simulateClock))
            return nExit;
    }
    if (const std::string* pCapture = parsed.Value("capture")) {
        if (pCapture->empty()) return Usage(parsed.strVerb, "--capture needs a file name");
        if (auto nExit = SameEachTime(step, *pCapture, "--capture", "files", &pPlan->capture))
            return nExit;
    }
    return std::nullopt;
}

// The options of one step: its board, its answers, its output and its log.
std::optional<int> TakeStepOptions(Step* pStep) {
    if (const std::optional<int> nExit = ParseBoardOption(pStep)) return nExit;
    const ParsedStep& parsed = pStep->parsed;
    pStep->bYes = parsed.Has("yes");
    pStep->bQuiet = parsed.Has("quiet");
    const std::string* pFormat = parsed.Value("format");
    pStep->bJson = parsed.Has("json") || (pFormat != nullptr && *pFormat == "json");
    if (const std::string* pLog = parsed.Value("log")) {
        if (pLog->empty()) return Usage(parsed.strVerb, "--log needs a file name");
        pStep->log = *pLog;
    }
    return std::nullopt;
}

// The verb of a step and its options; an exit code where the step ends the run here
// (help, the version, a usage error).
std::optional<int> ParseVerb(const std::vector<std::string>& words, std::size_t nPrefix,
                             const ParsedStep& prefix, Step* pStep) {
    pStep->parsed.strVerb = words[nPrefix];
    if (pStep->parsed.strVerb == "help") {
        if (words.size() <= nPrefix + 1 || words[nPrefix + 1] == "help") {
            PrintTopHelp(Verbs(), kGlobalOptions);
            return EXIT_OK;
        }
        const Verb* pVerb = FindVerb(words[nPrefix + 1]);
        if (pVerb == nullptr) return UnknownVerb(words[nPrefix + 1]);
        PrintVerbHelp(*pVerb, kGlobalOptions);
        return EXIT_OK;
    }
    pStep->pVerb = FindVerb(pStep->parsed.strVerb);
    if (pStep->pVerb == nullptr) return UnknownVerb(pStep->parsed.strVerb);
    pStep->parsed.strArgs = pStep->pVerb->pszArgs;
    std::vector<OptionSpec> specs = pStep->pVerb->options;
    specs.insert(specs.end(), kGlobalOptions.begin(), kGlobalOptions.end());
    std::string error;
    if (!ParseOptions({words.begin() + static_cast<long>(nPrefix) + 1, words.end()}, specs,
                      &pStep->parsed, &error)) {
        return Usage(pStep->parsed.strVerb, error);
    }
    AddMissingOptions(prefix, &pStep->parsed);
    if (pStep->parsed.Has("version")) return PrintVersion();
    if (pStep->parsed.Has("help")) {
        PrintVerbHelp(*pStep->pVerb, kGlobalOptions);
        return EXIT_OK;
    }
    return std::nullopt;
}

// One step: the global options before its verb, the verb and its options, then what
// they set for the run and for the step.
std::optional<int> ParseStep(std::size_t s, const std::vector<std::string>& words, Plan* pPlan) {
    const std::size_t nPrefix = OptionPrefixLength(words, kGlobalOptions);
    // A refusal of the options before a verb is one of that verb's step.
    SetJsonVerb(nPrefix < words.size() && FindVerb(words[nPrefix]) ? words[nPrefix] : "");
    ParsedStep prefix;
    std::string error;
    if (!ParseOptions({words.begin(), words.begin() + static_cast<long>(nPrefix)}, kGlobalOptions,
                      &prefix, &error)) {
        return Fail("", EXIT_USAGE, OptionBeforeVerb(words, nPrefix, error), std::nullopt, true);
    }
    if (prefix.Has("version")) return PrintVersion();
    if (nPrefix == words.size()) {
        if (prefix.Has("help")) {
            PrintTopHelp(Verbs(), kGlobalOptions);
            return EXIT_OK;
        }
        return Fail("", EXIT_USAGE, words.empty() ? "a '+' with no verb after it" : "no verb given",
                    std::nullopt, true);
    }
    Step step;
    if (const std::optional<int> nExit = ParseVerb(words, nPrefix, prefix, &step)) return nExit;
    if (s == 0) {
        pPlan->globals = prefix;
    } else {
        AddMissingOptions(pPlan->globals, &step.parsed);
    }
    if (const std::optional<int> nExit = TakeRunOptions(step, pPlan)) return nExit;
    if (const std::optional<int> nExit = TakeStepOptions(&step)) return nExit;
    pPlan->steps.push_back(std::move(step));
    return std::nullopt;
}

// Parse: every step's options and arguments.
std::optional<int> Parse(const std::vector<std::string>& args, Plan* pPlan) {
    // The order matters: step 0 stores the globals that the later steps take over. The first exit
    // code stops the loop, be it a usage error or a help text that ended well.
    const auto stepWords = SplitSteps(args);
    for (std::size_t s = 0; s < stepWords.size(); ++s) {
        if (const std::optional<int> nExit = ParseStep(s, stepWords[s], pPlan)) return nExit;
    }
    return std::nullopt;
}

// Check: what the steps need before anything runs (their input files, the log files,
// the simulation's boards). An exit code where the run cannot go on.
std::optional<int> Check(Plan* pPlan) {
    std::vector<Step>& steps = pPlan->steps;
    for (Step& step : steps) {
        const std::string& verb = step.parsed.strVerb;
        if ((verb == "serve" || verb == "ui" || verb == "remote" || verb == "dial-stdio") &&
            steps.size() > 1) {
            return Usage(step.parsed.strVerb,
                         step.parsed.strVerb + " runs alone, not joined with other steps");
        }
        int nExit = EXIT_USAGE;
        step.action = step.pVerb->pfnPrepare(step.parsed, &nExit);
        if (!step.action) return nExit;
    }
    for (const Step& step : steps) {
        if (step.log && !CheckLogFile(*step.log)) return EXIT_USAGE;
    }
    if (pPlan->simulateClock && !pPlan->simulate) {
        return Usage(steps.front().parsed.strVerb, "--simulate-clock is for boards of --simulate");
    }
    if (pPlan->capture && !pPlan->simulate) {
        return Usage(steps.front().parsed.strVerb,
                     "--capture is for boards of --simulate (usbbridged --capture FILE captures "
                     "the service's boards)");
    }
    if (std::string error; pPlan->simulate && !CheckSimulationSpec(*pPlan->simulate, &error)) {
        return Usage("", "--simulate: " + error);
    }
    return std::nullopt;
}

// Run: start the simulation when asked, then the steps in order until one fails.
int Execute(Plan& plan) {
    Context ctx;
    if (std::string error; !SelectService(plan.namespaceOption ? &*plan.namespaceOption : nullptr,
                                          plan.simulate.has_value(), &ctx.strNamespace, &error)) {
        return Usage("", error);
    }
    std::unique_ptr<Simulation> pSimulation;
    if (plan.simulate) {
        std::string error;
        // serve and ui run until interrupted, as usbbridged does; other runs end soon.
        const std::string& strFirst = plan.steps.front().parsed.strVerb;
        const bool bOneRun = strFirst != "serve" && strFirst != "ui";
        pSimulation = StartSimulation(*plan.simulate, plan.simulateClock != "frames",
                                      ctx.strNamespace, plan.capture.value_or(""), bOneRun, &error);
        if (!pSimulation && plan.capture && error.rfind("cannot write the capture", 0) == 0) {
            return Fail("", EXIT_USAGE, error, std::nullopt, false);
        }
        if (!pSimulation) {
            return Fail("", EXIT_SIMULATE, "--simulate: " + error, std::nullopt, false);
        }
        ctx.bSimulated = true;
    }
    std::optional<std::string> currentLog;
    std::uint64_t nLogStart = 0;  // the log file's size when this run switched to it
    int nExit = EXIT_OK;
    // The library cannot report a record that a failed write cut (a full disk): the
    // run looks at what it appended to its log, and says so.
    const auto checkLog = [&] {
        if (!currentLog || !LogLostRecords(*currentLog, nLogStart)) return;
        Fail("", EXIT_FAILED,
             "the log file " + usbbridge::wire::QuotedPath(*currentLog) +
                 " lost records of this run: a write to it failed (a full disk?)",
             std::nullopt, false);
        if (nExit == EXIT_OK) nExit = EXIT_FAILED;
    };
    for (Step& step : plan.steps) {
        ctx.strVerb = step.parsed.strVerb;
        SetJsonVerb(step.parsed.strVerb);
        ctx.nBoard = step.nBoard;
        ctx.strBoardSerial = step.strBoardSerial;
        ctx.bYes = step.bYes;
        ctx.nSlave = -1;
        ctx.bJson = step.bJson;
        ctx.bQuiet = step.bQuiet;
        if (step.log != currentLog) {
            checkLog();
            // Switching the log restarts its numbering; a run on one file keeps counting.
            _SetLog(step.log ? 1 : 0, step.log ? LibraryFileName(*step.log).c_str() : "");
            currentLog = step.log;
            nLogStart = 0;
            if (currentLog && IsRegularFile(*currentLog)) {
                if (std::FILE* pLog = OpenFile(*currentLog, "rb")) {
                    nLogStart =
                        static_cast<std::uint64_t>(std::max<std::int64_t>(FileSize(pLog), 0));
                    std::fclose(pLog);
                }
            }
        }
        std::fflush(stdout);
        nExit = step.action(ctx);
        std::fflush(stdout);
        if (nExit != EXIT_OK) break;
    }
    if (currentLog) _SetLog(0, "");
    checkLog();
    // Close the boards while their service still runs.
    for (int i = 0; i < USBBRIDGE_MAX_BOARDS; ++i) _ReleaseDevice(i);
    if (pSimulation && ctx.bWrote && !ctx.bQuiet) {
        std::fprintf(stderr,
                     "usbbridge: note: this run's simulated boards and the data written to "
                     "them are gone now (join steps with '+', or keep boards with 'usbbridge "
                     "--simulate serve')\n");
    }
    pSimulation.reset();
    return nExit;
}

int Run(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::fprintf(stderr,
                     "Usage: usbbridge [GLOBAL OPTIONS] VERB [OPTIONS] [ARGS] [+ VERB ...]\n"
                     "Try 'usbbridge --help'.\n");
        return EXIT_USAGE;
    }
    if (AsksForVersion(args)) return PrintVersion();
    SetJsonMessages(AsksForJson(args));
    Plan plan;
    if (const std::optional<int> nExit = Parse(args, &plan)) return *nExit;
    // The run's own options (--simulate, --namespace) are refused for its first verb.
    SetJsonVerb(plan.steps.front().parsed.strVerb);
    if (const std::optional<int> nExit = Check(&plan)) return *nExit;
    return Execute(plan);
}

}  // namespace

int main(int argc, char** argv) { return Run(StartUp(argc, argv)); }
