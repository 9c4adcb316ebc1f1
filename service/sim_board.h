// The simulated board backend: the freestanding firmware of sim/ behind a lock.
#ifndef USBBRIDGE_SERVICE_SIM_BOARD_H
#define USBBRIDGE_SERVICE_SIM_BOARD_H

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/backend.h"
#include "service/sim/firmware.h"

namespace usbbridge::service {

class SimulatedBoard final : public IBoardBackend {
public:
    // A board with these devices. With bRealTimeClock the simulated clock also
    // advances by the real time between requests; otherwise only by the frames.
    static std::unique_ptr<SimulatedBoard> Create(const std::vector<ubsim_device_config>& devices,
                                                  std::string description, bool bRealTimeClock,
                                                  std::string* pError);

    bool OpenSession(std::uint32_t* pSession) override;
    void CloseSession(std::uint32_t session) override;
    bool HasFreeSession() override;
    bool Write(std::uint32_t session, const std::uint8_t* pData, std::uint32_t nLength,
               std::uint32_t* pnTaken) override;
    bool Read(std::uint32_t session, std::uint8_t* pData, std::uint32_t nMax,
              std::uint32_t* pnRead) override;
    bool Control(std::uint32_t session, std::uint32_t dwCode, const std::uint8_t* pIn,
                 std::uint32_t nIn, std::uint8_t* pOut, std::uint32_t nOut,
                 std::uint32_t* pnReturned) override;
    std::string Describe() const override { return m_strDescription; }
    // Where the board reports what the host should know of its frames (a part that
    // refused a bus clock above its maximum); nothing is reported without one.
    void SetLog(std::function<void(const std::string&)> log);
    SimulatedBoard* Simulation() override { return this; }

    // Runs fn(ubsim_board&) with the firmware locked: fault injection, inspection.
    template <class Fn>
    auto WithFirmware(Fn&& fn) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return fn(m_board);
    }

private:
    SimulatedBoard() = default;
    void AdvanceRealTime();
    void ReportRefusals();

    std::mutex m_mutex;
    ubsim_board m_board{};
    std::vector<std::uint8_t> m_storage;
    std::string m_strDescription;
    bool m_bRealTimeClock = false;
    std::chrono::steady_clock::time_point m_lastRequest;
    std::function<void(const std::string&)> m_log;
    std::uint32_t m_nRefusalsReported = 0;
};

}  // namespace usbbridge::service

#endif
