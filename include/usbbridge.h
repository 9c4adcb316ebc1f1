/*
 * usbbridge.h - host API of the USB debug-bridge library.
 *
 * A host program drives up to eight bridge boards, numbered by slot 0..7, through
 * the twenty functions below. Every function is a plain C function with the cdecl
 * calling convention; every result is a signed 32-bit value. The board slot, where a
 * function takes one, is always its last argument.
 *
 * Windows: link usbbridge.dll (import library libusbbridge.dll.a / usbbridge.lib) or
 * load it with LoadLibraryA and GetProcAddress by the names below (the same names,
 * with their leading underscore, and the same ordinals in the 32-bit and the 64-bit
 * DLL).
 * Linux: link libusbbridge.so (-lusbbridge); the boards are served by usbbridged.
 *
 * Calls are synchronous and run on the caller's thread. The library keeps one set of
 * buffers for all boards, so a host makes its calls one at a time, also for different
 * boards; the one call that may overlap a running command is _SetUSBPolling with
 * USBBRIDGE_POLL_STOP or USBBRIDGE_POLL_RESUME.
 */
#ifndef USBBRIDGE_H
#define USBBRIDGE_H

/* Fixed-width types: from <stdint.h>, which Microsoft's compilers before Visual C++
 * 2010 lack; for those, from their own sized integer types. A host that brings its
 * own <stdint.h> to such a compiler defines USBBRIDGE_HAVE_STDINT_H. */
#if defined(_MSC_VER) && _MSC_VER < 1600 && !defined(USBBRIDGE_HAVE_STDINT_H)
typedef signed __int32 int32_t;
typedef unsigned __int8 uint8_t;
typedef unsigned __int16 uint16_t;
#else
#include <stdint.h>
#endif

#if defined(_WIN32)
#define USBBRIDGE_CALL __cdecl
#else
#define USBBRIDGE_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Number of board slots. */
#define USBBRIDGE_MAX_BOARDS 8

/* Result codes of the transfers and register commands. A register command also
 * returns minus the board's own status byte when the board fails a chunk (any status
 * but 0 and 8), so a board status of 1, 7, 10 or 20 reads like the codes below. */
enum usbbridge_result {
    USBBRIDGE_ERR_FAILED = -1,    /* bad or free slot, null buffer, failed transfer */
    USBBRIDGE_ERR_IN_FLIGHT = -2, /* _SendData only: another driver call in flight */
    USBBRIDGE_ERR_NO_REPLY = -7,  /* the board's reply was empty or could not be read */
    USBBRIDGE_ERR_BUSY = -8,      /* the board stayed busy (or busy retry is off) */
    USBBRIDGE_ERR_HALTED = -10,   /* register commands are stopped (_SetUSBPolling 110) */
    USBBRIDGE_ERR_IRP = -20       /* a transfer failed and the driver flagged its IRP */
};

/* Special values of _SetUSBPolling. 0..9: polling mode (bit 0x02 = retry a busy
 * board); 10..99: 25 * (value - 9) attempts per chunk. */
#define USBBRIDGE_POLL_STOP 110   /* stop the running command, refuse new ones */
#define USBBRIDGE_POLL_RESUME 111 /* let register commands run again */

/* Value _GetDeviceHandle returns for a free or invalid slot. */
#define USBBRIDGE_NO_HANDLE (-1)

/* --- Boards ------------------------------------------------------------------- */

/* Finds the boards present and opens each into the free slot of its position.
 * 1 if this call opened at least one board, else 0. */
int32_t USBBRIDGE_CALL _Initialize(void);

/* Closes the board in slot nIndex. 1 for a slot 0..7 (open or not), 0 otherwise. */
int32_t USBBRIDGE_CALL _ReleaseDevice(int32_t nIndex);

/* Number of open slots, 0..8. */
int32_t USBBRIDGE_CALL _GetInstanceCount(void);

/* The system handle of slot nIndex, or USBBRIDGE_NO_HANDLE (-1). The result is a
 * signed 32-bit value on every target. On 64-bit Windows a handle is 64 bits wide but
 * only its low 32 bits are significant: sign-extend the result to get the handle,
 * (HANDLE)(intptr_t)_GetDeviceHandle(n). The library still owns it: do not close it. */
int32_t USBBRIDGE_CALL _GetDeviceHandle(int32_t nIndex);

/* --- Raw transfers ------------------------------------------------------------ */

/* Writes nLength bytes to the board as one block. Bytes written, 0, -1, or -2 when
 * another driver call is in flight. */
int32_t USBBRIDGE_CALL _SendData(const uint8_t* pBuffer, int32_t nLength, int32_t nIndex);

