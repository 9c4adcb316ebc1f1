// The Linux platform's discovery against a fake service on the real service address:
// one ENUMERATE per snapshot, the list taken only when every byte of it is right, and
// only from a service of root or of this user; the protocol version behind the
// request, a service that knows none asked again, and the address under the prefix
// of USBBRIDGE_NAMESPACE.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "device/contract.h"
#include "device/platform.h"
#include "fake_service.h"

namespace usbbridge::e2e {
namespace {

// Starts a FakeService, gives it a raw list reply, and checks what OpenDeviceSet makes of it: the
// handle, the error code, the paths read back through GetInterfacePath and the ENUMERATE requests
// the fake recorded. The fake and its reply must be in place before OpenDeviceSet, since the list
// is fetched there and later lookups read the stored copy. Small helpers assemble replies byte by
// byte, and tables of such replies feed the parameterized tests. A set that was opened is closed
// by the test that opened it.
IPlatform& Platform() { return SystemPlatform(); }

// The opcode 0x10 and the 16 bytes of the interface GUID, its first three fields in little-endian
// order: 17 bytes in all.
const Bytes ENUMERATE_BRIDGE_CLASS = {0x10, 0x81, 0x45, 0xa1, 0xd3, 0xda, 0xfd, 0x02, 0x44,
                                      0xb5, 0xf9, 0x83, 0x73, 0xeb, 0xc5, 0x4d, 0xdb};
// The same with the client's protocol version, 1, behind it.
const Bytes ENUMERATE_VERSIONED = [] {
    // Copies a constant defined above it in the same file, which is therefore initialized first;
    // the order of the two must stay.
    Bytes b = ENUMERATE_BRIDGE_CLASS;
    b.push_back(1);
    b.push_back(0);
    return b;
}();

std::string PathAt(DeviceSetHandle hSet, std::uint32_t nIndex) {
    // 128 bytes hold the longest accepted path, 100 characters, and its NUL. An error gives an
    // empty string, which no valid path can equal.
    char path[128];
    return Platform().GetInterfacePath(hSet, nIndex, path, sizeof(path)) == 0 ? path : "";
}

TEST(DiscoveryTest, OneEnumerateIsOneSnapshotInTheServiceOrder) {
    FakeService service(3);
    ASSERT_EQ(service.Error(), "");
    // Starts at a nonzero value so that the check for 0 proves that success writes the error code
    // too.
    std::uint32_t dwError = 99;
    DeviceSetHandle hSet = Platform().OpenDeviceSet(BRIDGE_INTERFACE_GUID, &dwError);
    ASSERT_NE(hSet, nullptr);
    EXPECT_EQ(dwError, 0u);
    ASSERT_EQ(service.Enumerations().size(), 1u);
    EXPECT_EQ(service.Enumerations()[0], ENUMERATE_VERSIONED);

    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(PathAt(hSet, i), service.BoardPaths()[i]);
    char path[128];
    // Three boards have indexes 0 to 2, so 3 is the first one past the end. 0xffffffff is tried as
    // well because adding 1 to it wraps to 0 and could slip past a bounds check.
    EXPECT_EQ(Platform().GetInterfacePath(hSet, 3, path, sizeof(path)), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(Platform().GetInterfacePath(hSet, 0xffffffff, path, sizeof(path)),
              ERROR_NO_MORE_ITEMS);

    // The buffer must hold the path and its NUL.
    const std::string& first = service.BoardPaths()[0];
    // The filler shows that a lookup with too small a buffer writes nothing to it, not even part
    // of the path.
    std::memset(path, 'z', sizeof(path));
    // A buffer of exactly the path's length lacks one byte for the NUL; one byte more is enough.
    EXPECT_EQ(Platform().GetInterfacePath(hSet, 0, path, first.size()), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(path[0], 'z');
    EXPECT_EQ(Platform().GetInterfacePath(hSet, 0, path, first.size() + 1), 0u);
    EXPECT_EQ(std::string(path), first);
    EXPECT_EQ(Platform().GetInterfacePath(nullptr, 0, path, sizeof(path)), ERROR_INVALID_PARAMETER);

    // The snapshot does not follow the service: it is what the one reply listed.
    service.SetEnumerateReply(EnumerateReply({}));
    // The service would now list no boards, yet the last path of the old list is still there.
    EXPECT_EQ(PathAt(hSet, 2), service.BoardPaths()[2]);
    Platform().CloseDeviceSet(hSet);
    // Still one request: neither the lookups nor the close went back to the service.
    EXPECT_EQ(service.Enumerations().size(), 1u);
}

TEST(DiscoveryTest, TheClassGivenIsTheClassAskedFor) {
    FakeService service(0);
    ASSERT_EQ(service.Error(), "");
    // The byte values are all different, so a misplaced one is visible: 0x01020304 goes out as 4,
    // 3, 2, 1, then 6, 5 and 8, 7, while the last eight bytes keep their order. The protocol
    // version 1, 0 follows.
    const BridgeGuid other = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    std::uint32_t dwError = 99;
    DeviceSetHandle hSet = Platform().OpenDeviceSet(other, &dwError);
    ASSERT_NE(hSet, nullptr);
    char path[128];
    // A service with no boards still gives a valid set; it is the first lookup that reports the
    // end.
    EXPECT_EQ(Platform().GetInterfacePath(hSet, 0, path, sizeof(path)), ERROR_NO_MORE_ITEMS);
    Platform().CloseDeviceSet(hSet);
    EXPECT_EQ(service.Enumerations().at(0),
              (Bytes{0x10, 4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16, 1, 0}));
}

TEST(DiscoveryTest, NoServiceListeningIsAFailedSet) {
    std::uint32_t dwError = 0;
    // Holds as long as nothing else in this network namespace listens at the default address.
    EXPECT_EQ(Platform().OpenDeviceSet(BRIDGE_INTERFACE_GUID, &dwError), nullptr);
    EXPECT_NE(dwError, 0u);
}

// Builds the six bytes before the paths: opcode, result and a little-endian count. Header(0, 2) is
// 10 00 02 00 00 00 in hex. The count is not checked against any paths, so the tables can make it
// lie.
Bytes Header(std::uint8_t result, std::uint32_t count) {
    return {0x10,
            result,
            static_cast<std::uint8_t>(count),
            static_cast<std::uint8_t>(count >> 8),
            static_cast<std::uint8_t>(count >> 16),
            static_cast<std::uint8_t>(count >> 24)};
}

Bytes Cat(Bytes a, const std::string& text) {
    // Copies by the string's size, not up to its first NUL, so the terminators inside the text
    // reach the reply.
    a.insert(a.end(), text.begin(), text.end());
    return a;
}

struct BadList {
    const char* what;
    Bytes reply;
};

class BadListTest : public ::testing::TestWithParam<BadList> {};

TEST_P(BadListTest, GivesNoSet) {
    FakeService service(0);
    ASSERT_EQ(service.Error(), "");
    service.SetEnumerateReply(GetParam().reply);
    std::uint32_t dwError = 0;
    DeviceSetHandle hSet = Platform().OpenDeviceSet(BRIDGE_INTERFACE_GUID, &dwError);
    EXPECT_EQ(hSet, nullptr);
    EXPECT_NE(dwError, 0u);
    // Reached with a handle only when the test has already failed; closing it keeps the set from
    // leaking.
    if (hSet != nullptr) Platform().CloseDeviceSet(hSet);
}

// Built from a count and a character because the literal "\0" would turn into an empty string.
const std::string A(1, '\0');  // the NUL behind a path

// The count, the paths and the end of the message must agree. CountBelowPaths leaves three bytes
// over and TrailingByte one, neither of them the two bytes of a version. HugeCount announces
// 4294967295 paths with one present, so the count cannot be relied on before the bytes are seen.
// PathOf101 is the '@' and 100 more characters.
INSTANTIATE_TEST_SUITE_P(
    Replies, BadListTest,
    ::testing::Values(
        BadList{"Failed", Header(1, 0)}, BadList{"FailedWithPaths", Cat(Header(1, 1), "@b" + A)},
        BadList{"ResultTwo", Cat(Header(2, 1), "@b" + A)},
        BadList{"WrongOpcode", Cat({0x01, 0x00, 0x01, 0x00, 0x00, 0x00}, "@b" + A)},
        BadList{"HeaderTooShort", {0x10, 0x00, 0x00, 0x00, 0x00}}, BadList{"EmptyMessage", {}},
        BadList{"CountAbovePaths", Cat(Header(0, 2), "@b" + A)},
        BadList{"CountBelowPaths", Cat(Header(0, 1), "@b" + A + "@c" + A)},
        BadList{"TrailingByte", Cat(Header(0, 1), "@b" + A + "x")},
        BadList{"HugeCount", Cat(Header(0, 0xffffffff), "@b" + A)},
        BadList{"LastPathWithoutNul", Cat(Header(0, 1), "@b")},
        BadList{"PathWithoutAt", Cat(Header(0, 1), "board" + A)},
        BadList{"EmptyPath", Cat(Header(0, 1), A)}, BadList{"AtAlone", Cat(Header(0, 1), "@" + A)},
        BadList{"PathOf101", Cat(Header(0, 1), "@" + std::string(100, 'p') + A)},
        BadList{"ControlCharacter", Cat(Header(0, 1), "@b\n" + A)},
        BadList{"NotAscii", Cat(Header(0, 1), "@b\xc3\xa9" + A)}),
    [](const ::testing::TestParamInfo<BadList>& p) { return p.param.what; });

Bytes Join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// How each kind of service answers the versioned request, and what the client makes of
// it: a service of no version is asked again with the contract's 17 bytes, one of
// another version is told from a broken one.
struct VersionCase {
    const char* what;
    // What the fake does with a request longer than the 17 bytes: answer it, fail it or close the
    // connection.
    FakeService::LongerRequest longer;
    Bytes reply;
    std::uint32_t dwError;  // 0: the list is taken
    // 2 when the client has to ask again without its version, otherwise 1.
    std::size_t nEnumerations;
};

class VersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionTest, TellsThePeers) {
    FakeService service(0);
    ASSERT_EQ(service.Error(), "");
    service.SetLongerRequest(GetParam().longer);
    service.SetEnumerateReply(GetParam().reply);
    std::uint32_t dwError = 99;
    DeviceSetHandle hSet = Platform().OpenDeviceSet(BRIDGE_INTERFACE_GUID, &dwError);
    EXPECT_EQ(dwError, GetParam().dwError);
    // A handle and an error exclude each other: there is a set exactly when the code is 0.
    EXPECT_EQ(hSet != nullptr, GetParam().dwError == 0);
    if (hSet != nullptr) {
        // The accepted cases all carry the same list with the single path "@b".
        EXPECT_EQ(PathAt(hSet, 0), "@b");
        Platform().CloseDeviceSet(hSet);
    }
    const auto asked = service.Enumerations();
    // Stops the test on a wrong count, so that asked[0] is not read from an empty list.
    ASSERT_EQ(asked.size(), GetParam().nEnumerations);
    EXPECT_EQ(asked[0], ENUMERATE_VERSIONED);
    if (asked.size() == 2) {
        EXPECT_EQ(asked[1], ENUMERATE_BRIDGE_CLASS);
    }
}

using Longer = FakeService::LongerRequest;
const Bytes LIST_B = Cat(Header(0, 1), "@b" + A);
// A refusal: reason 1, peer uid 1000, service uid 0, group 998 "usbbridge".
const Bytes REFUSAL = Cat({0x7f, 1, 0xe8, 3, 0, 0, 0, 0, 0, 0, 0xe6, 3, 0, 0}, "usbbridge" + A);

// Two bytes behind the list are the service's version. 1 is taken, and 2 or 0 gives 1306 even when
// the reply itself is a failure. A list with no version is accepted at once. Fail and Close lead
// to the second, shorter request. A single version byte or a refusal without its final NUL counts
// as malformed and gives 13, while a complete refusal gives 5.
INSTANTIATE_TEST_SUITE_P(
    Peers, VersionTest,
    ::testing::Values(
        VersionCase{"SameVersion", Longer::Answer, Join(LIST_B, {1, 0}), 0, 1},
        VersionCase{"NoVersionButAnswers", Longer::Answer, LIST_B, 0, 1},
        VersionCase{"NoVersionFailsTheLongerRequest", Longer::Fail, LIST_B, 0, 2},
        VersionCase{"NoVersionClosesOnTheLongerRequest", Longer::Close, LIST_B, 0, 2},
        VersionCase{"NewerVersionListing", Longer::Answer, Join(LIST_B, {2, 0}), 1306, 1},
        VersionCase{"NewerVersionRefusing", Longer::Answer, Join(Header(1, 0), {2, 0}), 1306, 1},
        VersionCase{"OlderVersionRefusing", Longer::Answer, Join(Header(1, 0), {0, 0}), 1306, 1},
        VersionCase{"VersionCutShort", Longer::Answer, Join(LIST_B, {1}), 13, 1},
        VersionCase{"RefusedInWords", Longer::Answer, REFUSAL, 5, 1},
        VersionCase{"RefusalWithoutItsNul", Longer::Answer,
                    Bytes(REFUSAL.begin(), REFUSAL.end() - 1), 13, 1}),
    [](const ::testing::TestParamInfo<VersionCase>& p) { return p.param.what; });

// Sets USBBRIDGE_NAMESPACE for one test.
class NamespaceVariable {
public:
    // The last argument makes setenv replace a value that is already there.
    explicit NamespaceVariable(const char* pszValue) { setenv("USBBRIDGE_NAMESPACE", pszValue, 1); }
    // Runs on an early return from an ASSERT as well, so the setting does not reach the next test.
    ~NamespaceVariable() { unsetenv("USBBRIDGE_NAMESPACE"); }
};

TEST(DiscoveryTest, TheNamespaceVariableNamesTheService) {
    // The process id keeps test programs running at the same time from using the same address.
    const std::string prefix = "@usbbridge-e2e-ns-" + std::to_string(getpid());
    // Gets the prefix as an argument before the variable is set, so it is the client alone that
    // has to read the environment.
    FakeService elsewhere(1, true, prefix);
    ASSERT_EQ(elsewhere.Error(), "");
    NamespaceVariable variable(prefix.c_str());
    std::uint32_t dwError = 99;
    DeviceSetHandle hSet = Platform().OpenDeviceSet(BRIDGE_INTERFACE_GUID, &dwError);
    ASSERT_NE(hSet, nullptr);
    EXPECT_EQ(PathAt(hSet, 0), elsewhere.BoardPaths()[0]);
    Platform().CloseDeviceSet(hSet);
    EXPECT_EQ(elsewhere.Enumerations().size(), 1u);
}

TEST(DiscoveryTest, AMalformedNamespaceFindsNothingAndNeverTheDefault) {
    FakeService installed(1);  // at the default address
    ASSERT_EQ(installed.Error(), "");
    // No '@', nothing behind it, a space, a character outside ASCII, and a value whose characters
    // are all fine but which is too long.
    for (const char* pszBad : {"usbbridge", "@", "@with space", "@caf\xc3\xa9",
                               "@0123456789012345678901234567890123456789012345678901234567890"}) {
        SCOPED_TRACE(pszBad);
        // Scoped to one pass of the loop, so the variable is unset again before the next value.
        NamespaceVariable variable(pszBad);
        std::uint32_t dwError = 0;
        EXPECT_EQ(Platform().OpenDeviceSet(BRIDGE_INTERFACE_GUID, &dwError), nullptr);
        EXPECT_EQ(dwError, 10u);  // ERROR_BAD_ENVIRONMENT
    }
    // The default service was there to be found but received nothing, so a bad value does not fall
    // back to it.
    EXPECT_TRUE(installed.Enumerations().empty());
    // Empty is unset: the default.
    NamespaceVariable empty("");
    std::uint32_t dwError = 99;
    DeviceSetHandle hSet = Platform().OpenDeviceSet(BRIDGE_INTERFACE_GUID, &dwError);
    // Success here also shows that the failures in the loop were not due to a missing service.
    ASSERT_NE(hSet, nullptr);
    Platform().CloseDeviceSet(hSet);
}

TEST(DiscoveryTest, APathOfOneHundredCharactersIsTaken) {
    FakeService service(0);
    ASSERT_EQ(service.Error(), "");
    // The '@' and 99 characters make 100, the upper limit; the bad lists above hold one of 101.
    const std::string longest = "@" + std::string(99, 'p');
    // The short path behind the longest one checks that reading continues at the right byte.
    service.SetEnumerateReply(EnumerateReply({longest, "@b"}));
    std::uint32_t dwError = 99;
    DeviceSetHandle hSet = Platform().OpenDeviceSet(BRIDGE_INTERFACE_GUID, &dwError);
    ASSERT_NE(hSet, nullptr);
    EXPECT_EQ(PathAt(hSet, 0), longest);
    EXPECT_EQ(PathAt(hSet, 1), "@b");
    Platform().CloseDeviceSet(hSet);
}

struct Peer {
    const char* what;
    // Selects both the user the service runs as and the outcome the test expects.
    bool bOtherUser;
};

class PeerTest : public ::testing::TestWithParam<Peer> {};

// The service and its boards are trusted only when they run as root or as this user.
TEST_P(PeerTest, OnlyRootOrTheSameUserIsTrusted) {
    // Skips both cases, not just OtherUser. Beyond this line the effective uid is 0, so SameUser
    // means a service run by root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a service as another user";
    const uid_t uid = GetParam().bOtherUser ? NobodyUid() : geteuid();
    std::vector<std::string> boards;
    // A child process can take on another uid while the test keeps its own.
    const pid_t pid = StartServiceInChild(uid, 1, &boards);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(boards.size(), 1u);

    std::uint32_t dwError = 0;
    DeviceSetHandle hSet = Platform().OpenDeviceSet(BRIDGE_INTERFACE_GUID, &dwError);
    // Opens the board by its path without going through the set, so the check on board connections
    // is tested even when discovery has refused the service.
    const BridgeHandle hBoard = Platform().OpenDevice(boards[0].c_str());
    // Stopped before the checks, so a failing one cannot leave the child running. PathAt still
    // works afterwards because the set holds its own copy of the list.
    StopChild(pid);

    if (GetParam().bOtherUser) {
        EXPECT_EQ(hSet, nullptr);
        EXPECT_NE(dwError, 0u);
        EXPECT_EQ(hBoard, -1);
    } else {
        EXPECT_NE(hSet, nullptr);
        EXPECT_EQ(PathAt(hSet, 0), boards[0]);
        EXPECT_GE(hBoard, 0);
    }
    if (hSet != nullptr) Platform().CloseDeviceSet(hSet);
    if (hBoard >= 0) Platform().CloseDevice(hBoard);
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerTest,
                         ::testing::Values(Peer{"SameUser", false}, Peer{"OtherUser", true}),
                         [](const ::testing::TestParamInfo<Peer>& p) { return p.param.what; });

}  // namespace
}  // namespace usbbridge::e2e
