// The simulated clock at extreme advances: a board with one EEPROM (its kind, its
// write cycle and whether it answers busy or not at all meanwhile, from the input),
// then clock steps of any size up to the end of time, repeated up to 65535 times,
// resets, and short writes at any bus clock, each polled until the part is ready.
//
// Rules checked: simulated time never goes back but by a reset; a part that took a
// write is ready again within the polls its write cycle can take (a write cycle
// always ends, wherever the clock stands), and then reads back what was written.
#include <cstdio>
#include <vector>

#include "fuzz_input.h"
#include "service/firmware/firmware.h"

namespace usbbridge::fuzz {
namespace {

constexpr const char* KINDS[] = {"eeprom8", "24c01", "eeprom16", "24c32", "24c512"};
constexpr std::uint8_t SLAVE = 0x50;
// A busy or unanswered poll costs a USB frame at least (125 us); the longest write
// cycle is 100 ms: 800 polls, and some to spare.
constexpr int MAX_POLLS = 1000;

struct Board {
    ubsim_board board{};
    std::vector<std::uint8_t> storage;
    bool bTwoByteSub = false;
    std::uint32_t nSize = 0;
    std::uint32_t session = 0;
};

void SetUp(Board& b, FuzzInput& in) {
    const std::uint32_t nKind = in.Below(sizeof KINDS / sizeof KINDS[0]);
    char text[96];
    const int n = std::snprintf(text, sizeof text, "%s:0x%02x:twr=%u%s", KINDS[nKind], SLAVE,
                                1 + in.Below(100), in.Bool() ? ",write_cycle=no_ack" : "");
    ubsim_device_config devices[UBSIM_MAX_DEVICES];
    std::uint32_t nCount = 0, nErrorAt = 0;
    FUZZ_CHECK(ubsim_parse_devices(text, static_cast<std::uint32_t>(n), devices, UBSIM_MAX_DEVICES,
                                   &nCount, &nErrorAt) == UBSIM_OK &&
                   nCount == 1,
               "'%s' does not parse", text);
    b.storage.resize(ubsim_storage_size(devices, nCount));
    FUZZ_CHECK(ubsim_init(&b.board, devices, nCount, b.storage.data(),
                          static_cast<std::uint32_t>(b.storage.size())) == UBSIM_OK,
               "'%s' does not start", text);
    b.bTwoByteSub = devices[0].address_bytes == 2;
    std::uint8_t* pMemory = nullptr;
    FUZZ_CHECK(ubsim_device_memory(&b.board, SLAVE, &pMemory, &b.nSize) && b.nSize >= 8,
               "no memory");
}

// A clock step: the largest, the end of time or just short of it, the
// administration's largest (2^40 us), half of all time, or any.
std::uint64_t Step(FuzzInput& in) {
    switch (in.Below(6)) {
        case 0:
            return UINT64_MAX;
        case 1:
            return UINT64_MAX - in.U32();
        case 2:
            return 1000ull << 40;
        case 3:
            return (1ull << 63) + in.U16();
        case 4:
            return static_cast<std::uint64_t>(in.U32()) << in.Below(33);
        default:
            return in.U32();
    }
}

// A register frame of the part: the write (0x12, 0x23) or read (0x11, 0x24) of n
// bytes at wSub, at wKhz.
std::vector<std::uint8_t> Frame(const Board& b, bool bWrite, std::uint16_t wSub, std::uint16_t wKhz,
                                const std::vector<std::uint8_t>& data, std::uint16_t n) {
    std::vector<std::uint8_t> f = {
        static_cast<std::uint8_t>(b.bTwoByteSub ? (bWrite ? 0x23 : 0x24) : (bWrite ? 0x12 : 0x11)),
        SLAVE};
    if (b.bTwoByteSub) f.push_back(static_cast<std::uint8_t>(wSub >> 8));
    f.insert(f.end(), {static_cast<std::uint8_t>(wSub), static_cast<std::uint8_t>(n >> 8),
                       static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(wKhz >> 8),
                       static_cast<std::uint8_t>(wKhz), 0});
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

std::vector<std::uint8_t> Exchange(Board& b, const std::vector<std::uint8_t>& frame) {
    std::uint32_t nTaken = 0;
    FUZZ_CHECK(ubsim_write(&b.board, b.session, frame.data(),
                           static_cast<std::uint32_t>(frame.size()), &nTaken) &&
                   nTaken == frame.size(),
               "a frame was not taken");
    std::vector<std::uint8_t> reply(UBSIM_MAX_REPLY);
    std::uint32_t nCount = 0;
    FUZZ_CHECK(ubsim_read(&b.board, b.session, reply.data(),
                          static_cast<std::uint32_t>(reply.size()), &nCount) &&
                   nCount >= 1,
               "a frame got no reply");
    reply.resize(nCount);
    return reply;
}

// The frame, sent again while the part is in its write cycle (busy, or not
// acknowledging); its last reply. A cycle that does not end is a finding.
std::vector<std::uint8_t> Polled(Board& b, const std::vector<std::uint8_t>& frame,
                                 std::uint64_t nSince) {
    for (int nPoll = 0; nPoll < MAX_POLLS; ++nPoll) {
        std::vector<std::uint8_t> reply = Exchange(b, frame);
        if (reply[0] != UBSIM_STATUS_BUSY && reply[0] != UBSIM_STATUS_NO_ACK) return reply;
    }
    FUZZ_CHECK(false,
               "the part stayed in its write cycle for %d polls (the clock at %llu ns, "
               "%llu before the write)",
               MAX_POLLS, static_cast<unsigned long long>(ubsim_clock(&b.board)),
               static_cast<unsigned long long>(nSince));
    return {};
}

// A short write within one page at any bus clock the parts take (400 kHz at most),
// polled until the part takes it and
// again until it is ready; it reads back what was written.
void WriteAndReadBack(Board& b, FuzzInput& in) {
    const std::uint16_t n = static_cast<std::uint16_t>(1 + in.Below(8));
    const std::uint16_t wSub = static_cast<std::uint16_t>((in.U16() & ~7u) % b.nSize);
    const std::uint16_t wKhz = static_cast<std::uint16_t>(1 + in.U16() % 400);
    const std::vector<std::uint8_t> data = in.Bytes(n);
    const std::uint16_t nData = static_cast<std::uint16_t>(data.size());
    if (nData == 0) return;
    const std::uint64_t nBefore = ubsim_clock(&b.board);
    const auto status = Polled(b, Frame(b, true, wSub, wKhz, data, nData), nBefore);
    FUZZ_CHECK(status.size() == 1 && status[0] == UBSIM_STATUS_OK, "the write failed: %u",
               status[0]);
    const auto reply = Polled(b, Frame(b, false, wSub, wKhz, {}, nData), nBefore);
    FUZZ_CHECK(reply.size() == nData + 1u && reply[0] == UBSIM_STATUS_OK,
               "the read-back failed: %u, %zu bytes", reply[0], reply.size());
    for (std::uint16_t k = 0; k < nData; ++k)
        FUZZ_CHECK(reply[k + 1] == data[k], "read back 0x%02x at 0x%x, wrote 0x%02x", reply[k + 1],
                   wSub + k, data[k]);
}

}  // namespace
}  // namespace usbbridge::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    using namespace usbbridge::fuzz;
    FuzzInput in(pData, nSize);
    static Board* pBoard = new Board;  // kept between inputs, set up afresh each time
    Board& b = *pBoard;
    SetUp(b, in);
    FUZZ_CHECK(ubsim_open_session(&b.board, &b.session), "no session");
    for (int nOp = 0; !in.Empty() && nOp < 64; ++nOp) {
        const std::uint64_t nBefore = ubsim_clock(&b.board);
        switch (in.Below(4)) {
            case 0: {
                const std::uint64_t nStep = Step(in);
                const std::uint32_t nTimes = 1 + in.U16();
                for (std::uint32_t i = 0; i < nTimes; ++i) ubsim_advance_clock(&b.board, nStep);
                break;
            }
            case 1:
                if (in.Below(4) == 0) {
                    ubsim_power_on(&b.board);
                    continue;  // time starts again at 0
                }
                break;
            default:
                WriteAndReadBack(b, in);
                break;
        }
        FUZZ_CHECK(ubsim_clock(&b.board) >= nBefore, "time went back from %llu to %llu ns",
                   static_cast<unsigned long long>(nBefore),
                   static_cast<unsigned long long>(ubsim_clock(&b.board)));
    }
    ubsim_close_session(&b.board, b.session);
    return 0;
}
