// The tool's transaction log decoder (tools/log_reader.h) on two kinds of input,
// picked by the first byte (docs/fuzzing.md).
//
// Any bytes: decoded whole, with and without the header expected, and handed in
// pieces as `usbbridge log --follow` does. Nothing throws; the bytes taken end at a
// line start (all of them once nothing follows); every record is the text of its own
// line of the input, its line numbers run on without a gap, and its data bytes are
// ones its text shows; pieces decode to what the whole does.
//
// A log the library writes: the input picks frames and replies, which go through the
// core's own log writer into a file kept in memory. The file decodes back to the
// frames' index, milliseconds, type, slave, sub-address and data; each record's fields
// rebuild its line byte for byte; the file decodes alike with bare LF line breaks.
//
// Both are then cut short: every record before the cut stays as it was, and the
// record cut is its own start (the same columns with a prefix of its data) or is
// marked truncated.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "library/bridge.h"
#include "protocol/frames.h"
#include "tests/unit/null_platform.h"
#include "tools/log_reader.h"
#include "wire/log_cut_mark.h"

namespace usbbridge::fuzz {
namespace {

using logread::LogRecord;
using logread::ParseResult;
using logread::RecordKind;

constexpr std::size_t MAX_FILE = 1 << 14;

// The log file of a platform that has nothing else: every board call fails.
class LogPlatform final : public usbbridge::testing::NullPlatform {
public:
    LogFileHandle OpenLogFile(const char*) override { return &file; }
    bool SeekLogFileEnd(LogFileHandle, std::uint64_t* pnLength) override {
        *pnLength = file.size();
        return true;
    }
    bool WriteLogFile(LogFileHandle, const void* pData, std::size_t nLength) override {
        file.append(static_cast<const char*>(pData), nLength);
        return true;
    }
    bool CloseLogFile(LogFileHandle) override { return true; }

