// The stream of usbbridge remote (tools/remote_stream.cpp) as a far side may send it:
// the input's bytes as the stream, read in input-chosen pieces through the greeting
// and the frame reader; and the input's first bytes as an ssh:// form.
//
// Rules checked: a greeting read back is the greeting PutGreeting writes for what was
// read, byte for byte; every message handed on is 1 to MAX_MESSAGE bytes and the
// stream's bytes behind its header; a bad length is flagged exactly when the header
// holds 0 or more than MAX_MESSAGE, and nothing is handed on after it; an accepted
// ssh:// form holds a host and user that start with no '-', and its shown form reads
// back to the same target.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "tools/remote_stream.h"

namespace usbbridge::fuzz {
namespace {

using namespace usbbridge::tool::remote;

void CheckGreeting(const std::vector<std::uint8_t>& stream, FuzzInput& in, std::size_t* pAt) {
    std::size_t n = 0;
    Greeting g;
    long got = 0;
    while (n < stream.size()) {
        n = std::min(stream.size(), n + 1 + in.Below(64));
        got = GetGreeting(stream.data(), n, &g);
        if (got != 0) break;
    }
    if (got <= 0) return;
    const std::vector<std::uint8_t> again = PutGreeting(g);
    FUZZ_CHECK(again.size() == static_cast<std::size_t>(got) &&
                   std::equal(again.begin(), again.end(), stream.begin()),
               "a greeting read back is not the bytes it was read from");
    *pAt = static_cast<std::size_t>(got);
}

void CheckFrames(const std::vector<std::uint8_t>& stream, std::size_t at, FuzzInput& in) {
    FrameReader reader;
    std::size_t fed = at;
    std::size_t consumed = at;
    while (true) {
        const std::size_t nPiece = std::min<std::size_t>(
            {stream.size() - fed, reader.SpaceSize(), 1 + in.Below(256) * 64u});
        if (nPiece > 0) std::memcpy(reader.Space(), stream.data() + fed, nPiece);
        reader.Take(nPiece);
        fed += nPiece;
        const std::uint8_t* p = nullptr;
        std::size_t nMessage = 0;
        std::uint32_t nBad = 0;
        while (reader.Next(&p, &nMessage, &nBad)) {
            FUZZ_CHECK(nMessage >= 1 && nMessage <= wire::MAX_MESSAGE, "a message of no size");
            FUZZ_CHECK(wire::GetU32(stream.data() + consumed) == nMessage &&
                           std::memcmp(p, stream.data() + consumed + FRAME_HEADER, nMessage) == 0,
                       "a message that is not the stream's bytes behind its header");
            consumed += FRAME_HEADER + nMessage;
            reader.Pop();
        }
        if (nBad != 0) {
            const std::uint32_t length = wire::GetU32(stream.data() + consumed);
            FUZZ_CHECK(
                length == 0 ? nBad == 0xffffffffu : length > wire::MAX_MESSAGE && nBad == length,
                "a bad length flagged that the header does not hold");
            return;
        }
        if (fed - consumed >= FRAME_HEADER) {
            const std::uint32_t length = wire::GetU32(stream.data() + consumed);
            FUZZ_CHECK(length != 0 && length <= wire::MAX_MESSAGE, "a bad length went unflagged");
        }
        if (fed == stream.size()) return;
    }
}

void CheckUrl(const std::vector<std::uint8_t>& bytes) {
    const std::string text = "ssh://" + std::string(bytes.begin(), bytes.end());
    SshTarget t;
    std::string error;
    if (!ParseSshUrl(text, &t, &error)) {
        FUZZ_CHECK(!error.empty() && RawByteIn(error) < 0, "a refusal without words, or raw bytes");
        return;
    }
    FUZZ_CHECK(
        !t.strHost.empty() && t.strHost[0] != '-' && (t.strUser.empty() || t.strUser[0] != '-'),
        "a host or user that ssh would read as an option");
    SshTarget again;
    FUZZ_CHECK(ParseSshUrl(t.Shown(), &again, &error) && again.strUser == t.strUser &&
                   again.strHost == t.strHost && again.nPort == t.nPort,
               "the shown form reads back to another target");
}

}  // namespace
}  // namespace usbbridge::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    using namespace usbbridge::fuzz;
    FuzzInput in(pData, nSize);
    CheckUrl(in.Block());
    const std::size_t nSteps = in.Byte();
    std::vector<std::uint8_t> steps = in.Bytes(nSteps);
    const std::vector<std::uint8_t> stream = in.Bytes(in.Left());
    FuzzInput pieces(steps.data(), steps.size());
    std::size_t at = 0;
    if (pieces.Bool()) CheckGreeting(stream, pieces, &at);
    CheckFrames(stream, at, pieces);
    return 0;
}
