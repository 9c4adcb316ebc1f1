// The ui's socket seam over BSD sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "net.h"
#include "text/shown_text.h"

// POSIX leaves this declaration to the program; OpenBrowser passes it on as the child's
// environment.
extern char** environ;

namespace usbbridge::ui {

bool NetStartUp(std::string*) {
    // A peer that goes away mid-answer is a failed send, not a SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

Socket Listen(const std::string& address, int* pPort, std::string* pError) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    // Both pointers view one zeroed buffer. The family sits at the same place in either layout, so
    // ss_family tells later which view applies.
    auto* p4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* p6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &p4->sin_addr) == 1) {
        p4->sin_family = AF_INET;
        p4->sin_port = htons(static_cast<std::uint16_t>(*pPort));
        length = sizeof *p4;
    } else if (inet_pton(AF_INET6, address.c_str(), &p6->sin6_addr) == 1) {
        p6->sin6_family = AF_INET6;
        p6->sin6_port = htons(static_cast<std::uint16_t>(*pPort));
        length = sizeof *p6;
    } else {
        *pError = wire::QuotedText(address) + " is not a numeric IPv4 or IPv6 address";
        return kNoSocket;
    }
    const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *pError = std::strerror(errno);
        return kNoSocket;
    }
    const int one = 1;
    // Lets a restarted server bind its port while connections of the last run linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 64) != 0) {
        *pError = std::strerror(errno);
        // Only after the message is built, since close may change errno.
        close(fd);
        return kNoSocket;
    }
    socklen_t got = sizeof storage;
    // For port 0 the kernel chose a number at bind, say 40123; this call is how it is learned.
    getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &got);
    *pPort = ntohs(storage.ss_family == AF_INET ? p4->sin_port : p6->sin6_port);
    return fd;
}

Socket Accept(Socket listener, int nTimeoutMs) {
    for (;;) {
        const int fd = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A signal, or a client gone before it was accepted, says nothing about the listener,
            // so the wait goes on.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return kNoSocket;
        }
        // 10500 ms becomes 10 s and 500000 us. The limit holds for each single recv or send, not
        // for a whole request, and 0 would mean no limit.
        timeval tv{nTimeoutMs / 1000, (nTimeoutMs % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        const int one = 1;
        // Small pieces, such as streamed events, go out at once instead of waiting for earlier
        // ones to be acknowledged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }
}

long Receive(Socket s, char* pBuffer, std::size_t nSize) {
    for (;;) {
        const ssize_t n = recv(static_cast<int>(s), pBuffer, nSize, 0);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : static_cast<long>(n);
    }
}

int WaitReadable(Socket s, int nTimeoutMs) {
    pollfd p{static_cast<int>(s), POLLIN, 0};
    for (;;) {
        const int n = poll(&p, 1, nTimeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // A hang-up or socket error also wakes poll and counts as readable; the Receive that
        // follows returns at once and tells which it was.
        return n == 0 ? 0 : 1;
    }
}

bool SendAll(Socket s, const char* pData, std::size_t nSize) {
    while (nSize > 0) {
        // send may take only part: of 1000 bytes it takes 600, and the next round offers the other
        // 400. A send that times out ends in false like a lost peer.
        const ssize_t n = send(static_cast<int>(s), pData, nSize, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pData += n;
        nSize -= static_cast<std::size_t>(n);
    }
    return true;
}

// The descriptor stays taken until Close, so its number cannot pass to a new connection while a
// thread still uses it.
void ShutDown(Socket s) { shutdown(static_cast<int>(s), SHUT_RDWR); }

void Close(Socket s) {
    ShutDown(s);
    close(static_cast<int>(s));
}

bool IsLoopback(const std::string& address) {
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, address.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    return inet_pton(AF_INET6, address.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

std::string TemporaryPath(const std::string& tag) {
    const char* pszDir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. Only a name is made here, no file.
    return std::string(pszDir && *pszDir ? pszDir : "/tmp") + "/usbbridge-" + tag;
}

bool WritePrivateFile(const std::string& path, const std::string& text, std::string* pError) {
    // O_EXCL: a name planted in a shared folder (a link elsewhere) is not followed.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *pError = std::strerror(errno);
        return false;
    }
    std::size_t nDone = 0;
    while (nDone < text.size()) {
        const ssize_t n = write(fd, text.data() + nDone, text.size() - nDone);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *pError = std::strerror(errno);
            close(fd);
            // No half-written file stays behind, and the same name can be created again.
            unlink(path.c_str());
            return false;
        }
        nDone += static_cast<std::size_t>(n);
    }
    // close can report a write that failed late; the comma expression then fills *pError and
    // yields false.
    return close(fd) == 0 || (*pError = std::strerror(errno), false);
}

bool OpenBrowser(const std::string& target) {
    // The target is passed as one argument with no shell between, so an & in a URL needs no
    // quoting.
    char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(target.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    // Waiting reaps the child and shows whether xdg-open itself succeeded, not just that it
    // started.
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// The signal handler's one action: a byte into a pipe that WaitForInterrupt reads, so
// that any thread may take the signal and the waiting thread sleeps until then.
int g_interruptPipe[2] = {-1, -1};

extern "C" void OnInterrupt(int) {
    // The handler can run between a failed call and the reading of its errno, so write must leave
    // no trace there.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(g_interruptPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void CatchInterrupts() {
    // The pipe comes before the handlers that write to it, and a second call reuses it.
    // Non-blocking, so a full pipe cannot hang the handler; its unread bytes wake the waiter
    // anyway.
    if (g_interruptPipe[0] < 0 && pipe2(g_interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void WaitForInterrupt() {
    // Without the pipe no handler was set: the signal ends the process itself.
    while (g_interruptPipe[0] < 0) pause();
    pollfd p{g_interruptPipe[0], POLLIN, 0};
    // SA_RESTART does not resume poll, hence the loop. The byte is never read: a signal that came
    // before the wait still counts, and later calls return at once.
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

}  // namespace usbbridge::ui