    std::string file;
};

// What a record of the library's file must decode to.
struct Expected {
    bool bCommand = true;  // false: reply data behind the header
    std::int64_t nIndex = 0;
    std::int64_t nDeltaMs = 0;
    char cType = 'R';
    std::uint8_t bySlave = 0;
    std::uint16_t wSubAddress = 0;
    int nSubAddressBytes = 1;
    std::vector<std::uint8_t> data;
};

// The decoder, which never throws: by default on a whole file.
ParseResult Decode(std::string_view bytes, bool bAtStart = true, std::size_t nLine = 1,
                   bool bFinal = true) {
    try {
        return logread::ParseLog(bytes, bAtStart, nLine, bFinal);
    } catch (...) {
        FUZZ_CHECK(false, "the decoder threw");
    }
    return {};
}

// "0x" and two lowercase hex digits, as the library writes a byte.
std::string Hex(std::uint8_t b) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    return {'0', 'x', DIGITS[b >> 4], DIGITS[b & 15]};
}

// A record's line as the library writes one (docs/log-format.md), from its fields:
// each column filled with blanks up to the next header word, a blank behind each
// data byte.
std::string Formatted(const LogRecord& r) {
    std::string line;
    const auto column = [&](const std::string& value, std::size_t nHeaderWord) {
        line += value;
        line.append(nHeaderWord + 1 > value.size() ? nHeaderWord + 1 - value.size() : 1, ' ');
    };
    if (r.kind == RecordKind::Command) {
        column(std::to_string(r.nIndex), 8);
        column("USB", 4);
        column(std::to_string(r.nDeltaMs), 10);
        column(std::string(1, r.cType), 4);
        column(Hex(r.bySlave), 5);
        const auto sub = static_cast<std::uint8_t>(r.wSubAddress);
        column(r.nSubAddressBytes == 2 ? Hex(r.wSubAddress >> 8) + " " + Hex(sub) + " " : Hex(sub),
               10);
    }
    for (std::uint8_t b : r.data) line += Hex(b) + " ";
    return line;
}

// The decoded data bytes as the text shows them: the text, lowercased, ends with
// each byte as "0xhh" and a blank (the last blank may be cut, or followed by more).
bool DataFromText(const LogRecord& r) {
    std::string text(r.strText);
    // A record cut by a failed write ends with the writer's mark, behind its data.
    if (r.bWriteFailed) {
        const std::size_t nMark = text.find(usbbridge::wire::LOG_CUT_MARK);
        if (nMark != std::string::npos) text.resize(nMark + 1);
    }
    // Behind the data a stream's next run may begin with its header (whole, or cut
    // where the file ends).
    const std::size_t nHeader = text.rfind(" I");
    if (nHeader != std::string::npos &&
        logread::kHeader.starts_with(std::string_view(text).substr(nHeader + 1)))
        text.resize(nHeader + 1);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    while (!text.empty() && text.back() == ' ') text.pop_back();
    std::string data;
    for (std::uint8_t b : r.data) data += Hex(b) + " ";
    if (!data.empty()) data.pop_back();
    if (!r.bTruncated) return text.ends_with(data);
    // A cut byte follows the last whole one.
    const std::size_t nCut = text.rfind(' ');
    const std::string_view whole =
        std::string_view(text).substr(0, nCut == std::string::npos ? 0 : nCut);
    return text.ends_with(data) || whole.ends_with(data);
}

// The rules for any bytes, decoded from nLine on.
void CheckAnyBytes(std::string_view bytes, bool bAtStart, bool bFinal) {
    const std::size_t nFirstLine = 7;
    const ParseResult result = Decode(bytes, bAtStart, nFirstLine, bFinal);
    FUZZ_CHECK(result.nConsumed <= bytes.size(), "took %zu of %zu bytes", result.nConsumed,
               bytes.size());
    if (result.bNotALog) {
        FUZZ_CHECK(bAtStart && result.records.empty() && result.nConsumed == 0,
                   "not a log, yet records or bytes taken");
        return;
    }
    const std::string_view taken = bytes.substr(0, result.nConsumed);
    const std::string_view rest = bytes.substr(result.nConsumed);
    if (bFinal) {
        FUZZ_CHECK(rest.empty() || (bAtStart && result.nConsumed == 0), "%zu final bytes left",
                   rest.size());
    } else {
        FUZZ_CHECK(rest.find('\n') == std::string_view::npos, "a whole line was left");
        FUZZ_CHECK(taken.empty() || taken.back() == '\n', "took a line in part");
    }
    // Walk the lines taken: each record is the text of the next one.
    std::size_t pos = 0;
    std::size_t nLine = nFirstLine;
    bool bHeader = false;
    if (bAtStart) nLine = 1;
    if (bAtStart && !taken.empty()) {
        FUZZ_CHECK(taken.starts_with(logread::kHeader), "took bytes that are no header");
        pos = logread::kHeader.size();
        bHeader = true;
    }
    std::size_t nRecord = 0;
    while (pos < taken.size() || bHeader) {
        const std::size_t eol = taken.find('\n', pos);
        std::string_view line =
            taken.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // A header on a line of its own further on starts the next run on a stream: it
        // makes no record.
        if ((!bHeader || !line.empty()) && (bHeader || line != logread::kHeader)) {
            FUZZ_CHECK(nRecord < result.records.size(), "line %zu has no record", nLine);
            const LogRecord& r = result.records[nRecord++];
            FUZZ_CHECK(r.nLine == nLine, "record of line %zu says line %zu", nLine, r.nLine);
            FUZZ_CHECK(r.strText == line, "record of line %zu holds other text", nLine);
            FUZZ_CHECK(r.data.size() * 5 <= r.strText.size() + 1, "%zu data bytes from %zu chars",
                       r.data.size(), r.strText.size());
            if (r.kind == RecordKind::Damaged) {
                FUZZ_CHECK(r.data.empty() && !r.strProblem.empty(), "damaged without a problem");
            } else {
                FUZZ_CHECK(DataFromText(r), "line %zu: data not from its text", nLine);
                // A record cut by a failed write is cut where the next records follow it.
                FUZZ_CHECK(!r.bTruncated || r.bWriteFailed || eol == std::string_view::npos,
                           "line %zu truncated, but a line follows", nLine);
            }
            if (r.kind == RecordKind::Reply)
                FUZZ_CHECK(r.cType == 'R', "a reply of type %c", r.cType);
            if (r.kind == RecordKind::Command) {
                FUZZ_CHECK(r.cType == 'R' || r.cType == 'W', "a command of type %c", r.cType);
                FUZZ_CHECK(
                    r.nSubAddressBytes == 1 ? r.wSubAddress <= 0xff : r.nSubAddressBytes == 2,
                    "sub-address of %d bytes", r.nSubAddressBytes);
            }
            const logread::CommandName name = logread::NameCommand(r);
            FUZZ_CHECK(name.pszName != nullptr, "a record without a name");
        }
        bHeader = false;
        pos = eol == std::string_view::npos ? taken.size() : eol + 1;
        ++nLine;
    }
    FUZZ_CHECK(nRecord == result.records.size(), "%zu records for %zu lines", result.records.size(),
               nRecord);
    FUZZ_CHECK(result.nNextLine == nLine, "next line %zu, not %zu", result.nNextLine, nLine);
}

bool SameRecord(const LogRecord& a, const LogRecord& b) {
    return a.kind == b.kind && a.nLine == b.nLine && a.strText == b.strText &&
           a.nIndex == b.nIndex && a.nDeltaMs == b.nDeltaMs && a.cType == b.cType &&
           a.bySlave == b.bySlave && a.wSubAddress == b.wSubAddress &&
           a.nSubAddressBytes == b.nSubAddressBytes && a.data == b.data &&
           a.bTruncated == b.bTruncated && a.strProblem == b.strProblem;
}

// Hands the bytes in pieces, as a reader of a growing file does: the bytes not taken
// come again with the next piece. The records must be those of the whole.
void CheckPieces(std::string_view bytes, FuzzInput& in) {
    const ParseResult whole = Decode(bytes);
    std::vector<LogRecord> records;
    std::string pending;
    bool bAtStart = true;
    std::size_t nLine = 1;
    std::size_t pos = 0;
    bool bNotALog = false;
    while (!bNotALog) {
        const bool bFinal = pos == bytes.size();
        const std::size_t n = bFinal ? 0 : std::min<std::size_t>(bytes.size() - pos, 1 + in.Byte());
        pending.append(bytes.substr(pos, n));
        pos += n;
        const ParseResult part = Decode(pending, bAtStart, nLine, bFinal);
        bNotALog = part.bNotALog;
        if (part.nConsumed > 0) bAtStart = false;
        records.insert(records.end(), part.records.begin(), part.records.end());
        pending.erase(0, part.nConsumed);
        nLine = part.nNextLine;
        if (bFinal) break;
    }
    FUZZ_CHECK(bNotALog == whole.bNotALog, "pieces: not a log %d, whole: %d", bNotALog,
               whole.bNotALog);
    if (bNotALog) return;
    FUZZ_CHECK(records.size() == whole.records.size(), "pieces: %zu records, whole: %zu",
               records.size(), whole.records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
        FUZZ_CHECK(SameRecord(records[i], whole.records[i]), "record %zu differs in pieces", i);
}

// The running number after n: it wraps as a 32-bit value.
std::int32_t Next(std::int32_t n) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(n) + 1u);
}

