// The transaction log, byte for byte: which transfers make a record, the layout of
// every column, the running number, the log file's life, and the failures the
// writer absorbs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bridge_snapshot.h"
#include "fake_platform.h"
#include "library/bridge.h"

namespace usbbridge::testing {
namespace {

using Bytes = FakePlatform::Bytes;

// The flag of SetLog is one byte: the export hands over the low 8 bits of its
// argument, so 256 switches the log off and 257 on.
static_assert(std::is_same_v<decltype(&CUSBBridge::SetLog),
                             std::int32_t (CUSBBridge::*)(std::uint8_t, const char*)>);

constexpr const char* kLog = "transactions.log";
// The columns before "Data" take 9 + 5 + 11 + 5 + 6 + 11 = 47 characters. There is no line break
// at the end, because each command record brings its own in front.
const std::string kHeader = "Index    Com. Delta Time Type Slave SubAddress Data";

// A value and the blanks that fill its column: the header word's length plus one,
// less the value's length, and at least one.
std::string Col(const std::string& value, int nHeaderLength) {
    // For the index column (8), "0" gets 8 blanks and fills 9 characters. A ten-digit number would
    // get 9 - 10 = -1, so the minimum of one blank applies and the rest of the line moves right.
    const int nFill = std::max(1, nHeaderLength + 1 - static_cast<int>(value.size()));
    return value + std::string(static_cast<std::size_t>(nFill), ' ');
}

std::string Hex(std::uint8_t b) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", b);
    return text;
}

// Each byte takes five characters, its trailing blank included. An nFrom at or past the end gives
// an empty text, as a frame without data needs.
std::string HexData(const Bytes& bytes, std::size_t nFrom) {
    std::string out;
    for (std::size_t i = nFrom; i < bytes.size(); ++i) out += Hex(bytes[i]) + " ";
    return out;
}

// A command record: CR LF, six filled columns, then the data text.
std::string Record(std::int64_t nIndex, std::int64_t nElapsed, const char* pszType,
                   const std::string& slave, const std::string& sub, const std::string& data) {
    // The text ends without a line break, so the data of a later reply can be joined to a read's
    // record.
    return "\r\n" + Col(std::to_string(nIndex), 8) + Col("USB", 4) +
           Col(std::to_string(nElapsed), 10) + Col(pszType, 4) + Col(slave, 5) + Col(sub, 10) +
           data;
}

// Each test starts with slot 0 in use and the log on, but with no file: SetLog only stores the
// name, and the first recorded transfer creates it.
class TransactionLog : public ::testing::Test {
protected:
    void SetUp() override {
        bridge.m_hDevice[0] = 60;
        ASSERT_EQ(bridge.SetLog(1, kLog), 1);
    }
    // Keeps a file that was never created (nullopt) apart from one that exists but is empty.
    std::optional<std::string> File(const std::string& name = kLog) const {
        auto it = fake.files.find(name);
        if (it == fake.files.end()) return std::nullopt;
        return it->second;
    }
    // Direction 0 marks a sent block. Calling the writer directly leaves out the transfer itself,
    // so the elapsed time can be given freely.
    void Send(const Bytes& frame, std::uint32_t nElapsed = 0) {
        bridge.LogTransfer(nElapsed, 0, frame.data(), static_cast<std::int32_t>(frame.size()));
    }
    // Direction 1 marks a received block. Its time is not shown, so 0 will do.
    void Receive(const Bytes& block) {
        bridge.LogTransfer(0, 1, block.data(), static_cast<std::int32_t>(block.size()));
    }

