// The transaction log decoder (docs/log-format.md): bytes of a log file in, records
// out. Pure functions without I/O, so that a reader can feed it a file piece by piece
// (as it grows) and a fuzz target can feed it anything.
#ifndef USBBRIDGE_TOOLS_LOG_READER_H
#define USBBRIDGE_TOOLS_LOG_READER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace usbbridge::logread {

// The header line that every log file starts with, without a line break.
inline constexpr std::string_view kHeader = "Index    Com. Delta Time Type Slave SubAddress Data";

enum class RecordKind {
    Command,  // a line of its own: one frame sent, and the reply data appended to it
    Reply,    // reply data with no command line before it (behind the header)
    Damaged,  // a line that does not follow the format
};

struct LogRecord {
    RecordKind kind = RecordKind::Damaged;
    std::size_t nLine = 0;  // line number in the file; the header is line 1
    std::string strText;    // the line as stored, without its line break

    // Command records.
    std::int64_t nIndex = 0;
    std::int64_t nDeltaMs = 0;
    char cType = '?';  // 'W': data from the frame; 'R': data from the reply
    std::uint8_t bySlave = 0;
    std::uint16_t wSubAddress = 0;
    int nSubAddressBytes = 1;  // 1, or 2 for the two-byte forms

    std::vector<std::uint8_t> data;
    bool bTruncated = false;  // the file ends inside the record's data
    // The library's writer marked the record as cut by a failed write (a full disk):
    // also bTruncated, or Damaged when the cut is before its data.
    bool bWriteFailed = false;
    std::string strProblem;  // Damaged: what is wrong, with its column
};

struct ParseResult {
    bool bNotALog = false;  // the bytes do not start with the header line
    std::vector<LogRecord> records;
    // Bytes taken; with bFinal false the last, unfinished line stays unparsed, and a
    // caller hands those bytes in again with what follows them.
    std::size_t nConsumed = 0;
    std::size_t nNextLine = 0;  // the line number of the first byte not consumed
};

// Parses bytes of a log, from its start (bAtStart: the header line comes first) or
// from a line start nLine. bFinal: nothing follows the bytes (the whole rest of the
// file); otherwise a line is parsed only once its line break has arrived. Line
// breaks are CR LF as the library writes them; a bare LF (a file converted on the
// way) is taken too.
ParseResult ParseLog(std::string_view bytes, bool bAtStart, std::size_t nLine, bool bFinal);

// A reader that already showed an unfinished last line (*pbSettled) and now reads on:
// the line either ends at the start of fresh, whose line break is dropped, or goes on
// (reply data appended to it), and is then parsed again as line *pnLine - 1. Returns
// the bytes to hand to ParseLog behind what was held back; clears *pbSettled.
std::string_view ContinueSettledLine(std::string_view fresh, bool* pbSettled, std::size_t* pnLine);

// The command a record shows, named from the opcodes that log such a line: its
// name and the opcodes it can be (the log stores no opcode).
struct CommandName {
    const char* pszName;
    std::vector<std::uint8_t> opcodes;
};
CommandName NameCommand(const LogRecord& record);

// True when next can be the same frame as record: same type, slave and sub-address,
// the next number, and for a write the same data (for a read, reply data of the same
// length). The library sends a frame again at once after a busy reply; the next chunk
// of a command is such a frame too, when the chunk before it was full.
bool IsSameFrame(const LogRecord& record, const LogRecord& next);

// The data count of a full chunk: 512 for a read, 504 for a write, 503 for a
// two-byte sub-address write. Only behind a full chunk does the command go on.
std::size_t FullChunk(const LogRecord& record);

// The index the line after record shows when nothing else happens between them.
std::int64_t NextIndex(const LogRecord& record);

// A record and whether the board answered it busy, so that the next record is the
// same frame sent again.
struct JudgedRecord {
    LogRecord record;
    bool bResent = false;
};

// Tells, record by record, the frames answered busy from the chunks of a command
// (docs/log-format.md, "Busy replies and chunks"). A busy reply is the status byte
// alone, so a busy read's line shows what the reply buffer held already: the judge
// follows that buffer through the log. A read whose line shows other bytes brought
// data, and was not answered busy. A full chunk that was answered is followed by the
// next chunk, also when that carries the same bytes. A run of lines that show the
// buffer unchanged (busy replies, or a device whose bytes equal what the buffer held)
// is told by its end: the same frame with other data is the answer after busy replies;
// anything else, and the run was chunks. Such a run is held (at most 127 records, the
// full chunks of one command); everything else is decided one record behind.
class ResendJudge {
public:
    // bFreshBuffer: the log starts with the program's run (the reply buffer holds
    // zeros, as the library starts); otherwise its content is unknown.
    explicit ResendJudge(bool bFreshBuffer = true);

    // Takes the next record and appends to *pOut the records now decided, in order.
    void Add(LogRecord record, std::vector<JudgedRecord>* pOut);
    // Decides what is held as if nothing followed (the end of the file, or of what a
    // reader shows for now); the buffer's state stays.
    void Flush(std::vector<JudgedRecord>* pOut);

private:
    struct Held {
        LogRecord record;
        bool bUnchanged;  // a read whose data are what the reply buffer held before it
    };
    bool ShowsBuffer(const LogRecord& r) const;
    void Remember(const LogRecord& r);
    void EmitHeld(bool bResent, std::vector<JudgedRecord>* pOut);

    static constexpr std::size_t kReplyData = 512;
    static constexpr std::size_t kMaxRun = 127;
    std::int16_t m_buffer[kReplyData];  // the reply buffer's data bytes; -1 unknown
    std::vector<Held> m_held;           // one record, or a run of equal full reads (m_bRun)
    bool m_bRun = false;
    // The last record decided: whether it was a full chunk answered (not busy).
    std::optional<LogRecord> m_answeredFull;
    bool m_bHavePrevious = false;
    std::int64_t m_nNextIndex = 0;
};

}  // namespace usbbridge::logread

#endif
