#include "service/server.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "service/boards/i2c/i2c_board.h"
#include "service/boards/sim_board.h"
#include "text/shown_text.h"
#include "wire/abstract_socket.h"
#include "wire/driver_contract.h"
#include "wire/service_address.h"
#include "wire/service_protocol.h"

namespace usbbridge::service {

namespace {

constexpr std::size_t MAX_CONNECTIONS = 1024;
constexpr std::size_t MAX_BOARDS = 256;
// A board's listener queues at most one connection (the kernel's queue holds one more
// than the backlog): the acceptor takes that connection's session before it accepts
// it, so that a connect that completed is never refused for want of a session.
constexpr int BOARD_BACKLOG = 0;

// Sends one message. The sockets are SOCK_SEQPACKET, so a message goes out whole or not at all: a
// short count is a failure, not a remainder to send.
bool SendAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (true) {
        const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent) == n;
        // An interrupted send has sent nothing, so the whole message is tried again.
        if (errno != EINTR) return false;
    }
}

// Who holds a taken address, as " by uid U (NAME), pid P": the credentials of its
// listener, where it takes a connection; empty where it does not.
std::string HolderOf(const sockaddr_un& addr, socklen_t nAddr) {
    for (const int type : {SOCK_SEQPACKET, SOCK_STREAM}) {
        const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return {};
        ucred cred{};
        socklen_t n = sizeof(cred);
        const bool bKnown = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), nAddr) == 0 &&
                            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &n) == 0 &&
                            n == sizeof(cred);
        ::close(fd);
        if (!bKnown) continue;
        char buffer[4096];
        passwd entry{};
        passwd* pEntry = nullptr;
        const bool bNamed =
            ::getpwuid_r(cred.uid, &entry, buffer, sizeof(buffer), &pEntry) == 0 && pEntry;
        return " by uid " + std::to_string(cred.uid) +
               (bNamed ? " (" + wire::ShownText(pEntry->pw_name) + ")" : std::string()) + ", pid " +
               std::to_string(cred.pid);
    }
    return {};
}

}  // namespace

std::string ServiceAddressFor(const std::string& strPrefix) {
    return strPrefix + wire::CLASS_SUFFIX;
}

// The prefix "@usbbridge" gives "@usbbridge/admin".
std::string AdminAddressFor(const std::string& strPrefix) { return strPrefix + "/admin"; }

// On a failure the half-built server is simply dropped: its destructor closes what was opened so
// far, and Stop copes with a missing thread and a missing wake descriptor.
std::unique_ptr<Server> Server::Start(const ServerOptions& options, std::string* pError) {
    std::unique_ptr<Server> pServer(new Server());
    pServer->m_options = options;
    pServer->m_strServiceAddress = ServiceAddressFor(options.strPrefix);
    pServer->m_strAdminAddress = AdminAddressFor(options.strPrefix);
    if (options.bAllowGroup) {
        // Named in the words a refused peer gets; the number when the name is unknown.
        char buffer[4096];
        group entry{};
        group* pEntry = nullptr;
        pServer->m_strGroupName =
            ::getgrgid_r(options.group, &entry, buffer, sizeof(buffer), &pEntry) == 0 && pEntry
                ? std::string(pEntry->gr_name)
                : std::to_string(options.group);
    }
    // The fixed addresses are taken before any board is opened, so a second service under the same
    // prefix fails here and does not touch an adapter the first one may be using.
    if (!pServer->Listen(pServer->m_strServiceAddress, &pServer->m_serviceFd, pError))
        return nullptr;
    if (!pServer->Listen(pServer->m_strAdminAddress, &pServer->m_adminFd, pError)) return nullptr;
    // No acceptor runs yet, so the wake in AddBoard does nothing; the acceptor finds these boards
    // when it builds its first list.
    for (const BoardConfig& config : options.boards) {
        BoardInfo info;
        if (!pServer->AddBoard(config, &info, pError)) return nullptr;
    }
    // Non-blocking, so that the acceptor's read can never leave it waiting with clients in the
    // queue.
    pServer->m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (pServer->m_wakeFd < 0) {
        if (pError) *pError = std::string("eventfd: ") + std::strerror(errno);
        return nullptr;
    }
    try {
        // Started last, when the listeners, the boards and the wake descriptor it reads are all in
        // place.
        pServer->m_acceptor = std::thread(&Server::AcceptLoop, pServer.get());
    } catch (const std::system_error& e) {
        if (pError) *pError = std::string("cannot start a thread: ") + e.what();
        return nullptr;
    }
    return pServer;
}

