// What the verbs share: messages, the words for the library's results, the board
// check, the confirmation of writes, and the parsing of numbers, data and formats.
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "output.h"
#include "system.h"
#include "text/shown_text.h"
#include "usbbridge.h"
#include "verbs.h"
#include "wire/board_status.h"

namespace usbbridge::tool {

namespace {

bool g_bJsonMessages = false;
std::string g_jsonVerb;

// When the last call that talks to a board began, and how long the library waits for
// the service's reply (its transfers fail once that has passed).
std::chrono::steady_clock::time_point g_callStart;
// With the slack below, a failed call counts as timed out from 10000 - 300 = 9700 ms on.
// DescribeResult writes "10 s" as plain text, so a change here needs that message changed too.
constexpr std::chrono::milliseconds kServiceTimeout{10000};
constexpr std::chrono::milliseconds kTimeoutSlack{300};

// Slots (bit n: slot n) whose connection the library shut down when the service did
// not answer within its bound; RequireBoard opens them again.
unsigned g_shutBoards = 0;

bool IsShutAfterTimeout(int nBoard) {
    return nBoard >= 0 && nBoard < USBBRIDGE_MAX_BOARDS && ((g_shutBoards >> nBoard) & 1u) != 0;
}

// The board's own status byte behind a library result, where the result is one:
// -8 is the busy status 8; -1, -7, -10 and -20 are the library's own codes.
std::optional<int> BoardStatusOf(std::int32_t nResult) {
    // Busy is answered first and by name. The other codes below are left out because one value can
    // mean either a library error or a board status, so no status is claimed for them.
    if (nResult == USBBRIDGE_ERR_BUSY) return USBBRIDGE_BOARD_STATUS_BUSY;
    // What remains in -255..-1 is a negated status byte: -3 gives 3. Zero, positive results and
    // anything below -255 give no status.
    if (nResult >= -255 && nResult < 0 && nResult != USBBRIDGE_ERR_FAILED &&
        nResult != USBBRIDGE_ERR_NO_REPLY && nResult != USBBRIDGE_ERR_HALTED &&
        nResult != USBBRIDGE_ERR_IRP) {
        return -nResult;
    }
    return std::nullopt;
}

}  // namespace

std::string ServiceSilence(int nBoard, std::int32_t nResult) {
    if (nResult != USBBRIDGE_ERR_FAILED && nResult != USBBRIDGE_ERR_NO_REPLY) return {};
    if (nBoard < 0 || nBoard >= USBBRIDGE_MAX_BOARDS) return {};
    const bool bShut = BoardConnectionShut(_GetDeviceHandle(nBoard));
    if (bShut && IsShutAfterTimeout(nBoard)) {
        return Format(
            "board %d's connection was shut when an earlier call got no reply within "
            "10 s (so that a late reply never answers a later request); the next "
            "command opens it again",
            nBoard);
    }
    if (g_callStart.time_since_epoch().count() == 0 ||
        std::chrono::steady_clock::now() - g_callStart < kServiceTimeout - kTimeoutSlack)
        return {};
    if (nResult == USBBRIDGE_ERR_NO_REPLY && !bShut) return {};
    if (bShut) g_shutBoards |= 1u << nBoard;
    return "no reply within 10 s: the service took the request but did not answer "
           "(is usbbridged stopped, or stuck?)";
}

void SetJsonMessages(bool bOn) { g_bJsonMessages = bOn; }

void SetJsonVerb(const std::string& verb) { g_jsonVerb = verb; }

// Call this right before a library call that talks to a board. DescribeResult measures from here,
// so a stale start could make a quick failure look like a timeout. The steady clock keeps changes
// of the wall clock out of the measurement.
void StartLibraryCall() { g_callStart = std::chrono::steady_clock::now(); }

int Fail(const std::string& verb, int nExit, const std::string& text,
         std::optional<std::int32_t> code, bool bTryHelp) {
    const std::string prefix = verb.empty() ? "usbbridge" : "usbbridge " + verb;
    // A captured run (the ui's API) answers with the object alone.
    const bool bCaptured = JsonCapture::Current() != nullptr;
    if (!bCaptured) {
        std::fprintf(stderr, "%s: %s\n", prefix.c_str(), text.c_str());
        if (bTryHelp) std::fprintf(stderr, "Try '%s --help'.\n", prefix.c_str());
    }
    if (g_bJsonMessages || bCaptured) {
        Json object;
        object["ok"] = false;
        // (A captured run names the verb it runs in its own answer.)
        const std::string& named = verb.empty() && !bCaptured ? g_jsonVerb : verb;
        object["verb"] = named.empty() ? Json() : Json(named);
        object["exit_code"] = nExit;
        object["code"] = code ? Json(*code) : Json();
        const std::optional<int> status = code ? BoardStatusOf(*code) : std::nullopt;
        object["board_status"] = status ? Json(*status) : Json();
        object["message"] = text;
        PrintJson(object);
    }
    return nExit;
}

// For mistakes in the command line: no library code, and the hint at --help is added. Complain is
// the counterpart for failures that the help would not explain.
int Usage(const std::string& verb, const std::string& text) {
    return Fail(verb, EXIT_USAGE, text, std::nullopt, true);
}

int Complain(const Context& ctx, ExitCode code, const std::string& text,
             std::optional<std::int32_t> libraryCode) {
    return Fail(ctx.strVerb, code, text, libraryCode, false);
}

bool IsNotAcknowledged(std::int32_t nResult) { return nResult == -USBBRIDGE_BOARD_STATUS_NO_ACK; }

// Keeps one record per board and slave. A repeated write refreshes its record in place, so the
// list grows only with new pairs and WriteCycleOf, which stops at the first match, sees the latest
// time.
void Context::NoteWrite(int nSlaveWritten, std::chrono::microseconds writeCycle) {
    const auto now = std::chrono::steady_clock::now();
    for (RecentWrite& w : recentWrites) {
        if (w.nBoard == nBoard && w.nSlave == nSlaveWritten) {
            w = {nBoard, nSlaveWritten, now, writeCycle};
            return;
        }
    }
    recentWrites.push_back({nBoard, nSlaveWritten, now, writeCycle});
}

// Looks up the context's current board and slave. The result points into recentWrites, so use it
// before the next NoteWrite, which may add to that list. *pAgo is set only when a record matches.
const Context::RecentWrite* Context::WriteCycleOf(std::chrono::microseconds* pAgo) const {
    const auto now = std::chrono::steady_clock::now();
    for (const RecentWrite& w : recentWrites) {
        if (w.nBoard != nBoard || w.nSlave != nSlave) continue;
        *pAgo = std::chrono::duration_cast<std::chrono::microseconds>(now - w.at);
        // The search ends here even when the cycle is over, as no second record of this pair can
        // follow. An age equal to the write cycle still counts as inside it.
        return *pAgo <= w.writeCycle ? &w : nullptr;
    }
    return nullptr;
}

std::string DescribeResult(const Context& ctx, std::int32_t nResult, bool bRawSend) {
    // Only a raw send answers -2 by itself; from a register command it is board status 2.
    if (bRawSend && nResult == USBBRIDGE_ERR_IN_FLIGHT) return "another driver call was in flight";
    if (std::string silence = ServiceSilence(ctx.nBoard, nResult); !silence.empty()) return silence;
    switch (nResult) {
        case USBBRIDGE_ERR_FAILED:
            return "transfer failed: the board took no frame or gave no readable reply "
                   "(board removed or service stopped?), or board status 1";
        case USBBRIDGE_ERR_NO_REPLY:
            return "no reply: the board's reply was empty or unreadable, or board status 7";
        case USBBRIDGE_ERR_BUSY:
            if ((ctx.nPollingMode & 0x02) == 0) {
                return Format("board busy, and busy retry is off (polling mode %d)",
                              ctx.nPollingMode);
            }
            return Format("board busy after %d attempts (the device kept answering busy)",
                          ctx.nRetryCount);
        case USBBRIDGE_ERR_HALTED:
            if (ctx.bHalted) {
                return "halted: register commands are stopped by 'polling stop' "
                       "('polling resume' lets them run again)";
            }
            return "halted, or board status 10";
        case USBBRIDGE_ERR_IRP: {
            // Reading the IRP status clears it; it is shown here, where it explains.
            const std::int32_t nIrp = _GetIRPStatus(0);
            if (nIrp != 0) {
                return Format("a transfer failed and the driver flagged its IRP (IRP status %d)",
                              static_cast<int>(nIrp));
            }
            return "a transfer failed and the driver flagged its IRP, or board status 20";
        }
        default:
            break;
    }
    std::chrono::microseconds ago{};
    const Context::RecentWrite* pRecent = nullptr;
    if (IsNotAcknowledged(nResult) && (pRecent = ctx.WriteCycleOf(&ago)) != nullptr) {
        return Format(
            "board status 3: slave not acknowledging (possibly in its write cycle: "
            "it was written %.1f ms ago, within the typical %.1f ms tWR)",
            static_cast<double>(ago.count()) / 1000.0,
            static_cast<double>(pRecent->writeCycle.count()) / 1000.0);
    }
    if (nResult < 0 && nResult >= -255) {
        const int nStatus = -nResult;
        const char* pszMeaning = wire::BoardStatusMeaning(nStatus);
        if (pszMeaning != nullptr) return Format("board status %d: %s", nStatus, pszMeaning);
        return Format("board status %d (a failure code of the board's firmware)", nStatus);
    }
    return Format("unexpected result %d", static_cast<int>(nResult));
}

// The cause is worked out once, before Fail, because describing it may read and clear the driver's
// IRP status. The raw result goes along too, so the JSON object can carry the code and the board
// status.
int ExplainFailure(Context& ctx, const std::string& what, std::int32_t nResult, bool bRawSend) {
    const std::string cause = DescribeResult(ctx, nResult, bRawSend);
    return Fail(ctx.strVerb, EXIT_FAILED,
                Format("%s failed with code %d: %s", what.c_str(), static_cast<int>(nResult),
                       cause.c_str()),
                nResult, false);
}

// Without a callback the work simply goes on. When the callback answers false, *pExit is set and
// the caller must stop and return it; on true *pExit is left untouched.
bool ReportProgress(Context& ctx, std::size_t nDone, std::size_t nTotal, int* pExit) {
    if (!ctx.progress || ctx.progress(nDone, nTotal)) return true;
    *pExit = Complain(ctx, EXIT_FAILED,
                      Format("stopped after %zu of %zu", nDone, nTotal) +
                          " (Stop was pressed; what was done before stays done)");
    return false;
}

bool IsBoardSerial(const std::string& text) {
    if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-' ||
        text[0] == '+') {
        return false;
    }
    for (const char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' &&
            c != ':') {
            return false;
        }
    }
    return true;
}

