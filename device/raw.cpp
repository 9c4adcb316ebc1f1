// Raw transfers: one block to or from one board with one synchronous driver call,
// guarded by the busy flag, probed after a failed or short transfer, and logged.
#include "library/bridge.h"

namespace usbbridge {

std::int32_t CUSBBridge::SendData(const std::uint8_t* pBuffer, std::int32_t nLength,
                                  std::int32_t nIndex) {
    // The buffer is only read on this path.
    return Transfer(true, const_cast<std::uint8_t*>(pBuffer), nLength, nIndex);
}

std::int32_t CUSBBridge::ReceiveData(std::uint8_t* pBuffer, std::int32_t nLength,
                                     std::int32_t nIndex) {
    return Transfer(false, pBuffer, nLength, nIndex);
}

std::int32_t CUSBBridge::Transfer(bool bSend, std::uint8_t* pBuffer, std::int32_t nLength,
                                  std::int32_t nIndex) {
    const std::uint32_t dwStart = m_Platform.TickCount();
    if (nIndex < 0 || nIndex >= MAX_BRIDGES) return -1;
    if (m_hDevice[nIndex] == INVALID_HANDLE_VALUE) return -1;
    if (pBuffer == nullptr) return -1;
    if (nLength == 0) return 0;
    // A negative length would reach the system as a count above 2^31 bytes.
    if (nLength < 0) return -1;
    std::int32_t nIdle = 0;
    if (!m_bBusy.compare_exchange_strong(nIdle, 1)) return bSend ? -2 : -1;

    const std::uint32_t nAsked = static_cast<std::uint32_t>(nLength);
    std::uint32_t nMoved = 0;
    bool bOk = bSend ? m_Platform.Write(m_hDevice[nIndex], pBuffer, nAsked, &nMoved)
                     : m_Platform.Read(m_hDevice[nIndex], pBuffer, nAsked, &nMoved);
    // A driver that claims more than was asked has not done what was asked.
    if (bOk && nMoved > nAsked) bOk = false;
    if (!bOk) {
        m_bBusy = 0;
        QueryIRPStatus(nIndex);
        return -1;
    }
    m_nIRPStatus = 0;
    if (nMoved != nAsked) {
        m_bBusy = 0;
        if (QueryIRPStatus(nIndex) != 0) return -1;
    }
    LogTransfer(m_Platform.TickCount() - dwStart, bSend ? 0 : 1, pBuffer, nLength);
    m_bBusy = 0;
    return static_cast<std::int32_t>(nMoved);
}

std::int32_t CUSBBridge::QueryIRPStatus(std::int32_t nIndex) {
    std::uint8_t reply[2] = {0, 0};
    if (m_bHalted.load() == 1) return -1;
    std::int32_t nIdle = 0;
    if (!m_bBusy.compare_exchange_strong(nIdle, 1)) return -1;
    std::uint32_t nReturned = 0;
    const bool bOk = m_Platform.Control(m_hDevice[nIndex], IOCTL_BRIDGE_GET_STATUS, nullptr, 0,
                                        reply, sizeof reply, &nReturned);
    m_bBusy = 0;
    if (!bOk) return 0;
    m_nIRPStatus = reply[0];
    return (nReturned == 1 && reply[0] == 1) ? 1 : 0;
}

}  // namespace usbbridge
