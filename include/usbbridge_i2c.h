/*
 * usbbridge_i2c.h - I2C messages and SMBus on a board: the companion of usbbridge.h.
 *
 * A transfer is a list of I2C messages the board runs as one transaction: a start,
 * each message after a repeated start, one stop at the end, with no other program's
 * message between them. The companion library (libusbbridge_i2c.a) builds the
 * board's transfer frame and sends it with _SendData, then reads the reply with
 * _ReceiveData: it needs nothing of libusbbridge but those two functions, so it works
 * with every board the library opens (call _Initialize first, as for the library).
 *
 * The SMBus calls are made of transfers; with PEC the packet error code (CRC-8,
 * polynomial 0x07, over every byte of the transaction, the address bytes included)
 * is computed here for what is written and checked here for what is read.
 *
 * Results: as the library's, a signed 32-bit value. 0 or more: done (the value read,
 * the bytes read, the messages carried out). Negative: a code of usbbridge.h from the
 * raw transfers (USBBRIDGE_ERR_FAILED, USBBRIDGE_ERR_IN_FLIGHT, USBBRIDGE_ERR_NO_REPLY),
 * minus the board's status byte (-3: not acknowledged, -4: the board refused the
 * frame, -8: the part is in its write cycle, -9: a bus error, ...), or one of
 * USBBRIDGE_I2C_ERR_ below. Bad arguments send nothing.
 *
 * The calls are as thread-safe as the library's: one at a time.
 */
#ifndef USBBRIDGE_I2C_H
#define USBBRIDGE_I2C_H

#include "usbbridge.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Message flags: the kernel's i2c_msg flags, the same bits (and the board's: the
 * companion's build holds them equal to its frame's). */
#define USBBRIDGE_I2C_M_RD 0x0001         /* a read (else a write) */
#define USBBRIDGE_I2C_M_TEN 0x0010        /* a 10-bit address (0x000..0x3FF) */
#define USBBRIDGE_I2C_M_RECV_LEN 0x0400   /* the first byte read counts the bytes to follow */
#define USBBRIDGE_I2C_M_IGNORE_NAK 0x1000 /* a missing acknowledge is no error */
#define USBBRIDGE_I2C_M_NOSTART 0x4000    /* no start and address: goes on from the last */
#define USBBRIDGE_I2C_M_STOP 0x8000       /* a stop condition after this message */

#define USBBRIDGE_I2C_MAX_MESSAGES 42 /* messages in one transfer */
#define USBBRIDGE_SMBUS_BLOCK_MAX 32  /* data bytes of an SMBus block */

/* Results of the companion's own (beyond those of usbbridge.h and the board's). */
#define USBBRIDGE_I2C_ERR_ARGUMENT (-64) /* a bad argument: nothing was sent */
#define USBBRIDGE_I2C_ERR_PEC (-65)      /* the PEC byte read does not match the data */
#define USBBRIDGE_I2C_ERR_REPLY (-66)    /* the board's reply does not fit the transfer */

/* One message. A write sends len bytes of buf; a read fills len bytes of buf. A
 * RECV_LEN read of len 1 (2: one byte more, as a PEC) reads a count c (1..32) first and
 * then c more bytes: buf needs room for len + 32 bytes, and len becomes len + c. */
typedef struct usbbridge_i2c_msg {
    uint16_t addr;
    uint16_t flags;
    uint16_t len;
    uint8_t* buf;
} usbbridge_i2c_msg;

/* The bus clock (kHz, 1..65535) of this board slot's transfers; 100 until set.
 * 0 done, USBBRIDGE_I2C_ERR_ARGUMENT for a slot or a clock out of range. */
int32_t usbbridge_i2c_set_clock(int32_t nIndex, uint16_t wClockKhz);

/* Runs nMsgs messages (1..42) as one transfer. The messages carried out (nMsgs), or a
 * negative result; *pDone (may be null) gets the messages carried out and acknowledged
 * (on a failure on a simulated board: the message that failed; an I2C adapter does not
 * tell, 0). The frame's limits: 4 + 6 per message + the bytes written <= 512, and
 * 2 + 2 per message + the bytes read (a RECV_LEN read: len + 32) <= 513. */
int32_t usbbridge_i2c_transfer(int32_t nIndex, usbbridge_i2c_msg* pMsgs, uint32_t nMsgs,
                               int32_t* pDone);

/* SMBus. addr: a 7-bit address; pec: nonzero to send and check the PEC byte. */
int32_t usbbridge_smbus_write_quick(int32_t nIndex, uint8_t addr);
int32_t usbbridge_smbus_read_byte(int32_t nIndex, uint8_t addr, int pec);
int32_t usbbridge_smbus_write_byte(int32_t nIndex, uint8_t addr, uint8_t value, int pec);
int32_t usbbridge_smbus_read_byte_data(int32_t nIndex, uint8_t addr, uint8_t cmd, int pec);
int32_t usbbridge_smbus_write_byte_data(int32_t nIndex, uint8_t addr, uint8_t cmd, uint8_t value,
                                        int pec);
/* Words are little-endian on the bus, as SMBus has them. */
int32_t usbbridge_smbus_read_word_data(int32_t nIndex, uint8_t addr, uint8_t cmd, int pec);
int32_t usbbridge_smbus_write_word_data(int32_t nIndex, uint8_t addr, uint8_t cmd, uint16_t value,
                                        int pec);
/* Writes value, reads a word back: the word read. */
int32_t usbbridge_smbus_process_call(int32_t nIndex, uint8_t addr, uint8_t cmd, uint16_t value,
                                     int pec);
/* Block read: the part's count byte, then that many bytes into pData (room for 32):
 * the count, 1..32. */
int32_t usbbridge_smbus_block_read(int32_t nIndex, uint8_t addr, uint8_t cmd, uint8_t* pData,
                                   int pec);
/* Block write of n (1..32) bytes, its count byte first. */
int32_t usbbridge_smbus_block_write(int32_t nIndex, uint8_t addr, uint8_t cmd, const uint8_t* pData,
                                    uint8_t n, int pec);
/* Block write of n bytes, then a block read into pOut (room for 32): the count read. */
int32_t usbbridge_smbus_block_process_call(int32_t nIndex, uint8_t addr, uint8_t cmd,
                                           const uint8_t* pData, uint8_t n, uint8_t* pOut, int pec);
/* I2C block read and write: n (1..32) bytes from or to cmd on, no count byte, no PEC.
 * The read returns n. */
int32_t usbbridge_i2c_block_read(int32_t nIndex, uint8_t addr, uint8_t cmd, uint8_t* pData,
                                 uint8_t n);
int32_t usbbridge_i2c_block_write(int32_t nIndex, uint8_t addr, uint8_t cmd, const uint8_t* pData,
                                  uint8_t n);

/* The SMBus PEC of n bytes, going on from crc (0 to start): CRC-8, polynomial 0x07. */
uint8_t usbbridge_smbus_pec(uint8_t crc, const uint8_t* pData, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