std::string BoardSerial(const std::string& path) {
    const std::size_t board = path.rfind("/board/");
    return board == std::string::npos ? "" : path.substr(board + 7);
}

namespace {

// The slot of the board whose serial is ctx.strBoardSerial, into ctx.nBoard; a refusal
// naming the serials present when there is none.
int FindBoardBySerial(Context& ctx) {
    std::string present;
    for (int i = 0; i < USBBRIDGE_MAX_BOARDS; ++i) {
        const std::int32_t h = _GetDeviceHandle(i);
        if (h == USBBRIDGE_NO_HANDLE) continue;
        const std::string serial = BoardSerial(BoardPath(h));
        if (serial == ctx.strBoardSerial) {
            ctx.nBoard = i;
            return EXIT_OK;
        }
        present += present.empty() ? "" : ", ";
        present += wire::ShownText(serial, wire::kWholeText) + " in slot " + std::to_string(i);
    }
    return Complain(ctx, EXIT_NO_BOARD,
                    "no board with the serial " +
                        wire::ShownText(ctx.strBoardSerial, wire::kWholeText) +
                        " (present: " + (present.empty() ? std::string("none") : present) + ")");
}

}  // namespace

int RequireBoard(Context& ctx) {
    if (!ctx.bInitialized) {
        _Initialize();
        ctx.bInitialized = true;
    }
    // A connection shut after a timeout (an earlier command of the ui) is opened afresh.
    if (IsShutAfterTimeout(ctx.nBoard)) {
        g_shutBoards &= ~(1u << ctx.nBoard);
        if (BoardConnectionShut(_GetDeviceHandle(ctx.nBoard))) {
            _ReleaseDevice(ctx.nBoard);
            _Initialize();
        }
    }
    // The verb's call on the board comes next (each also marks its own calls).
    StartLibraryCall();
    const int nOpen = _GetInstanceCount();
    if (!ctx.strBoardSerial.empty() && nOpen > 0) return FindBoardBySerial(ctx);
    if (_GetDeviceHandle(ctx.nBoard) != USBBRIDGE_NO_HANDLE) return EXIT_OK;
    if (nOpen == 0) {
        if (ctx.bSimulated)
            return Complain(ctx, EXIT_NO_BOARD,
                            "no board found: the simulated service serves none");
        const NoBoardReason reason = ExplainNoBoard();
        return reason.bOfService ? Fail("", EXIT_NO_BOARD, reason.text, std::nullopt, false)
                                 : Complain(ctx, EXIT_NO_BOARD, reason.text);
    }
    std::string slots;
    for (int i = 0; i < USBBRIDGE_MAX_BOARDS; ++i) {
        if (_GetDeviceHandle(i) == USBBRIDGE_NO_HANDLE) continue;
        slots += slots.empty() ? "" : ", ";
        slots += std::to_string(i);
    }
    return Complain(ctx, EXIT_NO_BOARD,
                    Format("no board in slot %d (open: %s; choose one with --board)", ctx.nBoard,
                           slots.c_str()));
}

