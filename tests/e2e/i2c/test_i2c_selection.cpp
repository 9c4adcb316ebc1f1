// Which files usbbridged takes as I2C adapters, and how many boards one adapter
// makes: only i2c-dev nodes are opened (checked before the open, held against the
// descriptor after it), one adapter is one board however it is named (node, udev
// link, name pattern, i2c-N), boards are named after their adapters, a name pattern
// absent at start is served once it appears, and only root and the service's own
// user add adapters. Run as root, the tests run in a network namespace of their own.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "service/boards/i2c/node.h"
#include "usbbridge.h"

namespace usbbridge::test {
namespace {

constexpr char NAME[] = "usbbridge selection adapter";
constexpr char SERIAL[] = "I2C2-usbbridge-selection";  // of /dev/i2c-2, named NAME

Result Admin(const std::vector<std::string>& words) {
    std::vector<std::string> args{USBBRIDGED_PATH, "--admin"};
    args.insert(args.end(), words.begin(), words.end());
    return RunProgram(args);
}

// The adapter the tests select in every way: /dev/i2c-2, with a udev link to it.
EmulatedAdapter& Selected() {
    static EmulatedAdapter* pAdapter = [] {
        auto* p = new EmulatedAdapter();
        EXPECT_TRUE(p->Add(2, NAME, "regs:0x20"));
        EXPECT_TRUE(p->AddNode("/dev/i2c-selected"));
        return p;
    }();
    return *pAdapter;
}

// One adapter named five ways is one board: the second board on it is refused, at
// start and when added, in words that name the board that has it, and nothing is
// served. A removed board's serial is not given again.
TEST(I2cSelection, OneAdapterIsOneBoard) {
    Selected();
    const std::vector<std::string> names = {"i2c:/dev/i2c-2", "i2c:/dev/i2c-selected",
                                            "i2c:usbbridge selection*", "i2c:i2c-2"};
    const std::string holder = std::string("is served already, by board ") + SERIAL;
    for (const std::string& second : names) {
        const Result r =
            RunProgram({USBBRIDGED_PATH, "--board", "i2c:/dev/i2c-2", "--board", second});
        EXPECT_EQ(r.nExit, 1) << second << ": " << r.strErr;
        EXPECT_NE(r.strErr.find(holder), std::string::npos) << second << ": " << r.strErr;
        EXPECT_EQ(r.strErr.find("serving"), std::string::npos) << r.strErr;
    }
    // The link first: the same board, found by its device number.
    const Result link = RunProgram(
        {USBBRIDGED_PATH, "--board", "i2c:/dev/i2c-selected", "--board", "i2c:usbbridge sel*"});
    EXPECT_NE(link.strErr.find(holder + "; one adapter is one board"), std::string::npos)
        << link.strErr;

    Daemon daemon({"i2c:/dev/i2c-2"});
    ASSERT_TRUE(daemon.WaitFor("serving 1 board(s)")) << daemon.Err();
    for (const std::string& second : names) {
        const Result r = Admin({"add", second});
        EXPECT_EQ(r.nExit, 1) << second;
        EXPECT_NE(r.strErr.find(holder), std::string::npos) << second << ": " << r.strErr;
    }
    EXPECT_EQ(Admin({"list"}).strOut, std::string(SERIAL) + " @usbbridge/board/" + SERIAL +
                                          " i2c:/dev/i2c-2 node=/dev/i2c-2 name=" + NAME + " 0\n");
    ASSERT_EQ(Admin({"remove", SERIAL}).nExit, 0);
    const Result again = Admin({"add", "i2c:/dev/i2c-selected"});
    EXPECT_EQ(again.nExit, 0) << again.strErr;
    EXPECT_EQ(again.strOut, std::string(SERIAL) + "-2 @usbbridge/board/" + SERIAL + "-2\n");
}

// A board's serial says which adapter it is, and stays the same from run to run:
// I2CN-NAME for a node (i2c-N alone is the node /dev/i2c-N), I2C-PATTERN for a name
// pattern.
TEST(I2cSelection, BoardsAreNamedAfterTheirAdapter) {
    Selected();
    for (int run = 0; run < 2; ++run) {
        Daemon daemon({"i2c:i2c-2", "default"});
        ASSERT_TRUE(daemon.WaitFor("serving 2 board(s)")) << daemon.Err();
        EXPECT_EQ(Admin({"list"}).strOut,
                  std::string(SERIAL) + " @usbbridge/board/" + SERIAL +
                      " i2c:/dev/i2c-2 node=/dev/i2c-2 name=" + NAME +
                      " 0\nSIM0001 @usbbridge/board/SIM0001 " UBSIM_DEFAULT_DEVICES " 0\n");
    }
    Daemon daemon({"i2c:usbbridge selection*"});
    ASSERT_TRUE(daemon.WaitFor("serving 1 board(s)")) << daemon.Err();
    EXPECT_NE(
        daemon.Err().find("board I2C-usbbridge-selection at @usbbridge/board/"
                          "I2C-usbbridge-selection: i2c:usbbridge selection* node=/dev/i2c-2"),
        std::string::npos)
        << daemon.Err();
}

// A node that is not there says which module makes the nodes and how to load it at
// boot; the start fails (exit 1) as for any node that cannot be opened.
TEST(I2cSelection, AMissingNodeNamesTheModuleThatMakesIt) {
    for (const char* board : {"i2c:/dev/i2c-77", "i2c:i2c-77"}) {
        const Result r = RunProgram({USBBRIDGED_PATH, "--board", board});
        EXPECT_EQ(r.nExit, 1) << board << ": " << r.strErr;
        for (const char* words :
             {"cannot open /dev/i2c-77", "modprobe i2c-dev", "/etc/modules-load.d/"})
            EXPECT_NE(r.strErr.find(words), std::string::npos) << board << ": " << r.strErr;
    }
}

// A read on slot 0 that succeeds within 10 s.
bool ReadSoon(Bytes* pOut) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (_DebugRead(0x20, 0, pOut->data(), static_cast<std::uint16_t>(pOut->size()), KHZ, 0,
                       0) == static_cast<std::int32_t>(pOut->size()))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A name pattern that matches no adapter at start (a USB adapter unplugged at boot)
// starts the service: the board waits, fails its calls, and serves the adapter once
// one appears. Its selector is not taken twice meanwhile; the adapter it found is
// not taken by another board; an adapter another board took first stays that board's.
TEST(I2cSelection, APatternAbsentAtStartIsServedWhenItAppears) {
    EmulatedAdapter late, other;  // not added yet; the service sees the testbed they make
    Daemon daemon({"i2c:usbbridge late*"});
    ASSERT_TRUE(daemon.WaitFor("serving 1 board(s)")) << daemon.Err();
    EXPECT_TRUE(daemon.WaitFor("no I2C adapter's name matches \"usbbridge late*\" yet"))
        << daemon.Err();
    EXPECT_EQ(Admin({"list"}).strOut,
              "I2C-usbbridge-late @usbbridge/board/I2C-usbbridge-late i2c:usbbridge late* away "
              "0\n");
    const Result twice = Admin({"add", "i2c:usbbridge late*"});
    EXPECT_EQ(twice.nExit, 1);
    EXPECT_NE(twice.strErr.find("is served already, by board I2C-usbbridge-late"),
              std::string::npos)
        << twice.strErr;
    ASSERT_EQ(_Initialize(), 1);
    Bytes got(8);
    EXPECT_LT(_DebugRead(0x20, 0, got.data(), 8, KHZ, 0, 0), 0);

    ASSERT_TRUE(late.Add(3, "usbbridge late adapter", "regs:0x20"));
    const Bytes regs = Pattern(256, 31);
    late.Poke(0x20, 0, regs);
    EXPECT_TRUE(ReadSoon(&got));
    EXPECT_EQ(got, Bytes(regs.begin(), regs.begin() + 8));
    const Result node = Admin({"add", "i2c:/dev/i2c-3"});
    EXPECT_EQ(node.nExit, 1);
    EXPECT_NE(node.strErr.find("is served already, by board I2C-usbbridge-late"), std::string::npos)
        << node.strErr;
    _ReleaseDevice(0);

    // Another pattern board waits; the adapter that appears is added by node first.
    ASSERT_EQ(Admin({"add", "i2c:usbbridge other*"}).nExit, 0);
    ASSERT_TRUE(other.Add(4, "usbbridge other adapter", "regs:0x20"));
    const Result first = Admin({"add", "i2c:/dev/i2c-4"});
    EXPECT_EQ(first.strOut, "I2C4-usbbridge-other @usbbridge/board/I2C4-usbbridge-other\n")
        << first.strErr;
    ASSERT_EQ(_Initialize(), 1);
    ASSERT_EQ(_GetInstanceCount(), 3);
    EXPECT_LT(_DebugRead(0x20, 0, got.data(), 8, KHZ, 0, 1), 0);  // the pattern's board
    EXPECT_EQ(_DebugRead(0x20, 0, got.data(), 8, KHZ, 0, 2), 8);
    for (int i = 0; i < USBBRIDGE_MAX_BOARDS; ++i) _ReleaseDevice(i);
}

// The terminal field (tty_nr) of a process's /proc/PID/stat; -1 when unreadable.
long TerminalOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream fields(text.substr(paren + 2));
    std::string state, ppid, pgrp, session;
    long tty = -1;
    fields >> state >> ppid >> pgrp >> session >> tty;
    return tty;
}

// usbbridged as a session leader without a terminal, as a system manager starts it.
pid_t StartLeader(int* pErrFd) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::dup2(err[1], 2);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::execl(USBBRIDGED_PATH, USBBRIDGED_PATH, "--no-boards", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(err[1]);
    *pErrFd = err[0];
    return pid;
}

// Nothing but an i2c-dev node is opened, at start or when added: a terminal (which
// would become the service's, and its hang-up kill it), a regular file, a FIFO, a
// directory, another device, a link to one, the service's own descriptors. Each is
// refused in words, and the service serves on without a terminal.
TEST(I2cSelection, OnlyI2cDevNodesAreOpened) {
    char folder[] = "/tmp/i2c-nodes-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string fifo = std::string(folder) + "/fifo";
    const std::string link = std::string(folder) + "/null";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/null", link.c_str()), 0);
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string pts = ::ptsname(master);
    struct stat st {};
    ASSERT_EQ(::stat(pts.c_str(), &st), 0);
    const std::string ptsKind = "a character device " + std::to_string(major(st.st_rdev)) + ":" +
                                std::to_string(minor(st.st_rdev));
    struct Case {
        std::string node;
        std::string kind;
    };
    const std::vector<Case> cases = {
        {pts, ptsKind},
        {"/etc/passwd", "a regular file"},
        {fifo, "a FIFO"},
        {folder, "a directory"},
        {link, "a character device 1:3"},
        {"/proc/self/fd/0", "a character device 1:3"},  // the service's stdin: /dev/null
    };
    for (const Case& c : cases) {
        // Without the testbed's preload, which would look for the node in the testbed.
        const Result r =
            RunProgram({"env", "-u", "LD_PRELOAD", USBBRIDGED_PATH, "--board", "i2c:" + c.node});
        EXPECT_EQ(r.nExit, 1) << c.node;
        EXPECT_NE(r.strErr.find(" is not an I2C adapter: "), std::string::npos) << r.strErr;
    }
    int errFd = -1;
    const pid_t pid = StartLeader(&errFd);
    std::string log;
    ASSERT_TRUE(ReadUntil(errFd, &log, "serving 0 board(s)")) << log;
    for (const Case& c : cases) {
        const Result r = Admin({"add", "i2c:" + c.node});
        EXPECT_EQ(r.nExit, 1) << c.node;
        EXPECT_NE(r.strErr.find(c.node + " is not an I2C adapter: " + c.kind +
                                ", where an i2c-dev node is a character device of major 89"),
                  std::string::npos)
            << r.strErr;
    }
    ::close(master);  // a terminal the service had opened would hang up now
    EXPECT_EQ(Admin({"list"}).nExit, 0);
    EXPECT_EQ(TerminalOf(pid), 0);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(errFd);
    std::filesystem::remove_all(folder);
}

// A member of the served group uses the boards but adds no adapter: the service
// would open it with its own rights. Root and the service's own user add them.
TEST(I2cSelection, OnlyRootAndTheServiceUserAddAdapters) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a member of another uid";
    Selected();
    constexpr uid_t MEMBER = 65534;
    constexpr gid_t GROUP = 65534;
    Daemon daemon({"default"}, {"--allow-group", std::to_string(GROUP)});
    ASSERT_TRUE(daemon.WaitFor("serving 1 board(s)")) << daemon.Err();
    // A copy the member may run, wherever the build tree is.
    char folder[] = "/tmp/i2c-member-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string program = std::string(folder) + "/usbbridged";
    std::filesystem::copy_file(USBBRIDGED_PATH, program);
    ASSERT_EQ(::chmod(folder, 0755), 0);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    const auto asMember = [&](const std::string& devices) {
        int err[2];
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(err[1], 2);
            if (::setgroups(1, &GROUP) != 0 || ::setgid(GROUP) != 0 || ::setuid(MEMBER) != 0)
                ::_exit(126);
            ::execl(program.c_str(), program.c_str(), "--admin", "add", devices.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(err[1]);
        std::string text;
        ReadUntil(err[0], &text, "\n");
        ::close(err[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, text);
    };
    const auto refused = asMember("i2c:/dev/i2c-2");
    EXPECT_EQ(refused.first, 1);
    EXPECT_NE(refused.second.find("only root and the service's own user add I2C adapter boards"),
              std::string::npos)
        << refused.second;
    EXPECT_EQ(asMember("i2c:/etc/passwd").first, 1);
    EXPECT_EQ(asMember("regs:0x21").first, 0);
    const Result root = Admin({"add", "i2c:/dev/i2c-2"});
    EXPECT_EQ(root.nExit, 0) << root.strErr;
    std::filesystem::remove_all(folder);
}

// The checks and the open, against a node system of the test's own: the flags of the
// open, and a descriptor that is not the file checked (a link changed between the
// check and the open) refused and closed.
class FakeNodes final : public service::i2c::NodeSystem {
public:
    bool ListClass(std::vector<std::string>*) override { return false; }
    std::string ReadClassFile(const std::string&) override { return {}; }
    int Stat(const std::string&, struct stat* p) override {
        *p = {};
        p->st_mode = S_IFCHR | 0660;
        p->st_rdev = makedev(89, 5);
        p->st_dev = 7;
        p->st_ino = 100;
        return 0;
    }
    int Open(const std::string&, int flags) override {
        nFlags = flags;
        nFd = ::eventfd(0, EFD_CLOEXEC);
        return nFd;
    }
    int FileStat(int, struct stat* p) override {
        Stat("", p);
        p->st_ino = nOpenedInode;
        return 0;
    }
    int Functions(int, unsigned long*) override { return ENOTTY; }
    void Close(int fd) override {
        bClosed = fd == nFd;
        ::close(fd);
    }
    int nFlags = 0;
    int nFd = -1;
    bool bClosed = false;
    ino_t nOpenedInode = 100;
};

TEST(I2cNodeChecks, TheOpenIsHeldAgainstTheFileChecked) {
    FakeNodes fake;
    service::i2c::SetNodeSystem(&fake);
    service::i2c::NodeId id;
    std::string error;
    ASSERT_TRUE(service::i2c::CheckNode("/dev/i2c-5", &id, &error)) << error;
    const int fd = service::i2c::OpenNode("/dev/i2c-5", id, &error);
    EXPECT_GE(fd, 0) << error;
    EXPECT_EQ(fake.nFlags, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    fake.nOpenedInode = 101;
    EXPECT_EQ(service::i2c::OpenNode("/dev/i2c-5", id, &error), -1);
    EXPECT_EQ(error, "it changed while it was opened; not served");
    EXPECT_TRUE(fake.bClosed);
    service::i2c::SetNodeSystem(nullptr);
}

}  // namespace
}  // namespace usbbridge::test

int main(int argc, char** argv) {
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) != 0) std::perror("unshare");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
