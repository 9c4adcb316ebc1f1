// A log records frames, not the bus, and keeps no status byte: each record becomes
// the messages its frame asks of the bus (a register read: the write of the
// sub-address, then the read; a write: one message; an ISP line: one write of the
// sub-address and the line), in the order of the log. What the log tells of the
// answers is only that a frame sent again at once was answered busy; such a frame is
// the address byte alone, flagged busy, as the live capture shows it. Every packet's
// comment says it was reconstructed.
#include "tools/log_pcap.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "cli.h"
#include "output.h"
#include "service/capture/pcapng.h"
#include "system.h"
#include "tools/log_reader.h"
#include "wire/shown_text.h"

namespace usbbridge::tool {

namespace {

using logread::LogRecord;
using logread::RecordKind;

constexpr std::size_t kReadChunk = 1u << 16;
constexpr std::size_t kMaxLine = 4u << 20;  // a longer line is not a log's

// The capture's clock: the records' times summed, stopping at the end of its range so
// that it never runs backwards, whatever times a file holds.
std::uint64_t AddMilliseconds(std::uint64_t nTimeNs, std::int64_t nMs) {
    constexpr std::uint64_t kNsPerMs = 1000000u;
    if (nMs <= 0) return nTimeNs;
    const std::uint64_t nMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t nAdd = static_cast<std::uint64_t>(nMs) > nMax / kNsPerMs
                                   ? nMax
                                   : static_cast<std::uint64_t>(nMs) * kNsPerMs;
    return nAdd > nMax - nTimeNs ? nMax : nTimeNs + nAdd;
}

bool SameHeader(const LogRecord& a, const LogRecord& b) {
    return a.cType == b.cType && a.bySlave == b.bySlave && a.wSubAddress == b.wSubAddress &&
           a.nSubAddressBytes == b.nSubAddressBytes;
}

class PcapFromLog {
public:
    bool Begin(std::FILE* pOut, const std::string& logPath) {
        m_pOut = pOut;
        std::uint8_t block[2048];
        std::size_t n = capture::SectionHeaderBlock(block, sizeof block, "usbbridge log --pcap");
        if (!Put(block, n)) return false;
        const std::string comment =
            "reconstructed from the transaction log " + logPath +
            ": the messages each frame asked for, without acknowledge or status information; "
            "timestamps: the sum of the records' transfer times (ms), from 1970-01-01";
        n = capture::InterfaceBlock(block, sizeof block, "log", logPath, comment);
        return Put(block, n);
    }

    // Records are held back until the next ones show whether they were sent again.
    void Add(const LogRecord& record) {
        m_judge.Add(record, &m_judged);
        EmitJudged();
    }
    void End() {
        m_judge.Flush(&m_judged);
        EmitJudged();
    }

    bool Ok() const { return m_bOk; }
    std::size_t Packets() const { return m_nPackets; }
    std::size_t Records() const { return m_nRecords; }
    std::size_t Skipped() const { return m_nSkipped; }

private:
    bool Put(const std::uint8_t* p, std::size_t n) {
        if (m_bOk && (n == 0 || std::fwrite(p, 1, n, m_pOut) != n)) m_bOk = false;
        return m_bOk;
    }

    void Message(const LogRecord& r, std::uint32_t dwFlags, const std::uint8_t* pData,
                 std::size_t nData, const std::string& comment) {
        capture::I2cPacket packet;
        packet.nTimeNs = m_nTimeNs;
        packet.dwFlags = dwFlags;
        packet.byAddress = r.bySlave;
        packet.pData = pData;
        packet.nData = nData;
        packet.comment = comment;
        std::uint8_t block[capture::MAX_PACKET_BLOCK];
        Put(block, capture::PacketBlock(block, sizeof block, packet));
        ++m_nPackets;
    }

    void EmitJudged() {
        for (const logread::JudgedRecord& judged : m_judged) Emit(judged.record, judged.bResent);
        m_judged.clear();
    }

    void Emit(const LogRecord& r, bool bResent) {
        if (r.kind != RecordKind::Command || r.bySlave > 0x7F) {
            ++m_nSkipped;  // damaged, or reply data without the line that asked for it
            m_bOpen = false;
            return;
        }
        ++m_nRecords;
        const std::string where =
            Format("reconstructed from the transaction log, line %zu", r.nLine);
        if (bResent) {
            Message(r, capture::FLAG_BUSY, nullptr, 0,
                    where + ": answered busy (the frame was sent again)");
        } else {
            const std::string comment =
                where + (r.bTruncated ? ": the record is truncated there" : "");
            const bool bContinued = m_bOpen && SameHeader(m_last, r);
            std::vector<std::uint8_t> bytes;
            if (!bContinued) {
                if (r.nSubAddressBytes == 2) bytes.push_back(static_cast<std::uint8_t>(r.wSubAddress >> 8));
                bytes.push_back(static_cast<std::uint8_t>(r.wSubAddress));
            }
            const bool bIsp = std::strcmp(logread::NameCommand(r).pszName, "isp-line") == 0;
            if (r.cType == 'R') {
                if (!bContinued) Message(r, 0, bytes.data(), bytes.size(), comment);
                Message(r, capture::FLAG_READ, r.data.data(), r.data.size(), comment);
            } else {
                // An ISP line's first two data bytes are its wAux, which stays on the board.
                const std::size_t nSkip = bIsp && r.data.size() >= 2 ? 2 : 0;
                bytes.insert(bytes.end(), r.data.begin() + static_cast<long>(nSkip), r.data.end());
                Message(r, 0, bytes.data(), bytes.size(), comment);
            }
            m_bOpen = !bIsp && r.data.size() == logread::FullChunk(r);
            m_last = r;
        }
        m_nTimeNs = AddMilliseconds(m_nTimeNs, r.nDeltaMs);
    }

