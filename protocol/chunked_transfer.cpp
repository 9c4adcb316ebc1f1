// The chunked transfer procedure that the five register commands share: argument
// guards, one frame per chunk, the attempt loop with the busy retry and the stop
// flags, and the mapping of every failure to its result and last-error value.
#include <cstring>

#include "library/bridge.h"
#include "protocol/register_command.h"
#include "usbbridge.h"

namespace usbbridge {

namespace {

// Opcode and header of one chunk's frame, with that chunk's byte count.
void BuildFrame(const RegisterCommand& command, const RegisterAddress& address,
                std::uint16_t wChunk, std::uint8_t* pFrame) {
    pFrame[0] = command.byOpcode;
    pFrame[1] = address.bySlave;
    pFrame[2] = address.bySubAddrHi;
    if (command.nSubAddrBytes == 2) pFrame[3] = address.bySubAddrLo;
    pFrame[command.LengthOffset()] = static_cast<std::uint8_t>(wChunk >> 8);
    pFrame[command.LengthOffset() + 1] = static_cast<std::uint8_t>(wChunk);
    const int nAux = command.AuxOffset();
    if (command.nAuxBytes == 2) {
        pFrame[nAux] = static_cast<std::uint8_t>(address.wAux >> 8);
        pFrame[nAux + 1] = static_cast<std::uint8_t>(address.wAux);
    } else {
        pFrame[nAux] = static_cast<std::uint8_t>(address.wAux);
    }
    pFrame[command.HeaderLength() - 1] = address.byExtra;
}

}  // namespace

std::int32_t CUSBBridge::TransferChunked(const RegisterCommand& command,
                                         const RegisterAddress& address, std::uint8_t* pReadBuffer,
                                         const std::uint8_t* pWriteData, std::uint16_t wLength,
                                         std::int32_t nIndex) {
    if (nIndex < 0 || nIndex >= MAX_BRIDGES) return USBBRIDGE_ERR_FAILED;
    if (m_hDevice[nIndex] == INVALID_HANDLE_VALUE) return USBBRIDGE_ERR_FAILED;
    if ((command.bWrite ? static_cast<const void*>(pWriteData) : pReadBuffer) == nullptr)
        return USBBRIDGE_ERR_FAILED;
    if (wLength == 0) return 0;
    if (address.wAux == 0) return 0;
    if (m_bHalted.load() == 1) return USBBRIDGE_ERR_HALTED;

    const int nHeader = command.HeaderLength();
    std::uint8_t* const pFrame = m_CommandBuffer;
    const int nChunks = wLength / command.nChunkSize + 1;
    std::uint16_t wDone = 0;
    for (int c = 0; c < nChunks; ++c) {
        const std::uint16_t wChunk =
            c + 1 < nChunks ? command.nChunkSize : wLength % command.nChunkSize;
        // The whole frame is built for every chunk: the command buffer is shared, and a
        // call turned away by the busy flag between two chunks (a settings frame on
        // another board) has already written its own frame into it.
        BuildFrame(command, address, wChunk, pFrame);
        if (command.bWrite && wChunk) std::memcpy(pFrame + nHeader, pWriteData + wDone, wChunk);
        const std::int32_t nFrame = nHeader + (command.bWrite ? wChunk : 0);

        for (std::int32_t nAttempt = 1;; ++nAttempt) {
            std::int32_t nRequested = 1;
            if (m_bCancelRequest.compare_exchange_strong(nRequested, 0))
                return USBBRIDGE_ERR_HALTED;

            if (SendData(pFrame, nFrame, nIndex) != nFrame) {
                if (command.bConsultsIRPStatus && m_nIRPStatus != 0) {
                    if (command.bWrite) m_bCancelRequest = 0;
                    return USBBRIDGE_ERR_IRP;
                }
                m_byLastError = 1;
                return USBBRIDGE_ERR_FAILED;
            }

            const std::int32_t r = command.bWrite ? ReceiveData(&m_byLastError, 1, nIndex)
                                                  : ReceiveData(m_ReplyBuffer, wChunk + 1, nIndex);
            // The status byte is taken whatever r is: after a failed receive it is
            // the byte left behind by an earlier transfer.
            const std::uint8_t s = command.bWrite ? m_byLastError : m_ReplyBuffer[0];
            if (s == STATUS_BUSY) {
                m_byLastError = STATUS_BUSY;
                if ((m_byPollingMode & POLLING_RETRY_BUSY) && nAttempt < m_nRetryCount) continue;
                return USBBRIDGE_ERR_BUSY;
            }
            if (s != STATUS_OK) {
                m_byLastError = s;
                return -static_cast<std::int32_t>(s);
            }
            if (r == 0) {
                m_byLastError = 7;
                return USBBRIDGE_ERR_NO_REPLY;
            }
            if (r < 0) {
                if (!command.bConsultsIRPStatus) {
                    m_byLastError = 7;
                    return USBBRIDGE_ERR_NO_REPLY;
                }
                if (m_nIRPStatus != 0) {
                    if (!command.bWrite) m_byLastError = 20;
                    return USBBRIDGE_ERR_IRP;
                }
                m_byLastError = 1;
                return USBBRIDGE_ERR_FAILED;
            }

            m_byLastError = STATUS_OK;
            if (command.bWrite) {
                wDone = static_cast<std::uint16_t>(wDone + wChunk);
            } else {
                const std::uint16_t wData = static_cast<std::uint16_t>(r - 1);
                if (wData) std::memcpy(pReadBuffer + wDone, m_ReplyBuffer + 1, wData);
                wDone = static_cast<std::uint16_t>(wDone + wData);
            }
            break;
        }
    }
    return wDone;
}

}  // namespace usbbridge
