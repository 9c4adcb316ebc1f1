// Register reads: each describes its frame and runs the chunked transfer procedure.
#include "library/bridge.h"
#include "protocol/register_command.h"

namespace usbbridge {

// The one-byte subaddress takes the first subaddress place in RegisterAddress and the second is
// set to 0. The null argument is the write data: a read passes only pBuffer, a write only its
// source, and the command byte says which kind of transfer it is.
std::int32_t CUSBBridge::DebugRead(std::uint8_t bySlave, std::uint8_t bySubAddr,
                                   std::uint8_t* pBuffer, std::uint16_t wLength, std::uint16_t wAux,
                                   std::uint8_t byExtra, std::int32_t nIndex) {
    const RegisterAddress address = {bySlave, bySubAddr, 0, wAux, byExtra};
    return TransferChunked(DEBUG_READ, address, pBuffer, nullptr, wLength, nIndex);
}

// byAux is one byte here, while DebugRead and DebugReadWordSubAddr take 16 bits; it widens into
// the same field, so 0x12 is passed on as 0x0012.
std::int32_t CUSBBridge::DebugReadSuccessiveAddr(std::uint8_t bySlave, std::uint8_t bySubAddrHi,
                                                 std::uint8_t bySubAddrLo, std::uint8_t* pBuffer,
                                                 std::uint16_t wLength, std::uint8_t byAux,
                                                 std::uint8_t byExtra, std::int32_t nIndex) {
    const RegisterAddress address = {bySlave, bySubAddrHi, bySubAddrLo, byAux, byExtra};
    return TransferChunked(DEBUG_READ_SUCCESSIVE, address, pBuffer, nullptr, wLength, nIndex);
}

std::int32_t CUSBBridge::DebugReadWordSubAddr(std::uint8_t bySlave, std::uint8_t bySubAddrHi,
                                              std::uint8_t bySubAddrLo, std::uint8_t* pBuffer,
                                              std::uint16_t wLength, std::uint16_t wAux,
                                              std::uint8_t byExtra, std::int32_t nIndex) {
    // The initializer goes by position, so swapping the two subaddress bytes would still compile
    // and address another register.
    const RegisterAddress address = {bySlave, bySubAddrHi, bySubAddrLo, wAux, byExtra};
    return TransferChunked(DEBUG_READ_WORD_SUBADDR, address, pBuffer, nullptr, wLength, nIndex);
}

}  // namespace usbbridge
