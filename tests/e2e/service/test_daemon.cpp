// The usbbridged program: its command line, its messages, its exit codes. It runs
// under an address prefix of its own (--namespace), never on the fixed address.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "raw_client.h"
#include "read_until.h"
#include "service/admin_client.h"

namespace usbbridge::test {
namespace {

using service::AdminClient;

// A running usbbridged with its stderr captured. With nPipeSize the pipe holds only
// that much, and nothing reads it until Wait: a log collector that is stuck.
class Daemon {
public:
    explicit Daemon(std::vector<std::string> args, int nPipeSize = 0) {
        int err[2];
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        if (nPipeSize > 0) {
            EXPECT_GE(::fcntl(err[0], F_SETPIPE_SZ, nPipeSize), 0);
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(err[1], 2);
            std::vector<char*> argv{const_cast<char*>("usbbridged")};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(USBBRIDGED_PATH, argv.data());
            ::_exit(127);
        }
        ::close(err[1]);
        m_errFd = err[0];
    }
    ~Daemon() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            Wait();
        }
        if (m_errFd >= 0) ::close(m_errFd);
    }
    // Exit code, or -1 when killed by a signal; collects stderr until the end.
    int Wait() {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(m_errFd, buffer, sizeof(buffer))) > 0) m_strErr.append(buffer, n);
        if (m_pid > 0) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_nExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            m_pid = -1;
        }
        return m_nExit;
    }
    // Reads stderr until it holds text; false after the hang guard.
    bool ReadUntil(const std::string& text) { return test::ReadUntil(m_errFd, &m_strErr, text); }
    // True when the process has ended within the time, its stderr left unread.
    bool EndsWithin(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_nExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                m_pid = -1;
                return true;
            }
            ::usleep(1000);
        }
        return false;
    }
    void Signal(int sig) { ::kill(m_pid, sig); }
    const std::string& Err() const { return m_strErr; }

private:
    pid_t m_pid = -1;
    int m_nExit = -1;
    int m_errFd = -1;
    std::string m_strErr;
};

std::string Prefix(const char* name) {
    return "@ubtest-daemon-" + std::to_string(::getpid()) + "-" + name;
}

TEST(Daemon, WrongArgumentsExitWithAMessage) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--board"},
        {"--board", "eeprom8:0x50,flash:0x51"},
        {"--board", "regs:0x80"},
        {"--board", "regs:0x20,isp:0x20"},
        {"--clock", "sometimes"},
        {"--allow-group", "no-such-group-here"},
        {"--namespace", "plain"},
        {"--no-boards", "--board", "default"},
        // Words that would clear the screen or set the window title: shown escaped.
        {"--\x1b[2J"},
        {"--board", "eeprom8:0x99\x1b]0;x\x07"},
        {"--namespace", "@\x1b[2J"},
    };
    for (const auto& args : cases) {
        Daemon daemon(args);
        EXPECT_EQ(daemon.Wait(), 2) << args[0];
        EXPECT_NE(daemon.Err().find("usbbridged: "), std::string::npos) << daemon.Err();
        for (const unsigned char c : daemon.Err())
            EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << daemon.Err();
    }
    Daemon daemon({"--\x1b[2J"});
    daemon.Wait();
    EXPECT_NE(daemon.Err().find("unknown argument --\\x1b[2J"), std::string::npos) << daemon.Err();
}

// A group number past gid_t, or (gid_t)-1, which is no group: refused with the range,
// never wrapped to another group (4294967296 would be gid 0, root's group).
TEST(Daemon, GroupNumbersOutsideAGroupIdsRangeAreRefused) {
    for (const char* group :
         {"4294967296", "4294967295", "-1", "0x1ffffffff", "99999999999999999999"}) {
        Daemon daemon({"--namespace", Prefix("group"), "--no-boards", "--allow-group", group});
        ASSERT_TRUE(daemon.ReadUntil("usbbridged: ")) << group;
        ASSERT_TRUE(daemon.EndsWithin(std::chrono::seconds(10))) << group << ": " << daemon.Err();
        EXPECT_EQ(daemon.Wait(), 2) << group;
        EXPECT_NE(daemon.Err().find("is out of range (0"), std::string::npos) << daemon.Err();
    }
    Daemon daemon({"--namespace", Prefix("group"), "--no-boards", "--allow-group", "4294967294"});
    EXPECT_TRUE(daemon.ReadUntil("serving 0 board(s)")) << daemon.Err();
}

