// usbbridged's request parsers, through its own sockets: a service started in this
// process under an address prefix of its own for each input, then messages from the
// input to the service address and to board paths, and administrative command lines.
//
// Rules checked: every request gets exactly one reply (a held reply once released),
// beginning with the request's opcode and a result byte of 0 or 1, no longer than
// the request allows; an empty message ends the connection; every administrative
// reply begins with "ok" or "error"; and when the service is gone, so is every
// descriptor and thread it had.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "fuzz_input.h"
#include "service/server.h"
#include "wire/abstract_socket.h"
#include "wire/service_protocol.h"

namespace usbbridge::fuzz {
namespace {

using service::Server;

int Connect(const std::string& strPath) {
    sockaddr_un addr{};
    socklen_t nAddr = 0;
    if (!wire::MakeAbstractAddress(strPath.c_str(), &addr, &nAddr)) return -1;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), nAddr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits up to nMs for one message; its length, 0 for the end of the connection, -1
// when none came. A signal that interrupts the wait is waited through: libFuzzer's
// timeout alarm (SIGALRM every 13 s at -timeout=25, taken by this thread) would
// otherwise end the wait at once and pass for a reply that never came.
long Receive(int fd, std::vector<std::uint8_t>* pReply, int nMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(nMs);
    pollfd p{fd, POLLIN, 0};
    for (int nReady; (nReady = poll(&p, 1, MillisecondsUntil(deadline))) <= 0;)
        if (nReady == 0 || errno != EINTR) return -1;
    // Received into a buffer kept for the run: room for any message, allocated once.
    static std::uint8_t* const pBuffer = new std::uint8_t[wire::MAX_MESSAGE + 16];
    ssize_t n;
    do {
        n = recv(fd, pBuffer, wire::MAX_MESSAGE + 16, 0);
    } while (n < 0 && errno == EINTR);
    pReply->assign(pBuffer, pBuffer + (n > 0 ? n : 0));
    return n < 0 ? 0 : n;
}

// Sends one message; false when the service has closed the connection. A signal
// before the message went is no closed connection.
bool Send(int fd, const std::vector<std::uint8_t>& message) {
    ssize_t n;
    do {
        n = send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(message.size());
}

struct Session {
    std::unique_ptr<Server> pServer;
    int serviceFd = -1;
    int boardFd = -1;
    bool bHeld = false;  // a hold may be set: a reply may wait for a release

    ~Session() {
        if (serviceFd >= 0) close(serviceFd);
        if (boardFd >= 0) close(boardFd);
    }
    void ReleaseAll() {
        for (const auto& b : pServer->Boards()) pServer->AdminCommand("release " + b.strSerial);
        bHeld = false;
    }
    // Sends the message and returns its reply; a held reply is released first, so that
    // no reply is waited for with a timeout that decides anything (the wait is a hang
    // guard only).
    bool Exchange(int fd, const std::vector<std::uint8_t>& request,
                  std::vector<std::uint8_t>* pReply) {
        if (!Send(fd, request)) return false;  // the service closed it (board removed)
        if (bHeld) ReleaseAll();
        const long n = Receive(fd, pReply, 20000);
        FUZZ_CHECK(n >= 0, "no reply to a request of %zu bytes (opcode 0x%02x)", request.size(),
                   request.empty() ? 0 : request[0]);
        if (request.empty()) {
            FUZZ_CHECK(n == 0, "an empty message got a reply");
            return false;
        }
        return n > 0;
    }
};

std::vector<std::uint8_t> BoardRequest(FuzzInput& in) {
    std::vector<std::uint8_t> r;
    switch (in.Below(6)) {
        case 0:  // WRITE of a frame
            r = {wire::OP_WRITE};
            break;
        case 1: {  // READ
            r = {wire::OP_READ, 0, 0, 0, 0};
            wire::PutU32(r.data() + 1, in.Bool() ? in.U16() : in.U32());
            return in.Bool() ? r : std::vector<std::uint8_t>(r.begin(), r.begin() + in.Below(6));
        }
        case 2: {  // IOCTL
            r = {wire::OP_IOCTL, 0, 0, 0, 0, 0, 0, 0, 0};
            static constexpr std::uint32_t CODES[] = {0x80002004u, 0x80002008u, 0x8000200Cu};
            wire::PutU32(r.data() + 1, in.Bool() ? CODES[in.Below(3)] : in.U32());
            wire::PutU32(r.data() + 5, in.Bool() ? in.Below(4) : in.U32());
            break;
        }
        case 3:  // a message longer than any request
            return std::vector<std::uint8_t>(wire::MAX_MESSAGE + 1 + in.Byte(), in.Byte());
        default:
            break;
    }
    const auto tail = in.Block(in.Bool() ? 3 : 1);
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
}

void CheckBoardReply(const std::vector<std::uint8_t>& q, const std::vector<std::uint8_t>& r) {
    FUZZ_CHECK(r.size() >= 2 && r[0] == q[0] && r[1] <= 1, "reply %zu bytes, 0x%02x %u to 0x%02x",
               r.size(), r.empty() ? 0 : r[0], r.size() > 1 ? r[1] : 0, q[0]);
    const bool bFailed = r[1] == wire::RESULT_FAILED;
    switch (q[0]) {
        case wire::OP_WRITE:
            FUZZ_CHECK(r.size() == wire::WRITE_REPLY_SIZE, "WRITE reply of %zu bytes", r.size());
            FUZZ_CHECK(wire::GetU32(r.data() + 2) <= q.size() - 1 &&
                           (!bFailed || wire::GetU32(r.data() + 2) == 0),
                       "WRITE took %u of %zu bytes", wire::GetU32(r.data() + 2), q.size() - 1);
            break;
        case wire::OP_READ:
            FUZZ_CHECK(!bFailed || r.size() == 2, "failed READ with data");
            if (q.size() == wire::READ_REQUEST_SIZE)
                FUZZ_CHECK(r.size() - 2 <= wire::GetU32(q.data() + 1),
                           "READ gave %zu bytes, asked %u", r.size() - 2,
                           wire::GetU32(q.data() + 1));
            break;
        case wire::OP_IOCTL:
            FUZZ_CHECK(!bFailed || r.size() == 2, "failed IOCTL with output");
            if (q.size() >= wire::IOCTL_REQUEST_HEADER)
                FUZZ_CHECK(r.size() - 2 <= wire::GetU32(q.data() + 5), "IOCTL gave %zu bytes",
                           r.size() - 2);
            break;
        default:
            FUZZ_CHECK(bFailed, "opcode 0x%02x succeeded", q[0]);
            break;
    }
}

void Run(FuzzInput& in, const std::string& strPrefix) {
    Session s;
    service::ServerOptions options;
    options.strPrefix = strPrefix;
    std::string error;
    FUZZ_CHECK(service::ParseBoardList("default", &options.boards, &error), "%s", error.c_str());
    s.pServer = Server::Start(options, &error);
    FUZZ_CHECK(s.pServer != nullptr, "the service does not start: %s", error.c_str());
    for (int nOp = 0; !in.Empty() && nOp < 64; ++nOp) {
        switch (in.Below(4)) {
            case 0: {  // the service address
                if (s.serviceFd < 0) s.serviceFd = Connect(s.pServer->ServiceAddress());
                FUZZ_CHECK(s.serviceFd >= 0, "the service address refuses");
                std::vector<std::uint8_t> q = in.Block();
                if (in.Bool()) {
                    q = {wire::OP_ENUMERATE};
                    const auto tail = in.Bytes(in.Below(18));
                    q.insert(q.end(), tail.begin(), tail.end());
                }
                std::vector<std::uint8_t> r;
                if (!s.Exchange(s.serviceFd, q, &r)) {
                    close(s.serviceFd);
                    s.serviceFd = -1;
                    break;
                }
                FUZZ_CHECK(r.size() >= 2 && r[0] == q[0] && r[1] <= 1, "ENUMERATE reply");
                break;
            }
            case 1:
            case 2: {  // a board path
                if (s.boardFd < 0) {
                    const auto boards = s.pServer->Boards();
                    if (boards.empty()) break;
                    s.boardFd = Connect(
                        boards[in.Below(static_cast<std::uint32_t>(boards.size()))].strPath);
                    if (s.boardFd < 0) break;  // no free session on it
                }
                const auto q = in.Below(16) == 0 ? std::vector<std::uint8_t>() : BoardRequest(in);
                std::vector<std::uint8_t> r;
                if (!s.Exchange(s.boardFd, q, &r)) {
                    close(s.boardFd);
                    s.boardFd = -1;
                    break;
                }
                CheckBoardReply(q, r);
                break;
            }
            default: {  // an administrative command line
                const auto line = in.Block();
                const std::string command(line.begin(), line.end());
                const std::string reply = s.pServer->AdminCommand(command);
                FUZZ_CHECK(reply.rfind("ok", 0) == 0 || reply.rfind("error", 0) == 0,
                           "admin reply '%s'", reply.c_str());
                if (reply.rfind("ok", 0) == 0 && command.find("hold") != std::string::npos)
                    s.bHeld = true;
                break;
            }
        }
    }
}

}  // namespace
}  // namespace usbbridge::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    using namespace usbbridge::fuzz;
    static int nRun = 0;
    const std::string strPrefix =
        "@ubfuzz-" + std::to_string(getpid()) + "-" + std::to_string(nRun++);
    FuzzInput in(pData, nSize);
    const int nBefore = CountDescriptors();
    Run(in, strPrefix);
    const int nAfter = CountDescriptors();
    FUZZ_CHECK(nAfter == nBefore, "%d descriptors before the service, %d after", nBefore, nAfter);
    return 0;
}
