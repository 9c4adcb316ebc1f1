// A minimal client of a board socket: the exchanges the library makes for one chunk of
// a register read, by hand, as the baseline of the service benchmarks.
#ifndef USBBRIDGE_BENCH_RAW_CLIENT_H
#define USBBRIDGE_BENCH_RAW_CLIENT_H

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "wire/abstract_socket.h"
#include "wire/service_protocol.h"

namespace usbbridge::bench {

// The 32 KiB EEPROM of the default board, at 400 kHz.
inline constexpr std::uint8_t RAW_SLAVE = 0x54;
inline constexpr std::uint16_t RAW_KHZ = 400;

// WRITE of the 9-byte frame, READ of chunk + 1, each a blocking send and recv.
class RawClient {
public:
    explicit RawClient(const std::string& path) {
        sockaddr_un addr;
        socklen_t n = 0;
        wire::MakeAbstractAddress(path.c_str(), &addr, &n);
        m_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), n) != 0) std::abort();
    }
    ~RawClient() { ::close(m_fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    std::size_t Chunk(std::uint16_t n) {
        const std::uint8_t write[] = {wire::OP_WRITE,
                                      0x24,
                                      RAW_SLAVE,
                                      0x00,
                                      0x00,
                                      static_cast<std::uint8_t>(n >> 8),
                                      static_cast<std::uint8_t>(n),
                                      RAW_KHZ >> 8,
                                      RAW_KHZ & 0xFF,
                                      0x00};
        ::send(m_fd, write, sizeof(write), MSG_NOSIGNAL);
        ::recv(m_fd, m_reply, sizeof(m_reply), 0);
        std::uint8_t read[wire::READ_REQUEST_SIZE] = {wire::OP_READ};
        wire::PutU32(read + 1, n + 1u);
        ::send(m_fd, read, sizeof(read), MSG_NOSIGNAL);
        const ssize_t got = ::recv(m_fd, m_reply, sizeof(m_reply), 0);
        return got > 3 ? static_cast<std::size_t>(got) - 3 : 0;
    }

private:
    int m_fd = -1;
    std::uint8_t m_reply[1024];
};

}  // namespace usbbridge::bench

#endif
