// The transaction log: one line for each register or ISP frame sent, the data of a
// reply appended to the line of the frame that asked for it.
#include <array>
#include <cstdint>
#include <iterator>
#include <mutex>

#include "library/bridge.h"
#include "log/record_writer.h"
#include "protocol/frames.h"
#include "protocol/register_command.h"
#include "wire/log_cut_mark.h"

namespace usbbridge {

namespace {

// Header words of the seven columns; the header line joins them with single blanks.
constexpr const char* HEADER_WORDS[] = {"Index   ", "Com.",       "Delta Time", "Type",
                                        "Slave",    "SubAddress", "Data"};
constexpr std::size_t HeaderWordLength(int nColumn) {
    return std::char_traits<char>::length(HEADER_WORDS[nColumn]);
}

// How a sent frame is recorded, by its opcode.
struct FrameRecord {
    std::uint8_t byOpcode;
    char cType;
    bool bWordSubAddr;
    int nFirstDataByte;  // 0: a read shows no data
    bool bCounts;        // the frame takes a number of its own
};

// A register command's record follows from its description: a write shows and counts
// the data behind its header.
constexpr FrameRecord RecordOf(const RegisterCommand& c) {
    return {c.byOpcode, c.bWrite ? 'W' : 'R', c.nSubAddrBytes == 2, c.bWrite ? c.HeaderLength() : 0,
            c.bWrite};
}

// The ISP line shows everything behind its slave and sub-address as data.
constexpr FrameRecord ISP_LINE_RECORD = {CMD_ISP_WRITE_LINE, 'W', false, 3, true};

constexpr std::size_t REGISTER_COMMAND_COUNT = std::size(REGISTER_COMMANDS);

constexpr std::array<FrameRecord, REGISTER_COMMAND_COUNT + 1> FrameRecords() {
    std::array<FrameRecord, REGISTER_COMMAND_COUNT + 1> records{};
    for (std::size_t i = 0; i < REGISTER_COMMAND_COUNT; ++i)
        records[i] = RecordOf(*REGISTER_COMMANDS[i]);
    records[REGISTER_COMMAND_COUNT] = ISP_LINE_RECORD;
    return records;
}
constexpr auto FRAME_RECORDS = FrameRecords();

const FrameRecord* FindFrameRecord(std::uint8_t byOpcode) {
    for (const FrameRecord& r : FRAME_RECORDS)
        if (r.byOpcode == byOpcode) return &r;
    return nullptr;
}

}  // namespace

// A write failed inside the record that began at nRecordStart. A file gets the mark
// over the end of what reached it, which takes no new room on a full disk, when that
// much of the record is there beyond its line break; otherwise (a stream, or less of
// the record) the next record that can be written begins with the mark.
void CUSBBridge::MarkCutRecord(LogFileHandle hFile, std::uint64_t nRecordStart, bool bStream) {
    constexpr std::size_t nMark = sizeof wire::LOG_CUT_MARK - 1;
    std::uint64_t nLength = 0;
    m_bLogRecordCut = true;
    if (bStream || !m_Platform.SeekLogFileEnd(hFile, &nLength) || nLength < nRecordStart ||
        nLength - nRecordStart < nMark + 2) {
        return;
    }
    if (m_Platform.OverwriteLogFileEnd(hFile, wire::LOG_CUT_MARK, nMark)) m_bLogRecordCut = false;
}

std::int32_t CUSBBridge::SetLog(std::uint8_t byEnable, const char* pszFileName) {
    std::lock_guard<CLock> lock(m_LogFileLock);
    m_bLogEnabled = byEnable;
    // A cut record is marked in its own file only.
    if (byEnable == 0 || pszFileName == nullptr || m_strLogFile != pszFileName)
        m_bLogRecordCut = false;
    try {
        // A null name with the log on is an empty name: nothing is recorded.
        if (byEnable != 0 && pszFileName != nullptr)
            m_strLogFile.assign(pszFileName);
        else
            m_strLogFile.clear();
    } catch (...) {
        m_strLogFile.clear();
    }
    m_nLogIndex = 0;
    m_bLogHeaderSent = false;
    return 1;
}

void CUSBBridge::LogTransfer(std::uint32_t nElapsedMs, std::int32_t nDirection,
                             const std::uint8_t* pBuffer, std::int32_t nLength) {
    if (m_bLogEnabled.load(std::memory_order_relaxed) == 0) return;
    if (pBuffer == nullptr || nLength <= 0) return;
    const FrameRecord* pRecord = nullptr;
    if (nDirection == 0) {
        pRecord = FindFrameRecord(pBuffer[0]);
        if (pRecord == nullptr) return;
    }

    // Held while the record is written, so that SetLog never replaces the name in use.
    std::lock_guard<CLock> lock(m_LogFileLock);
    if (m_bLogEnabled.load() == 0 || m_strLogFile.empty()) return;
    const LogFileHandle hFile = m_Platform.OpenLogFile(m_strLogFile.c_str());
    if (hFile == nullptr) return;

    // A failure once the file is open ends the record; the transfer is not affected.
    // An empty file gets the header first; a stream, which has no length, gets it
    // with its first record since the log was turned on.
    std::uint64_t nFileLength = 0;
    bool bOk = m_Platform.SeekLogFileEnd(hFile, &nFileLength);
    RecordWriter out(m_Platform, hFile);
    const bool bStream = nFileLength == IPlatform::LOG_STREAM_LENGTH;
    if (bOk && (bStream ? !m_bLogHeaderSent : nFileLength == 0)) {
        for (int c = 0; c < 7; ++c) {
            if (c) out.Text(" ");
            out.Text(HEADER_WORDS[c]);
        }
        bOk = out.Flush();
        m_bLogHeaderSent = bOk;
    }

    // The record that a failed write cut short gets its mark before anything follows
    // it, so that the next record's line break does not make it look whole.
    if (bOk && m_bLogRecordCut) {
        out.Text(wire::LOG_CUT_MARK);
        bOk = out.Flush();
        m_bLogRecordCut = !bOk;
    }

    if (bOk) {
        const std::uint64_t nRecordStart = nFileLength + out.Total();
        const std::int32_t i = m_nLogIndex;
        // The running number wraps as a 32-bit value.
        const std::int32_t nNext = static_cast<std::int32_t>(static_cast<std::uint32_t>(i) + 1u);
        const auto Column = [&](int nColumn) { out.Fill(HeaderWordLength(nColumn)); };
        const auto DataText = [&](std::int32_t nFrom) {
            for (std::int32_t b = nFrom; b < nLength; ++b) out.HexDataByte(pBuffer[b]);
        };
        if (nDirection == 0) {
            if (pRecord->bCounts) m_nLogIndex = nNext;
            out.Text("\r\n");
            out.MarkColumn();
            out.Decimal(i);
            Column(0);
            out.MarkColumn();
            out.Text("USB");
            Column(1);
            out.MarkColumn();
            out.Decimal(nElapsedMs);
            Column(2);
            out.MarkColumn();
            const char szType[] = {pRecord->cType, '\0'};
            out.Text(szType);
            Column(3);
            // Header bytes beyond a short block (a host's raw send) are left out.
            out.MarkColumn();
            if (nLength > 1) out.HexByte(pBuffer[1]);
            Column(4);
            out.MarkColumn();
            if (pRecord->bWordSubAddr) {
                if (nLength > 2) out.HexDataByte(pBuffer[2]);
                if (nLength > 3) out.HexDataByte(pBuffer[3]);
            } else if (nLength > 2) {
                out.HexByte(pBuffer[2]);
            }
            Column(5);
            if (pRecord->nFirstDataByte) DataText(pRecord->nFirstDataByte);
        } else {
            if (nLength - 1 > 0) m_nLogIndex = nNext;
            DataText(1);
        }
        if (!out.Flush()) MarkCutRecord(hFile, nRecordStart, bStream);
    }
    m_Platform.CloseLogFile(hFile);
}

}  // namespace usbbridge
