#include "service/admin_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

#include "text/number.h"
#include "wire/abstract_socket.h"

namespace usbbridge::service {

namespace {

constexpr int REPLY_TIMEOUT_MS = 30000;  // a hang guard only
// Room for the largest peek: 0x10000 bytes make 131072 hex digits, plus "ok " in front.
constexpr std::size_t MAX_REPLY = 1 << 20;

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) {
        s += DIGITS[b >> 4];
        s += DIGITS[b & 15];
    }
    return s;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool FromHex(const std::string& s, std::vector<std::uint8_t>* pBytes) {
    if (s.size() % 2 != 0) return false;
    pBytes->clear();
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int hi = HexDigit(s[i]);
        const int lo = HexDigit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        pBytes->push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return true;
}

// key=value words, each value a number by the rule of text/number.h.
bool KeyValues(const std::string& s, std::map<std::string, std::uint64_t>* pValues) {
    pValues->clear();
    std::istringstream words(s);
    for (std::string w; words >> w;) {
        const auto eq = w.find('=');
        if (eq == std::string::npos) return false;
        const number::Parsed parsed = number::Parse(w.data() + eq + 1, w.size() - eq - 1, 0,
                                                    std::numeric_limits<std::int64_t>::max());
        if (parsed.result != number::ParseResult::Ok) return false;
        (*pValues)[w.substr(0, eq)] = static_cast<std::uint64_t>(parsed.value);
    }
    return true;
}

}  // namespace

std::string AdminClient::AddressFor(const std::string& strPrefix) { return strPrefix + "/admin"; }

AdminClient::AdminClient(std::string strAddress) : m_strAddress(std::move(strAddress)) {}

bool AdminClient::Command(const std::string& strLine, std::string* pReply) const {
    bool bOk = false;
    const int fd = Exchange(strLine, pReply, &bOk);
    if (fd >= 0) ::close(fd);
    return bOk;
}

int AdminClient::Exchange(const std::string& strLine, std::string* pReply, bool* pOk) const {
    std::string strDiscard;
    std::string& reply = pReply ? *pReply : strDiscard;
    *pOk = false;
    sockaddr_un addr;
    socklen_t nAddr = 0;
    if (!wire::MakeAbstractAddress(m_strAddress.c_str(), &addr, &nAddr)) {
        reply = "bad administrative address " + m_strAddress;
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reply = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const auto fail = [&](const std::string& why) {
        ::close(fd);
        reply = why;
        return -1;
    };
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), nAddr) != 0)
        return fail("cannot reach usbbridged at " + m_strAddress + ": " + std::strerror(errno));
    ucred cred{};
    socklen_t nCred = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &nCred) != 0 ||
        (cred.uid != 0 && cred.uid != ::geteuid()))
        return fail("the service at " + m_strAddress + " runs as another user");
    if (::send(fd, strLine.data(), strLine.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(strLine.size()))
        return fail(std::string("send: ") + std::strerror(errno));
    pollfd p{fd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, REPLY_TIMEOUT_MS)) < 0 && errno == EINTR) {
    }
    if (ready <= 0) return fail("no reply from usbbridged");
    std::string buffer(MAX_REPLY, '\0');
    ssize_t n;
    while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return fail("usbbridged closed the connection");
    buffer.resize(static_cast<std::size_t>(n));
    if (buffer == "ok") {
        reply.clear();
        *pOk = true;
        return fd;
    }
    if (buffer.compare(0, 3, "ok ") == 0 || buffer.compare(0, 3, "ok\n") == 0) {
        reply = buffer.substr(3);
        *pOk = true;
        return fd;
    }
    reply = buffer.compare(0, 6, "error ") == 0 ? buffer.substr(6) : buffer;
    return fd;
}

bool AdminClient::Watch(const std::string& strBoard,
                        const std::function<bool(std::string_view)>& onLines,
                        std::string* pReply) const {
    bool bOk = false;
    const int fd = Exchange(strBoard.empty() ? "watch" : "watch " + strBoard, pReply, &bOk);
    if (fd < 0) return false;
    if (!bOk) {
        ::close(fd);
        return false;
    }
    std::string buffer(64 * 1024, '\0');
    while (true) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !onLines(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) break;
    }
    ::close(fd);
    return true;
}

