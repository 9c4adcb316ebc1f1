// The bus stream (admin command watch): every session's messages on a board with
// their outcome, a watcher that does not read losing messages but never holding up a
// board, and who may watch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "raw_client.h"
#include "service/server.h"

namespace usbbridge::test {
namespace {

class BusStream : public ::testing::Test {
protected:
    void Start(const std::string& boards) {
        static std::atomic<int> counter{0};
        m_strPrefix = "@ubwatch-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        service::ServerOptions options;
        options.strPrefix = m_strPrefix;
        std::string error;
        ASSERT_TRUE(service::ParseBoardList(boards, &options.boards, &error)) << error;
        m_pServer = service::Server::Start(options, &error);
        ASSERT_NE(m_pServer, nullptr) << error;
    }
    std::string Board(int n) const { return m_strPrefix + "/board/SIM000" + std::to_string(n); }
    // A connection that watches (every board when strBoard is empty); -1 after a
    // refusal, which *pReply then holds.
    int Watch(const std::string& strBoard, std::string* pReply) {
        const int fd = ConnectTo(m_pServer->AdminAddress());
        EXPECT_GE(fd, 0);
        const std::string line = strBoard.empty() ? "watch" : "watch " + strBoard;
        Bytes reply;
        EXPECT_TRUE(Exchange(fd, Bytes(line.begin(), line.end()), &reply));
        *pReply = std::string(reply.begin(), reply.end());
        if (pReply->rfind("ok ", 0) == 0) return fd;
        ::close(fd);
        return -1;
    }
    // The stream's next line (its messages hold whole lines).
    std::string NextLine(int fd) {
        while (m_pending.find('\n') == std::string::npos) {
            Bytes message;
            if (Receive(fd, &message) <= 0) return {};
            m_pending.append(message.begin(), message.end());
        }
        const std::size_t end = m_pending.find('\n');
        std::string line = m_pending.substr(0, end);
        m_pending.erase(0, end + 1);
        return line;
    }
    // A register write of data to slave at sub-address sub; the status byte of its
    // reply (0: done), or -1 when the board did not answer.
    static int RegisterWrite(int fd, std::uint8_t slave, std::uint8_t sub, const Bytes& data) {
        const Bytes head{0x12,
                         slave,
                         sub,
                         0x00,
                         static_cast<std::uint8_t>(data.size()),
                         static_cast<std::uint8_t>(data.size() >> 8),
                         0x90,
                         0x01};
        Bytes frame(head.size() + data.size());
        std::copy(head.begin(), head.end(), frame.begin());
        std::copy(data.begin(), data.end(), frame.begin() + static_cast<long>(head.size()));
        Bytes reply;
        if (!Exchange(fd, WriteRequest(frame), &reply) || reply.size() < 2 || reply[1] != 0)
            return -1;
        if (!Exchange(fd, ReadRequest(1), &reply) || reply.size() != 3) return -1;
        return reply[2];
    }
    // The words of a line, with its time (the third word) left out.
    static std::string WithoutTime(const std::string& line) {
        std::istringstream words(line);
        std::string s, w;
        for (int i = 0; words >> w; ++i)
            if (i != 2) s += (s.empty() ? "" : " ") + w;
        return s;
    }