// EXIT_OK means go ahead; any other value is the exit code to return. It must come before the
// first write of a step, since a refusal tells the user that nothing was written.
int Confirm(const Context& ctx, const std::string& question) {
    // A simulated board lives only as long as this process: nothing outside changes.
    if (ctx.bYes || ctx.bSimulated) return EXIT_OK;
    if (!StdinIsTerminal()) {
        return Complain(ctx, EXIT_NOT_CONFIRMED,
                        "not confirmed: " + question +
                            " (stdin is not a terminal: add --yes to write from a script)");
    }
    // The question goes to stderr, so stdout holds only the step's own output when it is
    // redirected.
    std::fprintf(stderr, "%s? [y/N] ", question.c_str());
    std::fflush(stderr);
    char answer[64] = {};
    // End of input or a read error leaves an empty answer, which counts as no.
    if (std::fgets(answer, sizeof answer, stdin) == nullptr) answer[0] = '\0';
    // "y", "Y", "yes" and "YES" pass. An empty line or "yep" does not, so a slip of the keyboard
    // falls on the side of not writing.
    if ((answer[0] == 'y' || answer[0] == 'Y') &&
        (answer[1] == '\n' || answer[1] == '\0' || std::strncmp(answer + 1, "es", 2) == 0 ||
         std::strncmp(answer + 1, "ES", 2) == 0)) {
        return EXIT_OK;
    }
    return Complain(ctx, EXIT_NOT_CONFIRMED, "aborted: nothing was written");
}

