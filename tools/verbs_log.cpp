// log: decodes a transaction log file (docs/log-format.md), whole or as it grows.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "output.h"
#include "tools/log_pcap.h"
#include "tools/log_reader.h"
#include "verbs.h"

namespace usbbridge::tool {

namespace {

using logread::LogRecord;
using logread::RecordKind;

constexpr std::size_t kShownBytes = 16;     // data bytes on a decoded line
constexpr std::size_t kMaxLine = 4u << 20;  // a longer line is not a log's
constexpr int kFollowIntervalMs = 100;      // how often --follow looks
constexpr int kFollowSettleMs = 300;        // a last line this still is complete
constexpr std::size_t kReadChunk = 1u << 16;

enum class LogFormat { Text, Raw, Json };

// The line as stored, with bytes that are no printable ASCII as \xNN.
std::string Printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += Format("\\x%02x", c);
        }
    }
    return out;
}

std::string SubAddressText(const LogRecord& r) {
    return r.nSubAddressBytes == 2 ? Hex16(r.wSubAddress) : Hex8(r.wSubAddress);
}

std::string DataText(const std::vector<std::uint8_t>& data, std::size_t nFrom) {
    std::string text;
    for (std::size_t i = nFrom; i < data.size() && i < nFrom + kShownBytes; ++i) {
        text += Format("%s%02x", text.empty() ? "" : " ", data[i]);
    }
    if (data.size() > nFrom + kShownBytes) text += " ...";
    return text;
}

// Prints records as they come; holds back what the next record can still change
// (a run of frames sent again, or whether a record was resent).
class LogPrinter {
public:
    explicit LogPrinter(LogFormat format) : m_format(format) {}

    // The column header, once the file has shown itself to be a log (a file that is
    // not one leaves stdout empty).
    void Begin() {
        if (m_bBegun) return;
        m_bBegun = true;
        if (m_format == LogFormat::Text) {
            std::printf("%-9s %7s  %-3s %-9s %-5s %-7s %5s  %s\n", "index", "time", "dir",
                        "command", "slave", "sub", "bytes", "data");
        } else if (m_format == LogFormat::Raw) {
            std::printf("%s\n", std::string(logread::kHeader).c_str());
        }
    }

    void Add(LogRecord record) {
        if (m_format == LogFormat::Raw) {
            std::printf("%s\n", Printable(record.strText).c_str());
            return;
        }
        if (!m_run.empty() && !logread::IsResent(m_run.back(), record)) Flush();
        m_run.push_back(std::move(record));
    }

    // Prints what is held back; after this the next record starts afresh.
    void Flush() {
        if (m_format == LogFormat::Json) {
            for (std::size_t i = 0; i < m_run.size(); ++i) {
                PrintJsonRecord(m_run[i], i + 1 < m_run.size());
            }
        } else if (!m_run.empty()) {
            if (m_run.size() > 1) PrintBusyRun();
            PrintText(m_run.back());
        }
        m_run.clear();
        std::fflush(stdout);
    }

    std::size_t Damaged() const { return m_nDamaged; }

private:
    // Every frame of a run but the last was answered busy: the library sends a frame
    // again only then.
    void PrintBusyRun() {
        const LogRecord& first = m_run.front();
        const std::string index = Format("%lld-%lld", static_cast<long long>(first.nIndex),
                                         static_cast<long long>(m_run[m_run.size() - 2].nIndex));
        std::int64_t nMs = 0;
        for (std::size_t i = 0; i + 1 < m_run.size(); ++i) nMs += m_run[i].nDeltaMs;
        std::printf("%-9s %5lldms  %-3s %-9s %-5s %-7s %5s  x%zu busy\n", index.c_str(),
                    static_cast<long long>(nMs), first.cType == 'W' ? "->" : "<-",
                    logread::NameCommand(first).pszName, Hex8(first.bySlave).c_str(),
                    SubAddressText(first).c_str(), "", m_run.size() - 1);
    }

