// The simulated board backend: the freestanding firmware (service/firmware/) over the
// simulated bus and its devices (service/boards/sim/), behind a lock.
#ifndef USBBRIDGE_SERVICE_SIM_BOARD_H
#define USBBRIDGE_SERVICE_SIM_BOARD_H

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/boards/firmware_board.h"
#include "service/firmware/firmware.h"

namespace usbbridge::service {

class SimulatedBoard final : public FirmwareBoard {
public:
    // A board with these devices. With bRealTimeClock the simulated clock also
    // advances by the real time between requests; otherwise only by the frames.
    static std::unique_ptr<SimulatedBoard> Create(const std::vector<ubsim_device_config>& devices,
                                                  std::string description, bool bRealTimeClock,
                                                  std::string* pError);

    std::string Describe() const override { return m_strDescription; }
    // Where the board reports what the host should know of its frames (a part that
    // refused a bus clock above its maximum); nothing is reported without one.
    void SetLog(std::function<void(const std::string&)> log);
    SimulatedBoard* Simulation() override { return this; }

private:
    SimulatedBoard() = default;
    bool BeforeRequest(Request request) override;
    void AfterWrite() override;

    std::vector<std::uint8_t> m_storage;
    std::string m_strDescription;
    bool m_bRealTimeClock = false;
    std::chrono::steady_clock::time_point m_lastRequest;
    std::function<void(const std::string&)> m_log;
    std::uint32_t m_nRefusalsReported = 0;
};

}  // namespace usbbridge::service

#endif
