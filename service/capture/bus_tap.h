// The capture's place on a board: a decorator of the firmware's bus seam
// (ubsim_bus_ops). It hands every call on to the bus the board had and records what
// went over the wire as I2C messages: a register read as the write of its
// sub-address and, after the repeated start, the read; a write as one message; an
// ISP line as one write; each message of a transfer frame as itself (none after
// the one that failed; a 10-bit address cannot be shown). An access the bus refused
// is the address byte alone, flagged and commented (not acknowledged, busy in the
// write cycle, bus error); an adapter that goes away and comes back is a detached
// and an attached event.
//
// Timestamps are the bus's clock (ubsim_bus_ops.clock) from the wall-clock time the
// tap was attached; a clock that goes back (a board reset) is anchored afresh, at
// the wall clock or after the last time stamped, whichever is later.
#ifndef USBBRIDGE_SERVICE_CAPTURE_BUS_TAP_H
#define USBBRIDGE_SERVICE_CAPTURE_BUS_TAP_H

#include <cstdint>
#include <memory>

#include "service/capture/packet_sink.h"
#include "service/firmware/firmware.h"

namespace usbbridge::capture {

class BusTap {
public:
    BusTap(std::shared_ptr<PacketSink> pCapture, std::uint32_t nInterface);
    BusTap(const BusTap&) = delete;
    BusTap& operator=(const BusTap&) = delete;

    // Puts the tap between the board's firmware and its bus. With the board's lock
    // held (or before it serves); the tap must outlive the board's use of it.
    void Attach(ubsim_board& board);
    // A detached event: the board was removed, and the capture lets its interface go
    // (PacketSink::RemoveInterface), ignoring what the tap would record later. With the
    // board's lock held.
    void Removed();

private:
    static int Read(void* bus, ubsim_bus_transfer* t, std::uint8_t* data);
    static int ReadOn(void* bus, ubsim_bus_transfer* t, std::uint8_t* data);
    static int Write(void* bus, ubsim_bus_transfer* t, const std::uint8_t* data);
    static int WriteOn(void* bus, ubsim_bus_transfer* t, const std::uint8_t* data);
    static int IspLine(void* bus, std::uint8_t slave, std::uint8_t sub, std::uint16_t aux,
                       const std::uint8_t* line, std::uint32_t clock_khz);
    static void Stop(void* bus, std::uint32_t clock_khz, std::uint32_t* cursor);
    static std::uint64_t Clock(void* bus);
    static int Transfer(void* bus, ubsim_i2c_msg* msgs, std::uint32_t count,
                        std::uint32_t clock_khz, std::uint32_t* done);
    static const ubsim_bus_ops OPS;

    std::uint64_t Now();
    // The messages of a read or a write that went through, or the refusal.
    void Record(std::uint64_t nStart, const ubsim_bus_transfer& t, bool bRead, bool bSub,
                const std::uint8_t* data, int outcome, const char* pszComment);
    // dwDirection: FLAG_READ when the refused address asked for a read.
    void Refused(std::uint64_t nStart, std::uint8_t slave, const std::uint8_t* pSub,
                 std::uint32_t nSub, int outcome, std::uint32_t dwDirection);

    std::shared_ptr<PacketSink> m_pCapture;
    std::uint32_t m_nInterface;
    const ubsim_bus_ops* m_pInner = nullptr;
    void* m_pInnerBus = nullptr;
    std::uint64_t m_nAnchorNs = 0;  // wall-clock time of the bus clock's 0
    std::uint64_t m_nLastClock = 0;
    bool m_bGone = false;
};

}  // namespace usbbridge::capture

#endif
