// The bridge firmware: frames, sessions, replies, bus transactions, faults. The bus
// it drives is behind the seam of firmware.h (the simulated one in bus.cpp, over the
// target devices of targets.cpp). Freestanding: see firmware.h.
#include "service/firmware/firmware.h"

#include "service/boards/sim/targets.h"
#include "service/firmware/bytes.h"

namespace {

// The board's own command set. The firmware models the board apart from the library
// (protocol/frames.h, protocol/register_command.h), so that a wrong opcode or chunk
// size there fails the tests against this board instead of being copied into it;
// tests/e2e/service/test_command_agreement.cpp holds the two equal.
constexpr uint8_t CMD_DEBUG_READ = 0x11;
constexpr uint8_t CMD_DEBUG_WRITE = 0x12;
constexpr uint8_t CMD_ISP_WRITE_LINE = 0x14;
constexpr uint8_t CMD_SET_USB_DELAY = 0x15;
constexpr uint8_t CMD_DEBUG_READ_SUCCESSIVE = 0x16;
constexpr uint8_t CMD_SET_USB_POLLING = 0x17;
constexpr uint8_t CMD_SET_USB_SPEED_MODE = 0x18;
constexpr uint8_t CMD_SET_ENUM_DEVICE = 0x22;
constexpr uint8_t CMD_DEBUG_WRITE_WORD_SUBADDR = 0x23;
constexpr uint8_t CMD_DEBUG_READ_WORD_SUBADDR = 0x24;
constexpr uint8_t CMD_SET_POLLING_TIME = 0x26;

constexpr uint32_t ISP_FRAME_LENGTH = 5 + UBSIM_ISP_LINE;

// The layout of one register frame, decoded.
struct RegisterFrame {
    bool writing;
    uint32_t header_length;
    uint32_t sub_length;
    uint32_t length_at;  // offset of the 16-bit length field
    uint32_t full_chunk;
    uint32_t clock_khz;
    uint32_t count;       // n, the chunk's data bytes
    const uint8_t* sub;   // sub-address bytes
    const uint8_t* data;  // write data
};

uint32_t be16(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

bool valid_session(const ubsim_board* board, uint32_t session) {
    return session < UBSIM_MAX_SESSIONS && board->sessions[session].open != 0;
}

// --- Replies ---------------------------------------------------------------------

void queue_reply(ubsim_board* board, uint32_t session, const uint8_t* data, uint32_t length) {
    ubsim_reply* slot = nullptr;
    ubsim_reply* oldest = &board->replies[0];
    for (uint32_t i = 0; i < UBSIM_REPLY_SLOTS; ++i) {
        ubsim_reply* r = &board->replies[i];
        if (r->sequence == 0) {
            slot = r;
            break;
        }
        if (r->sequence < oldest->sequence) oldest = r;
    }
    if (slot == nullptr) {
        slot = oldest;
        board->replies_lost = 1;
        ++board->stats.replies_dropped;
    }
    slot->sequence = ++board->next_sequence;
    slot->session = static_cast<uint16_t>(session);
    slot->length = static_cast<uint16_t>(length);
    ubsim_copy_bytes(slot->data, data, length);
}

void queue_status(ubsim_board* board, uint32_t session, uint8_t status) {
    queue_reply(board, session, &status, 1);
}

ubsim_reply* oldest_reply(ubsim_board* board, uint32_t session) {
    ubsim_reply* found = nullptr;
    for (uint32_t i = 0; i < UBSIM_REPLY_SLOTS; ++i) {
        ubsim_reply* r = &board->replies[i];
        if (r->sequence != 0 && r->session == session &&
            (found == nullptr || r->sequence < found->sequence))
            found = r;
    }
    return found;
}

void drop_replies(ubsim_board* board, uint32_t session) {
    for (uint32_t i = 0; i < UBSIM_REPLY_SLOTS; ++i)
        if (board->replies[i].sequence != 0 && board->replies[i].session == session)
            board->replies[i].sequence = 0;
}

// --- Bus transactions ------------------------------------------------------------

// Ends the transaction that is live on the bus with a stop condition. The session
// that owned it keeps its place, so its next chunk can address the part again.
void stop_bus(ubsim_board* board, uint32_t clock_khz) {
    if (board->bus_session < 0) return;
    ubsim_session* s = &board->sessions[board->bus_session];
    if (clock_khz == 0) clock_khz = s->clock_khz;
    board->bus_ops->stop(board->bus, clock_khz, &s->pointer);
    board->bus_session = -1;
}

// Ends a session's own transaction, stopping the bus if it is live.
void end_transaction(ubsim_board* board, uint32_t session) {
    ubsim_session* s = &board->sessions[session];
    if (board->bus_session == static_cast<int32_t>(session)) stop_bus(board, 0);
    s->in_transaction = 0;
}

// The reply's status byte for a bus outcome.
uint8_t outcome_status(int outcome) {
    switch (outcome) {
        case UBSIM_BUS_ACK:
            return UBSIM_STATUS_OK;
        case UBSIM_BUS_NO_ACK:
            return UBSIM_STATUS_NO_ACK;
        case UBSIM_BUS_BUSY:
            return UBSIM_STATUS_BUSY;
        case UBSIM_BUS_TIMEOUT:
            return UBSIM_STATUS_TIMEOUT;
        case UBSIM_BUS_ARBITRATION:
            return UBSIM_STATUS_ARBITRATION;
        case UBSIM_BUS_GONE:
            return UBSIM_STATUS_ADAPTER_GONE;
        default:
            return UBSIM_STATUS_BUS_ERROR;
    }
}

// The sub-address where a continued transfer goes on: the frame's sub-address plus
// the bytes moved so far, in the frame's sub-address width.
void next_sub(const RegisterFrame& r, uint32_t moved, ubsim_bus_transfer* t) {
    uint32_t value = r.sub[0];
    if (r.sub_length == 2) value = (value << 8) | r.sub[1];
    value += moved;
    if (r.sub_length == 2) {
        t->sub[0] = static_cast<uint8_t>(value >> 8);
        t->sub[1] = static_cast<uint8_t>(value);
    } else {
        t->sub[0] = static_cast<uint8_t>(value);
    }
}

// Decodes a register frame; false when it is malformed (status in *status).
bool decode_register_frame(const uint8_t* f, uint32_t length, RegisterFrame* out, uint8_t* status) {
    RegisterFrame r{};
    uint32_t clock_at = 0;
    bool clock_byte = false;
    switch (f[0]) {
        case CMD_DEBUG_READ:
            r = {false, 8, 1, 3, 512, 0, 0, f + 2, nullptr};
            clock_at = 5;
            break;
        case CMD_DEBUG_READ_WORD_SUBADDR:
            r = {false, 9, 2, 4, 512, 0, 0, f + 2, nullptr};
            clock_at = 6;
            break;
        case CMD_DEBUG_READ_SUCCESSIVE:
            r = {false, 8, 2, 4, 512, 0, 0, f + 2, nullptr};
            clock_at = 6;
            clock_byte = true;
            break;
        case CMD_DEBUG_WRITE:
            r = {true, 8, 1, 3, 504, 0, 0, f + 2, f + 8};
            clock_at = 5;
            break;
        default:  // CMD_DEBUG_WRITE_WORD_SUBADDR
            r = {true, 9, 2, 4, 503, 0, 0, f + 2, f + 9};
            clock_at = 6;
            break;
    }
    *status = UBSIM_STATUS_BAD_FRAME;
    if (length < r.header_length) return false;
    if (!r.writing && length != r.header_length) return false;
    r.count = be16(f + r.length_at);
    if (r.count > r.full_chunk) return false;
    if (r.writing && length != r.header_length + r.count) return false;
    *status = UBSIM_STATUS_OK;
    r.clock_khz = clock_byte ? f[clock_at] * 10u : be16(f + clock_at);
    if (r.clock_khz == 0) {
        *status = UBSIM_STATUS_BAD_CLOCK;
        return false;
    }
    *out = r;
    return true;
}

// A frame continues the session's open transaction when all its header bytes but the
// length field are those of the frame that opened it.
bool same_header(const ubsim_session* s, const uint8_t* f, const RegisterFrame& r) {
    if (!s->in_transaction || s->header_length != r.header_length) return false;
    for (uint32_t i = 0; i < r.header_length; ++i) {
        if (i == r.length_at || i == r.length_at + 1) continue;
        if (s->header[i] != f[i]) return false;
    }
    return true;
}

void register_frame(ubsim_board* board, uint32_t session, const uint8_t* f, uint32_t length) {
    ubsim_session* s = &board->sessions[session];
    RegisterFrame r;
    uint8_t status = UBSIM_STATUS_OK;
    if (!decode_register_frame(f, length, &r, &status)) {  // status set on failure only
        end_transaction(board, session);
        ++board->stats.bad_frames;
        queue_status(board, session, status);
        return;
    }
    const bool continuing = same_header(s, f, r);
    if (!continuing) end_transaction(board, session);

    // Injected answers: the frame is not carried out and nothing on the bus changes.
    if (board->faults.busy_frames > 0) {
        --board->faults.busy_frames;
        ++board->stats.busy_replies;
        queue_status(board, session, UBSIM_STATUS_BUSY);
        return;
    }
    if (board->faults.next_status_armed) {
        board->faults.next_status_armed = 0;
        if (board->faults.next_status == UBSIM_STATUS_BUSY) ++board->stats.busy_replies;
        queue_status(board, session, board->faults.next_status);
        return;
    }

    ++board->stats.register_frames;
    board->bus_khz = r.clock_khz;
    if (board->bus_session >= 0 && board->bus_session != static_cast<int32_t>(session))
        stop_bus(board, r.clock_khz);
    board->clock_ns = ubsim_time_after(board->clock_ns, UBSIM_USB_FRAME_NS);

    ubsim_bus_transfer t{};
    t.slave = f[1];
    t.flags = r.count == r.full_chunk ? UBSIM_XFER_OPEN : 0;
    t.sub_length = static_cast<uint8_t>(r.sub_length);
    t.clock_khz = r.clock_khz;
    t.length = r.count;
    uint8_t reply[UBSIM_MAX_REPLY];
    reply[0] = UBSIM_STATUS_OK;
    const ubsim_bus_ops* bus = board->bus_ops;
    int outcome = UBSIM_BUS_ACK;
    if (continuing) {
        // Interrupted by another session: the bus addresses the part again where it stopped.
        if (board->bus_session != static_cast<int32_t>(session)) t.flags |= UBSIM_XFER_RESUME;
        t.cursor = s->pointer;
        next_sub(r, s->moved, &t);
        outcome = r.writing ? bus->write_on(board->bus, &t, r.data)
                            : bus->read_on(board->bus, &t, reply + 1);
    } else if (!r.writing && r.count == 0) {
        // A read of no bytes that continues nothing: the probe of a bus scan. No
        // sub-address goes out, so nothing is written to the part; an I2C read cannot
        // end before its first byte, so one byte is read where the part's counter
        // stands, and dropped.
        s->moved = 0;
        t.sub_length = 0;
        t.length = 1;
        outcome = bus->read(board->bus, &t, reply + 1);
        t.length = 0;
    } else {
        s->moved = 0;
        ubsim_copy_bytes(t.sub, r.sub, r.sub_length);
        outcome =
            r.writing ? bus->write(board->bus, &t, r.data) : bus->read(board->bus, &t, reply + 1);
    }
    if (outcome != UBSIM_BUS_ACK) {
        status = outcome_status(outcome);
        if (status == UBSIM_STATUS_BUSY) ++board->stats.busy_replies;
        if (status == UBSIM_STATUS_NO_ACK) ++board->stats.no_ack_replies;
        // A failed transfer leaves nothing open on the bus. A continued one that was
        // answered busy is sent again (the library's busy retry) and goes on from where
        // it stood; after any other failure the library sends the chunk no more, and a
        // frame with the same header is the first chunk of a new call.
        if (board->bus_session == static_cast<int32_t>(session)) board->bus_session = -1;
        if (!continuing || status != UBSIM_STATUS_BUSY) s->in_transaction = 0;
        queue_status(board, session, status);
        return;
    }

    s->clock_khz = r.clock_khz;
    s->pointer = t.cursor;
    const uint32_t reply_length = r.writing ? 1 : 1 + r.count;
    if (r.count < r.full_chunk) {
        board->bus_session = -1;  // the transfer ended with its stop condition
        s->in_transaction = 0;
    } else {
        board->bus_session = static_cast<int32_t>(session);
        s->in_transaction = 1;
        s->writing = r.writing ? 1 : 0;
        s->moved += r.count;
        s->header_length = static_cast<uint8_t>(r.header_length);
        ubsim_copy_bytes(s->header, f, r.header_length);
        s->header[r.length_at] = 0;
        s->header[r.length_at + 1] = 0;
    }
    queue_reply(board, session, reply, reply_length);
}

// An ISP line: one write of the sub-address and the line at the board's bus clock
// (that of its last register frame).
void isp_frame(ubsim_board* board, uint32_t session, const uint8_t* f, uint32_t length) {
    end_transaction(board, session);
    ++board->stats.isp_lines;
    board->clock_ns = ubsim_time_after(board->clock_ns, UBSIM_USB_FRAME_NS);
    if (length != ISP_FRAME_LENGTH) {
        ++board->stats.isp_unclaimed;
        return;
    }
    if (board->bus_session >= 0) stop_bus(board, 0);
    const int outcome = board->bus_ops->isp_line(
        board->bus, f[1], f[2], static_cast<uint16_t>(be16(f + 3)), f + 5, board->bus_khz);
    if (outcome != UBSIM_BUS_ACK) ++board->stats.isp_unclaimed;
}

// An I2C transfer frame (0x30): its messages decoded, checked, and run as one
// transaction on the bus. Nothing goes to the bus unless the whole frame is sound.
void transfer_frame(ubsim_board* board, uint32_t session, const uint8_t* f, uint32_t length) {
    end_transaction(board, session);
    if (board->bus_session >= 0) stop_bus(board, 0);
    ubsim_i2c_msg msgs[UBSIM_I2C_MAX_MESSAGES];
    uint8_t written[UBSIM_MAX_FRAME];  // the write messages' bytes (the frame is const)
    uint8_t room[UBSIM_MAX_REPLY];     // the read messages' bytes as the bus leaves them
    uint8_t reply[UBSIM_MAX_REPLY];
    const uint8_t bad[UBSIM_I2C_REPLY_HEADER] = {UBSIM_STATUS_BAD_FRAME, 0};
    const uint32_t count = length >= UBSIM_I2C_TRANSFER_HEADER ? f[1] : 0;
    const uint32_t clock_khz = length >= UBSIM_I2C_TRANSFER_HEADER ? be16(f + 2) : 0;
    const uint32_t known = UBSIM_I2C_M_RD | UBSIM_I2C_M_TEN | UBSIM_I2C_M_RECV_LEN |
                           UBSIM_I2C_M_IGNORE_NAK | UBSIM_I2C_M_NOSTART | UBSIM_I2C_M_STOP;
    bool sound = count >= 1 && count <= UBSIM_I2C_MAX_MESSAGES;
    uint32_t at = UBSIM_I2C_TRANSFER_HEADER;
    uint32_t reserved = UBSIM_I2C_REPLY_HEADER + 2 * count;  // reply bytes, read room included
    for (uint32_t i = 0; sound && i < count; ++i) {
        if (at + UBSIM_I2C_MESSAGE_HEADER > length) {
            sound = false;
            break;
        }
        ubsim_i2c_msg* m = &msgs[i];
        m->addr = static_cast<uint16_t>(be16(f + at));
        m->flags = static_cast<uint16_t>(be16(f + at + 2));
        m->len = static_cast<uint16_t>(be16(f + at + 4));
        m->moved = 0;
        at += UBSIM_I2C_MESSAGE_HEADER;
        const bool read = (m->flags & UBSIM_I2C_M_RD) != 0;
        const bool nostart = (m->flags & UBSIM_I2C_M_NOSTART) != 0;
        sound = (m->flags & ~known) == 0 &&
                m->addr <= ((m->flags & UBSIM_I2C_M_TEN) ? 0x3FFu : 0x7Fu) &&
                !(nostart && (i == 0 || read != ((msgs[i - 1].flags & UBSIM_I2C_M_RD) != 0))) &&
                !(read && m->len == 0) && !(!read && (m->flags & UBSIM_I2C_M_RECV_LEN));
        if (!sound) break;
        if (read) {
            const uint32_t room_needed =
                m->len + ((m->flags & UBSIM_I2C_M_RECV_LEN) ? UBSIM_I2C_BLOCK_MAX : 0u);
            if (reserved + room_needed > UBSIM_MAX_REPLY) {
                sound = false;
                break;
            }
            m->buf = room + reserved;
            reserved += room_needed;
        } else {
            if (at + m->len > length) {
                sound = false;
                break;
            }
            ubsim_copy_bytes(written + at, f + at, m->len);
            m->buf = written + at;
            at += m->len;
        }
    }
    if (!sound || at != length) {
        ++board->stats.bad_frames;
        queue_reply(board, session, bad, sizeof bad);
        return;
    }
    if (clock_khz == 0) {
        ++board->stats.bad_frames;
        const uint8_t refused[UBSIM_I2C_REPLY_HEADER] = {UBSIM_STATUS_BAD_CLOCK, 0};
        queue_reply(board, session, refused, sizeof refused);
        return;
    }

    board->bus_khz = clock_khz;
    board->clock_ns += UBSIM_USB_FRAME_NS;
    uint32_t done = 0;
    const int outcome = board->bus_ops->transfer(board->bus, msgs, count, clock_khz, &done);
    if (outcome == UBSIM_BUS_UNSUPPORTED) {
        ++board->stats.bad_frames;
        queue_reply(board, session, bad, sizeof bad);
        return;
    }
    ++board->stats.transfer_frames;
    const uint8_t status = outcome_status(outcome);
    if (status == UBSIM_STATUS_BUSY) ++board->stats.busy_replies;
    if (status == UBSIM_STATUS_NO_ACK) ++board->stats.no_ack_replies;
    reply[0] = status;
    reply[1] = static_cast<uint8_t>(done > count ? count : done);
    uint32_t out = UBSIM_I2C_REPLY_HEADER + 2 * count;
    for (uint32_t i = 0; i < count; ++i) {
        const ubsim_i2c_msg* m = &msgs[i];
        const uint32_t reserved_here =
            m->len + ((m->flags & UBSIM_I2C_M_RECV_LEN) ? UBSIM_I2C_BLOCK_MAX : 0u);
        // A bus that claims more than the room it had is held to the room.
        const uint32_t moved =
            (m->flags & UBSIM_I2C_M_RD) && m->moved > reserved_here ? reserved_here : m->moved;
        reply[UBSIM_I2C_REPLY_HEADER + 2 * i] = static_cast<uint8_t>(moved >> 8);
        reply[UBSIM_I2C_REPLY_HEADER + 2 * i + 1] = static_cast<uint8_t>(moved);
        if (m->flags & UBSIM_I2C_M_RD) {
            ubsim_copy_bytes(reply + out, m->buf, moved);
            out += moved;
        }
    }
    queue_reply(board, session, reply, out);
}

void settings_frame(ubsim_board* board, uint32_t session, const uint8_t* f, uint32_t length) {
    end_transaction(board, session);
    const uint32_t expected = f[0] == CMD_SET_ENUM_DEVICE ? 1 : 2;
    if (length != expected) {
        ++board->stats.bad_frames;
        return;
    }
    ubsim_settings* st = &board->settings;
    switch (f[0]) {
        case CMD_SET_USB_DELAY:
            st->delay = f[1];
            break;
        case CMD_SET_USB_POLLING:
            st->polling = f[1];
            break;
        case CMD_SET_USB_SPEED_MODE:
            st->speed_mode = f[1];
            break;
        case CMD_SET_POLLING_TIME:
            st->polling_time = f[1];
            break;
        default:
            ++st->enumerations;
            break;
    }
}

void log_frame(ubsim_board* board, uint32_t session, const uint8_t* f, uint32_t length) {
    ubsim_frame_record* rec = &board->frame_log[board->frames_logged % UBSIM_FRAME_LOG];
    ++board->frames_logged;
    rec->length = length;
    rec->session = static_cast<uint16_t>(session);
    ubsim_fill_bytes(rec->head, 0, UBSIM_FRAME_HEAD);
    ubsim_copy_bytes(rec->head, f, length < UBSIM_FRAME_HEAD ? length : UBSIM_FRAME_HEAD);
}

}  // namespace

extern "C" {

int ubsim_init(ubsim_board* board, const ubsim_device_config* devices, uint32_t count,
               uint8_t* storage, uint32_t storage_size) {
    ubsim_fill_bytes(reinterpret_cast<uint8_t*>(board), 0, sizeof(*board));
    board->bus_ops = ubsim_simulated_bus();
    board->bus = board;
    if (count > UBSIM_MAX_DEVICES) return UBSIM_E_TOO_MANY;
    if (count > 0 && devices == nullptr) return UBSIM_E_CONFIG;
    if (ubsim_storage_size(devices, count) > storage_size) return UBSIM_E_STORAGE;
    if (count > 0 && storage == nullptr) return UBSIM_E_STORAGE;
    uint32_t used = 0;
    for (uint32_t i = 0; i < count; ++i) {
        ubsim_device_config config = devices[i];
        const int checked = ubsim_target_complete_config(&config);
        if (checked != UBSIM_OK) return checked;
        for (uint32_t j = 0; j < i; ++j)
            if (board->devices[j].config.address == config.address) return UBSIM_E_DUPLICATE;
        board->devices[i].config = config;
        board->devices[i].memory = storage + used;
        used += config.size;
    }
    board->device_count = count;
    ubsim_power_on(board);
    return UBSIM_OK;
}

void ubsim_power_on(ubsim_board* board) {
    for (uint32_t i = 0; i < board->device_count; ++i) ubsim_target_power_on(&board->devices[i]);
    for (uint32_t i = 0; i < UBSIM_MAX_SESSIONS; ++i) {
        const uint8_t open = board->sessions[i].open;
        ubsim_fill_bytes(reinterpret_cast<uint8_t*>(&board->sessions[i]), 0, sizeof(ubsim_session));
        board->sessions[i].open = open;
    }
    for (uint32_t i = 0; i < UBSIM_REPLY_SLOTS; ++i) board->replies[i].sequence = 0;
    board->next_sequence = 0;
    board->replies_lost = 0;
    board->bus_session = -1;
    board->bus_device = -1;
    board->clock_ns = 0;
    board->bus_khz = UBSIM_DEFAULT_BUS_KHZ;
    board->clock_refusal = {};
    ubsim_fill_bytes(reinterpret_cast<uint8_t*>(&board->faults), 0, sizeof(board->faults));
    ubsim_fill_bytes(reinterpret_cast<uint8_t*>(&board->stats), 0, sizeof(board->stats));
    ubsim_fill_bytes(reinterpret_cast<uint8_t*>(&board->settings), 0, sizeof(board->settings));
    ubsim_fill_bytes(reinterpret_cast<uint8_t*>(board->frame_log), 0, sizeof(board->frame_log));
    board->frames_logged = 0;
}

int ubsim_open_session(ubsim_board* board, uint32_t* session) {
    for (uint32_t i = 0; i < UBSIM_MAX_SESSIONS; ++i) {
        ubsim_session* s = &board->sessions[i];
        if (s->open) continue;
        ubsim_fill_bytes(reinterpret_cast<uint8_t*>(s), 0, sizeof(*s));
        s->open = 1;
        *session = i;
        return 1;
    }
    return 0;
}

void ubsim_close_session(ubsim_board* board, uint32_t session) {
    if (!valid_session(board, session)) return;
    end_transaction(board, session);
    drop_replies(board, session);
    board->sessions[session].open = 0;
}

int ubsim_write(ubsim_board* board, uint32_t session, const uint8_t* frame, uint32_t length,
                uint32_t* taken) {
    *taken = 0;
    if (!valid_session(board, session)) return 0;
    ++board->stats.writes;
    ubsim_session* s = &board->sessions[session];
    if (length > UBSIM_MAX_FRAME || (length > 0 && frame == nullptr)) {
        s->irp_status = UBSIM_IRP_INVALID;
        return 0;
    }
    ubsim_faults* faults = &board->faults;
    if (faults->write_mode == UBSIM_WRITE_FAIL) {
        faults->write_mode = UBSIM_WRITE_NORMAL;
        return 0;
    }
    if (faults->write_mode == UBSIM_WRITE_SHORT) {
        faults->write_mode = UBSIM_WRITE_NORMAL;
        if (faults->write_count < length) {
            *taken = faults->write_count;
            s->irp_status = UBSIM_IRP_OK;
            return 1;
        }
    }
    s->irp_status = UBSIM_IRP_OK;
    *taken = length;
    if (length == 0) return 1;
    log_frame(board, session, frame, length);
    switch (frame[0]) {
        case CMD_DEBUG_READ:
        case CMD_DEBUG_WRITE:
        case CMD_DEBUG_READ_SUCCESSIVE:
        case CMD_DEBUG_WRITE_WORD_SUBADDR:
        case CMD_DEBUG_READ_WORD_SUBADDR:
            register_frame(board, session, frame, length);
            break;
        case CMD_ISP_WRITE_LINE:
            isp_frame(board, session, frame, length);
            break;
        case UBSIM_CMD_I2C_TRANSFER:
            transfer_frame(board, session, frame, length);
            break;
        case CMD_SET_USB_DELAY:
        case CMD_SET_USB_POLLING:
        case CMD_SET_USB_SPEED_MODE:
        case CMD_SET_ENUM_DEVICE:
        case CMD_SET_POLLING_TIME:
            settings_frame(board, session, frame, length);
            break;
        default:
            end_transaction(board, session);
            ++board->stats.bad_frames;
            queue_status(board, session, UBSIM_STATUS_UNKNOWN_COMMAND);
            break;
    }
    return 1;
}

int ubsim_read(ubsim_board* board, uint32_t session, uint8_t* out, uint32_t max, uint32_t* count) {
    *count = 0;
    if (!valid_session(board, session)) return 0;
    ++board->stats.reads;
    ubsim_session* s = &board->sessions[session];
    if (max > 0 && out == nullptr) {
        s->irp_status = UBSIM_IRP_INVALID;
        return 0;
    }
    ubsim_faults* faults = &board->faults;
    const uint8_t mode = faults->read_mode;
    faults->read_mode = UBSIM_READ_NORMAL;
    ubsim_reply* reply =
        max > 0 || mode != UBSIM_READ_NORMAL ? oldest_reply(board, session) : nullptr;
    uint32_t n = 0;
    if (reply != nullptr) {
        n = reply->length < max ? reply->length : max;
        if (mode == UBSIM_READ_SHORT && faults->read_count < n) n = faults->read_count;
        if (mode == UBSIM_READ_EMPTY || mode == UBSIM_READ_FAIL) n = 0;
        ubsim_copy_bytes(out, reply->data, n);
        reply->sequence = 0;
    }
    if (mode == UBSIM_READ_FAIL) return 0;
    s->irp_status = UBSIM_IRP_OK;
    *count = n;
    return 1;
}

int ubsim_control(ubsim_board* board, uint32_t session, uint32_t code, const uint8_t* in,
                  uint32_t in_length, uint8_t* out, uint32_t out_length, uint32_t* returned) {
    *returned = 0;
    if (!valid_session(board, session)) return 0;
    ++board->stats.controls;
    ubsim_session* s = &board->sessions[session];
    switch (code) {
        case UBSIM_IOCTL_RESET:
            end_transaction(board, session);
            drop_replies(board, session);
            s->irp_status = UBSIM_IRP_OK;
            board->replies_lost = 0;
            ++board->stats.resets;
            return 1;
        case UBSIM_IOCTL_GET_STATUS: {
            const ubsim_faults* faults = &board->faults;
            if (faults->status_mode == UBSIM_GET_STATUS_FAIL) return 0;
            uint8_t status[2] = {s->irp_status, UBSIM_STATE_READY};
            uint32_t n = 2;
            if (faults->status_mode == UBSIM_GET_STATUS_REPLY) {
                status[0] = faults->status_irp;
                status[1] = faults->status_state;
                n = faults->status_count;
            } else if (board->replies_lost) {
                status[1] = UBSIM_STATE_REPLIES_LOST;
            } else if (oldest_reply(board, session) != nullptr) {
                status[1] = UBSIM_STATE_REPLIES_WAITING;
            }
            if (n > sizeof status) n = sizeof status;
            if (n > out_length) n = out_length;
            if (n > 0 && out == nullptr) return 0;
            ubsim_copy_bytes(out, status, n);
            *returned = n;
            return 1;
        }
        case UBSIM_IOCTL_SET_OPTION:
            if (in_length < 1 || in == nullptr) {
                s->irp_status = UBSIM_IRP_INVALID;
                return 0;
            }
            board->settings.option = in[0];
            return 1;
        default:
            s->irp_status = UBSIM_IRP_INVALID;
            return 0;
    }
}

void ubsim_set_bus(ubsim_board* board, const ubsim_bus_ops* ops, void* bus) {
    board->bus_ops = ops;
    board->bus = bus;
}

void ubsim_bus_replaced(ubsim_board* board) {
    for (uint32_t i = 0; i < UBSIM_MAX_SESSIONS; ++i) {
        board->sessions[i].in_transaction = 0;
        drop_replies(board, i);
    }
    board->bus_session = -1;
    board->bus_device = -1;
}

void ubsim_get_bus(const ubsim_board* board, const ubsim_bus_ops** ops, void** bus) {
    *ops = board->bus_ops;
    *bus = board->bus;
}

uint64_t ubsim_clock(const ubsim_board* board) { return board->bus_ops->clock(board->bus); }

void ubsim_advance_clock(ubsim_board* board, uint64_t ns) {
    board->clock_ns = ubsim_time_after(board->clock_ns, ns);
}

void ubsim_fault_write(ubsim_board* board, int mode, uint32_t count) {
    board->faults.write_mode = static_cast<uint8_t>(mode);
    board->faults.write_count = count;
}

void ubsim_fault_read(ubsim_board* board, int mode, uint32_t count) {
    board->faults.read_mode = static_cast<uint8_t>(mode);
    board->faults.read_count = count;
}

void ubsim_fault_busy(ubsim_board* board, uint32_t frames) { board->faults.busy_frames = frames; }

void ubsim_fault_next_status(ubsim_board* board, uint8_t status) {
    board->faults.next_status_armed = 1;
    board->faults.next_status = status;
}

void ubsim_fault_get_status(ubsim_board* board, int mode, uint8_t irp, uint8_t state,
                            uint8_t count) {
    board->faults.status_mode = static_cast<uint8_t>(mode);
    board->faults.status_irp = irp;
    board->faults.status_state = state;
    board->faults.status_count = count > 2 ? 2 : count;
}

void ubsim_clear_faults(ubsim_board* board) {
    ubsim_fill_bytes(reinterpret_cast<uint8_t*>(&board->faults), 0, sizeof(board->faults));
}

int ubsim_device_memory(ubsim_board* board, uint8_t address, uint8_t** memory, uint32_t* size) {
    const int32_t device = ubsim_find_device(board, address);
    if (device < 0) return 0;
    *memory = board->devices[device].memory;
    *size = board->devices[device].config.size;
    return 1;
}

const ubsim_frame_record* ubsim_frame_log(const ubsim_board* board, uint32_t i) {
    const uint32_t kept =
        board->frames_logged < UBSIM_FRAME_LOG ? board->frames_logged : UBSIM_FRAME_LOG;
    if (i >= kept) return nullptr;
    return &board->frame_log[(board->frames_logged - kept + i) % UBSIM_FRAME_LOG];
}

}  // extern "C"
