/*
 * frames.h - what travels in a command frame to a board and in its reply: the
 * opcodes, the header layouts, the chunk sizes, the ISP line and the polling bit.
 * The library builds its frames from these, the log reader and the capture
 * conversion decode with them; the firmware keeps a copy of its own, held equal to
 * these by a test, since it must stay freestanding and models the board apart.
 * The status byte of a reply is in board_status.h.
 *
 * Plain C, so that a C program that sends raw frames can include it too.
 */
#ifndef USBBRIDGE_WIRE_FRAMES_H
#define USBBRIDGE_WIRE_FRAMES_H

#include "wire/board_status.h"

/* Opcodes: byte 0 of every frame. */
#define USBBRIDGE_CMD_DEBUG_READ 0x11
#define USBBRIDGE_CMD_DEBUG_WRITE 0x12
#define USBBRIDGE_CMD_ISP_WRITE_LINE 0x14
#define USBBRIDGE_CMD_SET_USB_DELAY 0x15
#define USBBRIDGE_CMD_DEBUG_READ_SUCCESSIVE 0x16
#define USBBRIDGE_CMD_SET_USB_POLLING 0x17
#define USBBRIDGE_CMD_SET_USB_SPEED_MODE 0x18
#define USBBRIDGE_CMD_SET_ENUM_DEVICE 0x22
#define USBBRIDGE_CMD_DEBUG_WRITE_WORD_SUBADDR 0x23
#define USBBRIDGE_CMD_DEBUG_READ_WORD_SUBADDR 0x24
#define USBBRIDGE_CMD_SET_POLLING_TIME 0x26

/* The largest frame the board takes, and the largest reply: a status byte and up to
 * one read chunk of data. */
#define USBBRIDGE_FRAME_MAX 512
#define USBBRIDGE_REPLY_MAX 513

/* Register frames: opcode, slave, sub-address (1 or 2 bytes), chunk length (16-bit
 * big-endian), auxiliary value (1 or 2 bytes, big-endian), extra byte; then, for a
 * write, the chunk's data. Chunk sizes: a read's data fills a reply, a write's data
 * fills the frame behind its header. */
#define USBBRIDGE_READ_HEADER 8 /* 0x11 and 0x16 (two sub-address bytes, a one-byte aux) */
#define USBBRIDGE_READ_WORD_SUBADDR_HEADER 9  /* 0x24 */
#define USBBRIDGE_WRITE_HEADER 8              /* 0x12 */
#define USBBRIDGE_WRITE_WORD_SUBADDR_HEADER 9 /* 0x23 */
#define USBBRIDGE_READ_CHUNK 512
#define USBBRIDGE_WRITE_CHUNK (USBBRIDGE_FRAME_MAX - USBBRIDGE_WRITE_HEADER)
#define USBBRIDGE_WRITE_WORD_SUBADDR_CHUNK \
    (USBBRIDGE_FRAME_MAX - USBBRIDGE_WRITE_WORD_SUBADDR_HEADER)

/* The ISP line: opcode 0x14, slave, sub-address, 16-bit aux, then the line. */
#define USBBRIDGE_ISP_HEADER 5
#define USBBRIDGE_ISP_LINE 258
#define USBBRIDGE_ISP_FRAME (USBBRIDGE_ISP_HEADER + USBBRIDGE_ISP_LINE)

/* Polling-mode bit: a busy reply is retried. */
#define USBBRIDGE_POLLING_RETRY_BUSY 0x02

/* The I2C transfer: a list of I2C messages the board runs as one transaction
 * (repeated starts between them, one stop at the end), sent with the raw transfers
 * (_SendData, then _ReceiveData for the reply). docs/driver-protocol.md has it byte
 * for byte; every 16-bit field is big-endian.
 *   request  0x30 N clkH clkL, then N messages: addrH addrL flagsH flagsL lenH lenL
 *            and, for a write message, its len data bytes
 *   reply    status k, then N counts (u16, the bytes each message moved), then the
 *            bytes of the read messages in order */
#define USBBRIDGE_CMD_I2C_TRANSFER 0x30
#define USBBRIDGE_I2C_TRANSFER_MAX_MESSAGES 42 /* as the kernel's I2C_RDWR */
#define USBBRIDGE_I2C_TRANSFER_HEADER 4        /* opcode, N, bus clock in kHz */
#define USBBRIDGE_I2C_MESSAGE_HEADER 6         /* address, flags, length */
#define USBBRIDGE_I2C_TRANSFER_REPLY_HEADER 2  /* status, k */
#define USBBRIDGE_I2C_BLOCK_MAX 32             /* the largest count a RECV_LEN read takes */

/* Message flags: the kernel's i2c_msg flags, the same bits. */
#define USBBRIDGE_I2C_M_RD 0x0001         /* a read (else a write) */
#define USBBRIDGE_I2C_M_TEN 0x0010        /* a 10-bit address (0x000..0x3FF) */
#define USBBRIDGE_I2C_M_RECV_LEN 0x0400   /* the first byte read counts the bytes to follow */
#define USBBRIDGE_I2C_M_IGNORE_NAK 0x1000 /* a missing acknowledge is no error */
#define USBBRIDGE_I2C_M_NOSTART 0x4000    /* no start and address: goes on from the last */
#define USBBRIDGE_I2C_M_STOP 0x8000       /* a stop condition after this message */

#endif
