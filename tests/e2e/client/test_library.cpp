// The built libusbbridge.so, through its exported functions only, against a fake
// service on the real service address: discovery, the messages each transfer sends,
// and what a malformed, vanished, late or foreign service does to the host's calls.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "fake_service.h"
#include "usbbridge.h"

// Every sendmsg of the library resolves to this one (the executable's definition wins
// over libc's), so each test can check that no send could raise SIGPIPE: on this
// kernel a SOCK_SEQPACKET send to a closed peer fails with EPIPE without the signal,
// so surviving alone would not show a missing MSG_NOSIGNAL. The fake service uses
// send(), not sendmsg.
namespace {
std::atomic<int> g_nSendmsgCalls{0};
std::atomic<int> g_nSendmsgWithoutNoSignal{0};
}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t sendmsg(int fd, const struct msghdr* msg,
                                                                  int flags) {
    ++g_nSendmsgCalls;
    if ((flags & MSG_NOSIGNAL) == 0) ++g_nSendmsgWithoutNoSignal;
    return syscall(SYS_sendmsg, fd, msg, flags);
}

namespace usbbridge::e2e {
namespace {

class LibraryTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (int i = 0; i < USBBRIDGE_MAX_BOARDS; ++i) _ReleaseDevice(i);
        _SetLog(0, nullptr);
        EXPECT_EQ(g_nSendmsgWithoutNoSignal.load(), 0) << "a send without MSG_NOSIGNAL";
    }

    // Starts a service with nBoards boards and opens them all.
    std::unique_ptr<FakeService> StartAndOpen(int nBoards) {
        auto service = std::make_unique<FakeService>(nBoards);
        EXPECT_EQ(service->Error(), "");
        EXPECT_EQ(_Initialize(), nBoards > 0 ? 1 : 0);
        EXPECT_EQ(_GetInstanceCount(), nBoards);
        return service;
    }
};

const Bytes ENUMERATE_BRIDGE_CLASS = {0x10, 0x81, 0x45, 0xa1, 0xd3, 0xda, 0xfd, 0x02, 0x44,
                                      0xb5, 0xf9, 0x83, 0x73, 0xeb, 0xc5, 0x4d, 0xdb};
const Bytes GET_STATUS = {0x03, 0x08, 0x20, 0x00, 0x80, 0x02, 0x00, 0x00, 0x00};
const Bytes RESET = {0x03, 0x04, 0x20, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00};

TEST_F(LibraryTest, InitializeOpensTheBoardsIntoSlotsInTheServiceOrder) {
    auto service = StartAndOpen(3);
    ASSERT_EQ(service->Enumerations().size(), 1u);
    // The contract's request, with the client's protocol version behind it.
    Bytes versioned = ENUMERATE_BRIDGE_CLASS;
    versioned.insert(versioned.end(), {1, 0});
    EXPECT_EQ(service->Enumerations()[0], versioned);
    EXPECT_GE(_GetDeviceHandle(0), 0);
    EXPECT_EQ(_GetDeviceHandle(3), USBBRIDGE_NO_HANDLE);

    // Slot i talks to board i of the list.
    for (int slot = 0; slot < 3; ++slot) {
        const std::uint8_t frame[] = {static_cast<std::uint8_t>(0xa0 + slot)};
        EXPECT_EQ(_SendData(frame, 1, slot), 1);
    }
    const std::vector<Request> requests = service->Requests();
    ASSERT_EQ(requests.size(), 3u);
    for (int slot = 0; slot < 3; ++slot) {
        EXPECT_EQ(requests[slot].nBoard, slot);
        EXPECT_EQ(requests[slot].bytes, (Bytes{0x01, static_cast<std::uint8_t>(0xa0 + slot)}));
    }

    // Member index 3 does not exist; after slot 1 is released it is filled from member 1.
    EXPECT_EQ(_Initialize(), 0);
    EXPECT_EQ(_ReleaseDevice(1), 1);
    EXPECT_EQ(_Initialize(), 1);
    EXPECT_EQ(_GetInstanceCount(), 3);
    const std::uint8_t frame[] = {0xb1};
    EXPECT_EQ(_SendData(frame, 1, 1), 1);
    EXPECT_EQ(service->Requests().back().nBoard, 1);
    EXPECT_EQ(service->Enumerations().size(), 3u);
}