    std::string m_strPrefix;
    std::unique_ptr<service::Server> m_pServer;
    std::string m_pending;
};

TEST_F(BusStream, AnotherSessionsWritesAppearWithTheirOutcome) {
    Start("regs:0x4a");
    std::string reply;
    const int watcher = Watch("", &reply);
    ASSERT_GE(watcher, 0) << reply;
    EXPECT_EQ(reply, "ok watching every board");
    const int board = ConnectTo(Board(1));  // a session of its own, as another program's
    ASSERT_GE(board, 0);
    EXPECT_EQ(RegisterWrite(board, 0x4a, 0x10, {0xab, 0xcd}), 0);
    EXPECT_EQ(RegisterWrite(board, 0x33, 0x00, {0x01}), 3);  // nothing at 0x33
    EXPECT_EQ(WithoutTime(NextLine(watcher)), "message SIM0001 0x4a w ack 3 10abcd");
    EXPECT_EQ(WithoutTime(NextLine(watcher)), "message SIM0001 0x33 w nack 0 - not acknowledged");
    ::close(board);
    ::close(watcher);
}

TEST_F(BusStream, AWatcherOfOneBoardGetsThatBoardsMessagesOnly) {
    Start("regs:0x4a;regs:0x4a");
    std::string reply;
    const int watcher = Watch("SIM0002", &reply);
    ASSERT_GE(watcher, 0) << reply;
    EXPECT_EQ(reply, "ok watching SIM0002");
    const int first = ConnectTo(Board(1));
    const int second = ConnectTo(Board(2));
    EXPECT_EQ(RegisterWrite(first, 0x4a, 0x00, {0x11}), 0);
    EXPECT_EQ(RegisterWrite(second, 0x4a, 0x00, {0x22}), 0);
    EXPECT_EQ(WithoutTime(NextLine(watcher)), "message SIM0002 0x4a w ack 2 0022");
    ::close(first);
    ::close(second);
    ::close(watcher);
    EXPECT_LT(Watch("SIM0009", &reply), 0);
    EXPECT_EQ(reply.rfind("error ", 0), 0u) << reply;
}

// The watcher reads nothing while the board runs: every write is carried out, and
// what did not fit is counted, so that what arrives and what was dropped add up to
// every message.
TEST_F(BusStream, AWatcherThatDoesNotReadDropsAndTheBoardGoesOn) {
    Start("regs:0x4a");
    std::string reply;
    const int watcher = Watch("", &reply);
    ASSERT_GE(watcher, 0) << reply;
    const int board = ConnectTo(Board(1));
    constexpr int WRITES = 12000;
    const Bytes data(200, 0x5a);
    int nDone = 0;
    for (int i = 0; i < WRITES; ++i) nDone += RegisterWrite(board, 0x4a, 0x00, data) == 0;
    EXPECT_EQ(nDone, WRITES);
    ::close(board);
    long nMessages = 0, nDropped = 0;
    while (nMessages + nDropped < WRITES) {
        const std::string line = NextLine(watcher);
        ASSERT_FALSE(line.empty()) << nMessages << " messages, " << nDropped << " dropped";
        if (line.rfind("dropped ", 0) == 0)
            nDropped += std::stol(line.substr(8));
        else
            ++nMessages;
    }
    EXPECT_EQ(nMessages + nDropped, WRITES);
    EXPECT_GT(nDropped, 0);
    EXPECT_GT(nMessages, 0);
    ::close(watcher);
}

TEST_F(BusStream, OnlyRootAndTheServicesUserWatch) {
    Start("regs:0x4a");
    std::shared_ptr<capture::BusStream::Watcher> pWatcher;
    // A member of the served group is not privileged.
    EXPECT_EQ(m_pServer->AdminCommand("watch", false, &pWatcher),
              "error only root and the service's own user watch the bus: its stream carries "
              "every user's data");
    EXPECT_EQ(pWatcher, nullptr);
    EXPECT_EQ(m_pServer->AdminCommand("watch", true), "error watch needs a connection of its own");
}

TEST_F(BusStream, TheWatchersAreBounded) {
    Start("none");
    std::vector<int> watchers;
    std::string reply;
    for (std::size_t i = 0; i < capture::BusStream::MAX_WATCHERS; ++i) {
        watchers.push_back(Watch("", &reply));
        ASSERT_GE(watchers.back(), 0) << reply;
    }
    EXPECT_LT(Watch("", &reply), 0);
    EXPECT_EQ(reply, "error 8 watchers watch the bus already; one must close first");
    ::close(watchers.back());
    watchers.pop_back();
    // The closed one's place is given back once its connection has ended.
    int fd = -1;
    EXPECT_TRUE(WaitUntil([&] { return (fd = Watch("", &reply)) >= 0; })) << reply;
    watchers.push_back(fd);
    for (int w : watchers) ::close(w);
}

}  // namespace
}  // namespace usbbridge::test
