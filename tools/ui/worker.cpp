/*
 * Jobs from any thread are run one at a time on a single thread, and each caller is held in Run
 * until its own job has a result. Run queues an entry and waits on its future; Loop takes the
 * front entry, lets Execute run it and fulfils the promise. m_mutex guards the queue, the running
 * job's fields and the two flags, but is free while a job runs, so Stop can reach it. A stop asked
 * for during a job is lifted by Loop before the next one starts.
 */
#include "worker.h"

#include <cstdint>

#include "usbbridge.h"

namespace usbbridge::ui {

using tool::Json;

// m_thread is declared last in the class, so the mutex, the queue and the flags are built before
// Loop can touch them.
Worker::Worker(tool::Context& ctx, EventHub& hub, LiveLog* pLog)
    : m_ctx(ctx), m_hub(hub), m_pLog(pLog), m_thread([this] { Loop(); }) {}

Worker::~Worker() { Finish(); }

// May be called again, as the destructor does after an explicit call: once joined, the thread is
// no longer joinable. A job must not call it, since the thread would join itself.
void Worker::Finish() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bFinish = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

JobResult Worker::Run(int nBoard, const std::string& jobId, Job job, const std::string& owner) {
    std::future<JobResult> result;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Loop may have returned by now, and a job queued after that would leave its caller
        // waiting forever.
        if (m_bFinish) {
            JobResult refused;
            refused.nExit = tool::EXIT_FAILED;
            return refused;
        }
        m_queue.push_back({nBoard, jobId, owner, std::move(job), {}});
        // Taken under the lock: once it is released, the worker may move this entry out and back()
        // would no longer be it.
        result = m_queue.back().done.get_future();
    }
    m_changed.notify_all();
    return result.get();
}

Worker::StopResult Worker::Stop(const std::string& owner) {
    std::lock_guard<std::mutex> lock(m_mutex);
    bool bDropped = false;
    if (!owner.empty()) {
        // The owner's jobs that have not started end now, as stopped.
        for (auto it = m_queue.begin(); it != m_queue.end();) {
            if (it->strOwner != owner) {
                ++it;
                continue;
            }
            JobResult stopped;
            stopped.nExit = tool::EXIT_FAILED;
            stopped.bStopped = true;
            stopped.failure = Json{{"ok", false},
                                   {"verb", nullptr},
                                   {"exit_code", stopped.nExit},
                                   {"code", nullptr},
                                   {"board_status", nullptr},
                                   {"message", "stopped before it ran (Stop was pressed)"}};
            // Wakes the Run that waits for this job; it holds no lock while waiting.
            it->done.set_value(std::move(stopped));
            it = m_queue.erase(it);
            bDropped = true;
        }
        if (bDropped) PublishState();
    }
    if (!m_bRunning) return bDropped ? StopResult::kStopped : StopResult::kNone;
    if (!owner.empty() && owner != m_strRunningOwner) {
        return bDropped ? StopResult::kStopped : StopResult::kOthers;
    }
    // Loop needs m_mutex to end the job, so the stop cannot fall on the next one. A second Stop
    // for the same job sends nothing more.
    if (!m_bStopAsked) {
        m_bStopAsked = true;
        // The one library call that may overlap a running command.
        _SetUSBPolling(USBBRIDGE_POLL_STOP, m_nRunningBoard);
    }
    return StopResult::kStopped;
}

std::size_t Worker::Waiting() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
}

std::string Worker::State() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return StateLocked();
}

std::string Worker::StateLocked() const {
    return tool::JsonText(Json{{"running", m_bRunning},
                               {"job", m_bRunning ? m_strRunningJob : ""},
                               {"owner", m_bRunning ? m_strRunningOwner : ""},
                               {"waiting", m_queue.size()}});
}

void Worker::PublishState() { m_hub.Publish("worker", StateLocked()); }

void Worker::Loop() {
    for (;;) {
        Entry entry;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [this] { return m_bFinish || !m_queue.empty(); });
            // Finish alone does not end the loop: entries still queued are run first.
            if (m_queue.empty()) return;
            entry = std::move(m_queue.front());
            m_queue.pop_front();
            m_bRunning = true;
            m_nRunningBoard = entry.nBoard;
            m_strRunningJob = entry.strJob;
            m_strRunningOwner = entry.strOwner;
            PublishState();
        }
        JobResult result = Execute(entry);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bRunning = false;
            if (m_bStopAsked) {
                // After the stop has done its work, the next job runs again.
                _SetUSBPolling(USBBRIDGE_POLL_RESUME, entry.nBoard);
                m_bStopAsked = false;
                result.bStopped = true;
            }
            PublishState();
        }
        if (m_pLog != nullptr) m_pLog->Poll(entry.nBoard, true);
        // Fulfilled after the log poll and the state event, so both come before Run returns.
        entry.done.set_value(std::move(result));
    }
}

JobResult Worker::Execute(Entry& entry) {
    tool::JsonCapture capture;
    m_ctx.nBoard = entry.nBoard;
    m_ctx.nSlave = -1;
    // An event each time the whole percent changes: at most 101 for a job.
    std::size_t nLastPercent = SIZE_MAX;
    m_ctx.progress = [&](std::size_t nDone, std::size_t nTotal) {
        // 300 of 4096 gives 30000 / 4096 = 7; an empty total counts as complete and avoids a
        // division by zero.
        const std::size_t nPercent = nTotal == 0 ? 100 : nDone * 100 / nTotal;
        if (!entry.strJob.empty() && nPercent != nLastPercent) {
            nLastPercent = nPercent;
            m_hub.Publish(
                "progress",
                tool::JsonText(Json{{"job", entry.strJob}, {"done", nDone}, {"total", nTotal}}));
        }
        if (m_pLog != nullptr) m_pLog->Poll(entry.nBoard, false);
        std::lock_guard<std::mutex> lock(m_mutex);
        return !m_bStopAsked;
    };
    JobResult result;
    result.nExit = entry.job(m_ctx);
    // The hook refers to locals of this call and must not outlive it.
    m_ctx.progress = nullptr;
    // With several values printed, the last of each kind is kept.
    for (const Json& value : capture.values) {
        if (value.is_object() && value.contains("ok") && value["ok"] == false) {
            result.failure = value;
        } else {
            result.value = value;
        }
    }
    return result;
}

}  // namespace usbbridge::ui
