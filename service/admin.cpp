// The administrative commands of usbbridged: one text line per request, one reply
// ("ok[ text]" or "error text"), from one table of the commands (name, arguments
// for the help, what each needs, handler). See admin_client.h for what they do.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <string_view>

#include "service/boards/sim_board.h"
#include "service/server.h"
#include "text/number_text.h"
#include "text/shown_text.h"

namespace usbbridge::service {

namespace {

// Numbers follow the tool's rule (text/number.h): decimal, or hex with 0x.
bool ParseNumber(const std::string& s, unsigned long long nMax, unsigned long long* pValue) {
    // The limit is cast to a signed 64-bit value, so nMax has to fit in one. On failure *pValue
    // keeps what it held.
    const number::Parsed parsed =
        number::Parse(s.data(), s.size(), 0, static_cast<std::int64_t>(nMax));
    if (parsed.result != number::ParseResult::Ok) return false;
    *pValue = static_cast<unsigned long long>(parsed.value);
    return true;
}

std::string Hex(const std::uint8_t* p, std::size_t n) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        // The high half of the byte comes first, so 0x3C becomes "3c".
        s += DIGITS[p[i] >> 4];
        s += DIGITS[p[i] & 15];
    }
    return s;
}

// Decodes pairs of digits without a prefix, so "3c0f" gives 0x3C, 0x0F. An empty string is
// accepted as no bytes. On a bad digit the bytes decoded before it stay in *pBytes, so callers
// must check the result first.
bool ParseHex(const std::string& s, std::vector<std::uint8_t>* pBytes) {
    if (s.size() % 2 != 0) return false;
    pBytes->clear();
    for (std::size_t i = 0; i < s.size(); i += 2) {
        unsigned long long v = 0;
        // Both characters are tested before the pair goes to ParseNumber, so its wider number
        // syntax cannot come in here. The cast is needed because isxdigit is undefined for a
        // negative char.
        if (!std::isxdigit(static_cast<unsigned char>(s[i])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
            !ParseNumber("0x" + s.substr(i, 2), 0xFF, &v))
            return false;
        pBytes->push_back(static_cast<std::uint8_t>(v));
    }
    return true;
}

}  // namespace

// What a command needs before its handler runs.
// Firmware: a board that runs the board firmware (simulated or an I2C adapter).
enum class Needs { Nothing, BoardName, Board, Firmware, SimulatedBoard };

struct Server::AdminCall {
    Server& server;
    const std::vector<std::string>& args;
    bool bPrivileged;  // root or the service's own user
    // Shared ownership keeps the Board object alive until the handler returns. pSim and pFirmware
    // are plain pointers got from its backend, and are set only when Resolve was asked for them.
    std::shared_ptr<Board> pBoard;
    SimulatedBoard* pSim = nullptr;
    FirmwareBoard* pFirmware = nullptr;

    std::string strNumberError = {};  // the refusal of the last number refused, in words
    // Where watch hands the connection its watcher; null where no connection asks.
    std::shared_ptr<capture::BusStream::Watcher>* pWatcher = nullptr;