// Frames and replies from the input through the library's log writer, and the
// records they must decode to.
std::string WriteLog(FuzzInput& in, std::vector<Expected>* pExpected) {
    static constexpr std::uint8_t OPCODES[] = {CMD_DEBUG_READ,
                                               CMD_DEBUG_WRITE,
                                               CMD_ISP_WRITE_LINE,
                                               CMD_DEBUG_READ_SUCCESSIVE,
                                               CMD_DEBUG_WRITE_WORD_SUBADDR,
                                               CMD_DEBUG_READ_WORD_SUBADDR};
    LogPlatform platform;
    CUSBBridge bridge(platform);
    bridge.SetLog(1, "fuzz.log");
    std::int32_t nIndex = 0;
    if (in.Bool()) {
        // A run that went on long: the running number near its wrap.
        nIndex = static_cast<std::int32_t>(in.U32());
        bridge.m_nLogIndex = nIndex;
    }
    while (!in.Empty() && platform.file.size() < MAX_FILE) {
        const std::uint32_t nElapsed = in.Bool() ? in.Byte() : in.U32();
        if (in.Below(3) != 0) {
            const std::uint8_t byOpcode = OPCODES[in.Below(std::size(OPCODES))];
            const bool bWord = byOpcode == CMD_DEBUG_READ_SUCCESSIVE ||
                               byOpcode == CMD_DEBUG_WRITE_WORD_SUBADDR ||
                               byOpcode == CMD_DEBUG_READ_WORD_SUBADDR;
            const bool bRead = byOpcode == CMD_DEBUG_READ ||
                               byOpcode == CMD_DEBUG_READ_SUCCESSIVE ||
                               byOpcode == CMD_DEBUG_READ_WORD_SUBADDR;
            const int nFirst = byOpcode == CMD_ISP_WRITE_LINE             ? 3
                               : byOpcode == CMD_DEBUG_WRITE_WORD_SUBADDR ? 9
                                                                          : 8;
            // The whole header (the library's register frames), then the data.
            std::vector<std::uint8_t> frame = in.Bytes(static_cast<std::size_t>(nFirst));
            frame.resize(static_cast<std::size_t>(nFirst));
            frame[0] = byOpcode;
            const std::vector<std::uint8_t> data = in.Block(in.Bool() ? 2 : 1);
            if (!bRead) frame.insert(frame.end(), data.begin(), data.end());
            Expected e;
            e.nIndex = nIndex;
            e.nDeltaMs = nElapsed;
            e.cType = bRead ? 'R' : 'W';
            e.bySlave = frame[1];
            e.wSubAddress = bWord ? static_cast<std::uint16_t>(frame[2] << 8 | frame[3]) : frame[2];
            e.nSubAddressBytes = bWord ? 2 : 1;
            if (!bRead) e.data.assign(frame.begin() + nFirst, frame.end());
            if (!bRead) nIndex = Next(nIndex);
            pExpected->push_back(std::move(e));
            bridge.LogTransfer(nElapsed, 0, frame.data(), static_cast<std::int32_t>(frame.size()));
        } else {
            // A reply: its status byte, then data that lands on the last line.
            std::vector<std::uint8_t> reply = in.Block(in.Bool() ? 2 : 1);
            if (reply.empty()) reply.push_back(0);
            if (reply.size() > 1) {
                // Behind the header when no frame came before it.
                if (pExpected->empty()) pExpected->push_back({false, 0, 0, 'R', 0, 0, 1, {}});
                std::vector<std::uint8_t>& data = pExpected->back().data;
                data.insert(data.end(), reply.begin() + 1, reply.end());
                nIndex = Next(nIndex);
            }
            bridge.LogTransfer(nElapsed, 1, reply.data(), static_cast<std::int32_t>(reply.size()));
        }
        FUZZ_CHECK(bridge.m_nLogIndex == nIndex, "the writer numbers %d, expected %d",
                   bridge.m_nLogIndex, nIndex);
    }
    return platform.file;
}