// An absent option yields fallback, which is not checked against min and max, so a caller can pass
// a value outside the range to mean "not given". On false, *pExit holds the exit code and the
// message is already out.
bool NumberOption(const ParsedStep& step, const char* name, std::int64_t min, std::int64_t max,
                  std::int64_t fallback, std::int64_t* pValue, int* pExit) {
    const std::string* pText = step.Value(name);
    if (pText == nullptr) {
        *pValue = fallback;
        return true;
    }
    std::string error;
    const std::string what = std::string("--") + name;
    if (!ParseNumber(*pText, min, max, what.c_str(), pValue, &error)) {
        *pExit = Usage(step.strVerb, error);
        return false;
    }
    return true;
}

// Check the number of arguments with ArgumentCount first: at() throws for an index past the end.
bool NumberArgument(const ParsedStep& step, std::size_t index, const char* what, std::int64_t min,
                    std::int64_t max, std::int64_t* pValue, int* pExit) {
    std::string error;
    if (!ParseNumber(step.positionals.at(index), min, max, what, pValue, &error)) {
        *pExit = Usage(step.strVerb, error);
        return false;
    }
    return true;
}

bool ArgumentCount(const ParsedStep& step, std::size_t min, std::size_t max, int* pExit) {
    const std::size_t n = step.positionals.size();
    if (n >= min && n <= max) return true;
    if (n < min) {
        // The missing argument by its name in the verb's usage: "SLAVE SUBADDR [COUNT]".
        std::vector<std::string> names;
        std::string name;
        // The added blank closes the last name. "SLAVE SUBADDR [COUNT]" becomes SLAVE, SUBADDR,
        // COUNT, so with one argument given, names[1] reports SUBADDR as missing. Brackets and
        // dots are dropped, and a lone "|" takes no position.
        for (const char c : step.strArgs + " ") {
            if (c == ' ') {
                if (!name.empty() && name != "|") names.push_back(name);
                name.clear();
            } else if (c != '[' && c != ']' && c != '.') {
                name += c;
            }
        }
        *pExit = Usage(step.strVerb,
                       n < names.size() ? "missing " + names[n] : std::string("missing argument"));
    } else {
        *pExit = Usage(step.strVerb,
                       "unexpected argument '" + wire::ShownText(step.positionals[max]) + "'");
    }
    return false;
}

// Shared by the verbs that take data. CollectData looks the values up by these long names, so a
// name changed here must be changed there.
const std::vector<OptionSpec> kDataOptions = {
    {"hex", 0, "HEX", "the data as hexadecimal digits, e.g. \"de ad be ef\""},
    {"text", 0, "TEXT", "the data as the bytes of TEXT"},
    {"file", 'f', "FILE", "the data from FILE, or from stdin for -"},
};

// Input files larger than this are refused rather than read into memory.
constexpr std::size_t kMaxInputFile = 64u << 20;

std::string FileName(const std::string& path) {
    return path == "-" ? "stdin" : wire::QuotedPath(path);
}

