// The service's messages over a byte stream (tools/remote_stream.h).
#include "remote_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "text/number_text.h"
#include "text/shown_text.h"

namespace usbbridge::tool::remote {

namespace {

// The ranges are spelled out instead of asking isalnum, whose answer depends on the locale.
bool IsNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

// Besides users and hosts, IsDialTarget checks board serials with this. An empty string is no
// name, and neither '/' nor '@' can be part of one.
bool IsName(const std::string& s) {
    if (s.empty() || s[0] == '-') return false;
    for (char c : s)
        if (!IsNameCharacter(c)) return false;
    return true;
}

}  // namespace

std::vector<std::uint8_t> PutGreeting(const Greeting& g) {
    // The prefix length travels in the single byte p[13], so a longer prefix is cut to 255 bytes.
    const std::size_t nPrefix = g.strPrefix.size() < 255 ? g.strPrefix.size() : 255;
    std::size_t nText = g.strText.size();
    // The text gives way, not the prefix. With a 10 byte prefix 1000 bytes of text fit (14 + 10 +
    // 1000 = 1024); with the longest prefix 755 remain, so the subtraction cannot wrap.
    if (GREETING_HEADER + nPrefix + nText > MAX_GREETING)
        nText = MAX_GREETING - GREETING_HEADER - nPrefix;
    std::vector<std::uint8_t> frame(FRAME_HEADER + GREETING_HEADER + nPrefix + nText);
    std::uint8_t* p = frame.data();
    // The length counts what follows it, not its own four bytes: a 10 byte prefix without text
    // gives 24 in a frame of 28.
    wire::PutU32(p, static_cast<std::uint32_t>(frame.size() - FRAME_HEADER));
    p += FRAME_HEADER;
    std::memcpy(p, GREETING_MAGIC, sizeof(GREETING_MAGIC));
    wire::PutU16(p + 8, g.nStreamVersion);
    wire::PutU16(p + 10, g.nProtocolVersion);
    p[12] = g.bConnected ? 1 : 0;
    p[13] = static_cast<std::uint8_t>(nPrefix);
    std::memcpy(p + GREETING_HEADER, g.strPrefix.data(), nPrefix);
    std::memcpy(p + GREETING_HEADER + nPrefix, g.strText.data(), nText);
    return frame;
}

long GetGreeting(const std::uint8_t* p, std::size_t n, Greeting* pGreeting) {
    // The magic is checked as soon as its bytes are there, so that a stream of
    // something else is told at once, not after a length it never sends.
    if (n < FRAME_HEADER) return 0;
    // With 6 bytes there, only the first two of the magic are compared; with 4, none, and the
    // length check below decides alone.
    const std::size_t nMagic = std::min(n - FRAME_HEADER, sizeof(GREETING_MAGIC));
    if (std::memcmp(p + FRAME_HEADER, GREETING_MAGIC, nMagic) != 0) return -1;
    const std::uint32_t nFrame = wire::GetU32(p);
    // Refused before waiting for the body, so a wrong length cannot keep the caller reading. The
    // lower bound also makes q[12] and q[13] part of the frame.
    if (nFrame < GREETING_HEADER || nFrame > MAX_GREETING) return -1;
    if (n < FRAME_HEADER + nFrame) return 0;
    const std::uint8_t* q = p + FRAME_HEADER;
    // A prefix length of 200 in a frame of 100 is refused here; otherwise the text length computed
    // below would wrap. *pGreeting is written only after this last check.
    if (q[12] > 1 || GREETING_HEADER + q[13] > nFrame) return -1;
    pGreeting->nStreamVersion = wire::GetU16(q + 8);
    pGreeting->nProtocolVersion = wire::GetU16(q + 10);
    pGreeting->bConnected = q[12] == 1;
    pGreeting->strPrefix.assign(reinterpret_cast<const char*>(q + GREETING_HEADER), q[13]);
    pGreeting->strText.assign(reinterpret_cast<const char*>(q + GREETING_HEADER + q[13]),
                              nFrame - GREETING_HEADER - q[13]);
    // Bytes beyond this length already belong to the messages that follow, so the caller must keep
    // them.
    return static_cast<long>(FRAME_HEADER + nFrame);
}

// Consumes nothing: until Pop, a second call gives the same message. The pointer leads into
// m_buffer, so its bytes are good only until Pop moves them.
bool FrameReader::Next(const std::uint8_t** ppMessage, std::size_t* pnMessage,
                       std::uint32_t* pnBadLength) {
    *pnBadLength = 0;
    if (m_nHave < FRAME_HEADER) return false;
    const std::uint32_t n = wire::GetU32(m_buffer.data());
    // Judged before the body is awaited. A length that passes fits m_buffer with its header, so an
    // unfinished frame always leaves room to read more.
    if (n == 0 || n > wire::MAX_MESSAGE) {
        *pnBadLength = n == 0 ? 0xffffffffu : n;
        return false;
    }
    if (m_nHave < FRAME_HEADER + n) return false;
    *ppMessage = m_buffer.data() + FRAME_HEADER;
    *pnMessage = n;
    m_nFront = FRAME_HEADER + n;
    return true;
}

// What lies behind the message moves to the front: of 30 bytes with a 12 byte frame in front, 18
// stay. A second Pop without a Next drops nothing, since m_nFront is 0 by then.
void FrameReader::Pop() {
    std::memmove(m_buffer.data(), m_buffer.data() + m_nFront, m_nHave - m_nFront);
    m_nHave -= m_nFront;
    m_nFront = 0;
}

bool WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t written = ::write(fd, p, n);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += written;
        n -= static_cast<std::size_t>(written);
    }
    return true;
}

