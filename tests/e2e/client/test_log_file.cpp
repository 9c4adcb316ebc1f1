// The Linux platform's log file: created with 0666 less the umask, never truncated,
// written at its end, and held exclusively while open, also against other processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "device/platform.h"

namespace usbbridge {
namespace {

IPlatform& Platform() { return SystemPlatform(); }

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/usbbridge-logfile-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder = name;
        path = folder + "/log.txt";
    }
    void TearDown() override {
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    }
    static std::string Contents(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Opens, appends at the end, closes: the way one log record is written.
    static bool Append(const std::string& file, const std::string& text) {
        LogFileHandle h = Platform().OpenLogFile(file.c_str());
        if (h == nullptr) return false;
        const bool bOk =
            Platform().SeekLogFileEnd(h) && Platform().WriteLogFile(h, text.data(), text.size());
        return Platform().CloseLogFile(h) && bOk;
    }

    std::string folder;
    std::string path;
};

TEST_F(LogFileTest, CreatedWithModeLessUmaskAndAppendedNeverTruncated) {
    const mode_t previous = umask(027);
    ASSERT_TRUE(Append(path, "abc"));
    umask(previous);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    LogFileHandle h = Platform().OpenLogFile(path.c_str());
    ASSERT_NE(h, nullptr);
    std::uint64_t n = 0;
    ASSERT_TRUE(Platform().GetLogFileLength(h, &n));
    EXPECT_EQ(n, 3u);
    ASSERT_TRUE(Platform().SeekLogFileEnd(h));
    ASSERT_TRUE(Platform().WriteLogFile(h, "de", 2));
    ASSERT_TRUE(Platform().CloseLogFile(h));
    EXPECT_EQ(Contents(path), "abcde");
}

TEST_F(LogFileTest, ALargeRecordIsWrittenWhole) {
    std::string text(4 << 20, 'x');
    for (std::size_t i = 0; i < text.size(); i += 4093) text[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(Append(path, text));
    EXPECT_EQ(Contents(path), text);
}

TEST_F(LogFileTest, ASecondOpenerFailsWhileTheFileIsHeld) {
    LogFileHandle h = Platform().OpenLogFile(path.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Platform().OpenLogFile(path.c_str()), nullptr);

    // Another process, as a second host logging to the same file.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(Platform().OpenLogFile(path.c_str()) == nullptr ? 0 : 1);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    ASSERT_TRUE(Platform().CloseLogFile(h));
    EXPECT_TRUE(Append(path, "after"));
    EXPECT_EQ(Contents(path), "after");
}

TEST_F(LogFileTest, PathsThatCannotBeOpenedGiveNoHandle) {
    const std::string fifo = folder + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = folder + "/missing/log.txt";
    for (const char* p :
         {static_cast<const char*>(nullptr), "", missing.c_str(), folder.c_str(), fifo.c_str()}) {
        SCOPED_TRACE(p ? p : "(null)");
        // A FIFO without a reader is refused at once rather than waited on.
        EXPECT_EQ(Platform().OpenLogFile(p), nullptr);
    }
    std::uint64_t n = 0;
    EXPECT_FALSE(Platform().GetLogFileLength(nullptr, &n));
    EXPECT_FALSE(Platform().WriteLogFile(nullptr, "x", 1));
    EXPECT_FALSE(Platform().CloseLogFile(nullptr));
}

TEST_F(LogFileTest, AFullDiskFailsTheWrite) {
    LogFileHandle h = Platform().OpenLogFile("/dev/full");
    if (h == nullptr) GTEST_SKIP() << "/dev/full cannot be opened here";
    EXPECT_FALSE(Platform().WriteLogFile(h, "record", 6));
    EXPECT_TRUE(Platform().CloseLogFile(h));
}

}  // namespace
}  // namespace usbbridge
