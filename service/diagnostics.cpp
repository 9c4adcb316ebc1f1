#include "service/diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace usbbridge::service {

namespace {

// One write of at most this much, so that a pipe takes each write whole (PIPE_BUF).
constexpr std::size_t MAX_WRITE = 4096;
// Longer lines are cut, so that one line is always one write.
constexpr std::size_t MAX_LINE = 1024;

}  // namespace

struct Diagnostics::State {
    int fd = -1;
    std::string strPrefix;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> queue;
    std::uint64_t nDropped = 0;
    bool bWriting = false;  // the writer holds lines taken from the queue
    bool bStopping = false;
    bool bDone = false;

    std::string DroppedLine() const {
        return strPrefix + std::to_string(nDropped) +
               " message(s) dropped: stderr was not taking them\n";
    }
    // Writes the bytes whole unless the descriptor fails. It may wait as long as the
    // descriptor takes nothing: only this thread waits, and a service that stops
    // leaves it behind.
    bool WriteAll(const std::string& text) const {
        std::size_t at = 0;
        while (at < text.size()) {
            const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
};

Diagnostics::Diagnostics(int fd, std::string strPrefix) : m_pState(std::make_shared<State>()) {
    m_pState->fd = fd;
    m_pState->strPrefix = std::move(strPrefix);
    try {
        m_writer = std::thread(&Diagnostics::Write, m_pState);
    } catch (const std::system_error&) {
        m_pState->bDone = true;  // no writer: lines are queued until full, then counted
    }
}

Diagnostics::~Diagnostics() {
    State& s = *m_pState;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.changed.wait_for(lock, std::chrono::milliseconds(FLUSH_MS), [&] {
            return s.bDone || (s.queue.empty() && s.nDropped == 0 && !s.bWriting);
        });
        s.bStopping = true;
    }
    s.changed.notify_all();
    if (!m_writer.joinable()) return;
    bool bDone;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        bDone = s.changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return s.bDone; });
    }
    // A writer stuck in a write that never returns keeps its own share of the state.
    if (bDone)
        m_writer.join();
    else
        m_writer.detach();
}

void Diagnostics::Post(const std::string& strText) {
    State& s = *m_pState;
    std::string line = s.strPrefix + strText.substr(0, MAX_LINE) + "\n";
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.bStopping) return;
        if (s.queue.size() >= MAX_QUEUED) {
            ++s.nDropped;
            return;
        }
        if (s.nDropped != 0) {
            s.queue.push_back(s.DroppedLine());
            s.nDropped = 0;
        }
        s.queue.push_back(std::move(line));
    }
    s.changed.notify_all();
}

void Diagnostics::Write(const std::shared_ptr<State>& pState) {
    State& s = *pState;
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        s.changed.wait(lock, [&] { return s.bStopping || !s.queue.empty() || s.nDropped != 0; });
        if (s.bStopping) break;
        std::string text;
        if (s.queue.empty()) {
            text = s.DroppedLine();
            s.nDropped = 0;
        }
        while (!s.queue.empty() && text.size() + s.queue.front().size() <= MAX_WRITE) {
            text += s.queue.front();
            s.queue.pop_front();
        }
        s.bWriting = true;
        lock.unlock();
        const bool bOk = s.WriteAll(text);
        lock.lock();
        s.bWriting = false;
        s.changed.notify_all();
        if (!bOk) break;
    }
    s.bDone = true;
    s.changed.notify_all();
}

bool RefusalLimiter::Admit(uid_t uid, Clock::time_point now, std::uint64_t* pnSuppressed) {
    if (m_uids.size() >= MAX_UIDS && m_uids.count(uid) == 0) uid = OTHER_UIDS;
    const auto [it, bNew] = m_uids.try_emplace(uid);
    Entry& e = it->second;
    if (!bNew && now - e.lastLine < WINDOW) {
        ++e.nSuppressed;
        return false;
    }
    *pnSuppressed = e.nSuppressed;
    e.nSuppressed = 0;
    e.lastLine = now;
    return true;
}

void RefusalLimiter::Flush(Clock::time_point now,
                           const std::function<void(uid_t, std::uint64_t)>& report) {
    for (auto it = m_uids.begin(); it != m_uids.end();) {
        Entry& e = it->second;
        if (now - e.lastLine < WINDOW) {
            ++it;
        } else if (e.nSuppressed != 0) {
            report(it->first, e.nSuppressed);
            e.nSuppressed = 0;
            e.lastLine = now;
            ++it;
        } else {
            it = m_uids.erase(it);
        }
    }
}

bool RefusalLimiter::Pending() const {
    for (const auto& [uid, e] : m_uids)
        if (e.nSuppressed != 0) return true;
    return false;
}

}  // namespace usbbridge::service
