// The verbs of the usbbridge tool, and what they share: the run's context, the exit
// codes, the words for the library's results and the confirmation of writes.
#ifndef USBBRIDGE_TOOLS_VERBS_H
#define USBBRIDGE_TOOLS_VERBS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "system.h"

namespace usbbridge::tool {

enum ExitCode {
    EXIT_OK = 0,
    EXIT_FAILED = 1,         // the board, the device or the library failed the operation
    EXIT_USAGE = 2,          // bad option or argument, a file that cannot be read or written
    EXIT_NO_BOARD = 3,       // no service, a refusing one, or no board in the chosen slot
    EXIT_NOT_CONFIRMED = 4,  // a write was declined, or needs --yes off a terminal
    EXIT_MISMATCH = 5,       // read-back differs, or fewer bytes arrived than asked
    EXIT_SIMULATE = 6,       // the in-process simulated service could not start
};

// State of one run of the tool, shared by its steps.
struct Context {
    std::string strVerb;         // the running step's verb, for messages
    int nBoard = 0;              // the running step's slot
    std::string strBoardSerial;  // --board SERIAL: RequireBoard finds its slot
    bool bYes = false;           // the running step may write without asking
    bool bJson = false;          // the running step prints JSON (--json)
    bool bQuiet = false;         // the running step shows no progress or notes (--quiet)
    bool bSimulated = false;     // boards live in this process only (--simulate)
    std::string strNamespace;    // the prefix of the service's addresses (Linux)
    bool bWrote = false;         // a step of this run has written to a board
    bool bInitialized = false;
    // The library's retry settings as this process left them (each process starts
    // from the library's defaults); they explain a busy result.
    int nRetryCount = 1000;
    int nPollingMode = 2;
    bool bHalted = false;  // 'polling stop' was set in this run

    // The slave of the running register access, and when each slave was last written
    // in this run: a slave that does not acknowledge right after a write may be in its
    // write cycle.
    int nSlave = -1;
    struct RecentWrite {
        int nBoard;
        int nSlave;
        std::chrono::steady_clock::time_point at;
        std::chrono::microseconds writeCycle;
    };
    std::vector<RecentWrite> recentWrites;
    void NoteWrite(int nSlaveWritten, std::chrono::microseconds writeCycle);
    // How long ago the running access's slave was written, when that is within its
    // write cycle; null otherwise.
    const RecentWrite* WriteCycleOf(std::chrono::microseconds* pAgo) const;

