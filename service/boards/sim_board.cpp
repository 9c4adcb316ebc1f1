/*
 * Builds a simulated board from a device list, keeps its clock in step with real time if asked to,
 * and logs refused bus clocks. Create sizes the storage and hands it to the firmware together with
 * the devices. BeforeRequest moves the simulated clock on, and AfterWrite compares the firmware's
 * refusal count with the last one seen. SetLog sets that mark too, so a new log hears only of
 * later refusals.
 */
#include "service/boards/sim_board.h"

#include <cstdio>

#include "wire/driver_contract.h"

namespace usbbridge::service {

// The firmware is freestanding C and spells the driver's control codes itself.
static_assert(UBSIM_IOCTL_RESET == IOCTL_BRIDGE_RESET);
static_assert(UBSIM_IOCTL_GET_STATUS == IOCTL_BRIDGE_GET_STATUS);
static_assert(UBSIM_IOCTL_SET_OPTION == IOCTL_BRIDGE_SET_OPTION);

std::unique_ptr<SimulatedBoard> SimulatedBoard::Create(
    const std::vector<ubsim_device_config>& devices, std::string description, bool bRealTimeClock,
    std::string* pError) {
    std::unique_ptr<SimulatedBoard> pBoard(new SimulatedBoard());
    const auto count = static_cast<std::uint32_t>(devices.size());
    // Sized before ubsim_init, which is given a pointer into this vector.
    pBoard->m_storage.resize(ubsim_storage_size(devices.data(), count));
    const int result = ubsim_init(&pBoard->m_board, devices.data(), count, pBoard->m_storage.data(),
                                  static_cast<std::uint32_t>(pBoard->m_storage.size()));
    if (result != UBSIM_OK) {
        if (pError) *pError = ubsim_error_text(result);
        return nullptr;
    }
    pBoard->m_strDescription = std::move(description);
    pBoard->m_bRealTimeClock = bRealTimeClock;
    pBoard->m_lastRequest = std::chrono::steady_clock::now();
    return pBoard;
}

bool SimulatedBoard::BeforeRequest(Request) {
    if (!m_bRealTimeClock) return true;
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - m_lastRequest).count();
    // The mark moves on each call, so no stretch of real time is counted twice.
    m_lastRequest = now;
    if (elapsed > 0) ubsim_advance_clock(&m_board, static_cast<std::uint64_t>(elapsed));
    return true;
}

void SimulatedBoard::SetLog(std::function<void(const std::string&)> log) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log = std::move(log);
    m_nRefusalsReported = m_board.stats.clock_refusals;
}

// Reports a part that refused a frame's bus clock.
void SimulatedBoard::AfterWrite() {
    if (m_board.stats.clock_refusals == m_nRefusalsReported) return;
    // Updated before the log is checked, so refusals without a log are dropped, not kept for
    // later. Several refusals since the last check give one line.
    m_nRefusalsReported = m_board.stats.clock_refusals;
    if (!m_log) return;
    const ubsim_clock_refusal& r = m_board.clock_refusal;
    char text[160];
    std::snprintf(text, sizeof text,
                  "slave 0x%02x did not acknowledge: bus clock %u kHz is above its maximum of "
                  "%u kHz",
                  r.address, static_cast<unsigned>(r.clock_khz), static_cast<unsigned>(r.max_khz));
    m_log(text);
}

}  // namespace usbbridge::service
