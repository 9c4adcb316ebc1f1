// A board backend that runs the firmware of service/firmware/firmware.h behind one lock: the
// requests of the driver contract go to the firmware, whatever bus it drives. The
// simulated board (sim_board.h) and the kernel I2C adapter (i2c/i2c_board.h) are two.
#ifndef USBBRIDGE_SERVICE_FIRMWARE_BOARD_H
#define USBBRIDGE_SERVICE_FIRMWARE_BOARD_H

#include <mutex>
#include <string>

#include "service/backend.h"
#include "service/firmware/firmware.h"

namespace usbbridge::service {

class FirmwareBoard : public IBoardBackend {
public:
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

    FirmwareBoard* Firmware() override { return this; }

    // Runs fn(ubsim_board&) with the firmware locked: fault injection, inspection.
    template <class Fn>
    auto WithFirmware(Fn&& fn) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return fn(m_board);
    }

protected:
    FirmwareBoard() = default;
    enum class Request { Write, Read, Control };
    // Called with the lock held before each WRITE, READ and IOCTL; false fails the
    // request without the firmware seeing it (a frame for a bus that is gone).
    virtual bool BeforeRequest(Request) { return true; }
    // Called with the lock held after each WRITE the firmware took.
    virtual void AfterWrite() {}

    std::mutex m_mutex;
    ubsim_board m_board{};
};

}  // namespace usbbridge::service

#endif
