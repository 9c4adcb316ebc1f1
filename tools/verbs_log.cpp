// log: decodes a transaction log file (docs/log-format.md), whole or as it grows.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "system.h"
#include "text/shown_text.h"
#include "tools/log_pcap.h"
#include "tools/log_printer.h"
#include "tools/log_reader.h"
#include "verbs.h"
#include "wire/log_cut_mark.h"

namespace usbbridge::tool {

namespace {

using logread::LogRecord;

constexpr std::size_t kMaxLine = 4u << 20;  // a longer line is not a log's
constexpr int kFollowIntervalMs = 100;      // how often --follow looks
constexpr int kFollowSettleMs = 300;        // a last line this still is complete
constexpr std::size_t kReadChunk = 1u << 16;
// --follow compares the last bytes it read with the file's at each look: a file
// truncated and written anew shows by them even once it is longer than before.
constexpr std::size_t kCheckedTail = 4096;

// Reads a log file by its name from its start and hands the records to the printer;
// with bFollow goes on as the file grows, until interrupted, following the name as
// `tail -F` does: a file rotated away (renamed or deleted) is read to its end, and the
// file that takes the name next is read from its start; a file truncated, also when
// written anew past its old size between two looks, is read again from its start.
class LogReader {
public:
    LogReader(Context& ctx, std::string path, LogFormat format, bool bFollow)
        : m_ctx(ctx), m_path(std::move(path)), m_printer(format, stdout), m_bFollow(bFollow) {}

    int Run() {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(OpenFile(m_path, "rb"), std::fclose);
        if (!file) {
            return Complain(
                m_ctx, EXIT_USAGE,
                "cannot open " + wire::QuotedPath(m_path) + ": " + std::strerror(errno));
        }
        Restart(file.get());
        bool bRotated = false;  // the name names another file, or none: read this one out
        std::vector<char> chunk(kReadChunk);
        for (;;) {
            const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file.get());
            if (n > 0) {
                if (!Take(std::string_view(chunk.data(), n))) return m_nExit;
                continue;
            }
            if (std::ferror(file.get())) {
                m_printer.Flush();
                return Complain(
                    m_ctx, EXIT_USAGE,
                    "cannot read " + wire::QuotedPath(m_path) + ": " + std::strerror(errno));
            }
            if (!m_bFollow) break;
            if (bRotated) {
                // The old file is read to its end: on to the file of the name, once there is one.
                if (!Parse(true)) return NotALog();
                m_printer.Flush();
                file.reset();
                if (!m_bGoneNoted && !NameExists()) {
                    Note("is gone (renamed or deleted); waiting for a file of that name");
                    m_bGoneNoted = true;
                }
                for (;;) {
                    if (NameExists()) file.reset(OpenFile(m_path, "rb"));
                    if (file) break;
                    SleepMilliseconds(kFollowIntervalMs);
                }
                Note(m_bGoneNoted ? "is there again; reading it from its start"
                                  : "was replaced by another file; reading that from its start");
                m_bGoneNoted = false;
                bRotated = false;
                Restart(file.get());
                continue;
            }
            // What the printer holds back (the last record, or a busy run) is shown once
            // the file has stayed as it is for a while, as is the last line when it ends
            // as every whole record does, with a blank (not inside a value).
            if (m_nIdleMs >= kFollowSettleMs) m_printer.Flush();
            if (!m_bSettled && !m_pending.empty() && m_pending.back() == ' ' &&
                m_nIdleMs >= kFollowSettleMs) {
                if (!Parse(true)) return NotALog();
                m_printer.Flush();
                m_bSettled = true;
            }
            SleepMilliseconds(kFollowIntervalMs);
            m_nIdleMs += kFollowIntervalMs;
            std::clearerr(file.get());
            FileId id;
            if (!IdentityOf(m_path, &id) || !m_bIdentity || !(id == m_identity)) {
                bRotated = true;
            } else if (WasTruncated(file.get())) {
                Note("was truncated; reading it again from its start");
                Restart(file.get());
            }
            SeekTo(file.get(), m_nOffset);
        }
        if (!Parse(true)) return NotALog();
        m_printer.Flush();
        return EXIT_OK;
    }

private:
    // From the start of a file, as yet unread.
    void Restart(std::FILE* pFile) {
        m_bIdentity = IdentityOf(pFile, &m_identity);
        m_pending.clear();
        m_tail.clear();
        m_nOffset = 0;
        m_bAtStart = true;
        m_nLine = 1;
        m_bSettled = false;
        m_nIdleMs = 0;
        SeekTo(pFile, 0);
    }

