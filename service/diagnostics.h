// The service's messages without ever holding up a thread that accepts or serves:
// a bounded queue written out by one writer thread of its own, and a limit on how
// often one peer's refusals are reported.
#ifndef USBBRIDGE_SERVICE_DIAGNOSTICS_H
#define USBBRIDGE_SERVICE_DIAGNOSTICS_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace usbbridge::service {

// Lines for a descriptor (stderr) that may stop taking them: a pipe that nobody
// drains, a stuck log collector. Post never waits: the line is queued for the writer
// thread, or, with the queue full, dropped and counted; the count is reported as soon
// as the descriptor takes lines again.
class Diagnostics {
public:
    static constexpr std::size_t MAX_QUEUED = 1024;

    // Each line is written as prefix + text + "\n".
    Diagnostics(int fd, std::string strPrefix);
    // Gives the writer up to FLUSH_MS to write what is queued, then leaves it: a writer
    // stuck on a descriptor that takes nothing ends with the process.
    ~Diagnostics();
    Diagnostics(const Diagnostics&) = delete;
    Diagnostics& operator=(const Diagnostics&) = delete;

    void Post(const std::string& strText);

    static constexpr int FLUSH_MS = 500;

private:
    struct State;
    static void Write(const std::shared_ptr<State>& pState);
    std::shared_ptr<State> m_pState;
    std::thread m_writer;
};

// Refused peers are reported one line per uid per second at most; the refusals in
// between are counted and reported with the uid's next line, or on their own once
// the second is over (Flush). Used by one thread.
class RefusalLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto WINDOW = std::chrono::seconds(1);
    // Beyond this many uids in one second, refusals are counted under no uid of their own.
    static constexpr std::size_t MAX_UIDS = 256;

    // True when this refusal is to be reported now; *pnSuppressed is then the number
    // of this uid's refusals not reported since its last line.
    bool Admit(uid_t uid, Clock::time_point now, std::uint64_t* pnSuppressed);
    // Reports, through report(uid, count), the refusals of every uid whose second is
    // over and that were not reported yet, and forgets quiet uids.
    void Flush(Clock::time_point now, const std::function<void(uid_t, std::uint64_t)>& report);
    // True while some refusals wait to be reported by Flush.
    bool Pending() const;

private:
    struct Entry {
        Clock::time_point lastLine;
        std::uint64_t nSuppressed = 0;
    };
    static constexpr uid_t OTHER_UIDS = static_cast<uid_t>(-1);
    std::map<uid_t, Entry> m_uids;
};

}  // namespace usbbridge::service

#endif
