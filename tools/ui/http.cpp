/*
 * Serves one request per connection, each on a thread of its own. AcceptLoop registers the socket
 * in m_open and starts ServeConnection, which reads and parses the request, calls the handler,
 * sends the answer and closes the socket. m_mutex guards m_open, through which Stop finds the
 * connections still running and waits for the last to end. Listen has to succeed before Start is
 * called.
 */
#include "http.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "tools/output.h"
#include "tools/verbs.h"

namespace usbbridge::ui {

namespace {

constexpr int kIdleTimeoutMs = 15000;  // a client that sends nothing this long is dropped

std::string Lower(std::string text) {
    // The cast matters: tolower is undefined for a negative char, which a byte above 0x7F may be.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Trim(const std::string& text) {
    const std::size_t a = text.find_first_not_of(" \t");
    // Text of nothing but blanks has no first character to cut from and gives an empty string.
    if (a == std::string::npos) return std::string();
    return text.substr(a, text.find_last_not_of(" \t") - a + 1);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Head(const HttpResponse& r) {
    std::string head = "HTTP/1.1 " + std::to_string(r.nStatus) + " " +
                       HttpServer::Reason(r.nStatus) + "\r\nContent-Type: " + r.strContentType +
                       "\r\nConnection: close\r\n";
    // A stream's length is not known beforehand, so no length is sent and the closing of the
    // connection marks its end.
    if (!r.stream) head += "Content-Length: " + std::to_string(r.strBody.size()) + "\r\n";
    for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
    return head + "\r\n";
}

}  // namespace

// Expects the head without the blank line that ends it. On success *pRequest has everything but
// the body, whose length goes to *pBodyLength; on false *pRefusal is the answer to send.
bool ParseRequestHead(const std::string& head, HttpRequest* pRequest, std::size_t* pBodyLength,
                      HttpResponse* pRefusal) {
    std::size_t nLineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, nLineEnd);
    const std::size_t sp1 = requestLine.find(' ');
    // The last blank, not the second, begins the version: "GET /a?x=1 HTTP/1.1" gives GET,
    // "/a?x=1" and "HTTP/1.1". With a single blank both searches find the same place, and the line
    // is refused.
    const std::size_t sp2 = requestLine.rfind(' ');
    // A line that starts with its blank names no method: refused, not served as one
    // that is neither GET nor HEAD.
    if (sp1 == std::string::npos || sp1 == 0 || sp2 == sp1 ||
        requestLine.compare(sp2 + 1, 5, "HTTP/") != 0) {
        *pRefusal = Refusal(400, "malformed request line");
        return false;
    }
    pRequest->strMethod = requestLine.substr(0, sp1);
    const std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::size_t q = target.find('?');
    // The decoded path may hold no control character: it is echoed in a Location
    // header, where a CR LF from "%0d%0a" would end the line and start one of the
    // client's choosing.
    if (target.empty() || target[0] != '/' ||
        !PercentDecode(target.substr(0, q), false, &pRequest->strPath) ||
        std::any_of(pRequest->strPath.begin(), pRequest->strPath.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        })) {
        *pRefusal = Refusal(400, "malformed request target");
        return false;
    }
    // The query stays encoded and is decoded pair by pair in HttpRequest::Query; decoded here, a
    // "%26" within a value would look like the '&' between two pairs.
    if (q != std::string::npos) pRequest->strQuery = target.substr(q + 1);
    // nLineEnd stands at the CR LF before the line to be read, hence the steps of 2. The last
    // header has no CR LF after it, so next is npos and the loop ends.
    while (nLineEnd != std::string::npos && nLineEnd < head.size()) {
        const std::size_t next = head.find("\r\n", nLineEnd + 2);
        const std::string line = head.substr(
            nLineEnd + 2, next == std::string::npos ? std::string::npos : next - nLineEnd - 2);
        nLineEnd = next;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            *pRefusal = Refusal(400, "malformed header line");
            return false;
        }
        // Names are stored in lower case, the form HttpRequest::Header looks up. For a repeated
        // header other than the three named below, emplace keeps the first value.
        const std::string name = Lower(line.substr(0, colon));
        // A header given twice (two Hosts, two lengths) is refused rather than guessed.
        if (!pRequest->headers.emplace(name, Trim(line.substr(colon + 1))).second &&
            (name == "host" || name == "content-length" || name == "origin")) {
            *pRefusal = Refusal(400, "header '" + name + "' given twice");
            return false;
        }
    }
    if (pRequest->headers.count("transfer-encoding")) {
        *pRefusal = Refusal(411, "a body needs a Content-Length (no chunked bodies)");
        return false;
    }
    *pBodyLength = 0;
    if (const auto it = pRequest->headers.find("content-length"); it != pRequest->headers.end()) {
        const std::string& text = it->second;
        if (text.empty() ||
            !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            *pRefusal = Refusal(400, "Content-Length is not a number");
            return false;
        }
        *pBodyLength = text.size() > 12
                           ? SIZE_MAX
                           : static_cast<std::size_t>(std::strtoull(text.c_str(), nullptr, 10));
        // Text of more than 12 digits was set to SIZE_MAX unconverted, so it fails here and no
        // overflow can make a huge length look small.
        if (*pBodyLength > HttpServer::kMaxBody) {
            *pRefusal = Refusal(413, "the request's body is larger than 8 MiB");
            return false;
        }
    }
    return true;
}