Server::~Server() {
    // Stop comes first: after it neither the acceptor nor a connection thread is left that could
    // use the descriptors closed below.
    Stop();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& pBoard : m_boards)
        if (pBoard->listenFd >= 0) ::close(pBoard->listenFd);
    // These are listeners of removed boards that were queued after the acceptor's last pass.
    for (int fd : m_listenersToClose) ::close(fd);
    if (m_serviceFd >= 0) ::close(m_serviceFd);
    if (m_adminFd >= 0) ::close(m_adminFd);
    if (m_wakeFd >= 0) ::close(m_wakeFd);
}

void Server::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex before the acceptor is joined, so a connection accepted meanwhile is
        // closed in Accept and not registered.
        m_bStopping = true;
    }
    WakeAcceptor();
    // From here no connection can be added, so the shutdown below reaches all that are left. The
    // joinable test also lets Stop be called a second time.
    if (m_acceptor.joinable()) m_acceptor.join();
    std::unique_lock<std::mutex> lock(m_mutex);
    // Shutting down ends a thread's recvmsg or its wait for a release. The descriptor is not
    // closed here, because the connection's own thread does that.
    for (Connection* c : m_connections) ::shutdown(c->fd, SHUT_RDWR);
    // The wait gives up the mutex, which the leaving threads need to remove themselves and count
    // down.
    m_changed.wait(lock, [this] { return m_nActive == 0; });
}

void Server::Log(const std::string& strMessage) const {
    if (m_options.log) m_options.log(strMessage);
}

bool Server::Listen(const std::string& strAddress, int* pFd, std::string* pError, int nBacklog) {
    sockaddr_un addr;
    socklen_t nAddr = 0;
    if (strAddress.size() > wire::MAX_DEVICE_PATH ||
        !wire::MakeAbstractAddress(strAddress.c_str(), &addr, &nAddr)) {
        if (pError) *pError = "address " + strAddress + " is not a valid abstract address";
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        if (pError) *pError = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), nAddr) != 0) {
        const int err = errno;
        ::close(fd);
        if (pError) {
            *pError = err == EADDRINUSE
                          ? "address " + strAddress + " is taken" + HolderOf(addr, nAddr) +
                                " (is another usbbridged running?)"
                          : "cannot bind " + strAddress + ": " + std::strerror(err);
        }
        return false;
    }
    if (::listen(fd, nBacklog) != 0) {
        const int err = errno;
        ::close(fd);
        if (pError) *pError = "cannot listen on " + strAddress + ": " + std::strerror(err);
        return false;
    }
    *pFd = fd;
    return true;
}

void Server::WakeAcceptor() {
    // There is nothing to wake while Start is still adding boards.
    if (m_wakeFd < 0) return;
    const std::uint64_t one = 1;
    // The result can be ignored: a full counter makes the write fail, but the descriptor is then
    // readable already. Several wakes before one read count as one.
    [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof(one));
}

std::vector<Server::BoardInfo> Server::Boards() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<BoardInfo> boards;
    for (const auto& pBoard : m_boards) {
        const auto n = static_cast<std::size_t>(
            std::count_if(m_connections.begin(), m_connections.end(),
                          [&](const Connection* c) { return c->pBoard == pBoard; }));
        boards.push_back(
            {pBoard->strSerial, pBoard->strPath, wire::ShownPath(pBoard->pBackend->Describe()), n});
    }
    return boards;
}

