/*
 * firmware.h - the bridge board's firmware, with the bus seam it drives, and the
 * simulated bus with its target devices (service/boards/sim/), as one freestanding
 * module.
 *
 * The module knows nothing of sockets, threads, files or the heap. A host (the Linux
 * service usbbridged, a simulated Windows kernel driver) owns one ubsim_board per
 * board, gives it a block of storage for the target devices once, and then drives
 * it with the requests a bridge driver receives:
 *
 *   ubsim_write    the driver's WRITE: one command frame of at most 512 bytes
 *   ubsim_read     the driver's READ: at most one waiting reply
 *   ubsim_control  the driver's three control codes (reset, get status, set option)
 *
 * Everything is plain C: fixed buffers, no allocation after ubsim_init, no global
 * state (every function works on the board it is given), no exceptions, no RTTI.
 * It compiles as freestanding C++ (-ffreestanding -fno-exceptions -fno-rtti) and
 * uses only <stdint.h>/<stddef.h>; like any freestanding code the compiler may still
 * emit calls to memcpy/memset/memmove/memcmp and, on 32-bit targets, to the 64-bit
 * division helpers of libgcc, which the host must link (a Windows kernel driver gets
 * them from ntoskrnl and -lgcc).
 *
 * Concurrency: none. A board is one state machine; the host serialises every call
 * on one board (one lock per board). Different boards are independent.
 *
 * Sessions. Each open handle of a board (a socket connection, a file object) is a
 * session, opened with ubsim_open_session and closed with ubsim_close_session.
 * Replies go back to the session whose frame caused them; a long transfer continues
 * only with frames of the session that began it; get-status reports the session's
 * own IRP status and pending replies.
 *
 * ---------------------------------------------------------------------------
 * What the firmware does with each frame (byte 0 is the opcode; 16-bit header
 * fields are big-endian):
 *
 *   0x11 read, 1-byte sub-address    11 slave sub nH nL kH kL extra           (8 bytes)
 *   0x24 read, 2-byte sub-address    24 slave subH subL nH nL kH kL extra     (9 bytes)
 *   0x16 read, 2-byte sub-address    16 slave subH subL nH nL c extra         (8 bytes)
 *   0x12 write, 1-byte sub-address   12 slave sub nH nL kH kL extra data[n]   (8 + n)
 *   0x23 write, 2-byte sub-address   23 slave subH subL nH nL kH kL extra data[n] (9 + n)
 *       n: data bytes of this chunk (reads at most 512, 0x12 at most 504, 0x23 at
 *       most 503); k (wAux): the bus clock in kHz; c (byAux of 0x16): the bus clock
 *       in units of 10 kHz; extra (byExtra): recorded, no effect on the targets.
 *       Reply: one status byte; for a read with status 0 the n data bytes follow.
 *       A read of n = 0 that continues no transaction is a bus scan's probe: no
 *       sub-address, one byte read where the part's counter stands and dropped (the
 *       reply is the status alone), so nothing is written to the slave.
 *   0x14 ISP line                    14 slave sub auxH auxL line[258]         (263 bytes)
 *       Kept by an ISP target at that slave address. No reply.
 *   0x15 delay, 0x17 polling, 0x18 speed mode, 0x26 polling time: opcode + 1 byte;
 *   0x22 enumerate: the opcode alone. Stored in ubsim_settings. No reply.
 *   0x30 I2C transfer               30 N clkH clkL, N x (addrH addrL flagsH flagsL
 *                                    lenH lenL [data[len] for a write])
 *       N messages (1..UBSIM_I2C_MAX_MESSAGES) run as one transaction through the
 *       bus's transfer operation; clk: the bus clock in kHz (0: BAD_CLOCK). Flags are
 *       the kernel's i2c_msg flags (UBSIM_I2C_M_). Reply: status, k (the messages
 *       carried out; on a failure the index of the one that failed), N u16 counts of
 *       the bytes each message moved, then the read messages' bytes in order.
 *       A RECV_LEN read of length L reads a count c (1..32) and L - 1 + c bytes after
 *       it (L + c in all; L + 32 are reserved in the reply). Refused with BAD_FRAME
 *       and k 0, nothing on the bus: N out of range, a message past the frame or
 *       bytes after the last, a zero-length read, an unknown flag, NOSTART on the
 *       first message or with a change of direction, RECV_LEN on a write, an address
 *       above 0x7F without TEN (above 0x3FF with it), a reply that would not fit in
 *       UBSIM_MAX_REPLY bytes, and what the bus cannot do (UBSIM_BUS_UNSUPPORTED).
 *   Any other opcode: a status reply UBSIM_STATUS_UNKNOWN_COMMAND.
 *
 * Status bytes (byte 0 of a reply):
 *   0  UBSIM_STATUS_OK               done
 *   3  UBSIM_STATUS_NO_ACK           nothing acknowledged the slave address
 *   4  UBSIM_STATUS_BAD_FRAME        header too short or too long, length field above
 *                                    the chunk size, or data count unlike the length field
 *   5  UBSIM_STATUS_UNKNOWN_COMMAND  opcode not known
 *   6  UBSIM_STATUS_BAD_CLOCK        bus clock 0 (wAux or byAux 0)
 *   8  UBSIM_STATUS_BUSY             the addressed part is in its write cycle; the
 *                                    frame was not carried out, send it again
 *   9  UBSIM_STATUS_BUS_ERROR        the bus failed the transfer (a real bus only)
 *  11  UBSIM_STATUS_TIMEOUT          the transfer did not end in time (a real bus)
 *  12  UBSIM_STATUS_ARBITRATION      another bus master won arbitration (a real bus)
 *  13  UBSIM_STATUS_ADAPTER_GONE     the bus adapter went away (a real bus)
 * (wire/board_status.h holds these values and says why others are never used.)
 *
 * Bus transactions and chunks. A register frame whose length field is the full chunk
 * size (512 for reads, 504 for 0x12, 503 for 0x23) leaves its bus transaction open;
 * the next frame of the same session with the same header (every byte but the length
 * field equal) continues it at the next address, with no new address phase. A
 * shorter chunk, 0 bytes included, ends it with a stop condition. So a 65535-byte
 * read or write of the library is one sequential access. Any other frame of the
 * session ends the transaction first. A continued chunk answered busy keeps it (the
 * library sends that frame again); any other failure ends it, so that the next frame
 * with the same header, the first chunk of a new call, starts at its own sub-address. A frame of
 * another session that uses the bus stops the open transaction (a write lands), and the interrupted
 * session's next chunk addresses the part again at the address where it stopped.
 *
 * The bytes on the bus are the sub-address bytes and then the data, and each part
 * reads them by its own address width, as on a real bus: a part takes its first one
 * or two bytes as its address; in a write the bytes after them are data (so 0x12 to a
 * two-byte-address EEPROM uses the first data byte as the low address byte); in a
 * read, sub-address bytes beyond the part's width are ignored and missing ones are 0.
 *
 * Target devices:
 *   EEPROM (24Cxx), as the real parts of each name (the kind table, ubsim_kind): memory
 *       erased to 0xFF; address bits above the part's size are ignored; a sequential
 *       read rolls over from the last byte to byte 0. A write goes into one page: the
 *       address counter rolls over to the start of the same page, so a write of more
 *       than a page keeps only its last page-size bytes, wrapped within the page, as
 *       the datasheets say. The stop condition of a write begins the write cycle (tWR,
 *       the kind's write_cycle_us, settable) during which the part is busy: the board
 *       answers UBSIM_STATUS_BUSY by default, or, on a board set to write_cycle=no_ack,
 *       UBSIM_STATUS_NO_ACK, as a real part that does not acknowledge its address.
 *       A frame whose bus clock is above the part's maximum (max_khz) is not
 *       acknowledged either; the board records it (ubsim_board.clock_refusal).
 *   Register file: 256 registers (0x00 at start), one-byte address, wrapping; never busy.
 *   ISP target: keeps up to UBSIM_ISP_MAX_LINES lines in the order received, line i
 *       at image offset 258 * i; further lines are dropped and counted. Read back:
 *         - with a two-byte sub-address (0x24, 0x16): the image from that byte offset
 *           (0xFF past the lines received, wrapping at 65536);
 *         - with a one-byte sub-address (0x11): its status registers, from that index:
 *           0x00-0x01 lines kept, 0x02-0x03 lines dropped, 0x04 sub-address byte of the
 *           last line, 0x05-0x06 wAux of the last line (all big-endian), others 0.
 *       A register write (0x12, 0x23) to the ISP target erases it; its data are ignored.
 *       An ISP line takes the bus time of its address, sub-address and 258 bytes at the
 *       board's bus clock (that of the last register frame; UBSIM_DEFAULT_BUS_KHZ after
 *       power-on). A line to an address without an ISP target is not acknowledged:
 *       it costs the address phase and is counted in stats.isp_unclaimed.
 *   Port expander (pcf8574): no address bytes; every byte written replaces its output
 *       latch (a register frame's sub-address included, in a read too), every byte read
 *       is the latch AND the outside levels (memory byte 0 the latch, byte 1 the levels,
 *       0xFF at power-on).
 *   Temperature sensor (lm75): the first byte written is the pointer (two bits); then
 *       the register's data, MSB first. 0 temperature (read-only), 1 configuration
 *       (8 bits), 2 THYST, 3 TOS (nine bits kept); a read repeats the register pointed
 *       at. Memory: the registers at 2 * pointer, MSB first.
 *   Any address without a device: UBSIM_STATUS_NO_ACK.
 *
 * Simulated time (ubsim_clock, nanoseconds) advances by the frames, never by itself:
 * each register frame costs UBSIM_USB_FRAME_NS for its USB transfer, then its bus time
 * at its bus clock f (kHz): one clock period of 1e6/f ns per start, repeated start and
 * stop condition, nine per byte. A busy or unacknowledged frame costs the start, the
 * address byte and the stop (11 periods). The part's busy test is made when its
 * address byte has gone out. Example, 100 kHz: each poll of a busy part takes
 * 125 + 110 us, so the first access after a page write is answered busy 21 times
 * (5000 us write cycle) and goes through at the 22nd. A host adds real time with
 * ubsim_advance_clock (usbbridged does by default); without it every run is the same.
 *
 * The bus seam. The firmware never touches a target device itself: every bus message
 * of a frame goes through the board's bus (ubsim_bus_ops), one call per message, with
 * its slave address, direction, sub-address, data, bus clock and outcome. ubsim_init
 * gives a board the simulated bus, whose parts are the devices above (their timing is
 * the simulated time below); a host may give it another bus with ubsim_set_bus (a
 * kernel I2C adapter: then the board has no simulated devices), or wrap the bus it has
 * (ubsim_get_bus) to see every message, as a bus capture does. What a frame asks of
 * the bus:
 *
 *   read      start, slave+W, the sub-address bytes, repeated start, slave+R, n bytes
 *             read (a register read's first chunk; a combined transaction); with
 *             sub_length 0 (a scan's probe) start, slave+R and the n bytes alone;
 *   read_on   the next n bytes of the read the session has open: on from where the last
 *             chunk ended with no address phase, or, when another session used the bus
 *             meanwhile (UBSIM_XFER_RESUME), addressed again where it stopped;
 *   write     start, slave+W, the sub-address bytes and the n data bytes (one message);
 *   write_on  the next n bytes of the open write, likewise;
 *   isp_line  start, slave+W, the sub-address byte and the 258 bytes of a line, stop;
 *   stop      a stop condition ends the open transaction;
 *   transfer  the messages of an I2C transfer frame (0x30), one transaction;
 *   clock     the bus's time in nanoseconds, for timestamps.
 *
 * read, read_on, write and write_on end with a stop condition unless the frame was a
 * full chunk (UBSIM_XFER_OPEN); a bus that cannot hold a transaction open between
 * frames (i2c-dev ends every transfer with a stop) goes on with a current-address read,
 * or addresses a write again at the next sub-address, which the firmware gives in
 * every continued transfer. Each call returns an outcome (UBSIM_BUS_ACK and the others
 * of enum ubsim_bus_outcome), which becomes the reply's status byte; a call that fails
 * leaves no transaction open. Calls are made with the board's lock held, one at a
 * time, and none of them allocates.
 *
 * Driver requests:
 *   WRITE: a frame of more than 512 bytes is refused (IRP status UBSIM_IRP_INVALID);
 *       otherwise taken whole.
 *   READ: the session's oldest waiting reply, cut to the count asked (the rest of that
 *       reply is dropped); 0 bytes when none waits. A read of count 0 takes nothing.
 *   IOCTL_BRIDGE_RESET (0x80002004): drops the session's waiting replies, ends its
 *       transaction, clears its IRP status and the lost-replies state.
 *   IOCTL_BRIDGE_GET_STATUS (0x80002008): two bytes, cut to the output size: byte 0 the
 *       session's IRP status (0, or UBSIM_IRP_INVALID after a refused request), byte 1
 *       the firmware state: UBSIM_STATE_READY (0), UBSIM_STATE_REPLIES_WAITING (3: the
 *       session has replies waiting, drain them) or UBSIM_STATE_REPLIES_LOST (203:
 *       replies were dropped because the reply store was full, until the next reset).
 *   IOCTL_BRIDGE_SET_OPTION (0x8000200C): one input byte, stored as settings.option.
 *   Any other code: refused (IRP status UBSIM_IRP_INVALID).
 *   At most UBSIM_REPLY_SLOTS replies wait on a board; a new reply beyond that drops the
 *   oldest one.
 */
