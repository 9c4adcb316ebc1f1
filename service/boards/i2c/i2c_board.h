// The board backend of a kernel I2C adapter: the bridge firmware (service/firmware/firmware.h)
// with the adapter as its bus. An adapter that goes away fails the board's requests
// until an adapter of the same node or name comes back, when it serves again.
#ifndef USBBRIDGE_SERVICE_I2C_I2C_BOARD_H
#define USBBRIDGE_SERVICE_I2C_I2C_BOARD_H

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "service/boards/firmware_board.h"
#include "service/boards/i2c/adapter.h"

namespace usbbridge::service::i2c {

class I2cBoard final : public FirmwareBoard {
public:
    // selector: what followed "i2c:" in the board list (a node or a name pattern); info:
    // the adapter it named at start, none (no node) for a pattern that matched no
    // adapter yet, which the board waits for. The board holds its selector and its
    // adapter in claims, as strOwner. Null with a message when the adapter cannot be
    // opened or another board holds it or the selector.
    static std::unique_ptr<I2cBoard> Open(const std::string& strSelector, const AdapterInfo& info,
                                          std::shared_ptr<Claims> pClaims,
                                          const std::string& strOwner, std::string* pError);
    ~I2cBoard() override;

    // "i2c:SELECTOR node=/dev/i2c-N [bus_khz=K] [asked_khz=K] [away] name=NAME": the bus
    // clock the system gives the adapter where sysfs tells, the clock the last frame
    // asked for (i2c-dev cannot set it), and whether the adapter is away now. A board
    // still waiting for its first adapter has no node and no name.
    std::string Describe() const override;
    // Where the board reports its adapter going and coming back.
    void SetLog(std::function<void(const std::string&)> log);
    // True while the board has no adapter to serve.
    bool Away() const { return m_bAway; }

private:
    I2cBoard() = default;
    bool BeforeRequest(Request request) override;
    void AfterWrite() override;

    std::string m_strSelector;
    std::shared_ptr<Claims> m_pClaims;
    std::string m_strOwner;
    mutable std::mutex m_infoMutex;  // m_info, m_nClockHz: Describe does not wait for a transfer
    AdapterInfo m_info;
    std::uint32_t m_nClockHz = 0;
    std::atomic<std::uint32_t> m_nAskedKhz{0};
    std::atomic<bool> m_bAway{false};
    Adapter m_adapter;
    std::chrono::steady_clock::time_point m_lastLook;
    std::function<void(const std::string&)> m_log;
};

}  // namespace usbbridge::service::i2c

#endif