bool Server::AddBoard(const BoardConfig& config, BoardInfo* pInfo, std::string* pError) {
    std::string strError;
    std::unique_ptr<IBoardBackend> pBackend;
    i2c::I2cBoard* pI2c = nullptr;
    std::string strSerial;  // an I2C board's, taken before its adapter is claimed
    if (config.bI2c) {
        {
            // Named by its adapter, the same from run to run; a serial of this run is
            // never given again, so that no path serves two boards.
            std::lock_guard<std::mutex> lock(m_mutex);
            const std::string base = i2c::BoardSerial(config.strI2cSelector, config.adapter);
            strSerial = base;
            for (unsigned n = 2; m_i2cSerials.count(strSerial) != 0; ++n)
                strSerial = base + "-" + std::to_string(n);
            m_i2cSerials.insert(strSerial);
        }
        auto pAdapter = i2c::I2cBoard::Open(config.strI2cSelector, config.adapter, m_pClaims,
                                            strSerial, &strError);
        pI2c = pAdapter.get();
        pBackend = std::move(pAdapter);
    } else {
        pBackend = SimulatedBoard::Create(config.devices, config.strDevices,
                                          m_options.bRealTimeClock, &strError);
    }
    if (!pBackend) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_i2cSerials.erase(strSerial);
        if (pError) *pError = "board " + wire::ShownPath(config.strDevices) + ": " + strError;
        return false;
    }
    auto pBoard = std::make_shared<Board>();
    // The words of --board and --admin add, shown fit for a terminal wherever they go.
    pBoard->strDevices = wire::ShownPath(pBackend->Describe());
    pBoard->pBackend = std::move(pBackend);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto fail = [&](std::string why) {
            m_i2cSerials.erase(strSerial);
            if (pError) *pError = std::move(why);
            return false;
        };
        if (m_bStopping || m_boards.size() >= MAX_BOARDS)
            return fail(m_bStopping ? "the service is stopping" : "too many boards");
        // Serial numbers only count up, so a path is never used for a second board.
        if (strSerial.empty()) {
            char serial[16];
            std::snprintf(serial, sizeof(serial), "SIM%04u", m_nNextSerial++);
            strSerial = serial;
        }
        pBoard->strSerial = strSerial;
        pBoard->strPath = m_options.strPrefix + "/board/" + strSerial;
        if (m_options.bVerbose && pBoard->pBackend->Simulation() != nullptr) {
            pBoard->pBackend->Simulation()->SetLog(
                [this, strSerial = pBoard->strSerial](const std::string& strMessage) {
                    Log("board " + strSerial + ": " + strMessage);
                });
        }
        if (pI2c != nullptr) {
            pI2c->SetLog([this, strSerial = pBoard->strSerial](const std::string& strMessage) {
                Log("board " + strSerial + ": " + strMessage);
            });
        }
        if (!Listen(pBoard->strPath, &pBoard->listenFd, &strError, BOARD_BACKLOG))
            return fail(strError);
        CaptureBoard(*pBoard, static_cast<std::uint8_t>(++m_nBoardsAdded & 0x7F));
        m_boards.push_back(pBoard);
    }
    WakeAcceptor();
    *pInfo = {pBoard->strSerial, pBoard->strPath, pBoard->strDevices, 0};
    Log("board " + pBoard->strSerial + " at " + pBoard->strPath + ": " + pBoard->strDevices);
    if (pI2c != nullptr && pI2c->Away())
        Log("board " + pBoard->strSerial + ": no I2C adapter's name matches \"" +
            wire::ShownText(config.strI2cSelector) + "\" yet; served once one appears");
    return true;
}

// Finds a board by serial, path or position in the list. A position shifts when an earlier board
// is removed, while serial and path stay. The shared pointer returned keeps the board alive even
// if it is removed right afterwards.
std::shared_ptr<Server::Board> Server::FindBoard(const std::string& strBoard,
                                                 std::string* pError) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (std::size_t i = 0; i < m_boards.size(); ++i) {
        const auto& pBoard = m_boards[i];
        if (pBoard->strSerial == strBoard || pBoard->strPath == strBoard ||
            std::to_string(i) == strBoard)
            return pBoard;
    }
    if (pError) *pError = "no board " + wire::ShownText(strBoard);
    return nullptr;
}

bool Server::RemoveBoard(const std::string& strBoard, std::string* pError) {
    auto pBoard = FindBoard(strBoard, pError);
    if (!pBoard) return false;
    std::unique_lock<std::mutex> lock(m_mutex);
    // Looked up again because FindBoard gave up the mutex: of two removals that found the same
    // board, the second ends here.
    const auto it = std::find(m_boards.begin(), m_boards.end(), pBoard);
    if (it == m_boards.end()) {
        if (pError) *pError = "no board " + wire::ShownText(strBoard);
        return false;
    }
    m_boards.erase(it);
    // The acceptor polls the listener, so it closes it; wait until it has, so that
    // the path refuses connections when this returns.
    m_listenersToClose.push_back(pBoard->listenFd);
    // Marks the descriptor as handed over, so ListenAgain skips a board that was waiting to be
    // reopened and the listener is not closed twice.
    pBoard->listenFd = -1;
    lock.unlock();
    WakeAcceptor();
    lock.lock();
    // The stopping flag has to end the wait too, since an acceptor that has left its loop empties
    // the queue no more.
    m_changed.wait(lock, [this] { return m_listenersToClose.empty() || m_bStopping; });
    // Done after the listener is closed. The acceptor registers a connection before it gets round
    // to closing listeners, so every connection still taken on this one is in the list by now.
    for (Connection* c : m_connections)
        if (c->pBoard == pBoard) ::shutdown(c->fd, SHUT_RDWR);
    lock.unlock();
    CaptureRemoved(*pBoard);
    Log("board " + pBoard->strSerial + " removed");
    return true;
}

