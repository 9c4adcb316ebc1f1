// The administrative commands of usbbridged: one text line per request, one reply
// ("ok[ text]" or "error text"). See admin_client.h for the command list.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <sstream>

#include "service/server.h"
#include "service/sim_board.h"
#include "wire/number.h"

namespace usbbridge::service {

namespace {

constexpr char HELP[] =
    "commands (BOARD: serial, path or member index):\n"
    "  list | add [DEVICES] | remove BOARD | reset BOARD | clear-faults BOARD\n"
    "  fail-write BOARD | short-write BOARD N\n"
    "  fail-read BOARD | short-read BOARD N | empty-read BOARD\n"
    "  busy BOARD N | status BOARD S | status (the service: boards, capture counts)\n"
    "  get-status BOARD IRP STATE [COUNT] | get-status BOARD fail | get-status BOARD normal\n"
    "  hold BOARD [write|read|ioctl|any] | release BOARD\n"
    "  stats BOARD | settings BOARD | frames BOARD | clock BOARD [ADVANCE_US]\n"
    "  peek BOARD SLAVE OFFSET LENGTH | poke BOARD SLAVE OFFSET HEXBYTES";

// Numbers follow the tool's rule (wire/number.h): decimal, or hex with 0x.
bool ParseNumber(const std::string& s, unsigned long long nMax, unsigned long long* pValue) {
    const number::Parsed parsed = number::Parse(s.c_str(), 0, static_cast<std::int64_t>(nMax));
    if (parsed.result != number::ParseResult::Ok) return false;
    *pValue = static_cast<unsigned long long>(parsed.value);
    return true;
}

std::string Hex(const std::uint8_t* p, std::size_t n) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        s += DIGITS[p[i] >> 4];
        s += DIGITS[p[i] & 15];
    }
    return s;
}

bool ParseHex(const std::string& s, std::vector<std::uint8_t>* pBytes) {
    if (s.size() % 2 != 0) return false;
    pBytes->clear();
    for (std::size_t i = 0; i < s.size(); i += 2) {
        unsigned long long v = 0;
        if (!std::isxdigit(static_cast<unsigned char>(s[i])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
            !ParseNumber("0x" + s.substr(i, 2), 0xFF, &v))
            return false;
        pBytes->push_back(static_cast<std::uint8_t>(v));
    }
    return true;
}

}  // namespace

