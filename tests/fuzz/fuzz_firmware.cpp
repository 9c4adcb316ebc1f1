// The simulated board firmware and its target devices: a device list from the input
// (or the default board), then frames, reads, control requests, sessions opened and
// closed, fault injection and clock steps, all from the input.
//
// Rules checked: no read returns more than asked, no control request more than its
// output size; and afterwards, with the faults cleared, a write to every memory device
// (where and how long from the input, often across a page) leaves the image the part
// makes of it (an EEPROM's page rolls over), which ordinary frames read back and its
// memory holds.
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "service/firmware/firmware.h"

namespace usbbridge::fuzz {
namespace {

constexpr std::uint32_t CODES[] = {UBSIM_IOCTL_RESET, UBSIM_IOCTL_GET_STATUS,
                                   UBSIM_IOCTL_SET_OPTION, 0x80002010u};
constexpr int MAX_SESSIONS = 4;
constexpr std::uint64_t MS = 1000000;

struct Board {
    ubsim_board board{};
    std::vector<std::uint8_t> storage;
    std::vector<ubsim_device_config> devices;

    // Sets the board up afresh; the storage keeps its allocation from one input to the
    // next (the firmware erases what it uses), so an input costs no large allocation.
    bool Init(const ubsim_device_config* pDevices, std::uint32_t nCount) {
        devices.assign(pDevices, pDevices + nCount);
        storage.resize(ubsim_storage_size(pDevices, nCount));
        return ubsim_init(&board, pDevices, nCount, storage.data(),
                          static_cast<std::uint32_t>(storage.size())) == UBSIM_OK;
    }
};

bool SetUp(Board& b, FuzzInput& in) {
    ubsim_device_config parsed[UBSIM_MAX_DEVICES];
    std::uint32_t nCount = 0;
    std::uint32_t nErrorAt = 0;
    if (in.Bool()) {
        const auto text = in.Block();
        if (ubsim_parse_devices(reinterpret_cast<const char*>(text.data()),
                                static_cast<std::uint32_t>(text.size()), parsed, UBSIM_MAX_DEVICES,
                                &nCount, &nErrorAt) == UBSIM_OK) {
            FUZZ_CHECK(nCount <= UBSIM_MAX_DEVICES, "%u devices parsed", nCount);
            if (b.Init(parsed, nCount)) return true;
        } else {
            FUZZ_CHECK(nErrorAt <= text.size(), "error at %u of %zu", nErrorAt, text.size());
        }
    }
    const char defaults[] = UBSIM_DEFAULT_DEVICES;
    FUZZ_CHECK(ubsim_parse_devices(defaults, sizeof(defaults) - 1, parsed, UBSIM_MAX_DEVICES,
                                   &nCount, &nErrorAt) == UBSIM_OK,
               "the default devices do not parse");
    FUZZ_CHECK(b.Init(parsed, nCount), "the default board does not start");
    return true;
}

// A frame from the input: mostly a register frame with a sensible header and a data
// count that may or may not match it, else any bytes.
std::vector<std::uint8_t> Frame(FuzzInput& in) {
    if (in.Below(4) == 0) return in.Block(3);
    static constexpr std::uint8_t OPCODES[] = {0x11, 0x12, 0x14, 0x15, 0x16, 0x17,
                                               0x18, 0x22, 0x23, 0x24, 0x26, 0x99};
    const std::uint8_t op = OPCODES[in.Below(sizeof(OPCODES))];
    std::vector<std::uint8_t> f = {op, static_cast<std::uint8_t>(0x20 + in.Below(0x60))};
    const bool bTwoByteSub = op == 0x16 || op == 0x23 || op == 0x24;
    f.push_back(in.Byte());
    if (bTwoByteSub) f.push_back(in.Byte());
    const std::uint16_t n = in.Bool() ? in.U16() % 520 : in.Byte();
    f.push_back(static_cast<std::uint8_t>(n >> 8));
    f.push_back(static_cast<std::uint8_t>(n));
    f.push_back(in.Below(8) == 0 ? 0 : 0x01);
    f.push_back(in.Byte());
    f.push_back(in.Byte());
    if (op == 0x12 || op == 0x23 || op == 0x14) {
        const auto data = in.Bytes(in.Bool() ? n : in.U16() % 520);
        f.insert(f.end(), data.begin(), data.end());
    }
    return f;
}

void Operate(Board& b, FuzzInput& in, std::uint32_t (&sessions)[MAX_SESSIONS],
             bool (&open)[MAX_SESSIONS]) {
    ubsim_board* const p = &b.board;
    const std::uint32_t i = in.Below(MAX_SESSIONS);
    const std::uint32_t s = open[i] ? sessions[i] : in.Byte();  // also sessions never opened
    switch (in.Below(10)) {
        case 0:
        case 1:
        case 2: {
            const auto f = Frame(in);
            std::uint32_t nTaken = 0;
            if (ubsim_write(p, s, f.data(), static_cast<std::uint32_t>(f.size()), &nTaken))
                FUZZ_CHECK(nTaken <= f.size(), "took %u of %zu bytes", nTaken, f.size());
            break;
        }
        case 3:
        case 4: {
            const std::uint32_t nMax = in.U16() % 600;
            std::vector<std::uint8_t> out(nMax + 1);
            std::uint32_t nCount = 0;
            if (ubsim_read(p, s, out.data(), nMax, &nCount))
                FUZZ_CHECK(nCount <= nMax, "read %u of at most %u bytes", nCount, nMax);
            break;
        }
        case 5: {
            const std::uint32_t dwCode = in.Bool() ? CODES[in.Below(4)] : in.U32();
            const auto input = in.Bytes(in.Below(3));
            const std::uint32_t nOut = in.Below(9);
            std::uint8_t out[8];
            std::uint32_t nReturned = 0;
            if (ubsim_control(p, s, dwCode, input.data(), static_cast<std::uint32_t>(input.size()),
                              out, nOut, &nReturned))
                FUZZ_CHECK(nReturned <= nOut, "returned %u of at most %u bytes", nReturned, nOut);
            break;
        }
        case 6:
            if (open[i]) {
                ubsim_close_session(p, sessions[i]);
                open[i] = false;
            } else {
                open[i] = ubsim_open_session(p, &sessions[i]) != 0;
            }
            break;
        case 7:
            ubsim_advance_clock(p, static_cast<std::uint64_t>(in.U16()) * 1000);
            break;
        case 8:
            switch (in.Below(6)) {
                case 0:
                    ubsim_fault_write(p, in.Below(4), in.U16());
                    break;
                case 1:
                    ubsim_fault_read(p, in.Below(5), in.U16());
                    break;
                case 2:
                    ubsim_fault_busy(p, in.Byte());
                    break;
                case 3:
                    ubsim_fault_next_status(p, in.Byte());
                    break;
                case 4:
                    ubsim_fault_get_status(p, in.Below(4), in.Byte(), in.Byte(), in.Byte());
                    break;
                default:
                    ubsim_clear_faults(p);
                    break;
            }
            break;
        default:
            if (in.Below(8) == 0) ubsim_power_on(p);
            break;
    }
}

// One frame and its reply on a clean session; waits out busy replies in simulated time.
std::vector<std::uint8_t> Transact(ubsim_board* p, std::uint32_t s,
                                   const std::vector<std::uint8_t>& frame, std::uint32_t nReply) {
    for (int nAttempt = 0; nAttempt < 100; ++nAttempt) {
        std::uint32_t nTaken = 0;
        FUZZ_CHECK(
            ubsim_write(p, s, frame.data(), static_cast<std::uint32_t>(frame.size()), &nTaken) &&
                nTaken == frame.size(),
            "a clean frame was not taken");
        std::vector<std::uint8_t> reply(nReply);
        std::uint32_t nCount = 0;
        FUZZ_CHECK(ubsim_read(p, s, reply.data(), nReply, &nCount) && nCount >= 1,
                   "a clean frame got no reply");
        reply.resize(nCount);
        if (reply[0] != UBSIM_STATUS_BUSY) return reply;
        ubsim_advance_clock(p, 10 * MS);
    }
    FUZZ_CHECK(false, "a part stayed busy");
    return {};
}

// Where the read-back check writes on each device: drawn before the operations, so
// that they come from the input, not from what the operations leave of it.
struct Probe {
    std::uint16_t wSeed;
    std::uint16_t nCount;  // 1..64: past a page of the small parts
};

std::vector<Probe> Probes(const Board& b, FuzzInput& in) {
    std::vector<Probe> probes;
    for (std::size_t i = 0; i < b.devices.size(); ++i)
        probes.push_back({in.U16(), static_cast<std::uint16_t>(1 + in.Below(64))});
    return probes;
}

// The memory after a write of data at wAt, as the part takes it: an EEPROM's address
// counter rolls over within the page, so each place keeps the last byte sent to it; a
// register file's counter runs on and wraps at its end.
std::vector<std::uint8_t> AfterWrite(std::vector<std::uint8_t> memory, const ubsim_device_config& d,
                                     std::uint32_t wAt, const std::vector<std::uint8_t>& data) {
    const std::uint32_t nSize = static_cast<std::uint32_t>(memory.size());
    const std::uint32_t nPage = d.kind == UBSIM_KIND_EEPROM ? d.page_size : nSize;
    const std::uint32_t nBase = wAt - wAt % nPage;
    for (std::size_t k = 0; k < data.size(); ++k)
        memory[(nBase + (wAt % nPage + k) % nPage) % nSize] = data[k];
    return memory;
}

// Writes a pattern to each memory device and reads it back through frames: the reply
// and the device's memory are the image the part makes of the write.
void CheckReadBack(Board& b, const std::vector<Probe>& probes) {
    ubsim_board* const p = &b.board;
    ubsim_clear_faults(p);
    ubsim_advance_clock(p, 1000 * MS);
    std::uint32_t s = 0;
    FUZZ_CHECK(ubsim_open_session(p, &s), "no session after closing all");
    for (std::size_t i = 0; i < b.devices.size(); ++i) {
        const ubsim_device_config& d = b.devices[i];
        if (d.kind == UBSIM_KIND_ISP) continue;
        std::uint8_t* pMemory = nullptr;
        std::uint32_t nSize = 0;
        FUZZ_CHECK(ubsim_device_memory(p, d.address, &pMemory, &nSize) && nSize > 0,
                   "no memory at 0x%02x", d.address);
        const bool bTwo = d.kind == UBSIM_KIND_EEPROM && d.address_bytes == 2;
        const std::uint16_t wAt = static_cast<std::uint16_t>(probes[i].wSeed % nSize);
        const std::uint16_t n = probes[i].nCount;
        // A clock the part acknowledges.
        const std::uint16_t wKhz =
            static_cast<std::uint16_t>(d.max_khz != 0 && d.max_khz < 400 ? d.max_khz : 400);
        std::vector<std::uint8_t> pattern(n);
        for (std::uint16_t k = 0; k < n; ++k) pattern[k] = static_cast<std::uint8_t>(k * 37 + wAt);
        const std::vector<std::uint8_t> expected =
            AfterWrite(std::vector<std::uint8_t>(pMemory, pMemory + nSize), d, wAt, pattern);
        std::vector<std::uint8_t> head = {static_cast<std::uint8_t>(bTwo ? 0x23 : 0x12), d.address};
        if (bTwo) head.push_back(static_cast<std::uint8_t>(wAt >> 8));
        head.push_back(static_cast<std::uint8_t>(wAt));
        const std::vector<std::uint8_t> tail = {
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n),
            static_cast<std::uint8_t>(wKhz >> 8), static_cast<std::uint8_t>(wKhz), 0x00};
        std::vector<std::uint8_t> write = head;
        write.insert(write.end(), tail.begin(), tail.end());
        write.insert(write.end(), pattern.begin(), pattern.end());
        const auto status = Transact(p, s, write, 1);
        FUZZ_CHECK(status.size() == 1 && status[0] == UBSIM_STATUS_OK, "write to 0x%02x failed: %u",
                   d.address, status.empty() ? 999u : status[0]);
        ubsim_advance_clock(p, 100 * MS);  // the longest write cycle a device list may set

        std::vector<std::uint8_t> read = head;
        read[0] = bTwo ? 0x24 : 0x11;
        read.insert(read.end(), tail.begin(), tail.end());
        const auto reply = Transact(p, s, read, n + 1u);
        FUZZ_CHECK(reply.size() == n + 1u && reply[0] == UBSIM_STATUS_OK,
                   "read of 0x%02x gave %zu bytes", d.address, reply.size());
        for (std::uint16_t k = 0; k < n; ++k) {
            const std::uint32_t nWhere = (wAt + k) % nSize;
            FUZZ_CHECK(reply[k + 1] == expected[nWhere],
                       "0x%02x read back 0x%02x at 0x%x, the part should hold 0x%02x", d.address,
                       reply[k + 1], nWhere, expected[nWhere]);
        }
        if (std::memcmp(pMemory, expected.data(), nSize) != 0) {
            std::uint32_t a = 0;
            while (pMemory[a] == expected[a]) ++a;
            FUZZ_CHECK(false, "0x%02x holds 0x%02x at 0x%x, not 0x%02x", d.address, pMemory[a], a,
                       expected[a]);
        }
    }
    ubsim_close_session(p, s);
}

}  // namespace
}  // namespace usbbridge::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    using namespace usbbridge::fuzz;
    FuzzInput in(pData, nSize);
    static Board* pBoard = new Board;  // large: kept between inputs, set up afresh each time
    Board& b = *pBoard;
    SetUp(b, in);
    const std::vector<Probe> probes = Probes(b, in);
    std::uint32_t sessions[MAX_SESSIONS] = {};
    bool open[MAX_SESSIONS] = {};
    for (int i = 0; i < MAX_SESSIONS; ++i)
        open[i] = ubsim_open_session(&b.board, &sessions[i]) != 0;
    for (int nOp = 0; !in.Empty() && nOp < 512; ++nOp) Operate(b, in, sessions, open);
    for (int i = 0; i < MAX_SESSIONS; ++i)
        if (open[i]) ubsim_close_session(&b.board, sessions[i]);
    CheckReadBack(b, probes);
    return 0;
}