    void PrintText(const LogRecord& r) {
        if (r.kind == RecordKind::Damaged) {
            ++m_nDamaged;
            std::string text = Printable(r.strText);
            if (text.size() > 40) text = text.substr(0, 40) + "...";
            std::printf("line %-4zu  damaged: %s: %s\n", r.nLine, r.strProblem.c_str(),
                        text.c_str());
            return;
        }
        const logread::CommandName name = logread::NameCommand(r);
        const bool bIsp = std::strcmp(name.pszName, "isp-line") == 0;
        std::string data = bIsp ? Format("aux %s  ", Hex16(r.data[0] << 8 | r.data[1]).c_str()) +
                                      DataText(r.data, 2)
                                : DataText(r.data, 0);
        if (r.bTruncated) data += data.empty() ? "(truncated)" : " (truncated)";
        const std::size_t nBytes = bIsp ? r.data.size() - 2 : r.data.size();
        if (r.kind == RecordKind::Reply) {
            std::printf("%-9s %7s  %-3s %-9s %-5s %-7s %5zu  %s\n", "", "", "<-", name.pszName, "",
                        "", nBytes, data.c_str());
            return;
        }
        std::printf("%-9lld %5lldms  %-3s %-9s %-5s %-7s %5zu  %s\n",
                    static_cast<long long>(r.nIndex), static_cast<long long>(r.nDeltaMs),
                    r.cType == 'W' ? "->" : "<-", name.pszName, Hex8(r.bySlave).c_str(),
                    SubAddressText(r).c_str(), nBytes, data.c_str());
    }

    void PrintJsonRecord(const LogRecord& r, bool bResent) {
        Json object;
        object["line"] = r.nLine;
        if (r.kind == RecordKind::Damaged) {
            ++m_nDamaged;
            object["kind"] = "damaged";
            object["problem"] = r.strProblem;
            object["text"] = r.strText;
            PrintJson(object);
            return;
        }
        const logread::CommandName name = logread::NameCommand(r);
        object["kind"] = r.kind == RecordKind::Reply ? "reply" : "command";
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
        object["data"] = r.data;
        object["truncated"] = r.bTruncated;
        object["resent"] = bResent;
        PrintJson(object);
    }

    LogFormat m_format;
    bool m_bBegun = false;
    std::vector<LogRecord> m_run;
    std::size_t m_nDamaged = 0;
};

