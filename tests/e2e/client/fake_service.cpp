/*
 * Plays the service's end of the socket protocol: the constructor binds the listeners and starts
 * one thread, whose poll loop accepts connections, takes one message at a time and answers it from
 * a stored reply or as the test's handler decides. The loop and the test threads share the
 * recorded messages, the handler and the connection count under one recursive lock, and the loop's
 * changes to them wake WaitUntil. The descriptor lists belong to the thread while it runs, so Stop
 * joins it before closing them. A forked variant runs the same class as another user and passes
 * its board paths back through a pipe.
 */
#include "fake_service.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>

namespace usbbridge::e2e {

namespace {

constexpr char CLASS_SUFFIX[] = "/d3a14581-fdda-4402-b5f9-8373ebc54ddb";

// Appends v with its lowest byte first: 0x01020304 becomes 04 03 02 01.
void PutU32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Binds a listening SOCK_SEQPACKET socket to the abstract address "\0name".
int Listen(const std::string& name, std::string* pError) {
    // SOCK_SEQPACKET keeps message boundaries, so one recv yields one whole request and nothing
    // has to be reassembled.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *pError = "socket: " + std::string(std::strerror(errno));
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Byte 0 of sun_path stays zero, which marks the address as abstract; the name must fit in the
    // bytes after it.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // Every byte within the length belongs to an abstract name, so the length must stop at its
    // last character. Passing sizeof addr would bind a different name, padded with zeros.
    const auto nAddr = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), nAddr) != 0 || listen(fd, 16) != 0) {
        *pError = "bind @" + name + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Together with the pid, keeps board addresses distinct between instances in one process and
// between processes.
std::atomic<int> g_nInstance{0};

}  // namespace

Bytes SuccessReply(const Bytes& request) {
    if (request.empty()) return {};
    switch (request[0]) {
        case 0x01: {
            // The count covers what follows the type byte: 01 AA BB is answered with 01 00 02 00
            // 00 00.
            Bytes reply{0x01, 0x00};
            PutU32(reply, static_cast<std::uint32_t>(request.size() - 1));
            return reply;
        }
        case 0x02:
            return {0x02, 0x00};
        case 0x03:
            return {0x03, 0x00};
        default:
            // An unknown type is echoed with status 1, the failure.
            return {request[0], 0x01};
    }
}

// Each path ends in a zero byte after the count: "@a" alone gives 10 00 01 00 00 00 40 61 00.
Bytes EnumerateReply(const std::vector<std::string>& paths) {
    Bytes reply{0x10, 0x00};
    PutU32(reply, static_cast<std::uint32_t>(paths.size()));
    for (const std::string& p : paths) {
        reply.insert(reply.end(), p.begin(), p.end());
        reply.push_back(0);
    }
    return reply;
}

FakeService::FakeService(int nBoards, bool bServiceAddress, const std::string& servicePrefix)
    : m_Buffer(70000) {
    const std::string prefix = "usbbridge-e2e/" + std::to_string(getpid()) + "/" +
                               std::to_string(g_nInstance++) + "/board";
    // The listed paths carry a leading "@", which is cut off again before Listen, where a zero
    // byte takes its place.
    for (int i = 0; i < nBoards; ++i) m_Paths.push_back("@" + prefix + std::to_string(i));
    m_EnumerateReply = EnumerateReply(m_Paths);

    if (pipe2(m_WakePipe, O_CLOEXEC) != 0) {
        m_strError = "pipe2 failed";
        return;
    }
    if (bServiceAddress &&
        (m_nServiceFd = Listen(servicePrefix.substr(1) + CLASS_SUFFIX, &m_strError)) < 0)
        return;
    for (const std::string& p : m_Paths) {
        const int fd = Listen(p.substr(1), &m_strError);
        // An early return leaves the reason in m_strError and no thread; Stop still closes
        // whatever was bound.
        if (fd < 0) return;
        m_BoardFds.push_back(fd);
    }
    // Started last, because Run reads the descriptor lists without the lock.
    m_Thread = std::thread([this] { Run(); });
}

FakeService::~FakeService() {
    // Must precede closing the pipe, which the thread polls.
    Stop();
    for (int fd : m_WakePipe)
        if (fd >= 0) close(fd);
}

