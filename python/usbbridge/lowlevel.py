"""The library's twenty C functions as they are, with the exact prototypes of
usbbridge.h: one-byte parameters c_uint8, 16-bit ones c_uint16, board slots and
lengths c_int32, buffers POINTER(c_uint8), the log file name c_char_p; every result
c_int32. Importing this module loads the library (LibraryNotFound if it cannot).
These calls take no lock: a program that mixes them with the Board methods from
several threads makes them one at a time itself, as usbbridge.h asks.

    from usbbridge import lowlevel
    buf = (ctypes.c_uint8 * 16)()
    n = lowlevel._DebugRead(0x50, 0x10, buf, 16, 400, 0, 0)
"""

from . import _library as _l

_f = _l.functions(_l.load())

_Initialize = _f["_Initialize"]
_ReleaseDevice = _f["_ReleaseDevice"]
_GetInstanceCount = _f["_GetInstanceCount"]
_GetDeviceHandle = _f["_GetDeviceHandle"]
_SendData = _f["_SendData"]
_ReceiveData = _f["_ReceiveData"]
_ResetUSBFirmware = _f["_ResetUSBFirmware"]
_GetIRPStatus = _f["_GetIRPStatus"]
_ClearBuffer = _f["_ClearBuffer"]
_DebugRead = _f["_DebugRead"]
_DebugReadSuccessiveAddr = _f["_DebugReadSuccessiveAddr"]
_DebugReadWordSubAddr = _f["_DebugReadWordSubAddr"]
_DebugWrite = _f["_DebugWrite"]
_DebugWriteWordSubAddr = _f["_DebugWriteWordSubAddr"]
_ISPWriteLine = _f["_ISPWriteLine"]
_SetUSBDelay = _f["_SetUSBDelay"]
_SetUSBPolling = _f["_SetUSBPolling"]
_SetUSBSpeedMode = _f["_SetUSBSpeedMode"]
_SetEnumDevice = _f["_SetEnumDevice"]
_SetLog = _f["_SetLog"]

__all__ = list(_l.PROTOTYPES)
del _f, _l
