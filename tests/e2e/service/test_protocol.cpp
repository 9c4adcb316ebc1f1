// The service's side of the socket contract, through a minimal client written by
// hand. Each test serves under an address prefix of its own, never the fixed one.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.h"
#include "service/admin_client.h"
#include "service/server.h"
#include "wire/service_protocol.h"

namespace usbbridge::test {
namespace {

using service::AdminClient;

// Runs the service in the test's own process and talks to it over its sockets with raw request
// bytes, comparing replies byte for byte. Start must come first in a test: it picks the prefix
// from which Board and the admin client derive their addresses, and it creates the server the
// other helpers use. Requests go out through Ask on a connection the test opened, while m_admin
// holds, releases, adds and removes boards from the side. The server calls back into the fixture
// to log, so the log is shared between threads and guarded by a mutex.
class Protocol : public ::testing::Test {
protected:
    void Start(const std::string& boards, bool bAllowGroup = false, gid_t group = 0) {
        // The process id keeps parallel test processes apart and the counter keeps the Start calls
        // of one process apart, so prefixes end in -0, -1 and so on.
        static std::atomic<int> counter{0};
        m_strPrefix = "@ubtest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        service::ServerOptions options;
        options.strPrefix = m_strPrefix;
        options.bAllowGroup = bAllowGroup;
        options.group = group;
        options.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_logMutex);
            m_log.push_back(line);
        };
        std::string error;
        // A failed ASSERT leaves by a plain return, which is why Start returns void and hands its
        // results over in members.
        ASSERT_TRUE(service::ParseBoardList(boards, &options.boards, &error)) << error;
        // When a test calls Start again, the new server is up before the assignment destroys the
        // old one. Both exist for a moment, which works because their prefixes differ.
        m_pServer = service::Server::Start(options, &error);
        ASSERT_NE(m_pServer, nullptr) << error;
        m_admin = AdminClient(AdminClient::AddressFor(m_strPrefix));
    }
    std::string Board(int n) const {
        char serial[16];
        // Board numbers are padded to four digits: Board(1) ends in /board/SIM0001, 14 characters
        // and the terminator in a buffer of 16.
        std::snprintf(serial, sizeof(serial), "/board/SIM%04d", n);
        return m_strPrefix + serial;
    }
    // Opens a connection of its own for each call, so it also shows that the service still accepts
    // new clients.
    std::vector<std::string> Enumerate() {
        const int fd = ConnectTo(m_pServer->ServiceAddress());
        Bytes reply;
        std::vector<std::string> paths;
        EXPECT_TRUE(Exchange(fd, EnumerateRequest(), &reply));
        EXPECT_TRUE(ParseEnumerate(reply, &paths));
        ::close(fd);
        return paths;
    }
    // The lines the service logged so far.
    std::vector<std::string> Logged() {
        // The copy is made under the lock, so a caller can walk it while the service goes on
        // logging.
        std::lock_guard<std::mutex> lock(m_logMutex);
        return m_log;
    }
    // A failed exchange is recorded without stopping the test, and the caller's comparison then
    // runs on whatever the reply holds.
    Bytes Ask(int fd, const Bytes& request) {
        Bytes reply;
        EXPECT_TRUE(Exchange(fd, request, &reply));
        return reply;
    }

    std::string m_strPrefix;
    std::mutex m_logMutex;  // before the server: its threads log until it is gone
    std::vector<std::string> m_log;
    std::unique_ptr<service::Server> m_pServer;
    AdminClient m_admin;
};

// Appends a path and its terminating zero. Taking the bytes by value lets calls nest to build a
// list of several paths.
Bytes Concat(Bytes a, const std::string& s) {
    a.insert(a.end(), s.begin(), s.end());
    a.push_back(0);
    return a;
}