TEST_F(LibraryTest, NoServiceOrABadListOpensNothing) {
    EXPECT_EQ(_Initialize(), 0);
    FakeService service(2);
    ASSERT_EQ(service.Error(), "");
    service.SetEnumerateReply({0x10, 0x00, 0x03, 0x00, 0x00, 0x00});  // three paths promised
    EXPECT_EQ(_Initialize(), 0);
    EXPECT_EQ(_GetInstanceCount(), 0);
}

TEST_F(LibraryTest, TransfersAndDriverRequestsAreOneMessageEachWay) {
    auto service = StartAndOpen(1);
    std::deque<Bytes> replies = {
        {0x01, 0x00, 0x08, 0x00, 0x00, 0x00},  // the write takes all 8 bytes
        {0x02, 0x00, 0x00, 0x3c, 0x05},        // the read finds a 3-byte reply
        {0x03, 0x00, 0x00, 0x00},              // its probe (a short read): nothing flagged
        {0x01, 0x00, 0x07, 0x00, 0x00, 0x00},  // a short write: 7 of 8
        {0x03, 0x00, 0x05, 0x00},              // its status probe: IRP status 5
        {0x03, 0x00, 0x00, 0x00},              // the reset's firmware state query
        {0x03, 0x00}};                         // the reset request
    service->SetHandler([&replies](const Request& r) {
        if (replies.empty()) return Reply(SuccessReply(r.bytes));
        Bytes next = replies.front();
        replies.pop_front();
        return Reply(next);
    });
    const int nSendsBefore = g_nSendmsgCalls.load();

    const std::uint8_t frame[] = {0x11, 0x50, 0x20, 0x00, 0x02, 0x00, 0x02, 0x00};
    EXPECT_EQ(_SendData(frame, 8, 0), 8);
    std::uint8_t reply[513] = {};
    EXPECT_EQ(_ReceiveData(reply, 513, 0), 3);
    EXPECT_EQ(Bytes(reply, reply + 3), (Bytes{0x00, 0x3c, 0x05}));
    EXPECT_EQ(_SendData(frame, 8, 0), 7);
    EXPECT_EQ(_GetIRPStatus(0), 5);
    EXPECT_EQ(_ResetUSBFirmware(0), 1);

    Bytes write = {0x01};
    write.insert(write.end(), frame, frame + 8);
    const std::vector<Request> requests = service->Requests();
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_EQ(requests[0].bytes, write);
    EXPECT_EQ(requests[1].bytes, (Bytes{0x02, 0x01, 0x02, 0x00, 0x00}));
    EXPECT_EQ(requests[2].bytes, GET_STATUS);
    EXPECT_EQ(requests[3].bytes, write);
    EXPECT_EQ(requests[4].bytes, GET_STATUS);
    EXPECT_EQ(requests[5].bytes, GET_STATUS);
    EXPECT_EQ(requests[6].bytes, RESET);
    for (const Request& r : requests) EXPECT_EQ(r.nConnection, requests[0].nConnection);
    EXPECT_EQ(g_nSendmsgCalls.load() - nSendsBefore, 7);
}

struct Malformed {
    const char* what;
    bool bSend;
    Bytes reply;
};

// A malformed reply fails the call, and the handle with it: neither the status probe
// that follows nor any later call reaches the board again.
TEST_F(LibraryTest, AMalformedReplyFailsTheCallAndTheHandle) {
    const Malformed cases[] = {
        {"WriteWrongOpcode", true, {0x02, 0x00, 0x04, 0x00, 0x00, 0x00}},
        {"WriteCountAboveSent", true, {0x01, 0x00, 0x05, 0x00, 0x00, 0x00}},
        {"WriteTooShort", true, {0x01, 0x00}},
        {"ReadAboveAsked", false, {0x02, 0x00, 1, 2, 3, 4, 5}},
        {"ReadResultTwo", false, {0x02, 0x02, 1}},
    };
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.what);
        auto service = StartAndOpen(1);
        service->SetHandler([&c](const Request&) { return Reply(c.reply); });
        std::uint8_t buffer[4] = {0x11, 0x50, 0x20, 0x00};
        EXPECT_EQ(c.bSend ? _SendData(buffer, 4, 0) : _ReceiveData(buffer, 4, 0), -1);
        EXPECT_EQ(_SendData(buffer, 4, 0), -1);
        EXPECT_EQ(service->Requests().size(), 1u);
        EXPECT_EQ(_ReleaseDevice(0), 1);
    }
}