// May be called again, or after a Vanish: the lists are then empty and the service descriptor is
// -1, so nothing is closed twice.
void FakeService::Stop() {
    if (m_Thread.joinable()) {
        const char c = 0;
        // The poll has no timeout, so this byte is what makes the thread return.
        [[maybe_unused]] ssize_t n = write(m_WakePipe[1], &c, 1);
        m_Thread.join();
    }
    for (Connection& c : m_Connections) close(c.fd);
    m_Connections.clear();
    for (int fd : m_BoardFds) close(fd);
    m_BoardFds.clear();
    if (m_nServiceFd >= 0) close(m_nServiceFd);
    m_nServiceFd = -1;
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_nOpenBoardConnections = 0;
    m_bStopped = true;
    m_Changed.notify_all();
}

void FakeService::SetLongerRequest(LongerRequest what) {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Longer = what;
}

void FakeService::SetEnumerateReply(Bytes reply) {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_EnumerateReply = std::move(reply);
}

void FakeService::SetHandler(std::function<Action(const Request&)> handler) {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_Handler = std::move(handler);
}

std::vector<Request> FakeService::Requests() const {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    return m_Requests;
}

std::vector<Bytes> FakeService::Enumerations() const {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    return m_Enumerations;
}

int FakeService::OpenBoardConnections() const {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    return m_nOpenBoardConnections;
}

// pred runs with the lock held, and the accessors lock it again, hence the recursive mutex. The
// wait releases the lock so that the service thread can make progress.
bool FakeService::WaitUntil(const std::function<bool()>& pred) const {
    std::unique_lock<std::recursive_mutex> lock(m_Lock);
    return m_Changed.wait_for(lock, std::chrono::seconds(60), pred);
}

void FakeService::Run() {
    for (;;) {
        // Rebuilt each round in a fixed order: wake pipe, service address if bound, boards,
        // connections. The index arithmetic below relies on it.
        std::vector<pollfd> fds;
        fds.push_back({m_WakePipe[0], POLLIN, 0});
        if (m_nServiceFd >= 0) fds.push_back({m_nServiceFd, POLLIN, 0});
        for (int fd : m_BoardFds) fds.push_back({fd, POLLIN, 0});
        const std::size_t nListeners = fds.size();
        for (const Connection& c : m_Connections) fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) return;

        // New connections: index 1 is the service address when it is bound.
        for (std::size_t i = 1; i < nListeners; ++i) {
            if (!fds[i].revents) continue;
            const int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // With the service address bound, index 1 gives -1 and index 2 gives board 0; without
            // it, index 1 gives board 0.
            const int nBoard = static_cast<int>(i - 1) - (m_nServiceFd >= 0 ? 1 : 0);
            std::lock_guard<std::recursive_mutex> lock(m_Lock);
            m_Connections.push_back({fd, nBoard, m_nNextId});
            if (nBoard >= 0) ++m_nOpenBoardConnections;
            ++m_nNextId;
            m_Changed.notify_all();
        }

        // Requests, and connections the client closed.
        std::vector<int> closing;
        // Connections accepted above were appended behind the polled ones, so the index still
        // matches; they are polled from the next round on.
        for (std::size_t i = nListeners; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            Connection& c = m_Connections[i - nListeners];
            bool bClose = false, bVanish = false;
            Serve(c, &bClose, &bVanish);
            if (bVanish) {
                std::lock_guard<std::recursive_mutex> lock(m_Lock);
                for (Connection& each : m_Connections) close(each.fd);
                m_Connections.clear();
                m_nOpenBoardConnections = 0;
                for (int fd : m_BoardFds) close(fd);
                m_BoardFds.clear();
                if (m_nServiceFd >= 0) close(m_nServiceFd);
                m_nServiceFd = -1;
                m_bStopped = true;
                m_Changed.notify_all();
                return;
            }
            // Only noted here, since erasing now would shift the entries this loop still indexes.
            if (bClose) closing.push_back(c.nId);
        }
        for (int nId : closing) {
            std::lock_guard<std::recursive_mutex> lock(m_Lock);
            for (auto it = m_Connections.begin(); it != m_Connections.end(); ++it) {
                if (it->nId != nId) continue;
                close(it->fd);
                if (it->nBoard >= 0) --m_nOpenBoardConnections;
                m_Connections.erase(it);
                break;
            }
            m_Changed.notify_all();
        }
    }
}