#ifndef USBBRIDGE_SERVICE_SIM_FIRMWARE_H
#define USBBRIDGE_SERVICE_SIM_FIRMWARE_H

#include <stddef.h>
#include <stdint.h>

#include "wire/board_status.h"
#include "wire/part_catalogue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* --- Limits ----------------------------------------------------------------- */
#define UBSIM_MAX_DEVICES 16  /* target devices on one board's bus */
#define UBSIM_MAX_SESSIONS 64 /* open handles of one board */
#define UBSIM_REPLY_SLOTS 64  /* replies waiting on one board, all sessions */
#define UBSIM_MAX_FRAME 512   /* largest frame the board takes */
#define UBSIM_MAX_REPLY 513   /* status byte + 512 data bytes */
#define UBSIM_FRAME_LOG 16    /* frames kept in the frame log */
#define UBSIM_FRAME_HEAD 16   /* bytes of each frame kept in the log */
#define UBSIM_ISP_LINE 258
#define UBSIM_ISP_MAX_LINES 254 /* 254 * 258 = 65532 bytes of image */
#define UBSIM_USB_FRAME_NS 125000u
#define UBSIM_DEFAULT_BUS_KHZ 100u /* the bus clock after power-on, for ISP lines */
#define UBSIM_MAX_TWR_MS 100u      /* the largest tWR a device list may set */