    // Told how far a long operation has come (the ui shows it); answers false to stop
    // it. Unset in the shell, where an operation goes in as few accesses as it can.
    std::function<bool(std::size_t nDone, std::size_t nTotal)> progress;
};

// What a verb does once its arguments have been checked.
using Action = std::function<int(Context&)>;

// One I2C message of a transfer frame; a read's bytes arrive in data.
struct I2cMessage {
    std::uint16_t addr = 0;
    bool bRead = false;
    bool bReceiveLength = false;  // r?: the part says how many bytes follow
    std::uint16_t len = 0;
    std::vector<std::uint8_t> data;  // a write's bytes, then a read's
};

// Runs the messages as one transfer frame at nKhz and fills in what each read
// brought; EXIT_OK, or the failure, reported.
int RunTransfer(Context& ctx, std::vector<I2cMessage>* pMsgs, std::uint16_t nKhz);

// A verb checks its arguments and reads its input files when the command line is
// read, before any step runs: it returns the action, or sets *pExit (and prints
// why) and returns an empty action.
struct Verb {
    const char* pszName;
    const char* pszArgs;
    const char* pszSummary;
    const char* pszDetails;
    std::vector<OptionSpec> options;
    Action (*pfnPrepare)(const ParsedStep& step, int* pExit);
};

void AddBoardVerbs(std::vector<Verb>* pVerbs);     // list, scan, reset, clear, settings, raw
void AddRegisterVerbs(std::vector<Verb>* pVerbs);  // read, write, dump, get, set
void AddIspVerbs(std::vector<Verb>* pVerbs);       // isp
void AddTransferVerb(std::vector<Verb>* pVerbs);   // transfer
void AddServeVerb(std::vector<Verb>* pVerbs);      // serve
void AddLogVerb(std::vector<Verb>* pVerbs);        // log
void AddUiVerb(std::vector<Verb>* pVerbs);         // ui
void AddRemoteVerbs(std::vector<Verb>* pVerbs);    // remote, dial-stdio

// The isp verb's preparation for an image already in memory, named name in messages
// (the ui's upload); PrepareIsp reads its FILE and goes on here.
Action PrepareIspImage(const ParsedStep& step, const std::string& name,
                       std::vector<std::uint8_t> image, int* pExit);

// --- Shared helpers ---------------------------------------------------------------

// Every failure goes through Fail: "usbbridge VERB: text" (or "usbbridge: text" for
// an empty verb) on stderr, with "Try 'usbbridge VERB --help'." when bTryHelp; and,
// once JSON messages are on, one object on stdout with the exit code, the library's
// result code and the board status it carries (null when none), and the text.
// Returns nExit.
void SetJsonMessages(bool bOn);
// The verb that the JSON object of a refusal with an empty verb names: the verb of the
// step (or run) whose options were refused; its text stays "usbbridge: text".
void SetJsonVerb(const std::string& verb);
int Fail(const std::string& verb, int nExit, const std::string& text,
         std::optional<std::int32_t> code, bool bTryHelp);
int Usage(const std::string& verb, const std::string& text);
int Complain(const Context& ctx, ExitCode code, const std::string& text,
             std::optional<std::int32_t> libraryCode = std::nullopt);

// One line on stderr that explains a negative library result: what failed, the code
// and its likely cause. Returns EXIT_FAILED. bRawSend: the result is _SendData's.
int ExplainFailure(Context& ctx, const std::string& what, std::int32_t nResult,
                   bool bRawSend = false);
std::string DescribeResult(const Context& ctx, std::int32_t nResult, bool bRawSend = false);

// Marks the start of a library call that talks to a board, so that a failure after
// the library's whole 10-second wait is told as "no reply within 10 s".
void StartLibraryCall();
// Words for a failed call (-1, or -7 where the library reads a failed receive as no
// reply) that met a service which did not answer: this call waited out the library's
// bound, or an earlier one did and the library shut the connection. Empty otherwise.
std::string ServiceSilence(int nBoard, std::int32_t nResult);

// The result of a register command whose slave did not acknowledge its address.
bool IsNotAcknowledged(std::int32_t nResult);

// Hands nDone of nTotal to ctx.progress; false (and the failure reported) when it
// asks to stop.
bool ReportProgress(Context& ctx, std::size_t nDone, std::size_t nTotal, int* pExit);

// True when the log file at path, from byte nFrom on (what a run appended), shows that
// the library lost part of a record: a record marked as cut by a failed write, or a
// last record that the file ends inside. A FIFO, or a file that cannot be read, tells
// nothing (false).
bool LogLostRecords(const std::string& path, std::uint64_t nFrom);

// Finds the boards on first use and checks that the step's slot is open.
int RequireBoard(Context& ctx);

// Asks "question [y/N]" on a terminal unless --yes; refuses off a terminal.
// EXIT_OK when the write may go ahead.
int Confirm(const Context& ctx, const std::string& question);

// Option helpers for prepare functions. Each prints the problem and sets *pExit.
// A --board value that names a board by its serial rather than by its slot: a word
// that does not start like a number.
bool IsBoardSerial(const std::string& text);
// The serial of a board of usbbridged: the last part of its path, PREFIX/board/SERIAL;
// empty for a path without one (a Windows device path).
std::string BoardSerial(const std::string& path);

bool NumberOption(const ParsedStep& step, const char* name, std::int64_t min, std::int64_t max,
                  std::int64_t fallback, std::int64_t* pValue, int* pExit);
bool NumberArgument(const ParsedStep& step, std::size_t index, const char* what, std::int64_t min,
                    std::int64_t max, std::int64_t* pValue, int* pExit);
bool ArgumentCount(const ParsedStep& step, std::size_t min, std::size_t max, int* pExit);

// Data to write: bytes on the command line, --hex, --text or --file (FILE or -).
extern const std::vector<OptionSpec> kDataOptions;
bool CollectData(const ParsedStep& step, std::size_t firstPositional,
                 std::vector<std::uint8_t>* pData, int* pExit);
bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>* pData, std::string* pError);
// "'name'", or "stdin" for -.
std::string FileName(const std::string& path);

// Output format chosen with --format (or --json), checked against the allowed names.
bool FormatOption(const ParsedStep& step, const std::vector<std::string>& allowed,
                  std::string* pFormat, int* pExit);

// "1 line", "3 lines"; Bytes: "1 byte", "16 bytes".
std::string Count(std::size_t n, const char* pszThing);
std::string Bytes(std::size_t n);

}  // namespace usbbridge::tool

#endif
