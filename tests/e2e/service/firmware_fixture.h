// A simulated board called directly, and the register frames the tests send it.
#ifndef USBBRIDGE_TESTS_E2E_SERVICE_FIRMWARE_BOARD_H
#define USBBRIDGE_TESTS_E2E_SERVICE_FIRMWARE_BOARD_H

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "service/firmware/firmware.h"

namespace firmware_test {

using Bytes = std::vector<std::uint8_t>;

// Runs a simulated board inside the test process and builds the byte frames sent to it, so that
// replies can be compared byte for byte. The constructor turns a device list into an initialized
// board with one open session. The free functions build frames, Board::Frame writes one and reads
// its reply in the same session, and ParseTransfer splits the reply to a transfer frame. A board
// call that fails is recorded by EXPECT and the test goes on, so later results may follow from an
// earlier failure.
class Board {
public:
    explicit Board(const char* devices = "default") {
        ubsim_device_config configs[UBSIM_MAX_DEVICES];
        std::uint32_t n = 0, offset = 0;
        const std::string text = devices;
        EXPECT_EQ(ubsim_parse_devices(text.data(), static_cast<std::uint32_t>(text.size()), configs,
                                      UBSIM_MAX_DEVICES, &n, &offset),
                  UBSIM_OK);
        // The size depends on the parsed devices, so parsing comes first; the buffer is not
        // resized once ubsim_init has been given its address.
        m_storage.resize(ubsim_storage_size(configs, n));
        EXPECT_EQ(ubsim_init(&m_board, configs, n, m_storage.data(),
                             static_cast<std::uint32_t>(m_storage.size())),
                  UBSIM_OK);
        EXPECT_EQ(ubsim_open_session(&m_board, &m_session), 1);
    }
    ubsim_board* operator->() { return &m_board; }
    ubsim_board* get() { return &m_board; }
    std::uint32_t Session() const { return m_session; }
    // Leaves m_session as it is, so Frame without a session argument still uses the first one.
    std::uint32_t OtherSession() {
        std::uint32_t s = 0;
        EXPECT_EQ(ubsim_open_session(&m_board, &s), 1);
        return s;
    }

