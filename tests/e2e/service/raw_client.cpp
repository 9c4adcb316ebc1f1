/*
 * Speaks the service's driver contract over sequenced-packet Unix sockets, where each send is one
 * whole message and needs no length prefix. The request builders return the bytes of one message;
 * Exchange or ExchangeOrRefusal sends them on a descriptor from ConnectTo, which the caller must
 * close, and ParseEnumerate checks the reply to an enumeration. No state is kept between calls, so
 * replies are matched to requests by order alone.
 */
#include "raw_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "wire/abstract_socket.h"
#include "wire/driver_contract.h"
#include "wire/service_protocol.h"

namespace usbbridge::test {

int ConnectTo(const std::string& strAddress) {
    sockaddr_un addr;
    socklen_t n = 0;
    if (!wire::MakeAbstractAddress(strAddress.c_str(), &addr, &n)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The length from MakeAbstractAddress is passed, not sizeof addr: in an abstract name every
    // byte within the length counts, trailing zeros too.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), n) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool Exchange(int fd, const Bytes& request, Bytes* pReply) {
    // MSG_NOSIGNAL turns a closed peer into a failed send; otherwise SIGPIPE would end the test
    // process.
    return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(request.size()) &&
           Receive(fd, pReply) > 0;
}

long Receive(int fd, Bytes* pMessage) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return -1;
    // Eight bytes beyond the limit let a slightly oversized message show its excess; recv cuts a
    // packet to the buffer and drops the rest.
    pMessage->assign(wire::MAX_MESSAGE + 8, 0);
    const ssize_t n = ::recv(fd, pMessage->data(), pMessage->size(), 0);
    pMessage->resize(static_cast<std::size_t>(n > 0 ? n : 0));
    return n < 0 ? -1 : static_cast<long>(n);
}

bool ExchangeOrRefusal(int fd, const Bytes& request, Bytes* pReply) {
    // A refusing service may have closed before the request arrived (a broken pipe),
    // or with it unread (a reset before its message).
    [[maybe_unused]] const ssize_t nSent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    pReply->assign(wire::MAX_MESSAGE + 8, 0);
    ssize_t n = ::recv(fd, pReply->data(), pReply->size(), 0);
    // The reset is reported once and then cleared, so a second recv can fetch a message queued
    // before it. MSG_DONTWAIT keeps that from blocking when there is none.
    if (n < 0 && errno == ECONNRESET) n = ::recv(fd, pReply->data(), pReply->size(), MSG_DONTWAIT);
    if (n <= 0) return false;
    pReply->resize(static_cast<std::size_t>(n));
    return true;
}

Bytes EnumerateRequest() {
    Bytes r(wire::ENUMERATE_REQUEST_SIZE);
    r[0] = wire::OP_ENUMERATE;
    wire::PutGuid(r.data() + 1, BRIDGE_INTERFACE_GUID.Data1, BRIDGE_INTERFACE_GUID.Data2,
                  BRIDGE_INTERFACE_GUID.Data3, BRIDGE_INTERFACE_GUID.Data4);
    return r;
}

Bytes WriteRequest(const Bytes& frame) {
    Bytes r{wire::OP_WRITE};
    r.insert(r.end(), frame.begin(), frame.end());
    return r;
}

Bytes ReadRequest(std::uint32_t nMax) {
    Bytes r(wire::READ_REQUEST_SIZE);
    r[0] = wire::OP_READ;
    wire::PutU32(r.data() + 1, nMax);
    return r;
}

Bytes IoctlRequest(std::uint32_t dwCode, std::uint32_t nOut, const Bytes& in) {
    Bytes r(wire::IOCTL_REQUEST_HEADER);
    r[0] = wire::OP_IOCTL;
    wire::PutU32(r.data() + 1, dwCode);
    // Code at bytes 1 to 4, output size at 5 to 8; the input's length is implied by the message's
    // end.
    wire::PutU32(r.data() + 5, nOut);
    r.insert(r.end(), in.begin(), in.end());
    return r;
}

bool ParseEnumerate(const Bytes& reply, std::vector<std::string>* pPaths) {
    pPaths->clear();
    if (reply.size() < wire::ENUMERATE_REPLY_HEADER || reply[0] != wire::OP_ENUMERATE ||
        reply[1] != wire::RESULT_OK)
        return false;
    const std::uint32_t count = wire::GetU32(reply.data() + 2);
    std::size_t at = wire::ENUMERATE_REPLY_HEADER;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t end = at;
        while (end < reply.size() && reply[end] != 0) ++end;
        // A path without its terminating zero fails the parse; paths found before it stay in
        // *pPaths.
        if (end >= reply.size()) return false;
        pPaths->emplace_back(reply.begin() + at, reply.begin() + end);
        at = end + 1;
    }
    // Bytes left after the last path also fail. With count 2 and "A\0BC\0" after the header, at
    // moves on by 2, then by 3, and meets the end exactly.
    return at == reply.size();
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds guard) {
    const auto end = std::chrono::steady_clock::now() + guard;
    // The condition is tested before the clock, so it runs at least once even with a zero guard.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace usbbridge::test
