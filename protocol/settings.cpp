// Board settings: one frame each from the command buffer, no reply, no retry; the
// polling setting also shapes the library's own retry rules and stop flags.
#include "library/bridge.h"
#include "protocol/frames.h"

namespace usbbridge {

namespace {

constexpr std::uint8_t POLL_STOP = 110;
constexpr std::uint8_t POLL_RESUME = 111;
// A setting of 10 gives 25 * (10 - 9) = 25 retries and 99 gives 25 * 90 = 2250.
constexpr std::int32_t RETRIES_PER_STEP = 25;

// Checks the range only; a slot that passes may still have no open board.
bool IsSlot(std::int32_t nIndex) { return nIndex >= 0 && nIndex < MAX_BRIDGES; }

}  // namespace

// Expects the frame to be in m_CommandBuffer already. A short send counts as failure just like a
// negative result, so callers see only 1 or 0.
std::int32_t CUSBBridge::SendSettingsFrame(std::int32_t nLength, std::int32_t nIndex) {
    return SendData(m_CommandBuffer, nLength, nIndex) == nLength ? 1 : 0;
}

std::int32_t CUSBBridge::SetUSBDelay(std::uint8_t byDelay, std::int32_t nIndex) {
    if (!IsSlot(nIndex)) return 0;
    m_CommandBuffer[0] = CMD_SET_USB_DELAY;
    m_CommandBuffer[1] = byDelay;
    return SendSettingsFrame(2, nIndex);
}

std::int32_t CUSBBridge::SetUSBSpeedMode(std::uint8_t bySpeedMode, std::int32_t nIndex) {
    if (!IsSlot(nIndex)) return 0;
    m_CommandBuffer[0] = CMD_SET_USB_SPEED_MODE;
    m_CommandBuffer[1] = bySpeedMode;
    return SendSettingsFrame(2, nIndex);
}

std::int32_t CUSBBridge::SetEnumDevice(std::int32_t nIndex) {
    if (!IsSlot(nIndex)) return 0;
    m_CommandBuffer[0] = CMD_SET_ENUM_DEVICE;
    return SendSettingsFrame(1, nIndex);
}

// The polling-time frame always goes to slot 0; it carries the setting less 9.
std::int32_t CUSBBridge::SetPollingTime(std::uint8_t bySetting) {
    m_CommandBuffer[0] = CMD_SET_POLLING_TIME;
    // SetUSBPolling passes 10 to 99, so the byte sent is 1 to 90. A direct call with less than 9
    // wraps: 5 is sent as 252.
    m_CommandBuffer[1] = static_cast<std::uint8_t>(bySetting - 9);
    return SendSettingsFrame(2, 0);
}

// The value selects the action: 0 to 9 sends a polling mode, 10 to 99 sets the retry count and
// polling time, 110 and 111 switch the stop flags without a frame. Other values change nothing and
// return 1.
std::int32_t CUSBBridge::SetUSBPolling(std::uint8_t byPolling, std::int32_t nIndex) {
    if (!IsSlot(nIndex)) return 0;
    const std::uint8_t v = byPolling;
    if (v <= 9) {
        m_CommandBuffer[0] = CMD_SET_USB_POLLING;
        // Stored before the send, so the mode is remembered even when the frame fails.
        m_byPollingMode = v;
        m_CommandBuffer[1] = v;
        return SendSettingsFrame(2, nIndex);
    }
    if (v <= 99) {
        m_nRetryCount = RETRIES_PER_STEP * (v - 9);
        if (SetPollingTime(v) == 0) return 0;
        // Reached only once the polling-time frame went out whole; the retry count above stays
        // changed even if it did not.
        SetDriverOption(1);
        return 1;
    }
    if (v == POLL_STOP) {
        m_bCancelRequest = 1;
        m_bHalted = 1;
    } else if (v == POLL_RESUME) {
        m_bCancelRequest = 0;
        m_bHalted = 0;
    }
    return 1;
}

}  // namespace usbbridge