TEST(Daemon, StopsCleanlyOnSigtermAndSigint) {
    for (const int sig : {SIGTERM, SIGINT}) {
        const std::string prefix = Prefix(sig == SIGTERM ? "term" : "int");
        Daemon daemon({"--namespace", prefix, "--board", "default", "--board", "regs:0x20"});
        const AdminClient admin(AdminClient::AddressFor(prefix));
        std::vector<AdminClient::Board> boards;
        ASSERT_TRUE(WaitUntil([&] { return admin.List(&boards); }));
        ASSERT_EQ(boards.size(), 2u);
        EXPECT_EQ(boards[1].strDevices, "regs:0x20");
        const int fd = ConnectTo(boards[0].strPath);  // a client still connected
        ASSERT_GE(fd, 0);
        daemon.Signal(sig);
        EXPECT_EQ(daemon.Wait(), 0);
        EXPECT_NE(daemon.Err().find("stopping on"), std::string::npos) << daemon.Err();
        Bytes reply;
        EXPECT_FALSE(Exchange(fd, ReadRequest(1), &reply));
        ::close(fd);
    }
}

TEST(Daemon, TakenAddressExitsWithAMessage) {
    const std::string prefix = Prefix("taken");
    Daemon first({"--namespace", prefix, "--no-boards"});
    const AdminClient admin(AdminClient::AddressFor(prefix));
    ASSERT_TRUE(WaitUntil([&] { return admin.Command("list"); }));
    Daemon second({"--namespace", prefix});
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_NE(second.Err().find("is taken"), std::string::npos) << second.Err();
}

// A bad device list stops the service before it serves anything, with a message that
// names the setting and the range it takes.
TEST(Daemon, BadDeviceSettingsNameTheKeyAndRange) {
    const struct {
        const char* devices;
        const char* message;
    } cases[] = {
        {"24c02:0x50:twr=0", "at \"twr=0\": twr takes whole milliseconds 1..100"},
        {"24c256:0x54:twr=500", "twr takes whole milliseconds 1..100"},
        {"24c02:0x50:twr=-3", "twr takes whole milliseconds 1..100"},
        {"24c02:0x50:max_khz=0", "max_khz takes a bus clock in kHz 1..65535"},
        {"24c02:0x50:max_khz=100000", "max_khz takes a bus clock in kHz 1..65535"},
        {"24c02:0x50:speed=1", "at \"speed=1\": unknown setting"},
        {"24c02:0x50,write_cycle=strict", "write_cycle takes busy or no_ack"},
        {"regs:0x20:twr=5", "twr is for EEPROM kinds only"},
        {"pcf8574:0x20:twr=5", "twr is for EEPROM kinds only"},
        {"lm75:0x48:max_khz=0", "max_khz takes a bus clock in kHz 1..65535"},
        {"lm76:0x48",
         "unknown device kind (eeprom8, eeprom16, 24c01, 24c02, 24c32, 24c64, "
         "24c128, 24c256, 24c512, regs, isp, pcf8574, lm75)"},
    };
    for (const auto& c : cases) {
        // The good board first: the service must not start with it alone.
        Daemon daemon(
            {"--namespace", Prefix("settings"), "--board", "default", "--board", c.devices});
        EXPECT_EQ(daemon.Wait(), 2) << c.devices;
        EXPECT_NE(daemon.Err().find(c.message), std::string::npos) << daemon.Err();
        EXPECT_EQ(daemon.Err().find("serving"), std::string::npos) << daemon.Err();
    }
}

// The administrative commands take numbers by the tool's rule, each checked against its
// range, and a refusal says the range.
TEST(Daemon, AdministrativeNumbersAreCheckedAgainstTheirRange) {
    const std::string prefix = Prefix("admin-numbers");
    Daemon daemon({"--namespace", prefix, "--board", "default"});
    const AdminClient admin(AdminClient::AddressFor(prefix));
    ASSERT_TRUE(WaitUntil([&] { return admin.Command("list"); }));
    const struct {
        const char* command;
        const char* reply;
    } cases[] = {
        {"status 0 255", ""},
        {"status 0 256", "status: 256 is out of range (0 to 255); try help"},
        {"status 0 0x100", "status: 0x100 is out of range (0x00 to 0xff); try help"},
        {"busy 0 4294967296", "busy: 4294967296 is out of range (0 to 4294967295); try help"},
        {"short-read 0 -1", "short-read: -1 is out of range (0 to 4294967295); try help"},
        {"peek 0 0x50 0 1x", "peek: '1x' is not a number; try help"},
        {"get-status 0 1 2 3", "get-status: 3 is out of range (0 to 2); try help"},
        {"clock 0 99999999999999999999",
         "clock: 99999999999999999999 is out of range "
         "(0 to 1099511627776); try help"},
        {"status 0", "usage: status ...; try help"},
        // A word of the command is shown escaped.
        {"status 0 \x1b[2J", "status: '\\x1b[2J' is not a number; try help"},
        {"status \x1b]0;x\x07 1", "no board \\x1b]0;x\\x07"},
        {"\x1b[2J", "unknown command \\x1b[2J; try help"},
    };
    for (const auto& c : cases) {
        std::string reply;  // without its "ok" or "error"
        EXPECT_EQ(admin.Command(c.command, &reply), c.reply[0] == '\0') << c.command;
        EXPECT_EQ(reply, c.reply) << c.command;
    }
}