TEST_F(Protocol, EnumerateListsBoardsInStableOrder) {
    Start("default;none");
    const int fd = ConnectTo(m_pServer->ServiceAddress());
    ASSERT_GE(fd, 0);
    // Opcode 0x10, status 0, then the number of paths as four bytes, low byte first: 2 here.
    Bytes expected{0x10, 0x00, 0x02, 0x00, 0x00, 0x00};
    expected = Concat(Concat(expected, Board(1)), Board(2));
    EXPECT_EQ(Ask(fd, EnumerateRequest()), expected);
    Bytes wrongGuid = EnumerateRequest();
    // One flipped bit leaves the length right, so the refusal can only come from the content.
    wrongGuid[16] ^= 1;
    EXPECT_EQ(Ask(fd, wrongGuid), (Bytes{0x10, 0x01, 0, 0, 0, 0}));
    EXPECT_EQ(Ask(fd, Bytes{0x10}), (Bytes{0x10, 0x01, 0, 0, 0, 0}));
    ::close(fd);

    std::string error;
    ASSERT_TRUE(m_pServer->RemoveBoard("SIM0001", &error)) << error;
    EXPECT_EQ(Enumerate(), std::vector<std::string>{Board(2)});
    EXPECT_LT(ConnectTo(Board(1)), 0);  // the removed path refuses at once
    // Numbers are not reused: with SIM0001 removed, the new board becomes SIM0003 and is listed
    // after SIM0002.
    ASSERT_TRUE(m_admin.AddBoard("regs:0x20"));
    EXPECT_EQ(Enumerate(), (std::vector<std::string>{Board(2), Board(3)}));
}

// One exchange of each kind, byte for byte.
// The contract's request gets the contract's reply; one with the client's version
// behind it gets the service's version behind the reply, and no list for another one.
TEST_F(Protocol, EnumerateWithAVersionAnswersWithTheService) {
    Start("default;none");
    const int fd = ConnectTo(m_pServer->ServiceAddress());
    ASSERT_GE(fd, 0);
    const Bytes list =
        Concat(Concat(Bytes{0x10, 0x00, 0x02, 0x00, 0x00, 0x00}, Board(1)), Board(2));
    const auto join = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The version is two bytes, low byte first, so (1, 0) is 1 and (0, 1) is 256.
    const auto versioned = [&](std::uint8_t lo, std::uint8_t hi) {
        return join(EnumerateRequest(), Bytes{lo, hi});
    };
    EXPECT_EQ(Ask(fd, EnumerateRequest()), list);
    EXPECT_EQ(Ask(fd, versioned(1, 0)), join(list, Bytes{1, 0}));
    // An unsupported version gets status 1 and a count of 0, but the service's own version still
    // follows, so the client can tell what it met.
    EXPECT_EQ(Ask(fd, versioned(2, 0)), (Bytes{0x10, 0x01, 0, 0, 0, 0, 1, 0}));
    // 256 has a low byte of 0 and a high byte of 1, so this also covers the high byte of the
    // version.
    EXPECT_EQ(Ask(fd, versioned(0, 1)), (Bytes{0x10, 0x01, 0, 0, 0, 0, 1, 0}));
    // Three bytes behind the request fit neither accepted form, so the failure comes back without
    // a version.
    EXPECT_EQ(Ask(fd, join(versioned(1, 0), Bytes{0})), (Bytes{0x10, 0x01, 0, 0, 0, 0}));
    ::close(fd);
}

TEST_F(Protocol, BoardRequestsAreAnsweredByteForByte) {
    Start("regs:0x4a");
    const int fd = ConnectTo(Board(1));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Ask(fd, ReadRequest(16)), (Bytes{0x02, 0x00}));  // nothing waiting
    // The reply to a WRITE carries the number of bytes taken, low byte first: 0x0A for this frame
    // of ten bytes. The board's own answer to the frame waits for a READ.
    EXPECT_EQ(Ask(fd, WriteRequest({0x12, 0x4A, 0x10, 0x00, 0x02, 0x01, 0x90, 0x01, 0xAB, 0xCD})),
              (Bytes{0x01, 0x00, 0x0A, 0x00, 0x00, 0x00}));
    EXPECT_EQ(Ask(fd, ReadRequest(1)), (Bytes{0x02, 0x00, 0x00}));
    EXPECT_EQ(Ask(fd, WriteRequest({0x11, 0x4A, 0x10, 0x00, 0x02, 0x01, 0x90, 0x01})),
              (Bytes{0x01, 0x00, 0x08, 0x00, 0x00, 0x00}));
    // Must come before the READ that empties the queue: the second output byte, 3, is the length
    // of the waiting reply 00 AB CD.
    EXPECT_EQ(Ask(fd, IoctlRequest(0x80002008, 2)), (Bytes{0x03, 0x00, 0x00, 0x03}));
    // The length asked for is an upper bound: 513 returns the three bytes that are there.
    EXPECT_EQ(Ask(fd, ReadRequest(513)), (Bytes{0x02, 0x00, 0x00, 0xAB, 0xCD}));
    EXPECT_EQ(Ask(fd, IoctlRequest(0x80002008, 1)), (Bytes{0x03, 0x00, 0x00}));
    EXPECT_EQ(Ask(fd, IoctlRequest(0x80002004, 0)), (Bytes{0x03, 0x00}));
    EXPECT_EQ(Ask(fd, IoctlRequest(0x8000200C, 0, {0x01})), (Bytes{0x03, 0x00}));
    EXPECT_EQ(Ask(fd, WriteRequest({0x15, 0x07})), (Bytes{0x01, 0x00, 0x02, 0x00, 0x00, 0x00}));
    EXPECT_EQ(Ask(fd, ReadRequest(16)), (Bytes{0x02, 0x00}));  // settings frames get no reply
    ::close(fd);
}