    const std::string& Name() const { return args[0]; }
    std::string Usage() const {
        if (!strNumberError.empty()) return "error " + strNumberError + "; try help";
        return "error usage: " + Name() + " ...; try help";
    }
    // Argument i as a number of at most nMax; false when missing or not one (with the
    // refusal, its range in words, for Usage).
    bool Number(std::size_t i, unsigned long long nMax, unsigned long long* p) {
        std::int64_t value = 0;
        if (i >= args.size() || !number::ParseChecked(args[i], 0, static_cast<std::int64_t>(nMax),
                                                      Name().c_str(), &value, &strNumberError))
            return false;
        *p = static_cast<unsigned long long>(value);
        return true;
    }
    // Finds what needs asks for (the board named by argument 1, its firmware or its
    // simulation); empty, or the error reply.
    std::string Resolve(Needs needs) {
        if (needs == Needs::Nothing) return {};
        if (args.size() < 2) return Usage();
        if (needs != Needs::BoardName) {
            std::string strError;
            pBoard = server.FindBoard(args[1], &strError);
            if (!pBoard) return "error " + strError;
        }
        if (needs == Needs::Firmware) {
            pFirmware = pBoard->pBackend->Firmware();
            if (pFirmware == nullptr)
                return "error " + pBoard->strSerial + " runs no board firmware";
        }
        if (needs == Needs::SimulatedBoard) {
            pSim = pBoard->pBackend->Simulation();
            if (pSim == nullptr) return "error " + pBoard->strSerial + " is not a simulated board";
        }
        return {};
    }
    // Runs fn on the board's firmware; "ok".
    template <typename Fn>
    std::string Done(Fn fn) const {
        pSim->WithFirmware([&](ubsim_board& fw) { fn(fw); });
        return "ok";
    }
    // Runs fn(firmware, N) with argument 2 as a 32-bit N; "ok", or the usage.
    template <typename Fn>
    std::string DoneWithCount(Fn fn) {
        unsigned long long n = 0;
        if (!Number(2, 0xFFFFFFFFull, &n)) return Usage();
        return Done([&](ubsim_board& fw) { fn(fw, static_cast<std::uint32_t>(n)); });
    }

    // The handlers, one per command; each returns the reply.
    std::string Help();
    std::string List();
    std::string Add();
    std::string Remove();
    std::string Watch();
    std::string Reset();
    std::string ClearFaults();
    std::string FailWrite();
    std::string ShortWrite();
    std::string FailRead();
    std::string ShortRead();
    std::string EmptyRead();
    std::string Busy();
    std::string Status();
    std::string GetStatus();
    std::string Hold();
    std::string Release();
    std::string Stats();
    std::string Settings();
    std::string Frames();
    std::string Clock();
    std::string Peek() { return PeekOrPoke(false); }
    std::string Poke() { return PeekOrPoke(true); }
    // peek BOARD SLAVE OFFSET LENGTH, poke BOARD SLAVE OFFSET HEXBYTES
    std::string PeekOrPoke(bool bPoke);
};

std::string Server::AdminCall::Help() { return "ok " + AdminHelp(); }

std::string Server::AdminCall::List() {
    std::string s = "ok";
    for (const BoardInfo& b : server.Boards())
        s += "\n" + b.strSerial + " " + b.strPath + " " + b.strDevices + " " +
             std::to_string(b.nConnections);
    return s;
}

std::string Server::AdminCall::Add() {
    std::string strDevices;
    // The words again as one text: an adapter's name pattern may hold blanks.
    for (std::size_t i = 1; i < args.size(); ++i) strDevices += (i > 1 ? " " : "") + args[i];
    if (args.size() == 1) strDevices = "default";
    // The service opens an adapter with its own rights (root, when packaged): a member
    // of the served group must not reach every bus of the machine, nor make it open a
    // file of its choice.
    if (IsAdapterBoard(strDevices) && !bPrivileged)
        return "error only root and the service's own user add I2C adapter boards";
    BoardConfig config;
    BoardInfo info;
    std::string strError;
    if (!ParseDevices(strDevices, &config, &strError) || !server.AddBoard(config, &info, &strError))
        return "error " + strError;
    return "ok " + info.strSerial + " " + info.strPath;
}

std::string Server::AdminCall::Remove() {
    std::string strError;
    if (!server.RemoveBoard(args[1], &strError)) return "error " + strError;
    return "ok";
}

