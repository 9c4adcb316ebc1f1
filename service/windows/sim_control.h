/* Private control requests of the simulated bridge driver (usbbridgesim.sys), shared by
 * the driver, its installer and the tests. The library never sends these: they set up
 * faults and show what the driver received. Plain C, so that the driver's C glue and
 * the C++ programs include the same definitions.
 *
 * Every request is a buffered-method DeviceIoControl of device type 0x8000, any access,
 * with function numbers from 0x900 on (the bridge contract uses 0x801 to 0x803). Every
 * input begins with a 32-bit board number: SIM_THIS_BOARD names the board of the handle
 * the request is made on; the control device (SIM_CONTROL_PATH), which belongs to no
 * board, needs an explicit number for the requests that concern one board. All integers
 * are little-endian, all records packed. */
#ifndef USBBRIDGE_SERVICE_WINDOWS_SIM_CONTROL_H
#define USBBRIDGE_SERVICE_WINDOWS_SIM_CONTROL_H

#define SIM_CONTROL_CODE(function) (0x80000000u | ((unsigned)(function) << 2))

/* Restores every board to its state at power-on with the default devices (target
 * devices, pending replies, faults, status reply, journal, counters), makes every
 * board present and sets the clock to real time. Input: the board number only
 * (ignored). */
#define SIM_IOCTL_RESET_ALL SIM_CONTROL_CODE(0x900)

/* Input: board number (ignored), then a u32 mask: board n is present, its device
 * interface enabled, when bit n is set. Handles open on a hidden board keep working. */
#define SIM_IOCTL_SET_PRESENT SIM_CONTROL_CODE(0x901)

/* Input: board number. Output: SimBoardInfo. */
#define SIM_IOCTL_GET_INFO SIM_CONTROL_CODE(0x902)

/* Input: SimFaultRequest. Arms one fault of the board (SIM_FAULT_...). */
#define SIM_IOCTL_SET_FAULT SIM_CONTROL_CODE(0x903)

/* Input: SimStatusRequest. Fixes what IOCTL_BRIDGE_GET_STATUS answers on the board. */
#define SIM_IOCTL_SET_STATUS_REPLY SIM_CONTROL_CODE(0x904)

/* Input: board number. Output: SimJournalHeader, then the kept events oldest first,
 * each a SimEvent followed by its data bytes, as many whole events as fit. */
#define SIM_IOCTL_GET_JOURNAL SIM_CONTROL_CODE(0x905)

/* Input: board number. Clears the board's journal only. */
#define SIM_IOCTL_CLEAR_JOURNAL SIM_CONTROL_CODE(0x906)

/* Input: board number, then a device list in the firmware's syntax (for instance
 * "regs:0x4a,eeprom16:0x54"; "default" for the default devices, "none" for none),
 * without a terminator. The board is set up afresh with these target devices, at
 * power-on; open handles stay open. SIM_IOCTL_RESET_ALL restores the default devices
 * (those of the Linux service's default board: a 256-byte EEPROM at 0x50, a 32 KiB
 * EEPROM at 0x54, a register file at 0x20, an ISP target at 0x60). */
#define SIM_IOCTL_SET_DEVICES SIM_CONTROL_CODE(0x907)

/* Input: board number (ignored), then a u32 SIM_CLOCK_...: how the simulated time of
 * every board advances from now on (the firmware's clock: write cycles end by it). */
#define SIM_IOCTL_SET_CLOCK SIM_CONTROL_CODE(0x908)

enum {
    SIM_CLOCK_FRAMES = 0, /* by the frames' USB and bus time only: every run the same */
    SIM_CLOCK_REAL = 1    /* also by real time, as on hardware (the default) */
};

/* Name of the control device, for CreateFileA. */
#define SIM_CONTROL_PATH "\\\\.\\UsbBridgeSim"

#define SIM_THIS_BOARD 0xFFFFFFFFu
#define SIM_MAX_BOARDS 16u

/* Faults, each armed by SIM_IOCTL_SET_FAULT; the firmware's own fault injection does
 * the work, so they behave as on the Linux service's simulated boards. */
