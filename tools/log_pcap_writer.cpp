// A log records frames, not the bus, and keeps no status byte: each record becomes
// the messages its frame asks of the bus (a register read: the write of the
// sub-address, then the read; a write: one message; an ISP line: one write of the
// sub-address and the line), in the order of the log. What the log tells of the
// answers is only that a frame sent again at once was answered busy; such a frame is
// the address byte alone, flagged busy, as the live capture shows it. Every packet's
// comment says it was reconstructed.
#include "tools/log_pcap_writer.h"

#include <cstring>
#include <limits>

#include "service/capture/pcapng.h"
#include "tools/cli.h"

namespace usbbridge::tool {

using logread::LogRecord;
using logread::RecordKind;

namespace {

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

}  // namespace

bool LogPcapWriter::Begin(std::FILE* pOut, const std::string& logPath) {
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
void LogPcapWriter::Add(const LogRecord& record) {
    m_judge.Add(record, &m_judged);
    EmitJudged();
}
void LogPcapWriter::End() {
    m_judge.Flush(&m_judged);
    EmitJudged();
}

bool LogPcapWriter::Put(const std::uint8_t* p, std::size_t n) {
    if (m_bOk && (n == 0 || std::fwrite(p, 1, n, m_pOut) != n)) m_bOk = false;
    return m_bOk;
}

void LogPcapWriter::Message(const LogRecord& r, std::uint32_t dwFlags, const std::uint8_t* pData,
                            std::size_t nData, const std::string& comment) {
    capture::I2cPacket packet;
    // Bus 1, as a live capture numbers the first board: a log does not say which board
    // a record went to, so one rule numbers buses from 1 in both.
    packet.byBus = 1;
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

void LogPcapWriter::EmitJudged() {
    for (const logread::JudgedRecord& judged : m_judged) Emit(judged.record, judged.bResent);
    m_judged.clear();
}

void LogPcapWriter::Emit(const LogRecord& r, bool bResent) {
    if (r.kind != RecordKind::Command || r.bySlave > 0x7F) {
        ++m_nSkipped;  // damaged, or reply data without the line that asked for it
        m_bOpen = false;
        return;
    }
    ++m_nRecords;
    const std::string where = Format("reconstructed from the transaction log, line %zu", r.nLine);
    if (bResent) {
        Message(r, capture::FLAG_BUSY, nullptr, 0,
                where + ": answered busy (the frame was sent again)");
    } else {
        const std::string comment = where + (r.bTruncated ? ": the record is truncated there" : "");
        const bool bContinued = m_bOpen && SameHeader(m_last, r);
        std::vector<std::uint8_t> bytes;
        if (!bContinued) {
            if (r.nSubAddressBytes == 2)
                bytes.push_back(static_cast<std::uint8_t>(r.wSubAddress >> 8));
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

}  // namespace usbbridge::tool
