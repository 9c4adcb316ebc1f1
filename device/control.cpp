// Driver control requests: firmware reset or reply drain, the IRP status hand-over,
// one-block drain, and the driver option.
#include "library/bridge.h"

namespace usbbridge {

namespace {

// A drain ends at the first empty or failed read, and after this many reads at most,
// so that a board that never comes back empty cannot hold the caller forever.
constexpr int MAX_DRAIN_READS = 4096;

constexpr std::uint8_t FIRMWARE_WANTS_DRAIN = 3;
constexpr std::uint8_t FIRMWARE_CODE_203 = 203;
constexpr std::uint8_t FIRMWARE_CODE_157 = 157;

}  // namespace

std::int32_t CUSBBridge::ResetUSBFirmware(std::int32_t nIndex) {
    m_nIRPStatus = 0;
    if (nIndex < 0 || nIndex >= MAX_BRIDGES) return 0;
    if (m_bHalted.load() == 1) return -1;

    // The firmware state is always asked of slot 0.
    if (QueryFirmwareState(0) == 4) {
        for (int n = 0; n < MAX_DRAIN_READS; ++n)
            if (ClearBuffer(1, nIndex) <= 0) break;
        return 1;
    }
    std::int32_t nIdle = 0;
    if (!m_bBusy.compare_exchange_strong(nIdle, 1)) return -1;
    std::uint32_t nReturned = 0;
    m_Platform.Control(m_hDevice[nIndex], IOCTL_BRIDGE_RESET, nullptr, 0, nullptr, 0, &nReturned);
    m_bBusy = 0;
    return 1;
}

std::int32_t CUSBBridge::QueryFirmwareState(std::int32_t nIndex) {
    std::uint8_t reply[2] = {0, 0};
    std::uint32_t nReturned = 0;
    m_bBusy = 1;
    const bool bOk = m_Platform.Control(m_hDevice[nIndex], IOCTL_BRIDGE_GET_STATUS, nullptr, 0,
                                        reply, sizeof reply, &nReturned);
    m_bBusy = 0;
    if (!bOk) return 2;
    switch (reply[1]) {
        case FIRMWARE_WANTS_DRAIN:
            return 4;
        case FIRMWARE_CODE_203:
            return 2;
        case FIRMWARE_CODE_157:
            return 3;
        default:
            return 1;
    }
}

std::int32_t CUSBBridge::GetIRPStatus(std::int32_t /*nReserved*/) {
    const std::int32_t nStatus = m_nIRPStatus;
    m_nIRPStatus = 0;
    return nStatus;
}

std::int32_t CUSBBridge::ClearBuffer(std::int32_t /*nReserved*/, std::int32_t nIndex) {
    if (m_bBusy.load() == 1) return 0;
    return ReceiveData(m_ReplyBuffer, 512, nIndex);
}

std::int32_t CUSBBridge::SetDriverOption(std::int32_t nOption) {
    const std::uint8_t byOption = static_cast<std::uint8_t>(nOption);
    std::int32_t nIdle = 0;
    if (!m_bBusy.compare_exchange_strong(nIdle, 1)) return -1;
    std::uint32_t nReturned = 0;
    m_Platform.Control(m_hDevice[0], IOCTL_BRIDGE_SET_OPTION, &byOption, 1, nullptr, 0, &nReturned);
    m_bBusy = 0;
    return 1;
}

}  // namespace usbbridge