// The stream carries every session's data, other users' included: root's and the
// service's own user's only, as the boards' memories are not.
std::string Server::AdminCall::Watch() {
    if (!bPrivileged)
        return "error only root and the service's own user watch the bus: its stream carries "
               "every user's data";
    if (pWatcher == nullptr) return "error watch needs a connection of its own";
    if (args.size() > 2) return Usage();
    std::string strSerial;
    if (args.size() == 2) {
        if (std::string error = Resolve(Needs::Board); !error.empty()) return error;
        strSerial = pBoard->strSerial;
    }
    *pWatcher = server.m_pBusStream->Watch(strSerial);
    if (!*pWatcher)
        return "error " + std::to_string(capture::BusStream::MAX_WATCHERS) +
               " watchers watch the bus already; one must close first";
    return "ok watching " + (strSerial.empty() ? std::string("every board") : strSerial);
}

std::string Server::AdminCall::Reset() {
    return Done([](ubsim_board& fw) { ubsim_power_on(&fw); });
}

std::string Server::AdminCall::ClearFaults() {
    return Done([](ubsim_board& fw) { ubsim_clear_faults(&fw); });
}

std::string Server::AdminCall::FailWrite() {
    return Done([](ubsim_board& fw) { ubsim_fault_write(&fw, UBSIM_WRITE_FAIL, 0); });
}

std::string Server::AdminCall::ShortWrite() {
    return DoneWithCount(
        [](ubsim_board& fw, std::uint32_t n) { ubsim_fault_write(&fw, UBSIM_WRITE_SHORT, n); });
}

std::string Server::AdminCall::FailRead() {
    return Done([](ubsim_board& fw) { ubsim_fault_read(&fw, UBSIM_READ_FAIL, 0); });
}

std::string Server::AdminCall::ShortRead() {
    return DoneWithCount(
        [](ubsim_board& fw, std::uint32_t n) { ubsim_fault_read(&fw, UBSIM_READ_SHORT, n); });
}

std::string Server::AdminCall::EmptyRead() {
    return Done([](ubsim_board& fw) { ubsim_fault_read(&fw, UBSIM_READ_EMPTY, 0); });
}

std::string Server::AdminCall::Busy() {
    return DoneWithCount([](ubsim_board& fw, std::uint32_t n) { ubsim_fault_busy(&fw, n); });
}

// status alone: the service's boards and capture; status BOARD S: a fault.
std::string Server::AdminCall::Status() {
    if (args.size() == 1) return "ok " + server.ServiceStatus();
    if (std::string error = Resolve(Needs::SimulatedBoard); !error.empty()) return error;
    unsigned long long s = 0;
    if (!Number(2, 0xFF, &s)) return Usage();
    return Done(
        [s](ubsim_board& fw) { ubsim_fault_next_status(&fw, static_cast<std::uint8_t>(s)); });
}

std::string Server::AdminCall::GetStatus() {
    if (args.size() == 3 && args[2] == "fail")
        return Done(
            [](ubsim_board& fw) { ubsim_fault_get_status(&fw, UBSIM_GET_STATUS_FAIL, 0, 0, 0); });
    if (args.size() == 3 && args[2] == "normal")
        return Done(
            [](ubsim_board& fw) { ubsim_fault_get_status(&fw, UBSIM_GET_STATUS_NORMAL, 0, 0, 0); });
    unsigned long long irp = 0, state = 0, count = 2;
    if (!Number(2, 0xFF, &irp) || !Number(3, 0xFF, &state) || args.size() > 5 ||
        (args.size() == 5 && !Number(4, 2, &count)))
        return Usage();
    return Done([&](ubsim_board& fw) {
        ubsim_fault_get_status(&fw, UBSIM_GET_STATUS_REPLY, static_cast<std::uint8_t>(irp),
                               static_cast<std::uint8_t>(state), static_cast<std::uint8_t>(count));
    });
}

std::string Server::AdminCall::Hold() {
    int mask = HOLD_WRITE | HOLD_READ | HOLD_IOCTL;
    if (args.size() > 2) {
        const std::string& what = args[2];
        if (what == "write")
            mask = HOLD_WRITE;
        else if (what == "read")
            mask = HOLD_READ;
        else if (what == "ioctl")
            mask = HOLD_IOCTL;
        else if (what != "any")
            return Usage();
    }
    server.Hold(*pBoard, mask);
    return "ok";
}