/* Reads one block of at most nLength bytes from the board. Bytes read (0: nothing
 * was waiting), or -1. */
int32_t USBBRIDGE_CALL _ReceiveData(uint8_t* pBuffer, int32_t nLength, int32_t nIndex);

/* --- Driver requests ---------------------------------------------------------- */

/* Resets the board's firmware, or drains its pending replies when the firmware asks
 * for that. 1 done, 0 slot out of range, -1 halted or another call in flight. */
int32_t USBBRIDGE_CALL _ResetUSBFirmware(int32_t nIndex);

/* IRP status the driver last reported after a failed or short transfer (0: none);
 * the call clears it. The argument is not used. */
int32_t USBBRIDGE_CALL _GetIRPStatus(int32_t nReserved);

/* Reads and discards one pending block of up to 512 bytes. Bytes read, 0 or -1. */
int32_t USBBRIDGE_CALL _ClearBuffer(int32_t nReserved, int32_t nIndex);

/* --- Register reads (data bytes read, or a negative code) -------------------- */

/* Reads wLength bytes from slave bySlave at the one-byte sub-address bySubAddr.
 * wAux is passed to the board (0 reads nothing); byExtra is passed as is. */
int32_t USBBRIDGE_CALL _DebugRead(uint8_t bySlave, uint8_t bySubAddr, uint8_t* pBuffer,
                                  uint16_t wLength, uint16_t wAux, uint8_t byExtra, int32_t nIndex);

/* As _DebugRead with a two-byte sub-address and an 8-bit byAux (0 reads nothing). */
int32_t USBBRIDGE_CALL _DebugReadSuccessiveAddr(uint8_t bySlave, uint8_t bySubAddrHi,
                                                uint8_t bySubAddrLo, uint8_t* pBuffer,
                                                uint16_t wLength, uint8_t byAux, uint8_t byExtra,
                                                int32_t nIndex);

/* As _DebugRead with a two-byte sub-address (high byte first). */
int32_t USBBRIDGE_CALL _DebugReadWordSubAddr(uint8_t bySlave, uint8_t bySubAddrHi,
                                             uint8_t bySubAddrLo, uint8_t* pBuffer,
                                             uint16_t wLength, uint16_t wAux, uint8_t byExtra,
                                             int32_t nIndex);

/* --- Register writes and the ISP line ----------------------------------------- */

/* Writes wLength bytes of pData to slave bySlave at the one-byte sub-address
 * bySubAddr. Data bytes written, or a negative code. */
int32_t USBBRIDGE_CALL _DebugWrite(uint8_t bySlave, uint8_t bySubAddr, const uint8_t* pData,
                                   uint16_t wLength, uint16_t wAux, uint8_t byExtra,
                                   int32_t nIndex);

/* As _DebugWrite with a two-byte sub-address (high byte first). */
int32_t USBBRIDGE_CALL _DebugWriteWordSubAddr(uint8_t bySlave, uint8_t bySubAddrHi,
                                              uint8_t bySubAddrLo, const uint8_t* pData,
                                              uint16_t wLength, uint16_t wAux, uint8_t byExtra,
                                              int32_t nIndex);

/* Sends one ISP line of exactly 258 bytes in one frame, no reply, no retry.
 * Line bytes sent (258 when whole), 0, or -1. */
int32_t USBBRIDGE_CALL _ISPWriteLine(uint8_t bySlave, uint8_t bySubAddr, uint16_t wAux,
                                     const uint8_t* pLine, int32_t nIndex);

/* --- Board settings (1 when the setting went out, else 0) --------------------- */

/* Sends the board a delay byte. */
int32_t USBBRIDGE_CALL _SetUSBDelay(uint8_t byDelay, int32_t nIndex);

/* 0..9 polling mode, 10..99 retry count (sent to slot 0), USBBRIDGE_POLL_STOP and
 * USBBRIDGE_POLL_RESUME stop and restart the register commands; others do nothing. */
int32_t USBBRIDGE_CALL _SetUSBPolling(uint8_t byPolling, int32_t nIndex);

/* Sends the board a speed-mode byte. */
int32_t USBBRIDGE_CALL _SetUSBSpeedMode(uint8_t bySpeedMode, int32_t nIndex);

/* Asks the board to enumerate its devices. */
int32_t USBBRIDGE_CALL _SetEnumDevice(int32_t nIndex);

/* --- Transaction log ---------------------------------------------------------- */

/* Switches the plain-text log of frames and replies on (byEnable not 0) into the
 * file pszFileName, appending, or off. Always 1. */
int32_t USBBRIDGE_CALL _SetLog(uint8_t byEnable, const char* pszFileName);

