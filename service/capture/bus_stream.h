// The service's bus stream: every message the boards' taps see (bus_tap.h), with its
// outcome, handed to the programs that watch (usbbridged --admin watch, the ui's bus
// view) as text lines.
//
// Each watcher has a queue of its own of fixed size (QUEUE_BYTES), filled by the
// boards' threads without a system call or a wait but for the queue's lock, and
// drained by the watcher's connection thread. A watcher that reads slowly, or not at
// all, loses messages, which are counted and reported to it in a line of their own
// ("dropped N") before the next message that fits; the boards never wait for it.
// With nobody watching, a message costs one atomic load. At most MAX_WATCHERS watch
// at once, so the memory the stream holds is bounded.
//
// The lines (fields separated by one blank; TIME in nanoseconds since 1970, the
// capture's timestamps; HEX the bytes moved, "-" for none, at most MAX_MESSAGE_DATA of
// LENGTH; COMMENT, the rest of the line, optional):
//   message SERIAL TIME 0xAA r|w ack|nack|busy|error LENGTH HEX [COMMENT]
//   event SERIAL TIME attached|detached [COMMENT]
//   dropped N
#ifndef USBBRIDGE_SERVICE_CAPTURE_BUS_STREAM_H
#define USBBRIDGE_SERVICE_CAPTURE_BUS_STREAM_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/capture/packet_sink.h"

namespace usbbridge::capture {

class BusStream {
public:
    static constexpr std::size_t MAX_WATCHERS = 8;
    static constexpr std::size_t QUEUE_BYTES = 1u << 20;

    class Watcher;

    BusStream() = default;
    BusStream(const BusStream&) = delete;
    BusStream& operator=(const BusStream&) = delete;

    // The sink for the tap of the board strSerial: the stream, and pCapture (when not
    // null) as it is.
    static std::shared_ptr<PacketSink> BoardSink(std::shared_ptr<BusStream> pStream,
                                                 std::string strSerial,
                                                 std::shared_ptr<PacketSink> pCapture);

    // A watcher of the board strSerial, or of every board when it is empty; null when
    // MAX_WATCHERS watch already. Its messages start with the next one.
    std::shared_ptr<Watcher> Watch(const std::string& strSerial);
    void Unwatch(const std::shared_ptr<Watcher>& pWatcher);

    // Sends the watcher's lines to the connection fd (SOCK_SEQPACKET: whole lines, at
    // most SEND_BYTES a message) until the peer hangs up, the connection is shut down
    // or a send fails. The connection's own thread: a send may wait for the peer.
    static constexpr std::size_t SEND_BYTES = 16 * 1024;
    static void Serve(Watcher& watcher, int fd);

    // One message or event of the board strSerial, from its tap.
    void Publish(std::string_view strSerial, const I2cPacket& packet);

private:
    std::atomic<std::size_t> m_nWatchers{0};
    std::mutex m_mutex;  // the list
    std::vector<std::shared_ptr<Watcher>> m_watchers;
};

}  // namespace usbbridge::capture

#endif
