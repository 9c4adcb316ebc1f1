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
    OP_REFUSED = 0x7f,  // an addition: sent by the service before it closes a refused peer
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

// Additions to the contract, which a peer that knows none of them never meets.
//
// The protocol version. A client that knows it appends it to ENUMERATE (u16 after the
// GUID); a service that knows it answers such a request with the contract's reply and
// its own version behind it (u16 after the last path, or after the header when the
// list is empty), and with result 1, no path and its version when the two differ. A
// plain 17-byte ENUMERATE gets the contract's reply exactly, and a client whose
// versioned request a service refuses without a version (result 1 alone, or no reply)
// asks again with the plain request: that peer knows no version.
inline constexpr std::uint16_t PROTOCOL_VERSION = 1;
inline constexpr std::size_t VERSION_SIZE = 2;

// A refused peer's one message before the service closes the connection:
//   0 OP_REFUSED, 1 reason, 2..5 the peer's uid as the service saw it, 6..9 the
//   service's uid, 10..13 the group it also serves (NO_GROUP: none), 14.. the group's
//   name, NUL-terminated (empty when none or unknown), at most MAX_GROUP_NAME.
// A client that knows no refusal takes it for a malformed reply: its call fails, as
// it did when the connection was only closed.
enum RefusalReason : std::uint8_t {
    REFUSED_USER = 1,  // not root, not the service's user, not in its group
    REFUSED_FULL = 2,  // the board has no free session, or the service no connection
};
inline constexpr std::uint32_t NO_GROUP = 0xffffffffu;
inline constexpr std::size_t MAX_GROUP_NAME = 64;
inline constexpr std::size_t REFUSAL_HEADER = 14;
inline constexpr std::size_t MAX_REFUSAL = REFUSAL_HEADER + MAX_GROUP_NAME + 1;

struct Refusal {
    std::uint8_t reason = 0;
    std::uint32_t peerUid = 0;
    std::uint32_t serviceUid = 0;
    std::uint32_t group = NO_GROUP;
    char szGroup[MAX_GROUP_NAME + 1] = {};
};

// Writes the message into p (MAX_REFUSAL bytes); returns its length.
inline std::size_t PutRefusal(std::uint8_t* p, const Refusal& r);
// True when p[0..n) is a well-formed refusal, read into *pRefusal.
inline bool GetRefusal(const std::uint8_t* p, std::size_t n, Refusal* pRefusal);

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

inline std::size_t PutRefusal(std::uint8_t* p, const Refusal& r) {
    p[0] = OP_REFUSED;
    p[1] = r.reason;
    PutU32(p + 2, r.peerUid);
    PutU32(p + 6, r.serviceUid);
    PutU32(p + 10, r.group);
    std::size_t n = 0;
    while (n < MAX_GROUP_NAME && r.szGroup[n] != '\0') ++n;
    std::memcpy(p + REFUSAL_HEADER, r.szGroup, n);
    p[REFUSAL_HEADER + n] = 0;
    return REFUSAL_HEADER + n + 1;
}

inline bool GetRefusal(const std::uint8_t* p, std::size_t n, Refusal* pRefusal) {
    if (n <= REFUSAL_HEADER || n > MAX_REFUSAL || p[0] != OP_REFUSED || p[n - 1] != 0) return false;
    if (p[1] != REFUSED_USER && p[1] != REFUSED_FULL) return false;
    const std::size_t nName = n - REFUSAL_HEADER - 1;
    if (std::memchr(p + REFUSAL_HEADER, 0, nName) != nullptr) return false;
    pRefusal->reason = p[1];
    pRefusal->peerUid = GetU32(p + 2);
    pRefusal->serviceUid = GetU32(p + 6);
    pRefusal->group = GetU32(p + 10);
    std::memcpy(pRefusal->szGroup, p + REFUSAL_HEADER, nName + 1);
    return true;
}

inline void PutU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline std::uint16_t GetU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace usbbridge::wire

#endif
