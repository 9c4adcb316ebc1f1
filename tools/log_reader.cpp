#include "log_reader.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "text/shown_text.h"
#include "wire/log_cut_mark.h"

namespace usbbridge::logread {

namespace {

constexpr std::string_view kUsb = "USB";

// Walks one line: runs of blanks, and the words between them.
class LineCursor {
public:
    explicit LineCursor(std::string_view line) : m_line(line) {}

    std::size_t Blanks() {
        std::size_t n = 0;
        while (m_i < m_line.size() && m_line[m_i] == ' ') {
            ++m_i;
            ++n;
        }
        return n;
    }
    std::string_view Word() {
        const std::size_t begin = m_i;
        while (m_i < m_line.size() && m_line[m_i] != ' ') ++m_i;
        return m_line.substr(begin, m_i - begin);
    }
    bool AtEnd() const { return m_i >= m_line.size(); }
    std::size_t Column() const { return m_i + 1; }

private:
    std::string_view m_line;
    std::size_t m_i = 0;
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "0x3c": a hex byte as the log writes it.
bool HexByte(std::string_view word, std::uint8_t* pByte) {
    if (word.size() != 4 || word[0] != '0' || (word[1] != 'x' && word[1] != 'X')) return false;
    const int hi = HexDigit(word[2]);
    const int lo = HexDigit(word[3]);
    if (hi < 0 || lo < 0) return false;
    *pByte = static_cast<std::uint8_t>(hi * 16 + lo);
    return true;
}

// A prefix of a hex byte: what a file cut off inside one leaves.
bool HexBytePrefix(std::string_view word) {
    if (word.empty() || word.size() >= 4 || word[0] != '0') return false;
    if (word.size() >= 2 && word[1] != 'x' && word[1] != 'X') return false;
    return word.size() < 3 || HexDigit(word[2]) >= 0;
}

// "%d": a signed decimal number of at most 18 digits.
bool Decimal(std::string_view word, std::int64_t* pValue) {
    const bool bNegative = !word.empty() && word[0] == '-';
    if (bNegative) word.remove_prefix(1);
    if (word.empty() || word.size() > 18) return false;
    std::int64_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    *pValue = bNegative ? -value : value;
    return true;
}

void Damage(LogRecord* pRecord, std::string problem) {
    pRecord->kind = RecordKind::Damaged;
    pRecord->strProblem = std::move(problem);
    pRecord->data.clear();
}

// The data text from the cursor on: hex data bytes, each with its blank behind it.
// bLast: nothing follows this line in the file, so it may end inside a byte.
void ParseData(LineCursor* pCursor, bool bLast, LogRecord* pRecord) {
    while (!pCursor->AtEnd()) {
        const std::size_t nColumn = pCursor->Column();
        const std::string_view word = pCursor->Word();
        std::uint8_t byte = 0;
        const bool bComplete = HexByte(word, &byte);
        if (pCursor->AtEnd() && bLast && (bComplete || HexBytePrefix(word))) {
            // The blank that ends every data byte is missing: the file was cut here.
            if (bComplete) pRecord->data.push_back(byte);
            pRecord->bTruncated = true;
            return;
        }
        if (!bComplete) {
            Damage(pRecord, "column " + std::to_string(nColumn) + ": '" + wire::ShownText(word) +
                                "' is not a data byte");
            return;
        }
        pRecord->data.push_back(byte);
        if (pCursor->Blanks() != 1 && !pCursor->AtEnd()) {
            Damage(pRecord, "column " + std::to_string(pCursor->Column()) +
                                ": more than one blank between data bytes");
            return;
        }
    }
}

// The columns before a command record's data, each value followed by at least one
// blank. A column that fails damages the record, and the reader says so with false.
class ColumnReader {
public:
    ColumnReader(LineCursor* pCursor, LogRecord* pRecord, bool bLast)
        : m_cursor(*pCursor), m_record(*pRecord), m_bLast(bLast) {}

    // The blanks behind the last column read.
    std::size_t Blanks() const { return m_nBlanks; }

