/*
 * Stands between a board's firmware and its bus, and turns what passes into timestamped packets
 * for the sink. Attach saves the bus in use and installs OPS in its place, so it has to run before
 * anything else here. The transfer callbacks stamp the start with Now, run the inner bus's call,
 * and record its outcome through Record or, for a transfer frame, message by message; the firmware
 * gets the inner outcome unchanged. The clock anchor, the last clock and the gone flag carry over
 * between calls and are changed without a lock here, so calls on one tap must not overlap.
 */
#include "service/capture/bus_tap.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace usbbridge::capture {

namespace {

std::uint64_t WallClockNs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// The bus pointer is the tap itself, as Attach passed it to ubsim_set_bus along with OPS.
BusTap* TapOf(void* bus) { return static_cast<BusTap*>(bus); }

// Bus time of periods clock periods.
std::uint64_t Periods(std::uint32_t n, std::uint32_t clock_khz) {
    // In nanoseconds: at 100 kHz a period is 10000 ns, so 20 periods give 200000. A clock of 0
    // gives no duration instead of a division by zero.
    return clock_khz ? static_cast<std::uint64_t>(n) * 1000000u / clock_khz : 0;
}

std::uint32_t RefusalFlag(int outcome) {
    switch (outcome) {
        case UBSIM_BUS_NO_ACK:
            return FLAG_NO_ACK;
        case UBSIM_BUS_BUSY:
            return FLAG_BUSY;
        default:
            // Timeout, lost arbitration and a failure of any other kind share this flag; only
            // RefusalText tells them apart.
            return FLAG_BUS_ERROR;
    }
}

const char* RefusalText(int outcome) {
    switch (outcome) {
        case UBSIM_BUS_NO_ACK:
            return "not acknowledged";
        case UBSIM_BUS_BUSY:
            return "busy: the part is in its write cycle (answered busy, status 8)";
        case UBSIM_BUS_TIMEOUT:
            return "bus error: the transfer timed out";
        case UBSIM_BUS_ARBITRATION:
            return "bus error: arbitration lost to another master";
        case UBSIM_BUS_GONE:
            return "bus error: the adapter is gone";
        default:
            return "bus error: the transfer failed";
    }
}

std::string_view Text(const char* psz) { return psz ? std::string_view(psz) : std::string_view(); }

constexpr char CONTINUED[] = "continues the transfer of the frame before";
constexpr char READDRESSED[] = "continues the transfer of the frame before, addressed again";

}  // namespace

// The entries are matched by position, so their order must stay that of the members of
// ubsim_bus_ops.
const ubsim_bus_ops BusTap::OPS = {Read, ReadOn, Write, WriteOn, IspLine, Stop, Clock, Transfer};

BusTap::BusTap(std::shared_ptr<PacketSink> pCapture, std::uint32_t nInterface)
    : m_pCapture(std::move(pCapture)), m_nInterface(nInterface) {}

void BusTap::Attach(ubsim_board& board) {
    // The old bus is fetched before the tap replaces it; every callback forwards to it.
    ubsim_get_bus(&board, &m_pInner, &m_pInnerBus);
    m_nLastClock = m_pInner->clock(m_pInnerBus);
    // Chosen so that anchor plus clock is the wall time of now.
    m_nAnchorNs = WallClockNs() - m_nLastClock;
    ubsim_set_bus(&board, &OPS, this);
}

void BusTap::Removed() {
    // The event goes first, because the sink ignores packets of an interface that was removed.
    m_pCapture->Event(m_nInterface, Now(), EVENT_DETACHED, "board removed");
    m_pCapture->RemoveInterface(m_nInterface);
}

std::uint64_t BusTap::Now() {
    const std::uint64_t clock = m_pInner->clock(m_pInnerBus);
    // With anchor 1000, last clock 500 and a clock now at 20, the last stamp was 1500. If the wall
    // clock says 1400, the anchor becomes 1500 - 20 = 1480, and the next stamp is 1500 again, not
    // earlier.
    if (clock < m_nLastClock) {
        // Counted afresh from now, never before what was stamped already (simulated
        // time may have run ahead of the wall clock).
        m_nAnchorNs = std::max(WallClockNs(), ubsim_time_after(m_nAnchorNs, m_nLastClock)) - clock;
    }
    m_nLastClock = clock;
    // A simulated clock far ahead stops the timestamps at their end, never wraps them.
    return ubsim_time_after(m_nAnchorNs, clock);
}