    // Must stand before the bridge, which is constructed with a reference to it and is destroyed
    // first.
    FakePlatform fake;
    CUSBBridge bridge{fake};
};

TEST_F(TransactionLog, RegisterWriteThenReadAsTheHostSeesIt) {
    // A 10-byte write frame that took 16 ms and its one-byte status reply, then an
    // 8-byte read frame and its 3-byte reply, all through the raw transfers.
    const Bytes write = {0x12, 0x50, 0x10, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0xab};
    const Bytes read = {0x11, 0x50, 0x20, 0x00, 0x02, 0x00, 0x00, 0x00};
    std::uint8_t reply[3] = {};
    EXPECT_EQ(File(), std::nullopt);

    // The two clock readings around the write: 116 - 100 gives the 16 in the Delta Time column.
    fake.ticks = {100, 116};
    ASSERT_EQ(bridge.SendData(write.data(), 10, 0), 10);
    EXPECT_EQ(bridge.m_nLogIndex, 1);
    const std::string afterWrite = *File();

    fake.readAnswers.push_back(FakePlatform::Data({0x00}));
    ASSERT_EQ(bridge.ReceiveData(reply, 1, 0), 1);
    EXPECT_EQ(bridge.m_nLogIndex, 1);
    EXPECT_EQ(File(), afterWrite) << "a one-byte status reply adds nothing";

    // A read frame writes its columns but leaves the number alone; the number moves once the
    // reply's data complete the line.
    ASSERT_EQ(bridge.SendData(read.data(), 8, 0), 8);
    EXPECT_EQ(bridge.m_nLogIndex, 1);
    fake.readAnswers.push_back(FakePlatform::Data({0x00, 0x3c, 0x05}));
    ASSERT_EQ(bridge.ReceiveData(reply, 3, 0), 3);
    EXPECT_EQ(bridge.m_nLogIndex, 2);

    const std::string header = "Index    Com. Delta Time Type Slave SubAddress Data";
    // Spelled out rather than built with Record, so that a mistake in the helpers cannot hide one
    // in the writer.
    const std::string writeLine = "0        USB  16         W    0x50  0x10       0x01 0xab ";
    const std::string readLine = "1        USB  0          R    0x50  0x20       0x3c 0x05 ";
    ASSERT_EQ(header.size(), 51u);
    ASSERT_EQ(writeLine.size(), 57u);
    ASSERT_EQ(readLine.size(), 47u + 10u);
    EXPECT_EQ(File(), header + "\r\n" + writeLine + "\r\n" + readLine);
    // Each of the four transfers opens and closes the file, even the status reply that adds
    // nothing to it.
    EXPECT_EQ(fake.nFileOpens, 4);
    EXPECT_EQ(fake.nFileCloses, 4);
}

struct SentFrameCase {
    std::uint8_t byOpcode;
    const char* pszType;
    bool bWordSubAddress;
    // Equals the header length of the frame: 8 for 0x12, 3 for 0x14 and 9 for 0x23.
    std::size_t nDataFrom;  // 0: a read, no data shown
    int nIndexStep;
};
// Makes the test framework print the opcode instead of the raw bytes of the struct.
void PrintTo(const SentFrameCase& c, std::ostream* os) { *os << "opcode " << Hex(c.byOpcode); }

class SentFrame : public TransactionLog, public ::testing::WithParamInterface<SentFrameCase> {};

TEST_P(SentFrame, ShowsItsColumnsAndMovesTheNumberForWritesOnly) {
    const SentFrameCase& c = GetParam();
    const Bytes frame = {c.byOpcode, 0x50, 0x10, 0x20, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a};
    // Starting away from 0 shows that the record carries the stored number and that the step is
    // added to it.
    bridge.m_nLogIndex = 3;
    Send(frame, 7);
    // The two-byte form ends in a blank of its own, so it is ten characters long and Col still
    // adds one.
    const std::string sub = c.bWordSubAddress ? "0x10 0x20 " : "0x10";
    const std::string data = c.nDataFrom ? HexData(frame, c.nDataFrom) : "";
    EXPECT_EQ(File(), kHeader + Record(3, 7, c.pszType, "0x50", sub, data));
    EXPECT_EQ(bridge.m_nLogIndex, 3 + c.nIndexStep);
}

INSTANTIATE_TEST_SUITE_P(
    Opcodes, SentFrame,
    ::testing::Values(SentFrameCase{0x11, "R", false, 0, 0}, SentFrameCase{0x12, "W", false, 8, 1},
                      SentFrameCase{0x14, "W", false, 3, 1}, SentFrameCase{0x16, "R", true, 0, 0},
                      SentFrameCase{0x23, "W", true, 9, 1}, SentFrameCase{0x24, "R", true, 0, 0}),
    [](const ::testing::TestParamInfo<SentFrameCase>& param) {
        return "Opcode" + Hex(param.param.byOpcode);
    });

// A frame that is not one of the six recorded opcodes returns before the file is opened, so not
// even the header is written.
TEST_F(TransactionLog, OtherSentFramesMakeNoRecordAndCreateNoFile) {
    for (std::uint8_t byOpcode :
         {0x00, 0x10, 0x13, 0x15, 0x17, 0x18, 0x22, 0x25, 0x26, 0x91, 0xff}) {
        SCOPED_TRACE(Hex(byOpcode));
        Send({byOpcode, 0x50, 0x10, 0x20, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09});
        // Also through the raw transfer, whose result it does not touch.
        const Bytes frame = {byOpcode, 0x01, 0x02};
        EXPECT_EQ(bridge.SendData(frame.data(), 3, 0), 3);
    }
    EXPECT_TRUE(fake.files.empty());
    EXPECT_EQ(fake.nFileOpens, 0);
    EXPECT_EQ(bridge.m_nLogIndex, 0);
}

TEST_F(TransactionLog, ReceivedBlockIsRecordedWhateverItsFirstByteAndDirection) {
    // Into an empty file: the header and the data text directly behind "Data".
    bridge.m_nLogIndex = 6;
    // The first byte is the status and is left out of the text. As 0x15 it would keep a sent frame
    // out of the log, but on a received block it plays no part.
    Receive({0x15, 0xff, 0x00});
    EXPECT_EQ(File(), kHeader + "0xff 0x00 ");
    EXPECT_EQ(bridge.m_nLogIndex, 7);
    // Any direction but 0 is a received block.
    const Bytes block = {0x08, 0x0a};
    bridge.LogTransfer(0, 7, block.data(), 2);
    EXPECT_EQ(File(), kHeader + "0xff 0x00 0x0a ");
    EXPECT_EQ(bridge.m_nLogIndex, 8);
}

// A status reply passes the checks, so the file is opened and an empty one gets its header; then
// there is no data to add and the number stays.
TEST_F(TransactionLog, OneByteReplyCreatesTheFileWithItsHeaderAlone) {
    Receive({0x00});
    EXPECT_EQ(File(), kHeader);
    EXPECT_EQ(bridge.m_nLogIndex, 0);
    EXPECT_EQ(fake.nFileOpens, 1);
    EXPECT_EQ(fake.nFileCloses, 1);
}

// The first read's reply brings no data, so the second read is also numbered 0. The two-byte reply
// then adds 0x42 to that second line and moves the number to 1 for the third.
TEST_F(TransactionLog, ReadWhoseReplyIsOneByteLeavesItsNumberToTheNextLine) {
    const Bytes read = {0x11, 0x50, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00};
    Send(read);
    Receive({0x00});
    Send(read);
    Receive({0x00, 0x42});
    Send(read);
    const std::string line0 = Record(0, 0, "R", "0x50", "0x20", "");
    const std::string line1 = Record(1, 0, "R", "0x50", "0x20", "");
    EXPECT_EQ(File(), kHeader + line0 + line0 + "0x42 " + line1);
    EXPECT_EQ(bridge.m_nLogIndex, 1);
}

TEST_F(TransactionLog, LongNumbersKeepOneBlankAndPushTheLineRight) {
    struct Case {
        std::int32_t nIndex;
        std::uint32_t nElapsed;
        const char* pszStart;  // columns 1 to 3
    };
    // An index of 8 digits just fits its 9 characters, and 9 digits push the line right by one.
    // The time column has 11, so even the ten-digit values keep their place.
    const Case cases[] = {
        {1234567, 0, "1234567  USB  0          "},
        {12345678, 0, "12345678 USB  0          "},
        {123456789, 0, "123456789 USB  0          "},
        {2147483647, 0, "2147483647 USB  0          "},
        {0, 123456789, "0        USB  123456789  "},
        {0, 1234567890, "0        USB  1234567890 "},
        {0, 2147483647, "0        USB  2147483647 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszStart);
        fake.files.clear();
        bridge.m_nLogIndex = c.nIndex;
        Send({0x11, 0x50, 0x10, 0, 0, 0, 0, 0}, c.nElapsed);
        EXPECT_EQ(File(), kHeader + "\r\n" + c.pszStart + "R    0x50  0x10       ");
        // The frame is a read, so the number must not move.
        EXPECT_EQ(bridge.m_nLogIndex, c.nIndex);
    }
}

// Adding 1 to INT_MAX as a signed value is undefined in C++, so the number has to be advanced with
// wrapping arithmetic. Both the write path and the reply path are taken over the edge.
TEST_F(TransactionLog, NumberWrapsAsA32BitValueAfterItsLargest) {
    const Bytes write = {0x12, 0x50, 0x10, 0, 0, 0, 0, 0};
    const Bytes reply = {0x00, 0x01};
    bridge.m_nLogIndex = INT_MAX;
    Send(write);
    EXPECT_EQ(bridge.m_nLogIndex, INT_MIN);
    bridge.m_nLogIndex = INT_MAX;
    Receive(reply);
    EXPECT_EQ(bridge.m_nLogIndex, INT_MIN);
    Send(write);
    EXPECT_EQ(File(), kHeader + Record(INT_MAX, 0, "W", "0x50", "0x10", "") + "0x01 " +
                          Record(INT_MIN, 0, "W", "0x50", "0x10", ""));
}

TEST_F(TransactionLog, HexBytesAreTwoLowercaseDigits) {
    // The data start at index 8 and cover a leading zero (0x0a), both ends of the range and letter
    // digits.
    const Bytes frame = {0x12, 0x00, 0xff, 0, 0, 0, 0, 0, 0x00, 0x0a, 0xff, 0x10, 0x09, 0xab};
    Send(frame);
    EXPECT_EQ(File(), kHeader +
                          "\r\n0        USB  0          W    0x00  0xff       "
                          "0x00 0x0a 0xff 0x10 0x09 0xab ");
}

// "0x00 0x01 " fills ten of the column's eleven characters where "0x50" style values fill four,
// yet both forms reach the same data column.
TEST_F(TransactionLog, TwoByteSubAddressKeepsTheDataColumnUnderItsHeader) {
    Send({0x24, 0x50, 0x00, 0x01, 0, 0, 0, 0});
    Send({0x23, 0x50, 0x00, 0x01, 0, 0, 0, 0, 0, 0xc3});
    const std::string read = "\r\n0        USB  0          R    0x50  0x00 0x01  ";
    const std::string write = "\r\n0        USB  0          W    0x50  0x00 0x01  0xc3 ";
    EXPECT_EQ(File(), kHeader + read + write);
    // The 2 taken off is the CR LF in front; the remaining 47 characters are the offset of "Data"
    // in the header.
    EXPECT_EQ(read.size() - 2, kHeader.find("Data")) << "data starts under Data";
}

// The frames end exactly where their data would begin, at 8, 9 and 3 bytes. They still count as
// writes and move the number.
TEST_F(TransactionLog, WriteFrameWithoutDataBytesShowsNoData) {
    Send({0x12, 0x50, 0x10, 0, 0, 0, 0, 0});
    Send({0x23, 0x50, 0x10, 0x20, 0, 0, 0, 0, 0});
    Send({0x14, 0x50, 0x10});
    EXPECT_EQ(File(), kHeader + Record(0, 0, "W", "0x50", "0x10", "") +
                          Record(1, 0, "W", "0x50", "0x10 0x20 ", "") +
                          Record(2, 0, "W", "0x50", "0x10", ""));
    EXPECT_EQ(bridge.m_nLogIndex, 3);
}

// 263 bytes less the three of the header leave 260, and 260 * 5 = 1300. The record must not be cut
// to a fixed text size.
TEST_F(TransactionLog, IspLineOf263BytesShows1300DataCharacters) {
    Bytes frame = {0x14, 0x50, 0x10};
    for (int i = 0; i < 260; ++i) frame.push_back(static_cast<std::uint8_t>(i * 7));
    ASSERT_EQ(bridge.SendData(frame.data(), 263, 0), 263);
    const std::string file = *File();
    const std::string start = "\r\n0        USB  0          W    0x50  0x10       ";
    // Checked first, because the substr below needs the file to be at least this long.
    ASSERT_EQ(file.substr(0, kHeader.size() + start.size()), kHeader + start);
    const std::string data = file.substr(kHeader.size() + start.size());
    EXPECT_EQ(data.size(), 1300u);
    EXPECT_EQ(data, HexData(frame, 3));
}

// The 513 bytes received are one status byte and 512 data bytes, which make 512 * 5 = 2560
// characters. No read frame was logged before, so they follow the header directly.
TEST_F(TransactionLog, FullReadChunkReplyShowsAll512DataBytes) {
    Bytes reply = {0x00};
    for (int i = 0; i < 512; ++i) reply.push_back(static_cast<std::uint8_t>(255 - i));
    fake.readAnswers.push_back(FakePlatform::Data(reply));
    Bytes buffer(513);
    ASSERT_EQ(bridge.ReceiveData(buffer.data(), 513, 0), 513);
    const std::string data = File().value_or("").substr(kHeader.size());
    EXPECT_EQ(data.size(), 2560u);
    EXPECT_EQ(data, HexData(reply, 1));
}

// The number restarts, but the file already has content, so no second header is written and the
// number 0 appears twice.
TEST_F(TransactionLog, SetLogAgainWithTheSameFileAppendsAndNumbersFromZero) {
    const Bytes write = {0x12, 0x50, 0x10, 0, 0, 0, 0, 0, 0x33};
    Send(write);
    Send(write);
    ASSERT_EQ(bridge.m_nLogIndex, 2);
    EXPECT_EQ(bridge.SetLog(1, kLog), 1);
    EXPECT_EQ(bridge.m_nLogIndex, 0);
    Send(write);
    const std::string r0 = Record(0, 0, "W", "0x50", "0x10", "0x33 ");
    const std::string r1 = Record(1, 0, "W", "0x50", "0x10", "0x33 ");
    EXPECT_EQ(File(), kHeader + r0 + r1 + r0);
}

// The header is decided by the length of the file, not by whether this bridge has written to it
// before.
TEST_F(TransactionLog, ExistingFileIsAppendedToWithoutHeader) {
    fake.files[kLog] = "written by an earlier run";
    Send({0x11, 0x50, 0x10, 0, 0, 0, 0, 0});
    EXPECT_EQ(File(), "written by an earlier run" + Record(0, 0, "R", "0x50", "0x10", ""));
}

// A FIFO has no length to tell an empty log by: it gets the header with the first
// record after SetLog, and every record after it, not a header before each.
TEST_F(TransactionLog, StreamGetsOneHeaderEachTimeTheLogIsTurnedOn) {
    fake.streamFiles.insert(kLog);
    const Bytes read = {0x11, 0x50, 0x10, 0, 0, 0, 0, 0};
    Send(read);
    Send(read);
    const std::string r = Record(0, 0, "R", "0x50", "0x10", "");
    EXPECT_EQ(File(), kHeader + r + r);
    bridge.SetLog(1, kLog);
    Send(read);
    EXPECT_EQ(File(), kHeader + r + r + kHeader + r);
}

// The file cannot be opened, or another opener holds it: no record, the number
// stays, the transfer is unaffected, and the next transfer tries again.
TEST_F(TransactionLog, FileThatCannotBeOpenedSkipsTheRecordUntilItCan) {
    for (bool bHeld : {false, true}) {
        SCOPED_TRACE(bHeld ? "held by another opener" : "cannot be opened");
        fake.files.clear();
        // Turning the log on again brings the number back to 0 for the second round.
        bridge.SetLog(1, kLog);
        if (bHeld) {
            // Existing content, so the record written after the release gets no header.
            fake.files[kLog] = "other";
            fake.heldFiles.insert(kLog);
        } else {
            fake.unopenableFiles.insert(kLog);
        }
        const Bytes write = {0x12, 0x50, 0x10, 0, 0, 0, 0, 0, 0x44};
        std::uint8_t reply[2] = {};
        fake.readAnswers.push_back(FakePlatform::Data({0x00, 0x55}));

        EXPECT_EQ(bridge.SendData(write.data(), 9, 0), 9);
        EXPECT_EQ(bridge.ReceiveData(reply, 2, 0), 2);
        EXPECT_EQ(bridge.m_bBusy.load(), 0);
        // A skipped write does not use up its number, so the record that finally gets through is
        // still 0.
        EXPECT_EQ(bridge.m_nLogIndex, 0);
        EXPECT_EQ(File(), bHeld ? std::optional<std::string>("other") : std::nullopt);

        fake.heldFiles.clear();
        fake.unopenableFiles.clear();
        EXPECT_EQ(bridge.SendData(write.data(), 9, 0), 9);
        EXPECT_EQ(File(), (bHeld ? std::string("other") : kHeader) +
                              Record(0, 0, "W", "0x50", "0x10", "0x44 "));
        EXPECT_EQ(bridge.m_nLogIndex, 1);
    }
}

// A failure of the file after it is open: the transfer's result stands, the busy
// flag is cleared, the file is closed, and recording goes on once the file works.
using FileSwitch = bool FakePlatform::*;

// The parameter is a pointer to one of the fake's failure switches, so one test body serves all
// three operations.
class FileFailure : public TransactionLog, public ::testing::WithParamInterface<FileSwitch> {};

TEST_P(FileFailure, IsAbsorbed) {
    const FileSwitch pSwitch = GetParam();
    const Bytes write = {0x12, 0x50, 0x10, 0, 0, 0, 0, 0, 0x01, 0xab};
    std::uint8_t reply[3] = {};
    fake.*pSwitch = true;

    fake.readAnswers.push_back(FakePlatform::Data({0x00, 0x3c, 0x05}));
    EXPECT_EQ(bridge.SendData(write.data(), 10, 0), 10);
    EXPECT_EQ(bridge.m_bBusy.load(), 0);
    EXPECT_EQ(bridge.ReceiveData(reply, 3, 0), 3);
    EXPECT_EQ(bridge.m_bBusy.load(), 0);
    // An open has to be matched by a close on the failing paths too, including the one where the
    // close itself fails.
    EXPECT_EQ(fake.nFileCloses, fake.nFileOpens) << "no file is left open";

    fake.*pSwitch = false;
    EXPECT_EQ(bridge.SendData(write.data(), 10, 0), 10);
    EXPECT_EQ(fake.nFileCloses, fake.nFileOpens);
    const std::string file = File().value_or("");
    // rfind with position 0 matches only at the start of the text; the search from position 1 then
    // finds a second header if there is one.
    EXPECT_EQ(file.rfind(kHeader, 0), 0u) << "the file starts with its header";
    EXPECT_EQ(file.find(kHeader, 1), std::string::npos) << "and has only one";
    const std::string tail = "USB  0          W    0x50  0x10       0x01 0xab ";
    ASSERT_GE(file.size(), tail.size());
    // Only the end is compared, without the number, since what the failed records left before it
    // is not fixed here.
    EXPECT_EQ(file.substr(file.size() - tail.size()), tail) << "the last record is whole";
}

std::string FileSwitchName(const ::testing::TestParamInfo<FileSwitch>& param) {
    // The order must match the order of the values in the instantiation below, because the name is
    // picked by index.
    const char* pszNames[] = {"Write", "Seek", "Close"};
    return pszNames[param.index];
}

INSTANTIATE_TEST_SUITE_P(Operations, FileFailure,
                         ::testing::Values(&FakePlatform::bFailFileWrite,
                                           &FakePlatform::bFailFileSeek,
                                           &FakePlatform::bFailFileClose),
                         FileSwitchName);

// A write that fails inside a record (a full disk) leaves the record cut. A file gets
// the mark over the end of what reached it (no new room needed) when that is more than
// the mark; otherwise, and on a stream, the next record that can be written begins with
// it, as it does after a record lost whole. Either way the next record's line break
// does not make the cut one look whole, and the records that follow are written as ever.
TEST_F(TransactionLog, RecordCutByAFailedWriteEndsWithItsMark) {
    const std::string mark = " !cut: a write to this log failed";
    const Bytes write = {0x12, 0x50, 0x10, 0, 3, 0, 1, 0, 0x01, 0x02, 0x03};
    const Bytes read = {0x11, 0x50, 0x20, 0, 2, 0, 1, 0};
    const std::string whole = kHeader + Record(0, 0, "W", "0x50", "0x10", "0x01 0x02 0x03 ");
    for (const bool bStream : {false, true}) {
        // Tries each cut from a file that holds the header alone to one that lacks the record's
        // last byte.
        for (std::size_t nRoom = kHeader.size(); nRoom < whole.size(); ++nRoom) {
            SCOPED_TRACE(std::string(bStream ? "a FIFO" : "a file") + " that takes " +
                         std::to_string(nRoom) + " bytes");
            fake.files.clear();
            // The name is never taken out of the set again, so the file round has to come before
            // the stream round.
            if (bStream) fake.streamFiles.insert(kLog);
            ASSERT_EQ(bridge.SetLog(1, kLog), 1);
            fake.nFileRoom = nRoom;
            Send(write);
            // The record must have its CR LF and room for the 33 characters of the mark, so the
            // mark goes in place from 51 + 2 + 33 = 86 bytes on. At 86 it covers everything behind
            // the line break.
            const bool bInPlace = !bStream && nRoom >= kHeader.size() + 2 + mark.size();
            const std::string cut =
                bInPlace ? whole.substr(0, nRoom - mark.size()) + mark : whole.substr(0, nRoom);
            EXPECT_EQ(File(), cut);
            // Still full: this record is lost whole, so a mark is due in either case.
            Send(read);
            EXPECT_EQ(File(), cut);
            fake.nFileRoom = SIZE_MAX;
            // The cut write has used the number 0 and the lost read used none, so this record is
            // numbered 1 wherever the cut fell.
            Send(read);
            Receive({0x00, 0x3c, 0x05});
            Send(write);
            EXPECT_EQ(File(), cut + mark + Record(1, 0, "R", "0x50", "0x20", "0x3c 0x05 ") +
                                  Record(2, 0, "W", "0x50", "0x10", "0x01 0x02 0x03 "));
        }
    }
    // A log switched to another file leaves a mark still due behind with the cut record.
    fake.files.clear();
    // The log is still a stream here, so the cut record gets no mark in place and one remains due
    // when SetLog changes the name.
    fake.nFileRoom = kHeader.size() + 4;
    Send(write);
    fake.nFileRoom = SIZE_MAX;
    ASSERT_EQ(bridge.SetLog(1, "other.log"), 1);
    Send(write);
    EXPECT_EQ(File("other.log"), kHeader + Record(0, 0, "W", "0x50", "0x10", "0x01 0x02 0x03 "));
}

// A sent block shorter than the header bytes its record shows: the record shows the
// bytes present and nothing from beyond the block.
std::vector<std::string> HexTokens(const std::string& text) {
    // Takes the four characters from each "0x". The number, time and type columns contain no "0x"
    // and drop out.
    std::vector<std::string> out;
    for (std::size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2))
        out.push_back(text.substr(at, 4));
    return out;
}

TEST_F(TransactionLog, ShortSentBlockShowsOnlyTheBytesItHas) {
    struct Case {
        Bytes block;
        std::vector<std::string> shown;
    };
    // The opcode itself is never shown, so a block of one byte gives a record without any hex
    // value.
    const Case cases[] = {
        {{0x24}, {}},
        {{0x24, 0x50}, {"0x50"}},
        {{0x24, 0x50, 0x10}, {"0x50", "0x10"}},
        {{0x16, 0x50, 0x10}, {"0x50", "0x10"}},
        {{0x23, 0x50, 0x10}, {"0x50", "0x10"}},
        {{0x11}, {}},
        {{0x11, 0x50}, {"0x50"}},
        {{0x12}, {}},
        {{0x14, 0x50}, {"0x50"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex(c.block[0]) + " of " + std::to_string(c.block.size()) + " bytes");
        const auto n = static_cast<std::int32_t>(c.block.size());
        // Once with bytes that must not show right behind the block, once with the
        // block alone on the heap so that a sanitizer sees any read beyond it.
        std::uint8_t padded[16];
        // A value that is in none of the blocks, so one byte read too far would appear among the
        // tokens.
        std::fill(std::begin(padded), std::end(padded), 0xa5);
        std::copy(c.block.begin(), c.block.end(), padded);
        auto exact = std::make_unique<std::uint8_t[]>(c.block.size());
        std::copy(c.block.begin(), c.block.end(), exact.get());
        // The casts give both list elements the same pointer type, which the loop needs to deduce
        // it.
        for (const std::uint8_t* pBlock : {static_cast<const std::uint8_t*>(padded),
                                           static_cast<const std::uint8_t*>(exact.get())}) {
            fake.files.clear();
            bridge.m_nLogIndex = 0;
            ASSERT_EQ(bridge.SendData(pBlock, n, 0), n);
            const std::string file = File().value_or("");
            ASSERT_EQ(file.rfind(kHeader + "\r\n0", 0), 0u) << "a record is made: " << file;
            const std::string record = file.substr(kHeader.size());
            EXPECT_NE(record.find("USB"), std::string::npos);
            EXPECT_EQ(HexTokens(record), c.shown) << record;
        }
    }
}

TEST_F(TransactionLog, RefusalsRecordNothingAndKeepTheNumber) {
    const Bytes write = {0x12, 0x50, 0x10, 0, 0, 0, 0, 0, 0x01};
    struct Case {
        const char* pszName;
        // Empty leaves the log on as SetUp made it. The case that switches it off must come last,
        // since nothing switches it on again.
        std::optional<std::uint8_t> byEnable;  // SetLog first, with kLog
        const std::uint8_t* pBuffer;
        std::int32_t nLength;
    };
    const Case cases[] = {
        {"null block", std::nullopt, nullptr, 9},
        {"zero length", std::nullopt, write.data(), 0},
        {"log off", std::uint8_t{0}, write.data(), 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        if (c.byEnable) bridge.SetLog(*c.byEnable, kLog);
        // Set after SetLog, which would put it back to 0.
        bridge.m_nLogIndex = 4;
        bridge.LogTransfer(0, 0, c.pBuffer, c.nLength);
        bridge.LogTransfer(0, 1, c.pBuffer, c.nLength);
        EXPECT_EQ(bridge.m_nLogIndex, 4);
    }
    EXPECT_TRUE(fake.files.empty());
    EXPECT_EQ(fake.nFileOpens, 0);
}

TEST_F(TransactionLog, SetLogStoresTheFlagAndNameAndRestartsTheNumber) {
    bridge.m_nLogIndex = 9;
    EXPECT_EQ(bridge.SetLog(200, "second.log"), 1);
    // The flag is kept as given, not reduced to 1; other than 0 means on.
    EXPECT_EQ(bridge.m_bLogEnabled.load(), 200);
    EXPECT_EQ(bridge.m_strLogFile, "second.log");
    EXPECT_EQ(bridge.m_nLogIndex, 0);

    bridge.m_nLogIndex = 9;
    EXPECT_EQ(bridge.SetLog(0, nullptr), 1) << "the name is not looked at when off";
    EXPECT_EQ(bridge.m_bLogEnabled.load(), 0);
    EXPECT_EQ(bridge.m_strLogFile, "");
    EXPECT_EQ(bridge.m_nLogIndex, 0);

    EXPECT_EQ(bridge.SetLog(0, "ignored.log"), 1);
    EXPECT_EQ(bridge.m_strLogFile, "");
    EXPECT_TRUE(fake.files.empty()) << "SetLog neither opens nor creates the file";
}

// The name has to reach the file system as plain text. Used as a printf format, %s and %n would
// read arguments that are not there.
TEST_F(TransactionLog, NameIsTakenLiterallyPercentSignsIncluded) {
    const char* pszName = "log%d%s%n%%.txt";
    ASSERT_EQ(bridge.SetLog(1, pszName), 1);
    EXPECT_EQ(bridge.m_strLogFile, pszName);
    Send({0x11, 0x50, 0x10, 0, 0, 0, 0, 0});
    EXPECT_TRUE(File(pszName).has_value());
    EXPECT_EQ(fake.files.size(), 1u);
}

// The flag is stored as on all the same; it is the empty name that keeps the writer from opening a
// file, and a null name is stored as an empty one.
TEST_F(TransactionLog, OnWithEmptyOrNullNameRecordsNothing) {
    for (const char* pszName : {"", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(pszName ? "empty name" : "null name");
        EXPECT_EQ(bridge.SetLog(1, pszName), 1);
        EXPECT_EQ(bridge.m_bLogEnabled.load(), 1);
        EXPECT_EQ(bridge.m_strLogFile, "");
        bridge.m_nLogIndex = 4;
        Send({0x12, 0x50, 0x10, 0, 0, 0, 0, 0, 0x01});
        Receive({0x00, 0x01, 0x02});
        EXPECT_EQ(bridge.m_nLogIndex, 4);
    }
    EXPECT_TRUE(fake.files.empty());
    EXPECT_EQ(fake.nFileOpens, 0);
}

TEST_F(TransactionLog, WriterChangesNoFieldButTheNumberNorTheBlock) {
    Bytes frame = {0x12, 0x50, 0x10, 0, 0, 0, 0, 0, 0x01, 0xab};
    const Bytes frameBefore = frame;
    // Taken after SetUp and before the call, so the difference holds just what the writer changed.
    const BridgeSnapshot before(bridge);
    bridge.LogTransfer(3, 0, frame.data(), static_cast<std::int32_t>(frame.size()));
    EXPECT_EQ(ChangedFields(before, BridgeSnapshot(bridge)),
              std::vector<std::string>{"m_nLogIndex"});
    EXPECT_EQ(frame, frameBefore);
}

// SetLog on one thread while transfers are recorded on another: every record goes
// whole to one of the names given, never to a name being replaced.
TEST_F(TransactionLog, NameReplacedWhileRecordsAreWritten) {
    const std::string shortName = "a.log";
    // Too long for a string's built-in buffer. Changing between the two names then allocates and
    // frees memory, and a writer still using the old text can be caught by a sanitizer.
    const std::string longName = "a-log-file-name-long-enough-to-live-on-the-heap.log";
    fake.bRecord = false;
    bridge.SetLog(1, shortName.c_str());
    constexpr int kTransfers = 3000;
    std::atomic<bool> bDone{false};
    std::atomic<int> nReplaced{0};
    std::thread replacer([&] {
        // Goes on until the transfers are done, but for at least 100 rounds even if they finish
        // first.
        for (int i = 0; !bDone.load() || i < 100; ++i) {
            bridge.SetLog(1, (i % 2 ? shortName : longName).c_str());
            nReplaced.fetch_add(1);
        }
    });
    const Bytes write = {0x12, 0x50, 0x10, 0, 0, 0, 0, 0, 0x01, 0xab};
    int nFailures = 0;
    for (int i = 0; i < kTransfers; ++i)
        if (bridge.SendData(write.data(), 10, 0) != 10) ++nFailures;
    bDone = true;
    // The files are read only after this, when no other thread can touch the bridge or the fake.
    replacer.join();

    EXPECT_EQ(nFailures, 0);
    EXPECT_GE(nReplaced.load(), 100);
    // Leaves out the number, which SetLog sets back to 0 at moments the test cannot foresee.
    const std::string tail = "USB  0          W    0x50  0x10       0x01 0xab ";
    int nRecords = 0;
    for (const auto& [name, text] : fake.files) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(name == shortName || name == longName);
        ASSERT_EQ(text.rfind(kHeader, 0), 0u);
        // Every record: CR LF, a number, its fill, then the same columns.
        for (std::size_t at = text.find("\r\n"); at != std::string::npos;) {
            const std::size_t next = text.find("\r\n", at + 2);
            const std::string line =
                text.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            const std::size_t digits = line.find_first_not_of("0123456789");
            ASSERT_GT(digits, 0u) << line;
            ASSERT_NE(digits, std::string::npos) << line;
            const std::size_t usb = line.find_first_not_of(' ', digits);
            EXPECT_EQ(line.substr(usb), tail);
            ++nRecords;
            at = next;
        }
    }
    // Summed over both files, since how the records divide between them depends on the timing of
    // the threads.
    EXPECT_EQ(nRecords, kTransfers) << "every transfer recorded once, in one of the files";
}

}  // namespace
}  // namespace usbbridge::testing
