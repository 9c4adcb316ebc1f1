// The service's messages over a byte stream (an SSH channel): each message whole,
// behind its length as a u32 little-endian, 1 to MAX_MESSAGE bytes; nothing of a
// message changes on the way. The far end (usbbridge dial-stdio) writes one greeting
// first: who it is, which versions it speaks, the prefix of its service, and whether
// it reached the address it was asked for (with the words why not). An empty message
// is never carried: on a SOCK_SEQPACKET socket it reads as the peer's close.
#ifndef USBBRIDGE_TOOLS_REMOTE_STREAM_H
#define USBBRIDGE_TOOLS_REMOTE_STREAM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/service_protocol.h"

namespace usbbridge::tool::remote {

inline constexpr std::size_t FRAME_HEADER = 4;
inline constexpr std::uint16_t STREAM_VERSION = 1;
inline constexpr char GREETING_MAGIC[8] = {'U', 'B', 'S', 'T', 'R', 'E', 'A', 'M'};
// magic, u16 stream version, u16 protocol version, u8 connected, u8 prefix length
inline constexpr std::size_t GREETING_HEADER = 14;
inline constexpr std::size_t MAX_GREETING = 1024;

struct Greeting {
    std::uint16_t nStreamVersion = STREAM_VERSION;
    std::uint16_t nProtocolVersion = wire::PROTOCOL_VERSION;
    bool bConnected = false;
    std::string strPrefix;  // the far service's prefix, "@usbbridge" by default
    std::string strText;    // connected: the far program and version; else why not
};

// The greeting as a frame, its length in front.
std::vector<std::uint8_t> PutGreeting(const Greeting& greeting);

// Reads the greeting frame at the start of a stream from p[0..n). Returns 0 while more
// bytes are needed, the frame's whole length once it is read into *pGreeting, and -1
// when the bytes are no greeting (a shell's banner, another program).
long GetGreeting(const std::uint8_t* p, std::size_t n, Greeting* pGreeting);

// Collects frames from a stream read in any pieces.
class FrameReader {
public:
    FrameReader() : m_buffer(FRAME_HEADER + wire::MAX_MESSAGE) {}
    // Room for the next read; Take(n) counts n bytes read into it.
    std::uint8_t* Space() { return m_buffer.data() + m_nHave; }
    std::size_t SpaceSize() const { return m_buffer.size() - m_nHave; }
    void Take(std::size_t n) { m_nHave += n; }
    // A whole message at the front: true with its bytes; false while more are needed.
    // *pnBadLength is set (nonzero) for a length of 0 or beyond MAX_MESSAGE, after
    // which the stream cannot be read on.
    bool Next(const std::uint8_t** ppMessage, std::size_t* pnMessage, std::uint32_t* pnBadLength);
    // Drops the message Next gave.
    void Pop();
    bool Empty() const { return m_nHave == 0; }

private:
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_nHave = 0;
    std::size_t m_nFront = 0;  // length of the message Next gave, with its header
};

// Writes the message as one frame on a blocking descriptor (partial writes and EINTR
// retried). False when the descriptor fails (a closed pipe: SIGPIPE must be ignored).
bool WriteFrame(int fd, const std::uint8_t* p, std::size_t n);
// Writes bytes already framed.
bool WriteAll(int fd, const std::uint8_t* p, std::size_t n);

// Carries messages between a SOCK_SEQPACKET connection and a stream until one side
// ends: each message received on seqFd goes out framed on outFd, each frame read from
// inFd (reader may hold bytes read already) is sent to seqFd as one message, through
// rewrite when set (which may put another message in *pOut, or refuse the message:
// the relay then ends with RewriteRefused). Ends too when stopFd (>= 0) turns readable.
enum class RelayEnd {
    SocketClosed,
    StreamClosed,
    BadLength,
    TooLong,
    RewriteRefused,
    Failed,
    Stopped
};
struct RelayResult {
    RelayEnd end;
    std::uint32_t nLength = 0;  // BadLength, TooLong: the length seen
};
using Rewrite = bool (*)(void* pContext, const std::uint8_t* p, std::size_t n,
                         std::vector<std::uint8_t>* pOut);
RelayResult Relay(int seqFd, int inFd, int outFd, FrameReader& reader, int stopFd,
                  Rewrite rewrite = nullptr, void* pContext = nullptr);

// "'word'" quoted for a POSIX shell, as the far side's login shell reads the command
// that ssh hands it.
std::string ShellQuoted(const std::string& word);

// ssh://[user@]host[:port], read. The host is a name or address (an IPv6 address in
// brackets); neither it nor the user may start with '-' or hold anything but the
// characters of names, so that no part of it reads as an option of ssh.
struct SshTarget {
    std::string strUser;  // empty: ssh's default (its config, the local user)
    std::string strHost;
    int nPort = 0;              // 0: ssh's default
    std::string Shown() const;  // "ssh://user@host:port" as given
};
bool ParseSshUrl(const std::string& text, SshTarget* pTarget, std::string* pError);

// What a dial-stdio connects to under its prefix: "" the service address, "/admin",
// or "/board/SERIAL". False for anything else.
bool IsDialTarget(const std::string& suffix);

}  // namespace usbbridge::tool::remote

#endif
