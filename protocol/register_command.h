// The constant description of each register command that drives the one chunked
// transfer procedure, and the addressing values a call hands to it.
#ifndef USBBRIDGE_PROTOCOL_REGISTER_COMMAND_H
#define USBBRIDGE_PROTOCOL_REGISTER_COMMAND_H

#include <cstdint>

#include "protocol/frames.h"

namespace usbbridge {

// Header layout: opcode, slave, sub-address (1 or 2 bytes), chunk length (16-bit
// big-endian), auxiliary value (1 or 2 bytes, big-endian), extra byte; then, for a
// write, the chunk's data.
struct RegisterCommand {
    std::uint8_t byOpcode;
    std::uint8_t nSubAddrBytes;
    std::uint8_t nAuxBytes;
    std::uint16_t nChunkSize;
    bool bWrite;
    // A failed transfer turns into -20 while the driver has flagged the IRP (the
    // first two commands); the others report -1 for a failed send and -7 for a
    // failed status receive.
    bool bConsultsIRPStatus;

    constexpr int LengthOffset() const { return 2 + nSubAddrBytes; }
    constexpr int AuxOffset() const { return LengthOffset() + 2; }
    constexpr int HeaderLength() const { return AuxOffset() + nAuxBytes + 1; }
};

inline constexpr RegisterCommand DEBUG_READ = {CMD_DEBUG_READ,       1,     2,
                                               USBBRIDGE_READ_CHUNK, false, true};
inline constexpr RegisterCommand DEBUG_READ_SUCCESSIVE = {CMD_DEBUG_READ_SUCCESSIVE, 2,     1,
                                                          USBBRIDGE_READ_CHUNK,      false, false};
inline constexpr RegisterCommand DEBUG_READ_WORD_SUBADDR = {
    CMD_DEBUG_READ_WORD_SUBADDR, 2, 2, USBBRIDGE_READ_CHUNK, false, false};
inline constexpr RegisterCommand DEBUG_WRITE = {CMD_DEBUG_WRITE,       1,    2,
                                                USBBRIDGE_WRITE_CHUNK, true, true};
inline constexpr RegisterCommand DEBUG_WRITE_WORD_SUBADDR = {
    CMD_DEBUG_WRITE_WORD_SUBADDR, 2, 2, USBBRIDGE_WRITE_WORD_SUBADDR_CHUNK, true, false};

// Every register command, for what handles them all alike (the transaction log).
inline constexpr const RegisterCommand* REGISTER_COMMANDS[] = {
    &DEBUG_READ, &DEBUG_READ_SUCCESSIVE, &DEBUG_READ_WORD_SUBADDR, &DEBUG_WRITE,
    &DEBUG_WRITE_WORD_SUBADDR};

// The layouts above are those the frames' header lengths name.
static_assert(DEBUG_READ.HeaderLength() == USBBRIDGE_READ_HEADER &&
              DEBUG_READ_SUCCESSIVE.HeaderLength() == USBBRIDGE_READ_HEADER &&
              DEBUG_READ_WORD_SUBADDR.HeaderLength() == USBBRIDGE_READ_WORD_SUBADDR_HEADER);
static_assert(DEBUG_WRITE.HeaderLength() == USBBRIDGE_WRITE_HEADER &&
              DEBUG_WRITE_WORD_SUBADDR.HeaderLength() == USBBRIDGE_WRITE_WORD_SUBADDR_HEADER);

// What every chunk of one call repeats. wAux is also the gate value: 0 sends nothing.
struct RegisterAddress {
    std::uint8_t bySlave;
    std::uint8_t bySubAddrHi;  // the one-byte sub-address, or the high byte
    std::uint8_t bySubAddrLo;  // the low byte of a two-byte sub-address
    std::uint16_t wAux;        // an 8-bit auxiliary value in its low byte
    std::uint8_t byExtra;
};

}  // namespace usbbridge

#endif
