// The socket server of usbbridged: the service address (ENUMERATE), one socket per
// board path (WRITE, READ, IOCTL), and the administrative address (fault injection,
// boards added and removed). One thread accepts; each connection is served by a
// thread of its own, its requests in the order received.
#ifndef USBBRIDGE_SERVICE_SERVER_H
#define USBBRIDGE_SERVICE_SERVER_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "service/backend.h"
#include "service/board_config.h"
#include "service/boards/i2c/node.h"
#include "service/capture/bus_stream.h"
#include "service/capture/bus_tap.h"
#include "service/capture/capture.h"
#include "service/diagnostics.h"
#include "wire/service_address.h"

namespace usbbridge::service {

// The addresses all start with a prefix, "@usbbridge" by default: the service
// address is prefix + "/d3a14581-fdda-4402-b5f9-8373ebc54ddb" (the contract's with
// the default prefix), board paths prefix + "/board/SIMnnnn" (an I2C adapter's:
// "/board/I2C1-NAME", i2c::BoardSerial), the administrative
// address prefix + "/admin". The library finds a service of another prefix when
// USBBRIDGE_NAMESPACE names it (wire/service_address.h), so services of their own run
// beside the installed one.
inline constexpr const char* DEFAULT_PREFIX = wire::DEFAULT_PREFIX;
std::string ServiceAddressFor(const std::string& strPrefix);
std::string AdminAddressFor(const std::string& strPrefix);

struct ServerOptions {
    std::string strPrefix = DEFAULT_PREFIX;
    std::vector<BoardConfig> boards;
    bool bAllowGroup = false;  // also serve the members of group
    gid_t group = 0;
    bool bRealTimeClock = false;  // simulated time also advances by real time
    bool bVerbose = false;        // also report each connection and each bus clock refused
    // Every board's bus is captured here when set (usbbridged --capture).
    std::shared_ptr<capture::Capture> pCapture;
    // Messages; none when empty. Called from the threads that accept and serve, so it
    // must not wait (usbbridged hands them to a Diagnostics queue).
    std::function<void(const std::string&)> log;
};

class Server {
public:
    // Binds the addresses and starts serving. Null with a message when an address is
    // taken or a board cannot be set up.
    static std::unique_ptr<Server> Start(const ServerOptions& options, std::string* pError);
    ~Server();  // stops, closes every connection, joins every thread
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const std::string& ServiceAddress() const { return m_strServiceAddress; }
    const std::string& AdminAddress() const { return m_strAdminAddress; }

    struct BoardInfo {
        std::string strSerial;
        std::string strPath;
        std::string strDevices;
        std::size_t nConnections;
    };
    std::vector<BoardInfo> Boards() const;

    // Adds a board at the end of the list; false with a message.
    bool AddBoard(const BoardConfig& config, BoardInfo* pInfo, std::string* pError);
    // Removes a board (serial, path or member index): its path refuses connections
    // and every connection to it is shut down at once.
    bool RemoveBoard(const std::string& strBoard, std::string* pError);

    // "N board(s)" and the capture's counts (the admin command status without a board).
    std::string ServiceStatus() const;

    // One administrative command line; the reply text ("ok ..." or "error ...").
    // bPrivileged: from root or the service's own user, who alone add I2C adapters
    // (the service opens them with its own rights) and watch the bus. pWatcher: where
    // watch puts the connection's watcher, which then serves the bus stream; watch is
    // refused without it.
    std::string AdminCommand(const std::string& strLine, bool bPrivileged = true,
                             std::shared_ptr<capture::BusStream::Watcher>* pWatcher = nullptr);

private:
    // The administrative command table (admin.cpp).
    struct AdminCall;
    struct AdminEntry;
    static std::span<const AdminEntry> AdminEntries();
    static const std::string& AdminHelp();

    enum class Kind { Service, Board, Admin };
    // Bits of the requests whose next reply an administrator holds back.
    static constexpr int HOLD_WRITE = 1;
    static constexpr int HOLD_READ = 2;
    static constexpr int HOLD_IOCTL = 4;