    // WRITE then READ of 1024: the reply, empty when none came.
    Bytes Frame(const Bytes& frame, std::uint32_t session = UINT32_MAX) {
        // UINT32_MAX stands for the board's own session, because a default argument cannot name a
        // non-static member.
        if (session == UINT32_MAX) session = m_session;
        std::uint32_t taken = 0;
        EXPECT_EQ(ubsim_write(&m_board, session, frame.data(),
                              static_cast<std::uint32_t>(frame.size()), &taken),
                  1);
        // The frame must be taken whole by one write; nothing here sends a remainder.
        EXPECT_EQ(taken, frame.size());
        return Reply(session);
    }
    Bytes Reply(std::uint32_t session) {
        Bytes reply(1024);
        std::uint32_t n = 0;
        // The read must return 1 even when no reply is waiting; n then stays 0 and the result is
        // empty.
        EXPECT_EQ(ubsim_read(&m_board, session, reply.data(), 1024, &n), 1);
        reply.resize(n);
        return reply;
    }
    Bytes Memory(std::uint8_t address) {
        std::uint8_t* p = nullptr;
        std::uint32_t n = 0;
        EXPECT_EQ(ubsim_device_memory(&m_board, address, &p, &n), 1);
        // A copy, so a test can hold it against the memory after later writes.
        return Bytes(p, p + n);
    }
    // nOut is the room offered to the board; the result is cut to the length the board reports.
    Bytes Status(std::uint32_t session, std::uint32_t nOut = 2) {
        Bytes out(nOut);
        std::uint32_t n = 0;
        EXPECT_EQ(ubsim_control(&m_board, session, UBSIM_IOCTL_GET_STATUS, nullptr, 0, out.data(),
                                nOut, &n),
                  1);
        out.resize(n);
        return out;
    }

private:
    ubsim_board m_board{};
    Bytes m_storage;
    std::uint32_t m_session = 0;
};

// A register frame: opcode, slave, the sub-address (one byte, or two high first), the
// length, the clock and the extra byte, then the data of a write.
inline Bytes Frame(std::uint8_t op, std::uint8_t slave, std::uint16_t sub, bool bWordSub,
                   std::uint16_t n, std::uint16_t khz, const Bytes& data = {}) {
    // Read16(0x54, 0x0100, 8) gives 24 54 01 00 00 08 01 90 00: the clock 400 is 0x0190, and the
    // extra byte is always 0.
    Bytes f{op, slave};
    if (bWordSub) f.push_back(static_cast<std::uint8_t>(sub >> 8));
    f.insert(f.end(), {static_cast<std::uint8_t>(sub), static_cast<std::uint8_t>(n >> 8),
                       static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(khz >> 8),
                       static_cast<std::uint8_t>(khz), 0});
    f.insert(f.end(), data.begin(), data.end());
    return f;
}
inline Bytes Read8(std::uint8_t op, std::uint8_t slave, std::uint8_t sub, std::uint16_t n,
                   std::uint16_t khz = 400) {
    return Frame(op, slave, sub, false, n, khz);
}
inline Bytes Read16(std::uint8_t slave, std::uint16_t sub, std::uint16_t n,
                    std::uint16_t khz = 400) {
    return Frame(0x24, slave, sub, true, n, khz);
}
inline Bytes Write8(std::uint8_t slave, std::uint8_t sub, const Bytes& data,
                    std::uint16_t khz = 400) {
    // The length field has 16 bits: 65536 data bytes would announce 0 and still be appended.
    return Frame(0x12, slave, sub, false, static_cast<std::uint16_t>(data.size()), khz, data);
}
inline Bytes Write16(std::uint8_t slave, std::uint16_t sub, const Bytes& data,
                     std::uint16_t khz = 400) {
    return Frame(0x23, slave, sub, true, static_cast<std::uint16_t>(data.size()), khz, data);
}
inline Bytes Pattern(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    // The standard fixes the output of mt19937, so a seed gives the same bytes on every run and
    // platform.
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}
inline Bytes Ok(const Bytes& data = {}) {
    Bytes r{UBSIM_STATUS_OK};
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

// One message of a transfer frame (0x30): address, flags, length, a write's bytes.
struct Msg {
    std::uint16_t addr;
    std::uint16_t flags;
    std::uint16_t len;
    Bytes data;
};
inline Msg W(std::uint16_t addr, const Bytes& data, std::uint16_t flags = 0) {
    return {addr, flags, static_cast<std::uint16_t>(data.size()), data};
}
// The data stays empty, so Transfer adds only the six header bytes for a read.
inline Msg R(std::uint16_t addr, std::uint16_t len, std::uint16_t flags = 0) {
    return {addr, static_cast<std::uint16_t>(flags | UBSIM_I2C_M_RD), len, {}};
}
inline Bytes Transfer(const std::vector<Msg>& msgs, std::uint16_t khz = 400) {
    // The count is one byte, so 256 messages would wrap to 0. One message W(0x20, {5}) at 400
    // gives 30 01 01 90, then 00 20 00 00 00 01 05.
    Bytes f{UBSIM_CMD_I2C_TRANSFER, static_cast<std::uint8_t>(msgs.size()),
            static_cast<std::uint8_t>(khz >> 8), static_cast<std::uint8_t>(khz)};
    for (const Msg& m : msgs) {
        for (const std::uint16_t v : {m.addr, m.flags, m.len}) {
            f.push_back(static_cast<std::uint8_t>(v >> 8));
            f.push_back(static_cast<std::uint8_t>(v));
        }
        f.insert(f.end(), m.data.begin(), m.data.end());
    }
    return f;
}

// A transfer's reply taken apart.
struct TransferReply {
    // No reply byte can be -1, so it marks a reply too short to hold a status.
    int status = -1;
    int k = -1;
    std::vector<std::uint16_t> counts;
    Bytes data;
    bool operator==(const TransferReply&) const = default;
};
inline TransferReply ParseTransfer(const Bytes& reply, std::size_t n) {
    TransferReply r;
    if (reply.size() < 2) return r;
    r.status = reply[0];
    r.k = reply[1];
    // Too short for n counts: status and k are kept, counts and data stay empty.
    if (reply.size() < 2 + 2 * n) return r;
    for (std::size_t i = 0; i < n; ++i)
        r.counts.push_back(static_cast<std::uint16_t>((reply[2 + 2 * i] << 8) | reply[3 + 2 * i]));
    // With n = 2 the counts fill bytes 2 to 5 and the data starts at byte 6.
    r.data.assign(reply.begin() + static_cast<std::ptrdiff_t>(2 + 2 * n), reply.end());
    return r;
}
inline std::ostream& operator<<(std::ostream& os, const TransferReply& r) {
    os << "status " << r.status << " k " << r.k << " counts";
    for (auto c : r.counts) os << ' ' << c;
    os << " data";
    // As an int, since a uint8_t would print as a character.
    for (auto b : r.data) os << ' ' << int{b};
    return os;
}

}  // namespace firmware_test

#endif
