// The Linux library's client of the driver service against replies from the input:
// a board connection served by this program (each reply queued before the call, or
// the connection ended, so that no call waits), and, where this program can take
// the service address, ENUMERATE replies from the input.
//
// Rules checked: no call reports more bytes than it asked for, or writes past them
// into the caller's buffer; a set of device paths hands out only well-formed paths
// ('@', printable, at most 100 characters, NUL-terminated) and 259 past its end;
// and no descriptor is left open when the handles and sets are closed.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "device/contract.h"
#include "device/linux/linux_platform.h"
#include "fuzz_input.h"
#include "wire/abstract_socket.h"
#include "wire/service_protocol.h"

namespace usbbridge::fuzz {
namespace {

constexpr std::uint8_t CANARY = 0xA5;
constexpr std::size_t GUARD = 16;

int Listen(const std::string& strPath, int nFlags = 0) {
    sockaddr_un addr{};
    socklen_t nAddr = 0;
    if (!wire::MakeAbstractAddress(strPath.c_str(), &addr, &nAddr)) return -1;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | nFlags, 0);
    if (fd >= 0 &&
        (bind(fd, reinterpret_cast<sockaddr*>(&addr), nAddr) != 0 || listen(fd, 8) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Answers each connection to the service address with the reply set before the
// call, then closes it. Runs while the program runs.
class EnumerateResponder {
public:
    EnumerateResponder() : m_listenFd(Listen(wire::SERVICE_ADDRESS, SOCK_NONBLOCK)) {
        if (m_listenFd >= 0) std::thread(&EnumerateResponder::Serve, this).detach();
    }
    bool Ready() const { return m_listenFd >= 0; }
    // bClose: end the connection without a reply.
    void Set(std::vector<std::uint8_t> reply, bool bClose) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reply = std::move(reply);
        m_bClose = bClose;
    }

    // Waits until every connection made so far has been answered and closed, so that
    // descriptors can be counted. The responder holds the lock from accept to close.
    void WaitIdle() {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                pollfd p{m_listenFd, POLLIN, 0};
                if (poll(&p, 1, 0) == 0) return;
            }
            usleep(1000);
        }
        FUZZ_CHECK(false, "the service address was left with a connection");
    }

private:
    void Serve() {
        for (;;) {
            pollfd p{m_listenFd, POLLIN, 0};
            if (poll(&p, 1, -1) <= 0) continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) continue;
            pollfd q{fd, POLLIN, 0};
            std::uint8_t request[64];
            const ssize_t n = poll(&q, 1, 5000) > 0 ? recv(fd, request, sizeof(request), 0) : -1;
            if (n > 0 && !m_bClose) send(fd, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
            close(fd);
        }
    }
    int m_listenFd;
    std::mutex m_mutex;
    std::vector<std::uint8_t> m_reply;
    bool m_bClose = false;
};

// A reply from the input: mostly one shaped like the protocol's, with any result byte
// and any count, else any bytes.
std::vector<std::uint8_t> ReplyFor(FuzzInput& in, std::uint8_t byOpcode) {
    if (in.Below(4) == 0) return in.Block(in.Bool() ? 1 : 4);
    std::vector<std::uint8_t> r = {
        in.Below(8) == 0 ? in.Byte() : byOpcode,
        static_cast<std::uint8_t>(in.Below(8) == 0 ? in.Byte() : in.Below(2))};
    if (byOpcode == wire::OP_WRITE) {
        r.resize(in.Below(8) == 0 ? in.Below(8) : 6);
        if (r.size() >= 6) wire::PutU32(r.data() + 2, in.Bool() ? in.U16() : in.U32());
        return r;
    }
    if (byOpcode == wire::OP_ENUMERATE) {
        const std::uint32_t nCount = in.Below(12);
        r.resize(6);
        wire::PutU32(r.data() + 2, in.Below(8) == 0 ? in.U32() : nCount);
        for (std::uint32_t i = 0; i < nCount; ++i) {
            const std::string path = in.Bool()
                                         ? "@usbbridge/board/SIM000" + std::to_string(i)
                                         : std::string(in.Below(110), static_cast<char>(in.Byte()));
            r.insert(r.end(), path.begin(), path.end());
            if (in.Below(16) != 0) r.push_back(0);
        }
        return r;
    }
    const auto data = in.Bytes(in.Bool() ? in.Below(4) : in.U16() % 700);
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

struct Board {
    IPlatform& platform = SystemPlatform();
    int listenFd = -1;
    int serverFd = -1;
    BridgeHandle h = -1;
    std::string strPath;

    ~Board() {
        if (h >= 0) platform.CloseDevice(h);
        if (serverFd >= 0) close(serverFd);
        if (listenFd >= 0) close(listenFd);
    }
    void Open() {
        if (h >= 0) platform.CloseDevice(h);
        if (serverFd >= 0) close(serverFd);
        serverFd = -1;
        h = platform.OpenDevice(strPath.c_str());
        FUZZ_CHECK(h >= 0, "open of a listening path failed");
        serverFd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        FUZZ_CHECK(serverFd >= 0, "no connection to accept");
    }
    // Queues what the service does with the next request: a reply, an empty
    // message, or the end of the connection.
    void Prepare(FuzzInput& in, std::uint8_t byOpcode) {
        if (serverFd < 0) return;
        switch (in.Below(16)) {
            case 0:
                close(serverFd);
                serverFd = -1;
                return;
            case 1:
                send(serverFd, "", 0, MSG_NOSIGNAL);
                return;
            default: {
                const auto reply = ReplyFor(in, byOpcode);
                send(serverFd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
    }
    // Takes the requests the client sent, and any reply it left unread is dropped
    // with the connection if the client gave it up.
    void Drain() {
        if (serverFd < 0) return;
        std::uint8_t buffer[1024];
        while (recv(serverFd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
        }
    }
};

bool Untouched(const std::vector<std::uint8_t>& bytes, std::size_t from) {
    for (std::size_t i = from; i < bytes.size(); ++i)
        if (bytes[i] != CANARY) return false;
    return true;
}

void CheckSet(IPlatform& platform, FuzzInput& in) {
    std::uint32_t dwError = 12345;
    DeviceSetHandle hSet = platform.OpenDeviceSet(BRIDGE_INTERFACE_GUID, &dwError);
    FUZZ_CHECK((hSet == nullptr) == (dwError != 0), "set %p with error %u", hSet, dwError);
    if (hSet == nullptr) return;
    for (std::uint32_t i = 0;; ++i) {
        const std::size_t cch = in.Below(8) == 0 ? in.Below(120) : 1024;
        std::vector<char> path(cch + GUARD, static_cast<char>(CANARY));
        const std::uint32_t dw = platform.GetInterfacePath(hSet, i, path.data(), cch);
        if (dw == ERROR_NO_MORE_ITEMS) break;
        FUZZ_CHECK(i < 64, "more paths than a reply can list");
        if (dw != 0) {
            FUZZ_CHECK(dw == ERROR_INSUFFICIENT_BUFFER, "path %u gave error %u", i, dw);
            continue;
        }
        const std::size_t n = strnlen(path.data(), cch);
        FUZZ_CHECK(n < cch && n >= 2 && n <= wire::MAX_DEVICE_PATH && path[0] == '@',
                   "path %u malformed", i);
        for (std::size_t k = 1; k < n; ++k)
            FUZZ_CHECK(path[k] >= 0x20 && path[k] <= 0x7e, "path %u has byte 0x%02x", i,
                       static_cast<unsigned char>(path[k]));
        for (std::size_t k = n + 1; k < path.size(); ++k)
            FUZZ_CHECK(path[k] == static_cast<char>(CANARY), "path %u written past its end", i);
    }
    platform.CloseDeviceSet(hSet);
}

void Run(FuzzInput& in, Board& b, EnumerateResponder& responder) {
    b.Open();
    for (int nOp = 0; !in.Empty() && nOp < 64; ++nOp) {
        const std::uint32_t nLength = in.Bool() ? in.Below(40) : in.U16() % 1100;
        std::vector<std::uint8_t> buffer(nLength + GUARD, CANARY);
        std::uint32_t nCount = 777777;
        switch (in.Below(6)) {
            case 0: {
                b.Prepare(in, wire::OP_WRITE);
                if (b.platform.Write(b.h, buffer.data(), nLength, &nCount))
                    FUZZ_CHECK(nCount <= nLength, "WRITE of %u took %u", nLength, nCount);
                else
                    FUZZ_CHECK(nCount == 0, "failed WRITE counted %u", nCount);
                break;
            }
            case 1:
            case 2: {
                b.Prepare(in, wire::OP_READ);
                // A failed read may have filled the buffer; a good one only the bytes
                // it reports.
                if (b.platform.Read(b.h, buffer.data(), nLength, &nCount)) {
                    FUZZ_CHECK(nCount <= nLength, "READ of %u gave %u", nLength, nCount);
                    FUZZ_CHECK(Untouched(buffer, nCount), "READ wrote past what it reported");
                } else {
                    FUZZ_CHECK(nCount == 0, "failed READ counted %u", nCount);
                    FUZZ_CHECK(Untouched(buffer, nLength), "READ wrote past the buffer");
                }
                break;
            }
            case 3: {
                static constexpr std::uint32_t CODES[] = {
                    IOCTL_BRIDGE_RESET, IOCTL_BRIDGE_GET_STATUS, IOCTL_BRIDGE_SET_OPTION};
                const std::uint32_t nOut = in.Below(4);
                const std::uint8_t byIn = in.Byte();
                b.Prepare(in, wire::OP_IOCTL);
                if (b.platform.Control(b.h, CODES[in.Below(3)], &byIn, in.Below(2), buffer.data(),
                                       nOut, &nCount))
                    FUZZ_CHECK(nCount <= nOut, "IOCTL of %u gave %u", nOut, nCount);
                FUZZ_CHECK(Untouched(buffer, nOut), "IOCTL wrote past its output");
                break;
            }
            case 4:
                b.Open();
                break;
            default:
                if (!responder.Ready()) break;
                responder.Set(ReplyFor(in, wire::OP_ENUMERATE), in.Below(16) == 0);
                CheckSet(b.platform, in);
                responder.WaitIdle();
                break;
        }
        b.Drain();
    }
}

}  // namespace
}  // namespace usbbridge::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    using namespace usbbridge::fuzz;
    // The responder's descriptors and thread last the program's life: counted as before.
    static EnumerateResponder* pResponder = new EnumerateResponder;
    static int nRun = 0;
    FuzzInput in(pData, nSize);
    const int nBefore = CountDescriptors();
    {
        Board b;
        b.strPath = "@ubfuzz-client-" + std::to_string(getpid()) + "-" + std::to_string(nRun++);
        b.listenFd = Listen(b.strPath);
        FUZZ_CHECK(b.listenFd >= 0, "cannot listen on %s", b.strPath.c_str());
        Run(in, b, *pResponder);
    }
    const int nAfter = CountDescriptors();
    FUZZ_CHECK(nAfter == nBefore, "%d descriptors before, %d after", nBefore, nAfter);
    return 0;
}