    std::FILE* m_pOut = nullptr;
    bool m_bOk = true;
    logread::ResendJudge m_judge;
    std::vector<logread::JudgedRecord> m_judged;
    bool m_bOpen = false;  // the last frame was a full chunk: the next of its header goes on
    LogRecord m_last;
    std::uint64_t m_nTimeNs = 0;
    std::size_t m_nPackets = 0;
    std::size_t m_nRecords = 0;
    std::size_t m_nSkipped = 0;
};

constexpr int kFifoWaitMs = 10000;  // how long a FIFO's reader is waited for
constexpr int kFifoPollMs = 100;

}  // namespace

int ConvertLogToPcap(Context& ctx, const std::string& logPath, const std::string& outPath) {
    std::FILE* pIn = OpenFile(logPath, "rb");
    if (pIn == nullptr) {
        return Complain(ctx, EXIT_USAGE,
                        "cannot open " + wire::QuotedPath(logPath) + ": " + std::strerror(errno));
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> inCloser(pIn, std::fclose);
    FileId inputId;
    const bool bInputId = IdentityOf(pIn, &inputId);
    // The capture is opened once the file has shown itself to be a log, and written
    // beside its name until it is complete, so that a wrong file name, a refusal or a
    // failure leaves OUT as it was.
    OutputFile out;
    std::string outError;
    PcapFromLog pcap;
    std::string pending;
    bool bAtStart = true;
    std::size_t nLine = 1;
    enum Parsed { On, NotALog, NoOutput };
    const auto open = [&] {
        bool bSame = false;
        for (int nWaited = 0;; nWaited += kFifoPollMs) {
            const OutputFile::Opened opened =
                out.Open(outPath, bInputId ? &inputId : nullptr, &outError, &bSame);
            if (opened != OutputFile::Opened::NoReader) return opened == OutputFile::Opened::Ok;
            if (nWaited >= kFifoWaitMs) {
                outError = Format("it is a FIFO that no program opened for reading within %d s",
                                  kFifoWaitMs / 1000);
                return false;
            }
            if (nWaited == 0 && !ctx.bQuiet) {
                std::fprintf(stderr, "usbbridge log: waiting up to %d s for a program to read "
                             "the FIFO %s\n", kFifoWaitMs / 1000, wire::QuotedPath(outPath).c_str());
            }
            SleepMilliseconds(kFifoPollMs);
        }
    };
    const auto parse = [&](bool bFinal) {
        const logread::ParseResult result = logread::ParseLog(pending, bAtStart, nLine, bFinal);
        if (result.bNotALog) return NotALog;
        if (bAtStart && result.nConsumed > 0) {
            bAtStart = false;
            if (!open()) return NoOutput;
            pcap.Begin(out.File(), logPath);
        }
        for (const LogRecord& record : result.records) pcap.Add(record);
        pending.erase(0, result.nConsumed);
        nLine = result.nNextLine;
        return On;
    };
    const auto failed = [&](Parsed why) {
        if (why == NoOutput) {
            return Complain(
                ctx, EXIT_USAGE,
                "cannot write the capture " + wire::QuotedPath(outPath) + ": " + outError);
        }
        return Complain(ctx, EXIT_USAGE,
                        wire::QuotedPath(logPath) +
                            " is not a transaction log: it does not start with the "
                            "header line \"" +
                            std::string(logread::kHeader) + "\"");
    };
    std::vector<char> chunk(kReadChunk);
    for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pIn)) > 0;) {
        pending.append(chunk.data(), n);
        if (const Parsed why = parse(false); why != On) return failed(why);
        if (pending.size() > kMaxLine) {
            return Complain(ctx, EXIT_USAGE,
                            Format("%s: line %zu is longer than 4 MiB: not a transaction log",
                                   wire::QuotedPath(logPath).c_str(), nLine));
        }
    }
    if (std::ferror(pIn)) {
        return Complain(ctx, EXIT_USAGE,
                        "cannot read " + wire::QuotedPath(logPath) + ": " + std::strerror(errno));
    }
    if (const Parsed why = parse(true); why != On) return failed(why);
    if (bAtStart) return failed(NotALog);  // empty: not even the header
    pcap.End();
    if (!pcap.Ok()) outError = std::strerror(errno);
    if (!pcap.Ok() || !out.Commit(&outError)) return failed(NoOutput);
    std::printf("%s: %zu record(s) as %zu I2C message(s)", wire::ShownPath(outPath).c_str(),
                pcap.Records(), pcap.Packets());
    if (pcap.Skipped() > 0) {
        std::printf("; %zu line(s) left out (damaged, or reply data without its command)",
                    pcap.Skipped());
    }
    std::printf("\n");
    return EXIT_OK;
}

}  // namespace usbbridge::tool
