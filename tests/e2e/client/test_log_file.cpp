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
        std::uint64_t n = 0;
        const bool bOk = Platform().SeekLogFileEnd(h, &n) &&
                         Platform().WriteLogFile(h, text.data(), text.size());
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
    // Opened at the front; the seek to the end gives the length.
    ASSERT_TRUE(Platform().WriteLogFile(h, "A", 1));
    std::uint64_t n = 0;
    ASSERT_TRUE(Platform().SeekLogFileEnd(h, &n));
    EXPECT_EQ(n, 3u);
    ASSERT_TRUE(Platform().WriteLogFile(h, "de", 2));
    ASSERT_TRUE(Platform().CloseLogFile(h));
    EXPECT_EQ(Contents(path), "Abcde");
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
    EXPECT_FALSE(Platform().SeekLogFileEnd(nullptr, &n));
    EXPECT_FALSE(Platform().WriteLogFile(nullptr, "x", 1));
    EXPECT_FALSE(Platform().CloseLogFile(nullptr));
}

// A link planted in the log's folder (by another user who can write there) must not
// lead the records, or the file's creation, anywhere else; nor is anything but a
// regular file or a FIFO written.
TEST_F(LogFileTest, SymbolicLinksAndDevicesAreRefused) {
    const std::string target = folder + "/target";
    const std::string danglingTarget = folder + "/not-yet";
    ASSERT_TRUE(Append(target, "kept"));
    const std::string link = folder + "/link";
    const std::string dangling = folder + "/dangling";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink(danglingTarget.c_str(), dangling.c_str()), 0);
    for (const std::string& p :
         {link, dangling, std::string("/dev/null"), std::string("/dev/full")}) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(Append(p, "record"));
    }
    EXPECT_EQ(Contents(target), "kept");
    EXPECT_FALSE(std::filesystem::exists(danglingTarget));
    // A link in the folders above the name is the user's own choice, and is followed.
    const std::string folderLink = folder + "/folder-link";
    ASSERT_EQ(symlink(folder.c_str(), folderLink.c_str()), 0);
    EXPECT_TRUE(Append(folderLink + "/target", "+more"));
    EXPECT_EQ(Contents(target), "kept+more");
}

TEST_F(LogFileTest, AFifoWithAReaderIsWrittenAndOneThatStopsTakingBytesFailsTheWrite) {
    const std::string fifo = folder + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    LogFileHandle h = Platform().OpenLogFile(fifo.c_str());
    ASSERT_NE(h, nullptr);
    // A FIFO has no end to seek to: it is a stream, written where it stands.
    std::uint64_t n = 0;
    ASSERT_TRUE(Platform().SeekLogFileEnd(h, &n));
    EXPECT_EQ(n, IPlatform::LOG_STREAM_LENGTH);
    EXPECT_TRUE(Platform().WriteLogFile(h, "record", 6));
    // The reader takes nothing more: a record larger than the pipe cannot be written.
    const std::string large(1 << 20, 'x');
    EXPECT_FALSE(Platform().WriteLogFile(h, large.data(), large.size()));
    EXPECT_TRUE(Platform().CloseLogFile(h));
    close(reader);
}

}  // namespace
}  // namespace usbbridge