TEST_F(Protocol, MalformedRequestsFailCleanly) {
    Start("default");
    const int fd = ConnectTo(Board(1));
    ASSERT_GE(fd, 0);
    Bytes readTooMuch = ReadRequest(0);
    // Overwrites the length behind the opcode with 65537, one above the limit, and keeps the
    // request's size valid.
    wire::PutU32(readTooMuch.data() + 1, 65537);
    const struct {
        const char* name;
        Bytes request;
        Bytes reply;
    } cases[] = {
        {"short READ", {0x02, 0x10}, {0x02, 0x01}},
        {"long READ", {0x02, 0x10, 0, 0, 0, 0}, {0x02, 0x01}},
        {"READ above 65536", readTooMuch, {0x02, 0x01}},
        {"short IOCTL", {0x03, 0x08, 0x20, 0x00}, {0x03, 0x01}},
        {"IOCTL output above 256", IoctlRequest(0x80002008, 257), {0x03, 0x01}},
        {"unknown control code", IoctlRequest(0x80002010, 2), {0x03, 0x01}},
        {"frame above 512 bytes", WriteRequest(Bytes(600, 0x12)), {0x01, 0x01, 0, 0, 0, 0}},
        {"WRITE above 65536 bytes", WriteRequest(Bytes(70000, 0x11)), {0x01, 0x01, 0, 0, 0, 0}},
        {"ENUMERATE on a board", EnumerateRequest(), {0x10, 0x01, 0, 0, 0, 0}},
        {"unknown opcode", {0x7F, 0x00}, {0x7F, 0x01}},
    };
    // The cases share one connection, so each also shows that the refusal before it left the
    // connection open. The opcode comes back even when it is unknown, and failed WRITE and
    // ENUMERATE replies keep their four count bytes, set to zero.
    for (const auto& c : cases) EXPECT_EQ(Ask(fd, c.request), c.reply) << c.name;
    EXPECT_EQ(Ask(fd, IoctlRequest(0x80002008, 2)), (Bytes{0x03, 0x00, 0x02, 0x00}));
    ::close(fd);
}

// Several connections to one board: each gets the replies to its own frames.
TEST_F(Protocol, ConnectionsToOneBoardKeepTheirReplies) {
    Start("regs:0x20");
    const int a = ConnectTo(Board(1));
    const int b = ConnectTo(Board(1));
    ASSERT_TRUE(a >= 0 && b >= 0);
    Ask(a, WriteRequest({0x12, 0x20, 0x00, 0x00, 0x02, 0x01, 0x90, 0x00, 0x0A, 0x0B}));
    // Connection a wrote 0A 0B from register 0; b reads one byte at register 1 and so expects 0B.
    // Both replies are pending before either is read, so a mix-up would show.
    Ask(b, WriteRequest({0x11, 0x20, 0x01, 0x00, 0x01, 0x01, 0x90, 0x00}));
    EXPECT_EQ(Ask(a, ReadRequest(16)), (Bytes{0x02, 0x00, 0x00}));
    EXPECT_EQ(Ask(b, ReadRequest(16)), (Bytes{0x02, 0x00, 0x00, 0x0B}));
    ::close(a);
    ::close(b);
}