// Each round closes retired listeners, reopens boards, builds the poll list from the current
// boards and then waits. Descriptors are closed only between polls, so a number that is being
// polled cannot be reused for something else.
void Server::AcceptLoop() {
    struct Listener {
        int fd;
        Kind kind;
        // Keeps the board alive through the round, even if it is removed while the poll is
        // waiting.
        std::shared_ptr<Board> pBoard;
    };
    std::vector<Listener> listeners;
    std::vector<pollfd> fds;
    while (true) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (int fd : m_listenersToClose) ::close(fd);
            if (!m_listenersToClose.empty()) {
                m_listenersToClose.clear();
                m_changed.notify_all();
            }
            // Tested after the queue was emptied and its waiters were told, so a RemoveBoard under
            // way is not left behind.
            if (m_bStopping) break;
            // Before the list is built, so that a reopened board's new descriptor is polled in
            // this same round.
            ListenAgain();
            listeners.clear();
            listeners.push_back({m_serviceFd, Kind::Service, nullptr});
            listeners.push_back({m_adminFd, Kind::Admin, nullptr});
            // The listener of a full board is shut down and would count as readable all the time,
            // so polling it would make this loop spin.
            for (const auto& pBoard : m_boards)
                if (!pBoard->bFull) listeners.push_back({pBoard->listenFd, Kind::Board, pBoard});
        }
        // The wake descriptor comes first, so listener i is found at fds[i + 1] below.
        fds.assign(1, pollfd{m_wakeFd, POLLIN, 0});
        for (const Listener& l : listeners) fds.push_back({l.fd, POLLIN, 0});
        // Refusals not reported yet are reported once their second is over.
        const int nTimeoutMs = m_refusals.Pending() ? 1000 : -1;
        const int nReady = ::poll(fds.data(), fds.size(), nTimeoutMs);
        ReportRefusals(RefusalLimiter::Clock::now());
        if (nReady < 0) {
            if (errno == EINTR) continue;
            Log(std::string("poll: ") + std::strerror(errno));
            break;
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t value;
            // Reading sets the counter back to zero; without it the next poll would return at
            // once.
            [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &value, sizeof(value));
            continue;  // listeners may have changed: look again before accepting
        }
        // One connection per listener and round. Others still queued keep the listener readable,
        // so the next poll returns immediately and no listener starves the rest.
        for (std::size_t i = 0; i < listeners.size(); ++i)
            if (fds[i + 1].revents & POLLIN)
                Accept(listeners[i].fd, listeners[i].kind, listeners[i].pBoard);
    }
    // Refusals not reported yet are reported now.
    ReportRefusals(RefusalLimiter::Clock::now() + RefusalLimiter::WINDOW);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_changed.notify_all();
}

// The time is a parameter so that the end of AcceptLoop can pass one a whole window ahead and
// bring out what is still held back. m_refusals has no lock because only the acceptor touches it.
void Server::ReportRefusals(RefusalLimiter::Clock::time_point now) {
    m_refusals.Flush(now, [this](uid_t uid, std::uint64_t n) {
        Log("refused " + std::to_string(n) + " more connection(s) of uid " + std::to_string(uid) +
            " in the last second");
    });
}

// Decides by the credentials the kernel recorded for the peer, not by anything it sends. pWho and
// pUid are filled in for a refused peer as well, since the refusal and its log line need them.
bool Server::PeerAllowed(int fd, std::string* pWho, uid_t* pUid) const {
    ucred cred{};
    socklen_t n = sizeof(cred);
    *pUid = static_cast<uid_t>(-1);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &n) != 0) {
        *pWho = "a peer without credentials";
        return false;
    }
    *pUid = cred.uid;
    *pWho = "pid " + std::to_string(cred.pid) + " uid " + std::to_string(cred.uid);
    if (cred.uid == 0 || cred.uid == ::geteuid()) return true;
    if (!m_options.bAllowGroup) return false;
    // This is the peer's primary group; its supplementary groups need the separate query below.
    if (cred.gid == m_options.group) return true;
    gid_t groups[256];
    socklen_t nGroups = sizeof(groups);
    // A peer with more than 256 supplementary groups does not fit, the call fails and the peer is
    // refused.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &nGroups) != 0) return false;
    // The kernel puts the size used, in bytes, into nGroups: 12 bytes are three groups of four
    // bytes each.
    const std::size_t count = nGroups / sizeof(gid_t);
    return std::find(groups, groups + count, m_options.group) != groups + count;
}