std::string Server::AdminCall::Release() {
    server.Release(pBoard);
    return "ok";
}

std::string Server::AdminCall::Stats() {
    return pFirmware->WithFirmware([](ubsim_board& fw) {
        const ubsim_stats& s = fw.stats;
        std::ostringstream o;
        o << "ok writes=" << s.writes << " reads=" << s.reads << " controls=" << s.controls
          << " register_frames=" << s.register_frames << " busy_replies=" << s.busy_replies
          << " no_ack_replies=" << s.no_ack_replies << " bad_frames=" << s.bad_frames
          << " page_writes=" << s.page_writes << " isp_lines=" << s.isp_lines
          << " isp_unclaimed=" << s.isp_unclaimed << " clock_refusals=" << s.clock_refusals
          << " replies_dropped=" << s.replies_dropped << " resets=" << s.resets;
        return o.str();
    });
}

std::string Server::AdminCall::Settings() {
    return pFirmware->WithFirmware([](ubsim_board& fw) {
        const ubsim_settings& s = fw.settings;
        std::ostringstream o;
        o << "ok delay=" << unsigned(s.delay) << " polling=" << unsigned(s.polling)
          << " speed_mode=" << unsigned(s.speed_mode)
          << " polling_time=" << unsigned(s.polling_time) << " option=" << unsigned(s.option)
          << " enumerations=" << s.enumerations;
        return o.str();
    });
}

std::string Server::AdminCall::Frames() {
    return pFirmware->WithFirmware([](ubsim_board& fw) {
        std::string s = "ok";
        for (std::uint32_t i = 0; const ubsim_frame_record* r = ubsim_frame_log(&fw, i); ++i) {
            const std::uint32_t n = r->length < UBSIM_FRAME_HEAD ? r->length : UBSIM_FRAME_HEAD;
            s += "\n" + std::to_string(r->length) + " " + Hex(r->head, n);
        }
        return s;
    });
}

std::string Server::AdminCall::Clock() {
    unsigned long long us = 0;
    if (args.size() > 2 && !Number(2, 1ull << 40, &us)) return Usage();
    return pSim->WithFirmware([&](ubsim_board& fw) {
        ubsim_advance_clock(&fw, us * 1000u);
        return "ok " + std::to_string(ubsim_clock(&fw) / 1000u);
    });
}

std::string Server::AdminCall::PeekOrPoke(bool bPoke) {
    unsigned long long slave = 0, offset = 0, length = 0;
    std::vector<std::uint8_t> bytes;
    if (!Number(2, 0x7F, &slave) || !Number(3, 0xFFFF, &offset) || args.size() != 5) return Usage();
    if (bPoke ? !ParseHex(args[4], &bytes) : !Number(4, 0x10000, &length)) return Usage();
    return pSim->WithFirmware([&](ubsim_board& fw) {
        std::uint8_t* pMemory = nullptr;
        std::uint32_t nSize = 0;
        if (!ubsim_device_memory(&fw, static_cast<std::uint8_t>(slave), &pMemory, &nSize))
            return std::string("error no device at that address");
        const std::size_t n = bPoke ? bytes.size() : length;
        if (offset + n > nSize) return std::string("error past the end of the device");
        if (bPoke) {
            std::copy(bytes.begin(), bytes.end(), pMemory + offset);
            return std::string("ok");
        }
        return "ok " + Hex(pMemory + offset, n);
    });
}

// One command: its name, the arguments its help shows, whether the help line ends
// after it, what it needs, and its handler.
struct Server::AdminEntry {
    const char* pszName;
    const char* pszArguments;
    bool bEndsHelpLine;
    Needs needs;
    std::string (AdminCall::*pHandler)();
};