TEST_F(Protocol, HeldReplyWaitsForReleaseAndRemovalEndsIt) {
    Start("default");
    const int fd = ConnectTo(Board(1));
    ASSERT_TRUE(m_admin.Hold("SIM0001", "write"));
    // The exchange blocks until the hold ends, so it needs a thread of its own while the test
    // drives the admin side.
    auto reply = std::async(std::launch::async, [&] {
        Bytes r;
        return Exchange(fd, WriteRequest({0x15, 0x01}), &r) ? r : Bytes{};
    });
    std::map<std::string, std::uint64_t> stats;
    // Waits until the service has counted the write. Without this the release could overtake the
    // request and the test would not exercise a held reply.
    ASSERT_TRUE(WaitUntil([&] { return m_admin.Stats("0", &stats) && stats["writes"] == 1; }));
    ASSERT_TRUE(m_admin.Release("0"));
    EXPECT_EQ(reply.get(), (Bytes{0x01, 0x00, 0x02, 0x00, 0x00, 0x00}));

    ASSERT_TRUE(m_admin.Hold("0"));
    auto lost = std::async(std::launch::async, [&] {
        Bytes r;
        return Exchange(fd, ReadRequest(4), &r);
    });
    ASSERT_TRUE(WaitUntil([&] { return m_admin.Stats("0", &stats) && stats["reads"] == 1; }));
    // There is no release here: removing the board must itself end the connection, which makes the
    // waiting exchange fail.
    ASSERT_TRUE(m_admin.RemoveBoard("0"));
    EXPECT_FALSE(lost.get());
    ::close(fd);
}

// A client that ends while its reply is held: its connection ends on the service's
// side too. A close or a shutdown of writing ends the hold at once (the reply still
// goes to a client that only stopped writing); an empty message ends the connection
// in its turn, after the reply before it, once that is released.
TEST_F(Protocol, HeldReplyEndsWithItsClient) {
    enum class End { Close, ShutdownWrite, EmptyMessage };
    for (const End end : {End::Close, End::ShutdownWrite, End::EmptyMessage}) {
        SCOPED_TRACE("end " + std::to_string(static_cast<int>(end)));
        // A fresh server per round starts the write count at zero again, so the wait for 1 below
        // holds in each round.
        Start("default");
        const int fd = ConnectTo(Board(1));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(m_admin.Hold("0", "write"));
        const Bytes request = WriteRequest({0x15, 0x01});
        // Sent without waiting for the reply, since the client has to end while that reply is
        // held.
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        std::map<std::string, std::uint64_t> stats;
        ASSERT_TRUE(WaitUntil([&] { return m_admin.Stats("0", &stats) && stats["writes"] == 1; }));
        Bytes reply;
        switch (end) {
            case End::Close:
                ::close(fd);
                break;
            case End::ShutdownWrite:
                ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
                break;
            case End::EmptyMessage:
                ASSERT_EQ(::send(fd, nullptr, 0, MSG_NOSIGNAL), 0);
                // Only this case needs a release; the other two ends lift the hold themselves.
                ASSERT_TRUE(m_admin.Release("0"));
                break;
        }
        if (end != End::Close) {
            EXPECT_EQ(Receive(fd, &reply), 6);
            EXPECT_EQ(reply, (Bytes{0x01, 0x00, 0x02, 0x00, 0x00, 0x00}));
            EXPECT_EQ(Receive(fd, &reply), 0);  // then the end of the connection
            ::close(fd);
        }
        // Polled because the service notices the end of a connection on its own time, not when the
        // client closes.
        EXPECT_TRUE(WaitUntil([&] { return m_pServer->Boards()[0].nConnections == 0; }));
    }
}