bool Matches(const LogRecord& r, const Expected& e) {
    if (!e.bCommand) return r.kind == RecordKind::Reply && r.data == e.data;
    return r.kind == RecordKind::Command && r.nIndex == e.nIndex && r.nDeltaMs == e.nDeltaMs &&
           r.cType == e.cType && r.bySlave == e.bySlave && r.wSubAddress == e.wSubAddress &&
           r.nSubAddressBytes == e.nSubAddressBytes && r.data == e.data && !r.bTruncated;
}

// A record that decodes cleanly: neither damaged nor cut.
bool Whole(const LogRecord& r) { return r.kind != RecordKind::Damaged && !r.bTruncated; }

// The record cut at the end of a shorter file: damaged as truncated, or the columns
// of the whole record and a prefix of its data. When the whole line is as the library
// writes it, a cut record not marked truncated ends where one of the library's
// writes can end: behind the columns or behind a data byte.
bool CutFrom(const LogRecord& cut, const LogRecord& whole, bool bLibraryLine) {
    if (cut.kind == RecordKind::Damaged) return cut.strProblem.starts_with("truncated");
    if (cut.kind != whole.kind) return false;
    if (cut.data.size() > whole.data.size() ||
        !std::equal(cut.data.begin(), cut.data.end(), whole.data.begin())) {
        return false;
    }
    if (!cut.bTruncated && bLibraryLine && Formatted(cut) != cut.strText) return false;
    if (cut.kind == RecordKind::Reply) return true;
    return cut.nIndex == whole.nIndex && cut.cType == whole.cType && cut.bySlave == whole.bySlave &&
           cut.wSubAddress == whole.wSubAddress && cut.nSubAddressBytes == whole.nSubAddressBytes &&
           cut.nDeltaMs == whole.nDeltaMs;
}

