#include "device/linux/service_connection.h"

#include <errno.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include "device/linux/linux_platform.h"
#include "wire/abstract_socket.h"

namespace usbbridge::linux_platform {

namespace {

constexpr long NS_PER_MS = 1000000;
constexpr long NS_PER_S = 1000000000;

timespec Now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// Waits until fd is ready for events or the deadline passes. A signal only makes it
// wait again for the time that is left.
int WaitFor(int fd, short events, const Deadline& deadline) {
    for (;;) {
        const int nMs = deadline.RemainingMs();
        if (nMs == 0) return ETIMEDOUT;
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, nMs);
        if (n > 0) return (p.revents & POLLNVAL) ? EBADF : 0;
        if (n < 0 && errno != EINTR) return errno;
    }
}

bool PeerIsTrusted(int fd) {
    ucred cred{};
    socklen_t nCred = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &nCred) != 0 || nCred != sizeof(cred))
        return false;
    return cred.uid == 0 || cred.uid == geteuid();
}

// SO_SNDTIMEO bounds connect() while the service's backlog is full; SO_RCVTIMEO
// bounds each blocking receive.
bool SetTimeout(int fd, int nOption, int nMs) {
    timeval tv{};
    tv.tv_sec = nMs / 1000;
    tv.tv_usec = (nMs % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, nOption, &tv, sizeof(tv)) == 0;
}

// A receive that starts with this much of the bound used up keeps the full timeout.
constexpr int TIMEOUT_SLACK_MS = 50;

thread_local bool t_bUnresponsive = false;

int Noted(int err) {
    if (err == ETIMEDOUT) t_bUnresponsive = true;
    return err;
}

}  // namespace

void BeginServiceCall() { t_bUnresponsive = false; }

bool ServiceUnresponsive() { return t_bUnresponsive; }

Deadline::Deadline(int nMilliseconds) : m_End(Now()) {
    m_End.tv_sec += nMilliseconds / 1000;
    m_End.tv_nsec += static_cast<long>(nMilliseconds % 1000) * NS_PER_MS;
    if (m_End.tv_nsec >= NS_PER_S) {
        m_End.tv_sec += 1;
        m_End.tv_nsec -= NS_PER_S;
    }
}

int Deadline::RemainingMs() const {
    const timespec now = Now();
    const long long nNs = (static_cast<long long>(m_End.tv_sec) - now.tv_sec) * NS_PER_S +
                          (m_End.tv_nsec - now.tv_nsec);
    if (nNs <= 0) return 0;
    return static_cast<int>((nNs + NS_PER_MS - 1) / NS_PER_MS);
}

int ConnectToService(const char* pszPath, const Deadline& deadline, int* pFd) {
    *pFd = -1;
    if (t_bUnresponsive) return ETIMEDOUT;
    sockaddr_un addr{};
    socklen_t nAddr = 0;
    if (!wire::MakeAbstractAddress(pszPath, &addr, &nAddr)) return EINVAL;

    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int err = 0;
    for (;;) {
        const int nMs = deadline.RemainingMs();
        if (nMs == 0) {
            err = ETIMEDOUT;
            break;
        }
        if (!SetTimeout(fd, SO_SNDTIMEO, nMs)) {
            err = errno;
            break;
        }
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), nAddr) == 0 || errno == EISCONN) {
            err = 0;
            break;
        }
        if (errno != EINTR) {
            // EAGAIN: the backlog stayed full for the whole bound.
            err = errno == EAGAIN ? ETIMEDOUT : errno;
            break;
        }
    }
    if (err == 0 && !PeerIsTrusted(fd)) err = EACCES;
    if (err == 0 && !SetTimeout(fd, SO_RCVTIMEO, SERVICE_TIMEOUT_MS)) err = errno;
    if (err != 0) {
        close(fd);
        return Noted(err);
    }
    *pFd = fd;
    return 0;
}

int SendMessage(int fd, iovec* pIov, std::size_t nIov, std::size_t nLength,
                const Deadline& deadline) {
    if (t_bUnresponsive) return ETIMEDOUT;
    msghdr msg{};
    msg.msg_iov = pIov;
    msg.msg_iovlen = nIov;
    for (;;) {
        const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n) == nLength ? 0 : EMSGSIZE;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        if (const int err = WaitFor(fd, POLLOUT, deadline)) return Noted(err);
    }
}

int ReceiveMessage(int fd, iovec* pIov, std::size_t nIov, bool bPeek, std::size_t* pnLength,
                   const Deadline& deadline) {
    *pnLength = 0;
    if (t_bUnresponsive) return ETIMEDOUT;
    msghdr msg{};
    msg.msg_iov = pIov;
    msg.msg_iovlen = nIov;
    // MSG_TRUNC makes the result the message's full length, so an oversized reply is
    // told from one that fits; no control buffer, so any passed descriptor is dropped.
    const int flags = MSG_TRUNC | (bPeek ? MSG_PEEK : 0);
    // The receive blocks under the socket's receive timeout, the whole bound, set at
    // connect: one system call per reply. When less is left (a slow send, a signal),
    // the timeout is lowered to what is left for this call and restored after it.
    bool bLowered = false;
    int err = 0;
    for (int nMs = deadline.RemainingMs();; nMs = deadline.RemainingMs()) {
        if (nMs == 0) {
            err = ETIMEDOUT;
            break;
        }
        if (nMs < SERVICE_TIMEOUT_MS - TIMEOUT_SLACK_MS) {
            if (!SetTimeout(fd, SO_RCVTIMEO, nMs)) {
                err = errno;
                break;
            }
            bLowered = true;
        }
        const ssize_t n = recvmsg(fd, &msg, flags);
        if (n >= 0) {
            *pnLength = static_cast<std::size_t>(n);
            break;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            err = ETIMEDOUT;
            break;
        }
        if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    if (bLowered) SetTimeout(fd, SO_RCVTIMEO, SERVICE_TIMEOUT_MS);
    return Noted(err);
}

}  // namespace usbbridge::linux_platform
