// The companion library of include/usbbridge_i2c.h: I2C transfers as the board's
// transfer frame (wire/frames.h) over _SendData/_ReceiveData, and SMBus made of
// transfers with the PEC computed and checked here. No heap, no C++ runtime: a C
// program links it with the library alone.
#include "usbbridge_i2c.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wire/frames.h"

namespace {

// The public header repeats the frame's limit because it does not include wire/frames.h; the build
// stops if the two drift apart.
static_assert(USBBRIDGE_I2C_MAX_MESSAGES == USBBRIDGE_I2C_TRANSFER_MAX_MESSAGES);
// Callers size their block buffers by the public constant, while the buffers and checks here use
// the frame's, so the two must stay equal.
static_assert(USBBRIDGE_SMBUS_BLOCK_MAX == USBBRIDGE_I2C_BLOCK_MAX);

// A message with a bit outside this set makes BuildFrame return 0. The flags go into the frame
// unchanged, so a flag added to the header must be added here too.
constexpr std::uint16_t KNOWN_FLAGS = USBBRIDGE_I2C_M_RD | USBBRIDGE_I2C_M_TEN |
                                      USBBRIDGE_I2C_M_RECV_LEN | USBBRIDGE_I2C_M_IGNORE_NAK |
                                      USBBRIDGE_I2C_M_NOSTART | USBBRIDGE_I2C_M_STOP;

// One clock per slot, written by usbbridge_i2c_set_clock and copied into each frame. A slot added
// without an initializer here would start at 0, a clock the setter refuses.
std::uint16_t g_clockKhz[USBBRIDGE_MAX_BOARDS] = {100, 100, 100, 100, 100, 100, 100, 100};

bool ValidSlot(std::int32_t nIndex) { return nIndex >= 0 && nIndex < USBBRIDGE_MAX_BOARDS; }

// High byte first: 100 (0x0064) goes out as 0x00, 0x64. TakeReply reads its counts in the same
// order.
void Put16(std::uint8_t* p, unsigned v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// Room a read message takes in the reply.
std::size_t ReadRoom(const usbbridge_i2c_msg& m) {
    // The part chooses the length of a RECV_LEN read, so the largest block is reserved. With len 2
    // (count and PEC) that is 2 + 32 = 34 bytes.
    return m.len + ((m.flags & USBBRIDGE_I2C_M_RECV_LEN) ? USBBRIDGE_I2C_BLOCK_MAX : 0u);
}

// The messages as a frame; 0 for a list the board would refuse.
std::size_t BuildFrame(const usbbridge_i2c_msg* pMsgs, std::uint32_t nMsgs, std::uint16_t wKhz,
                       std::uint8_t* frame) {
    frame[0] = USBBRIDGE_CMD_I2C_TRANSFER;
    frame[1] = static_cast<std::uint8_t>(nMsgs);
    Put16(frame + 2, wKhz);
    std::size_t at = USBBRIDGE_I2C_TRANSFER_HEADER;
    // Tracks the largest reply these messages could bring, starting with two count bytes per
    // message, so that a list too long to answer is refused before anything is sent.
    std::size_t reply = USBBRIDGE_I2C_TRANSFER_REPLY_HEADER + 2u * nMsgs;
    for (std::uint32_t i = 0; i < nMsgs; ++i) {
        const usbbridge_i2c_msg& m = pMsgs[i];
        const bool bRead = (m.flags & USBBRIDGE_I2C_M_RD) != 0;
        // Refuses unknown flags, an address too wide for its mode, bytes without a buffer, an
        // empty read and a RECV_LEN write. An empty write passes, since the quick command is made
        // of one.
        if ((m.flags & ~KNOWN_FLAGS) != 0 ||
            m.addr > ((m.flags & USBBRIDGE_I2C_M_TEN) ? 0x3FFu : 0x7Fu) ||
            (m.len > 0 && m.buf == nullptr) || (bRead && m.len == 0) ||
            (!bRead && (m.flags & USBBRIDGE_I2C_M_RECV_LEN)))
            return 0;
        const std::size_t nWrite = bRead ? 0 : m.len;
        // Checked before the message is written, so the frame buffer cannot overrun. A single
        // write can carry at most 512 - 4 - 6 = 502 bytes.
        if (at + USBBRIDGE_I2C_MESSAGE_HEADER + nWrite > USBBRIDGE_FRAME_MAX) return 0;
        if (bRead) reply += ReadRoom(m);
        if (reply > USBBRIDGE_REPLY_MAX) return 0;
        Put16(frame + at, m.addr);
        Put16(frame + at + 2, m.flags);
        Put16(frame + at + 4, m.len);
        at += USBBRIDGE_I2C_MESSAGE_HEADER;
        if (nWrite > 0) std::memcpy(frame + at, m.buf, nWrite);
        at += nWrite;
    }
    return at;
}

// The read bytes of a reply into the messages' buffers; false when the reply does not
// fit them.
bool TakeReply(usbbridge_i2c_msg* pMsgs, std::uint32_t nMsgs, const std::uint8_t* reply,
               std::size_t nReply) {
    // The data of the reads follows the count table, packed in message order. The length check
    // below must come first, because the loop indexes the table without further checks.
    std::size_t at = USBBRIDGE_I2C_TRANSFER_REPLY_HEADER + 2u * nMsgs;
    if (nReply < at) return false;
    for (std::uint32_t i = 0; i < nMsgs; ++i) {
        usbbridge_i2c_msg& m = pMsgs[i];
        // Each message has a two-byte count in the table, writes included; a write's count is
        // skipped because no data follows for it.
        const std::size_t moved = (std::size_t{reply[2 + 2 * i]} << 8) | reply[3 + 2 * i];
        if (!(m.flags & USBBRIDGE_I2C_M_RD)) continue;
        // Keeps the copy inside both the caller's buffer and the reply. Reads before a failing one
        // have already been copied by then, so buffers may be partly filled when false is
        // returned.
        if (moved > ReadRoom(m) || at + moved > nReply) return false;
        std::memcpy(m.buf, reply + at, moved);
        at += moved;
        // Tells the caller how much really came: a count byte of 4 with a PEC gives 6. A plain
        // read keeps the len it was given.
        if (m.flags & USBBRIDGE_I2C_M_RECV_LEN) m.len = static_cast<std::uint16_t>(moved);
    }
    // Bytes left over after the last read also count as a mismatch.
    return at == nReply;
}

// --- SMBus ----------------------------------------------------------------------

std::uint8_t WriteAddress(std::uint8_t addr) { return static_cast<std::uint8_t>(addr << 1); }
// The low bit marks a read: 0x50 becomes 0xA1, where WriteAddress gives 0xA0.
std::uint8_t ReadAddress(std::uint8_t addr) { return static_cast<std::uint8_t>(addr << 1 | 1); }

// Feeds a single byte, such as an address, which is in no message buffer but still counts towards
// the PEC.
std::uint8_t Pec1(std::uint8_t crc, std::uint8_t b) { return usbbridge_smbus_pec(crc, &b, 1); }

// A write of bytes[0..n) (plus the PEC of the address and those bytes) alone, or
// followed by a read of nRead bytes (plus a PEC byte) into pRead, whose PEC covers the
// write, the read address and the bytes read; nRead 0 with bBlock: a block read (a
// count byte first). The bytes read (the count's included for a block), or a result
// below 0.
std::int32_t Smbus(std::int32_t nIndex, std::uint8_t addr, const std::uint8_t* bytes, std::size_t n,
                   std::uint8_t* pRead, std::size_t nRead, bool bBlock, int pec) {
    if (addr > 0x7F) return USBBRIDGE_I2C_ERR_ARGUMENT;
    // The longest write is command, count, 32 data bytes and PEC: 35 bytes. A local copy leaves
    // room to append the PEC, which the caller's const bytes do not.
    std::uint8_t out[3 + USBBRIDGE_I2C_BLOCK_MAX];
    std::uint8_t in[2 + USBBRIDGE_I2C_BLOCK_MAX + 1];
    if (n > 0) std::memcpy(out, bytes, n);
    // The PEC covers every address byte sent: a lone read has no write address.
    std::uint8_t crc =
        n > 0 || pRead == nullptr ? usbbridge_smbus_pec(Pec1(0, WriteAddress(addr)), out, n) : 0;
    // A null pRead is what selects a write-only transaction, so callers must reject a null output
    // buffer themselves.
    const bool bReads = pRead != nullptr;
    usbbridge_i2c_msg msgs[2] = {};
    std::uint32_t nMsgs = 0;
    // A lone read skips the write message. With nothing to write and nothing to read, one empty
    // write still goes out, which is the quick command.
    if (n > 0 || !bReads) {
        // When a read follows, the write carries no PEC; the part sends one PEC at the end of the
        // read, covering both halves.
        if (pec && !bReads) out[n++] = crc;
        msgs[nMsgs++] = {addr, 0, static_cast<std::uint16_t>(n), out};
    }
    if (bReads) {
        // A block read asks for the count byte alone, plus one for the PEC; the transfer later
        // raises len to what arrived.
        const std::uint16_t len = static_cast<std::uint16_t>((bBlock ? 1 : nRead) + (pec ? 1 : 0));
        msgs[nMsgs++] = {addr,
                         static_cast<std::uint16_t>(USBBRIDGE_I2C_M_RD |
                                                    (bBlock ? USBBRIDGE_I2C_M_RECV_LEN : 0)),
                         len, in};
    }
    const std::int32_t r = usbbridge_i2c_transfer(nIndex, msgs, nMsgs, nullptr);
    if (r < 0 || !bReads) return r < 0 ? r : 0;
    // The read is the last message, and the PEC is its last byte. A block of 4 with PEC has len 6,
    // so nGot is 5 and in[5] holds the PEC.
    const std::size_t nGot = msgs[nMsgs - 1].len - (pec ? 1u : 0u);
    if (pec) {
        // Goes on from the PEC of the write half, or from 0 for a lone read. On a mismatch the
        // caller's buffer is left untouched, as the copy comes after.
        crc = usbbridge_smbus_pec(Pec1(crc, ReadAddress(addr)), in, nGot);
        if (crc != in[nGot]) return USBBRIDGE_I2C_ERR_PEC;
    }
    std::memcpy(pRead, in, nGot);
    return static_cast<std::int32_t>(nGot);
}

// A block read's data (after its count byte) into pOut: the count.
std::int32_t BlockData(std::int32_t r, const std::uint8_t* block, std::uint8_t* pOut) {
    // Errors pass through unchanged; 0 means that not even a count byte came.
    if (r < 1) return r < 0 ? r : USBBRIDGE_I2C_ERR_REPLY;
    std::memcpy(pOut, block + 1, block[0]);
    return block[0];
}

// Must run before the memcpy calls below, whose local arrays hold at most 32 data bytes. It also
// turns away a null buffer.
bool BlockLength(std::uint8_t n, const void* p) {
    return n >= 1 && n <= USBBRIDGE_I2C_BLOCK_MAX && p != nullptr;
}

}  // namespace

extern "C" {

int32_t usbbridge_i2c_set_clock(int32_t nIndex, uint16_t wClockKhz) {
    // Sends nothing: the new clock travels with the slot's next transfer.
    if (!ValidSlot(nIndex) || wClockKhz == 0) return USBBRIDGE_I2C_ERR_ARGUMENT;
    g_clockKhz[nIndex] = wClockKhz;
    return 0;
}

int32_t usbbridge_i2c_transfer(int32_t nIndex, usbbridge_i2c_msg* pMsgs, uint32_t nMsgs,
                               int32_t* pDone) {
    // Cleared first, so that every early return leaves 0 there.
    if (pDone != nullptr) *pDone = 0;
    if (!ValidSlot(nIndex) || pMsgs == nullptr || nMsgs == 0 ||
        nMsgs > USBBRIDGE_I2C_TRANSFER_MAX_MESSAGES)
        return USBBRIDGE_I2C_ERR_ARGUMENT;
    std::uint8_t frame[USBBRIDGE_FRAME_MAX];
    const std::size_t nFrame = BuildFrame(pMsgs, nMsgs, g_clockKhz[nIndex], frame);
    if (nFrame == 0) return USBBRIDGE_I2C_ERR_ARGUMENT;
    const std::int32_t nSent = _SendData(frame, static_cast<std::int32_t>(nFrame), nIndex);
    if (nSent < 0) return nSent;
    // A frame sent only in part counts as failed, and no reply is read for it.
    if (nSent != static_cast<std::int32_t>(nFrame)) return USBBRIDGE_ERR_FAILED;
    std::uint8_t reply[USBBRIDGE_REPLY_MAX];
    const std::int32_t nGot = _ReceiveData(reply, sizeof reply, nIndex);
    if (nGot < 0) return nGot;
    if (nGot == 0) return USBBRIDGE_ERR_NO_REPLY;
    // A board that does not know the frame answers its status alone.
    if (reply[0] != USBBRIDGE_BOARD_STATUS_OK) {
        if (pDone != nullptr && nGot >= 2) *pDone = reply[1];
        // A status byte of 3 is returned as -3.
        return -static_cast<std::int32_t>(reply[0]);
    }
    // The echoed message count must match before TakeReply relies on nMsgs to find the data.
    if (nGot < USBBRIDGE_I2C_TRANSFER_REPLY_HEADER || reply[1] != nMsgs ||
        !TakeReply(pMsgs, nMsgs, reply, static_cast<std::size_t>(nGot)))
        return USBBRIDGE_I2C_ERR_REPLY;
    if (pDone != nullptr) *pDone = reply[1];
    return static_cast<int32_t>(nMsgs);
}

// Works bit by bit, top bit first, without a table. From crc 0, the byte 0x01 shifts up to 0x80 in
// seven steps, and the eighth shifts it out and leaves 0x07.
uint8_t usbbridge_smbus_pec(uint8_t crc, const uint8_t* pData, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        crc = static_cast<uint8_t>(crc ^ pData[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

int32_t usbbridge_smbus_write_quick(int32_t nIndex, uint8_t addr) {
    return Smbus(nIndex, addr, nullptr, 0, nullptr, 0, false, 0);
}

int32_t usbbridge_smbus_read_byte(int32_t nIndex, uint8_t addr, int pec) {
    std::uint8_t value = 0;
    const std::int32_t r = Smbus(nIndex, addr, nullptr, 0, &value, 1, false, pec);
    // The value is 0 to 255, so it cannot be mistaken for a negative result.
    return r < 0 ? r : value;
}

int32_t usbbridge_smbus_write_byte(int32_t nIndex, uint8_t addr, uint8_t value, int pec) {
    return Smbus(nIndex, addr, &value, 1, nullptr, 0, false, pec);
}

int32_t usbbridge_smbus_read_byte_data(int32_t nIndex, uint8_t addr, uint8_t cmd, int pec) {
    std::uint8_t value = 0;
    const std::int32_t r = Smbus(nIndex, addr, &cmd, 1, &value, 1, false, pec);
    return r < 0 ? r : value;
}

int32_t usbbridge_smbus_write_byte_data(int32_t nIndex, uint8_t addr, uint8_t cmd, uint8_t value,
                                        int pec) {
    const std::uint8_t bytes[2] = {cmd, value};
    return Smbus(nIndex, addr, bytes, 2, nullptr, 0, false, pec);
}

int32_t usbbridge_smbus_read_word_data(int32_t nIndex, uint8_t addr, uint8_t cmd, int pec) {
    std::uint8_t word[2] = {};
    const std::int32_t r = Smbus(nIndex, addr, &cmd, 1, word, 2, false, pec);
    // Low byte first: 0x34 then 0x12 gives 0x1234.
    return r < 0 ? r : word[0] | (word[1] << 8);
}

int32_t usbbridge_smbus_write_word_data(int32_t nIndex, uint8_t addr, uint8_t cmd, uint16_t value,
                                        int pec) {
    const std::uint8_t bytes[3] = {cmd, static_cast<std::uint8_t>(value),
                                   static_cast<std::uint8_t>(value >> 8)};
    return Smbus(nIndex, addr, bytes, 3, nullptr, 0, false, pec);
}

int32_t usbbridge_smbus_process_call(int32_t nIndex, uint8_t addr, uint8_t cmd, uint16_t value,
                                     int pec) {
    // One transaction: the command and word are written, then the answer is read after a repeated
    // start, with no stop between.
    const std::uint8_t bytes[3] = {cmd, static_cast<std::uint8_t>(value),
                                   static_cast<std::uint8_t>(value >> 8)};
    std::uint8_t word[2] = {};
    const std::int32_t r = Smbus(nIndex, addr, bytes, 3, word, 2, false, pec);
    return r < 0 ? r : word[0] | (word[1] << 8);
}

int32_t usbbridge_smbus_block_read(int32_t nIndex, uint8_t addr, uint8_t cmd, uint8_t* pData,
                                   int pec) {
    if (pData == nullptr) return USBBRIDGE_I2C_ERR_ARGUMENT;
    std::uint8_t block[1 + USBBRIDGE_I2C_BLOCK_MAX];
    // The block is read into a local array because its count byte comes first; BlockData passes on
    // the data without it.
    return BlockData(Smbus(nIndex, addr, &cmd, 1, block, 0, true, pec), block, pData);
}

int32_t usbbridge_smbus_block_write(int32_t nIndex, uint8_t addr, uint8_t cmd, const uint8_t* pData,
                                    uint8_t n, int pec) {
    if (!BlockLength(n, pData)) return USBBRIDGE_I2C_ERR_ARGUMENT;
    std::uint8_t bytes[2 + USBBRIDGE_I2C_BLOCK_MAX] = {cmd, n};
    std::memcpy(bytes + 2, pData, n);
    // Command and count add two bytes: n = 4 passes 6 bytes, and Smbus appends the PEC if asked.
    return Smbus(nIndex, addr, bytes, 2u + n, nullptr, 0, false, pec);
}

int32_t usbbridge_smbus_block_process_call(int32_t nIndex, uint8_t addr, uint8_t cmd,
                                           const uint8_t* pData, uint8_t n, uint8_t* pOut,
                                           int pec) {
    if (!BlockLength(n, pData) || pOut == nullptr) return USBBRIDGE_I2C_ERR_ARGUMENT;
    std::uint8_t bytes[2 + USBBRIDGE_I2C_BLOCK_MAX] = {cmd, n};
    std::memcpy(bytes + 2, pData, n);
    std::uint8_t block[1 + USBBRIDGE_I2C_BLOCK_MAX];
    return BlockData(Smbus(nIndex, addr, bytes, 2u + n, block, 0, true, pec), block, pOut);
}

int32_t usbbridge_i2c_block_read(int32_t nIndex, uint8_t addr, uint8_t cmd, uint8_t* pData,
                                 uint8_t n) {
    // The null check matters doubly here, since Smbus would take a null pData for a write without
    // a read.
    if (!BlockLength(n, pData)) return USBBRIDGE_I2C_ERR_ARGUMENT;
    return Smbus(nIndex, addr, &cmd, 1, pData, n, false, 0);
}

int32_t usbbridge_i2c_block_write(int32_t nIndex, uint8_t addr, uint8_t cmd, const uint8_t* pData,
                                  uint8_t n) {
    if (!BlockLength(n, pData)) return USBBRIDGE_I2C_ERR_ARGUMENT;
    std::uint8_t bytes[1 + USBBRIDGE_I2C_BLOCK_MAX] = {cmd};
    std::memcpy(bytes + 1, pData, n);
    // Only the command precedes the data, so n = 4 sends 5 bytes.
    return Smbus(nIndex, addr, bytes, 1u + n, nullptr, 0, false, 0);
}

}  // extern "C"
