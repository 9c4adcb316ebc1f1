// The Bus traffic view's source: the service's bus stream (usbbridged's watch), every
// session's messages on the boards with their outcome, read on a thread of its own
// and published to the pages as "bus" events, a batch of messages each. Its state
// ("watching", or why there is no stream, in words) is in /api/info and in
// "bus-status" events. A page that falls behind loses events in the event hub, never
// the service's time: the service's own queue counts what this reader did not take.
#ifndef USBBRIDGE_TOOLS_UI_BUS_STREAM_H
#define USBBRIDGE_TOOLS_UI_BUS_STREAM_H

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "events.h"
#include "tools/output.h"

namespace usbbridge::ui {

using tool::Json;

class BusWatch {
public:
    // Watches every board of the service the library uses (USBBRIDGE_NAMESPACE),
    // connecting again a second after the stream ends or is refused.
    explicit BusWatch(EventHub& hub);
    ~BusWatch();
    BusWatch(const BusWatch&) = delete;
    BusWatch& operator=(const BusWatch&) = delete;

    // {"state": "watching" | "unavailable" | "starting", "text": words for the page}
    Json Status() const;

    // The lines of the stream as the page's messages (a JSON array), for the reader
    // and its tests: {"board", "us", "addr", "dir", "outcome", "length", "hex",
    // "comment"}, {"board", "us", "event", "comment"}, {"dropped"}.
    static Json ParseLines(std::string_view lines);

private:
    void SetStatus(const std::string& state, const std::string& text);

    struct Thread;  // the platform's reader
    EventHub& m_hub;
    mutable std::mutex m_mutex;
    Json m_status;
    std::unique_ptr<Thread> m_pThread;
};

}  // namespace usbbridge::ui

#endif