// Appends to *pData, so pass an empty vector to get just the file. On false, part of the input may
// already be in it.
bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>* pData, std::string* pError) {
    const bool bStdin = path == "-";
    std::FILE* pFile = bStdin ? stdin : OpenFile(path, "rb");
    if (pFile == nullptr) {
        *pError = "cannot open " + FileName(path) + ": " + std::strerror(errno);
        return false;
    }
    std::uint8_t chunk[65536];
    bool bOk = true;
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, pFile);
        // The limit is checked after each chunk, so memory use passes it by at most one chunk of
        // 65536 bytes. Exactly 64 MiB is still accepted.
        pData->insert(pData->end(), chunk, chunk + n);
        if (pData->size() > kMaxInputFile) {
            *pError = FileName(path) + " is larger than 64 MiB";
            bOk = false;
            break;
        }
        // A short read means the end or an error, and only ferror tells them apart. A file of
        // exactly 65536 bytes needs one more read, which returns 0 and ends the loop.
        if (n < sizeof chunk) {
            if (std::ferror(pFile)) {
                *pError = "cannot read " + FileName(path) + ": " + std::strerror(errno);
                bOk = false;
            }
            break;
        }
    }
    if (!bStdin) std::fclose(pFile);
    return bOk;
}

// On true *pData holds at least one byte. It should be empty on entry, because positional bytes
// and file contents are appended to it.
bool CollectData(const ParsedStep& step, std::size_t firstPositional,
                 std::vector<std::uint8_t>* pData, int* pExit) {
    const bool bBytes = step.positionals.size() > firstPositional;
    // Counts the ways used, not the bytes: "1 2 3" is one source, while "1 --hex 02" is two and is
    // refused, as their order would be unclear.
    const int nSources = (bBytes ? 1 : 0) + (step.Has("hex") ? 1 : 0) + (step.Has("text") ? 1 : 0) +
                         (step.Has("file") ? 1 : 0);
    if (nSources == 0) {
        *pExit = Usage(step.strVerb, "no data: give the bytes, --hex, --text or --file");
        return false;
    }
    if (nSources > 1) {
        *pExit = Usage(step.strVerb, "give the data one way only: bytes, --hex, --text or --file");
        return false;
    }
    std::string error;
    if (bBytes) {
        for (std::size_t i = firstPositional; i < step.positionals.size(); ++i) {
            std::int64_t value = 0;
            if (!ParseNumber(step.positionals[i], 0, 0xFF, "data byte", &value, &error)) {
                *pExit = Usage(step.strVerb, error);
                return false;
            }
            pData->push_back(static_cast<std::uint8_t>(value));
        }
    } else if (step.Has("hex")) {
        if (!ParseHexBytes(*step.Value("hex"), pData, &error)) {
            *pExit = Usage(step.strVerb, error);
            return false;
        }
    } else if (step.Has("text")) {
        const std::string& text = *step.Value("text");
        // Takes the characters as they are, without a closing zero: "Hi" gives 0x48 0x69.
        pData->assign(text.begin(), text.end());
    } else if (!ReadWholeFile(*step.Value("file"), pData, &error)) {
        *pExit = Usage(step.strVerb, error);
        return false;
    }
    // Catches a source that was named but holds nothing, such as --text "" or an empty file.
    if (pData->empty()) {
        *pExit = Usage(step.strVerb, "no data: the data is empty");
        return false;
    }
    return true;
}

// The first entry of allowed is the default, so the list must not be empty. An explicit --format
// wins over --json, whatever their order on the command line.
bool FormatOption(const ParsedStep& step, const std::vector<std::string>& allowed,
                  std::string* pFormat, int* pExit) {
    *pFormat = allowed.front();
    if (step.Has("json")) *pFormat = "json";
    if (const std::string* pName = step.Value("format")) *pFormat = *pName;
    // The check covers --json as well: a verb whose list lacks "json" refuses it here.
    for (const std::string& name : allowed) {
        if (name == *pFormat) return true;
    }
    std::string names;
    for (const std::string& name : allowed) names += (names.empty() ? "" : ", ") + name;
    *pExit = Usage(step.strVerb,
                   "unknown format '" + wire::ShownText(*pFormat) + "' (one of: " + names + ")");
    return false;
}

// Adds a plain "s" for every number but one: "0 bytes", "1 byte", "2 bytes". It suits only words
// with a regular plural.
std::string Count(std::size_t n, const char* pszThing) {
    return std::to_string(n) + " " + pszThing + (n == 1 ? "" : "s");
}

std::string Bytes(std::size_t n) { return Count(n, "byte"); }

}  // namespace usbbridge::tool