TEST_F(LibraryTest, AServiceThatVanishesMidCallFailsItAndTheHostGoesOn) {
    auto service = StartAndOpen(2);
    service->SetHandler([](const Request&) { return Vanish(); });
    const std::uint8_t frame[] = {0x11, 0x50, 0x20, 0x00, 0x01, 0x00, 0x01, 0x00};
    EXPECT_EQ(_SendData(frame, 8, 0), -1);
    EXPECT_EQ(_SendData(frame, 8, 0), -1);
    // The other board's connection went with the service: its peer is closed.
    std::uint8_t reply[8];
    EXPECT_EQ(_SendData(frame, 8, 1), -1);
    EXPECT_EQ(_ReceiveData(reply, 8, 1), -1);
    EXPECT_EQ(_ResetUSBFirmware(1), 1);  // its outcome is not looked at
    EXPECT_EQ(_Initialize(), 0);
    EXPECT_EQ(service->Requests().size(), 1u);
}

// The one test that waits out the reply bound (10 s).
TEST_F(LibraryTest, AReplyHeldPastTheBoundFailsTheCallAndTheHandleStaysDead) {
    auto service = StartAndOpen(1);
    service->SetHandler([](const Request&) { return Hold(); });
    const std::uint8_t frame[] = {0x11, 0x50, 0x20, 0x00, 0x01, 0x00, 0x01, 0x00};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(_SendData(frame, 8, 0), -1);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(9990));

    // The client shut the connection down: the service sees it end, and nothing more
    // (not the probe, not the next call) is sent on it.
    EXPECT_TRUE(service->WaitUntil([&] { return service->OpenBoardConnections() == 0; }));
    EXPECT_EQ(_SendData(frame, 8, 0), -1);
    std::uint8_t reply[8];
    EXPECT_EQ(_ReceiveData(reply, 8, 0), -1);
    EXPECT_EQ(service->Requests().size(), 1u);
}

struct PeerCase {
    const char* what;
    bool bOtherUser;
};

class LibraryPeerTest : public LibraryTest, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(LibraryPeerTest, OnlyAServiceOfRootOrThisUserIsUsed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a service as another user";
    std::vector<std::string> boards;
    const pid_t pid =
        StartServiceInChild(GetParam().bOtherUser ? NobodyUid() : geteuid(), 2, &boards);
    ASSERT_GT(pid, 0);
    const int nOpened = _Initialize();
    const int nCount = _GetInstanceCount();
    StopChild(pid);
    EXPECT_EQ(nOpened, GetParam().bOtherUser ? 0 : 1);
    EXPECT_EQ(nCount, GetParam().bOtherUser ? 0 : 2);
}

INSTANTIATE_TEST_SUITE_P(Peers, LibraryPeerTest,
                         ::testing::Values(PeerCase{"SameUser", false},
                                           PeerCase{"OtherUser", true}),
                         [](const ::testing::TestParamInfo<PeerCase>& p) { return p.param.what; });

std::string Contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Another process holding the log file (here: this test, through its own descriptor)
// makes the library skip its record rather than wait or mix text into the file.
TEST_F(LibraryTest, ALogRecordIsSkippedWhileAnotherOpenerHoldsTheFile) {
    char folder[] = "/tmp/usbbridge-e2e-log-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/log.txt";
    auto service = StartAndOpen(1);
    ASSERT_EQ(_SetLog(1, path.c_str()), 1);

    const int holder = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    const std::uint8_t frame[] = {0x12, 0x50, 0x10, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0xab};
    EXPECT_EQ(_SendData(frame, 10, 0), 10);
    EXPECT_EQ(Contents(path), "");
    close(holder);

    EXPECT_EQ(_SendData(frame, 10, 0), 10);
    const std::string text = Contents(path);
    EXPECT_EQ(text.rfind("Index", 0), 0u) << text;
    EXPECT_NE(text.find("\r\n0 "), std::string::npos) << text;  // numbering starts afresh
    EXPECT_NE(text.find("0x01 0xab "), std::string::npos) << text;
    std::error_code error;
    std::filesystem::remove_all(folder, error);
}

}  // namespace
}  // namespace usbbridge::e2e