/* The I2C transfer frame (0x30); wire/frames.h holds the same values for the hosts. */
#define UBSIM_CMD_I2C_TRANSFER 0x30
#define UBSIM_I2C_MAX_MESSAGES 42 /* as the kernel's I2C_RDWR */
#define UBSIM_I2C_TRANSFER_HEADER 4
#define UBSIM_I2C_MESSAGE_HEADER 6
#define UBSIM_I2C_REPLY_HEADER 2
#define UBSIM_I2C_BLOCK_MAX 32
#define UBSIM_I2C_M_RD 0x0001
#define UBSIM_I2C_M_TEN 0x0010
#define UBSIM_I2C_M_RECV_LEN 0x0400
#define UBSIM_I2C_M_IGNORE_NAK 0x1000
#define UBSIM_I2C_M_NOSTART 0x4000
#define UBSIM_I2C_M_STOP 0x8000

/* --- Codes ------------------------------------------------------------------ */
/* The status bytes are those of every board (wire/board_status.h). */
#define UBSIM_STATUS_OK USBBRIDGE_BOARD_STATUS_OK
#define UBSIM_STATUS_NO_ACK USBBRIDGE_BOARD_STATUS_NO_ACK
#define UBSIM_STATUS_BAD_FRAME USBBRIDGE_BOARD_STATUS_BAD_FRAME
#define UBSIM_STATUS_UNKNOWN_COMMAND USBBRIDGE_BOARD_STATUS_UNKNOWN_COMMAND
#define UBSIM_STATUS_BAD_CLOCK USBBRIDGE_BOARD_STATUS_BAD_CLOCK
#define UBSIM_STATUS_BUSY USBBRIDGE_BOARD_STATUS_BUSY
#define UBSIM_STATUS_BUS_ERROR USBBRIDGE_BOARD_STATUS_BUS_ERROR
#define UBSIM_STATUS_TIMEOUT USBBRIDGE_BOARD_STATUS_TIMEOUT
#define UBSIM_STATUS_ARBITRATION USBBRIDGE_BOARD_STATUS_ARBITRATION
#define UBSIM_STATUS_ADAPTER_GONE USBBRIDGE_BOARD_STATUS_ADAPTER_GONE

