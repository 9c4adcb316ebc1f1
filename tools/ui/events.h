// Server-sent events: what the worker and the live log publish, handed to every page
// that listens. Each listener has a bounded queue; a listener that falls behind
// loses the oldest events beyond it and is told how many it lost.
#ifndef USBBRIDGE_TOOLS_UI_EVENTS_H
#define USBBRIDGE_TOOLS_UI_EVENTS_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace usbbridge::ui {

class EventHub {
public:
    struct Listener {
        std::deque<std::string> queue;  // whole events, in the wire's form
        std::uint64_t nDropped = 0;     // events lost since the listener began
        bool bDropReported = true;      // nDropped has been sent
    };

    explicit EventHub(std::size_t nCapacity = 4096) : m_nCapacity(nCapacity) {}

    std::shared_ptr<Listener> Listen();
    void Leave(const std::shared_ptr<Listener>& pListener);

    // Sends the event named name with one line of JSON data to every listener.
    void Publish(const std::string& name, const std::string& jsonData);

    // The events waiting for pListener, waiting up to nTimeoutMs for one; empty after
    // the timeout. False once the hub is closed.
    bool Next(Listener& listener, int nTimeoutMs, std::string* pText);

    // Wakes every listener for good (the server stops).
    void Close();

    // Events lost by all listeners so far.
    std::uint64_t Dropped() const;

private:
    std::size_t m_nCapacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::shared_ptr<Listener>> m_listeners;
    std::uint64_t m_nDroppedTotal = 0;
    bool m_bClosed = false;
};

}  // namespace usbbridge::ui

#endif