/* --- Function-pointer types, for hosts that load the library at run time ------
 * PFN_USBBRIDGE_<NAME> is the type of _<Name>, e.g.
 *   PFN_USBBRIDGE_DEBUGREAD pRead =
 *       (PFN_USBBRIDGE_DEBUGREAD)GetProcAddress(hDll, "_DebugRead"); */
typedef int32_t(USBBRIDGE_CALL* PFN_USBBRIDGE_INITIALIZE)(void);
typedef int32_t(USBBRIDGE_CALL* PFN_USBBRIDGE_RELEASEDEVICE)(int32_t nIndex);
typedef int32_t(USBBRIDGE_CALL* PFN_USBBRIDGE_GETINSTANCECOUNT)(void);
typedef int32_t(USBBRIDGE_CALL* PFN_USBBRIDGE_GETDEVICEHANDLE)(int32_t nIndex);
typedef int32_t(USBBRIDGE_CALL* PFN_USBBRIDGE_SENDDATA)(const uint8_t* pBuffer, int32_t nLength,
                                                        int32_t nIndex);
typedef int32_t(USBBRIDGE_CALL* PFN_USBBRIDGE_RECEIVEDATA)(uint8_t* pBuffer, int32_t nLength,
                                                           int32_t nIndex);
typedef int32_t(USBBRIDGE_CALL* PFN_USBBRIDGE_RESETUSBFIRMWARE)(int32_t nIndex);
typedef int32_t(USBBRIDGE_CALL* PFN_USBBRIDGE_GETIRPSTATUS)(int32_t nReserved);
typedef int32_t(USBBRIDGE_CALL* PFN_USBBRIDGE_CLEARBUFFER)(int32_t nReserved, int32_t nIndex);
typedef int32_t(USBBRIDGE_CALL* PFN_USBBRIDGE_DEBUGREAD)(uint8_t bySlave, uint8_t bySubAddr,
                                                         uint8_t* pBuffer, uint16_t wLength,
                                                         uint16_t wAux, uint8_t byExtra,
                                                         int32_t nIndex);
typedef int32_t(USBBRIDGE_CALL* PFN_USBBRIDGE_DEBUGREADSUCCESSIVEADDR)(
    uint8_t bySlave, uint8_t bySubAddrHi, uint8_t bySubAddrLo, uint8_t* pBuffer, uint16_t wLength,
    uint8_t byAux, uint8_t byExtra, int32_t nIndex);
typedef int32_t(USBBRIDGE_CALL* PFN_USBBRIDGE_DEBUGREADWORDSUBADDR)(
    uint8_t bySlave, uint8_t bySubAddrHi, uint8_t bySubAddrLo, uint8_t* pBuffer, uint16_t wLength,
    uint16_t wAux, uint8_t byExtra, int32_t nIndex);
typedef int32_t(USBBRIDGE_CALL* PFN_USBBRIDGE_DEBUGWRITE)(uint8_t bySlave, uint8_t bySubAddr,
                                                          const uint8_t* pData, uint16_t wLength,
                                                          uint16_t wAux, uint8_t byExtra,
                                                          int32_t nIndex);
typedef int32_t(USBBRIDGE_CALL* PFN_USBBRIDGE_DEBUGWRITEWORDSUBADDR)(
    uint8_t bySlave, uint8_t bySubAddrHi, uint8_t bySubAddrLo, const uint8_t* pData,
    uint16_t wLength, uint16_t wAux, uint8_t byExtra, int32_t nIndex);
typedef int32_t(USBBRIDGE_CALL* PFN_USBBRIDGE_ISPWRITELINE)(uint8_t bySlave, uint8_t bySubAddr,
                                                            uint16_t wAux, const uint8_t* pLine,
                                                            int32_t nIndex);
typedef int32_t(USBBRIDGE_CALL* PFN_USBBRIDGE_SETUSBDELAY)(uint8_t byDelay, int32_t nIndex);
typedef int32_t(USBBRIDGE_CALL* PFN_USBBRIDGE_SETUSBPOLLING)(uint8_t byPolling, int32_t nIndex);
typedef int32_t(USBBRIDGE_CALL* PFN_USBBRIDGE_SETUSBSPEEDMODE)(uint8_t bySpeedMode, int32_t nIndex);
typedef int32_t(USBBRIDGE_CALL* PFN_USBBRIDGE_SETENUMDEVICE)(int32_t nIndex);
typedef int32_t(USBBRIDGE_CALL* PFN_USBBRIDGE_SETLOG)(uint8_t byEnable, const char* pszFileName);

#ifdef __cplusplus
}
#endif

#endif /* USBBRIDGE_H */
