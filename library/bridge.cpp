#include "library/bridge.h"

#include <cstring>

namespace usbbridge {

CUSBBridge::CUSBBridge(IPlatform& platform)
    : m_bHalted(0),
      m_bCancelRequest(0),
      m_nIRPStatus(0),
      m_byLastError(0),
      m_nLogIndex(0),
      m_bLogEnabled(0),
      m_bBusy(0),
      m_nRetryCount(1000),
      m_byPollingMode(2),
      m_Platform(platform) {
    for (BridgeHandle& h : m_hDevice) h = INVALID_HANDLE_VALUE;
    std::memset(m_ReplyBuffer, 0, sizeof m_ReplyBuffer);
    std::memset(m_CommandBuffer, 0, sizeof m_CommandBuffer);
}

// Closes every open board, slot 0 first. Sends nothing and ignores the busy flag:
// it runs at unload, when the host no longer calls the library.
CUSBBridge::~CUSBBridge() {
    for (BridgeHandle& h : m_hDevice) {
        if (h != INVALID_HANDLE_VALUE) {
            m_Platform.CloseDevice(h);
            h = INVALID_HANDLE_VALUE;
        }
    }
}

bool CUSBBridge::IsOpenSlot(std::int32_t nIndex) const {
    return nIndex >= 0 && nIndex < MAX_BRIDGES && m_hDevice[nIndex] != INVALID_HANDLE_VALUE;
}

}  // namespace usbbridge