void BusTap::Refused(std::uint64_t nStart, std::uint8_t slave, const std::uint8_t* pSub,
                     std::uint32_t nSub, int outcome, std::uint32_t dwDirection) {
    if (outcome == UBSIM_BUS_GONE) {
        // One detached event for each absence: further accesses while the adapter is gone record
        // nothing, until an acknowledged one clears the flag.
        if (!m_bGone)
            m_pCapture->Event(m_nInterface, nStart, EVENT_DETACHED, "the adapter went away");
        m_bGone = true;
        return;
    }
    // Not acknowledged or busy: the address byte was all. A bus error: what was asked.
    const bool bAsked = RefusalFlag(outcome) == FLAG_BUS_ERROR;
    m_pCapture->Message(m_nInterface, nStart, slave, RefusalFlag(outcome) | dwDirection, pSub,
                        bAsked ? nSub : 0, RefusalText(outcome));
}

void BusTap::Record(std::uint64_t nStart, const ubsim_bus_transfer& t, bool bRead, bool bSub,
                    const std::uint8_t* data, int outcome, const char* pszComment) {
    // If a transfer runs the clock from 100 to 900 and a reset then puts it at 300, comparing with
    // the 100 seen at the start would miss the reset.
    m_nLastClock = m_pInner->clock(m_pInnerBus);  // so that a reset shows as the clock going back
    // A slave byte above 0x7F is no 7-bit address: nothing answers, and a capture
    // cannot show it.
    if (t.slave > 0x7F) return;
    if (outcome != UBSIM_BUS_ACK) {
        // A scan's read probe sent its address for a read.
        const bool bProbe = bRead && t.sub_length == 0;
        Refused(nStart, t.slave, t.sub, bSub ? t.sub_length : 0, outcome, bProbe ? FLAG_READ : 0);
        return;
    }
    // Only an acknowledged transfer gets here, so a refusal after the adapter's return does not
    // yet count as its being back.
    if (m_bGone) {
        m_bGone = false;
        m_pCapture->Event(m_nInterface, nStart, EVENT_ATTACHED, "the adapter is back");
    }
    const std::uint32_t nSub = bSub ? t.sub_length : 0;
    if (bRead) {
        // The write of the sub-address, if there was one, and the read; n ends as 2 or 1. The
        // comment goes on whichever comes first.
        I2cPacket messages[2];
        std::size_t n = 0;
        if (bSub) {
            messages[n].nTimeNs = nStart;
            messages[n].pData = t.sub;
            messages[n].nData = nSub;
            // One period for the start, nine for the address byte and for each sub-address byte
            // (eight bits and the acknowledge), one for the repeated start. With one sub-address
            // byte that is 1 + 18 + 1 = 20 periods, or 200000 ns at 100 kHz.
            messages[n++].comment = Text(pszComment);
            // The read begins after the sub-address and the repeated start.
            nStart = ubsim_time_after(nStart, Periods(1 + 9 * (1 + nSub) + 1, t.clock_khz));
        }
        messages[n].nTimeNs = nStart;
        messages[n].dwFlags = FLAG_READ;
        messages[n].pData = data;
        messages[n].nData = t.length;
        messages[n++].comment = bSub ? std::string_view() : Text(pszComment);
        for (I2cPacket& m : messages) {
            m.nInterface = m_nInterface;
            m.byAddress = t.slave;
        }
        // Both go in one call, so that Capture::Packets queues or drops them together and no other
        // board's packet lands between them.
        m_pCapture->Packets(messages, n);
        return;
    }
    // Room for two sub-address bytes and a full frame: nSub must not exceed 2, while the data is
    // cut to UBSIM_MAX_FRAME below.
    std::uint8_t message[2 + UBSIM_MAX_FRAME];
    std::memcpy(message, t.sub, nSub);
    const std::uint32_t n = t.length <= UBSIM_MAX_FRAME ? t.length : UBSIM_MAX_FRAME;
    if (n) std::memcpy(message + nSub, data, n);
    m_pCapture->Message(m_nInterface, nStart, t.slave, 0, message, nSub + n, Text(pszComment));
}

int BusTap::Read(void* bus, ubsim_bus_transfer* t, std::uint8_t* data) {
    BusTap* tap = TapOf(bus);
    // Taken before the inner call, which may move the clock on, so that the packet carries the
    // transfer's start.
    const std::uint64_t start = tap->Now();
    const int outcome = tap->m_pInner->read(tap->m_pInnerBus, t, data);
    // A scan's probe has no sub-address: the read message alone.
    tap->Record(start, *t, true, t->sub_length > 0, data, outcome, nullptr);
    return outcome;
}

int BusTap::ReadOn(void* bus, ubsim_bus_transfer* t, std::uint8_t* data) {
    BusTap* tap = TapOf(bus);
    const std::uint64_t start = tap->Now();
    const int outcome = tap->m_pInner->read_on(tap->m_pInnerBus, t, data);
    // Only a resumed transfer sends the address and sub-address again, and is then recorded as a
    // write and a read; otherwise the read stands alone.
    const bool bAgain = (t->flags & UBSIM_XFER_RESUME) != 0;
    tap->Record(start, *t, true, bAgain, data, outcome, bAgain ? READDRESSED : CONTINUED);
    return outcome;
}