#define UBSIM_STATE_READY 0
#define UBSIM_STATE_REPLIES_WAITING 3
#define UBSIM_STATE_REPLIES_LOST 203

#define UBSIM_IRP_OK 0
#define UBSIM_IRP_INVALID 2

#define UBSIM_IOCTL_RESET 0x80002004u
#define UBSIM_IOCTL_GET_STATUS 0x80002008u
#define UBSIM_IOCTL_SET_OPTION 0x8000200Cu

/* Results of ubsim_init and ubsim_parse_devices. */
#define UBSIM_OK 0
#define UBSIM_E_SYNTAX (-1)       /* not "kind:address[,kind:address...]" */
#define UBSIM_E_KIND (-2)         /* unknown device kind */
#define UBSIM_E_ADDRESS (-3)      /* address not 0x00..0x7F */
#define UBSIM_E_DUPLICATE (-4)    /* two devices at one address */
#define UBSIM_E_TOO_MANY (-5)     /* more than UBSIM_MAX_DEVICES */
#define UBSIM_E_STORAGE (-6)      /* storage smaller than ubsim_storage_size */
#define UBSIM_E_CONFIG (-7)       /* a device configuration that makes no sense */
#define UBSIM_E_KEY (-8)          /* unknown setting */
#define UBSIM_E_TWR (-9)          /* twr outside 1..UBSIM_MAX_TWR_MS */
#define UBSIM_E_MAX_KHZ (-10)     /* max_khz outside 1..65535 */
#define UBSIM_E_WRITE_CYCLE (-11) /* write_cycle neither busy nor no_ack */
#define UBSIM_E_NOT_EEPROM (-12)  /* twr given for a device that is no EEPROM */
#define UBSIM_E_REPEATED (-13)    /* one setting given twice */