std::string Server::AdminCommand(const std::string& strLine) {
    std::istringstream words(strLine);
    std::vector<std::string> args;
    for (std::string w; words >> w;) args.push_back(w);
    if (args.empty()) return "error empty command; try help";
    const std::string& cmd = args[0];
    static const char* const COMMANDS[] = {
        "help",       "list",        "add",       "remove",     "reset",      "clear-faults",
        "fail-write", "short-write", "fail-read", "short-read", "empty-read", "busy",
        "status",     "get-status",  "hold",      "release",    "stats",      "settings",
        "frames",     "clock",       "peek",      "poke"};
    if (std::find(std::begin(COMMANDS), std::end(COMMANDS), cmd) == std::end(COMMANDS))
        return "error unknown command " + cmd + "; try help";
    const auto usage = [&] { return "error usage: " + cmd + " ...; try help"; };

    if (cmd == "help") return std::string("ok ") + HELP;
    if (cmd == "list") {
        std::string s = "ok";
        for (const BoardInfo& b : Boards())
            s += "\n" + b.strSerial + " " + b.strPath + " " + b.strDevices + " " +
                 std::to_string(b.nConnections);
        return s;
    }
    if (cmd == "add") {
        std::string strDevices;
        for (std::size_t i = 1; i < args.size(); ++i) strDevices += args[i];
        if (args.size() == 1) strDevices = "default";
        BoardConfig config;
        BoardInfo info;
        std::string strError;
        if (!ParseDevices(strDevices, &config, &strError) || !AddBoard(config, &info, &strError))
            return "error " + strError;
        return "ok " + info.strSerial + " " + info.strPath;
    }
    if (cmd == "status" && args.size() == 1) return "ok " + ServiceStatus();
    if (args.size() < 2) return usage();
    std::string strError;
    if (cmd == "remove") {
        if (!RemoveBoard(args[1], &strError)) return "error " + strError;
        return "ok";
    }
    const std::shared_ptr<Board> pBoard = FindBoard(args[1], &strError);
    if (!pBoard) return "error " + strError;
    if (cmd == "hold" || cmd == "release") {
        int mask = HOLD_WRITE | HOLD_READ | HOLD_IOCTL;
        if (cmd == "hold" && args.size() > 2) {
            if (args[2] == "write")
                mask = HOLD_WRITE;
            else if (args[2] == "read")
                mask = HOLD_READ;
            else if (args[2] == "ioctl")
                mask = HOLD_IOCTL;
            else if (args[2] != "any")
                return usage();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (cmd == "hold") {
            pBoard->holdMask = mask;
            return "ok";
        }
        pBoard->holdMask = 0;
        const std::uint64_t one = 1;
        for (Connection* c : m_connections)
            if (c->pBoard == pBoard && c->wakeFd >= 0) {
                [[maybe_unused]] const ssize_t n = ::write(c->wakeFd, &one, sizeof(one));
            }
        return "ok";
    }
    SimulatedBoard* pSim = pBoard->pBackend->Simulation();
    if (pSim == nullptr) return "error " + pBoard->strSerial + " is not a simulated board";

    unsigned long long a = 0, b = 0, c = 0;
    const auto number = [&](std::size_t i, unsigned long long nMax, unsigned long long* p) {
        return i < args.size() && ParseNumber(args[i], nMax, p);
    };
    const auto done = [&](auto fn) {
        pSim->WithFirmware([&](ubsim_board& fw) { fn(fw); });
        return std::string("ok");
    };
    if (cmd == "reset") return done([](ubsim_board& fw) { ubsim_power_on(&fw); });
    if (cmd == "clear-faults") return done([](ubsim_board& fw) { ubsim_clear_faults(&fw); });
    if (cmd == "fail-write")
        return done([](ubsim_board& fw) { ubsim_fault_write(&fw, UBSIM_WRITE_FAIL, 0); });
    if (cmd == "fail-read")
        return done([](ubsim_board& fw) { ubsim_fault_read(&fw, UBSIM_READ_FAIL, 0); });
    if (cmd == "empty-read")
        return done([](ubsim_board& fw) { ubsim_fault_read(&fw, UBSIM_READ_EMPTY, 0); });
    if (cmd == "short-write" || cmd == "short-read" || cmd == "busy") {
        if (!number(2, 0xFFFFFFFFull, &a)) return usage();
        const auto n = static_cast<std::uint32_t>(a);
        if (cmd == "short-write")
            return done([n](ubsim_board& fw) { ubsim_fault_write(&fw, UBSIM_WRITE_SHORT, n); });
        if (cmd == "short-read")
            return done([n](ubsim_board& fw) { ubsim_fault_read(&fw, UBSIM_READ_SHORT, n); });
        return done([n](ubsim_board& fw) { ubsim_fault_busy(&fw, n); });
    }
    if (cmd == "status") {
        if (!number(2, 0xFF, &a)) return usage();
        const auto s = static_cast<std::uint8_t>(a);
        return done([s](ubsim_board& fw) { ubsim_fault_next_status(&fw, s); });
    }
    if (cmd == "get-status") {
        if (args.size() == 3 && args[2] == "fail")
            return done([](ubsim_board& fw) {
                ubsim_fault_get_status(&fw, UBSIM_GET_STATUS_FAIL, 0, 0, 0);
            });
        if (args.size() == 3 && args[2] == "normal")
            return done([](ubsim_board& fw) {
                ubsim_fault_get_status(&fw, UBSIM_GET_STATUS_NORMAL, 0, 0, 0);
            });
        c = 2;
        if (!number(2, 0xFF, &a) || !number(3, 0xFF, &b) || args.size() > 5 ||
            (args.size() == 5 && !number(4, 2, &c)))
            return usage();
        return done([&](ubsim_board& fw) {
            ubsim_fault_get_status(&fw, UBSIM_GET_STATUS_REPLY, static_cast<std::uint8_t>(a),
                                   static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c));
        });
    }
    if (cmd == "stats") {
        return pSim->WithFirmware([](ubsim_board& fw) {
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
    if (cmd == "settings") {
        return pSim->WithFirmware([](ubsim_board& fw) {
            const ubsim_settings& s = fw.settings;
            std::ostringstream o;
            o << "ok delay=" << unsigned(s.delay) << " polling=" << unsigned(s.polling)
              << " speed_mode=" << unsigned(s.speed_mode)
              << " polling_time=" << unsigned(s.polling_time) << " option=" << unsigned(s.option)
              << " enumerations=" << s.enumerations;
            return o.str();
        });
    }
    if (cmd == "frames") {
        return pSim->WithFirmware([](ubsim_board& fw) {
            std::string s = "ok";
            for (std::uint32_t i = 0; const ubsim_frame_record* r = ubsim_frame_log(&fw, i); ++i) {
                const std::uint32_t n = r->length < UBSIM_FRAME_HEAD ? r->length : UBSIM_FRAME_HEAD;
                s += "\n" + std::to_string(r->length) + " " + Hex(r->head, n);
            }
            return s;
        });
    }
    if (cmd == "clock") {
        if (args.size() > 2 && !number(2, 1ull << 40, &a)) return usage();
        return pSim->WithFirmware([&](ubsim_board& fw) {
            ubsim_advance_clock(&fw, a * 1000u);
            return "ok " + std::to_string(ubsim_clock(&fw) / 1000u);
        });
    }
    if (cmd == "peek" || cmd == "poke") {
        std::vector<std::uint8_t> bytes;
        if (!number(2, 0x7F, &a) || !number(3, 0xFFFF, &b) || args.size() != 5) return usage();
        if (cmd == "peek" ? !number(4, 0x10000, &c) : !ParseHex(args[4], &bytes)) return usage();
        return pSim->WithFirmware([&](ubsim_board& fw) {
            std::uint8_t* pMemory = nullptr;
            std::uint32_t nSize = 0;
            if (!ubsim_device_memory(&fw, static_cast<std::uint8_t>(a), &pMemory, &nSize))
                return std::string("error no device at that address");
            const std::size_t n = cmd == "peek" ? c : bytes.size();
            if (b + n > nSize) return std::string("error past the end of the device");
            if (cmd == "poke") {
                std::copy(bytes.begin(), bytes.end(), pMemory + b);
                return std::string("ok");
            }
            return "ok " + Hex(pMemory + b, n);
        });
    }
    return "error unknown command " + cmd + "; try help";
}

}  // namespace usbbridge::service