// Tells a refused peer why in one message, then closes the connection. The line that
// says so is written once per uid and second at most, so that a flood of refused
// peers costs the acceptor no more than the accept, one send and the close.
void Server::Refuse(int fd, uid_t uid, std::uint8_t byReason, const std::string& strWhy) {
    wire::Refusal refusal;
    refusal.reason = byReason;
    refusal.peerUid = uid;
    refusal.serviceUid = ::geteuid();
    if (m_options.bAllowGroup) {
        refusal.group = m_options.group;
        // A longer name is cut, and the terminator goes behind it, so szGroup needs room for
        // MAX_GROUP_NAME + 1 bytes.
        const std::size_t n = std::min(m_strGroupName.size(), wire::MAX_GROUP_NAME);
        std::memcpy(refusal.szGroup, m_strGroupName.data(), n);
        refusal.szGroup[n] = '\0';
    }
    std::uint8_t message[wire::MAX_REFUSAL];
    const std::size_t nMessage = wire::PutRefusal(message, refusal);
    // A fresh connection's buffer is empty, so this never waits.
    [[maybe_unused]] const ssize_t nSent =
        ::send(fd, message, nMessage, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    std::uint64_t nSuppressed = 0;
    // The limiter holds back only the log line; the peer has had its message and its close by now.
    // When a line is let through, nSuppressed says how many went unlogged before it.
    if (!m_refusals.Admit(uid, RefusalLimiter::Clock::now(), &nSuppressed)) return;
    Log("refused " + strWhy +
        (nSuppressed != 0 ? " (and " + std::to_string(nSuppressed) + " more of uid " +
                                std::to_string(uid) + " not shown)"
                          : std::string()));
}

// A board connection's session, taken before its connection is accepted. When it is
// the board's last, the listener is shut down before the accept: from then on a
// connect to the path is refused by the system itself, as for a board that has gone,
// so that the host's open fails instead of succeeding on a connection that would be
// closed at once. The one connection the listener can hold is the one accepted next.
// False, with the listener shut down, when the board has no session left.
bool Server::TakeSession(int listenFd, const std::shared_ptr<Board>& pBoard,
                         std::uint32_t* pSession) {
    const bool bTaken = pBoard->pBackend->OpenSession(pSession);
    bool bNowFull = false;
    {
        // Checked under m_mutex, as Serve checks bFull after closing a session, so that
        // a session closing meanwhile reopens the board.
        std::lock_guard<std::mutex> lock(m_mutex);
        bNowFull = !pBoard->bFull && (!bTaken || !pBoard->pBackend->HasFreeSession());
        if (bNowFull) {
            pBoard->bFull = true;
            ::shutdown(listenFd, SHUT_RD);
            // Connects waiting for room in the queue are woken one per accept; a
            // larger backlog wakes them all, and each finds the listener shut.
            ::listen(listenFd, BOARD_BACKLOG + 1);
        }
    }
    if (bNowFull)
        Log("board " + pBoard->strSerial + " has no free session: connections to " +
            pBoard->strPath + " are refused until one closes");
    return bTaken;
}

// Gives back a session taken for a connection that is not served.
void Server::ReturnSession(const std::shared_ptr<Board>& pBoard, std::uint32_t session) {
    pBoard->pBackend->CloseSession(session);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (pBoard->bFull) m_boardsToReopen.push_back(pBoard);  // the acceptor looks next
}

void Server::Accept(int listenFd, Kind kind, const std::shared_ptr<Board>& pBoard) {
    std::uint32_t session = 0;
    if (pBoard && !TakeSession(listenFd, pBoard, &session)) {
        RefuseQueued(listenFd, pBoard);
        return;
    }
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {  // the peer gave up, or the listener is going away
        if (pBoard) ReturnSession(pBoard, session);
        return;
    }
    std::string strWho;
    uid_t uid = 0;
    if (!PeerAllowed(fd, &strWho, &uid)) {
        if (pBoard) ReturnSession(pBoard, session);
        // The log names the group the peer is not in, as the peer's own words do.
        std::string strGroup = "no group is served (--allow-group)";
        if (m_options.bAllowGroup) {
            strGroup = "not in the group '" + wire::ShownText(m_strGroupName) + "'";
        }
        Refuse(fd, uid, wire::REFUSED_USER,
               strWho + ": not root, not this service's user, " + strGroup);
        return;
    }
    auto pConnection = std::make_unique<Connection>();
    pConnection->fd = fd;
    pConnection->uid = uid;
    pConnection->kind = kind;
    pConnection->pBoard = pBoard;
    pConnection->session = session;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_nActive >= MAX_CONNECTIONS || m_bStopping) {
        lock.unlock();
        if (pBoard) ReturnSession(pBoard, session);
        if (m_bStopping) {
            ::close(fd);
            return;
        }
        Refuse(fd, uid, wire::REFUSED_FULL, strWho + ": too many connections");
        return;
    }
    Connection* c = pConnection.get();
    try {
        std::thread(&Server::Serve, this, c).detach();
    } catch (const std::system_error&) {
        lock.unlock();
        if (pBoard) ReturnSession(pBoard, session);
        Refuse(fd, uid, wire::REFUSED_FULL, strWho + ": cannot start a thread");
        return;
    }
    pConnection.release();  // owned by its thread from here
    m_connections.push_back(c);
    ++m_nActive;
    lock.unlock();
    if (m_options.bVerbose)
        Log("connection from " + strWho + (pBoard ? " to " + pBoard->strSerial : std::string()));
}