/* --- Devices ---------------------------------------------------------------- */
/* What a board answers to an access while the addressed part is in its write cycle. */
enum ubsim_write_cycle_reply { UBSIM_CYCLE_BUSY = 0, UBSIM_CYCLE_NO_ACK = 1 };

typedef struct ubsim_device_config {
    uint8_t kind;            /* enum ubsim_device_kind */
    uint8_t address;         /* 7-bit slave address, 0x00..0x7F */
    uint8_t address_bytes;   /* EEPROM: 1 or 2; set by ubsim_init for the other kinds */
    uint8_t cycle_reply;     /* enum ubsim_write_cycle_reply: the board's setting */
    uint32_t size;           /* EEPROM: bytes, a power of two 16..65536; others: set by init */
    uint32_t page_size;      /* EEPROM: bytes, a power of two dividing size */
    uint32_t write_cycle_us; /* EEPROM: 0 means UBSIM_DEFAULT_WRITE_CYCLE_US */
    uint32_t max_khz;        /* the fastest bus clock the part acknowledges; 0: no limit */
} ubsim_device_config;

/* The kinds a device list names, the default device list and the default tWR:
 * wire/part_catalogue.h. */

/* Parses a device list: items separated by ',', spaces allowed around the tokens,
 * kinds and keys case-insensitive; "default" is UBSIM_DEFAULT_DEVICES; "none" or an
 * empty text is no device. An item is a device, kind:address[:key=value...], or a
 * setting of the board, key=value:
 *   kind         a name of the kind table (ubsim_kind)
 *   address      0x00..0x7F, hexadecimal with 0x or decimal
 *   twr=MS       EEPROM write cycle, whole milliseconds 1..UBSIM_MAX_TWR_MS
 *   max_khz=KHZ  the fastest bus clock the part acknowledges, 1..65535
 *   write_cycle=busy|no_ack  (board) the answer while a part is in its write cycle
 * Fills out[0..*count-1]; on failure returns a UBSIM_E_ code and sets *error_offset to
 * the offset in text where the fault was found. */
int ubsim_parse_devices(const char* text, uint32_t length, ubsim_device_config* out, uint32_t max,
                        uint32_t* count, uint32_t* error_offset);

/* A short English text for a UBSIM_E_ code. */
const char* ubsim_error_text(int code);

/* Bytes of storage the devices need (EEPROM: its size; register file: 256; ISP: 65536). */
uint32_t ubsim_storage_size(const ubsim_device_config* devices, uint32_t count);

/* --- Board state (plain data; read-only for hosts except through the functions) -- */
typedef struct ubsim_device {
    ubsim_device_config config;
    uint8_t* memory;
    uint32_t pointer;          /* the part's address counter */
    uint32_t address_received; /* address bytes of the current bus write or read */
    uint32_t address_value;
    uint32_t data_written; /* data bytes of the current bus write */
    uint8_t writing;       /* a bus write is in progress */
    uint8_t isp_image;     /* ISP reads address the image (else status registers) */
    uint16_t isp_lines;
    uint16_t isp_dropped;
    uint16_t isp_last_aux;
    uint8_t isp_last_sub;
    uint64_t busy_until_ns;
} ubsim_device;

typedef struct ubsim_session {
    uint8_t open;
    uint8_t irp_status;
    uint8_t in_transaction; /* a full-size chunk left a transaction open */
    uint8_t writing;        /* it is a write */
    uint8_t header_length;
    uint8_t header[9]; /* its frame header with the length field zeroed */
    uint32_t pointer;  /* where it continues: the bus's cursor (ubsim_bus_transfer) */
    uint32_t moved;    /* data bytes of its transaction so far */
    uint32_t clock_khz;
} ubsim_session;