// A log cut short: at every byte of the columns and of the last data bytes of each
// line (the data bytes between look alike), the record cut is decoded from its
// line's start (a reader that went on from there); at a few cuts from the input and
// at the last line break, the whole file up to the cut is decoded, and the records of
// the lines before it are unchanged. Only records that decode cleanly are held to
// what their cut decodes to.
void CheckCuts(std::string_view file, const ParseResult& whole, FuzzInput& in) {
    constexpr std::size_t COLUMNS = 80;
    constexpr std::size_t TAIL = 12;
    const std::size_t nHeader = logread::kHeader.size();
    std::vector<std::size_t> cuts;
    for (int i = 0; i < 4; ++i) cuts.push_back(in.U16() % file.size());
    // And the last line break: every record but the last stays.
    const std::size_t nLastBreak = file.rfind('\n');
    if (nLastBreak != std::string_view::npos) cuts.push_back(nLastBreak);
    std::vector<std::size_t> lineRecord(whole.nNextLine + 1, whole.records.size());
    std::vector<bool> libraryLine(whole.records.size());
    for (std::size_t i = 0; i < whole.records.size(); ++i)
        libraryLine[i] = Formatted(whole.records[i]) == whole.records[i].strText;
    for (std::size_t i = 0; i < whole.records.size(); ++i) lineRecord[whole.records[i].nLine] = i;
    std::size_t nLineStart = nHeader;
    std::size_t nLineEnd = std::min(file.find('\n', nLineStart), file.size());
    std::size_t nLine = 1;
    for (std::size_t nCut = nHeader; nCut < file.size(); ++nCut) {
        if (file[nCut - 1] == '\n') {
            nLineStart = nCut;
            nLineEnd = std::min(file.find('\n', nLineStart), file.size());
            ++nLine;
        }
        if (nCut - nLineStart > COLUMNS && nLineEnd - nCut > TAIL) continue;
        const std::size_t nRecord = lineRecord[nLine];
        if (nRecord >= whole.records.size() || !Whole(whole.records[nRecord])) continue;
        const bool bHeaderLine = nLineStart == nHeader;
        const std::size_t nFrom = bHeaderLine ? 0 : nLineStart;
        const ParseResult cut =
            Decode(file.substr(nFrom, nCut - nFrom), bHeaderLine, whole.records[nRecord].nLine);
        if (cut.records.empty()) continue;  // nothing of the line yet
        FUZZ_CHECK(!cut.bNotALog && cut.records.size() == 1, "cut at %zu: %zu records", nCut,
                   cut.records.size());
        FUZZ_CHECK(CutFrom(cut.records[0], whole.records[nRecord], libraryLine[nRecord]),
                   "cut at %zu: '%s' decodes as another record (%s)", nCut,
                   cut.records[0].strText.c_str(), cut.records[0].strProblem.c_str());
    }
    for (const std::size_t nCut : cuts) {
        if (nCut < nHeader) continue;
        const ParseResult cut = Decode(file.substr(0, nCut));
        FUZZ_CHECK(!cut.bNotALog && cut.records.size() <= whole.records.size(),
                   "cut at %zu: %zu records of %zu", nCut, cut.records.size(),
                   whole.records.size());
        for (std::size_t i = 0; i + 1 < cut.records.size(); ++i)
            FUZZ_CHECK(SameRecord(cut.records[i], whole.records[i]),
                       "cut at %zu: record %zu changed", nCut, i);
        if (cut.records.empty()) continue;
        const std::size_t nLast = cut.records.size() - 1;
        FUZZ_CHECK(!Whole(whole.records[nLast]) ||
                       CutFrom(cut.records[nLast], whole.records[nLast], libraryLine[nLast]),
                   "cut at %zu: the record cut decodes as another", nCut);
    }
}

