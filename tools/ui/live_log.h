// The live log: the transaction log of this server's run, read as the library writes
// it, decoded by the log reader of 'usbbridge log', frames sent again after busy
// replies collapsed into one record, and published as events ("log").
#ifndef USBBRIDGE_TOOLS_UI_LIVE_LOG_H
#define USBBRIDGE_TOOLS_UI_LIVE_LOG_H

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "events.h"
#include "tools/log_reader.h"

namespace usbbridge::ui {

class LiveLog {
public:
    LiveLog(EventHub& hub, std::string path) : m_hub(hub), m_strPath(std::move(path)) {}

    // Starts behind what the file holds already (a --log file of earlier runs): only
    // this run's records are shown.
    void SkipExisting();

    // Reads what the library appended since the last look; the records go out marked
    // with nBoard, the slot of the call that made them (the log itself names none).
    // bQuiet: no library call is running, so the last line is whole.
    void Poll(int nBoard, bool bQuiet);

    const std::string& Path() const { return m_strPath; }
    // Records published so far (read from any thread).
    std::uint64_t Published() const { return m_nPublished.load(); }

private:
    void Parse(int nBoard, bool bFinal);
    void Add(int nBoard, logread::LogRecord record);
    void Publish(int nBoard, logread::JudgedRecord judged);
    void Flush(int nBoard);

    EventHub& m_hub;
    std::string m_strPath;
    std::uint64_t m_nOffset = 0;
    std::string m_pending;
    bool m_bAtStart = true;
    bool m_bSettled = false;
    std::size_t m_nLine = 1;
    // Which frames were answered busy; the copies sent after busy replies are counted,
    // not held: the first one's number and how many came before the answered one.
    logread::ResendJudge m_judge;
    std::vector<logread::JudgedRecord> m_judged;
    std::int64_t m_nRunFirstIndex = 0;
    std::size_t m_nRunBusy = 0;
    std::atomic<std::uint64_t> m_nPublished{0};
};

}  // namespace usbbridge::ui

#endif
