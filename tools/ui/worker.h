// The one thread that makes the ui's library calls, one job after another in the
// order they came (the library takes its calls one at a time). A job can be stopped
// from any other thread: the library's stop (as the shell tool's Ctrl-C) ends the
// running command, the progress hook ends the job between its pieces.
#ifndef USBBRIDGE_TOOLS_UI_WORKER_H
#define USBBRIDGE_TOOLS_UI_WORKER_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "events.h"
#include "live_log.h"
#include "tools/output.h"
#include "tools/verbs.h"

namespace usbbridge::ui {

// What a job gives back: its exit code and the JSON its verb printed.
struct JobResult {
    int nExit = tool::EXIT_OK;
    tool::Json value;    // the verb's output (null when it printed none)
    tool::Json failure;  // the failure object (null on success)
    bool bStopped = false;
};

class Worker {
public:
    using Job = std::function<int(tool::Context&)>;

    // ctx: the run's context, from now on touched by the worker thread alone.
    Worker(tool::Context& ctx, EventHub& hub, LiveLog* pLog);
    ~Worker();

    // Runs job for board nBoard after the jobs before it and waits for it. jobId names
    // the job in its progress events ("" for none); owner, the page that asked for it
    // ("" for none). Each job's start and end go out as a "worker" event.
    JobResult Run(int nBoard, const std::string& jobId, Job job, const std::string& owner = "");

    enum class StopResult { kNone, kStopped, kOthers };
    // Stops the running job (kNone when none runs). With an owner, only that owner's:
    // its jobs still waiting are dropped, and a running job of another owner goes on
    // (kOthers).
    StopResult Stop(const std::string& owner = "");

    // Jobs waiting for the one that runs.
    std::size_t Waiting();
    // The data of the "worker" event as it stands now (a new listener's first).
    std::string State();

    // Ends the thread after the queued jobs.
    void Finish();

private:
    struct Entry {
        int nBoard;
        std::string strJob;
        std::string strOwner;
        Job job;
        std::promise<JobResult> done;
    };
    void Loop();
    JobResult Execute(Entry& entry);
    // The "worker" event: what runs now, whose it is, how many wait (m_mutex held).
    std::string StateLocked() const;
    void PublishState();

    tool::Context& m_ctx;
    EventHub& m_hub;
    LiveLog* m_pLog;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Entry> m_queue;
    bool m_bFinish = false;
    bool m_bRunning = false;  // a job runs now
    int m_nRunningBoard = 0;
    std::string m_strRunningJob;
    std::string m_strRunningOwner;
    bool m_bStopAsked = false;  // Stop was called for the running job
    std::thread m_thread;
};

}  // namespace usbbridge::ui

#endif