typedef struct ubsim_reply {
    uint32_t sequence; /* 0: slot free */
    uint16_t session;
    uint16_t length;
    uint8_t data[UBSIM_MAX_REPLY];
} ubsim_reply;

enum ubsim_write_fault { UBSIM_WRITE_NORMAL = 0, UBSIM_WRITE_FAIL = 1, UBSIM_WRITE_SHORT = 2 };
enum ubsim_read_fault {
    UBSIM_READ_NORMAL = 0,
    UBSIM_READ_FAIL = 1,
    UBSIM_READ_SHORT = 2,
    UBSIM_READ_EMPTY = 3
};
enum ubsim_status_fault {
    UBSIM_GET_STATUS_NORMAL = 0,
    UBSIM_GET_STATUS_REPLY = 1,
    UBSIM_GET_STATUS_FAIL = 2
};

typedef struct ubsim_faults {
    uint8_t write_mode; /* enum ubsim_write_fault, for the next WRITE */
    uint32_t write_count;
    uint8_t read_mode; /* enum ubsim_read_fault, for the next READ */
    uint32_t read_count;
    uint32_t busy_frames;      /* register frames still to answer busy */
    uint8_t next_status_armed; /* the next register frame gets next_status */
    uint8_t next_status;
    uint8_t status_mode; /* enum ubsim_status_fault, for every get-status until cleared */
    uint8_t status_irp;
    uint8_t status_state;
    uint8_t status_count; /* 0..2 bytes returned */
} ubsim_faults;

typedef struct ubsim_stats {
    uint32_t writes;          /* WRITE requests */
    uint32_t reads;           /* READ requests */
    uint32_t controls;        /* control requests */
    uint32_t register_frames; /* 0x11 0x12 0x16 0x23 0x24 frames answered */
    uint32_t transfer_frames; /* 0x30 frames carried to the bus */
    uint32_t busy_replies;    /* UBSIM_STATUS_BUSY answers, injected ones included */
    uint32_t no_ack_replies;
    uint32_t bad_frames;      /* frames answered BAD_FRAME/BAD_CLOCK/UNKNOWN, bad settings */
    uint32_t page_writes;     /* EEPROM write cycles begun */
    uint32_t isp_lines;       /* ISP lines received */
    uint32_t isp_unclaimed;   /* ISP lines no ISP target took (no target, wrong length) */
    uint32_t clock_refusals;  /* frames not acknowledged for a bus clock above max_khz */
    uint32_t replies_dropped; /* replies lost because the reply store was full */
    uint32_t resets;
} ubsim_stats;

typedef struct ubsim_settings {
    uint8_t delay;         /* 0x15 */
    uint8_t polling;       /* 0x17 */
    uint8_t speed_mode;    /* 0x18 */
    uint8_t polling_time;  /* 0x26 */
    uint8_t option;        /* IOCTL_BRIDGE_SET_OPTION */
    uint32_t enumerations; /* 0x22 frames */
} ubsim_settings;

typedef struct ubsim_frame_record {
    uint32_t length; /* length of the frame as taken */
    uint16_t session;
    uint8_t head[UBSIM_FRAME_HEAD]; /* its first bytes */
} ubsim_frame_record;

/* The last frame a part refused for its bus clock, for the host's log. */
typedef struct ubsim_clock_refusal {
    uint8_t address;
    uint32_t clock_khz;
    uint32_t max_khz;
} ubsim_clock_refusal;

/* --- The bus seam (see the top of this file) ------------------------------------ */
enum ubsim_bus_outcome {
    UBSIM_BUS_ACK = 0,         /* carried out */
    UBSIM_BUS_NO_ACK = 1,      /* the slave address (or a byte) was not acknowledged */
    UBSIM_BUS_BUSY = 2,        /* the part refused: it is in its write cycle */
    UBSIM_BUS_ERROR = 3,       /* the bus or adapter failed the transfer */
    UBSIM_BUS_TIMEOUT = 4,     /* the transfer did not end in time (a stretched clock) */
    UBSIM_BUS_ARBITRATION = 5, /* another master won the bus */
    UBSIM_BUS_GONE = 6,        /* the adapter is no longer there */
    UBSIM_BUS_UNSUPPORTED = 7  /* transfer: a message the bus cannot make; nothing sent */
};

