// The forms `usbbridge log` shows decoded records in: text (a busy run collapsed into
// one line), raw (the lines as stored) and JSON (one object per record). Whatever a
// file holds, nothing of its text reaches the output unescaped, and a run of any
// length is counted, not held: the printer keeps two records at most.
#ifndef USBBRIDGE_TOOLS_LOG_PRINTER_H
#define USBBRIDGE_TOOLS_LOG_PRINTER_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "tools/log_reader.h"

namespace usbbridge::tool {

enum class LogFormat { Text, Raw, Json };

class LogPrinter {
public:
    LogPrinter(LogFormat format, std::FILE* pOut) : m_format(format), m_pOut(pOut) {}

    // The column header, once the file has shown itself to be a log (a file that is
    // not one leaves the output empty).
    void Begin();

    // Prints the record, or holds it back while the records after it can still change
    // how it shows (whether it was resent).
    void Add(logread::LogRecord record);

    // Prints what is held back; after this the next record starts afresh (the reply
    // buffer that tells busy replies is still followed).
    void Flush();

    std::size_t Damaged() const { return m_nDamaged; }

private:
    void Print(logread::JudgedRecord judged);
    void PrintBusyRun();
    void PrintText(const logread::LogRecord& r);
    void PrintJsonRecord(const logread::LogRecord& r, bool bResent);

    LogFormat m_format;
    std::FILE* m_pOut;
    bool m_bBegun = false;
    std::size_t m_nDamaged = 0;
    // Decides which records were answered busy; holds those the next ones decide.
    logread::ResendJudge m_judge;
    std::vector<logread::JudgedRecord> m_judged;
    // Text: the busy run before the record that answers it, its first frame, the last
    // one's number, how many and their milliseconds in all.
    std::optional<logread::LogRecord> m_runFirst;
    std::int64_t m_nRunLastIndex = 0;
    std::size_t m_nRunBusy = 0;
    std::int64_t m_nRunMs = 0;
};

}  // namespace usbbridge::tool

#endif
