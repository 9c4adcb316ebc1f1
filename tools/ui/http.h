// A small HTTP/1.1 server for the ui: one thread per connection, one request per
// connection (the answer closes it), bodies of a fixed most size, and answers that
// stream (server-sent events). Written over the ui's socket seam, so that the tool
// builds it on Linux and Windows alike.
#ifndef USBBRIDGE_TOOLS_UI_HTTP_H
#define USBBRIDGE_TOOLS_UI_HTTP_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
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

    // Most bytes of a request's head, and of its body.
    static constexpr std::size_t kMaxHead = 16 * 1024;
    static constexpr std::size_t kMaxBody = 8u << 20;
    static constexpr std::size_t kMaxConnections = 32;

    ~HttpServer();
    // Listens on address:*pPort (0: a free port, written back).
    bool Listen(const std::string& address, int* pPort, std::string* pError);
    // Serves requests on threads of its own until Stop.
    void Start(Handler handler);
    // Stops listening, shuts every connection down and waits until their threads end
    // (a streamed answer must end too: see EventHub::Close).
    void Stop();

    // The reason phrase of a status code.
    static const char* Reason(int nStatus);

private:
    void AcceptLoop();
    void ServeConnection(Socket s);

    Handler m_handler;
    Socket m_listener = kNoSocket;
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::set<Socket> m_open;  // connections whose threads (detached) still run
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
