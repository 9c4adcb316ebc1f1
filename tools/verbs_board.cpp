// list, scan, reset, clear, irp-status, delay, polling, speed, enum, raw: the boards
// themselves, their settings and raw transfers.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "output.h"
#include "text/shown_text.h"
#include "usbbridge.h"
#include "verbs.h"
#include "wire/board_status.h"
#include "wire/frames.h"

namespace usbbridge::tool {

namespace {

const OptionSpec kFormatTable = {"format", 0, "NAME", "output: table (default) or json"};
const OptionSpec kJson = {"json", 0, nullptr, "the same as --format json"};

// Library failures that are not about one slave: a scan cannot go on after them.
bool IsBoardFailure(std::int32_t r) {
    return r == USBBRIDGE_ERR_FAILED || r == USBBRIDGE_ERR_NO_REPLY || r == USBBRIDGE_ERR_HALTED ||
           r == USBBRIDGE_ERR_IRP;
}

// --- list -------------------------------------------------------------------------

Action PrepareList(const ParsedStep& step, int* pExit) {
    // Arguments are checked now and the work is put off: the returned action keeps its own copy of
    // format, because it runs after this function has returned.
    if (!ArgumentCount(step, 0, 0, pExit)) return {};
    std::string format;
    if (!FormatOption(step, {"table", "json"}, &format, pExit)) return {};
    return [=](Context& ctx) {
        // list looks at every slot, so it finds the boards itself instead of calling RequireBoard,
        // which would fail when the step's own slot is empty. The flag keeps a later step of the
        // same run from initializing the library again.
        if (!ctx.bInitialized) {
            _Initialize();
            ctx.bInitialized = true;
        }
        if (_GetInstanceCount() == 0) {
            // The step's slot is set aside here, as list does not depend on it; RequireBoard then
            // reports on slot 0 and its exit code becomes that of list.
            ctx.nBoard = 0;
            return RequireBoard(ctx);  // explains why there is none
        }
        Json boards = Json::array();
        // The serial first: it names a board whatever slot it has (--board SERIAL).
        std::string paths[USBBRIDGE_MAX_BOARDS];
        // The least width is that of the heading "serial", 6 characters; a longer serial widens
        // the column, so serials of 4 and 12 characters give 12.
        int nSerialWidth = 6;
        // Two passes over the slots: this one gathers the paths and the column width, which the
        // heading needs before the first row is printed. A slot without a handle keeps an empty
        // path, and the second pass skips it by that.
        for (int i = 0; i < USBBRIDGE_MAX_BOARDS; ++i) {
            const std::int32_t h = _GetDeviceHandle(i);
            if (h == USBBRIDGE_NO_HANDLE) continue;
            paths[i] = BoardPath(h);
            // Measured on the escaped text, which is what the row prints; escaping can make a
            // serial longer than its raw bytes, and the columns would then no longer line up.
            const int n = static_cast<int>(
                wire::ShownText(BoardSerial(paths[i]), wire::kWholeText, false).size());
            nSerialWidth = std::max(nSerialWidth, n);
        }
        if (format != "json") std::printf("%-*s  slot  path\n", nSerialWidth, "serial");
        for (int i = 0; i < USBBRIDGE_MAX_BOARDS; ++i) {
            if (paths[i].empty()) continue;
            const std::string& path = paths[i];
            const std::string serial = BoardSerial(path);
            // A kernel I2C adapter's board also shows the adapter's node and name.
            std::string node, name;
            const bool bAdapter = BoardAdapter(path, &node, &name);
            if (format == "json") {
                // JSON carries the serial, the path and the adapter's names as they came, without
                // the escapes of the table, and a board without a serial has an empty string where
                // the table prints "-".
                Json board = {{"serial", serial}, {"slot", i}, {"path", path}};
                if (bAdapter) board["adapter"] = {{"node", node}, {"name", name}};
                boards.push_back(board);
            } else {
                // The service names the path and the adapter: shown escaped, as any
                // text from outside.
                std::printf(
                    "%-*s  %-4d  %s", nSerialWidth,
                    serial.empty() ? "-" : wire::ShownText(serial, wire::kWholeText, false).c_str(),
                    i, wire::ShownText(path, wire::kWholeText, false).c_str());
                if (bAdapter)
                    std::printf("  i2c adapter %s \"%s\"", wire::ShownPath(node).c_str(),
                                wire::ShownPath(name).c_str());
                std::printf("\n");
            }
        }
        if (format == "json") PrintJson(boards);
        return static_cast<int>(EXIT_OK);
    };
}

// --- scan -------------------------------------------------------------------------

// What a probe puts on the bus. A read probe is a read frame of no bytes: the board
// reads one byte at the slave without a sub-address, so nothing is written (an
// expander keeps its outputs, an EEPROM's counter only moves on by one). The register
// probe is a one-byte register read: it writes the sub-address first. The quick probe
// is i2cdetect -q's quick write: the address alone, as a transfer of one empty write.
enum class Probe { Read, Register, Quick };

// The read frame with a data count of 0 (opcode 0x11, slave, sub-address, count, bus
// clock, extra byte): 0 when the slave acknowledged, minus the board's status, or the
// raw transfer's failure.
std::int32_t ReadProbe(std::uint8_t bySlave, std::uint16_t wClockKhz, std::uint8_t byExtra,
                       int nBoard) {
    // The clock goes high byte first: 400 kHz is 0x0190, sent as 0x01, 0x90. The three zero bytes
    // after the slave are the sub-address and the two-byte count.
    const std::uint8_t frame[8] = {0x11,
                                   bySlave,
                                   0x00,
                                   0x00,
                                   0x00,
                                   static_cast<std::uint8_t>(wClockKhz >> 8),
                                   static_cast<std::uint8_t>(wClockKhz),
                                   byExtra};
    // One mark covers both calls below, the send and the wait for its answer, so a long silence in
    // either is measured from here.
    StartLibraryCall();
    const std::int32_t nSent = _SendData(frame, sizeof frame, nBoard);
    if (nSent < 0) return nSent;
    // The board cannot act on part of a frame, so a short send counts as a failure and no answer
    // is waited for.
    if (nSent != static_cast<std::int32_t>(sizeof frame)) return USBBRIDGE_ERR_FAILED;
    std::uint8_t byStatus = 0;
    const std::int32_t nGot = _ReceiveData(&byStatus, 1, nBoard);
    if (nGot < 0) return nGot;
    // No byte is kept apart from a status byte of 0: the first means that nothing answered, the
    // second that the slave acknowledged.
    if (nGot == 0) return USBBRIDGE_ERR_NO_REPLY;
    // A part in its write cycle is there.
    if (byStatus == USBBRIDGE_BOARD_STATUS_BUSY) return 0;
    // Negated so that the result has the form of a register command's: a status of 3 becomes -3,
    // and 0 stays 0. The scan can then sort the results of all three probes with the same tests.
    return -static_cast<std::int32_t>(byStatus);
}

// The transfer frame of one write message of no bytes (wire/frames.h): 0 when the
// slave acknowledged, minus the board's status, or the raw transfer's failure.
std::int32_t QuickProbe(std::uint8_t bySlave, std::uint16_t wClockKhz, int nBoard) {
    // One message for the slave with no data after its header. The frame has no field for the
    // extra byte, so --extra plays no part in a quick probe; the clock is split high byte first as
    // in ReadProbe.
    const std::uint8_t frame[USBBRIDGE_I2C_TRANSFER_HEADER + USBBRIDGE_I2C_MESSAGE_HEADER] = {
        USBBRIDGE_CMD_I2C_TRANSFER,
        1,
        static_cast<std::uint8_t>(wClockKhz >> 8),
        static_cast<std::uint8_t>(wClockKhz),
        0,
        bySlave,
        0,
        0,
        0,
        0};
    StartLibraryCall();
    const std::int32_t nSent = _SendData(frame, sizeof frame, nBoard);
    if (nSent < 0) return nSent;
    if (nSent != static_cast<std::int32_t>(sizeof frame)) return USBBRIDGE_ERR_FAILED;
    // Room for the longest reply, though only the first byte, the status, is looked at. The
    // transfer answers with a whole reply block, where the read probe asks for a single byte.
    std::uint8_t reply[USBBRIDGE_REPLY_MAX] = {};
    const std::int32_t nGot = _ReceiveData(reply, sizeof reply, nBoard);
    if (nGot < 0) return nGot;
    if (nGot == 0) return USBBRIDGE_ERR_NO_REPLY;
    if (reply[0] == USBBRIDGE_BOARD_STATUS_BUSY) return 0;  // in its write cycle: there
    return -static_cast<std::int32_t>(reply[0]);
}

// Settles the range, the probe and the numbers before any step runs, so that a bad option is
// refused with nothing sent. The action then probes one address after another, sorts each result
// into found, silent or odd, and prints once at the end.
Action PrepareScan(const ParsedStep& step, int* pExit) {
    if (!ArgumentCount(step, 0, 0, pExit)) return {};
    // i2cdetect's default range leaves out the reserved addresses at both ends.
    std::int64_t nFirst = 0x08;
    std::int64_t nLast = 0x77;
    if (step.Has("all")) {
        nFirst = 0x00;
        nLast = 0x7F;
    }
    // Comes after --all and overrides it when both are given.
    if (const std::string* pRange = step.Value("range")) {
        // Split at the first dash: "0x08-0x77" gives 0x08 and 0x77. A single address without a
        // dash and a reversed range such as 0x77-0x08 leave error empty and get the general text;
        // a bad number gets the parser's own message.
        const std::size_t dash = pRange->find('-');
        std::string error;
        if (dash == std::string::npos ||
            !ParseNumber(pRange->substr(0, dash), 0, 0x7F, "--range", &nFirst, &error) ||
            !ParseNumber(pRange->substr(dash + 1), 0, 0x7F, "--range", &nLast, &error) ||
            nFirst > nLast) {
            *pExit = Usage(step.strVerb, error.empty() ? "--range: write FIRST-LAST within "
                                                         "0x00-0x7f, e.g. 0x08-0x77"
                                                       : error);
            return {};
        }
    }
    std::string mode = "auto";
    if (const std::string* pMode = step.Value("mode")) mode = *pMode;
    if (mode != "auto" && mode != "read" && mode != "quick" && mode != "register") {
        *pExit = Usage(step.strVerb, "--mode: '" + wire::ShownText(mode) +
                                         "' is none of auto, read, quick, register");
        return {};
    }
    // auto ends up here as Read, so auto and read send the same frames; they differ in the note
    // and in the mode named in the JSON.
    const Probe probe = mode == "register" ? Probe::Register
                        : mode == "quick"  ? Probe::Quick
                                           : Probe::Read;
    // Refused rather than ignored, so that nobody takes the result of another probe for a read of
    // that register.
    if (probe != Probe::Register && step.Value("sub") != nullptr) {
        *pExit = Usage(step.strVerb,
                       "--sub is the register that --mode register reads; a read probe sends no "
                       "sub-address");
        return {};
    }
    std::int64_t nSub = 0;
    std::int64_t nAux = 0;
    std::int64_t nExtra = 0;
    // The upper limits are those of the frame fields, one byte for sub and extra and two for the
    // clock, so the casts in the action lose nothing. A clock of 0 is refused.
    if (!NumberOption(step, "sub", 0, 0xFF, 0, &nSub, pExit) ||
        !NumberOption(step, "aux", 1, 0xFFFF, 400, &nAux, pExit) ||
        !NumberOption(step, "extra", 0, 0xFF, 0, &nExtra, pExit)) {
        return {};
    }
    std::string format;
    if (!FormatOption(step, {"grid", "json"}, &format, pExit)) return {};
    // i2cdetect's auto makes a quick write outside 0x30-0x37 and 0x50-0x5f; a part
    // may take a quick write as a command (some latch on it), so auto reads everywhere,
    // which writes nothing, and says so.
    std::string note;
    if (mode == "auto") {
        note =
            "a one-byte read probed every address, which writes nothing; the quick write "
            "(an address alone) that i2cdetect makes outside 0x30-0x37 and 0x50-0x5f is "
            "--mode quick";
    }
    return [=](Context& ctx) {
        if (int n = RequireBoard(ctx)) return n;
        // One cell for each 7-bit address, indexed by the address itself; those outside the range
        // stay empty, which sets them apart from the "--" of a probed address that kept silent.
        std::vector<std::string> cells(0x80);
        std::vector<std::uint8_t> found;
        std::vector<std::pair<int, std::int32_t>> odd;  // slave, result
        for (int a = static_cast<int>(nFirst); a <= nLast; ++a) {
            // Tells the shared context which slave is being accessed: WriteCycleOf looks up recent
            // writes by it, so a part that is silent because it is still storing data can be told
            // from an absent one.
            ctx.nSlave = a;
            std::int32_t r = 0;
            bool bRaw = false;
            if (probe == Probe::Register) {
                std::uint8_t byte = 0;
                StartLibraryCall();
                // The byte read is dropped; only the result matters. This probe goes through the
                // library's register command, which does its own halting and retries, so bHalted
                // is not tested for it.
                r = _DebugRead(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(nSub), &byte,
                               1, static_cast<std::uint16_t>(nAux),
                               static_cast<std::uint8_t>(nExtra), ctx.nBoard);
            } else if (ctx.bHalted) {
                // The probes are halted as the register commands are.
                r = USBBRIDGE_ERR_HALTED;
            } else if (probe == Probe::Quick) {
                // Remembered for a failure: the codes of raw sends are explained in other words
                // than those of register commands, and a call in flight then ends the scan.
                bRaw = true;
                r = QuickProbe(static_cast<std::uint8_t>(a), static_cast<std::uint16_t>(nAux),
                               ctx.nBoard);
            } else {
                bRaw = true;
                r = ReadProbe(static_cast<std::uint8_t>(a), static_cast<std::uint16_t>(nAux),
                              static_cast<std::uint8_t>(nExtra), ctx.nBoard);
            }
            if (r >= 0) {
                // The cell shows the address without its prefix: 0x50 becomes "50".
                cells[a] = Format("%02x", a);
                found.push_back(static_cast<std::uint8_t>(a));
            } else if (IsNotAcknowledged(r)) {
                cells[a] = "--";
            } else if (IsBoardFailure(r) || (bRaw && r == USBBRIDGE_ERR_IN_FLIGHT)) {
                // The fault lies with the board or the service, so the remaining addresses would
                // meet it too. The scan ends at once and prints no grid or JSON result, since the
                // cells not yet probed would look like an answer.
                return ExplainFailure(
                    ctx, Format("probing slave %s on board %d", Hex8(a).c_str(), ctx.nBoard), r,
                    bRaw);
            } else {
                // Something other than a missing acknowledge, but about this one address: the scan
                // goes on, and the code is kept to be explained below the grid.
                cells[a] = "??";
                odd.emplace_back(a, r);
            }
        }
        if (format == "json") {
            Json failed = Json::array();
            for (const auto& [a, r] : odd) failed.push_back({{"slave", a}, {"code", r}});
            Json result = {{"board", ctx.nBoard},
                           {"first", nFirst},
                           {"last", nLast},
                           {"mode", mode},
                           {"probe", probe == Probe::Register ? "register"
                                     : probe == Probe::Quick  ? "quick"
                                                              : "read"},
                           {"found", found},
                           {"failed", failed}};
            // In JSON the note is part of the result and --quiet does not remove it; with the grid
            // it goes to stderr, where --quiet does.
            if (!note.empty()) result["note"] = note;
            PrintResult(result);
        } else {
            std::fputs(ScanGrid(cells).c_str(), stdout);
            if (!note.empty() && !ctx.bQuiet)
                std::fprintf(stderr, "usbbridge scan: note: %s\n", note.c_str());
        }
        // Printed for both formats, and on stderr, so the grid or the JSON on stdout stays whole
        // for a program that reads it.
        for (const auto& [a, r] : odd) {
            // The backslash keeps the two question marks and the closing parenthesis from being
            // read as a trigraph, which would turn them into "]".
            std::fprintf(stderr, "usbbridge scan: %s (shown as ?\?) answered with code %d: %s\n",
                         Hex8(a).c_str(), static_cast<int>(r), DescribeResult(ctx, r).c_str());
        }
        // A finished scan succeeds whatever it found: an empty bus and odd answers both exit with
        // 0, and a script has to look at the result itself.
        return static_cast<int>(EXIT_OK);
    };
}

// --- reset, clear, irp-status -----------------------------------------------------

Action PrepareReset(const ParsedStep& step, int* pExit) {
    if (!ArgumentCount(step, 0, 0, pExit)) return {};
    return [](Context& ctx) {
        if (int n = RequireBoard(ctx)) return n;
        StartLibraryCall();
        const std::int32_t r = _ResetUSBFirmware(ctx.nBoard);
        // Exactly 1 is success here; 0 is not, unlike in the calls that return a byte count.
        if (r == 1) {
            if (ctx.bJson) {
                PrintResult({{"board", ctx.nBoard}, {"reset", true}});
            } else {
                std::printf("board %d reset\n", ctx.nBoard);
            }
            return static_cast<int>(EXIT_OK);
        }
        // The cause in the text comes from bHalted, which 'polling stop' sets in this run, and not
        // from the code, which is passed on beside it.
        return Complain(
            ctx, EXIT_FAILED,
            Format("resetting board %d failed with code %d: %s", ctx.nBoard, static_cast<int>(r),
                   ctx.bHalted ? "register commands are halted by 'polling stop' "
                                 "('polling resume' lets them run again)"
                               : "another driver call was in flight"),
            r);
    };
}

Action PrepareClear(const ParsedStep& step, int* pExit) {
    if (!ArgumentCount(step, 0, 0, pExit)) return {};
    return [](Context& ctx) {
        if (int n = RequireBoard(ctx)) return n;
        StartLibraryCall();
        // The result is a byte count when it is not negative, so 0 is a success that found nothing
        // to discard.
        const std::int32_t r = _ClearBuffer(0, ctx.nBoard);
        if (r < 0) {
            return ExplainFailure(ctx, Format("clearing board %d", ctx.nBoard), r);
        }
        if (ctx.bJson) {
            PrintResult({{"board", ctx.nBoard}, {"discarded", r}});
        } else if (r == 0) {
            std::printf("board %d: nothing was pending\n", ctx.nBoard);
        } else {
            std::printf("board %d: discarded %d pending bytes\n", ctx.nBoard, static_cast<int>(r));
        }
        return static_cast<int>(EXIT_OK);
    };
}

// No board is required: the status belongs to the library in this process, so it can be asked for
// even when the slot is empty or the step before failed to find a board.
Action PrepareIrpStatus(const ParsedStep& step, int* pExit) {
    if (!ArgumentCount(step, 0, 0, pExit)) return {};
    return [](Context& ctx) {
        const std::int32_t nIrp = _GetIRPStatus(0);
        if (ctx.bJson) {
            PrintResult({{"irp_status", nIrp}});
        } else {
            std::printf("%d\n", static_cast<int>(nIrp));
        }
        return static_cast<int>(EXIT_OK);
    };
}

// --- settings ---------------------------------------------------------------------

int SettingResult(Context& ctx, std::int32_t r, const char* what, int nSlot) {
    // Shared by the setting commands, whose calls return 1 when the board took the frame. Any
    // other result is reported here, and callers return the exit code as it is when it is not
    // EXIT_OK.
    if (r == 1) return EXIT_OK;
    // A silent service is looked for first because it is the more exact explanation. The slot is a
    // parameter of its own since a retry setting goes to slot 0 whatever the step's board is.
    if (const std::string silence = ServiceSilence(nSlot, USBBRIDGE_ERR_FAILED); !silence.empty())
        return Complain(
            ctx, EXIT_FAILED,
            Format("board %d did not take the %s frame: %s", nSlot, what, silence.c_str()));
    return Complain(ctx, EXIT_FAILED,
                    Format("board %d did not take the %s frame (board removed or service "
                           "stopped?)",
                           nSlot, what));
}

// The common body of delay and speed: one argument of 0 to 255, handed to pfnSet with the slot.
// what is kept as a bare pointer until the action runs, so it must be a string literal or other
// text that lives as long; it also names the setting in the output.
Action PrepareByteSetting(const ParsedStep& step, int* pExit,
                          std::int32_t (*pfnSet)(std::uint8_t, std::int32_t), const char* what) {
    if (!ArgumentCount(step, 1, 1, pExit)) return {};
    std::int64_t value = 0;
    // The limits match the one byte the setter takes, so the cast below cannot change the value.
    if (!NumberArgument(step, 0, what, 0, 0xFF, &value, pExit)) return {};
    return [=](Context& ctx) {
        if (int n = RequireBoard(ctx)) return n;
        if (int n = SettingResult(ctx, pfnSet(static_cast<std::uint8_t>(value), ctx.nBoard), what,
                                  ctx.nBoard)) {
            return n;
        }
        if (ctx.bJson) {
            PrintResult({{"board", ctx.nBoard}, {"setting", what}, {"value", value}});
        } else {
            std::printf("board %d: %s %lld\n", ctx.nBoard, what, static_cast<long long>(value));
        }
        return static_cast<int>(EXIT_OK);
    };
}

Action PrepareDelay(const ParsedStep& step, int* pExit) {
    return PrepareByteSetting(step, pExit, _SetUSBDelay, "delay");
}

Action PrepareSpeed(const ParsedStep& step, int* pExit) {
    return PrepareByteSetting(step, pExit, _SetUSBSpeedMode, "speed mode");
}

Action PrepareEnum(const ParsedStep& step, int* pExit) {
    if (!ArgumentCount(step, 0, 0, pExit)) return {};
    return [](Context& ctx) {
        if (int n = RequireBoard(ctx)) return n;
        // There is no value to send or to print back. Success means that the board took the frame;
        // what it finds when it enumerates is not reported here.
        if (int n = SettingResult(ctx, _SetEnumDevice(ctx.nBoard), "enumerate", ctx.nBoard)) {
            return n;
        }
        if (ctx.bJson) {
            PrintResult({{"board", ctx.nBoard}, {"setting", "enumerate"}});
        } else {
            std::printf("board %d: asked to enumerate its devices\n", ctx.nBoard);
        }
        return static_cast<int>(EXIT_OK);
    };
}

Action PreparePolling(const ParsedStep& step, int* pExit) {
    if (!ArgumentCount(step, 1, 1, pExit)) return {};
    const std::string& word = step.positionals[0];
    std::int64_t value = 0;
    // The words are other names for two numbers, so 'polling 110' does the same as 'polling stop'.
    // Anything else has to parse as a number from 0 to 255.
    if (word == "stop") {
        value = USBBRIDGE_POLL_STOP;
    } else if (word == "resume") {
        value = USBBRIDGE_POLL_RESUME;
    } else if (!NumberArgument(step, 0, "polling value", 0, 0xFF, &value, pExit)) {
        return {};
    }
    // Refuses 100 to 109 and 112 to 255, so the action below has four cases left: a mode, a retry
    // count, stop and resume. Its final else branches depend on that.
    if ((value >= 100 && value < USBBRIDGE_POLL_STOP) || value > USBBRIDGE_POLL_RESUME) {
        *pExit = Usage(step.strVerb,
                       Format("%lld does nothing: give 0..9 (polling mode), 10..99 (retries), "
                              "stop (110) or resume (111)",
                              static_cast<long long>(value)));
        return {};
    }
    return [=](Context& ctx) {
        const auto v = static_cast<std::uint8_t>(value);
        if (v >= 10 && v <= 99) {
            // The retry setting's frame always goes to slot 0.
            const int nAsked = ctx.nBoard;
            // RequireBoard checks the context's slot, so slot 0 is put there for the length of the
            // check.
            ctx.nBoard = 0;
            const int nCheck = RequireBoard(ctx);
            // Put back before the outcome is looked at, so the step's own slot is restored when
            // the check fails as well.
            ctx.nBoard = nAsked;
            if (nCheck != EXIT_OK) return nCheck;
        } else if (v < 10) {
            if (int n = RequireBoard(ctx)) return n;
        }
        // Stop and resume come here without a board check, so they can be given when no board is
        // open.
        const std::int32_t r = _SetUSBPolling(v, ctx.nBoard);
        // The library keeps the new setting even when its frame did not go out.
        if (v < 10) ctx.nPollingMode = v;
        // 10 gives 25 attempts and 99 gives 2250. The context has to follow the library's own
        // count, because it is used to explain a busy result later in the run.
        if (v >= 10 && v <= 99) ctx.nRetryCount = 25 * (v - 9);
        if (v == USBBRIDGE_POLL_STOP) ctx.bHalted = true;
        if (v == USBBRIDGE_POLL_RESUME) ctx.bHalted = false;
        // Checked after the context has been updated; a retry setting that failed is reported for
        // slot 0, where its frame went.
        if (int n = SettingResult(ctx, r, "polling", v >= 10 && v <= 99 ? 0 : ctx.nBoard)) {
            return n;
        }
        if (ctx.bJson) {
            Json object = {{"board", ctx.nBoard}, {"polling", v}};
            // The mode is a set of bits: 2 is binary 010 and asks again, 5 is 101 and does not.
            if (v < 10) object["busy_retry"] = (v & 0x02) != 0;
            if (v >= 10 && v <= 99) object["attempts"] = ctx.nRetryCount;
            // Only stop and resume reach this value, as the other numbers from 100 up were
            // refused.
            if (v >= USBBRIDGE_POLL_STOP) object["halted"] = ctx.bHalted;
            PrintResult(object);
        } else if (v < 10) {
            std::printf("polling mode %d: a busy board is %s\n", v,
                        (v & 0x02) ? "asked again" : "a failure (-8) at once");
        } else if (v <= 99) {
            std::printf("up to %d attempts per chunk while the board is busy\n", ctx.nRetryCount);
        } else if (v == USBBRIDGE_POLL_STOP) {
            std::printf("register commands stopped ('polling resume' lets them run)\n");
        } else {
            std::printf("register commands resumed\n");
        }
        return static_cast<int>(EXIT_OK);
    };
}

// --- raw --------------------------------------------------------------------------

Action PrepareRaw(const ParsedStep& step, int* pExit) {
    // The emptiness test must come first, as the others read the first word. One verb serves both
    // directions, and each word leads to a branch with its own options and action.
    if (step.positionals.empty() ||
        (step.positionals[0] != "send" && step.positionals[0] != "recv")) {
        *pExit = Usage(step.strVerb, "say 'raw send' or 'raw recv'");
        return {};
    }
    if (step.positionals[0] == "send") {
        std::vector<std::uint8_t> data;
        // Starts at positional 1 to leave out the word "send". A file is read now, so one that
        // cannot be read is refused before any step of the run has touched a board.
        if (!CollectData(step, 1, &data, pExit)) return {};
        if (data.size() > 65536) {
            *pExit =
                Usage(step.strVerb,
                      Format("too much data: %zu bytes (a block is at most 65536)", data.size()));
            return {};
        }
        return [=](Context& ctx) {
            if (int n = RequireBoard(ctx)) return n;
            // Asked after the board was found, so the question names a slot that is open. A
            // refusal returns its own exit code, and nothing has been sent.
            if (int n = Confirm(ctx, Format("send %s to board %d",
                                            Count(data.size(), "raw byte").c_str(), ctx.nBoard))) {
                return n;
            }
            // Placed after the question: the time a user takes to answer would otherwise count as
            // waiting for the service.
            StartLibraryCall();
            const std::int32_t r =
                _SendData(data.data(), static_cast<std::int32_t>(data.size()), ctx.nBoard);
            if (r < 0) {
                return ExplainFailure(
                    ctx, Format("sending %s to board %d", Bytes(data.size()).c_str(), ctx.nBoard),
                    r, true);
            }
            // Set for a short send too, since part of the data may have reached the board.
            ctx.bWrote = true;
            if (ctx.bJson) {
                PrintResult({{"board", ctx.nBoard}, {"sent", r}, {"requested", data.size()}});
            } else {
                std::printf("sent %d of %zu bytes\n", static_cast<int>(r), data.size());
            }
            // A short send prints its counts and still fails: 40 of 64 bytes gives EXIT_FAILED, so
            // a script sees it without reading the text.
            return static_cast<std::size_t>(r) == data.size() ? static_cast<int>(EXIT_OK)
                                                              : static_cast<int>(EXIT_FAILED);
        };
    }
    if (!ArgumentCount(step, 1, 1, pExit)) return {};
    std::int64_t nLength = 0;
    if (!NumberOption(step, "length", 1, 65536, 513, &nLength, pExit)) return {};
    std::string format;
    if (!FormatOption(step, {"hex", "json", "raw"}, &format, pExit)) return {};
    return [=](Context& ctx) {
        if (int n = RequireBoard(ctx)) return n;
        // Tested before the receive: a block once read is gone from the board, and refusing
        // afterwards would lose it.
        if (format == "raw" && StdoutIsTerminal()) {
            return Complain(ctx, EXIT_USAGE,
                            "not writing raw bytes to a terminal: redirect stdout");
        }
        // Sized for the most that may arrive and cut to the received count below, so the zeros
        // that fill the rest are never shown as data.
        std::vector<std::uint8_t> data(static_cast<std::size_t>(nLength));
        StartLibraryCall();
        const std::int32_t r =
            _ReceiveData(data.data(), static_cast<std::int32_t>(nLength), ctx.nBoard);
        if (r < 0) {
            return ExplainFailure(ctx, Format("receiving from board %d", ctx.nBoard), r);
        }
        data.resize(static_cast<std::size_t>(r));
        if (format == "json") {
            PrintResult({{"board", ctx.nBoard}, {"count", r}, {"data", data}});
        } else if (format == "raw") {
            // Written by length and with nothing added, so zero bytes pass through and the output
            // holds exactly the block. An empty block writes nothing and gives no message.
            std::fwrite(data.data(), 1, data.size(), stdout);
        } else if (r == 0) {
            // Nothing waiting is no failure: the note goes to stderr, stdout stays empty and the
            // exit code is 0. With JSON the same case is a count of 0 and an empty array.
            std::fprintf(stderr, "usbbridge raw: nothing was waiting on board %d\n", ctx.nBoard);
        } else {
            std::fputs(HexDump(0, data).c_str(), stdout);
        }
        return static_cast<int>(EXIT_OK);
    };
}

}  // namespace

// Appends one entry for each verb: name, arguments, summary, details, options and the prepare
// function. The option names here must match the strings the prepare functions look up.
void AddBoardVerbs(std::vector<Verb>* pVerbs) {
    // The defaults in these help texts are plain words; the values in force are the fallbacks in
    // PrepareScan, 400 and 0, and both have to be changed together.
    const OptionSpec aux = {"aux", 'a', "N", "bus clock in kHz for the probes (default 400)"};
    const OptionSpec extra = {"extra", 'e', "N", "extra byte for the probes (default 0)"};
    pVerbs->push_back({"list",
                       "",
                       "list the open boards by slot with their device paths",
                       "Finds the boards the driver service offers and shows each slot with\n"
                       "its device path.",
                       {kFormatTable, kJson},
                       PrepareList});
    // The default range and the list of modes are also written out in PrepareScan, so a new mode
    // needs its name in the check there, a probe and a line in this text.
    pVerbs->push_back(
        {"scan",
         "",
         "show which slave addresses answer on a board's bus",
         "Probes each address and shows a grid, as i2cdetect does: the address where a\n"
         "device answered, -- where no slave acknowledged, ?? where the board reported\n"
         "another failure (explained on stderr). What each --mode sends to a slave:\n"
         "  auto      (default) a one-byte read at every address (a note says so), where\n"
         "            i2cdetect makes a quick write outside 0x30-0x37 and 0x50-0x5f\n"
         "  read      start, slave+R, one byte read, stop (i2cdetect -r): writes nothing\n"
         "  quick     start, slave+W, stop: the address alone (i2cdetect -q); a part may\n"
         "            take it as a command\n"
         "  register  the sub-address --sub, repeated start, one byte read: writes a\n"
         "            byte to every slave (a port expander latches it as its outputs)",
         {{"range", 'r', "FIRST-LAST", "the addresses to probe (default 0x08-0x77)"},
          {"all", 0, nullptr, "probe 0x00-0x7f"},
          {"mode", 'm', "MODE", "the probe: auto (default), read, quick or register"},
          {"sub", 0, "N", "--mode register: the sub-address the probes read (default 0)"},
          aux,
          extra,
          {"format", 0, "NAME", "output: grid (default) or json"},
          kJson},
         PrepareScan});
    pVerbs->push_back({"reset",
                       "",
                       "reset the board's firmware",
                       "Resets the firmware of the board, or drains its pending replies when\n"
                       "the firmware asks for that.",
                       {},
                       PrepareReset});
    pVerbs->push_back({"clear",
                       "",
                       "read and discard one pending reply block",
                       "Reads one pending block of up to 512 bytes from the board and\n"
                       "discards it.",
                       {},
                       PrepareClear});
    pVerbs->push_back({"irp-status",
                       "",
                       "show and clear the driver's last IRP status",
                       "Prints the IRP status the driver reported after the last failed or\n"
                       "short transfer of this run (0: none) and clears it. Each run starts\n"
                       "at 0, so use it after other steps joined with '+'.",
                       {},
                       PrepareIrpStatus});
    // The limits in the summary are enforced by PrepareByteSetting, which this verb shares with
    // speed.
    pVerbs->push_back({"delay",
                       "VALUE",
                       "send the board a delay setting (0..255)",
                       "Sends the board the delay byte VALUE.",
                       {},
                       PrepareDelay});
    pVerbs->push_back({"speed",
                       "VALUE",
                       "send the board a speed-mode setting (0..255)",
                       "Sends the board the speed-mode byte VALUE.",
                       {},
                       PrepareSpeed});
    pVerbs->push_back({"enum",
                       "",
                       "ask the board to enumerate its devices",
                       "Sends the board the enumerate command.",
                       {},
                       PrepareEnum});
    // The ranges told here are those PreparePolling accepts, and the formula is the one it uses
    // for the attempts it records in the context.
    pVerbs->push_back(
        {"polling",
         "VALUE",
         "set busy polling (0..9), retries (10..99), stop or resume",
         "0..9: the polling mode, sent to the board; with bit 0x02 set (2, 3, 6, 7) a\n"
         "busy board is asked again, otherwise a busy reply fails at once.\n"
         "10..99: up to 25 * (VALUE - 9) attempts per chunk (49: 1000, the default); the\n"
         "frame goes to the board in slot 0.\n"
         "stop (110): stop the running command and refuse new register commands;\n"
         "resume (111): let them run again.\n"
         "The library starts each run at mode 2 with 1000 attempts: join steps with '+'\n"
         "for a setting to hold for the next ones.",
         {},
         PreparePolling});
    // A copy, so that the shared data options are left as they are for the other verbs. Both
    // directions share one list: the data options serve send, and --length and --format serve
    // recv.
    std::vector<OptionSpec> raw = kDataOptions;
    raw.push_back({"length", 'n', "N", "recv: the most bytes to read, 1..65536 (default 513)"});
    raw.push_back({"format", 0, "NAME", "recv output: hex (default), json or raw"});
    raw.push_back(kJson);
    pVerbs->push_back(
        {"raw", "send [BYTE...] | recv", "send or receive one raw block",
         "raw send: writes the data (BYTEs, --hex, --text or --file) to the board as one\n"
         "block; asks for confirmation unless --yes.\n"
         "raw recv: reads one block of at most --length bytes and prints it.",
         raw, PrepareRaw});
}

}  // namespace usbbridge::tool
