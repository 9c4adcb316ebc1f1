// The firmware's bus seam: every bus message of a frame goes through the board's bus
// with what a capture needs (slave, direction, sub-address, length, outcome); a bus
// that wraps the simulated one changes nothing; continued chunks carry where they go
// on; each outcome becomes a status byte of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware_fixture.h"

namespace firmware_test {
namespace {

struct Op {
    char kind;  // r read, R read_on, w write, W write_on, i isp_line, s stop
    std::uint8_t slave;
    std::uint8_t flags;
    std::uint32_t sub;  // the sub-address bytes as a number
    std::uint32_t length;
    int outcome;
    bool operator==(const Op&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Op& op) {
    return os << op.kind << " slave " << int(op.slave) << " flags " << int(op.flags) << " sub "
              << op.sub << " length " << op.length << " outcome " << op.outcome;
}

// A decorator of the board's own bus: records each operation, or answers every
// transfer with a fixed outcome instead when one is set.
struct Recorder {
    const ubsim_bus_ops* inner = nullptr;
    void* innerBus = nullptr;
    std::vector<Op> ops;
    int forced = -1;

    static Recorder* Of(void* bus) { return static_cast<Recorder*>(bus); }
    static std::uint32_t Sub(const ubsim_bus_transfer* t) {
        return t->sub_length == 2 ? (t->sub[0] << 8u) | t->sub[1] : t->sub[0];
    }
    int Log(char kind, const ubsim_bus_transfer* t, int outcome) {
        ops.push_back({kind, t->slave, t->flags, Sub(t), t->length, outcome});
        return outcome;
    }

    static int Read(void* bus, ubsim_bus_transfer* t, std::uint8_t* data) {
        Recorder* r = Of(bus);
        return r->Log('r', t, r->forced >= 0 ? r->forced : r->inner->read(r->innerBus, t, data));
    }
    static int ReadOn(void* bus, ubsim_bus_transfer* t, std::uint8_t* data) {
        Recorder* r = Of(bus);
        return r->Log('R', t, r->forced >= 0 ? r->forced : r->inner->read_on(r->innerBus, t, data));
    }
    static int Write(void* bus, ubsim_bus_transfer* t, const std::uint8_t* data) {
        Recorder* r = Of(bus);
        return r->Log('w', t, r->forced >= 0 ? r->forced : r->inner->write(r->innerBus, t, data));
    }
    static int WriteOn(void* bus, ubsim_bus_transfer* t, const std::uint8_t* data) {
        Recorder* r = Of(bus);
        return r->Log('W', t,
                      r->forced >= 0 ? r->forced : r->inner->write_on(r->innerBus, t, data));
    }
    static int Isp(void* bus, std::uint8_t slave, std::uint8_t sub, std::uint16_t aux,
                   const std::uint8_t* line, std::uint32_t khz) {
        Recorder* r = Of(bus);
        const int outcome = r->inner->isp_line(r->innerBus, slave, sub, aux, line, khz);
        r->ops.push_back({'i', slave, 0, sub, UBSIM_ISP_LINE, outcome});
        return outcome;
    }
    static void Stop(void* bus, std::uint32_t khz, std::uint32_t* cursor) {
        Recorder* r = Of(bus);
        r->inner->stop(r->innerBus, khz, cursor);
        r->ops.push_back({'s', 0, 0, 0, 0, UBSIM_BUS_ACK});
    }
    static std::uint64_t Clock(void* bus) { return Of(bus)->inner->clock(Of(bus)->innerBus); }
    static int Transfer(void* bus, ubsim_i2c_msg* msgs, std::uint32_t n, std::uint32_t khz,
                        std::uint32_t* done) {
        Recorder* r = Of(bus);
        const int outcome =
            r->forced >= 0 ? r->forced : r->inner->transfer(r->innerBus, msgs, n, khz, done);
        if (r->forced >= 0) *done = 0;
        r->ops.push_back({'t', 0, 0, 0, n, outcome});
        return outcome;
    }