void CheckLibraryLog(FuzzInput& in) {
    std::vector<Expected> expected;
    const std::string file = WriteLog(in, &expected);
    if (file.empty()) return;
    const ParseResult whole = Decode(file);
    FUZZ_CHECK(!whole.bNotALog && whole.records.size() == expected.size(),
               "the library's log: %zu records decoded, %zu written", whole.records.size(),
               expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        FUZZ_CHECK(Matches(whole.records[i], expected[i]), "record %zu decodes otherwise: %s %s", i,
                   whole.records[i].strText.c_str(), whole.records[i].strProblem.c_str());
        FUZZ_CHECK(Formatted(whole.records[i]) == whole.records[i].strText,
                   "record %zu: its fields make another line", i);
    }

    // Bare LF line breaks.
    std::string lf;
    for (std::size_t i = 0; i < file.size(); ++i)
        if (!(file[i] == '\r' && i + 1 < file.size() && file[i + 1] == '\n')) lf += file[i];
    const ParseResult converted = Decode(lf);
    FUZZ_CHECK(converted.records.size() == whole.records.size(), "LF: %zu records, CR LF: %zu",
               converted.records.size(), whole.records.size());
    for (std::size_t i = 0; i < whole.records.size(); ++i)
        FUZZ_CHECK(SameRecord(converted.records[i], whole.records[i]), "LF: record %zu differs", i);

    CheckCuts(file, whole, in);
    CheckPieces(file, in);
}

}  // namespace
}  // namespace usbbridge::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    using namespace usbbridge::fuzz;
    if (nSize == 0) return 0;
    // The first byte picks what the rest is: a log the library writes, or any bytes.
    FuzzInput in(pData + 1, nSize - 1);
    if (pData[0] & 1) {
        CheckLibraryLog(in);
        return 0;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(pData + 1), nSize - 1);
    for (const bool bAtStart : {true, false})
        for (const bool bFinal : {true, false}) CheckAnyBytes(bytes, bAtStart, bFinal);
    // The piece sizes come from the bytes' own end, read backwards.
    std::vector<std::uint8_t> reversed(bytes.rbegin(), bytes.rend());
    FuzzInput pieces(reversed.data(), reversed.size());
    CheckPieces(bytes, pieces);
    const ParseResult whole = Decode(bytes);
    if (!whole.bNotALog && bytes.size() > usbbridge::logread::kHeader.size())
        CheckCuts(bytes, whole, pieces);
    return 0;
}
