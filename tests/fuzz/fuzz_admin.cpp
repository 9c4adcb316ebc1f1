// usbbridged's administrative commands, called as the administrative address calls
// them (Server::AdminCommand), without the socket: command lines from the input, some
// built from the command table with numbers near and past their ranges, against a
// service of one default board.
//
// Rules checked: every reply begins with "ok" or "error", and an error shows no byte
// raw that is not printable; a number past its range is refused, with the range in
// words; what poke writes, peek reads back.
#include <string>

#include "fuzz_input.h"
#include "service/server.h"

namespace usbbridge::fuzz {
namespace {

using service::Server;

// A number for a command: small, near a range's end, past it, or odd text.
std::string Number(FuzzInput& in) {
    static const char* const kEdges[] = {
        "0",    "1",          "255",        "256", "0x7f",
        "0x80", "65535",      "65536",      "-1",  "0x",
        "1f",   "4294967295", "4294967296", "010", "99999999999999999999"};
    if (in.Bool()) return kEdges[in.Below(sizeof kEdges / sizeof kEdges[0])];
    return std::to_string(in.Bool() ? in.Byte() : in.U32());
}

std::string Built(FuzzInput& in) {
    static const char* const kCommands[] = {
        "list",        "add",       "remove",     "reset",      "clear-faults", "fail-write",
        "short-write", "fail-read", "short-read", "empty-read", "busy",         "status",
        "get-status",  "hold",      "release",    "stats",      "settings",     "frames",
        "clock",       "peek",      "poke",       "help"};
    std::string line = kCommands[in.Below(sizeof kCommands / sizeof kCommands[0])];
    for (std::uint32_t n = in.Below(6); n > 0; --n) line += " " + Number(in);
    return line;
}

}  // namespace
}  // namespace usbbridge::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    using namespace usbbridge::fuzz;
    static Server* pServer = [] {
        usbbridge::service::ServerOptions options;
        options.strPrefix = "@ubfuzz-admin-" + std::to_string(getpid());
        std::string error;
        FUZZ_CHECK(usbbridge::service::ParseBoardList("default", &options.boards, &error), "%s",
                   error.c_str());
        Server* p = Server::Start(options, &error).release();
        FUZZ_CHECK(p != nullptr, "the service does not start: %s", error.c_str());
        return p;
    }();
    FuzzInput in(pData, nSize);
    for (int nLine = 0; !in.Empty() && nLine < 32; ++nLine) {
        std::string line;
        if (in.Bool()) {
            line = Built(in);
        } else {
            const auto bytes = in.Block();
            line.assign(bytes.begin(), bytes.end());
        }
        const std::string reply = pServer->AdminCommand(line);
        FUZZ_CHECK(reply.rfind("ok", 0) == 0 || reply.rfind("error", 0) == 0, "'%s' -> '%s'",
                   line.c_str(), reply.c_str());
        if (reply.rfind("error", 0) == 0)
            FUZZ_CHECK(RawByteIn(reply) < 0, "a raw byte 0x%02x in '%s'", RawByteIn(reply),
                       reply.c_str());
        // The service's own words name the range: "is out of range (A to B)". The words of
        // the command itself, quoted back, may hold the phrase without one.
        if (const auto at = reply.find(" is out of range ("); at != std::string::npos) {
            const auto close = reply.find(')', at);
            FUZZ_CHECK(reply.find(" to ", at) < close, "no range in '%s'", reply.c_str());
        }
    }
    // Each input ends with one default board again, and a poke that peek reads back.
    for (const auto& b : pServer->Boards()) pServer->AdminCommand("remove " + b.strSerial);
    FUZZ_CHECK(pServer->AdminCommand("add default").rfind("ok", 0) == 0, "no default board");
    const std::string serial = pServer->Boards().at(0).strSerial;
    const unsigned nOffset = in.U16() % 0x7F00;
    std::string hex;
    for (std::uint32_t n = 1 + in.Below(64); n > 0; --n) {
        const std::uint8_t b = in.Byte();
        hex += "0123456789abcdef"[b >> 4];
        hex += "0123456789abcdef"[b & 15];
    }
    const std::string at = " 0x54 " + std::to_string(nOffset) + " ";
    const std::string poke = pServer->AdminCommand("poke " + serial + at + hex);
    FUZZ_CHECK(poke == "ok", "poke: %s", poke.c_str());
    const std::string peek =
        pServer->AdminCommand("peek " + serial + at + std::to_string(hex.size() / 2));
    FUZZ_CHECK(peek == "ok " + hex, "peek '%s' after poke '%s'", peek.c_str(), hex.c_str());
    return 0;
}