namespace {

// Reads the request head and body from s. False with the answer to give in *pRefusal
// (status 0: the peer went away, nothing to answer).
bool ReadRequest(Socket s, HttpRequest* pRequest, HttpResponse* pRefusal) {
    std::string data;
    char buffer[8192];
    std::size_t nHeadEnd = std::string::npos;
    while ((nHeadEnd = data.find("\r\n\r\n")) == std::string::npos) {
        // Tested before each further read, so the data can pass the limit by no more than one
        // buffer.
        if (data.size() > HttpServer::kMaxHead) {
            *pRefusal = Refusal(431, "the request's head is larger than 16 KiB");
            return false;
        }
        const long n = Receive(s, buffer, sizeof buffer);
        if (n <= 0) {
            pRefusal->nStatus = 0;
            return false;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    // The end of the head may arrive in the same read that passes the limit, which leaves the loop
    // without the test above.
    if (nHeadEnd > HttpServer::kMaxHead) {
        *pRefusal = Refusal(431, "the request's head is larger than 16 KiB");
        return false;
    }
    std::size_t nBody = 0;
    if (!ParseRequestHead(data.substr(0, nHeadEnd), pRequest, &nBody, pRefusal)) return false;
    // The last read may have brought the start of the body along; the loop below fetches only what
    // is still missing.
    pRequest->strBody = data.substr(nHeadEnd + 4);
    while (pRequest->strBody.size() < nBody) {
        const long n = Receive(s, buffer, sizeof buffer);
        if (n <= 0) {
            pRefusal->nStatus = 0;
            return false;
        }
        pRequest->strBody.append(buffer, static_cast<std::size_t>(n));
    }
    // Cuts off bytes beyond the stated length; with one request per connection they are not read
    // as a second one.
    pRequest->strBody.resize(nBody);
    return true;
}

}  // namespace

// Has the keys of a failed verb's JSON, so the page needs one reader for both. Without a verb the
// key is still there, as null.
HttpResponse Refusal(int nStatus, const std::string& message, const std::string& verb, int nExit) {
    HttpResponse r;
    r.nStatus = nStatus;
    r.strBody = tool::JsonText(tool::Json{{"ok", false},
                                          {"verb", verb.empty() ? tool::Json() : tool::Json(verb)},
                                          {"exit_code", nExit},
                                          {"code", nullptr},
                                          {"board_status", nullptr},
                                          {"message", message}});
    return r;
}

// Clears *pOut first, so it must not be the same string as text; after a false return it holds
// what was decoded up to the fault.
bool PercentDecode(const std::string& text, bool bPlusIsSpace, std::string* pOut) {
    pOut->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // Two characters must follow the '%'. "%41" has them and gives 4 * 16 + 1 = 65, 'A';
            // "%4" and "%zz" are refused.
            if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
                return false;
            }
            *pOut += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            *pOut += bPlusIsSpace && text[i] == '+' ? ' ' : text[i];
        }
    }
    return true;
}

// The name must be given in lower case. A missing header and an empty one look the same to the
// caller.
std::string HttpRequest::Header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

bool HttpRequest::Query(const std::string& name, std::string* pValue) const {
    std::size_t at = 0;
    while (at <= strQuery.size()) {
        // When no '&' follows, find gives npos and min turns it into the end of the text; at then
        // moves past the end and the loop stops.
        const std::size_t end = std::min(strQuery.find('&', at), strQuery.size());
        const std::string pair = strQuery.substr(at, end - at);
        const std::size_t eq = pair.find('=');
        std::string key;
        if (PercentDecode(pair.substr(0, eq), true, &key) && key == name) {
            // The first pair with this name decides, and a badly encoded value gives false. A name
            // without '=' counts as present with an empty value.
            return PercentDecode(eq == std::string::npos ? "" : pair.substr(eq + 1), true, pValue);
        }
        at = end + 1;
    }
    return false;
}

