/* One simulated board as the driver's C glue sees it: the firmware with its target
 * devices, the faults armed on it, its journal and counters. Implemented in C++
 * (sim_board.cpp) over the freestanding firmware module; called with the driver's lock
 * held, so nothing here blocks or allocates. */
#ifndef USBBRIDGE_SERVICE_WINDOWS_SIM_BOARD_H
#define USBBRIDGE_SERVICE_WINDOWS_SIM_BOARD_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SimBoard SimBoard;

/* Outcome of a request, which the glue turns into an NTSTATUS. */
enum {
    SIM_OK = 0,
    SIM_FAILED = 1,          /* the request fails as a device error */
    SIM_BAD_REQUEST = 2,     /* malformed input */
    SIM_UNKNOWN_REQUEST = 3, /* a control code the board does not serve */
    SIM_BUFFER_TOO_SMALL = 4
};

/* Bytes of storage one board needs (the firmware, its target devices, the journal); the
 * glue allocates it once per device. */
unsigned long SimBoardStorageSize(void);

/* Builds a board in storage (SimBoardStorageSize bytes, pointer-aligned) and powers it
 * on; null when the firmware cannot be set up. */
SimBoard* SimBoardCreate(void* storage, unsigned number);

/* Power-on state: target devices, pending replies, faults, journal and counters. Open
 * handles stay open. */
void SimBoardPowerOn(SimBoard* board);

unsigned SimBoardNumber(const SimBoard* board);

/* The board's clock (SIM_CLOCK_...), and real time (nanoseconds, any origin) as the
 * glue reads it now. SimBoardTick adds the real time since the last tick to the
 * firmware's clock when the clock is SIM_CLOCK_REAL; the glue calls it before every
 * request to the board. */
void SimBoardSetClock(SimBoard* board, unsigned clock, unsigned long long nowNs);
void SimBoardTick(SimBoard* board, unsigned long long nowNs);

/* CREATE and CLOSE of a handle on the board. Every handle is a session of the firmware:
 * replies go back to the handle whose frame caused them. */
int SimBoardOpen(SimBoard* board, unsigned* session);
void SimBoardClose(SimBoard* board, unsigned session);

/* Whether SIM_FAULT_REFUSE_OPENS is set: the glue then makes the board unopenable. */
int SimBoardRefusesOpens(const SimBoard* board);

/* WriteFile: one frame of length bytes; *taken the count reported to the caller. */
int SimBoardWrite(SimBoard* board, unsigned session, const unsigned char* data,
                  unsigned long length, unsigned long* taken);

/* ReadFile: at most one pending reply, cut to max bytes; *got 0 when none is pending. */
int SimBoardRead(SimBoard* board, unsigned session, unsigned char* out, unsigned long max,
                 unsigned long* got);

/* What the driver as a whole reports in SimBoardInfo. */
typedef struct SimDriverView {
    unsigned presentMask;
    unsigned enabledMask;
    unsigned boardCount;
} SimDriverView;

/* DeviceIoControl, buffered: the input is read whole before any output is written, so
 * in and out may be the same buffer. session is the handle's, or SIM_NO_SESSION on the
 * control device, which serves the private requests only. */
#define SIM_NO_SESSION 0xFFFFFFFFu
int SimBoardControl(SimBoard* board, unsigned session, unsigned long code, const void* in,
                    unsigned long inLength, void* out, unsigned long outLength,
                    unsigned long* returned, const SimDriverView* view);

#ifdef __cplusplus
}
#endif

#endif
