// pcapng blocks of an I2C capture, built into buffers the caller owns: a section
// header, one interface description per bus, and one enhanced packet block per I2C
// message or bus event. No I/O and no heap, so the service's capture and the tool's
// log converter (on Windows too) build the very same bytes.
//
// Each packet carries the link type LINKTYPE_I2C_LINUX (209): one byte holding the
// bus number (bit 7 set for an event rather than a message), four bytes of flags,
// big-endian, then, for a message, the address byte ((address << 1) | R/W) and the
// data. Message flags: bit 0 a read, as Linux's I2C_M_RD; bits 16.. are this
// project's outcome flags (CAPTURE_NO_ACK...), above the 16 bits Linux uses. Event
// flags are those Wireshark names (attached, detached, buffer overrun).
#ifndef USBBRIDGE_SERVICE_CAPTURE_PCAPNG_H
#define USBBRIDGE_SERVICE_CAPTURE_PCAPNG_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace usbbridge::capture {

inline constexpr std::uint16_t LINKTYPE_I2C_LINUX = 209;

// Message flags.
inline constexpr std::uint32_t FLAG_READ = 0x00000001;    // a read message
inline constexpr std::uint32_t FLAG_NO_ACK = 0x00010000;  // its address was not acknowledged
inline constexpr std::uint32_t FLAG_BUSY = 0x00020000;    // refused: the part is in its write cycle
inline constexpr std::uint32_t FLAG_BUS_ERROR =
    0x00040000;  // the bus failed (I/O error, timeout...)

// Event flags, as Wireshark shows them.
inline constexpr std::uint32_t EVENT_ATTACHED = 0x00000010;  // "attached to an I2C bus"
inline constexpr std::uint32_t EVENT_DETACHED = 0x00000020;  // "detached from an I2C bus"
inline constexpr std::uint32_t EVENT_OVERRUN =
    0x00000100;  // "data buffer overrun; some data is lost"

// Bytes of one message kept in a packet (the interfaces' snap length less the
// pseudo-header and the address byte); a longer message is cut, its length kept.
inline constexpr std::size_t MAX_MESSAGE_DATA = 1024;
inline constexpr std::size_t MAX_COMMENT = 160;  // a longer comment is cut
// The largest packet block PacketBlock builds.
inline constexpr std::size_t MAX_PACKET_BLOCK = 32 + 8 + MAX_MESSAGE_DATA + 4 + MAX_COMMENT + 8;

struct I2cPacket {
    std::uint32_t nInterface = 0;
    std::uint64_t nTimeNs = 0;  // nanoseconds since 1970 (the interfaces' resolution)
    std::uint8_t byBus = 0;     // 0..127
    bool bEvent = false;
    std::uint32_t dwFlags = 0;
    std::uint8_t byAddress = 0;  // 7-bit; messages only
    const std::uint8_t* pData = nullptr;
    std::size_t nData = 0;
    std::string_view comment;  // empty: none
};

// Each returns the block's length, or 0 when it does not fit in nMax bytes.
std::size_t SectionHeaderBlock(std::uint8_t* pOut, std::size_t nMax, std::string_view application);
// An interface of link type I2C_LINUX with nanosecond timestamps; description and
// comment are left out when empty.
std::size_t InterfaceBlock(std::uint8_t* pOut, std::size_t nMax, std::string_view name,
                           std::string_view description, std::string_view comment);
std::size_t PacketBlock(std::uint8_t* pOut, std::size_t nMax, const I2cPacket& packet);

// Reading blocks back (the capture's writer walks the blocks it queued).
inline constexpr std::uint32_t BLOCK_SECTION_HEADER = 0x0A0D0D0A;
inline constexpr std::uint32_t BLOCK_INTERFACE = 0x00000001;
inline constexpr std::uint32_t BLOCK_PACKET = 0x00000006;
inline std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace usbbridge::capture

#endif
