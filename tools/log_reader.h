// The transaction log decoder (docs/log-format.md): bytes of a log file in, records
// out. Pure functions without I/O, so that a reader can feed it a file piece by piece
// (as it grows) and a fuzz target can feed it anything.
#ifndef USBBRIDGE_TOOLS_LOG_READER_H
#define USBBRIDGE_TOOLS_LOG_READER_H

#include <cstddef>
#include <cstdint>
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
    std::string strProblem;   // Damaged: what is wrong, with its column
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

// True when next is the same frame as record sent again at once: what the library
// does after a busy reply. Same type, slave and sub-address, the next number, and
// for a write the same data (for a read, reply data of the same length).
bool IsResent(const LogRecord& record, const LogRecord& next);

// The index the line after record shows when nothing else happens between them.
std::int64_t NextIndex(const LogRecord& record);

}  // namespace usbbridge::logread

#endif
