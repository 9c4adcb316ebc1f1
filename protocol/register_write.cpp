// Register writes, which run the chunked transfer procedure, and the ISP line, one
// fixed-size frame with no reply and no retry.
#include <cstring>

#include "library/bridge.h"
#include "protocol/register_command.h"
#include "usbbridge.h"

namespace usbbridge {

std::int32_t CUSBBridge::DebugWrite(std::uint8_t bySlave, std::uint8_t bySubAddr,
                                    const std::uint8_t* pData, std::uint16_t wLength,
                                    std::uint16_t wAux, std::uint8_t byExtra, std::int32_t nIndex) {
    const RegisterAddress address = {bySlave, bySubAddr, 0, wAux, byExtra};
    return TransferChunked(DEBUG_WRITE, address, nullptr, pData, wLength, nIndex);
}

std::int32_t CUSBBridge::DebugWriteWordSubAddr(std::uint8_t bySlave, std::uint8_t bySubAddrHi,
                                               std::uint8_t bySubAddrLo, const std::uint8_t* pData,
                                               std::uint16_t wLength, std::uint16_t wAux,
                                               std::uint8_t byExtra, std::int32_t nIndex) {
    const RegisterAddress address = {bySlave, bySubAddrHi, bySubAddrLo, wAux, byExtra};
    return TransferChunked(DEBUG_WRITE_WORD_SUBADDR, address, nullptr, pData, wLength, nIndex);
}

// The line frame is built in the reply buffer, the one buffer large enough for it.
std::int32_t CUSBBridge::ISPWriteLine(std::uint8_t bySlave, std::uint8_t bySubAddr,
                                      std::uint16_t wAux, const std::uint8_t* pLine,
                                      std::int32_t nIndex) {
    if (!IsOpenSlot(nIndex) || pLine == nullptr) return USBBRIDGE_ERR_FAILED;
    std::uint8_t* const pFrame = m_ReplyBuffer;
    pFrame[0] = CMD_ISP_WRITE_LINE;
    pFrame[1] = bySlave;
    pFrame[2] = bySubAddr;
    pFrame[3] = static_cast<std::uint8_t>(wAux >> 8);
    pFrame[4] = static_cast<std::uint8_t>(wAux);
    std::memcpy(pFrame + ISP_HEADER_LENGTH, pLine, ISP_LINE_LENGTH);
    const std::int32_t k = SendData(pFrame, ISP_FRAME_LENGTH, nIndex);
    if (k < 0) return USBBRIDGE_ERR_FAILED;
    return k > ISP_HEADER_LENGTH ? k - ISP_HEADER_LENGTH : 0;
}

}  // namespace usbbridge
