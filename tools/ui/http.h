// A small HTTP/1.1 server for the ui: one thread per connection, kept alive between
// requests, bodies of a fixed most size, and answers that stream (server-sent
// events). A request's head is judged (Admission) before its body is read; a head
// must arrive whole within a deadline, and connections still sending theirs make
// room for new ones, oldest first. Written over the ui's socket seam, so that the
// tool builds it on Linux and Windows alike.
#ifndef USBBRIDGE_TOOLS_UI_HTTP_H
#define USBBRIDGE_TOOLS_UI_HTTP_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net.h"

namespace usbbridge::ui {

struct HttpRequest {
    std::string strMethod;
    std::string strPath;                         // the target without its query, percent-decoded
    std::string strQuery;                        // after '?', as sent
    std::string strVersion;                      // "HTTP/1.1", as sent
    std::map<std::string, std::string> headers;  // names in lower case
    std::string strBody;

    // A header's value, "" when absent.
    std::string Header(const std::string& name) const;
    // A query parameter's value (percent-decoded); false when absent.
    bool Query(const std::string& name, std::string* pValue) const;
    // A cookie's value; false when absent.
    bool Cookie(const std::string& name, std::string* pValue) const;
};

// Sends one piece of a streamed answer; false once the peer is gone.
using StreamSend = std::function<bool(const std::string&)>;

struct HttpResponse {
    int nStatus = 200;
    std::string strContentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string strBody;
    // A streamed answer: the headers go out, then stream runs until it returns.
    std::function<void(const StreamSend&)> stream;
};

class HttpServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    // Judges a request by its head alone (no body yet): false with the answer in
    // *pRefusal, and the body is never read.
    using Admission = std::function<bool(const HttpRequest&, HttpResponse*)>;

    // Most bytes of a request's head, and of its body.
    static constexpr std::size_t kMaxHead = 16 * 1024;
    static constexpr std::size_t kMaxBody = 8u << 20;
    // Connections served at once; of them, most that are still sending a head (new
    // or idle between requests): past that the oldest of those is closed.
    static constexpr std::size_t kMaxConnections = 64;
    static constexpr std::size_t kMaxWaiting = 32;
    // Most bytes of bodies held by all connections together.
    static constexpr std::size_t kBodyBudget = 64u << 20;
    // A head must arrive whole this long after the connection came or its last answer
    // went out; a body, this long after its head.
    static constexpr int kHeadDeadlineMs = 10000;
    static constexpr int kBodyDeadlineMs = 30000;

    ~HttpServer();
    // Listens on address:*pPort (0: a free port, written back).
    bool Listen(const std::string& address, int* pPort, std::string* pError);
    // Serves requests on threads of its own until Stop; admit judges each head first.
    void Start(Handler handler, Admission admit = nullptr);
    // Stops listening, shuts every connection down and waits until their threads end
    // (a streamed answer must end too: see EventHub::Close).
    void Stop();

    // The reason phrase of a status code.
    static const char* Reason(int nStatus);

private:
    struct Connection {
        bool bWaiting = true;   // sending a head, not yet admitted
        bool bEvicted = false;  // shut down to make room
        std::chrono::steady_clock::time_point since;
    };
    void AcceptLoop();
    void ServeConnection(Socket s);
    // Moves s between waiting for a head and being served; false once it was evicted.
    bool SetWaiting(Socket s, bool bWaiting);
    // Closes the connection that has waited longest for a head; false when none waits.
    bool EvictOldestWaiting();
    bool ReserveBody(std::size_t nBytes);
    void ReleaseBody(std::size_t nBytes);

    Handler m_handler;
    Admission m_admit;
    Socket m_listener = kNoSocket;
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::map<Socket, Connection> m_open;  // connections whose threads (detached) still run
    std::size_t m_nBodyBytes = 0;
    std::condition_variable m_idle;
    std::atomic<bool> m_bStopping{false};
};

// An answer that refuses a request: the JSON of the tool's --json failures, with
// exit code nExit (2, a bad argument, by default).
HttpResponse Refusal(int nStatus, const std::string& message, const std::string& verb = "",
                     int nExit = 2);

// Parses a request's head (the bytes before its blank line): the request line, the
// percent-decoded path, the query and the headers, and the body's length from its
// Content-Length. False with the answer to give in *pRefusal.
bool ParseRequestHead(const std::string& head, HttpRequest* pRequest, std::size_t* pBodyLength,
                      HttpResponse* pRefusal);

// "%41" and '+' decoded; false for a malformed escape.
bool PercentDecode(const std::string& text, bool bPlusIsSpace, std::string* pOut);

}  // namespace usbbridge::ui

#endif