int BusTap::Write(void* bus, ubsim_bus_transfer* t, const std::uint8_t* data) {
    BusTap* tap = TapOf(bus);
    const std::uint64_t start = tap->Now();
    const int outcome = tap->m_pInner->write(tap->m_pInnerBus, t, data);
    tap->Record(start, *t, false, true, data, outcome, nullptr);
    return outcome;
}

int BusTap::WriteOn(void* bus, ubsim_bus_transfer* t, const std::uint8_t* data) {
    BusTap* tap = TapOf(bus);
    const std::uint64_t start = tap->Now();
    const int outcome = tap->m_pInner->write_on(tap->m_pInnerBus, t, data);
    // Without the resume flag the sub-address is left out, and the message holds the data bytes
    // alone.
    const bool bAgain = (t->flags & UBSIM_XFER_RESUME) != 0;
    tap->Record(start, *t, false, bAgain, data, outcome, bAgain ? READDRESSED : CONTINUED);
    return outcome;
}

int BusTap::IspLine(void* bus, std::uint8_t slave, std::uint8_t sub, std::uint16_t aux,
                    const std::uint8_t* line, std::uint32_t clock_khz) {
    BusTap* tap = TapOf(bus);
    const std::uint64_t start = tap->Now();
    const int outcome = tap->m_pInner->isp_line(tap->m_pInnerBus, slave, sub, aux, line, clock_khz);
    // Describes the line as a write with a one-byte sub-address, so that Record can treat it like
    // any other; aux goes to the inner bus but not into the packet.
    ubsim_bus_transfer t{};
    t.slave = slave;
    t.sub_length = 1;
    t.sub[0] = sub;
    t.clock_khz = clock_khz;
    t.length = UBSIM_ISP_LINE;
    tap->Record(start, t, false, true, line, outcome, "ISP line");
    return outcome;
}

void BusTap::Stop(void* bus, std::uint32_t clock_khz, std::uint32_t* cursor) {
    BusTap* tap = TapOf(bus);
    // Passed on without a packet of its own.
    tap->m_pInner->stop(tap->m_pInnerBus, clock_khz, cursor);
}

std::uint64_t BusTap::Clock(void* bus) {
    BusTap* tap = TapOf(bus);
    // The inner clock as it is: the firmware never sees the anchored wall-clock times.
    return tap->m_pInner->clock(tap->m_pInnerBus);
}

// Each message carried out as one packet, timed from the transfer's start by the
// bus time of the messages before it; the one that failed as a refusal.
int BusTap::Transfer(void* bus, ubsim_i2c_msg* msgs, std::uint32_t count, std::uint32_t clock_khz,
                     std::uint32_t* done) {
    BusTap* tap = TapOf(bus);
    std::uint64_t start = tap->Now();
    const int outcome = tap->m_pInner->transfer(tap->m_pInnerBus, msgs, count, clock_khz, done);
    tap->m_nLastClock = tap->m_pInner->clock(tap->m_pInnerBus);
    // Nothing is recorded for a frame the inner bus does not support, though the clock has been
    // noted already.
    if (outcome == UBSIM_BUS_UNSUPPORTED) return outcome;
    // Messages below *done went through and the one at *done is where the frame ended, hence <=;
    // the ones after it are left out.
    for (std::uint32_t i = 0; i < count && i <= *done; ++i) {
        const ubsim_i2c_msg& m = msgs[i];
        const bool bFailed = i == *done;
        if (bFailed && outcome == UBSIM_BUS_ACK) break;
        if (m.addr > 0x7F || (m.flags & UBSIM_I2C_M_TEN)) continue;
        const auto slave = static_cast<std::uint8_t>(m.addr);
        const bool bRead = (m.flags & UBSIM_I2C_M_RD) != 0;
        if (bFailed) {
            // A refused read has no bytes to show, so its length is 0 and only its direction is
            // kept.
            tap->Refused(start, slave, m.buf, bRead ? 0 : m.len, outcome, bRead ? FLAG_READ : 0);
            break;
        }
        if (tap->m_bGone) {
            tap->m_bGone = false;
            tap->m_pCapture->Event(tap->m_nInterface, start, EVENT_ATTACHED, "the adapter is back");
        }
        tap->m_pCapture->Message(tap->m_nInterface, start, slave, bRead ? FLAG_READ : 0, m.buf,
                                 m.moved, count > 1 ? "message of a transfer" : std::string_view());
        // Start, address byte and the bytes moved: 4 bytes at 400 kHz take 1 + 9 * 5 = 46 periods,
        // so the next message is stamped 115000 ns later.
        start += Periods(1 + 9 * (1 + m.moved), clock_khz);
    }
    return outcome;
}

}  // namespace usbbridge::capture