// The length is not checked here; the caller keeps it within 1 to MAX_MESSAGE, as Relay does
// before each call.
bool WriteFrame(int fd, const std::uint8_t* p, std::size_t n) {
    std::uint8_t header[FRAME_HEADER];
    wire::PutU32(header, static_cast<std::uint32_t>(n));
    // Header and message in one write, so that ssh reads them as one and sends one
    // packet on the link; what a pipe takes only in part goes on whole.
    iovec parts[2] = {{header, FRAME_HEADER}, {const_cast<std::uint8_t*>(p), n}};
    ssize_t written;
    while ((written = ::writev(fd, parts, 2)) < 0 && errno == EINTR) {
    }
    if (written < 0) return false;
    const auto nWritten = static_cast<std::size_t>(written);
    // If 2 of the 4 header bytes went out, the other 2 must go before the message, or the far
    // reader loses the frame boundaries.
    if (nWritten < FRAME_HEADER)
        return WriteAll(fd, header + nWritten, FRAME_HEADER - nWritten) && WriteAll(fd, p, n);
    // For a 10 byte message with 9 bytes written, 5 of the message are out and 5 remain. When all
    // 14 went, WriteAll gets 0 and returns true at once.
    return WriteAll(fd, p + (nWritten - FRAME_HEADER), n - (nWritten - FRAME_HEADER));
}

