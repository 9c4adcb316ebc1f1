// A small stand-in for usbbridged, written for the client's tests: it binds the real
// service address and one socket per board, answers ENUMERATE with its boards, and
// hands each board request to a handler that the test scripts. It runs on a thread
// of its own and speaks only through the sockets.
//
// The messages are spelled out byte by byte here, independently of the library's
// wire header, so that the tests hold the client to the protocol document.
#ifndef USBBRIDGE_TESTS_E2E_CLIENT_FAKE_SERVICE_H
#define USBBRIDGE_TESTS_E2E_CLIENT_FAKE_SERVICE_H

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace usbbridge::e2e {

using Bytes = std::vector<std::uint8_t>;

// One board request as the service received it.
struct Request {
    int nBoard;       // index of the board in the service's list
    int nConnection;  // connection number, counting from 0 over the service's life
    Bytes bytes;
};

// What a board does with one request.
struct Action {
    enum Kind { Reply, Hold, Close, Vanish } kind = Reply;
    Bytes bytes;  // the reply message, for Reply
};
inline Action Reply(Bytes bytes) { return {Action::Reply, std::move(bytes)}; }
inline Action Hold() { return {Action::Hold, {}}; }              // never answer
inline Action CloseConnection() { return {Action::Close, {}}; }  // hang up this connection
inline Action Vanish() { return {Action::Vanish, {}}; }          // the whole service goes

// The protocol's success reply to a request: a WRITE takes every byte, a READ finds
// nothing waiting, an IOCTL returns no output.
Bytes SuccessReply(const Bytes& request);

// A well-formed ENUMERATE reply listing these paths.
Bytes EnumerateReply(const std::vector<std::string>& paths);

class FakeService {
public:
    // nBoards boards; the service address (under the prefix, "@usbbridge" as the
    // contract's) is bound only when bServiceAddress is set (tests of board connections
    // alone need no discovery).
    explicit FakeService(int nBoards, bool bServiceAddress = true,
                         const std::string& prefix = "@usbbridge");
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // Empty when every socket was bound, else why not.
    const std::string& Error() const { return m_strError; }
    const std::vector<std::string>& BoardPaths() const { return m_Paths; }

    // Replaces the ENUMERATE reply (by default the list of the boards).
    void SetEnumerateReply(Bytes reply);
    // What it does with an ENUMERATE other than the contract's 17 bytes: the reply as
    // for any (Answer, the default), the contract's failure (Fail), or a close (Close),
    // as a service that knows nothing beyond the contract may.
    enum class LongerRequest { Answer, Fail, Close };
    void SetLongerRequest(LongerRequest what);
    // Decides what a board does with each request (by default SuccessReply).
    void SetHandler(std::function<Action(const Request&)> handler);

    std::vector<Request> Requests() const;
    std::vector<Bytes> Enumerations() const;
    int OpenBoardConnections() const;

    // Waits until pred holds, re-evaluating it whenever the service's state changes;
    // false after the hang guard of 60 s. pred may call the accessors above.
    bool WaitUntil(const std::function<bool()>& pred) const;

    // The service vanishes: every socket closes and the thread ends.
    void Stop();

private:
    struct Connection {
        int fd;
        int nBoard;  // -1 for a connection to the service address
        int nId;
    };
    void Run();
    void Serve(Connection& c, bool* pClose, bool* pVanish);

    std::string m_strError;
    std::vector<std::string> m_Paths;
    int m_nServiceFd = -1;
    std::vector<int> m_BoardFds;
    int m_WakePipe[2] = {-1, -1};
    std::vector<Connection> m_Connections;  // service thread only
    int m_nOpenBoardConnections = 0;        // under m_Lock
    int m_nNextId = 0;
    Bytes m_Buffer;

    mutable std::recursive_mutex m_Lock;
    mutable std::condition_variable_any m_Changed;
    Bytes m_EnumerateReply;
    LongerRequest m_Longer = LongerRequest::Answer;
    std::function<Action(const Request&)> m_Handler;
    std::vector<Request> m_Requests;
    std::vector<Bytes> m_Enumerations;
    bool m_bStopped = false;
    std::thread m_Thread;
};

// A fake service with nBoards boards in a child process running as uid (it drops to
// that user before it binds anything, so SO_PEERCRED shows it). Returns the child's
// pid, or -1; *pBoards receives its board paths. End it with StopChild.
pid_t StartServiceInChild(uid_t uid, int nBoards, std::vector<std::string>* pBoards);
void StopChild(pid_t pid);

// The uid of "nobody", for a peer of another user.
uid_t NobodyUid();

}  // namespace usbbridge::e2e

#endif
