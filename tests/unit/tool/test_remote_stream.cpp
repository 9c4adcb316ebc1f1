// The stream of usbbridge remote: the greeting, frames read in any pieces, the
// ssh:// form and the words handed to the far shell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/remote_stream.h"

using namespace usbbridge;
using namespace usbbridge::tool::remote;

namespace {

// Checks the framing and address helpers of the remote link on buffers held in memory, with no ssh
// process started. The small builders make raw bytes, which the tests hand to GetGreeting or
// FrameReader in pieces, as a pipe would. Both readers must tell three cases apart: more bytes
// needed, a whole unit ready, and a stream that can't be right. The rest checks which URLs and
// dial targets are taken and how a word is quoted for a shell.
std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The length written and the bytes present are set apart, so a header can announce a body that
// isn't there. The length goes in after the fill, which would otherwise overwrite it.
std::vector<std::uint8_t> Frame(std::uint32_t nLength, std::size_t nBody, std::uint8_t fill) {
    std::vector<std::uint8_t> f(FRAME_HEADER + nBody, fill);
    wire::PutU32(f.data(), nLength);
    return f;
}

TEST(RemoteGreeting, ReadsBackWhateverPieceByPiece) {
    Greeting g;
    g.bConnected = true;
    g.strPrefix = "@usbbridge-lab";
    g.strText = "usbbridge 0.1.0";
    std::vector<std::uint8_t> frame = PutGreeting(g);
    frame.push_back(0x42);  // the first byte of what follows the greeting
    Greeting read;
    // The greeting ends one byte before the buffer does, so this tries each incomplete prefix, the
    // empty one included; 0 asks for more bytes.
    for (std::size_t n = 0; n < frame.size() - 1; ++n)
        ASSERT_EQ(GetGreeting(frame.data(), n, &read), 0) << n;
    // The result counts the greeting's bytes alone, so the caller knows where the 0x42 that
    // follows begins.
    ASSERT_EQ(GetGreeting(frame.data(), frame.size(), &read), static_cast<long>(frame.size() - 1));
    EXPECT_EQ(read.nStreamVersion, STREAM_VERSION);
    EXPECT_EQ(read.nProtocolVersion, wire::PROTOCOL_VERSION);
    EXPECT_TRUE(read.bConnected);
    EXPECT_EQ(read.strPrefix, g.strPrefix);
    EXPECT_EQ(read.strText, g.strText);
}

TEST(RemoteGreeting, AnythingElseIsToldAtOnce) {
    Greeting g;
    g.strPrefix = "@usbbridge";
    const std::vector<std::uint8_t> good = PutGreeting(g);
    std::vector<std::uint8_t> tooLong = good;
    wire::PutU32(tooLong.data(), MAX_GREETING + 1);
    std::vector<std::uint8_t> badFlag = good;
    badFlag[FRAME_HEADER + 12] = 2;
    std::vector<std::uint8_t> badPrefix = good;
    badPrefix[FRAME_HEADER + 13] = 200;
    std::vector<std::uint8_t> shortHeader = good;
    wire::PutU32(shortHeader.data(), GREETING_HEADER - 1);
    Greeting read;
    // A banner is refused at its first four bytes (no greeting is that long), or at
    // its first byte that differs from the magic, before the length it seems to give.
    EXPECT_EQ(GetGreeting(Bytes("Welc").data(), 4, &read), -1);
    // The explicit count of 6 keeps the NULs. The length reads as 32, and "UB" still agrees with
    // the magic, so six bytes must wait; the "x" settles it.
    const std::vector<std::uint8_t> plausible = Bytes(std::string("\x20\0\0\0UB", 6) + "x");
    EXPECT_EQ(GetGreeting(plausible.data(), 6, &read), 0);
    EXPECT_EQ(GetGreeting(plausible.data(), 7, &read), -1);
    for (const auto* p : {&tooLong, &badFlag, &badPrefix, &shortHeader})
        EXPECT_EQ(GetGreeting(p->data(), p->size(), &read), -1);
}

TEST(RemoteFrames, WholeMessagesFromAnyPiecesAndBadLengthsFlagged) {
    std::vector<std::uint8_t> stream = Frame(3, 3, 0xaa);
    const std::vector<std::uint8_t> big = Frame(wire::MAX_MESSAGE, wire::MAX_MESSAGE, 0x55);
    stream.insert(stream.end(), big.begin(), big.end());
    FrameReader reader;
    std::vector<std::size_t> seen;
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = std::min<std::size_t>(7000, stream.size() - at);
        std::copy_n(stream.begin() + static_cast<long>(at), n, reader.Space());
        reader.Take(n);
        at += n;
        const std::uint8_t* p = nullptr;
        std::size_t nMessage = 0;
        std::uint32_t nBad = 0;
        // One piece may end a message and begin another, so Next runs until it has no more. The
        // message is looked at before Pop gives it up.
        while (reader.Next(&p, &nMessage, &nBad)) {
            seen.push_back(nMessage);
            EXPECT_EQ(p[nMessage - 1], nMessage == 3 ? 0xaa : 0x55);
            reader.Pop();
        }
        // Next also returns false for a bad length; nBad still 0 means it only waits for bytes.
        ASSERT_EQ(nBad, 0u);
    }
    EXPECT_EQ(seen, (std::vector<std::size_t>{3, wire::MAX_MESSAGE}));
    EXPECT_TRUE(reader.Empty());

