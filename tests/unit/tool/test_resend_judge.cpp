// Which frames of a log were answered busy and sent again, and which are the next
// chunks of a command: the rules of docs/log-format.md ("Busy replies and chunks"), on
// logs built line by line as the library writes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/log_reader.h"

namespace usbbridge::logread {
namespace {

struct Line {
    char cType;
    int nSubAddress;  // 0x10: one byte; 0x1234: two
    std::vector<std::uint8_t> data;
};

Line Read(std::size_t n, std::uint8_t byValue) {
    return {'R', 0x10, std::vector<std::uint8_t>(n, byValue)};
}
Line Write(std::size_t n, std::uint8_t byValue) {
    return {'W', 0x10, std::vector<std::uint8_t>(n, byValue)};
}

// The file of the lines, numbered as the library numbers them (from nFirst).
std::string LogOf(const std::vector<Line>& lines, int nFirst = 0) {
    std::string file(kHeader);
    int nIndex = nFirst;
    for (const Line& line : lines) {
        std::string text = std::to_string(nIndex);
        text += std::string(text.size() < 9 ? 9 - text.size() : 1, ' ') + "USB  0          " +
                line.cType + "    0x50  ";
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x ", line.nSubAddress & 0xFF);
        text += line.nSubAddress > 0xFF ? "0x12 0x34  " : std::string(hex) + "      ";
        for (std::uint8_t b : line.data) {
            std::snprintf(hex, sizeof hex, "0x%02x ", b);
            text += hex;
        }
        file += "\r\n" + text;
        if (line.cType == 'W' || !line.data.empty()) ++nIndex;
    }
    return file;
}

// The resent flag of each record, in order.
std::vector<bool> Judged(const std::string& file) {
    ResendJudge judge;
    std::vector<JudgedRecord> out;
    for (LogRecord& record : ParseLog(file, true, 1, true).records)
        judge.Add(std::move(record), &out);
    judge.Flush(&out);
    std::vector<bool> flags;
    for (const JudgedRecord& j : out) flags.push_back(j.bResent);
    return flags;
}

TEST(ResendJudge, TellsBusyRepliesFromChunks) {
    struct Case {
        const char* pszName;
        std::vector<Line> lines;
        std::vector<bool> resent;
    };
    const std::vector<Line> longRun(130, Read(512, 0x00));
    std::vector<Line> longRunAnswered = longRun;
    longRunAnswered.push_back(Read(512, 0xff));
    std::vector<bool> longRunFlags(130, true);
    longRunFlags.push_back(false);
    const Case cases[] = {
        // A busy line shows what the reply buffer held (zeros as the library starts).
        {"busy short reads",
         {Write(2, 1), Read(4, 0), Read(4, 0), Read(4, 0x3c)},
         {false, true, true, false}},
        {"a polled register that changes",
         {Read(1, 1), Read(1, 2), Read(1, 3)},
         {false, false, false}},
        // A full chunk that was answered goes on with the next, also with equal bytes.
        {"a blank part read long",
         {Read(512, 0xff), Read(512, 0xff), Read(512, 0xff), Read(0, 0)},
         {false, false, false, false}},
        {"busy before a full chunk",
         {Read(512, 0), Read(512, 0), Read(512, 0xff), Read(0, 0)},
         {true, true, false, false}},
        // Equal to the buffer, but the run ends with the command's last chunk.
        {"zeros read long as the first read",
         {Read(512, 0), Read(512, 0), Read(512, 0), Read(100, 0)},
         {false, false, false, false}},
        // More equal full reads than the full chunks of any command: busy replies.
        {"a run past 127 full chunks", longRunAnswered, longRunFlags},
        {"equal full write chunks",
         {Write(504, 0xff), Write(504, 0xff), Write(0, 0)},
         {false, false, false}},
        {"a short write sent again", {Write(2, 7), Write(2, 7), Write(2, 7)}, {true, true, false}},
        {"equal two-byte sub-address write chunks",
         {{'W', 0x1234, std::vector<std::uint8_t>(503, 1)},
          {'W', 0x1234, std::vector<std::uint8_t>(503, 1)},
          {'W', 0x1234, {}}},
         {false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(Judged(LogOf(c.lines)), c.resent);
    }
}

// Where the numbering starts again (another run of a program), the buffer's bytes are
// not known: a short read there is taken as the library's busy retry would be.
TEST(ResendJudge, ForgetsTheBufferWhereTheNumberingStartsAgain) {
    std::string file = LogOf({Read(1, 0x3c)});
    const std::string next = LogOf({Read(1, 0x55), Read(1, 0x55), Read(1, 0x56)});
    file += next.substr(kHeader.size());
    EXPECT_EQ(Judged(file), (std::vector<bool>{false, true, true, false}));
}

}  // namespace
}  // namespace usbbridge::logread