void FakeService::Serve(Connection& c, bool* pClose, bool* pVanish) {
    // MSG_DONTWAIT keeps a wakeup without data from blocking the thread that serves every
    // connection.
    const ssize_t n = recv(c.fd, m_Buffer.data(), m_Buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {  // the client hung up (an empty message counts as that too)
        *pClose = true;
        return;
    }
    Bytes message(m_Buffer.begin(), m_Buffer.begin() + n);

    if (c.nBoard < 0) {
        Bytes reply;
        {
            std::lock_guard<std::recursive_mutex> lock(m_Lock);
            m_Enumerations.push_back(message);
            reply = m_EnumerateReply;
            // Status 1 followed by a count of zero.
            if (message.size() != 17 && m_Longer == LongerRequest::Fail)
                reply = {0x10, 0x01, 0, 0, 0, 0};
            if (message.size() != 17 && m_Longer == LongerRequest::Close) *pClose = true;
            m_Changed.notify_all();
        }
        if (*pClose) return;
        // MSG_NOSIGNAL turns a client that has already gone into an error return instead of a
        // SIGPIPE that could end the test process.
        send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        return;
    }

    Request request{c.nBoard, c.nId, std::move(message)};
    std::function<Action(const Request&)> handler;
    {
        std::lock_guard<std::recursive_mutex> lock(m_Lock);
        // Recorded before the handler runs, so a test can wait for a request that is never
        // answered.
        m_Requests.push_back(request);
        // Copied so that the handler runs without the lock and test threads can use the accessors
        // meanwhile. A handler that blocks still holds up all other connections.
        handler = m_Handler;
        m_Changed.notify_all();
    }
    const Action action = handler ? handler(request) : Reply(SuccessReply(request.bytes));
    switch (action.kind) {
        case Action::Reply:
            send(c.fd, action.bytes.data(), action.bytes.size(), MSG_NOSIGNAL);
            break;
        case Action::Hold:
            break;
        case Action::Close:
            *pClose = true;
            break;
        case Action::Vanish:
            *pVanish = true;
            break;
    }
}

pid_t StartServiceInChild(uid_t uid, int nBoards, std::vector<std::string>* pBoards) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        close(ready[0]);
        close(ready[1]);
        return -1;
    }
    if (pid == 0) {
        close(ready[0]);
        // Drop to the user first: the peer credentials are those of the listener.
        if (uid != geteuid() &&
            (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
            _exit(2);
        FakeService service(nBoards);
        // The report is one line per path and then an empty line; a leading "!" tells the parent
        // that binding failed.
        std::string text = service.Error().empty() ? "" : "!";
        for (const std::string& p : service.BoardPaths()) text += p + "\n";
        text += "\n";
        if (write(ready[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            _exit(3);
        for (;;) pause();
    }
    // Without this the parent would hold a write end itself, and the read below would never see
    // end of file if the child exited early.
    close(ready[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(ready[0], buf, sizeof(buf))) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\n\n") == 0) break;
        // With no boards the report is the empty line alone, too short for the test above.
        if (text == "\n") break;
    }
    close(ready[0]);
    if (text.empty() || text[0] == '!') {
        StopChild(pid);
        return -1;
    }
    pBoards->clear();
    std::size_t at = 0;
    // Stops at the empty line, where nl equals at: "@a\n@b\n\n" yields "@a" and "@b", then ends at
    // index 6.
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos && nl > at; at = nl + 1)
        pBoards->push_back(text.substr(at, nl - at));
    return pid;
}

void StopChild(pid_t pid) {
    // Covers the -1 of a failed start; kill would take 0 or -1 as a whole group of processes.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int status = 0;
    // Reaps the child so that no zombie stays, and waits again if a signal interrupts.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

uid_t NobodyUid() {
    const passwd* pw = getpwnam("nobody");
    // The fixed number serves where the user database has no such entry.
    return pw != nullptr ? pw->pw_uid : 65534;
}

}  // namespace usbbridge::e2e
