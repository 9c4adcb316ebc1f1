// Where a board's tap (bus_tap.h) hands the messages it sees: the live capture
// (capture.h), the service's bus stream to its watchers (bus_stream.h), or both. Each
// call comes from the board's own thread with its lock held, so none may wait.
#ifndef USBBRIDGE_SERVICE_CAPTURE_PACKET_SINK_H
#define USBBRIDGE_SERVICE_CAPTURE_PACKET_SINK_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/capture/pcapng.h"

namespace usbbridge::capture {

class PacketSink {
public:
    virtual ~PacketSink() = default;
    // One I2C message: its address byte and data, flags (FLAG_READ and the outcome
    // flags), an optional comment.
    virtual void Message(std::uint32_t nInterface, std::uint64_t nTimeNs, std::uint8_t byAddress,
                         std::uint32_t dwFlags, const std::uint8_t* pData, std::size_t nData,
                         std::string_view comment = {}) = 0;
    // A bus event (EVENT_ATTACHED, EVENT_DETACHED) with an optional comment.
    virtual void Event(std::uint32_t nInterface, std::uint64_t nTimeNs, std::uint32_t dwEvent,
                       std::string_view comment = {}) = 0;
    // Up to MAX_BATCH packets of one interface at once (a register read's two messages).
    static constexpr std::size_t MAX_BATCH = 2;
    virtual void Packets(const I2cPacket* pPackets, std::size_t nCount) = 0;
    // The interface's board is gone.
    virtual void RemoveInterface(std::uint32_t nInterface) = 0;
};

}  // namespace usbbridge::capture

#endif