    // The next column's value.
    bool Column(const char* pszName, std::string_view* pWord) {
        const std::size_t nColumn = m_cursor.Column();
        *pWord = m_cursor.Word();
        m_nBlanks = m_cursor.Blanks();
        if (!pWord->empty()) return true;
        Damage(&m_record, m_bLast ? std::string(TRUNCATED)
                                  : "column " + std::to_string(nColumn) + ": the " + pszName +
                                        " column is missing");
        return false;
    }
    // A value and the blank behind it: a line ends here only when the file was cut,
    // which may leave the start of a value (bStart: word is one) at the file's end.
    bool Valid(bool bValid, bool bStart, const char* pszName, std::string_view word,
               const char* pszWhat) {
        const bool bCut = m_bLast && m_nBlanks == 0;
        if (!bValid && !(bCut && bStart)) {
            Damage(&m_record, std::string("the ") + pszName + " column '" + wire::ShownText(word) +
                                  "' is not " + pszWhat);
            return false;
        }
        if (m_nBlanks > 0) return true;
        Damage(&m_record, m_bLast ? std::string(TRUNCATED)
                                  : std::string("the line ends after the ") + pszName + " column");
        return false;
    }
    bool DecimalColumn(const char* pszName, std::int64_t* pValue) {
        std::string_view word;
        return Column(pszName, &word) &&
               Valid(Decimal(word, pValue), word == "-", pszName, word, "a number");
    }
    bool HexByteColumn(const char* pszName, std::uint8_t* pByte) {
        std::string_view word;
        return Column(pszName, &word) &&
               Valid(HexByte(word, pByte), HexBytePrefix(word), pszName, word, "a hex byte");
    }