    struct Board {
        std::string strSerial;
        std::string strPath;
        std::string strDevices;
        std::unique_ptr<capture::BusTap> pTap;  // outlives the backend that calls it
        std::unique_ptr<IBoardBackend> pBackend;
        int listenFd = -1;
        int holdMask = 0;  // guarded by m_mutex
        // While every session is taken the listener is shut down, so that a connect to
        // the path is refused and the host does not count the board as opened; it is
        // bound afresh when a session closes. Guarded by m_mutex.
        bool bFull = false;
    };
    struct Connection {
        int fd = -1;
        Kind kind = Kind::Service;
        std::shared_ptr<Board> pBoard;
        std::uint32_t session = 0;
        uid_t uid = 0;    // the peer's
        int wakeFd = -1;  // eventfd while its reply is held
    };

    Server() = default;
    void Log(const std::string& strMessage) const;
    void CaptureBoard(Board& board, std::uint8_t byBus);  // server_capture.cpp
    void CaptureRemoved(Board& board);
    bool Listen(const std::string& strAddress, int* pFd, std::string* pError, int nBacklog = 64);
    std::shared_ptr<Board> FindBoard(const std::string& strBoard, std::string* pError) const;
    bool PeerAllowed(int fd, std::string* pWho, uid_t* pUid) const;
    void Refuse(int fd, uid_t uid, std::uint8_t byReason, const std::string& strWhy);
    void ReportRefusals(RefusalLimiter::Clock::time_point now);
    void AcceptLoop();
    void Accept(int listenFd, Kind kind, const std::shared_ptr<Board>& pBoard);
    // A connection's thread: serves its requests, then closes it and frees it.
    void Serve(Connection* pConnection);
    void ServeRequests(Connection* pConnection);
    std::size_t HandleEnumerate(const std::uint8_t* pIn, std::size_t nIn, std::uint8_t* pOut);
    std::size_t HandleBoard(Connection* pConnection, const std::uint8_t* pIn, std::size_t nIn,
                            bool bTruncated, std::uint8_t* pOut);
    // The next reply of the board's connections to each request of mask (HOLD_*) is
    // held back until Release, which also lets go the replies held now.
    void Hold(Board& board, int mask);
    void Release(const std::shared_ptr<Board>& pBoard);
    bool TakeHold(Connection* pConnection, std::uint8_t byOpcode);
    void WaitForRelease(Connection* pConnection);
    void WakeAcceptor();
    bool TakeSession(int listenFd, const std::shared_ptr<Board>& pBoard, std::uint32_t* pSession);
    void ReturnSession(const std::shared_ptr<Board>& pBoard, std::uint32_t session);
    void RefuseQueued(int listenFd, const std::shared_ptr<Board>& pBoard);
    void ListenAgain();
    void Stop();

    ServerOptions m_options;
    // The boards' taps publish here; declared before the boards, which it outlives.
    std::shared_ptr<capture::BusStream> m_pBusStream = std::make_shared<capture::BusStream>();
    std::string m_strServiceAddress;
    std::string m_strAdminAddress;
    std::string m_strGroupName;  // of options.group, for refused peers
    int m_serviceFd = -1;
    int m_adminFd = -1;
    int m_wakeFd = -1;  // eventfd: the acceptor looks again at its listeners

    mutable std::mutex m_mutex;  // boards, connections, the listener hand-over
    std::condition_variable m_changed;
    std::vector<std::shared_ptr<Board>> m_boards;
    std::vector<Connection*> m_connections;
    std::vector<int> m_listenersToClose;  // closed by the acceptor, which polls them
    std::vector<std::shared_ptr<Board>> m_boardsToReopen;  // full boards with a free session
    std::uint32_t m_nNextSerial = 1;                       // of simulated boards
    std::uint32_t m_nBoardsAdded = 0;    // every board, for its capture's bus number
    std::set<std::string> m_i2cSerials;  // every I2C board's serial of this run
    std::shared_ptr<i2c::Claims> m_pClaims = std::make_shared<i2c::Claims>();
    std::size_t m_nActive = 0;  // connection threads still running
    bool m_bStopping = false;
    std::thread m_acceptor;
    RefusalLimiter m_refusals;  // the acceptor's
};

}  // namespace usbbridge::service

#endif