#define UBSIM_XFER_OPEN 1u   /* the transaction stays open after it (a full chunk) */
#define UBSIM_XFER_RESUME 2u /* read_on/write_on: another session used the bus since */

typedef struct ubsim_bus_transfer {
    uint8_t slave;      /* the frame's slave byte (0x80 and above: nothing answers) */
    uint8_t flags;      /* UBSIM_XFER_ */
    uint8_t sub_length; /* 1 or 2; 0 in a scan's read probe */
    uint8_t sub[2];     /* read, write: the sub-address; read_on, write_on: the sub-address
                           plus the bytes moved so far (where a re-addressed access goes on) */
    uint32_t clock_khz; /* the frame's bus clock */
    uint32_t length;    /* data bytes, 0..512 */
    uint32_t cursor;    /* the bus's own mark of where the transaction stands: set by
                           each call that leaves it open and by stop, given back with
                           UBSIM_XFER_RESUME */
} ubsim_bus_transfer;

/* One message of a transfer, as the kernel's i2c_msg. */
typedef struct ubsim_i2c_msg {
    uint16_t addr;  /* 7-bit, or 10-bit with UBSIM_I2C_M_TEN */
    uint16_t flags; /* UBSIM_I2C_M_ */
    uint16_t len;   /* a write's bytes, a read's bytes asked (RECV_LEN: see 0x30) */
    uint16_t moved; /* set by the bus: the bytes the message moved */
    uint8_t* buf;   /* a write's bytes; room for a read's (RECV_LEN: len + 32) */
} ubsim_i2c_msg;

typedef struct ubsim_bus_ops {
    int (*read)(void* bus, ubsim_bus_transfer* t, uint8_t* data);
    int (*read_on)(void* bus, ubsim_bus_transfer* t, uint8_t* data);
    int (*write)(void* bus, ubsim_bus_transfer* t, const uint8_t* data);
    int (*write_on)(void* bus, ubsim_bus_transfer* t, const uint8_t* data);
    /* aux: the frame's auxiliary word; the simulated ISP target records it, a real bus
     * does not carry it. clock_khz: that of the board's last register frame. */
    int (*isp_line)(void* bus, uint8_t slave, uint8_t sub, uint16_t aux, const uint8_t* line,
                    uint32_t clock_khz);
    void (*stop)(void* bus, uint32_t clock_khz, uint32_t* cursor);
    uint64_t (*clock)(void* bus);
    /* The count messages as one transaction: a start, each message addressed after a
     * repeated start (none for NOSTART; a stop and a start after a STOP message), one
     * stop at the end. Sets each message's moved and *done (the messages carried out:
     * the index of the one that failed, or count); returns the outcome. */
    int (*transfer)(void* bus, ubsim_i2c_msg* msgs, uint32_t count, uint32_t clock_khz,
                    uint32_t* done);
} ubsim_bus_ops;

typedef struct ubsim_board {
    ubsim_device devices[UBSIM_MAX_DEVICES];
    uint32_t device_count;
    ubsim_session sessions[UBSIM_MAX_SESSIONS];
    ubsim_reply replies[UBSIM_REPLY_SLOTS];
    uint32_t next_sequence;
    uint8_t replies_lost;
    int32_t bus_session; /* session whose transaction is live on the bus, -1: none */
    int32_t bus_device;  /* the simulated bus: the device of that transaction */
    const ubsim_bus_ops* bus_ops;
    void* bus;                         /* the context bus_ops get */
    uint64_t clock_ns;                 /* simulated time */
    uint32_t bus_khz;                  /* the bus clock of the last register frame */
    ubsim_clock_refusal clock_refusal; /* valid while stats.clock_refusals > 0 */
    ubsim_faults faults;
    ubsim_stats stats;
    ubsim_settings settings;
    ubsim_frame_record frame_log[UBSIM_FRAME_LOG];
    uint32_t frames_logged; /* total; the log holds the last UBSIM_FRAME_LOG */
} ubsim_board;

/* --- Set-up ----------------------------------------------------------------- */

/* Sets up a board with count devices, their memories carved from storage (at least
 * ubsim_storage_size bytes, owned by the host for the board's life). The board starts
 * as after ubsim_power_on. UBSIM_OK, or a UBSIM_E_ code (board unusable). */
int ubsim_init(ubsim_board* board, const ubsim_device_config* devices, uint32_t count,
               uint8_t* storage, uint32_t storage_size);

/* Power-on state: memories erased (EEPROM and ISP 0xFF, registers 0), no replies,
 * no transactions, no faults, statistics, settings and clock 0. Open sessions stay
 * open. */
