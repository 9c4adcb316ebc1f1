// The simulated bus: the board's target devices behind the bus seam of firmware.h,
// with the bus time of every condition and byte. Its context is the board.
// Freestanding: see firmware.h.
#include "service/sim/firmware.h"

#include "service/sim/targets.h"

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

constexpr ubsim_bus_ops SIMULATED_BUS = {sim_read, sim_read_on, sim_write, sim_write_on, sim_isp_line, sim_stop, sim_clock};

}  // namespace

int32_t ubsim_find_device(const ubsim_board* board, uint8_t address) {
    for (uint32_t i = 0; i < board->device_count; ++i)
        if (board->devices[i].config.address == address) return static_cast<int32_t>(i);
    return -1;
}

extern "C" const ubsim_bus_ops* ubsim_simulated_bus(void) { return &SIMULATED_BUS; }
