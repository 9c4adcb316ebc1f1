// The transaction log written through the Windows file calls: the worked example byte
// for byte (elapsed times aside), and a file held open without sharing by another
// opener, which makes the library skip its records.
#include "sim_harness.h"

namespace usbbridge::simtest {
namespace {

const char kHeader[] = "Index    Com. Delta Time Type Slave SubAddress Data";

// Replaces the elapsed time of each record (column 3, from character 14, 11 wide) with
// "T", after checking that it is a decimal number and its fill.
std::string WithoutTimes(const std::string& log) {
    std::string out;
    std::size_t at = 0;
    for (bool first = true;; first = false) {
        const std::size_t end = log.find("\r\n", at);
        std::string line = log.substr(at, end == std::string::npos ? end : end - at);
        if (!first && line.size() >= 25) {
            const std::string time = line.substr(14, 11);
            const std::size_t digits = time.find_first_not_of("0123456789");
            const bool number = digits > 0 && digits != std::string::npos &&
                                time.find_first_not_of(' ', digits) == std::string::npos;
            EXPECT_TRUE(number) << "no elapsed time in: " << line;
            line.replace(14, 11, "T          ");
        }
        out += line;
        if (end == std::string::npos) break;
        out += "\r\n";
        at = end + 2;
    }
    return out;
}

class TransactionLog : public BoardTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(BoardTest::SetUp());
        // A register file at 0x50, so that the example's read is answered at once.
        m_Driver.Devices(0, "regs:0x50");
        m_path = m_Folder.File("bridge.log");
    }
    void TearDown() override { m_Library.Call("_SetLog", 0, static_cast<const char*>(nullptr)); }

    std::int32_t ReadTwo(std::uint8_t bySubAddr) {
        std::uint8_t buffer[2];
        return m_Library.Call("_DebugRead", 0x50, bySubAddr, buffer, 2, 400, 0, 0);
    }

    TempFolder m_Folder;
    std::string m_path;
};

TEST_F(TransactionLog, WorkedExampleByteForByte) {
    const Bytes registers = Hex("3C 05");
    ASSERT_EQ(m_Library.Call("_DebugWrite", 0x50, 0x20, registers.data(), 2, 400, 0, 0), 2);

    ASSERT_EQ(m_Library.Call("_SetLog", 1, m_path.c_str()), 1);
    const Bytes data = Hex("01 AB");
    EXPECT_EQ(m_Library.Call("_DebugWrite", 0x50, 0x10, data.data(), 2, 400, 0, 0), 2);
    EXPECT_EQ(ReadTwo(0x20), 2);

    const std::string expected = std::string(kHeader) +
                                 "\r\n0        USB  T          W    0x50  0x10       0x01 0xab "
                                 "\r\n1        USB  T          R    0x50  0x20       0x3c 0x05 ";
    const std::string log = ReadFileBytes(m_path);
    EXPECT_EQ(WithoutTimes(log), expected);
    EXPECT_EQ(log.size(), 51u + 2 + 57 + 2 + 47 + 10);
}

TEST_F(TransactionLog, FileHeldWithoutSharingMakesTheLibrarySkipItsRecords) {
    ASSERT_EQ(m_Library.Call("_SetLog", 1, m_path.c_str()), 1);
    ASSERT_EQ(ReadTwo(0x00), 2);
    const std::string before = ReadFileBytes(m_path);

    HANDLE hHeld = CreateFileA(m_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(hHeld, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadTwo(0x00), 2) << "the command itself is not affected";
    CloseHandle(hHeld);
    EXPECT_EQ(ReadFileBytes(m_path), before);

    // The skipped records took no number: the next line is 1.
    EXPECT_EQ(ReadTwo(0x00), 2);
    EXPECT_EQ(WithoutTimes(ReadFileBytes(m_path)),
              std::string(kHeader) +
                  "\r\n0        USB  T          R    0x50  0x00       0x00 0x00 "
                  "\r\n1        USB  T          R    0x50  0x00       0x00 0x00 ");
}

}  // namespace
}  // namespace usbbridge::simtest