// One loop serves both directions. The descriptors stay open on return, whatever the result;
// closing them is left to the caller.
RelayResult Relay(int seqFd, int inFd, int outFd, FrameReader& reader, int stopFd, Rewrite rewrite,
                  void* pContext) {
    std::vector<std::uint8_t> message(wire::MAX_MESSAGE + 1);
    std::vector<std::uint8_t> rewritten;
    bool bInOpen = true;
    while (true) {
        // Frames already read go first (the bytes behind a greeting, a burst).
        const std::uint8_t* p = nullptr;
        std::size_t n = 0;
        std::uint32_t nBad = 0;
        while (reader.Next(&p, &n, &nBad)) {
            // Empty means that the message goes on unchanged, so the replacement of an earlier
            // message must not linger here.
            rewritten.clear();
            if (rewrite != nullptr && !rewrite(pContext, p, n, &rewritten))
                return {RelayEnd::RewriteRefused};
            const std::uint8_t* pSend = rewritten.empty() ? p : rewritten.data();
            const std::size_t nSend = rewritten.empty() ? n : rewritten.size();
            ssize_t sent;
            // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
            while ((sent = ::send(seqFd, pSend, nSend, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
            }
            // Only now, as pSend may point into the reader's buffer.
            reader.Pop();
            if (sent < 0) {
                // A peer that closed may have said why first (a service's refusal):
                // that goes on before the end.
                for (int i = 0; i < 4; ++i) {
                    const ssize_t got =
                        ::recv(seqFd, message.data(), message.size(), MSG_DONTWAIT | MSG_TRUNC);
                    // A reset may be reported ahead of messages still queued, so it costs one of
                    // the four tries instead of ending them.
                    if (got < 0 && errno == ECONNRESET) continue;
                    if (got <= 0 || static_cast<std::size_t>(got) > wire::MAX_MESSAGE) break;
                    WriteFrame(outFd, message.data(), static_cast<std::size_t>(got));
                }
                return {RelayEnd::SocketClosed};
            }
        }
        // Next reports a zero length as 0xffffffff, because 0 there means no error; the result
        // gets the 0 back.
        if (nBad != 0) return {RelayEnd::BadLength, nBad == 0xffffffffu ? 0 : nBad};
        // Reached only after the whole frames have been sent; an unfinished frame at the end of
        // the stream is dropped.
        if (!bInOpen) return {RelayEnd::StreamClosed};
        pollfd fds[3] = {{seqFd, POLLIN, 0}, {inFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int nReady = ::poll(fds, stopFd >= 0 ? 3 : 2, -1);
        if (nReady < 0) {
            if (errno == EINTR) continue;
            return {RelayEnd::Failed};
        }
        // A stop goes before data that became ready in the same round, which stays unread.
        if (fds[2].revents != 0 && stopFd >= 0) return {RelayEnd::Stopped};
        if (fds[0].revents != 0) {
            ssize_t got;
            // MSG_TRUNC returns a message's real length even when the buffer is shorter, so an
            // oversized one is noticed and not passed on cut.
            while ((got = ::recv(seqFd, message.data(), message.size(), MSG_TRUNC)) < 0 &&
                   errno == EINTR) {
            }
            if (got <= 0) return {RelayEnd::SocketClosed};
            if (static_cast<std::size_t>(got) > wire::MAX_MESSAGE)
                return {RelayEnd::TooLong, static_cast<std::uint32_t>(got)};
            if (!WriteFrame(outFd, message.data(), static_cast<std::size_t>(got)))
                return {RelayEnd::StreamClosed};
        }
        if (fds[1].revents != 0) {
            ssize_t got;
            // The loop above left at most an unfinished frame, so SpaceSize is not 0 here and a
            // read of 0 means the end of the stream.
            while ((got = ::read(inFd, reader.Space(), reader.SpaceSize())) < 0 && errno == EINTR) {
            }
            if (got <= 0) {
                // What came before the end is still delivered.
                bInOpen = false;
            } else {
                reader.Take(static_cast<std::size_t>(got));
            }
        }
    }
}

// Inside single quotes the shell treats nothing as special but the closing quote, so each quote
// ends the string, adds an escaped one and reopens it: it's becomes 'it'\''s'. An empty word stays
// a word, as ''.
std::string ShellQuoted(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string SshTarget::Shown() const {
    std::string s = "ssh://";
    if (!strUser.empty()) s += strUser + "@";
    s += strHost.find(':') != std::string::npos ? "[" + strHost + "]" : strHost;
    if (nPort != 0) s += ":" + std::to_string(nPort);
    return s;
}

// Takes the text apart from the left: user, host, port. *pTarget is assigned only at the end, so a
// refused text leaves it as it was.
bool ParseSshUrl(const std::string& text, SshTarget* pTarget, std::string* pError) {
    const std::string shown = "'" + wire::ShownText(text) + "'";
    static constexpr char kScheme[] = "ssh://";
    if (text.rfind(kScheme, 0) != 0) {
        *pError = shown + " is no ssh://[USER@]HOST[:PORT]";
        return false;
    }
    std::string rest = text.substr(sizeof(kScheme) - 1);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    SshTarget t;
    // Split at the last '@': in a@b@host the user would be a@b, which IsName refuses. A bare '@'
    // before the host is refused too, as an empty user.
    const auto at = rest.rfind('@');
    if (at != std::string::npos) {
        t.strUser = rest.substr(0, at);
        rest = rest.substr(at + 1);
        if (!IsName(t.strUser)) {
            *pError = shown +
                      ": the user is a name of letters, digits, '.', '-' and '_', "
                      "not starting with '-'";
            return false;
        }
    }
    std::string port;
    bool bPort = false;
    // Brackets are handled first because the colons of an address would otherwise be taken for the
    // start of a port.
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) {
            *pError = shown + ": an IPv6 address in brackets lacks its ']'";
            return false;
        }
        t.strHost = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty() && after[0] != ':') {
            *pError = shown + ": only ':PORT' may follow the host";
            return false;
        }
        bPort = !after.empty();
        if (bPort) port = after.substr(1);
        // Only the characters are checked, not whether they form a valid address.
        bool bAddress = !t.strHost.empty();
        for (char c : t.strHost)
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
                bAddress = false;
        if (!bAddress) {
            *pError = shown + ": the brackets hold an IPv6 address";
            return false;
        }
    } else {
        const auto colon = rest.find(':');
        t.strHost = rest.substr(0, colon);
        bPort = colon != std::string::npos;
        if (bPort) port = rest.substr(colon + 1);
        if (!IsName(t.strHost)) {
            *pError = shown + (t.strHost.empty() ? ": no host"
                                                 : ": the host is a name or address "
                                                   "of letters, digits, '.', '-' "
                                                   "and '_', not starting with '-'");
            return false;
        }
    }
    // A colon with nothing behind it still counts as a port, so the empty text goes to the check
    // instead of passing as the default.
    if (bPort) {
        std::int64_t value = 0;
        // The range starts at 1, which leaves 0 free to mean that no port was given.
        if (!number::ParseChecked(port, 1, 65535, "the port", &value, pError)) {
            *pError = shown + ": " + *pError;
            return false;
        }
        t.nPort = static_cast<int>(value);
    }
    *pTarget = t;
    return true;
}

bool IsDialTarget(const std::string& suffix) {
    if (suffix.empty() || suffix == "/admin") return true;
    static constexpr char kBoard[] = "/board/";
    if (suffix.rfind(kBoard, 0) != 0) return false;
    const std::string serial = suffix.substr(sizeof(kBoard) - 1);
    // A serial has 1 to 32 characters. As '/' is not among them, /board/A1 passes while /board/
    // and /board/A1/x do not.
    return serial.size() <= 32 && IsName(serial);
}

}  // namespace usbbridge::tool::remote