// Only printable ASCII and line ends, so that nothing acts on a terminal.
bool Printable(const std::string& text) {
    for (const unsigned char c : text)
        if (c != '\n' && (c < 0x20 || c >= 0x7F)) return false;
    return true;
}

// The words of --board and --admin add and the capture's path, which could clear the
// screen or set the window title, are shown escaped in replies, status and the log.
TEST(Daemon, BoardWordsAndTheCapturePathAreShownEscaped) {
    {
        Daemon daemon({"--namespace", Prefix("words-start"), "--board", "i2c:/none/\x1b[2J"});
        EXPECT_NE(daemon.Wait(), 0);
        EXPECT_TRUE(Printable(daemon.Err())) << daemon.Err();
        EXPECT_NE(daemon.Err().find("board i2c:/none/\\x1b[2J: "), std::string::npos)
            << daemon.Err();
    }
    char folder[] = "/tmp/daemon-words-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string capture = std::string(folder) + "/\x1b]0;x\x07.pcapng";
    const std::string shown = std::string(folder) + "/\\x1b]0;x\\x07.pcapng";
    const std::string prefix = Prefix("words");
    Daemon daemon({"--namespace", prefix, "--no-boards", "--capture", capture});
    const AdminClient admin(AdminClient::AddressFor(prefix));
    ASSERT_TRUE(WaitUntil([&] { return admin.Command("list"); }));
    std::string reply;
    EXPECT_FALSE(admin.Command("add i2c:/none/\x1b]0;x\x07", &reply));
    EXPECT_TRUE(Printable(reply)) << reply;
    EXPECT_NE(reply.find("board i2c:/none/\\x1b]0;x\\x07: "), std::string::npos) << reply;
    ASSERT_TRUE(admin.Command("status", &reply));
    EXPECT_NE(reply.find("capture " + shown + ": 0 packet(s) written"), std::string::npos) << reply;
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0);
    EXPECT_TRUE(Printable(daemon.Err())) << daemon.Err();
    EXPECT_NE(daemon.Err().find("usbbridged: capture " + shown + ": 0 packet(s) written"),
              std::string::npos)
        << daemon.Err();
    std::system(("rm -rf '" + std::string(folder) + "'").c_str());
}

// --help shows the firmware's kind table.
TEST(Daemon, HelpListsTheKinds) {
    std::FILE* pOut = ::popen(USBBRIDGED_PATH " --help", "r");
    ASSERT_NE(pOut, nullptr);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pOut)) > 0;)
        text.append(buffer, n);
    EXPECT_EQ(::pclose(pOut), 0);
    for (const char* row : {
             "  eeprom8   24c02          256 B    8 B    1 byte   5 ms   400 kHz\n",
             "  24c01     24c01          128 B    8 B    1 byte   5 ms   400 kHz\n",
             "  24c32     24c32          4 KiB    32 B   2 bytes  5 ms   400 kHz\n",
             "  24c512    24c512         64 KiB   128 B  2 bytes  5 ms   1000 kHz\n",
             "  isp       ISP target     64 KiB   -      2 bytes  -      any\n",
             "  pcf8574   port expander  8 pins   -      none     -      400 kHz\n",
             "  lm75      temp. sensor   4 regs   -      1 byte   -      400 kHz\n",
         })
        EXPECT_NE(text.find(row), std::string::npos) << row << text;
}

