/*
 * Follows a growing log file by byte offset and publishes its records as JSON events. Poll appends
 * the bytes past m_nOffset to m_pending, Parse takes finished records off its front, Add runs them
 * through the resend judge, and Publish sends out or counts what the judge returns. Offset,
 * pending text, line number and the two line flags describe one position in the file and must
 * change together. SkipExisting adds to the offset from zero, so it belongs before the first Poll.
 */
#include "live_log.h"

#include <cstdio>
#include <memory>

#include "tools/cli.h"
#include "tools/output.h"
#include "tools/system.h"

namespace usbbridge::ui {

using logread::LogRecord;
using logread::RecordKind;
using tool::Json;

namespace {

constexpr std::size_t kReadChunk = 1u << 16;
constexpr std::size_t kMaxLine = 4u << 20;  // a longer line is not a log's
constexpr std::size_t kShownBytes = 64;     // data bytes an event carries

}  // namespace

void LiveLog::SkipExisting() {
    std::FILE* pFile = tool::OpenFile(m_strPath, "rb");
    if (pFile == nullptr) return;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(pFile, std::fclose);
    char chunk[kReadChunk];
    std::size_t n = 0;
    std::size_t nBreaks = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pFile)) > 0) {
        m_nOffset += n;
        for (std::size_t i = 0; i < n; ++i) nBreaks += chunk[i] == '\n';
    }
    if (m_nOffset == 0) return;
    // The last line is whole (the library writes a record at once); the next record
    // starts with its line break.
    m_bAtStart = false;
    m_bSettled = true;
    m_nLine = nBreaks + 2;
}

void LiveLog::Poll(int nBoard, bool bQuiet) {
    std::FILE* pFile = tool::OpenFile(m_strPath, "rb");
    if (pFile == nullptr) return;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(pFile, std::fclose);
    if (std::fseek(pFile, 0, SEEK_END) == 0) {
        const long nSize = std::ftell(pFile);
        // Fewer bytes than were read already, say 120 after 500, mean a new start: all five
        // position fields return to their initial values.
        if (nSize >= 0 && static_cast<std::uint64_t>(nSize) < m_nOffset) {
            // Cut shorter: read again from the start.
            m_nOffset = 0;
            m_pending.clear();
            m_bAtStart = true;
            m_bSettled = false;
            m_nLine = 1;
        }
    }
    if (std::fseek(pFile, static_cast<long>(m_nOffset), SEEK_SET) != 0) return;
    char chunk[kReadChunk];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pFile)) > 0) {
        std::string_view fresh(chunk, n);
        m_nOffset += n;
        // The last line, published already, ends here or has reply data appended.
        m_pending.append(logread::ContinueSettledLine(fresh, &m_bSettled, &m_nLine));
        // Not final: a line still being written stays in m_pending for the next chunk or Poll.
        Parse(nBoard, false);
        if (m_pending.size() > kMaxLine) m_pending.clear();  // not a log's line: skipped
    }
    // The last line has no break yet. Parsing it as final publishes it now, and m_bSettled keeps
    // the next Poll from taking its continuation for a new record.
    if (bQuiet && !m_pending.empty() && m_pending.back() == ' ') {
        Parse(nBoard, true);
        m_bSettled = true;
    }
    if (bQuiet) Flush(nBoard);
}

void LiveLog::Parse(int nBoard, bool bFinal) {
    logread::ParseResult result = logread::ParseLog(m_pending, m_bAtStart, m_nLine, bFinal);
    if (result.bNotALog) {
        m_pending.clear();
        return;
    }
    if (result.nConsumed > 0) m_bAtStart = false;
    for (LogRecord& record : result.records) Add(nBoard, std::move(record));
    m_pending.erase(0, result.nConsumed);
    m_nLine = result.nNextLine;
}

void LiveLog::Add(int nBoard, LogRecord record) {
    m_judge.Add(std::move(record), &m_judged);
    // m_judged is scratch space shared with Flush; its records are moved from here, so it is
    // emptied before the next use.
    for (logread::JudgedRecord& judged : m_judged) Publish(nBoard, std::move(judged));
    m_judged.clear();
}

void LiveLog::Flush(int nBoard) {
    m_judge.Flush(&m_judged);
    for (logread::JudgedRecord& judged : m_judged) Publish(nBoard, std::move(judged));
    m_judged.clear();
}

void LiveLog::Publish(int nBoard, logread::JudgedRecord judged) {
    // Frames 7 and 8 answered busy are only counted; when 9 goes out, its event has busy 2 and
    // first_index 7.
    if (judged.bResent) {
        if (m_nRunBusy++ == 0) m_nRunFirstIndex = judged.record.nIndex;
        return;
    }
    const LogRecord& r = judged.record;
    Json event;
    event["board"] = nBoard;
    event["line"] = r.nLine;
    if (r.kind == RecordKind::Damaged) {
        event["kind"] = "damaged";
        event["problem"] = r.strProblem;
    } else {
        const logread::CommandName name = logread::NameCommand(r);
        event["kind"] = r.kind == RecordKind::Reply ? "reply" : "command";
        event["index"] = r.nIndex;
        event["delta_ms"] = r.nDeltaMs;
        event["type"] = std::string(1, r.cType);
        event["command"] = name.pszName;
        event["slave"] = r.bySlave;
        event["subaddress"] = r.wSubAddress;
        event["subaddress_bytes"] = r.nSubAddressBytes;
        event["bytes"] = r.data.size();
        std::string hex;
        // Only the text is cut to kShownBytes; "bytes" above keeps the record's full count.
        for (std::size_t i = 0; i < r.data.size() && i < kShownBytes; ++i) {
            hex += tool::Format(i ? " %02x" : "%02x", r.data[i]);
        }
        event["data"] = hex;
        event["truncated"] = r.bTruncated;
        // The frames before the last were answered busy and sent again.
        event["busy"] = m_nRunBusy;
        if (m_nRunBusy > 0) event["first_index"] = m_nRunFirstIndex;
    }
    // Any record that goes out ends the run, a damaged one too.
    m_nRunBusy = 0;
    ++m_nPublished;
    m_hub.Publish("log", tool::JsonText(event));
}

}  // namespace usbbridge::ui
