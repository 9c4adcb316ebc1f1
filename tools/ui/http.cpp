/*
 * Serves HTTP/1.x with one accept thread and one detached thread per connection. The accept thread
 * enters each connection in m_open; its own thread then cuts requests out of the received bytes,
 * parses the head, asks the admission check, reserves room for the body, reads it, calls the
 * handler and sends the answer. m_mutex guards m_open and the sum of reserved body bytes, and a
 * connection marked as waiting may be evicted to make room. Listen must succeed before Start, and
 * Stop returns only when the connection threads have left m_open.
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

// A send or receive that stalls this long fails (a deadline of its own bounds a head).
constexpr int kStallTimeoutMs = 15000;

// The cast is needed because tolower is undefined for negative char values, which bytes above 0x7F
// can be.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Trim(const std::string& text) {
    const std::size_t a = text.find_first_not_of(" \t");
    if (a == std::string::npos) return std::string();
    return text.substr(a, text.find_last_not_of(" \t") - a + 1);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Header names and values go in as they are, so they must hold no CR or LF.
std::string Head(const HttpResponse& r, bool bKeepAlive) {
    std::string head =
        "HTTP/1.1 " + std::to_string(r.nStatus) + " " + HttpServer::Reason(r.nStatus) +
        "\r\nContent-Type: " + r.strContentType +
        (bKeepAlive ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n");
    // A stream's length is not known beforehand: the client sees its end when the connection
    // closes.
    if (!r.stream) head += "Content-Length: " + std::to_string(r.strBody.size()) + "\r\n";
    for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
    return head + "\r\n";
}

}  // namespace

// Takes the head without the blank line that ends it. On a refusal *pRequest may be partly filled
// and *pBodyLength not set, so neither is to be used.
bool ParseRequestHead(const std::string& head, HttpRequest* pRequest, std::size_t* pBodyLength,
                      HttpResponse* pRefusal) {
    std::size_t nLineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, nLineEnd);
    const std::size_t sp1 = requestLine.find(' ');
    // The last blank, not the second: in "GET /a b HTTP/1.1" the target is "/a b".
    const std::size_t sp2 = requestLine.rfind(' ');
    // A line that starts with its blank names no method: refused, not served as one
    // that is neither GET nor HEAD.
    if (sp1 == std::string::npos || sp1 == 0 || sp2 == sp1 ||
        requestLine.compare(sp2 + 1, 5, "HTTP/") != 0) {
        *pRefusal = Refusal(400, "malformed request line");
        return false;
    }
    pRequest->strMethod = requestLine.substr(0, sp1);
    pRequest->strVersion = requestLine.substr(sp2 + 1);
    const std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::size_t q = target.find('?');
    // The decoded path may hold no control character: it is echoed in a Location
    // header, where a CR LF from "%0d%0a" would end the line and start one of the
    // client's choosing.
    if (target.empty() || target[0] != '/' ||
        !PercentDecode(target.substr(0, q), false, &pRequest->strPath) ||
        std::any_of(pRequest->strPath.begin(), pRequest->strPath.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        *pRefusal = Refusal(400, "malformed request target");
        return false;
    }
    // Kept undecoded, as Query must split at '&' and '=' before "%26" or "%3D" turns into one of
    // them.
    if (q != std::string::npos) pRequest->strQuery = target.substr(q + 1);
    // nLineEnd stands on the CR LF before the line to read. A head with no header lines skips the
    // loop; the last line has no CR LF after it, so next is npos and the loop ends once that line
    // is handled.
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
        // Stored in lower case, so lookups must use lower-case names. For names not refused below,
        // emplace keeps the first value and drops the later one.
        const std::string name = Lower(line.substr(0, colon));
        // A header given twice (two Hosts, two lengths) is refused rather than guessed.
        if (!pRequest->headers.emplace(name, Trim(line.substr(colon + 1))).second &&
            (name == "host" || name == "content-length" || name == "origin")) {
            *pRefusal = Refusal(400, "header '" + name + "' given twice");
            return false;
        }
    }
    // Without a length the end of the body would be unknown, and its bytes could be taken for the
    // next request.
    if (pRequest->headers.count("transfer-encoding")) {
        *pRefusal = Refusal(411, "a body needs a Content-Length (no chunked bodies)");
        return false;
    }
    *pBodyLength = 0;
    if (const auto it = pRequest->headers.find("content-length"); it != pRequest->headers.end()) {
        const std::string& text = it->second;
        // Checked by hand because strtoull would also accept a sign or leading blanks, and turns
        // "-1" into its largest value. More than 12 digits count as too large without being
        // converted, even with leading zeros: "0000000000005" is refused by the limit below.
        if (text.empty() ||
            !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            *pRefusal = Refusal(400, "Content-Length is not a number");
            return false;
        }
        *pBodyLength = text.size() > 12
                           ? SIZE_MAX
                           : static_cast<std::size_t>(std::strtoull(text.c_str(), nullptr, 10));
        if (*pBodyLength > HttpServer::kMaxBody) {
            *pRefusal = Refusal(413, "the request's body is larger than 8 MiB");
            return false;
        }
    }
    return true;
}

namespace {

using Clock = std::chrono::steady_clock;

// Receives what has come by deadline: -1 once it has passed (or the socket failed).
long ReceiveBy(Socket s, char* pBuffer, std::size_t nSize, Clock::time_point deadline) {
    // Counts in whole milliseconds, so less than one left is already too late. The cap of 60000
    // keeps the value within an int.
    const auto nLeft =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (nLeft <= 0 || WaitReadable(s, static_cast<int>(std::min<long long>(nLeft, 60000))) <= 0) {
        return -1;
    }
    return Receive(s, pBuffer, nSize);
}

// After a refusal that leaves a body unread: what the peer still sends is read and
// dropped for a moment, so that closing with bytes unread (a reset) does not destroy
// the answer before the peer reads it. Nothing is kept.
void Drain(Socket s) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(500);
    char buffer[8192];
    std::size_t nDropped = 0;
    // The deadline is shared by all reads, so a peer that sends single bytes cannot prolong this;
    // the byte limit ends it for one that sends fast.
    while (nDropped < HttpServer::kMaxBody + HttpServer::kMaxHead) {
        const long n = ReceiveBy(s, buffer, sizeof buffer, deadline);
        if (n <= 0) return;
        nDropped += static_cast<std::size_t>(n);
    }
}

// HTTP/1.1 keeps a connection unless told otherwise; HTTP/1.0 closes it unless asked.
bool WantsClose(const HttpRequest& request) {
    const std::string connection = Lower(request.Header("connection"));
    // A missing header reads as empty, so HTTP/1.0 closes by default and HTTP/1.1 does not.
    if (request.strVersion == "HTTP/1.0") return connection.find("keep-alive") == std::string::npos;
    return connection.find("close") != std::string::npos;
}

}  // namespace

// An empty verb becomes null in the JSON, which tells a refusal that belongs to no verb from one
// that does.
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

// "%41" gives 4 * 16 + 1 = 65, "A"; "%4" at the end or "%zz" fails and leaves in *pOut what was
// decoded so far. '+' means a blank only in a query, so paths pass false.
bool PercentDecode(const std::string& text, bool bPlusIsSpace, std::string* pOut) {
    pOut->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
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

std::string HttpRequest::Header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

// The first pair with the name decides: in "a=1&b=x%20y", b gives "x y". A name without '=' has an
// empty value. A pair whose name does not decode is passed over, but a bad value under the right
// name gives false at once.
bool HttpRequest::Query(const std::string& name, std::string* pValue) const {
    std::size_t at = 0;
    while (at <= strQuery.size()) {
        const std::size_t end = std::min(strQuery.find('&', at), strQuery.size());
        const std::string pair = strQuery.substr(at, end - at);
        const std::size_t eq = pair.find('=');
        std::string key;
        if (PercentDecode(pair.substr(0, eq), true, &key) && key == name) {
            return PercentDecode(eq == std::string::npos ? "" : pair.substr(eq + 1), true, pValue);
        }
        at = end + 1;
    }
    return false;
}

// Splits at ';' and trims the blank that follows it. The value is everything after the first '=',
// undecoded, so it may hold further '=' signs.
bool HttpRequest::Cookie(const std::string& name, std::string* pValue) const {
    const std::string cookies = Header("cookie");
    std::size_t at = 0;
    while (at < cookies.size()) {
        const std::size_t end = std::min(cookies.find(';', at), cookies.size());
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

// The detached threads use this object, so it must not go before Stop has waited for them.
HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Listen(const std::string& address, int* pPort, std::string* pError) {
    // The ui:: is needed: a plain Listen would find this method, not the socket function.
    m_listener = ui::Listen(address, pPort, pError);
    return m_listener != kNoSocket;
}

// Both functions are set before the thread starts, so the connection threads read them without a
// lock. They are called from several of those threads at once and must allow for that.
void HttpServer::Start(Handler handler, Admission admit) {
    m_handler = std::move(handler);
    m_admit = std::move(admit);
    m_acceptor = std::thread([this] { AcceptLoop(); });
}

// False means the connection was evicted and its socket shut, so the caller must end it. Otherwise
// its age starts anew, which is what the choice of the oldest goes by.
bool HttpServer::SetWaiting(Socket s, bool bWaiting) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Connection& c = m_open[s];
    if (c.bEvicted) return false;
    c.bWaiting = bWaiting;
    c.since = Clock::now();
    return true;
}

// The caller holds m_mutex. The entry is only marked, not erased: the socket stays open until its
// own thread closes it, so its number cannot come back for a new connection while the old thread
// still uses it.
bool HttpServer::EvictOldestWaiting() {
    auto oldest = m_open.end();
    for (auto it = m_open.begin(); it != m_open.end(); ++it) {
        if (it->second.bWaiting && !it->second.bEvicted &&
            (oldest == m_open.end() || it->second.since < oldest->second.since)) {
            oldest = it;
        }
    }
    if (oldest == m_open.end()) return false;
    oldest->second.bEvicted = true;
    ShutDown(oldest->first);  // its thread's wait returns, and it ends
    return true;
}

bool HttpServer::ReserveBody(std::size_t nBytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Subtracts instead of adding, so that a huge nBytes cannot wrap. With a budget of 100 and 70
    // taken, 30 fits and 31 does not. Each success needs one ReleaseBody with the same number.
    if (nBytes > kBodyBudget - m_nBodyBytes) return false;
    m_nBodyBytes += nBytes;
    return true;
}

void HttpServer::ReleaseBody(std::size_t nBytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nBodyBytes -= nBytes;
}

void HttpServer::AcceptLoop() {
    for (;;) {
        const Socket s = Accept(m_listener, kStallTimeoutMs);
        if (s == kNoSocket) {
            if (m_bStopping) return;
            continue;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // Asked again under the lock: a connection accepted just as Stop begins is closed here and
        // never entered.
        if (m_bStopping) {
            Close(s);
            return;
        }
        // Evicted entries are left out although their threads may still be ending, so an eviction
        // makes room at once.
        const auto count = [this](bool bWaitingOnly) {
            return static_cast<std::size_t>(
                std::count_if(m_open.begin(), m_open.end(), [&](const auto& e) {
                    return !e.second.bEvicted && (!bWaitingOnly || e.second.bWaiting);
                }));
        };
        // Connections that have not been admitted make room first: a crowd of slow or
        // silent ones cannot keep the page's own requests out.
        if (count(true) >= kMaxWaiting || count(false) >= kMaxConnections) EvictOldestWaiting();
        // Still full only if there was no waiting connection to evict; the newcomer is then turned
        // away.
        if (count(false) >= kMaxConnections) {
            const HttpResponse busy = Refusal(503, "too many connections at once");
            const std::string text = Head(busy, false) + busy.strBody;
            SendAll(s, text.data(), text.size());
            Close(s);
            continue;
        }
        // Entered before its thread starts, so that the thread finds its entry. A new connection
        // counts as waiting until a request is admitted.
        m_open[s] = Connection{true, false, Clock::now()};
        std::thread([this, s] { ServeConnection(s); }).detach();
    }
}

void HttpServer::ServeConnection(Socket s) {
    std::string data;  // received and not yet taken: the next request's start
    char buffer[8192];
    for (bool bKeepAlive = true; bKeepAlive;) {
        HttpRequest request;
        HttpResponse response;
        bool bBodyUnread = false;
        bKeepAlive = false;
        // A return leaves only this lambda, so refusals are sent by the common code below.
        // bKeepAlive stays false unless the handler has answered, so a refusal made here also ends
        // the connection.
        [&] {
            const auto headBy = Clock::now() + std::chrono::milliseconds(kHeadDeadlineMs);
            std::size_t nHeadEnd = std::string::npos;
            while ((nHeadEnd = data.find("\r\n\r\n")) == std::string::npos) {
                if (data.size() > kMaxHead) {
                    response = Refusal(431, "the request's head is larger than 16 KiB");
                    return;
                }
                const long n = ReceiveBy(s, buffer, sizeof buffer, headBy);
                if (n <= 0) return;  // gone, too slow, or evicted: nothing to answer
                data.append(buffer, static_cast<std::size_t>(n));
            }
            // One read can bring up to 8192 bytes, so the end may turn up beyond the limit: after
            // 16000 bytes without an end, the next read can place it at 17000.
            if (nHeadEnd > kMaxHead) {
                response = Refusal(431, "the request's head is larger than 16 KiB");
                return;
            }
            std::size_t nBody = 0;
            // Assumed until the head is parsed, since a refusal there leaves the body's length
            // unknown.
            bBodyUnread = true;
            if (!ParseRequestHead(data.substr(0, nHeadEnd), &request, &nBody, &response)) return;
            data.erase(0, nHeadEnd + 4);
            bBodyUnread = nBody > data.size();
            // Judged on its head: a request that may not act sends its body for nothing.
            if (m_admit && !m_admit(request, &response)) return;
            // From here on the connection cannot be evicted. If it already was, its socket is
            // shut, and status 0 stands for no answer.
            if (!SetWaiting(s, false)) {
                response.nStatus = 0;
                return;
            }
            // The whole declared length is reserved before more is read, so bodies still arriving
            // count in full. A body of 0 bytes always fits.
            if (!ReserveBody(nBody)) {
                response =
                    Refusal(503, "the server holds too many large requests at once: try again");
                return;
            }
            const auto bodyBy = Clock::now() + std::chrono::milliseconds(kBodyDeadlineMs);
            // Part of the body may have come with the head: with 3000 of 10000 bytes here, the
            // next read asks for at most 7000 and so takes nothing of a following request.
            while (data.size() < nBody) {
                const long n =
                    ReceiveBy(s, buffer, std::min(sizeof buffer, nBody - data.size()), bodyBy);
                if (n <= 0) {
                    ReleaseBody(nBody);
                    return;
                }
                data.append(buffer, static_cast<std::size_t>(n));
            }
            bBodyUnread = false;
            request.strBody = data.substr(0, nBody);
            // Whatever remains is the start of the next request, sent without waiting for this
            // answer.
            data.erase(0, nBody);
            response = m_handler(request);
            // Emptied before the bytes are given back, and before a stream starts, which may run
            // long.
            request.strBody = std::string();
            ReleaseBody(nBody);
            // A stream has no Content-Length, so only closing the connection can mark its end.
            bKeepAlive = !response.stream && !WantsClose(request);
        }();
        if (response.nStatus == 0) break;
        const std::string head = Head(response, bKeepAlive);
        if (response.stream) {
            if (SendAll(s, head.data(), head.size())) {
                // Runs on this thread until the stream function returns. The callback's false
                // tells it that the client can no longer be reached.
                response.stream([s](const std::string& piece) {
                    return SendAll(s, piece.data(), piece.size());
                });
            }
        } else {
            const std::string text = head + response.strBody;
            if (!SendAll(s, text.data(), text.size())) break;
        }
        if (bBodyUnread) Drain(s);
        // Between requests the connection may be evicted again, and false means that it has been.
        if (bKeepAlive && !SetWaiting(s, true)) break;
    }
    // Erased and closed under one lock, so that neither Stop nor an eviction can shut a number
    // already reused. The notify also comes under the lock: Stop cannot return, and the server be
    // destroyed, before it is done.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open.erase(s);
    Close(s);
    if (m_open.empty()) m_idle.notify_all();
}

// Only the first call does the work; a later one returns at once, without waiting.
void HttpServer::Stop() {
    if (m_listener == kNoSocket || m_bStopping.exchange(true)) return;
    // A blocked accept returns once the listener is shut and closed.
    Close(m_listener);
    // Joined before the lock is taken, as the accept thread needs it to finish. After that no
    // entry can be added to m_open.
    if (m_acceptor.joinable()) m_acceptor.join();
    std::unique_lock<std::mutex> lock(m_mutex);
    // Shutting the sockets ends blocked reads and sends, but a handler or stream function in
    // progress must return by itself before the wait can end.
    for (const auto& entry : m_open) ShutDown(entry.first);
    m_idle.wait(lock, [this] { return m_open.empty(); });
}

}  // namespace usbbridge::ui