// A board that has no session for a connection its listener holds: the connection
// is refused in words. Only a session taken by other means than a connection leaves
// one so. Runs on the acceptor, the one thread that closes listeners.
void Server::RefuseQueued(int listenFd, const std::shared_ptr<Board>& pBoard) {
    for (int fd; (fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::string strWho;
        uid_t uid = 0;
        PeerAllowed(fd, &strWho, &uid);
        Refuse(fd, uid, wire::REFUSED_FULL,
               strWho + " on " + pBoard->strSerial + ": no free session");
    }
}

// Full boards whose session has closed take connections again on a new listener (a
// shut-down listener cannot listen again). Runs on the acceptor, under m_mutex.
void Server::ListenAgain() {
    for (const auto& pBoard : m_boardsToReopen) {
        if (!pBoard->bFull || pBoard->listenFd < 0) continue;  // removed meanwhile
        ::close(pBoard->listenFd);
        pBoard->listenFd = -1;
        std::string strError;
        if (!Listen(pBoard->strPath, &pBoard->listenFd, &strError, BOARD_BACKLOG)) {
            // Another process took the path in between: the board stays unreachable.
            Log("board " + pBoard->strSerial + ": " + strError);
            continue;
        }
        pBoard->bFull = false;
        Log("board " + pBoard->strSerial + " takes connections again");
    }
    m_boardsToReopen.clear();
}

void Server::Serve(Connection* pConnection) {
    {
        // Accept registers the connection after starting this thread.
        std::lock_guard<std::mutex> lock(m_mutex);
    }
    ServeRequests(pConnection);
    // The session is given back before bFull is read under the mutex. In the other order Accept
    // could find no free session and mark the board full after this check, and nothing would
    // reopen it.
    if (pConnection->pBoard) pConnection->pBoard->pBackend->CloseSession(pConnection->session);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (pConnection->pBoard && pConnection->pBoard->bFull) {
            m_boardsToReopen.push_back(pConnection->pBoard);
            WakeAcceptor();
        }
        // Taken out of the list before the descriptor is closed: otherwise Stop or RemoveBoard
        // could shut down a number that by then belongs to another connection.
        m_connections.erase(std::find(m_connections.begin(), m_connections.end(), pConnection));
    }
    ::close(pConnection->fd);
    if (pConnection->wakeFd >= 0) ::close(pConnection->wakeFd);
    // What this thread holds (the connection, its board reference) goes before it
    // counts itself out: from then on Stop may return and the server be destroyed.
    delete pConnection;
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_nActive;
    // Notified with the mutex still held, so Stop cannot see the count reach zero and let the
    // server be destroyed before this call is done.
    m_changed.notify_all();
}

