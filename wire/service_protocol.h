// The socket protocol between the Linux library and the driver service usbbridged.
// Both sides include this header; neither spells a byte of the protocol elsewhere.
//
// Unix-domain SOCK_SEQPACKET sockets in the abstract namespace; one request is one
// message, one reply is one message that begins with the request's opcode. Integers
// are little-endian.
#ifndef USBBRIDGE_WIRE_SERVICE_PROTOCOL_H
#define USBBRIDGE_WIRE_SERVICE_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wire/driver_contract.h"

namespace usbbridge::wire {

// Service address of the bridge interface class: "@" marks the abstract namespace.
inline constexpr char SERVICE_ADDRESS[] = "@usbbridge/d3a14581-fdda-4402-b5f9-8373ebc54ddb";

// The service address names the interface class: its GUID in lower-case text.
constexpr bool NamesInterfaceGuid(const char* pszText, const BridgeGuid& g) {
    std::uint64_t node = 0;
    for (int i = 2; i < 8; ++i) node = node << 8 | g.Data4[i];
    const std::uint64_t fields[] = {g.Data1, g.Data2, g.Data3,
                                    static_cast<std::uint64_t>(g.Data4[0]) << 8 | g.Data4[1], node};
    const int digits[] = {8, 4, 4, 4, 12};
    for (int f = 0; f < 5; ++f) {
        const std::uint64_t v = fields[f];
        for (int d = digits[f] - 1; d >= 0; --d)
            if (*pszText++ != "0123456789abcdef"[(v >> (4 * d)) & 15]) return false;
        if (*pszText++ != (f == 4 ? '\0' : '-')) return false;
    }
    return true;
}
static_assert(NamesInterfaceGuid(SERVICE_ADDRESS + sizeof("@usbbridge/") - 1,
                                 BRIDGE_INTERFACE_GUID));

// Board paths are abstract addresses written with a leading '@', at most this long
// (the library reads them into a larger buffer that fits any system's paths).
inline constexpr std::size_t MAX_DEVICE_PATH = 100;

enum Opcode : std::uint8_t {
    OP_WRITE = 0x01,
    OP_READ = 0x02,
    OP_IOCTL = 0x03,
    OP_ENUMERATE = 0x10,
};

enum Result : std::uint8_t {
    RESULT_OK = 0,
    RESULT_FAILED = 1,
};

inline constexpr std::uint32_t MAX_TRANSFER = 65536;  // WRITE data and READ count
inline constexpr std::uint32_t MAX_IOCTL_OUTPUT = 256;

// Fixed parts of the messages.
inline constexpr std::size_t ENUMERATE_REQUEST_SIZE = 17;  // opcode, GUID
inline constexpr std::size_t ENUMERATE_REPLY_HEADER = 6;   // opcode, result, u32 count
inline constexpr std::size_t WRITE_REQUEST_HEADER = 1;     // opcode, then the data
inline constexpr std::size_t WRITE_REPLY_SIZE = 6;         // opcode, result, u32 count
inline constexpr std::size_t READ_REQUEST_SIZE = 5;        // opcode, u32 maximum
inline constexpr std::size_t READ_REPLY_HEADER = 2;        // opcode, result, then the data
inline constexpr std::size_t IOCTL_REQUEST_HEADER = 9;     // opcode, u32 code, u32 out size
inline constexpr std::size_t IOCTL_REPLY_HEADER = 2;       // opcode, result, then the output

// Largest message either side sends or accepts.
inline constexpr std::size_t MAX_MESSAGE = WRITE_REQUEST_HEADER + MAX_TRANSFER;

inline void PutU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

inline std::uint32_t GetU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The 16-byte binary form of a GUID: Data1, Data2, Data3 little-endian, Data4 as is.
inline void PutGuid(std::uint8_t* p, std::uint32_t d1, std::uint16_t d2, std::uint16_t d3,
                    const std::uint8_t d4[8]) {
    PutU32(p, d1);
    p[4] = static_cast<std::uint8_t>(d2);
    p[5] = static_cast<std::uint8_t>(d2 >> 8);
    p[6] = static_cast<std::uint8_t>(d3);
    p[7] = static_cast<std::uint8_t>(d3 >> 8);
    std::memcpy(p + 8, d4, 8);
}

}  // namespace usbbridge::wire

#endif