    static constexpr const char* TRUNCATED = "truncated: the file ends inside the record";

private:
    LineCursor& m_cursor;
    LogRecord& m_record;
    bool m_bLast;
    std::size_t m_nBlanks = 0;
};

// Index, Com., Delta Time, Type and Slave.
bool ParseLeadingColumns(ColumnReader* pColumns, LogRecord* pRecord) {
    ColumnReader& columns = *pColumns;
    std::string_view word;
    if (!columns.DecimalColumn("Index", &pRecord->nIndex)) return false;
    if (!columns.Column("Com.", &word) ||
        !columns.Valid(word == "USB", kUsb.starts_with(word), "Com.", word, "USB"))
        return false;
    if (!columns.DecimalColumn("Delta Time", &pRecord->nDeltaMs)) return false;
    if (!columns.Column("Type", &word) ||
        !columns.Valid(word == "R" || word == "W", false, "Type", word, "R or W"))
        return false;
    pRecord->cType = word[0];
    return columns.HexByteColumn("Slave", &pRecord->bySlave);
}

// The sub-address, one byte or two; *pnFill: the blanks of fill that follow it.
bool ParseSubAddress(ColumnReader* pColumns, const LineCursor& cursor, bool bLast,
                     LogRecord* pRecord, std::size_t* pnFill) {
    ColumnReader& columns = *pColumns;
    std::uint8_t byte = 0;
    if (!columns.HexByteColumn("SubAddress", &byte)) return false;
    pRecord->wSubAddress = byte;
    // A one-byte sub-address is followed by seven blanks of fill; a two-byte one is
    // "0x00 0x01 " with one blank of fill, so a single blank means its low byte follows.
    // A file that ends after that single blank was cut in either form.
    if (columns.Blanks() == 1 && cursor.AtEnd() && bLast) {
        Damage(pRecord, ColumnReader::TRUNCATED);
        return false;
    }
    *pnFill = 7;
    if (columns.Blanks() == 1 && !cursor.AtEnd()) {
        if (!columns.HexByteColumn("SubAddress", &byte)) return false;
        pRecord->wSubAddress = static_cast<std::uint16_t>(pRecord->wSubAddress << 8 | byte);
        pRecord->nSubAddressBytes = 2;
        *pnFill = 2;
    }
    return true;
}

// One line after the header: a command record, or reply data on a line of its own.
// bAfterHeader: the line is the header line's rest, where only reply data can be.
LogRecord ParseLine(std::string_view line, std::size_t nLine, bool bLast, bool bAfterHeader) {
    LogRecord record;
    record.nLine = nLine;
    record.strText = std::string(line);
    LineCursor cursor(line);
    if (line.empty()) {
        Damage(&record, "an empty line");
        return record;
    }
    // A file cut inside the first byte of that reply data may leave only its "0".
    if (line.starts_with("0x") || line.starts_with("0X") ||
        (bAfterHeader && bLast && HexBytePrefix(line))) {
        // Reply data whose command line is not in the file (only the header before it).
        record.kind = RecordKind::Reply;
        record.cType = 'R';
        ParseData(&cursor, bLast, &record);
        return record;
    }
    ColumnReader columns(&cursor, &record, bLast);
    std::size_t nFill = 0;
    if (!ParseLeadingColumns(&columns, &record) ||
        !ParseSubAddress(&columns, cursor, bLast, &record, &nFill))
        return record;
    record.kind = RecordKind::Command;
    // The file ends inside the sub-address column's fill: the record was cut there.
    if (cursor.AtEnd() && bLast && columns.Blanks() < nFill) record.bTruncated = true;
    ParseData(&cursor, bLast, &record);
    return record;
}

// A stream log (a FIFO) that programs write one after another: each run starts with
// its own header, written right behind the last record of the run before, on that
// record's line. Returns where such a header begins on the line (a blank before it;
// at the file's end also a header cut short), or npos.
std::size_t GluedHeader(std::string_view line, bool bLast) {
    const std::size_t nAt = line.rfind(" I");
    if (nAt == std::string_view::npos) return std::string_view::npos;
    const std::string_view rest = line.substr(nAt + 1);
    return rest == kHeader || (bLast && kHeader.starts_with(rest)) ? nAt + 1
                                                                   : std::string_view::npos;
}

// One line that is no header line: a record, or the next run's header (nothing to
// show); false for the latter.
bool ParseRecordLine(std::string_view line, std::size_t nLine, bool bLast, LogRecord* pRecord) {
    if (line == kHeader) return false;
    if (line.ends_with(wire::LOG_CUT_MARK)) {
        // The record as far as it got, parsed as if the file ended there.
        std::string_view cut = line.substr(0, line.size() - std::strlen(wire::LOG_CUT_MARK));
        if (!cut.empty() && cut.back() == '\r') cut.remove_suffix(1);
        *pRecord = ParseLine(cut, nLine, true, false);
        pRecord->strText.assign(line);
        pRecord->bWriteFailed = true;
        if (pRecord->kind == RecordKind::Damaged) {
            pRecord->strProblem =
                "cut: a write to the log failed inside the record, and records "
                "after it may be lost";
        } else {
            pRecord->bTruncated = true;
        }
        return true;
    }
    const std::size_t nHeader = GluedHeader(line, bLast);
    if (nHeader != std::string_view::npos) {
        LogRecord record = ParseLine(line.substr(0, nHeader), nLine, false, false);
        if (record.kind == RecordKind::Command) {
            record.strText.assign(line);
            *pRecord = std::move(record);
            return true;
        }
    }
    *pRecord = ParseLine(line, nLine, bLast, false);
    return true;
}

}  // namespace

ParseResult ParseLog(std::string_view bytes, bool bAtStart, std::size_t nLine, bool bFinal) {
    ParseResult out;
    // The file's start is line 1, also while its header line is not complete yet.
    out.nNextLine = bAtStart ? 1 : nLine;
    std::size_t pos = 0;
    bool bHeaderLine = false;
    if (bAtStart) {
        const std::size_t n = std::min(bytes.size(), kHeader.size());
        if (bytes.substr(0, n) != kHeader.substr(0, n)) {
            out.bNotALog = true;
            return out;
        }
        if (bytes.size() < kHeader.size()) {
            out.bNotALog = bFinal && !bytes.empty();
            return out;
        }
        bHeaderLine = true;
        pos = kHeader.size();
        nLine = 1;
    }
    while (pos < bytes.size() || bHeaderLine) {
        const std::size_t eol = bytes.find('\n', pos);
        if (eol == std::string_view::npos && !bFinal) {
            // The header line is taken again with the rest of its line.
            if (bHeaderLine) pos = 0;
            break;
        }
        const bool bLast = eol == std::string_view::npos;
        std::string_view line = bytes.substr(pos, bLast ? std::string_view::npos : eol - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (bHeaderLine && !line.empty()) {
            LogRecord record = ParseLine(line, nLine, bLast, true);
            if (record.kind != RecordKind::Reply) {
                Damage(&record, "the header line goes on with '" + wire::ShownText(line) + "'");
            }
            out.records.push_back(std::move(record));
        } else if (!bHeaderLine) {
            LogRecord record;
            if (ParseRecordLine(line, nLine, bLast, &record))
                out.records.push_back(std::move(record));
        }
        bHeaderLine = false;
        pos = bLast ? bytes.size() : eol + 1;
        ++nLine;
    }
    out.nConsumed = pos;
    out.nNextLine = nLine;
    return out;
}

CommandName NameCommand(const LogRecord& record) {
    if (record.kind == RecordKind::Reply) return {"reply", {}};
    if (record.kind != RecordKind::Command) return {"damaged", {}};
    // The ISP line shows bytes 3 to 262 of its frame: wAux and the 258 line bytes. A
    // register write of 260 bytes looks the same.
    constexpr std::size_t kIspLineData = 260;
    if (record.cType == 'R') {
        if (record.nSubAddressBytes == 1) return {"read", {0x11}};
        return {"read16", {0x24, 0x16}};
    }
    if (record.nSubAddressBytes == 2) return {"write16", {0x23}};
    if (record.data.size() == kIspLineData) return {"isp-line", {0x14, 0x12}};
    return {"write", {0x12}};
}

std::int64_t NextIndex(const LogRecord& record) {
    if (record.kind == RecordKind::Command && record.cType == 'W') return record.nIndex + 1;
    // A read's reply takes the number when it carries data (it was asked for 2 bytes
    // or more).
    return record.data.empty() ? record.nIndex : record.nIndex + 1;
}

std::size_t FullChunk(const LogRecord& record) {
    if (record.cType == 'R') return 512;
    return record.nSubAddressBytes == 2 ? 503 : 504;
}

bool IsSameFrame(const LogRecord& record, const LogRecord& next) {
    if (record.kind != RecordKind::Command || next.kind != RecordKind::Command) return false;
    if (record.bTruncated || next.bTruncated) return false;
    if (record.cType != next.cType || record.bySlave != next.bySlave ||
        record.nSubAddressBytes != next.nSubAddressBytes ||
        record.wSubAddress != next.wSubAddress || next.nIndex != NextIndex(record)) {
        return false;
    }
    return record.cType == 'W' ? record.data == next.data : record.data.size() == next.data.size();
}

ResendJudge::ResendJudge(bool bFreshBuffer) {
    std::fill(std::begin(m_buffer), std::end(m_buffer), bFreshBuffer ? 0 : -1);
}

bool ResendJudge::ShowsBuffer(const LogRecord& r) const {
    if (r.kind != RecordKind::Command || r.cType != 'R' || r.data.size() > kReplyData) return false;
    for (std::size_t i = 0; i < r.data.size(); ++i) {
        if (m_buffer[i] >= 0 && m_buffer[i] != r.data[i]) return false;
    }
    return true;
}

// What a record leaves in the reply buffer: a read's line shows the buffer's bytes
// after its reply; a register write leaves it alone; an ISP line is built in it (and
// a 260-byte write looks the same), and anything else is not known.
void ResendJudge::Remember(const LogRecord& r) {
    if (r.kind == RecordKind::Command && r.cType == 'R' && r.data.size() <= kReplyData) {
        std::copy(r.data.begin(), r.data.end(), m_buffer);
    } else if (!(r.kind == RecordKind::Command && r.cType == 'W' &&
                 std::strcmp(NameCommand(r).pszName, "isp-line") != 0)) {
        std::fill(std::begin(m_buffer), std::end(m_buffer), -1);
    }
    m_bHavePrevious = r.kind == RecordKind::Command;
    m_nNextIndex = NextIndex(r);
}

void ResendJudge::EmitHeld(bool bResent, std::vector<JudgedRecord>* pOut) {
    m_answeredFull.reset();
    if (m_held.empty()) return;
    const LogRecord& last = m_held.back().record;
    if (!bResent && last.kind == RecordKind::Command && last.cType == 'R' &&
        last.data.size() == FullChunk(last)) {
        m_answeredFull = last;
    }
    for (Held& held : m_held) pOut->push_back({std::move(held.record), bResent});
    m_held.clear();
    m_bRun = false;
}

void ResendJudge::Add(LogRecord record, std::vector<JudgedRecord>* pOut) {
    // A number that does not follow on starts another run of a program (or _SetLog
    // again), whose reply buffer is not known.
    if (record.kind == RecordKind::Command && m_bHavePrevious && record.nIndex != m_nNextIndex) {
        std::fill(std::begin(m_buffer), std::end(m_buffer), -1);
    }
    const bool bUnchanged = ShowsBuffer(record);
    if (m_bRun) {
        const LogRecord& last = m_held.back().record;
        const bool bSame = IsSameFrame(last, record);
        if (bSame && record.data == last.data && m_held.size() < kMaxRun) {
            Remember(record);
            m_held.push_back({std::move(record), true});
            return;
        }
        // The same frame with other data answers the busy replies before it; a run
        // longer than the full chunks of any command holds busy replies too.
        EmitHeld(bSame, pOut);
    } else if (!m_held.empty()) {
        const Held& held = m_held.back();
        const LogRecord& r = held.record;
        // Behind a full chunk that was answered comes the next chunk; a read's frame was
        // answered busy only when its line shows the buffer as it was.
        const bool bResent = IsSameFrame(r, record) && r.data.size() != FullChunk(r) &&
                             (r.cType == 'W' || held.bUnchanged);
        EmitHeld(bResent, pOut);
    }
    const bool bContinues = m_answeredFull && IsSameFrame(*m_answeredFull, record);
    m_bRun = record.kind == RecordKind::Command && record.cType == 'R' && !record.bTruncated &&
             record.data.size() == FullChunk(record) && bUnchanged && !bContinues;
    Remember(record);
    m_held.push_back({std::move(record), bUnchanged});
}

void ResendJudge::Flush(std::vector<JudgedRecord>* pOut) { EmitHeld(false, pOut); }

std::string_view ContinueSettledLine(std::string_view fresh, bool* pbSettled, std::size_t* pnLine) {
    if (!*pbSettled) return fresh;
    *pbSettled = false;
    if (fresh.starts_with("\r\n")) {
        fresh.remove_prefix(2);
    } else if (fresh.starts_with("\n")) {
        fresh.remove_prefix(1);
    } else {
        --*pnLine;
    }
    return fresh;
}

}  // namespace usbbridge::logread