std::span<const Server::AdminEntry> Server::AdminEntries() {
    using Call = AdminCall;
    static const AdminEntry ENTRIES[] = {
        {"help", "", false, Needs::Nothing, &Call::Help},
        {"list", "", false, Needs::Nothing, &Call::List},
        {"add", "[DEVICES]", false, Needs::Nothing, &Call::Add},
        {"remove", "BOARD", false, Needs::BoardName, &Call::Remove},
        {"watch", "[BOARD]", true, Needs::Nothing, &Call::Watch},
        {"reset", "BOARD", false, Needs::SimulatedBoard, &Call::Reset},
        {"clear-faults", "BOARD", true, Needs::SimulatedBoard, &Call::ClearFaults},
        {"fail-write", "BOARD", false, Needs::SimulatedBoard, &Call::FailWrite},
        {"short-write", "BOARD N", true, Needs::SimulatedBoard, &Call::ShortWrite},
        {"fail-read", "BOARD", false, Needs::SimulatedBoard, &Call::FailRead},
        {"short-read", "BOARD N", false, Needs::SimulatedBoard, &Call::ShortRead},
        {"empty-read", "BOARD", true, Needs::SimulatedBoard, &Call::EmptyRead},
        {"busy", "BOARD N", false, Needs::SimulatedBoard, &Call::Busy},
        {"status", "BOARD S | status", true, Needs::Nothing, &Call::Status},
        {"get-status", "BOARD IRP STATE [COUNT] | get-status BOARD fail | get-status BOARD normal",
         true, Needs::SimulatedBoard, &Call::GetStatus},
        {"hold", "BOARD [write|read|ioctl|any]", false, Needs::Board, &Call::Hold},
        {"release", "BOARD", true, Needs::Board, &Call::Release},
        {"stats", "BOARD", false, Needs::Firmware, &Call::Stats},
        {"settings", "BOARD", false, Needs::Firmware, &Call::Settings},
        {"frames", "BOARD", false, Needs::Firmware, &Call::Frames},
        {"clock", "BOARD [ADVANCE_US]", true, Needs::SimulatedBoard, &Call::Clock},
        {"peek", "BOARD SLAVE OFFSET LENGTH", false, Needs::SimulatedBoard, &Call::Peek},
        {"poke", "BOARD SLAVE OFFSET HEXBYTES", true, Needs::SimulatedBoard, &Call::Poke},
    };
    return ENTRIES;
}

// "commands (...):" and, on a line each, the usages of the commands that share it.
const std::string& Server::AdminHelp() {
    static const std::string text = [] {
        std::string s = "commands (BOARD: serial, path or member index):";
        bool bLineOpen = false;
        for (const AdminEntry& e : AdminEntries()) {
            if (std::string_view(e.pszName) == "help") continue;
            s += bLineOpen ? " | " : "\n  ";
            s += e.pszName;
            if (*e.pszArguments != '\0') s += std::string(" ") + e.pszArguments;
            bLineOpen = !e.bEndsHelpLine;
        }
        return s;
    }();
    return text;
}
std::string Server::AdminCommand(const std::string& strLine, bool bPrivileged,
                                 std::shared_ptr<capture::BusStream::Watcher>* pWatcher) {
    std::istringstream words(strLine);
    std::vector<std::string> args;
    for (std::string w; words >> w;) args.push_back(w);
    if (args.empty()) return "error empty command; try help";
    const std::span<const AdminEntry> entries = AdminEntries();
    const auto pEntry = std::find_if(entries.begin(), entries.end(),
                                     [&](const AdminEntry& e) { return args[0] == e.pszName; });
    if (pEntry == entries.end())
        return "error unknown command " + wire::ShownText(args[0]) + "; try help";
    AdminCall call{*this, args, bPrivileged, nullptr, nullptr, nullptr};
    call.pWatcher = pWatcher;
    if (std::string error = call.Resolve(pEntry->needs); !error.empty()) return error;
    return (call.*pEntry->pHandler)();
}

}  // namespace usbbridge::service