// --verbose says why a part did not acknowledge a frame clocked above its maximum.
TEST(Daemon, VerboseLogExplainsAClockAboveTheMaximum) {
    const std::string prefix = Prefix("verbose");
    Daemon daemon({"--namespace", prefix, "--verbose", "--board", "24c02:0x50:max_khz=100"});
    const AdminClient admin(AdminClient::AddressFor(prefix));
    std::vector<AdminClient::Board> boards;
    ASSERT_TRUE(WaitUntil([&] { return admin.List(&boards); }));
    const int fd = ConnectTo(boards.at(0).strPath);
    ASSERT_GE(fd, 0);
    Bytes reply;
    // 0x11 from 0x50 at 0x00, one byte, 400 kHz.
    ASSERT_TRUE(
        Exchange(fd, WriteRequest({0x11, 0x50, 0x00, 0x00, 0x01, 0x01, 0x90, 0x00}), &reply));
    ASSERT_TRUE(Exchange(fd, ReadRequest(2), &reply));
    ::close(fd);
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0);
    EXPECT_NE(daemon.Err().find("usbbridged: board SIM0001: slave 0x50 did not acknowledge: bus "
                                "clock 400 kHz is above its maximum of 100 kHz\n"),
              std::string::npos)
        << daemon.Err();
}

// Connects to the address n times and hangs up each time; a full backlog skips one.
void Connections(const std::string& strAddress, int n) {
    for (int i = 0; i < n; ++i) {
        const int fd = ConnectTo(strAddress);
        if (fd >= 0) ::close(fd);
    }
}

std::string ServiceAddress(const std::string& prefix) {
    return prefix + "/d3a14581-fdda-4402-b5f9-8373ebc54ddb";
}

bool ServesEnumerate(const std::string& prefix) {
    const int fd = ConnectTo(ServiceAddress(prefix));
    Bytes reply;
    std::vector<std::string> paths;
    const bool bOk = fd >= 0 && Exchange(fd, EnumerateRequest(), &reply) &&
                     ParseEnumerate(reply, &paths) && paths.size() == 1;
    if (fd >= 0) ::close(fd);
    return bOk;
}

// A stderr that nobody drains fills up after a few dozen lines: the service must go
// on serving and must stop on SIGTERM all the same, within a second.
constexpr int STUCK_PIPE = 4096;
constexpr auto STOP_LIMIT = std::chrono::milliseconds(1500);

TEST(Daemon, AStderrThatTakesNothingHoldsUpNeitherServingNorStopping) {
    const std::string prefix = Prefix("stuck");
    Daemon daemon({"--namespace", prefix, "--verbose"}, STUCK_PIPE);
    ASSERT_TRUE(WaitUntil([&] { return ServesEnumerate(prefix); }));
    Connections(ServiceAddress(prefix), 2000);  // a line each, with --verbose
    EXPECT_TRUE(ServesEnumerate(prefix));
    // Once stderr takes lines again, the count of those dropped follows.
    EXPECT_TRUE(daemon.ReadUntil("message(s) dropped: stderr was not taking them"));
    EXPECT_TRUE(ServesEnumerate(prefix));
    daemon.Signal(SIGTERM);
    EXPECT_TRUE(daemon.EndsWithin(STOP_LIMIT));
    EXPECT_EQ(daemon.Wait(), 0);
    EXPECT_NE(daemon.Err().find("stopping on SIGTERM"), std::string::npos);
}

// Refused peers (another user) flooding the service: the root host is still served,
// SIGTERM still stops it, and the refusals make a line per uid and second at most.
TEST(Daemon, AFloodOfRefusedPeersIsReportedAtARateAndStallsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    const std::string prefix = Prefix("flood");
    Daemon daemon({"--namespace", prefix}, STUCK_PIPE);
    ASSERT_TRUE(WaitUntil([&] { return ServesEnumerate(prefix); }));
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setuid(nobody->pw_uid) != 0) ::_exit(1);
        Connections(ServiceAddress(prefix), 3000);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(ServesEnumerate(prefix));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    daemon.Signal(SIGTERM);
    EXPECT_TRUE(daemon.EndsWithin(STOP_LIMIT));
    EXPECT_EQ(daemon.Wait(), 0);
    std::size_t nLines = 0;
    std::istringstream lines(daemon.Err());
    for (std::string line; std::getline(lines, line);)
        if (line.find("uid " + std::to_string(nobody->pw_uid)) != std::string::npos) ++nLines;
    EXPECT_GE(nLines, 2u) << daemon.Err();  // the first refusal, and the count of the rest
    EXPECT_LE(nLines, 2 * (static_cast<std::size_t>(seconds.count()) + 2)) << daemon.Err();
    EXPECT_NE(daemon.Err().find("stopping on SIGTERM"), std::string::npos) << daemon.Err();
}

}  // namespace
}  // namespace usbbridge::test
