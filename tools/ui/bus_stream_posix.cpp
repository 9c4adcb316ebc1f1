// The bus stream's reader on Linux: the service's administrative address, watch.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "bus_stream.h"
#include "text/shown_text.h"
#include "wire/abstract_socket.h"
#include "wire/service_address.h"

namespace usbbridge::ui {

namespace {

constexpr int RETRY_MS = 1000;
constexpr int REPLY_MS = 10000;

}  // namespace

struct BusWatch::Thread {
    // Written once, to stop, and not read afterwards: it stays readable, so every later Wait
    // returns false at once.
    int stopFd = ::eventfd(0, EFD_CLOEXEC);
    std::thread thread;

    // The order matters: the write wakes the thread from any Wait, the join lets it finish, and
    // only then is the descriptor it polls closed.
    ~Thread() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stopFd, &one, sizeof(one));
        if (thread.joinable()) thread.join();
        if (stopFd >= 0) ::close(stopFd);
    }
    // Waits for fd to be readable (or only for the time, with fd -1); false when
    // stopping.
    bool Wait(int fd, int nTimeoutMs) const {
        // With fd -1 only the first entry is polled, which makes this a pause that a stop can cut
        // short.
        pollfd fds[2] = {{stopFd, POLLIN, 0}, {fd, POLLIN, 0}};
        while (::poll(fds, fd >= 0 ? 2 : 1, nTimeoutMs) < 0 && errno == EINTR) {
        }
        // A timeout also gives true, so the caller must not take true to mean that fd has data. A
        // stop wins when both are ready.
        return fds[0].revents == 0;
    }
};

BusWatch::BusWatch(EventHub& hub) : m_hub(hub), m_pThread(std::make_unique<Thread>()) {
    // Set without the lock, as no other thread exists yet.
    m_status = Json{{"state", "starting"}, {"text", "connecting to the service's bus stream"}};
    const std::string prefix = wire::PrefixFromEnvironment(std::getenv(wire::NAMESPACE_VARIABLE));
    const std::string address = prefix + "/admin";
    const std::string shown = wire::ShownText(address);
    if (m_pThread->stopFd < 0) {
        m_status = Json{{"state", "unavailable"},
                        {"text", "no bus stream: the ui could not make its thread's event"}};
        return;
    }
    try {
        // The thread uses t and not m_pThread, because reset() empties that pointer before it
        // destroys the Thread that waits for this code to end.
        m_pThread->thread = std::thread([this, &t = *m_pThread, address, shown] {
            std::vector<char> buffer(64 * 1024);
            do {
                sockaddr_un addr;
                socklen_t nAddr = 0;
                if (!wire::MakeAbstractAddress(address.c_str(), &addr, &nAddr)) {
                    SetStatus("unavailable", "no bus stream: " + shown + " is no address");
                    // The address stays the same for the life of the thread, so another try could
                    // not succeed.
                    return;
                }
                const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
                ucred cred{};
                socklen_t nCred = sizeof(cred);
                // Each branch is reached only when the steps before it succeeded: the peer's user
                // is checked before "watch" is sent or anything is read. Every branch falls
                // through to the close below, then to the pause before the next try.
                if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), nAddr) != 0) {
                    SetStatus("unavailable",
                              "no bus stream: no service answers at " + shown +
                                  " (a remote service, or none running); the live log still "
                                  "shows this page's own calls");
                } else if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &nCred) != 0 ||
                           (cred.uid != 0 && cred.uid != ::geteuid())) {
                    // The library talks only to root's service or this user's: so does this.
                    SetStatus("unavailable", "no bus stream: the service at " + shown +
                                                 " runs as another user (uid " +
                                                 std::to_string(cred.uid) + ")");
                } else if (::send(fd, "watch", 5, MSG_NOSIGNAL) == 5 && t.Wait(fd, REPLY_MS)) {
                    // Not waited for past the reply's time: a service that says nothing.
                    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                    // If the wait ran out, recv fails at once with n = -1 and the reply is empty,
                    // which ends in "did not answer" below.
                    const std::string reply(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
                    if (reply.rfind("ok", 0) == 0) {
                        SetStatus("watching",
                                  "every session's messages on the boards of the "
                                  "service at " +
                                      shown);
                        ssize_t got = 0;
                        // SOCK_SEQPACKET keeps packet boundaries, so each recv takes one packet
                        // and each packet becomes one "bus" event. There is no time limit here,
                        // since quiet boards send nothing; a service that closes makes recv return
                        // 0, which ends the loop.
                        while (t.Wait(fd, -1) &&
                               (got = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0) {
                            Json messages = ParseLines(
                                std::string_view(buffer.data(), static_cast<std::size_t>(got)));
                            m_hub.Publish("bus", tool::JsonText(Json{{"messages", messages}}));
                        }
                        SetStatus("unavailable",
                                  "the service ended the bus stream; connecting "
                                  "again");
                    } else if (reply.rfind("error unknown command", 0) == 0) {
                        // Tested before the general "error " prefix, which would match this reply
                        // too.
                        SetStatus("unavailable", "no bus stream: the service at " + shown +
                                                     " is older than the bus stream (it knows no "
                                                     "'watch')");
                    } else if (reply.rfind("error ", 0) == 0) {
                        SetStatus("unavailable", "no bus stream: the service says: " +
                                                     wire::ShownText(reply.substr(6)));
                    } else {
                        SetStatus("unavailable", "no bus stream: the service did not answer");
                    }
                } else {
                    SetStatus("unavailable", "no bus stream: the service did not answer");
                }
                // Closed on each round, before the pause, so that retrying does not pile up
                // descriptors.
                if (fd >= 0) ::close(fd);
            } while (t.Wait(-1, RETRY_MS));
        });
    } catch (const std::system_error&) {
        // No thread runs in this case, so m_status needs no lock and keeps this text.
        m_status = Json{{"state", "unavailable"},
                        {"text", "no bus stream: the ui could not start its thread"}};
    }
}

// Joins the reader while m_mutex, m_status and the hub reference it uses still exist. The hub must
// therefore outlive this object.
BusWatch::~BusWatch() { m_pThread.reset(); }

}  // namespace usbbridge::ui