void Server::ServeRequests(Connection* pConnection) {
    std::vector<std::uint8_t> in(wire::MAX_MESSAGE);
    std::vector<std::uint8_t> out(wire::MAX_MESSAGE + 8);
    bool bOpen = true;
    while (bOpen) {
        iovec iov{in.data(), in.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(pConnection->fd, &msg, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EOF (or an empty message, which reads the same), or an error
        const auto nIn = static_cast<std::size_t>(n);
        const bool bTruncated = (msg.msg_flags & MSG_TRUNC) != 0;
        std::size_t nOut = 0;
        switch (pConnection->kind) {
            case Kind::Service:
                nOut = bTruncated ? HandleEnumerate(in.data(), 1, out.data())
                                  : HandleEnumerate(in.data(), nIn, out.data());
                break;
            case Kind::Board:
                nOut = HandleBoard(pConnection, in.data(), nIn, bTruncated, out.data());
                break;
            case Kind::Admin: {
                // Replies (a peek of a whole part) may be larger than the buffer.
                std::shared_ptr<capture::BusStream::Watcher> pWatcher;
                const std::string strReply =
                    bTruncated
                        ? std::string("error command too long")
                        : AdminCommand(std::string(in.begin(), in.begin() + n),
                                       pConnection->uid == 0 || pConnection->uid == ::geteuid(),
                                       &pWatcher);
                bOpen =
                    SendAll(pConnection->fd, reinterpret_cast<const std::uint8_t*>(strReply.data()),
                            strReply.size());
                if (pWatcher) {
                    // watch: the connection is the bus stream's from here to its end.
                    if (bOpen) capture::BusStream::Serve(*pWatcher, pConnection->fd);
                    m_pBusStream->Unwatch(pWatcher);
                    bOpen = false;
                }
                continue;
            }
        }
        if (pConnection->kind == Kind::Board && TakeHold(pConnection, in[0]))
            WaitForRelease(pConnection);
        if (!SendAll(pConnection->fd, out.data(), nOut)) break;
    }
}

// The contract's 17-byte request gets the contract's reply; a request with the
// client's protocol version behind the GUID gets this service's version behind the
// reply, and result 1 with no path when the versions differ.
std::size_t Server::HandleEnumerate(const std::uint8_t* pIn, std::size_t nIn, std::uint8_t* pOut) {
    const std::uint8_t byOpcode = pIn[0];
    pOut[0] = byOpcode;
    pOut[1] = wire::RESULT_FAILED;
    if (byOpcode != wire::OP_ENUMERATE) return 2;
    // The count starts at zero, so every early return below already has a complete, empty reply.
    wire::PutU32(pOut + 2, 0);
    std::uint8_t guid[16];
    // The GUID is put into its wire form once, so that the comparison is a plain one of 16 bytes.
    wire::PutGuid(guid, BRIDGE_INTERFACE_GUID.Data1, BRIDGE_INTERFACE_GUID.Data2,
                  BRIDGE_INTERFACE_GUID.Data3, BRIDGE_INTERFACE_GUID.Data4);
    const bool bVersioned = nIn == wire::ENUMERATE_REQUEST_SIZE + wire::VERSION_SIZE;
    // The size is tested first, so the comparison never reads past a short request.
    if ((nIn != wire::ENUMERATE_REQUEST_SIZE && !bVersioned) ||
        std::memcmp(pIn + 1, guid, sizeof(guid)) != 0)
        return wire::ENUMERATE_REPLY_HEADER;
    // Puts the version at the end of the reply for a client that sent its own, and returns the new
    // length; for the plain request the length stays as it is.
    const auto withVersion = [&](std::size_t at) {
        if (!bVersioned) return at;
        wire::PutU16(pOut + at, wire::PROTOCOL_VERSION);
        return at + wire::VERSION_SIZE;
    };
    if (bVersioned) {
        const std::uint16_t client = wire::GetU16(pIn + wire::ENUMERATE_REQUEST_SIZE);
        if (client != wire::PROTOCOL_VERSION) {
            Log("a client of protocol version " + std::to_string(client) +
                " asked for the boards: this service speaks version " +
                std::to_string(wire::PROTOCOL_VERSION) + ", so it lists none to it");
            return withVersion(wire::ENUMERATE_REPLY_HEADER);
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // While stopping, the reply is the failure with no boards.
    if (m_bStopping) return withVersion(wire::ENUMERATE_REPLY_HEADER);
    std::size_t at = wire::ENUMERATE_REPLY_HEADER;
    for (const auto& pBoard : m_boards) {
        // The paths follow one another, each with its terminating zero: "@usbbridge/board/SIM0007"
        // takes 25 bytes.
        std::memcpy(pOut + at, pBoard->strPath.c_str(), pBoard->strPath.size() + 1);
        at += pBoard->strPath.size() + 1;
    }
    pOut[1] = wire::RESULT_OK;
    wire::PutU32(pOut + 2, static_cast<std::uint32_t>(m_boards.size()));
    return withVersion(at);
}

std::size_t Server::HandleBoard(Connection* pConnection, const std::uint8_t* pIn, std::size_t nIn,
                                bool bTruncated, std::uint8_t* pOut) {
    // The connection's own reference keeps the backend alive here even after the board was removed
    // from the list.
    IBoardBackend& backend = *pConnection->pBoard->pBackend;
    const std::uint32_t session = pConnection->session;
    const std::uint8_t byOpcode = pIn[0];
    pOut[0] = byOpcode;
    pOut[1] = wire::RESULT_FAILED;
    switch (byOpcode) {
        case wire::OP_WRITE: {
            // A failed write reports zero bytes taken, whatever the backend had counted.
            std::uint32_t nTaken = 0;
            if (!bTruncated &&
                backend.Write(session, pIn + 1, static_cast<std::uint32_t>(nIn - 1), &nTaken))
                pOut[1] = wire::RESULT_OK;
            else
                nTaken = 0;
            wire::PutU32(pOut + 2, nTaken);
            return wire::WRITE_REPLY_SIZE;
        }
        case wire::OP_READ: {
            if (bTruncated || nIn != wire::READ_REQUEST_SIZE) return wire::READ_REPLY_HEADER;
            const std::uint32_t nMax = wire::GetU32(pIn + 1);
            std::uint32_t nRead = 0;
            // The limit is checked before the call, so the backend is never told it may write more
            // than MAX_TRANSFER bytes into the reply buffer.
            if (nMax > wire::MAX_TRANSFER ||
                !backend.Read(session, pOut + wire::READ_REPLY_HEADER, nMax, &nRead))
                return wire::READ_REPLY_HEADER;
            pOut[1] = wire::RESULT_OK;
            // The length is capped at what was asked for, so a larger count from the backend
            // cannot stretch the reply.
            return wire::READ_REPLY_HEADER + std::min(nRead, nMax);
        }
        case wire::OP_IOCTL: {
            if (bTruncated || nIn < wire::IOCTL_REQUEST_HEADER) return wire::IOCTL_REPLY_HEADER;
            const std::uint32_t dwCode = wire::GetU32(pIn + 1);
            const std::uint32_t nOutSize = wire::GetU32(pIn + 5);
            std::uint32_t nReturned = 0;
            // The output size is the client's figure and is checked before the backend gets it as
            // the room it may fill.
            if (nOutSize > wire::MAX_IOCTL_OUTPUT ||
                !backend.Control(session, dwCode, pIn + wire::IOCTL_REQUEST_HEADER,
                                 static_cast<std::uint32_t>(nIn - wire::IOCTL_REQUEST_HEADER),
                                 pOut + wire::IOCTL_REPLY_HEADER, nOutSize, &nReturned))
                return wire::IOCTL_REPLY_HEADER;
            pOut[1] = wire::RESULT_OK;
            return wire::IOCTL_REPLY_HEADER + std::min(nReturned, nOutSize);
        }
        // Boards are not listed on a board's own connection; the reply is the failure with a count
        // of zero.
        case wire::OP_ENUMERATE:
            wire::PutU32(pOut + 2, 0);
            return wire::ENUMERATE_REPLY_HEADER;
        default:
            return 2;
    }
}

// Uses up a hold set for this kind of request on the board, and readies the descriptor that
// WaitForRelease polls. Opcodes without a hold bit give 0, which matches no mask.
bool Server::TakeHold(Connection* pConnection, std::uint8_t byOpcode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int bit = byOpcode == wire::OP_WRITE   ? HOLD_WRITE
                    : byOpcode == wire::OP_READ  ? HOLD_READ
                    : byOpcode == wire::OP_IOCTL ? HOLD_IOCTL
                                                 : 0;
    Board& board = *pConnection->pBoard;
    if ((board.holdMask & bit) == 0) return false;
    // Cleared under the mutex, so one hold catches exactly one request even when several
    // connections send at once.
    board.holdMask &= ~bit;
    pConnection->wakeFd = ::eventfd(0, EFD_CLOEXEC);
    // Without a descriptor there is nothing to wait on, so the reply goes out at once; the hold is
    // used up all the same.
    if (pConnection->wakeFd < 0) return false;
    Log("holding the reply to a request on " + board.strSerial);
    return true;
}

void Server::Hold(Board& board, int mask) {
    std::lock_guard<std::mutex> lock(m_mutex);
    board.holdMask = mask;
}

void Server::Release(const std::shared_ptr<Board>& pBoard) {
    std::lock_guard<std::mutex> lock(m_mutex);
    pBoard->holdMask = 0;
    const std::uint64_t one = 1;
    for (Connection* c : m_connections)
        if (c->pBoard == pBoard && c->wakeFd >= 0) {
            [[maybe_unused]] const ssize_t n = ::write(c->wakeFd, &one, sizeof(one));
        }
}

void Server::WaitForRelease(Connection* pConnection) {
    // Until an administrator releases it, the connection is shut down (board removed,
    // service stopping), or the client hangs up.
    pollfd fds[2] = {{pConnection->fd, POLLRDHUP, 0}, {pConnection->wakeFd, POLLIN, 0}};
    // Only an interrupted poll is repeated; an event on either descriptor, or another error, ends
    // the wait. A shutdown of the connection shows up as an event on the first one.
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    // wakeFd is set and cleared under this mutex, so a thread that holds it and finds a valid
    // number can use it without its being closed meanwhile.
    std::lock_guard<std::mutex> lock(m_mutex);
    ::close(pConnection->wakeFd);
    pConnection->wakeFd = -1;
}

}  // namespace usbbridge::service