bool AdminClient::List(std::vector<Board>* pBoards) const {
    std::string reply;
    if (!Command("list", &reply)) return false;
    pBoards->clear();
    std::istringstream lines(reply);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        // The devices are the words between the path and the count of connections
        // (an I2C adapter's name may hold spaces).
        std::istringstream words(line);
        Board b{};
        words >> b.strSerial >> b.strPath;
        std::string rest;
        std::getline(words >> std::ws, rest);
        const auto last = rest.find_last_of(' ');
        if (last != std::string::npos) {
            b.strDevices = rest.substr(0, last);
            const number::Parsed n = number::Parse(rest.data() + last + 1, rest.size() - last - 1,
                                                   0, std::numeric_limits<std::int32_t>::max());
            if (n.result != number::ParseResult::Ok) return false;
            b.nConnections = static_cast<decltype(b.nConnections)>(n.value);
        }
        pBoards->push_back(b);
    }
    return true;
}

// The serial and path come from the reply, but strDevices is the caller's own text. If it is
// empty, the service sees "add" alone and uses its default devices.
bool AdminClient::AddBoard(const std::string& strDevices, Board* pBoard) const {
    std::string reply;
    if (!Command("add " + strDevices, &reply)) return false;
    if (pBoard) {
        std::istringstream words(reply);
        *pBoard = Board{};
        words >> pBoard->strSerial >> pBoard->strPath;
        pBoard->strDevices = strDevices;
    }
    return true;
}

bool AdminClient::RemoveBoard(const std::string& b) const { return Command("remove " + b); }
bool AdminClient::FailNextWrite(const std::string& b) const { return Command("fail-write " + b); }
bool AdminClient::ShortNextWrite(const std::string& b, std::uint32_t n) const {
    return Command("short-write " + b + " " + std::to_string(n));
}
bool AdminClient::EmptyNextRead(const std::string& b) const { return Command("empty-read " + b); }
bool AdminClient::Busy(const std::string& b, std::uint32_t n) const {
    return Command("busy " + b + " " + std::to_string(n));
}
bool AdminClient::NextStatus(const std::string& b, std::uint8_t s) const {
    return Command("status " + b + " " + std::to_string(s));
}
bool AdminClient::SetGetStatus(const std::string& b, std::uint8_t irp, std::uint8_t state,
                               unsigned n) const {
    return Command("get-status " + b + " " + std::to_string(irp) + " " + std::to_string(state) +
                   " " + std::to_string(n));
}
bool AdminClient::NormalGetStatus(const std::string& b) const {
    return Command("get-status " + b + " normal");
}
bool AdminClient::Hold(const std::string& b, const std::string& which) const {
    return Command("hold " + b + " " + which);
}
bool AdminClient::Release(const std::string& b) const { return Command("release " + b); }

bool AdminClient::Stats(const std::string& b, std::map<std::string, std::uint64_t>* p) const {
    std::string reply;
    // The map is touched only if the command succeeded, because the parse is skipped otherwise.
    return Command("stats " + b, &reply) && KeyValues(reply, p);
}

bool AdminClient::Peek(const std::string& b, std::uint8_t bySlave, std::uint32_t nOffset,
                       std::uint32_t nLength, std::vector<std::uint8_t>* pBytes) const {
    std::string reply;
    // Numbers are sent in decimal, so slave 0x50 goes out as "80". The service checks the ranges,
    // and a refusal comes back as false.
    return Command("peek " + b + " " + std::to_string(bySlave) + " " + std::to_string(nOffset) +
                       " " + std::to_string(nLength),
                   &reply) &&
           FromHex(reply, pBytes);
}

bool AdminClient::Poke(const std::string& b, std::uint8_t bySlave, std::uint32_t nOffset,
                       const std::vector<std::uint8_t>& bytes) const {
    // With no bytes the line ends after the offset; the service then counts four words instead of
    // five and refuses it.
    return Command("poke " + b + " " + std::to_string(bySlave) + " " + std::to_string(nOffset) +
                   " " + Hex(bytes));
}

bool AdminClient::Frames(const std::string& b, std::vector<Frame>* pFrames) const {
    std::string reply;
    if (!Command("frames " + b, &reply)) return false;
    pFrames->clear();
    std::istringstream lines(reply);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        Frame f{};
        std::string hex;
        // A line without both fields or with bad hex is skipped and does not fail the call. head
        // may be shorter than nLength, since the service sends only the start of a long frame.
        if (!(words >> f.nLength >> hex) || !FromHex(hex, &f.head)) continue;
        pFrames->push_back(f);
    }
    return true;
}

}  // namespace usbbridge::service