// Reads the file from its start and hands the records to the printer; with bFollow
// goes on as the file grows, until interrupted.
int ReadLog(Context& ctx, const std::string& path, LogFormat format, bool bFollow) {
    std::FILE* pFile = OpenFile(path, "rb");
    if (pFile == nullptr) {
        return Complain(ctx, EXIT_USAGE, "cannot open '" + path + "': " + std::strerror(errno));
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(pFile, std::fclose);
    LogPrinter printer(format);
    std::string pending;        // bytes not parsed yet: the start of an unfinished line
    std::uint64_t nOffset = 0;  // bytes of the file read
    bool bAtStart = true;
    std::size_t nLine = 1;
    int nIdleMs = 0;
    bool bSettled = false;  // the unfinished last line was printed already
    const auto parse = [&](bool bFinal) {
        const logread::ParseResult result = logread::ParseLog(pending, bAtStart, nLine, bFinal);
        if (result.bNotALog) return false;
        if (bAtStart && result.nConsumed > 0) {
            bAtStart = false;
            printer.Begin();
        }
        for (const LogRecord& record : result.records) printer.Add(record);
        pending.erase(0, result.nConsumed);
        nLine = result.nNextLine;
        return true;
    };
    const auto notALog = [&] {
        return Complain(ctx, EXIT_USAGE,
                        "'" + path +
                            "' is not a transaction log: it does not start with the "
                            "header line \"" +
                            std::string(logread::kHeader) + "\"");
    };
    char chunk[kReadChunk];
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, pFile);
        if (n > 0) {
            std::string_view fresh(chunk, n);
            if (bSettled) {
                // The last line, printed already, ends here, or goes on with reply data
                // appended to it (shown as a reply record of the same line).
                bSettled = false;
                if (fresh.starts_with("\r\n")) {
                    fresh.remove_prefix(2);
                } else if (fresh.starts_with("\n")) {
                    fresh.remove_prefix(1);
                } else {
                    --nLine;
                }
            }
            pending.append(fresh);
            nOffset += n;
            nIdleMs = 0;
            if (!parse(false)) return notALog();
            if (pending.size() > kMaxLine) {
                return Complain(ctx, EXIT_USAGE,
                                Format("'%s': line %zu is longer than 4 MiB: not a transaction "
                                       "log",
                                       path.c_str(), nLine));
            }
            continue;
        }
        if (std::ferror(pFile)) {
            printer.Flush();
            return Complain(ctx, EXIT_USAGE, "cannot read '" + path + "': " + std::strerror(errno));
        }
        if (!bFollow) break;
        // Follow: the last line is printed once it has stayed as it is for a while and
        // ends as every whole record does, with a blank (not inside a value).
        printer.Flush();
        if (!bSettled && !pending.empty() && pending.back() == ' ' && nIdleMs >= kFollowSettleMs) {
            if (!parse(true)) return notALog();
            printer.Flush();
            bSettled = true;
        }
        SleepMilliseconds(kFollowIntervalMs);
        nIdleMs += kFollowIntervalMs;
        std::clearerr(pFile);
        // A file cut shorter (rotated, or truncated by hand) is read again from its start.
        if (std::fseek(pFile, 0, SEEK_END) == 0) {
            const long nSize = std::ftell(pFile);
            if (nSize >= 0 && static_cast<std::uint64_t>(nSize) < nOffset) {
                std::fprintf(stderr, "usbbridge log: '%s' was truncated; reading it again\n",
                             path.c_str());
                nOffset = 0;
                pending.clear();
                bAtStart = true;
                nLine = 1;
                bSettled = false;
            }
            std::fseek(pFile, static_cast<long>(nOffset), SEEK_SET);
        }
    }
    if (!parse(true)) return notALog();
    printer.Flush();
    return EXIT_OK;
}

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
            *pExit = Usage(step.strVerb, "--pcap writes a capture: give it without --raw, --json "
                                         "or --follow");
            return {};
        }
        if (pOut->empty()) {
            *pExit = Usage(step.strVerb, "--pcap needs a file name");
            return {};
        }
        return [=, out = *pOut](Context& ctx) { return ConvertLogToPcap(ctx, path, out); };
    }
    return [=](Context& ctx) { return ReadLog(ctx, path, format, bFollow); };
}

}  // namespace

void AddLogVerb(std::vector<Verb>* pVerbs) {
    pVerbs->push_back(
        {"log",
         "FILE",
         "decode a transaction log file",
         "Shows the records of a transaction log (written with --log, or by any program\n"
         "through the library's _SetLog), one line each: its number, the milliseconds\n"
         "of its transfer, the direction of its data (-> sent, <- received), the\n"
         "command, slave, sub-address, byte count and data. A run of the same frame sent\n"
         "again (the board answered busy) shows as one line, 'x32 busy'. Damaged or\n"
         "truncated records show as such. Logs from Windows and Linux read alike. The\n"
         "format: docs/log-format.md. With --pcap the log becomes an I2C capture for\n"
         "Wireshark, each frame the messages it asked for (docs/capture.md).",
         {{"raw", 0, nullptr, "the records as stored, one per line"},
          {"pcap", 0, "OUT", "write the log as a pcapng I2C capture to OUT instead"},
          {"json", 0, nullptr, "one JSON object per record, none collapsed"},
          {"follow", 'f', nullptr, "keep reading as records are appended (Ctrl-C ends)"}},
         PrepareLog});
}

}  // namespace usbbridge::tool