    void Wrap(ubsim_board* board) {
        static constexpr ubsim_bus_ops OPS = {Read, ReadOn, Write, WriteOn,
                                              Isp,  Stop,   Clock, Transfer};
        ubsim_get_bus(board, &inner, &innerBus);
        ubsim_set_bus(board, &OPS, this);
    }
};

// A read of three chunks and a write of two, with another session's frame in
// between: the same replies, memories and clock as on a board without the decorator,
// and the messages as a capture would see them.
TEST(BusSeam, ADecoratorSeesEveryMessageAndChangesNothing) {
    Board plain, wrapped;
    Recorder recorder;
    recorder.Wrap(wrapped.get());
    const std::uint32_t other[2] = {plain.OtherSession(), wrapped.OtherSession()};
    const Bytes data = Pattern(503, 4);
    std::vector<Bytes> replies[2];
    for (int b = 0; b < 2; ++b) {
        Board& board = b == 0 ? plain : wrapped;
        for (std::uint16_t n : {512, 512, 76})
            replies[b].push_back(board.Frame(Read16(0x54, 0x0100, n)));
        replies[b].push_back(board.Frame(Write16(0x54, 0x2000, data)));
        replies[b].push_back(board.Frame(Read8(0x11, 0x20, 0, 4), other[b]));  // interrupts
        replies[b].push_back(board.Frame(Write16(0x54, 0x2000, Bytes(7, 0xA5))));
    }
    EXPECT_EQ(replies[0], replies[1]);
    EXPECT_EQ(plain.Memory(0x54), wrapped.Memory(0x54));
    EXPECT_EQ(ubsim_clock(plain.get()), ubsim_clock(wrapped.get()));
    const std::vector<Op> expected = {
        {'r', 0x54, UBSIM_XFER_OPEN, 0x0100, 512, UBSIM_BUS_ACK},
        {'R', 0x54, UBSIM_XFER_OPEN, 0x0300, 512, UBSIM_BUS_ACK},
        {'R', 0x54, 0, 0x0500, 76, UBSIM_BUS_ACK},
        {'w', 0x54, UBSIM_XFER_OPEN, 0x2000, 503, UBSIM_BUS_ACK},
        {'s', 0, 0, 0, 0, UBSIM_BUS_ACK},  // the other session's frame stops the write
        {'r', 0x20, 0, 0x00, 4, UBSIM_BUS_ACK},
        {'W', 0x54, UBSIM_XFER_RESUME, 0x2000 + 503, 7, UBSIM_BUS_BUSY},  // its write cycle
    };
    EXPECT_EQ(recorder.ops, expected);
}

// Each outcome of a bus is the reply's status byte; a continued chunk answered busy
// is retried as a resumed transfer at the same sub-address, while after any other
// failure the same header begins a new transfer at its own sub-address.
TEST(BusSeam, OutcomesAreStatusBytes) {
    Board board;
    Recorder recorder;
    recorder.Wrap(board.get());
    const std::pair<int, std::uint8_t> cases[] = {
        {UBSIM_BUS_ACK, UBSIM_STATUS_OK},
        {UBSIM_BUS_NO_ACK, UBSIM_STATUS_NO_ACK},
        {UBSIM_BUS_BUSY, UBSIM_STATUS_BUSY},
        {UBSIM_BUS_ERROR, UBSIM_STATUS_BUS_ERROR},
        {UBSIM_BUS_TIMEOUT, UBSIM_STATUS_TIMEOUT},
        {UBSIM_BUS_ARBITRATION, UBSIM_STATUS_ARBITRATION},
        {UBSIM_BUS_GONE, UBSIM_STATUS_ADAPTER_GONE},
        {42, UBSIM_STATUS_BUS_ERROR},  // an outcome the firmware does not know
    };
    for (const auto& [outcome, status] : cases) {
        recorder.forced = outcome;
        const Bytes reply = board.Frame(Write8(0x20, 0, {1, 2}));
        EXPECT_EQ(reply, Bytes{status}) << outcome;
    }
    // A continued chunk fails, then a frame with the same header follows.
    const std::pair<int, Op> retries[] = {
        {UBSIM_BUS_BUSY, {'R', 0x54, UBSIM_XFER_RESUME, 0x0210, 3, UBSIM_BUS_ACK}},
        {UBSIM_BUS_TIMEOUT, {'r', 0x54, 0, 0x0010, 3, UBSIM_BUS_ACK}},
        {UBSIM_BUS_NO_ACK, {'r', 0x54, 0, 0x0010, 3, UBSIM_BUS_ACK}},
        {UBSIM_BUS_GONE, {'r', 0x54, 0, 0x0010, 3, UBSIM_BUS_ACK}},
    };
    for (const auto& [outcome, next] : retries) {
        recorder.forced = -1;
        ASSERT_EQ(board.Frame(Read16(0x54, 0x0010, 512)).size(), 513u);
        recorder.forced = outcome;
        EXPECT_NE(board.Frame(Read16(0x54, 0x0010, 512)), Bytes{UBSIM_STATUS_OK});
        recorder.forced = -1;
        recorder.ops.clear();
        EXPECT_EQ(board.Frame(Read16(0x54, 0x0010, 3)).size(), 4u);
        ASSERT_EQ(recorder.ops.size(), 1u);
        EXPECT_EQ(recorder.ops[0], next) << outcome;
    }
}

// A replaced bus (an adapter unplugged and found again): the replies every session
// had waiting are gone, and a transaction left open on the old bus neither goes on
// nor sends its stop to the new one; the sessions stay open.
TEST(BusSeam, AReplacedBusLeavesNothingOfTheOld) {
    Board board;
    Recorder recorder;
    recorder.Wrap(board.get());
    const std::uint32_t other = board.OtherSession();
    // Each session has a reply waiting; the first has its transaction open as well.
    auto send = [&](const Bytes& frame, std::uint32_t session) {
        std::uint32_t taken = 0;
        ASSERT_EQ(ubsim_write(board.get(), session, frame.data(),
                              static_cast<std::uint32_t>(frame.size()), &taken),
                  1);
    };
    send(Read8(0x11, 0x20, 0x00, 4), other);
    ASSERT_EQ(board.Frame(Read16(0x54, 0x0010, 512)).size(), 513u);
    send(Read16(0x54, 0x0010, 512), board.Session());
    ubsim_bus_replaced(board.get());
    for (std::uint32_t session : {board.Session(), other})
        EXPECT_EQ(board.Status(session), (Bytes{UBSIM_IRP_OK, UBSIM_STATE_READY})) << session;
    recorder.ops.clear();
    EXPECT_EQ(board.Frame(Read16(0x54, 0x0010, 512)).size(), 513u);
    EXPECT_EQ(board.Frame(Read8(0x11, 0x20, 0x00, 4), other).size(), 5u);
    const std::vector<Op> expected = {
        {'r', 0x54, UBSIM_XFER_OPEN, 0x0010, 512, UBSIM_BUS_ACK},  // afresh, no stop before
        {'s', 0, 0, 0, 0, UBSIM_BUS_ACK},  // the other session's frame stops it
        {'r', 0x20, 0, 0x00, 4, UBSIM_BUS_ACK},
    };
    EXPECT_EQ(recorder.ops, expected);
}

}  // namespace
}  // namespace firmware_test