    bool NameExists() const {
        FileId id;
        return IdentityOf(m_path, &id);
    }

    // Bytes read from the file; false (with m_nExit) when they show it is no log.
    bool Take(std::string_view fresh) {
        m_nOffset += fresh.size();
        if (fresh.size() >= kCheckedTail) {
            m_tail.assign(fresh.substr(fresh.size() - kCheckedTail));
        } else {
            m_tail.append(fresh);
            if (m_tail.size() > kCheckedTail) m_tail.erase(0, m_tail.size() - kCheckedTail);
        }
        m_nIdleMs = 0;
        // The last line, printed already, ends here, or goes on with reply data
        // appended to it (shown as a reply record of the same line).
        m_pending.append(logread::ContinueSettledLine(fresh, &m_bSettled, &m_nLine));
        if (!Parse(false)) {
            m_nExit = NotALog();
            return false;
        }
        if (m_pending.size() > kMaxLine) {
            m_printer.Flush();
            m_nExit = Complain(m_ctx, EXIT_USAGE,
                               Format("%s: line %zu is longer than 4 MiB: not a transaction log",
                                      wire::QuotedPath(m_path).c_str(), m_nLine));
            return false;
        }
        return true;
    }

    bool Parse(bool bFinal) {
        logread::ParseResult result = logread::ParseLog(m_pending, m_bAtStart, m_nLine, bFinal);
        if (result.bNotALog) return false;
        if (m_bAtStart && result.nConsumed > 0) {
            m_bAtStart = false;
            m_printer.Begin();
        }
        for (LogRecord& record : result.records) m_printer.Add(std::move(record));
        m_pending.erase(0, result.nConsumed);
        m_nLine = result.nNextLine;
        return true;
    }

    // The same file, but shorter than what was read of it, or with other bytes where
    // the last ones read were.
    bool WasTruncated(std::FILE* pFile) {
        const std::int64_t nSize = FileSize(pFile);
        if (nSize >= 0 && static_cast<std::uint64_t>(nSize) < m_nOffset) return true;
        if (m_tail.empty() || !SeekTo(pFile, m_nOffset - m_tail.size())) return false;
        std::string now(m_tail.size(), '\0');
        const std::size_t n = std::fread(now.data(), 1, now.size(), pFile);
        std::clearerr(pFile);
        return n == now.size() && now != m_tail;
    }

    void Note(const char* pszWhat) {
        std::fprintf(stderr, "usbbridge log: %s %s\n", wire::QuotedPath(m_path).c_str(), pszWhat);
    }

    int NotALog() {
        m_printer.Flush();
        return Complain(m_ctx, EXIT_USAGE,
                        wire::QuotedPath(m_path) +
                            " is not a transaction log: it does not start with the "
                            "header line \"" +
                            std::string(logread::kHeader) + "\"");
    }

