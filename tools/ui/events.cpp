/*
 * Copies each published event into a queue per listener, and lets each listener drain its own at
 * its own pace. One mutex guards the list, the queues, the counts and the closed flag. A listener
 * calls Listen, then Next until it returns false, then Leave.
 */
#include "events.h"

#include <algorithm>
#include <chrono>

namespace usbbridge::ui {

std::shared_ptr<EventHub::Listener> EventHub::Listen() {
    auto pListener = std::make_shared<Listener>();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listeners.push_back(pListener);
    return pListener;
}

void EventHub::Leave(const std::shared_ptr<Listener>& pListener) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::erase(m_listeners, pListener);
}

void EventHub::Publish(const std::string& name, const std::string& jsonData) {
    const std::string text = "event: " + name + "\ndata: " + jsonData + "\n\n";
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& pListener : m_listeners) {
            // A full queue loses its oldest event, so Publish never waits for a slow reader.
            // Clearing bDropReported makes Next announce the loss.
            if (pListener->queue.size() >= m_nCapacity) {
                pListener->queue.pop_front();
                ++pListener->nDropped;
                ++m_nDroppedTotal;
                pListener->bDropReported = false;
            }
            pListener->queue.push_back(text);
        }
    }
    m_changed.notify_all();
}

bool EventHub::Next(Listener& listener, int nTimeoutMs, std::string* pText) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                       [&] { return m_bClosed || !listener.queue.empty(); });
    // Closing wins over waiting events: what is still queued is not delivered.
    if (m_bClosed) return false;
    pText->clear();
    // The notice goes ahead of the events that survived, and its number is the running total, not
    // the loss since the last notice.
    if (!listener.bDropReported) {
        *pText +=
            "event: dropped\ndata: {\"dropped\":" + std::to_string(listener.nDropped) + "}\n\n";
        listener.bDropReported = true;
    }
    while (!listener.queue.empty()) {
        *pText += listener.queue.front();
        listener.queue.pop_front();
    }
    return true;
}

void EventHub::Close() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bClosed = true;
    }
    m_changed.notify_all();
}

std::uint64_t EventHub::Dropped() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nDroppedTotal;
}

}  // namespace usbbridge::ui