// A few thousand random and truncated messages, clients that vanish mid-request and
// many clients at once; a good client is served afterwards.
TEST_F(Protocol, SurvivesBadAndManyClients) {
    Start("default;default");
    const std::string addresses[] = {m_pServer->ServiceAddress(), Board(1), Board(2),
                                     m_pServer->AdminAddress()};
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int t = 0; t < 32; ++t) {
        clients.emplace_back([&, t] {
            // Seeding with the thread's number repeats each thread's random sequence from run to
            // run, though not how the threads interleave.
            std::mt19937 rng(t);
            const Bytes valid[] = {EnumerateRequest(), ReadRequest(513),
                                   IoctlRequest(0x80002008, 2),
                                   WriteRequest({0x11, 0x20, 0x00, 0x00, 0x04, 0x01, 0x90, 0x00})};
            for (int i = 0; i < 150; ++i) {
                const int fd = ConnectTo(addresses[rng() % 4]);
                if (fd < 0) continue;
                for (int k = 0; k < 3; ++k) {
                    Bytes m = valid[rng() % 4];
                    switch (rng() % 4) {
                        case 0:
                            m.resize(rng() % (m.size() + 1));
                            break;  // truncated
                        case 1:
                            for (auto& b : m) b = static_cast<std::uint8_t>(rng());
                            break;
                        case 2:
                            // Gives a length from 1 to 2000, cutting the message or padding it
                            // with one repeated byte.
                            m.resize(1 + rng() % 2000, static_cast<std::uint8_t>(rng()));
                            break;
                        default:
                            break;
                    }
                    // An empty message would end the connection instead of testing a request, and
                    // truncation can produce one.
                    if (m.empty()) m.push_back(static_cast<std::uint8_t>(rng()));
                    if (rng() % 5 == 0) {  // vanish without waiting for the reply
                        ::send(fd, m.data(), m.size(), MSG_NOSIGNAL);
                        break;
                    }
                    Bytes reply;
                    // Counts answered messages, not successful ones: a failure reply echoes the
                    // opcode too.
                    if (Exchange(fd, m, &reply) && !reply.empty() && reply[0] == m[0]) ++good;
                }
                ::close(fd);
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_GT(good.load(), 0);
    EXPECT_EQ(Enumerate(), (std::vector<std::string>{Board(1), Board(2)}));
    const int fd = ConnectTo(Board(2));
    ASSERT_GE(fd, 0);
    Ask(fd, WriteRequest({0x11, 0x20, 0x00, 0x00, 0x02, 0x01, 0x90, 0x00}));
    EXPECT_EQ(Ask(fd, ReadRequest(513)), (Bytes{0x02, 0x00, 0x00, 0x00, 0x00}));
    ::close(fd);
}

// Run as root: a child process of another user is refused on every address, unless
// it is in the group the service was told to serve (primary or supplementary).
TEST_F(Protocol, PeersOfOtherUsersAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    constexpr gid_t ALLOWED = 4242;
    Start("default", true, ALLOWED);
    const uid_t serviceUid = ::geteuid();
    // Runs one request as uid 65534 in a child and returns its exit code: 0 served, 1 refused with
    // the expected details, 2 identity not changed, 3 no connection or reply, 4 refused with other
    // details; -1 if the child did not exit normally.
    const auto asUser = [&](gid_t gid, std::vector<gid_t> groups, const std::string& address) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The groups must be set before the uid, because the child loses the right to change
            // them once it is no longer root. The child leaves through _exit so that it does not
            // run the parent's cleanup on its copy of the server.
            if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
                ::setuid(65534) != 0)
                ::_exit(2);
            const int fd = ConnectTo(address);
            Bytes reply;
            if (fd < 0 ||
                !ExchangeOrRefusal(fd,
                                   address == m_pServer->AdminAddress() ? Bytes{'l', 'i', 's', 't'}
                                   : address == m_pServer->ServiceAddress() ? EnumerateRequest()
                                                                            : ReadRequest(4),
                                   &reply))
                ::_exit(3);
            // Refused in words: reason 1, this uid, the service's, the group by number
            // (a group of no name) or by name.
            wire::Refusal refusal;
            // A reply that does not parse as a refusal counts as being served.
            if (!wire::GetRefusal(reply.data(), reply.size(), &refusal)) ::_exit(0);
            const bool bWords = refusal.reason == wire::REFUSED_USER && refusal.peerUid == 65534 &&
                                refusal.serviceUid == serviceUid && refusal.group == ALLOWED &&
                                refusal.szGroup[0] != '\0';
            ::_exit(bWords ? 1 : 4);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    for (const std::string& address :
         {m_pServer->ServiceAddress(), Board(1), m_pServer->AdminAddress()}) {
        // The three calls give the peer no matching group, the group as a supplementary one, and
        // the group as its primary one.
        EXPECT_EQ(asUser(65534, {}, address), 1) << address;
        EXPECT_EQ(asUser(65534, {ALLOWED}, address), 0) << address;
        EXPECT_EQ(asUser(ALLOWED, {}, address), 0) << address;
    }
    // The service's own line names the group the peer is not in (named by its number: 4242 has no
    // name here).
    const std::vector<std::string> log = Logged();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.find("uid 65534") != std::string::npos &&
               line.find("not in the group '4242'") != std::string::npos;
    })) << testing::PrintToString(log);
}

}  // namespace
}  // namespace usbbridge::test