bool HttpRequest::Cookie(const std::string& name, std::string* pValue) const {
    const std::string cookies = Header("cookie");
    std::size_t at = 0;
    while (at < cookies.size()) {
        const std::size_t end = std::min(cookies.find(';', at), cookies.size());
        // Browsers write "a=1; b=2", so the blank after the semicolon has to go before names are
        // compared. Only the first '=' splits, so a value may contain more of them; it is not
        // decoded.
        const std::string pair = Trim(cookies.substr(at, end - at));
        const std::size_t eq = pair.find('=');
        if (eq != std::string::npos && pair.substr(0, eq) == name) {
            *pValue = pair.substr(eq + 1);
            return true;
        }
        at = end + 1;
    }
    return false;
}

// Each status the program sends should have its case; others go out with the word "Status" beside
// the right number.
const char* HttpServer::Reason(int nStatus) {
    switch (nStatus) {
        case 200:
            return "OK";
        case 303:
            return "See Other";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 411:
            return "Length Required";
        case 413:
            return "Content Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Content";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// Connection threads are detached and use this object, so it may not go before Stop has waited for
// them.
HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Listen(const std::string& address, int* pPort, std::string* pError) {
    // The ui:: is needed, as the plain name would find this member function.
    m_listener = ui::Listen(address, pPort, pError);
    return m_listener != kNoSocket;
}

void HttpServer::Start(Handler handler) {
    // Set before the thread exists, since connections may call it at once. Several connection
    // threads can be in the handler at the same time.
    m_handler = std::move(handler);
    m_acceptor = std::thread([this] { AcceptLoop(); });
}

void HttpServer::AcceptLoop() {
    for (;;) {
        const Socket s = Accept(m_listener, kIdleTimeoutMs);
        if (s == kNoSocket) {
            if (m_bStopping) return;
            continue;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // Asked again under the lock, as Stop may have begun while this connection was being
        // accepted.
        if (m_bStopping) {
            Close(s);
            return;
        }
        if (m_open.size() >= kMaxConnections) {
            const HttpResponse busy = Refusal(503, "too many connections at once");
            const std::string text = Head(busy) + busy.strBody;
            SendAll(s, text.data(), text.size());
            Close(s);
            continue;
        }
        // Registered before its thread starts, so that ServeConnection finds it to erase and the
        // connection limit counts it.
        m_open.insert(s);
        std::thread([this, s] { ServeConnection(s); }).detach();
    }
}

void HttpServer::ServeConnection(Socket s) {
    HttpRequest request;
    HttpResponse response;
    // When reading fails, response already holds the refusal, or status 0 when there is nobody to
    // answer.
    if (ReadRequest(s, &request, &response)) response = m_handler(request);
    if (response.nStatus != 0) {
        const std::string head = Head(response);
        if (response.stream) {
            if (SendAll(s, head.data(), head.size())) {
                response.stream([s](const std::string& piece) {
                    return SendAll(s, piece.data(), piece.size());
                });
            }
        } else {
            const std::string text = head + response.strBody;
            SendAll(s, text.data(), text.size());
        }
    }
    // Erasing and closing under one lock keeps Stop from shutting down a socket number that has
    // been closed and perhaps given to something else.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open.erase(s);
    Close(s);
    // Notified with the lock held, so Stop, and a destructor behind it, cannot go on while m_idle
    // is in use.
    if (m_open.empty()) m_idle.notify_all();
}

void HttpServer::Stop() {
    // Does nothing if there was no listener, and exchange lets only the first caller through; a
    // later call returns without waiting.
    if (m_listener == kNoSocket || m_bStopping.exchange(true)) return;
    // A blocked accept returns once the listener is shut and closed.
    Close(m_listener);
    // Joined before the lock is taken, because AcceptLoop needs that lock to finish. Afterwards
    // nothing new enters m_open.
    if (m_acceptor.joinable()) m_acceptor.join();
    std::unique_lock<std::mutex> lock(m_mutex);
    // Only shut down here, which ends blocked reads and sends; each connection thread closes its
    // own socket. An event stream waiting in the hub notices at its next send, unless
    // EventHub::Close wakes it sooner.
    for (Socket s : m_open) ShutDown(s);
    // The wait gives up the lock while it sleeps, so that the threads can erase their sockets.
    m_idle.wait(lock, [this] { return m_open.empty(); });
}

}  // namespace usbbridge::ui
