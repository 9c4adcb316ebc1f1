#include "service/boards/i2c/adapter.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "text/shown_text.h"

namespace usbbridge::service::i2c {

namespace {

// A part that refuses its address this soon after an acknowledged write to it is
// taken to be in its write cycle (the longest tWR of serial EEPROMs is well below).
constexpr std::uint64_t WRITE_CYCLE_WINDOW_NS = std::uint64_t{UBSIM_MAX_TWR_MS} * 1000000u;

std::uint64_t NowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

Adapter::~Adapter() { Close(); }

void Adapter::SetClaims(std::shared_ptr<Claims> pClaims, std::string strOwner) {
    m_pClaims = std::move(pClaims);
    m_strOwner = std::move(strOwner);
}

void Adapter::Close() {
    if (m_fd >= 0) Nodes().Close(m_fd);
    m_fd = -1;
    m_bGone = false;
    for (std::uint64_t& ns : m_writeNs) ns = 0;
    if (m_pClaims && !m_strClaim.empty()) m_pClaims->Release(m_strClaim, m_strOwner);
    m_strClaim.clear();
}

bool Adapter::Open(const AdapterInfo& info, std::string* pError) {
    Close();
    const std::string what =
        wire::ShownPath(info.strNode) +
        (info.strName.empty() ? ""
                              : " (\"" + wire::ShownText(info.strName, wire::kWholeText) + "\")");
    NodeId id;
    if (!CheckNode(info.strNode, &id, pError)) return false;
    const std::string key = AdapterKey(id);
    std::string holder;
    if (m_pClaims && !m_pClaims->Claim(key, m_strOwner, &holder)) {
        *pError = "I2C adapter " + what + " is served already, by board " + holder +
                  "; one adapter is one board";
        return false;
    }
    const auto refuse = [&](std::string why) {
        if (m_pClaims) m_pClaims->Release(key, m_strOwner);
        *pError = std::move(why);
        return false;
    };
    std::string why;
    const int fd = OpenNode(info.strNode, id, &why);
    if (fd < 0) return refuse("cannot open " + what + ": " + why);
    // Only an i2c-dev node answers I2C_FUNCS (anything else: ENOTTY or EINVAL).
    unsigned long funcs = 0;
    if (const int err = Nodes().Functions(fd, &funcs); err != 0) {
        Nodes().Close(fd);
        return refuse(wire::ShownPath(info.strNode) +
                      " is not an I2C adapter (I2C_FUNCS: " + std::strerror(err) + ")");
    }
    if ((funcs & I2C_FUNC_I2C) == 0) {
        Nodes().Close(fd);
        return refuse("I2C adapter " + what +
                      " takes no plain I2C transfers (I2C_FUNC_I2C); SMBus-only adapters are "
                      "not served");
    }
    m_fd = fd;
    m_funcs = funcs;
    m_strClaim = key;
    return true;
}

int Adapter::OutcomeOf(int err) {
    switch (err) {
        case ENXIO:
        case EREMOTEIO:
            return UBSIM_BUS_NO_ACK;
        case ETIMEDOUT:
            return UBSIM_BUS_TIMEOUT;
        case EAGAIN:
            return UBSIM_BUS_ARBITRATION;
        case ENODEV:
        case ENOENT:
        case EBADF:
            return UBSIM_BUS_GONE;
        default:
            return UBSIM_BUS_ERROR;
    }
}

int Adapter::Transfer(std::uint8_t slave, std::uint32_t nWrite, std::uint8_t* pRead,
                      std::uint32_t nRead) {
    if (slave > 0x7F) return UBSIM_BUS_NO_ACK;  // no 7-bit address: nothing can answer
    if (m_fd < 0 || m_bGone) return UBSIM_BUS_GONE;
    i2c_msg msgs[2];
    std::uint32_t n = 0;
    if (nWrite > 0) msgs[n++] = {slave, 0, static_cast<__u16>(nWrite), m_message};
    if (nRead > 0 || nWrite == 0) msgs[n++] = {slave, I2C_M_RD, static_cast<__u16>(nRead), pRead};
    i2c_rdwr_ioctl_data data{msgs, n};
    if (::ioctl(m_fd, I2C_RDWR, &data) >= 0) {
        if (nWrite > 0 && nRead == 0) m_writeNs[slave] = NowNs();
        return UBSIM_BUS_ACK;
    }
    int outcome = OutcomeOf(errno);
    if (outcome == UBSIM_BUS_GONE) m_bGone = true;
    if (outcome == UBSIM_BUS_NO_ACK) outcome = NackOutcome(slave);
    return outcome;
}

int Adapter::NackOutcome(std::uint16_t slave) const {
    if (slave < 0x80 && m_writeNs[slave] != 0 && NowNs() - m_writeNs[slave] < WRITE_CYCLE_WINDOW_NS)
        return UBSIM_BUS_BUSY;
    return UBSIM_BUS_NO_ACK;
}

// The kernel's i2c_msg flags are the frame's, bit for bit.
static_assert(UBSIM_I2C_M_RD == I2C_M_RD && UBSIM_I2C_M_TEN == I2C_M_TEN &&
              UBSIM_I2C_M_RECV_LEN == I2C_M_RECV_LEN &&
              UBSIM_I2C_M_IGNORE_NAK == I2C_M_IGNORE_NAK && UBSIM_I2C_M_NOSTART == I2C_M_NOSTART &&
              UBSIM_I2C_M_STOP == I2C_M_STOP);
static_assert(UBSIM_I2C_MAX_MESSAGES == I2C_RDWR_IOCTL_MAX_MSGS);

// A transfer frame's messages as one I2C_RDWR. A flag the adapter's functionality
// does not offer is refused before anything is sent. The kernel tells only that a
// transfer failed, not at which message, so a failure reports none carried out
// (k 0). A RECV_LEN read gets the room i2c-dev asks for, its first byte the length
// the count adds to.
int Adapter::Messages(void* bus, ubsim_i2c_msg* msgs, std::uint32_t count, std::uint32_t,
                      std::uint32_t* done) {
    auto* self = static_cast<Adapter*>(bus);
    *done = 0;
    if (count == 0 || count > I2C_RDWR_IOCTL_MAX_MSGS) return UBSIM_BUS_UNSUPPORTED;
    i2c_msg k[I2C_RDWR_IOCTL_MAX_MSGS];
    for (std::uint32_t i = 0; i < count; ++i) {
        ubsim_i2c_msg& m = msgs[i];
        m.moved = 0;
        if (((m.flags & I2C_M_TEN) && !(self->m_funcs & I2C_FUNC_10BIT_ADDR)) ||
            ((m.flags & I2C_M_NOSTART) && !(self->m_funcs & I2C_FUNC_NOSTART)) ||
            ((m.flags & (I2C_M_IGNORE_NAK | I2C_M_STOP)) &&
             !(self->m_funcs & I2C_FUNC_PROTOCOL_MANGLING)))
            return UBSIM_BUS_UNSUPPORTED;
        k[i] = {m.addr, m.flags, m.len, m.buf};
        if (m.flags & I2C_M_RECV_LEN) {
            m.buf[0] = static_cast<std::uint8_t>(m.len);
            k[i].len = static_cast<__u16>(m.len + I2C_SMBUS_BLOCK_MAX);
        }
    }
    if (self->m_fd < 0 || self->m_bGone) return UBSIM_BUS_GONE;
    i2c_rdwr_ioctl_data data{k, count};
    const int result = ::ioctl(self->m_fd, I2C_RDWR, &data);
    if (result < 0) {
        const int err = errno;
        if (err == EOPNOTSUPP) return UBSIM_BUS_UNSUPPORTED;
        int outcome = OutcomeOf(err);
        if (outcome == UBSIM_BUS_GONE) self->m_bGone = true;
        // Busy only when every message is to the part just written: else which part
        // did not answer is not known.
        bool bOnePart = true;
        for (std::uint32_t i = 1; i < count; ++i)
            bOnePart = bOnePart && msgs[i].addr == msgs[0].addr;
        if (outcome == UBSIM_BUS_NO_ACK && bOnePart) outcome = self->NackOutcome(msgs[0].addr);
        return outcome;
    }
    const std::uint32_t carried =
        static_cast<std::uint32_t>(result) < count ? static_cast<std::uint32_t>(result) : count;
    for (std::uint32_t i = 0; i < carried; ++i) {
        msgs[i].moved = k[i].len;
        // i2c-dev does not hand back the length the adapter set: a RECV_LEN read moved
        // its extra bytes and the count its first byte names (at most a block).
        if (msgs[i].flags & I2C_M_RECV_LEN) {
            const std::uint32_t n = k[i].buf[0] <= I2C_SMBUS_BLOCK_MAX ? k[i].buf[0] : 0;
            msgs[i].moved = msgs[i].len + n;
        }
    }
    *done = carried;
    if (carried < count) return UBSIM_BUS_NO_ACK;
    const ubsim_i2c_msg& last = msgs[count - 1];
    if (!(last.flags & (I2C_M_RD | I2C_M_TEN)) && last.addr < 0x80)
        self->m_writeNs[last.addr] = NowNs();
    return UBSIM_BUS_ACK;
}

int Adapter::WriteMessage(std::uint8_t slave, const std::uint8_t* sub, std::uint32_t nSub,
                          const std::uint8_t* data, std::uint32_t n) {
    std::memcpy(m_message, sub, nSub);
    if (n > 0) std::memcpy(m_message + nSub, data, n);
    return Transfer(slave, nSub + n, nullptr, 0);
}

// A register read: the sub-address, a repeated start and the read, in one transfer.
// The cursor keeps where the read stands (the sub-address plus the bytes read, past
// 0xFFFF when it ran over the end of what two bytes address), for a continued read.
int Adapter::Read(void* bus, ubsim_bus_transfer* t, std::uint8_t* data) {
    auto* self = static_cast<Adapter*>(bus);
    std::memcpy(self->m_message, t->sub, t->sub_length);
    std::uint32_t at = t->sub_length > 0 ? t->sub[0] : 0;
    if (t->sub_length == 2) at = (at << 8) | t->sub[1];
    const int outcome = self->Transfer(t->slave, t->sub_length, data, t->length);
    t->cursor = at + t->length;
    return outcome;
}

// A continued read. i2c-dev ends each transfer with a stop, and whoever else uses the
// bus meanwhile (another program, a kernel driver bound to the part) may move the
// part's address counter: so each piece of a two-byte sub-address read is addressed
// at the sub-address plus the bytes already read, while that stays within the 64 KiB
// two bytes address. Beyond, and for a one-byte sub-address (past its 256 bytes a 24C02
// wraps and a 24C08 goes on into its next block, which no sub-address names), a piece
// is a current-address read going on from where the part's counter stands; addressed
// again at the next sub-address when another session of the service used the bus.
int Adapter::ReadOn(void* bus, ubsim_bus_transfer* t, std::uint8_t* data) {
    if (t->length == 0) return UBSIM_BUS_ACK;  // the stop of a transaction already ended
    auto* self = static_cast<Adapter*>(bus);
    const std::uint32_t at = t->cursor;
    int outcome;
    if ((t->sub_length == 2 && at <= 0xFFFF) || (t->flags & UBSIM_XFER_RESUME)) {
        outcome = Read(bus, t, data);
    } else {
        outcome = self->Transfer(t->slave, 0, data, t->length);
    }
    t->cursor = at + t->length;
    return outcome;
}

// A register write: one message of the sub-address and the data.
int Adapter::Write(void* bus, ubsim_bus_transfer* t, const std::uint8_t* data) {
    return static_cast<Adapter*>(bus)->WriteMessage(t->slave, t->sub, t->sub_length, data,
                                                    t->length);
}

// A continued write: a message of its own, addressed at the next sub-address. The
// empty chunk that ends a transaction of full chunks sends nothing: the last message
// had its stop condition.
int Adapter::WriteOn(void* bus, ubsim_bus_transfer* t, const std::uint8_t* data) {
    if (t->length == 0) return UBSIM_BUS_ACK;
    return Write(bus, t, data);
}

int Adapter::IspLine(void* bus, std::uint8_t slave, std::uint8_t sub, std::uint16_t,
                     const std::uint8_t* line, std::uint32_t) {
    return static_cast<Adapter*>(bus)->WriteMessage(slave, &sub, 1, line, UBSIM_ISP_LINE);
}

// Every transfer ended with its stop condition already.
void Adapter::Stop(void*, std::uint32_t, std::uint32_t*) {}

std::uint64_t Adapter::Clock(void*) { return NowNs(); }

const ubsim_bus_ops* Adapter::BusOps() {
    static const ubsim_bus_ops OPS = {Read, ReadOn, Write, WriteOn, IspLine, Stop, Clock, Messages};
    return &OPS;
}

}  // namespace usbbridge::service::i2c