    Context& m_ctx;
    const std::string m_path;
    LogPrinter m_printer;
    const bool m_bFollow;
    int m_nExit = EXIT_OK;
    FileId m_identity;
    bool m_bIdentity = false;
    bool m_bGoneNoted = false;
    std::string m_pending;        // bytes not parsed yet: the start of an unfinished line
    std::string m_tail;           // the last bytes read, up to kCheckedTail
    std::uint64_t m_nOffset = 0;  // bytes of the file read
    bool m_bAtStart = true;
    std::size_t m_nLine = 1;
    int m_nIdleMs = 0;
    bool m_bSettled = false;  // the unfinished last line was printed already
};

Action PrepareLog(const ParsedStep& step, int* pExit) {
    if (!ArgumentCount(step, 1, 1, pExit)) return {};
    if (step.Has("raw") && step.Has("json")) {
        *pExit = Usage(step.strVerb, "give --raw or --json, not both");
        return {};
    }
    const LogFormat format = step.Has("raw")    ? LogFormat::Raw
                             : step.Has("json") ? LogFormat::Json
                                                : LogFormat::Text;
    const bool bFollow = step.Has("follow");
    const std::string path = step.positionals[0];
    if (const std::string* pOut = step.Value("pcap")) {
        if (step.Has("raw") || step.Has("json") || bFollow) {
            *pExit = Usage(step.strVerb,
                           "--pcap writes a capture: give it without --raw, --json "
                           "or --follow");
            return {};
        }
        if (pOut->empty()) {
            *pExit = Usage(step.strVerb, "--pcap needs a file name");
            return {};
        }
        return [=, out = *pOut](Context& ctx) { return ConvertLogToPcap(ctx, path, out); };
    }
    return [=](Context& ctx) { return LogReader(ctx, path, format, bFollow).Run(); };
}

}  // namespace

bool LogLostRecords(const std::string& path, std::uint64_t nFrom) {
    if (!IsRegularFile(path)) return false;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(OpenFile(path, "rb"), std::fclose);
    if (!file || FileSize(file.get()) < 0 || !SeekTo(file.get(), nFrom)) return false;
    std::string tail;  // the last line read so far
    std::vector<char> chunk(kReadChunk);
    const std::string_view mark = wire::LOG_CUT_MARK;
    for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), file.get())) > 0;) {
        tail.append(chunk.data(), n);
        if (tail.find(mark) != std::string::npos) return true;
        // The last line is kept: a mark never holds a line break, so one that spans two
        // reads lies in it.
        const std::size_t nBreak = tail.rfind('\n');
        if (nBreak != std::string::npos) tail.erase(0, nBreak + 1);
        if (tail.size() > kMaxLine) return false;
    }
    const std::size_t nBreak = tail.rfind('\n');
    const std::string_view last = nBreak == std::string::npos
                                      ? std::string_view(tail)
                                      : std::string_view(tail).substr(nBreak + 1);
    if (last.empty()) return false;
    const logread::ParseResult result = logread::ParseLog(last, false, 2, true);
    for (const LogRecord& record : result.records) {
        if (record.bTruncated || record.bWriteFailed ||
            (record.kind == logread::RecordKind::Damaged &&
             record.strProblem.starts_with("truncated"))) {
            return true;
        }
    }
    return false;
}

void AddLogVerb(std::vector<Verb>* pVerbs) {
    pVerbs->push_back(
        {"log",
         "FILE",
         "decode a transaction log file",
         "Shows the records of a transaction log (written with --log, or by any program\n"
         "through the library's _SetLog), one line each: its number, the milliseconds\n"
         "of its transfer, the direction of its data (-> sent, <- received), the\n"
         "command, slave, sub-address, byte count and data. A run of the same frame sent\n"
         "again (the board answered busy) shows as one line, 'x32 busy'. The log keeps\n"
         "no status byte: a read that was not acknowledged cannot be told from one that\n"
         "succeeded. Damaged or truncated records show as such, with the file's text\n"
         "escaped (\\xNN) and cut to 40 bytes. Logs from Windows and Linux read alike.\n"
         "--follow follows the name as tail -F does (rotation, deletion, truncation);\n"
         "on Linux FILE may be a FIFO that programs log to one after another (mkfifo).\n"
         "The format: docs/log-format.md. With --pcap the log becomes an I2C capture for\n"
         "Wireshark, each frame the messages it asked for (docs/capture.md).",
         {{"raw", 0, nullptr, "the records as stored, one per line"},
          {"pcap", 0, "OUT", "write the log as a pcapng I2C capture to OUT instead"},
          {"json", 0, nullptr, "one JSON object per record, none collapsed"},
          {"follow", 'f', nullptr, "keep reading as records are appended (Ctrl-C ends)"}},
         PrepareLog});
}

}  // namespace usbbridge::tool
