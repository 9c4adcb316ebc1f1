// The simulated bus: the board's target devices behind the bus seam of firmware.h,
// with the bus time of every condition and byte. Its context is the board.
// Freestanding: see firmware.h.
#include "service/firmware/firmware.h"

#include "service/boards/sim/targets.h"

namespace {

// Clock periods of the bus conditions and of one byte with its acknowledge bit.
constexpr uint32_t PERIODS_CONDITION = 1;
constexpr uint32_t PERIODS_BYTE = 9;

ubsim_board* board_of(void* bus) { return static_cast<ubsim_board*>(bus); }

// Advances the clock by the bus time of periods at clock_khz.
void bus_time(ubsim_board* board, uint32_t periods, uint32_t clock_khz) {
    board->clock_ns =
        ubsim_time_after(board->clock_ns, static_cast<uint64_t>(periods) * 1000000u / clock_khz);
}

// What the part at device answers to its address byte: it acknowledges, is busy, or
// does not acknowledge (absent, clocked above its maximum, or in its write cycle on a
// board set to no_ack).
int address_answer(ubsim_board* board, int32_t device, uint32_t clock_khz) {
    if (device < 0) return UBSIM_BUS_NO_ACK;
    const ubsim_device* dev = &board->devices[device];
    if (dev->config.max_khz != 0 && clock_khz > dev->config.max_khz) {
        ++board->stats.clock_refusals;
        board->clock_refusal = {dev->config.address, clock_khz, dev->config.max_khz};
        return UBSIM_BUS_NO_ACK;
    }
    if (board->clock_ns < dev->busy_until_ns)
        return dev->config.cycle_reply == UBSIM_CYCLE_NO_ACK ? UBSIM_BUS_NO_ACK : UBSIM_BUS_BUSY;
    return UBSIM_BUS_ACK;
}

// Start condition and address byte, and the part's answer; busy and no acknowledge end
// with a stop condition.
int address_phase(ubsim_board* board, int32_t device, uint32_t clock_khz) {
    // The part looks at its address when the address byte has gone out.
    bus_time(board, PERIODS_CONDITION + PERIODS_BYTE, clock_khz);
    const int outcome = address_answer(board, device, clock_khz);
    if (outcome != UBSIM_BUS_ACK) bus_time(board, PERIODS_CONDITION, clock_khz);
    return outcome;
}

void write_bytes(ubsim_board* board, ubsim_device* dev, const uint8_t* data, uint32_t n,
                 uint32_t clock_khz) {
    for (uint32_t i = 0; i < n; ++i) ubsim_target_write_byte(dev, data[i]);
    bus_time(board, PERIODS_BYTE * n, clock_khz);
}

void read_bytes(ubsim_board* board, ubsim_device* dev, uint8_t* out, uint32_t n,
                uint32_t clock_khz) {
    for (uint32_t i = 0; i < n; ++i) out[i] = ubsim_target_read_byte(dev);
    bus_time(board, PERIODS_BYTE * n, clock_khz);
}

void sim_stop(void* bus, uint32_t clock_khz, uint32_t* cursor) {
    ubsim_board* board = board_of(bus);
    if (board->bus_device < 0) return;
    ubsim_device* dev = &board->devices[board->bus_device];
    bus_time(board, PERIODS_CONDITION, clock_khz);
    *cursor = ubsim_target_position(dev);
    if (ubsim_target_stop(dev, board->clock_ns)) ++board->stats.page_writes;
    board->bus_device = -1;
}

// After the data of a transfer: the stop condition, or the transaction stays open.
void finish(ubsim_board* board, int32_t device, ubsim_bus_transfer* t) {
    board->bus_device = device;
    if (t->flags & UBSIM_XFER_OPEN)
        t->cursor = ubsim_target_position(&board->devices[device]);
    else
        sim_stop(board, t->clock_khz, &t->cursor);
}

// A new transaction: the address phase and the sub-address bytes.
int begin(ubsim_board* board, const ubsim_bus_transfer* t, int writing, int32_t* device) {
    *device = ubsim_find_device(board, t->slave);
    const int outcome = address_phase(board, *device, t->clock_khz);
    if (outcome != UBSIM_BUS_ACK) return outcome;
    ubsim_device* dev = &board->devices[*device];
    ubsim_target_begin(dev, writing);
    if (writing) {
        // The part takes what it needs of the sub-address as its address, the rest as data.
        write_bytes(board, dev, t->sub, t->sub_length, t->clock_khz);
        if (dev->config.kind == UBSIM_KIND_ISP) ubsim_target_isp_erase(dev);
    } else if (t->sub_length > 0) {  // without one (a scan's probe) the counter stays
        for (uint32_t i = 0; i < t->sub_length; ++i) ubsim_target_address_byte(dev, t->sub[i]);
        bus_time(board, PERIODS_BYTE * t->sub_length + PERIODS_CONDITION + PERIODS_BYTE,
                 t->clock_khz);
        ubsim_target_begin_read(dev);
    }
    return UBSIM_BUS_ACK;
}

// A continued transaction: on the bus still, or addressed again where it stopped.
int go_on(ubsim_board* board, const ubsim_bus_transfer* t, int writing, int32_t* device) {
    if (!(t->flags & UBSIM_XFER_RESUME) && board->bus_device >= 0) {
        *device = board->bus_device;
        return UBSIM_BUS_ACK;
    }
    *device = ubsim_find_device(board, t->slave);
    const int outcome = address_phase(board, *device, t->clock_khz);
    if (outcome != UBSIM_BUS_ACK) return outcome;
    ubsim_device* dev = &board->devices[*device];
    bus_time(board, PERIODS_BYTE * dev->config.address_bytes, t->clock_khz);
    if (!writing) bus_time(board, PERIODS_CONDITION + PERIODS_BYTE, t->clock_khz);
    ubsim_target_resume(dev, writing, t->cursor);
    return UBSIM_BUS_ACK;
}

int sim_read(void* bus, ubsim_bus_transfer* t, uint8_t* data) {
    ubsim_board* board = board_of(bus);
    int32_t device = -1;
    const int outcome = begin(board, t, 0, &device);
    if (outcome != UBSIM_BUS_ACK) return outcome;
    read_bytes(board, &board->devices[device], data, t->length, t->clock_khz);
    finish(board, device, t);
    return UBSIM_BUS_ACK;
}

int sim_read_on(void* bus, ubsim_bus_transfer* t, uint8_t* data) {
    ubsim_board* board = board_of(bus);
    int32_t device = -1;
    const int outcome = go_on(board, t, 0, &device);
    if (outcome != UBSIM_BUS_ACK) return outcome;
    read_bytes(board, &board->devices[device], data, t->length, t->clock_khz);
    finish(board, device, t);
    return UBSIM_BUS_ACK;
}

int sim_write(void* bus, ubsim_bus_transfer* t, const uint8_t* data) {
    ubsim_board* board = board_of(bus);
    int32_t device = -1;
    const int outcome = begin(board, t, 1, &device);
    if (outcome != UBSIM_BUS_ACK) return outcome;
    write_bytes(board, &board->devices[device], data, t->length, t->clock_khz);
    finish(board, device, t);
    return UBSIM_BUS_ACK;
}

int sim_write_on(void* bus, ubsim_bus_transfer* t, const uint8_t* data) {
    ubsim_board* board = board_of(bus);
    int32_t device = -1;
    const int outcome = go_on(board, t, 1, &device);
    if (outcome != UBSIM_BUS_ACK) return outcome;
    write_bytes(board, &board->devices[device], data, t->length, t->clock_khz);
    finish(board, device, t);
    return UBSIM_BUS_ACK;
}

// Only an ISP target acknowledges a line.
int sim_isp_line(void* bus, uint8_t slave, uint8_t sub, uint16_t aux, const uint8_t* line,
                 uint32_t clock_khz) {
    ubsim_board* board = board_of(bus);
    const int32_t found = ubsim_find_device(board, slave);
    const bool isp = found >= 0 && board->devices[found].config.kind == UBSIM_KIND_ISP;
    const int outcome = address_answer(board, isp ? found : -1, clock_khz);
    // Start, address byte and stop; when acknowledged also the sub-address and the line.
    uint32_t periods = 2 * PERIODS_CONDITION + PERIODS_BYTE;
    if (outcome == UBSIM_BUS_ACK) periods += PERIODS_BYTE * (1 + UBSIM_ISP_LINE);
    bus_time(board, periods, clock_khz);
    if (outcome != UBSIM_BUS_ACK) return outcome;
    ubsim_target_isp_line(&board->devices[found], sub, aux, line);
    return UBSIM_BUS_ACK;
}

uint64_t sim_clock(void* bus) { return board_of(bus)->clock_ns; }

// The part a transfer's messages reach: its index (-1: none, or one that did not
// answer and IGNORE_NAK went on), whether the last message wrote to it (a read then
// begins at the address written), and whether it took data before a repeated start
// to it (its write cycle begins at the stop, as ever).
struct TransferPart {
    int32_t device = -1;
    bool addressed = false;
    bool cycle = false;
};

// Notes data the part took before the message that follows.
void note_cycle(ubsim_board* board, TransferPart* part) {
    if (part->device < 0) return;
    const ubsim_device* dev = &board->devices[part->device];
    if (dev->writing && dev->data_written > 0) part->cycle = true;
}

// The part's access ends (a stop, or a repeated start to another part).
void end_part(ubsim_board* board, TransferPart* part) {
    if (part->device >= 0) {
        ubsim_device* dev = &board->devices[part->device];
        if (part->cycle && !(dev->writing && dev->data_written > 0)) {
            dev->writing = 1;
            dev->data_written = 1;
        }
        if (ubsim_target_stop(dev, board->clock_ns)) ++board->stats.page_writes;
    }
    *part = TransferPart{};
}

// A write message's bytes: the part's address bytes first, then data. The ISP
// target takes a message of a sub-address byte and a line as a line, and is erased
// by a longer write than its address, as by a register write.
void transfer_write(ubsim_board* board, ubsim_device* dev, const ubsim_i2c_msg* m, bool started,
                    uint32_t clock_khz) {
    bus_time(board, PERIODS_BYTE * m->len, clock_khz);
    if (dev == nullptr) return;
    if (dev->config.kind == UBSIM_KIND_ISP && started) {
        if (m->len == 1 + UBSIM_ISP_LINE) {
            ubsim_target_isp_line(dev, m->buf[0], 0, m->buf + 1);
            return;
        }
        if (m->len > dev->config.address_bytes) {
            ubsim_target_isp_erase(dev);
            for (uint32_t i = 0; i < dev->config.address_bytes; ++i)
                ubsim_target_write_byte(dev, m->buf[i]);
            return;
        }
    }
    for (uint32_t i = 0; i < m->len; ++i) ubsim_target_write_byte(dev, m->buf[i]);
}

// A read message's bytes (0xFF from no part). RECV_LEN: the count byte first, then
// len - 1 + count bytes; a count of 0 or above 32 fails the transfer.
int transfer_read(ubsim_board* board, ubsim_device* dev, ubsim_i2c_msg* m, uint32_t clock_khz) {
    uint32_t n = m->len;
    uint32_t i = 0;
    if (m->flags & UBSIM_I2C_M_RECV_LEN) {
        m->buf[0] = dev ? ubsim_target_read_byte(dev) : 0xFF;
        bus_time(board, PERIODS_BYTE, clock_khz);
        m->moved = 1;
        if (m->buf[0] == 0 || m->buf[0] > UBSIM_I2C_BLOCK_MAX) return UBSIM_BUS_ERROR;
        n = m->len + m->buf[0];
        i = 1;
    }
    for (; i < n; ++i) m->buf[i] = dev ? ubsim_target_read_byte(dev) : 0xFF;
    bus_time(board, PERIODS_BYTE * (n - m->moved), clock_khz);
    m->moved = static_cast<uint16_t>(n);
    return UBSIM_BUS_ACK;
}

int sim_transfer(void* bus, ubsim_i2c_msg* msgs, uint32_t count, uint32_t clock_khz,
                 uint32_t* done) {
    ubsim_board* board = board_of(bus);
    TransferPart part;
    int outcome = UBSIM_BUS_ACK;
    *done = 0;
    for (uint32_t i = 0; i < count && outcome == UBSIM_BUS_ACK; ++i) {
        ubsim_i2c_msg* m = &msgs[i];
        m->moved = 0;
        const bool read = (m->flags & UBSIM_I2C_M_RD) != 0;
        const bool started = (m->flags & UBSIM_I2C_M_NOSTART) == 0;
        if (started) {
            // Start or repeated start, and the address: one byte, two for 10 bits (no
            // simulated part has a 10-bit address).
            const bool ten = (m->flags & UBSIM_I2C_M_TEN) != 0;
            int32_t device = ten ? -1 : ubsim_find_device(board, static_cast<uint8_t>(m->addr));
            if (part.device != device) end_part(board, &part);
            note_cycle(board, &part);
            bus_time(board, PERIODS_CONDITION + PERIODS_BYTE * (ten ? 2 : 1), clock_khz);
            const int answer = address_answer(board, device, clock_khz);
            if (answer != UBSIM_BUS_ACK) {
                if (!(m->flags & UBSIM_I2C_M_IGNORE_NAK)) {
                    outcome = answer;
                    break;
                }
                end_part(board, &part);
                device = -1;
            }
            if (device >= 0) {
                ubsim_device* dev = &board->devices[device];
                if (!read)
                    ubsim_target_begin(dev, 1);
                else if (part.addressed)
                    ubsim_target_begin_read(dev);  // a combined read
                else
                    ubsim_target_resume(dev, 0, ubsim_target_position(dev));  // current address
            }
            part.device = device;
        }
        ubsim_device* dev = part.device >= 0 ? &board->devices[part.device] : nullptr;
        if (read) {
            outcome = transfer_read(board, dev, m, clock_khz);
        } else {
            transfer_write(board, dev, m, started, clock_khz);
            m->moved = m->len;
        }
        part.addressed = !read && dev != nullptr;
        if (outcome != UBSIM_BUS_ACK) break;
        *done = i + 1;
        if ((m->flags & UBSIM_I2C_M_STOP) && i + 1 < count) {
            bus_time(board, PERIODS_CONDITION, clock_khz);
            end_part(board, &part);
        }
    }
    bus_time(board, PERIODS_CONDITION, clock_khz);
    end_part(board, &part);
    return outcome;
}

constexpr ubsim_bus_ops SIMULATED_BUS = {sim_read,     sim_read_on, sim_write, sim_write_on,
                                         sim_isp_line, sim_stop,    sim_clock, sim_transfer};

}  // namespace

int32_t ubsim_find_device(const ubsim_board* board, uint8_t address) {
    for (uint32_t i = 0; i < board->device_count; ++i)
        if (board->devices[i].config.address == address) return static_cast<int32_t>(i);
    return -1;
}

extern "C" const ubsim_bus_ops* ubsim_simulated_bus(void) { return &SIMULATED_BUS; }