enum {
    SIM_FAULT_FAIL_NEXT_WRITE = 1,  /* the next WriteFile fails; the frame is dropped */
    SIM_FAULT_SHORT_NEXT_WRITE = 2, /* the next WriteFile reports at most value bytes
                                       taken; a frame cut short is dropped */
    SIM_FAULT_FAIL_NEXT_READ = 3,   /* the next ReadFile fails; its reply is used up */
    SIM_FAULT_SHORT_NEXT_READ = 4,  /* the next ReadFile returns at most value bytes of
                                       its reply; the rest of that reply is dropped */
    SIM_FAULT_EMPTY_NEXT_READ = 5,  /* the next ReadFile returns 0 bytes; its reply is
                                       used up */
    SIM_FAULT_BUSY_FRAMES = 6,      /* the next value register frames are answered
                                       STATUS_BUSY and not carried out */
    SIM_FAULT_NEXT_STATUS = 7,      /* the next register frame is answered with the status
                                       byte value alone and not carried out */
    SIM_FAULT_REFUSE_OPENS = 8      /* value 1: CreateFileA on the board fails; 0: opens */
};

#pragma pack(push, 1)

typedef struct SimFaultRequest {
    unsigned int board;
    unsigned int fault;
    unsigned int value;
} SimFaultRequest;

/* What IOCTL_BRIDGE_GET_STATUS answers on the board from now on. mode 0: the firmware's
 * own answer, two bytes: the handle's IRP status (0, or 2 after a request the board
 * refused) and the firmware state (0 ready, 3 replies waiting for this handle, 203
 * replies lost). mode 1: count (0 to 2) bytes of {irpStatus, firmwareState}. mode 2:
 * the request fails. */
typedef struct SimStatusRequest {
    unsigned int board;
    unsigned int mode;
    unsigned char irpStatus;
    unsigned char firmwareState;
    unsigned char count;
    unsigned char reserved;
} SimStatusRequest;

typedef struct SimBoardInfo {
    unsigned int number;      /* the board's instance number: ROOT\USBBRIDGESIM\000n */
    unsigned int boardCount;  /* boards the driver serves */
    unsigned int presentMask; /* the mask of SIM_IOCTL_SET_PRESENT */
    unsigned int enabledMask; /* boards whose interface is enabled now */
    /* Since power-on: */
    unsigned int opens;  /* CREATE requests taken */
    unsigned int closes; /* CLOSE requests */
    unsigned int refusedOpens;
    unsigned int writes; /* WRITE, READ and control requests the firmware saw */
    unsigned int reads;
    unsigned int controls;
    unsigned int registerFrames; /* register frames answered */
    unsigned int busyReplies;
    unsigned int resets; /* IOCTL_BRIDGE_RESET requests */
    unsigned int ispLines;
    unsigned int enumerations; /* CMD_SET_ENUM_DEVICE frames */
    /* The last value of each setting: */
    unsigned char delay;       /* CMD_SET_USB_DELAY */
    unsigned char polling;     /* CMD_SET_USB_POLLING */
    unsigned char speedMode;   /* CMD_SET_USB_SPEED_MODE */
    unsigned char pollingTime; /* CMD_SET_POLLING_TIME */
    unsigned char option;      /* IOCTL_BRIDGE_SET_OPTION */
    unsigned char clock;       /* SIM_CLOCK_... */
    unsigned char reserved[2];
} SimBoardInfo;

enum {
    SIM_EVENT_WRITE = 1,  /* length: bytes asked to write; data: the frame */
    SIM_EVENT_READ = 2,   /* length: bytes asked for; data: the bytes returned */
    SIM_EVENT_CONTROL = 3 /* code: the control code; data: the input bytes */
};

typedef struct SimJournalHeader {
    unsigned int total; /* events since the journal was cleared */
    unsigned int count; /* events that follow */
} SimJournalHeader;

typedef struct SimEvent {
    unsigned char kind;
    unsigned char failed;  /* 1 when the request failed */
    unsigned short stored; /* data bytes that follow (frames longer than kept are cut) */
    unsigned int length;   /* write/read: bytes asked; control: the control code */
    unsigned int moved;    /* bytes taken, returned or output */
} SimEvent;

#pragma pack(pop)

/* Data bytes kept per event. */
#define SIM_EVENT_DATA_MAX 520u
/* Events kept per board. */
#define SIM_JOURNAL_EVENTS 256u

#endif