void ubsim_power_on(ubsim_board* board);

/* Opens a session; 1 with its number in *session, 0 when UBSIM_MAX_SESSIONS are open. */
int ubsim_open_session(ubsim_board* board, uint32_t* session);
/* Closes it: its replies are dropped, its transaction ends. */
void ubsim_close_session(ubsim_board* board, uint32_t session);

/* --- The driver's requests (each returns 1 for success, 0 for failure) ----------- */

/* WRITE: the board takes a frame; *taken = bytes taken (0 on failure). */
int ubsim_write(ubsim_board* board, uint32_t session, const uint8_t* frame, uint32_t length,
                uint32_t* taken);
/* READ: copies at most max bytes of the session's oldest reply into out; *count = bytes
 * copied, 0 when no reply waits. */
int ubsim_read(ubsim_board* board, uint32_t session, uint8_t* out, uint32_t max, uint32_t* count);
/* Control request; *returned = output bytes written into out (at most out_length). */
int ubsim_control(ubsim_board* board, uint32_t session, uint32_t code, const uint8_t* in,
                  uint32_t in_length, uint8_t* out, uint32_t out_length, uint32_t* returned);

/* --- The bus -------------------------------------------------------------------- */

/* The simulated bus, whose context is the board itself (ubsim_init sets it). */
const ubsim_bus_ops* ubsim_simulated_bus(void);
/* Gives the board another bus; the ops and context outlive the board's use of them. */
void ubsim_set_bus(ubsim_board* board, const ubsim_bus_ops* ops, void* bus);
/* The bus was replaced under the board (a kernel adapter unplugged and found again):
 * nothing the sessions began on the old bus goes on. Every session's waiting replies
 * are dropped and its transaction ends, with no stop sent (the old bus is gone);
 * sessions, settings and statistics stay. */
void ubsim_bus_replaced(ubsim_board* board);
void ubsim_get_bus(const ubsim_board* board, const ubsim_bus_ops** ops, void** bus);

/* --- Clock ---------------------------------------------------------------------- */
/* The bus's clock (for the simulated bus, the simulated time). */
uint64_t ubsim_clock(const ubsim_board* board);
/* Simulated time never wraps: it stops at UBSIM_CLOCK_END (some 584 years), where
 * every write cycle has ended, so that a part is never busy for ever. */
void ubsim_advance_clock(ubsim_board* board, uint64_t ns);
#define UBSIM_CLOCK_END UINT64_MAX
/* t + ns, or UBSIM_CLOCK_END where that would pass it: every sum of times. */
static inline uint64_t ubsim_time_after(uint64_t t, uint64_t ns) {
    return ns > UBSIM_CLOCK_END - t ? UBSIM_CLOCK_END : t + ns;
}

/* --- Fault injection (each replaces the earlier setting of its kind) ----------- */

/* The next WRITE fails (frame dropped, result failure), or is cut short: the driver
 * reports min(count, length) bytes taken and the frame is dropped (a count at or
 * above the frame's length lets the frame through). */
void ubsim_fault_write(ubsim_board* board, int mode, uint32_t count);
/* The next READ fails, returns at most count bytes, or returns nothing; the waiting
 * reply it would have returned is consumed in each case. */
void ubsim_fault_read(ubsim_board* board, int mode, uint32_t count);
/* The next frames register frames are answered UBSIM_STATUS_BUSY, not carried out. */
void ubsim_fault_busy(ubsim_board* board, uint32_t frames);
/* The next register frame (after any busy ones) is answered with status alone, not
 * carried out. */
void ubsim_fault_next_status(ubsim_board* board, uint8_t status);
/* Every get-status until changed: UBSIM_GET_STATUS_REPLY returns count (0..2) bytes of
 * irp, state; UBSIM_GET_STATUS_FAIL fails the request; NORMAL reports the real values. */
void ubsim_fault_get_status(ubsim_board* board, int mode, uint8_t irp, uint8_t state,
                            uint8_t count);
void ubsim_clear_faults(ubsim_board* board);

/* --- Inspection ------------------------------------------------------------- */

/* The memory of the device at address: 1 with *memory and *size, 0 when none. For
 * the ISP target this is its image. Writing into it changes the device. */
int ubsim_device_memory(ubsim_board* board, uint8_t address, uint8_t** memory, uint32_t* size);
/* Frame log entry i, 0 = oldest kept; null past the end. */
const ubsim_frame_record* ubsim_frame_log(const ubsim_board* board, uint32_t i);

#ifdef __cplusplus
}
#endif

#endif
