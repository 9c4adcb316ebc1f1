// What the register-command tests share: a description of the five register
// commands (so one test body can run against each of them), a way to open slots
// without discovery, and a board that answers every frame the way a healthy board
// does.
#ifndef USBBRIDGE_TESTS_UNIT_REGISTER_COMMANDS_H
#define USBBRIDGE_TESTS_UNIT_REGISTER_COMMANDS_H

#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "library/bridge.h"

namespace usbbridge::testing {

using Bytes = FakePlatform::Bytes;

// The handle the tests put into slot i.
constexpr BridgeHandle SlotHandle(int nSlot) { return 700 + nSlot; }

inline void OpenSlot(CUSBBridge& bridge, int nSlot) { bridge.m_hDevice[nSlot] = SlotHandle(nSlot); }

// The address bytes every register-command test sends.
inline constexpr std::uint8_t kSlave = 0x4A;
inline constexpr std::uint8_t kSubAddr = 0x10;
inline constexpr std::uint8_t kSubAddrHi = 0x12;
inline constexpr std::uint8_t kSubAddrLo = 0x34;
inline constexpr std::uint16_t kAux = 400;  // 0x0190
inline constexpr std::uint8_t kExtra = 0x01;

// One of the five register commands, with what its frames look like.
struct RegisterCommandCase {
    const char* name;
    std::uint8_t byOpcode;
    bool bRead;
    int nChunk;     // data bytes per chunk
    int nHeader;    // header bytes per frame
    int nLengthAt;  // position of the big-endian 16-bit length field
    bool bConsultsIRP;

    // Runs the command on nIndex with the test's address bytes. wGate is wAux, or,
    // for the command with an 8-bit auxiliary value, its low 8 bits.
    std::int32_t Run(CUSBBridge& bridge, std::uint8_t* pBuffer, std::uint16_t wLength,
                     std::int32_t nIndex, std::uint16_t wGate = kAux) const {
        switch (byOpcode) {
            case 0x11:
                return bridge.DebugRead(kSlave, kSubAddr, pBuffer, wLength, wGate, kExtra, nIndex);
            case 0x16:
                return bridge.DebugReadSuccessiveAddr(kSlave, kSubAddrHi, kSubAddrLo, pBuffer,
                                                      wLength, static_cast<std::uint8_t>(wGate),
                                                      kExtra, nIndex);
            case 0x24:
                return bridge.DebugReadWordSubAddr(kSlave, kSubAddrHi, kSubAddrLo, pBuffer, wLength,
                                                   wGate, kExtra, nIndex);
            case 0x12:
                return bridge.DebugWrite(kSlave, kSubAddr, pBuffer, wLength, wGate, kExtra, nIndex);
            default:
                return bridge.DebugWriteWordSubAddr(kSlave, kSubAddrHi, kSubAddrLo, pBuffer,
                                                    wLength, wGate, kExtra, nIndex);
        }
    }

    // The header of a chunk of n data bytes, as Run sends it.
    Bytes Header(std::uint16_t n, std::uint16_t wGate = kAux) const {
        const auto hi = [](unsigned v) { return static_cast<std::uint8_t>(v >> 8); };
        const auto lo = [](unsigned v) { return static_cast<std::uint8_t>(v); };
        switch (byOpcode) {
            case 0x11:
            case 0x12:
                return {byOpcode, kSlave, kSubAddr, hi(n), lo(n), hi(wGate), lo(wGate), kExtra};
            case 0x16:
                return {byOpcode, kSlave, kSubAddrHi, kSubAddrLo, hi(n), lo(n), lo(wGate), kExtra};
            default:
                return {byOpcode, kSlave,    kSubAddrHi, kSubAddrLo, hi(n),
                        lo(n),    hi(wGate), lo(wGate),  kExtra};
        }
    }

    // Length of the frame for a chunk of n bytes, and bytes asked of the receive.
    std::size_t FrameLength(int n) const { return nHeader + (bRead ? 0 : n); }
    std::uint32_t ReceiveLength(int n) const { return bRead ? n + 1 : 1; }
};

inline const std::vector<RegisterCommandCase>& RegisterCommands() {
    static const std::vector<RegisterCommandCase> commands = {
        {"DebugRead", 0x11, true, 512, 8, 3, true},
        {"DebugReadSuccessiveAddr", 0x16, true, 512, 8, 4, false},
        {"DebugReadWordSubAddr", 0x24, true, 512, 9, 4, false},
        {"DebugWrite", 0x12, false, 504, 8, 3, true},
        {"DebugWriteWordSubAddr", 0x23, false, 503, 9, 4, false},
    };
    return commands;
}
inline const RegisterCommandCase& Command(std::uint8_t byOpcode) {
    for (const RegisterCommandCase& c : RegisterCommands())
        if (c.byOpcode == byOpcode) return c;
    return RegisterCommands().front();
}
inline void PrintTo(const RegisterCommandCase& c, std::ostream* os) { *os << c.name; }

// Deterministic bytes whose pattern does not repeat with any chunk size, so that a
// byte that lands at the wrong place shows.
inline Bytes Pattern(std::size_t n, std::uint32_t seed = 1) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

// A caller's buffer of exactly n bytes on the heap, so that the address sanitizer
// reports any access past its end.
struct ExactBuffer {
    explicit ExactBuffer(std::size_t n, std::uint8_t fill = 0xA5)
        : size(n), data(std::make_unique<std::uint8_t[]>(n)) {
        for (std::size_t i = 0; i < n; ++i) data[i] = fill;
    }
    explicit ExactBuffer(const Bytes& content) : ExactBuffer(content.size()) {
        for (std::size_t i = 0; i < size; ++i) data[i] = content[i];
    }
    Bytes Contents() const { return Bytes(data.get(), data.get() + size); }
    std::uint8_t* get() const { return data.get(); }
    std::size_t size;
    std::unique_ptr<std::uint8_t[]> data;
};

// Status byte followed by data, as one read answer.
inline FakePlatform::Answer Reply(std::uint8_t byStatus, const Bytes& data = {}) {
    Bytes reply{byStatus};
    reply.insert(reply.end(), data.begin(), data.end());
    return FakePlatform::Data(std::move(reply));
}

// A board that answers every receive at once with status 0: a read with as many
// data bytes as were asked, taken from `source` in order (zeros past its end); a
// write's one-byte status receive with the status byte alone.
inline void AnswerInFull(FakePlatform& fake, Bytes source = {}) {
    auto offset = std::make_shared<std::size_t>(0);
    fake.onRead = [source = std::move(source), offset](const FakePlatform::Call& call) {
        Bytes reply{0};
        for (std::uint32_t i = 1; i < call.nLength; ++i, ++*offset)
            reply.push_back(*offset < source.size() ? source[*offset] : 0);
        return FakePlatform::Data(std::move(reply));
    };
}

inline std::size_t CountOf(const FakePlatform& fake, FakePlatform::Kind kind) {
    return fake.CallsOf(kind).size();
}

inline Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes Slice(const Bytes& v, std::size_t from, std::size_t n) {
    return Bytes(v.begin() + from, v.begin() + from + n);
}

}  // namespace usbbridge::testing

#endif
