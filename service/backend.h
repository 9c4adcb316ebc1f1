// The seam between usbbridged's protocol code and the boards it serves. The boards of
// service/boards/ are backends: the simulated board (sim_board.h) and a kernel I2C
// adapter (i2c/i2c_board.h), both the firmware over a bus of their own
// (firmware_board.h); a USB-attached board would be another, behind the same calls.
// Each call is one request of the driver contract, made for one session (one open
// connection to the board).
#ifndef USBBRIDGE_SERVICE_BACKEND_H
#define USBBRIDGE_SERVICE_BACKEND_H

#include <cstdint>
#include <string>

namespace usbbridge::service {

class FirmwareBoard;
class SimulatedBoard;

class IBoardBackend {
public:
    virtual ~IBoardBackend() = default;

    // A new handle on the board; false when the board takes no more.
    virtual bool OpenSession(std::uint32_t* pSession) = 0;
    virtual void CloseSession(std::uint32_t session) = 0;
    // True while OpenSession would give one more handle.
    virtual bool HasFreeSession() = 0;

    // WRITE, READ and IOCTL of the driver contract: true for success, with the count
    // of bytes taken, read or returned. Safe to call from several threads.
    virtual bool Write(std::uint32_t session, const std::uint8_t* pData, std::uint32_t nLength,
                       std::uint32_t* pnTaken) = 0;
    virtual bool Read(std::uint32_t session, std::uint8_t* pData, std::uint32_t nMax,
                      std::uint32_t* pnRead) = 0;
    virtual bool Control(std::uint32_t session, std::uint32_t dwCode, const std::uint8_t* pIn,
                         std::uint32_t nIn, std::uint8_t* pOut, std::uint32_t nOut,
                         std::uint32_t* pnReturned) = 0;

    // What the board carries, in the words of usbbridged's command line.
    virtual std::string Describe() const = 0;

    // The simulation behind this backend, for fault injection; null for real hardware.
    virtual SimulatedBoard* Simulation() { return nullptr; }
    // The board firmware behind this backend, for its counters, settings and frames;
    // null for a backend without one.
    virtual FirmwareBoard* Firmware() { return nullptr; }
};

}  // namespace usbbridge::service

#endif
