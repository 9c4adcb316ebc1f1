/*
 * board_status.h - the status byte of a board's reply, and the words that explain
 * it, for every program that meets it: the simulated firmware answers with it, the
 * library returns minus it, the tool and the Python package put it in words (the
 * package's words are checked equal to these by its test_board_status).
 *
 * 1, 2, 7, 10 and 20 are never used: the library returns minus the status, and those
 * values would read like its own codes (-1, -2, -7, -10, -20).
 *
 * Plain C, freestanding, so that the firmware can include it; the words for C++.
 */
#ifndef USBBRIDGE_WIRE_BOARD_STATUS_H
#define USBBRIDGE_WIRE_BOARD_STATUS_H

#define USBBRIDGE_BOARD_STATUS_OK 0              /* done */
#define USBBRIDGE_BOARD_STATUS_NO_ACK 3          /* nothing acknowledged the slave address */
#define USBBRIDGE_BOARD_STATUS_BAD_FRAME 4       /* the frame is malformed */
#define USBBRIDGE_BOARD_STATUS_UNKNOWN_COMMAND 5 /* opcode not known */
#define USBBRIDGE_BOARD_STATUS_BAD_CLOCK 6       /* bus clock 0 */
#define USBBRIDGE_BOARD_STATUS_BUSY 8            /* the part is in its write cycle */
/* A real bus (a kernel I2C adapter) only: */
#define USBBRIDGE_BOARD_STATUS_BUS_ERROR 9     /* the bus failed the transfer (I/O error) */
#define USBBRIDGE_BOARD_STATUS_TIMEOUT 11      /* the transfer did not end in time */
#define USBBRIDGE_BOARD_STATUS_ARBITRATION 12  /* another bus master won arbitration */
#define USBBRIDGE_BOARD_STATUS_ADAPTER_GONE 13 /* the bus adapter went away */

#ifdef __cplusplus
namespace usbbridge::wire {

struct BoardStatusWords {
    int nStatus;
    const char* pszWords;
};

// The failure codes beyond done and busy, in words.
inline constexpr BoardStatusWords BOARD_STATUS_WORDS[] = {
    {USBBRIDGE_BOARD_STATUS_NO_ACK, "slave not acknowledging (no device at that address?)"},
    {USBBRIDGE_BOARD_STATUS_BAD_FRAME, "the board refused the frame as malformed"},
    {USBBRIDGE_BOARD_STATUS_UNKNOWN_COMMAND, "the board does not know the command"},
    {USBBRIDGE_BOARD_STATUS_BAD_CLOCK, "bus clock 0 (the auxiliary value)"},
    {USBBRIDGE_BOARD_STATUS_BUS_ERROR, "the I2C adapter failed the transfer (bus error)"},
    {USBBRIDGE_BOARD_STATUS_TIMEOUT, "the I2C transfer timed out (a slave holding the clock?)"},
    {USBBRIDGE_BOARD_STATUS_ARBITRATION, "another I2C bus master won arbitration"},
    {USBBRIDGE_BOARD_STATUS_ADAPTER_GONE, "the I2C adapter went away (unplugged?)"},
};

// The words of a status, or null for one that has none.
inline const char* BoardStatusMeaning(int nStatus) {
    for (const BoardStatusWords& w : BOARD_STATUS_WORDS)
        if (w.nStatus == nStatus) return w.pszWords;
    return nullptr;
}

}  // namespace usbbridge::wire
#endif

#endif
