/*
 * Shows decoded log records as text, as raw lines or as JSON, in the one format fixed at
 * construction. Raw lines are printed at once; for the other two, records pass through the resend
 * judge, which appends those it has decided to m_judged, and Print writes them out in order. In
 * text, resent frames are only counted until the record that ends their run arrives, and the run's
 * line goes out just before that record's. The caller ends with Flush, without which the records
 * still held would not be shown.
 */
#include "tools/log_printer.h"

#include <cstring>
#include <limits>

#include "text/shown_text.h"
#include "tools/cli.h"
#include "tools/output.h"

namespace usbbridge::tool {

namespace {

using logread::LogRecord;
using logread::RecordKind;

constexpr std::size_t kShownBytes = 16;  // data bytes on a decoded line

std::string SubAddressText(const LogRecord& r) {
    return r.nSubAddressBytes == 2 ? Hex16(r.wSubAddress) : Hex8(r.wSubAddress);
}

// The bytes from nFrom on, at most 16 of them. With nFrom 2, 18 bytes show in full, while 20 show
// bytes 2 to 17 and then " ...".
std::string DataText(const std::vector<std::uint8_t>& data, std::size_t nFrom) {
    std::string text;
    for (std::size_t i = nFrom; i < data.size() && i < nFrom + kShownBytes; ++i) {
        text += Format("%s%02x", text.empty() ? "" : " ", data[i]);
    }
    if (data.size() > nFrom + kShownBytes) text += " ...";
    return text;
}

// A file may hold any numbers: a sum of them stops at the ends of the range.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // A sum overflows only when both numbers have the same sign, so the sign of b tells which end
    // was passed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

// Further calls do nothing, so the header appears once; JSON has none.
void LogPrinter::Begin() {
    if (m_bBegun) return;
    m_bBegun = true;
    if (m_format == LogFormat::Text) {
        std::fprintf(m_pOut, "%-9s %7s  %-3s %-9s %-5s %-7s %5s  %s\n", "index", "time", "dir",
                     "command", "slave", "sub", "bytes", "data");
    } else if (m_format == LogFormat::Raw) {
        std::fprintf(m_pOut, "%s\n", std::string(logread::kHeader).c_str());
    }
}

void LogPrinter::Add(LogRecord record) {
    // Raw lines skip the judge and the printing by kind, so Damaged() stays 0 in this format.
    if (m_format == LogFormat::Raw) {
        std::fprintf(m_pOut, "%s\n", wire::ShownText(record.strText, wire::kWholeText).c_str());
        return;
    }
    // One record can release none, one or a whole run of earlier ones. The judge only appends, so
    // the list is cleared after printing, or records would show twice.
    m_judge.Add(std::move(record), &m_judged);
    for (logread::JudgedRecord& judged : m_judged) Print(std::move(judged));
    m_judged.clear();
}

void LogPrinter::Print(logread::JudgedRecord judged) {
    if (m_format == LogFormat::Json) {
        PrintJsonRecord(judged.record, judged.bResent);
        return;
    }
    if (judged.bResent) {
        // Every frame of a run but the last was answered busy: the library sends a
        // frame again only then.
        m_nRunLastIndex = judged.record.nIndex;
        m_nRunMs = SaturatingAdd(m_nRunMs, judged.record.nDeltaMs);
        ++m_nRunBusy;
        if (!m_runFirst) m_runFirst = std::move(judged.record);
        return;
    }
    // A record that was not resent ends the run, whatever its kind. The run's line must go out
    // before the reset below clears its first frame and totals.
    if (m_runFirst) PrintBusyRun();
    PrintText(judged.record);
    m_runFirst.reset();
    m_nRunBusy = 0;
    m_nRunMs = 0;
}

void LogPrinter::Flush() {
    if (m_format != LogFormat::Raw) {
        // The judge releases what it holds as not resent, so in text a run still being counted is
        // printed here too, ahead of that record.
        m_judge.Flush(&m_judged);
        for (logread::JudgedRecord& judged : m_judged) Print(std::move(judged));
        m_judged.clear();
    }
    std::fflush(m_pOut);
}

void LogPrinter::PrintBusyRun() {
    const LogRecord& first = *m_runFirst;
    std::string index = Format("%lld", static_cast<long long>(first.nIndex));
    // For writes numbered 7, 8 and 9 answered busy and 10 accepted, the line shows "7-9" and "x3
    // busy", and 10 follows on its own line. A single busy frame shows just its number.
    if (m_nRunBusy > 1) index += Format("-%lld", static_cast<long long>(m_nRunLastIndex));
    std::fprintf(m_pOut, "%-9s %5lldms  %-3s %-9s %-5s %-7s %5s  x%zu busy\n", index.c_str(),
                 static_cast<long long>(m_nRunMs), first.cType == 'W' ? "->" : "<-",
                 logread::NameCommand(first).pszName, Hex8(first.bySlave).c_str(),
                 SubAddressText(first).c_str(), "", m_nRunBusy);
}

// Damaged records leave first, since their columns may not have been read. Replies share the
// commands' column widths but leave index, time, slave and sub-address blank.
void LogPrinter::PrintText(const LogRecord& r) {
    if (r.kind == RecordKind::Damaged) {
        ++m_nDamaged;
        // The problem quotes the file's text through ShownText already.
        std::fprintf(m_pOut, "line %-4zu  damaged: %s: %s\n", r.nLine, r.strProblem.c_str(),
                     wire::ShownText(r.strText).c_str());
        return;
    }
    const logread::CommandName name = logread::NameCommand(r);
    // NameCommand gives this name only to records with exactly 260 data bytes, so reading the
    // first two and subtracting 2 below stay in range. Bytes 0x12 0x34 make aux 0x1234, and the
    // bytes column then shows 258.
    const bool bIsp = std::strcmp(name.pszName, "isp-line") == 0;
    std::string data =
        bIsp ? Format("aux %s  ", Hex16(r.data[0] << 8 | r.data[1]).c_str()) + DataText(r.data, 2)
             : DataText(r.data, 0);
    const char* pszCut = r.bWriteFailed ? "(cut: a write to the log failed)" : "(truncated)";
    if (r.bTruncated) data += data.empty() ? pszCut : std::string(" ") + pszCut;
    const std::size_t nBytes = bIsp ? r.data.size() - 2 : r.data.size();
    if (r.kind == RecordKind::Reply) {
        std::fprintf(m_pOut, "%-9s %7s  %-3s %-9s %-5s %-7s %5zu  %s\n", "", "", "<-", name.pszName,
                     "", "", nBytes, data.c_str());
        return;
    }
    // The number's five places and "ms" fill the header's seven-wide time column.
    std::fprintf(m_pOut, "%-9lld %5lldms  %-3s %-9s %-5s %-7s %5zu  %s\n",
                 static_cast<long long>(r.nIndex), static_cast<long long>(r.nDeltaMs),
                 r.cType == 'W' ? "->" : "<-", name.pszName, Hex8(r.bySlave).c_str(),
                 SubAddressText(r).c_str(), nBytes, data.c_str());
}

// Runs are not collapsed here: each record gets its own object, with busy frames marked by
// "resent". Damaged records carry the problem and the line's text in place of data.
void LogPrinter::PrintJsonRecord(const LogRecord& r, bool bResent) {
    Json object;
    object["line"] = r.nLine;
    if (r.kind == RecordKind::Damaged) {
        ++m_nDamaged;
        object["kind"] = "damaged";
        object["problem"] = r.strProblem;
        object["text"] = r.strText;
        if (r.bWriteFailed) object["write_failed"] = true;
        std::fprintf(m_pOut, "%s\n", JsonText(object).c_str());
        return;
    }
    const logread::CommandName name = logread::NameCommand(r);
    object["kind"] = r.kind == RecordKind::Reply ? "reply" : "command";
    // A reply on its own line has no command columns, so these keys are left out rather than
    // filled with defaults.
    if (r.kind == RecordKind::Command) {
        object["index"] = r.nIndex;
        object["delta_ms"] = r.nDeltaMs;
        object["type"] = std::string(1, r.cType);
        object["command"] = name.pszName;
        object["opcodes"] = name.opcodes;
        object["slave"] = r.bySlave;
        object["subaddress"] = r.wSubAddress;
        object["subaddress_bytes"] = r.nSubAddressBytes;
    }
    object["data_from"] = r.cType == 'W' ? "frame" : "reply";
    // The whole data, not cut at 16 bytes, and for an ISP line with its two aux bytes: 260 bytes
    // where text counts 258.
    object["data"] = r.data;
    object["truncated"] = r.bTruncated;
    if (r.bWriteFailed) object["write_failed"] = true;
    object["resent"] = bResent;
    std::fprintf(m_pOut, "%s\n", JsonText(object).c_str());
}

}  // namespace usbbridge::tool