    for (const std::uint32_t n :
         {0u, static_cast<std::uint32_t>(wire::MAX_MESSAGE) + 1, 1u << 31}) {
        FrameReader bad;
        const std::vector<std::uint8_t> f = Frame(n, 0, 0);
        std::copy(f.begin(), f.end(), bad.Space());
        bad.Take(f.size());
        const std::uint8_t* p = nullptr;
        std::size_t nMessage = 0;
        std::uint32_t nBad = 0;
        EXPECT_FALSE(bad.Next(&p, &nMessage, &nBad));
        // As 0 in nBad means no error, a length of 0 is reported as 0xffffffff.
        EXPECT_EQ(nBad, n == 0 ? 0xffffffffu : n);
    }
}

TEST(RemoteUrl, OnlyNamesReachSsh) {
    struct Case {
        const char* pszUrl;
        const char* pszUser;
        const char* pszHost;
        int nPort;
    };
    // Port 0 stands for no port given, which is why an explicit ":0" is refused below. The
    // brackets of an IPv6 address are dropped.
    for (const Case& c :
         {Case{"ssh://lab1", "", "lab1", 0},
          Case{"ssh://alice@lab1.example.org:2222/", "alice", "lab1.example.org", 2222},
          Case{"ssh://[fe80::1]:22", "", "fe80::1", 22},
          Case{"ssh://10.0.0.2", "", "10.0.0.2", 0}}) {
        SshTarget t;
        std::string error;
        ASSERT_TRUE(ParseSshUrl(c.pszUrl, &t, &error)) << c.pszUrl << ": " << error;
        EXPECT_EQ(t.strUser, c.pszUser);
        EXPECT_EQ(t.strHost, c.pszHost);
        EXPECT_EQ(t.nPort, c.nPort);
    }
    // A user or host with a leading dash could be taken by ssh as an option. 65536 is one past the
    // highest port.
    for (const char* pszBad : {"lab1", "http://lab1", "ssh://", "ssh://-oProxyCommand=x",
                               "ssh://-l@lab1", "ssh://a@-lab1", "ssh://lab1:", "ssh://lab1:0",
                               "ssh://lab1:65536", "ssh://lab1:22x", "ssh://lab;rm", "ssh://lab 1",
                               "ssh://[lab1]", "ssh://[::1]x", "ssh://[::1", "ssh://lab1/path"}) {
        SshTarget t;
        std::string error;
        EXPECT_FALSE(ParseSshUrl(pszBad, &t, &error)) << pszBad;
        EXPECT_FALSE(error.empty()) << pszBad;
    }
}

TEST(RemoteUrl, FarWordsAreQuotedAndTargetsChecked) {
    EXPECT_EQ(ShellQuoted("usbbridge"), "'usbbridge'");
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds \' and opens
    // it again.
    EXPECT_EQ(ShellQuoted("a'b; rm -rf ~"), "'a'\\''b; rm -rf ~'");
    for (const char* pszGood : {"", "/admin", "/board/SIM0001"}) EXPECT_TRUE(IsDialTarget(pszGood));
    for (const char* pszBad : {"/board/", "/board/../x", "/board/a b", "admin", "/board/-x",
                               "/d3a14581-fdda-4402-b5f9-8373ebc54ddb"})
        EXPECT_FALSE(IsDialTarget(pszBad)) << pszBad;
}

}  // namespace
