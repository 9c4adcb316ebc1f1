"""Finding and loading the usbbridge C library, and the prototypes of its twenty
functions.

The library is looked up in this order: the file named by the environment variable
USBBRIDGE_LIBRARY (when it is set, nothing else is tried, so a wrong path is never
quietly replaced by another copy), the package's own folder, the system's library
search. It is loaded once per process: all of its state (open boards, settings, the
log) is process-wide.
"""

import ctypes
import os
import sys
import threading
from ctypes import POINTER, c_char_p, c_int32, c_uint8, c_uint16, c_void_p
from typing import Any, Dict, List, Mapping, Optional, Tuple

from .errors import LibraryNotFound

if sys.platform == "win32":
    LIBRARY_NAME = "usbbridge.dll"
else:
    LIBRARY_NAME = "libusbbridge.so.0"

_BYTES = POINTER(c_uint8)

# The twenty functions of usbbridge.h: name -> argument types; every result is int32_t.
# BUFFER marks the uint8_t* parameters.
BUFFER = object()
PROTOTYPES: Dict[str, tuple] = {
    "_Initialize": (),
    "_ReleaseDevice": (c_int32,),
    "_GetInstanceCount": (),
    "_GetDeviceHandle": (c_int32,),
    "_SendData": (BUFFER, c_int32, c_int32),
    "_ReceiveData": (BUFFER, c_int32, c_int32),
    "_ResetUSBFirmware": (c_int32,),
    "_GetIRPStatus": (c_int32,),
    "_ClearBuffer": (c_int32, c_int32),
    "_DebugRead": (c_uint8, c_uint8, BUFFER, c_uint16, c_uint16, c_uint8, c_int32),
    "_DebugReadSuccessiveAddr": (c_uint8, c_uint8, c_uint8, BUFFER, c_uint16, c_uint8, c_uint8,
                                 c_int32),
    "_DebugReadWordSubAddr": (c_uint8, c_uint8, c_uint8, BUFFER, c_uint16, c_uint16, c_uint8,
                              c_int32),
    "_DebugWrite": (c_uint8, c_uint8, BUFFER, c_uint16, c_uint16, c_uint8, c_int32),
    "_DebugWriteWordSubAddr": (c_uint8, c_uint8, c_uint8, BUFFER, c_uint16, c_uint16, c_uint8,
                               c_int32),
    "_ISPWriteLine": (c_uint8, c_uint8, c_uint16, BUFFER, c_int32),
    "_SetUSBDelay": (c_uint8, c_int32),
    "_SetUSBPolling": (c_uint8, c_int32),
    "_SetUSBSpeedMode": (c_uint8, c_int32),
    "_SetEnumDevice": (c_int32,),
    "_SetLog": (c_uint8, c_char_p),
}

_lock = threading.Lock()
_loaded: Optional[ctypes.CDLL] = None


def candidates(environ: Mapping[str, str]) -> List[Tuple[str, str]]:
    """The places to look, in order: (description, what to load)."""
    explicit = environ.get("USBBRIDGE_LIBRARY", "")
    if explicit:
        return [("USBBRIDGE_LIBRARY=" + explicit, explicit)]
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY_NAME)
    return [("the package folder: " + here, here),
            ("the system's library search for " + LIBRARY_NAME, LIBRARY_NAME)]


def _try(target: str) -> Tuple[Optional[ctypes.CDLL], str]:
    """Loads one candidate; (library, "") or (None, why not)."""
    if os.path.dirname(target) and not os.path.exists(target):
        return None, "no such file"
    try:
        lib = ctypes.CDLL(target)
    except OSError as error:
        bits = 8 * ctypes.sizeof(c_void_p)
        # Not found and not loadable read alike from ctypes; the loader's own words say
        # which, and the Python's width is the usual cause of the second.
        return None, "cannot be loaded: %s (this Python is %d-bit)" % (error, bits)
    missing = [name for name in PROTOTYPES if not hasattr(lib, name)]
    if missing:
        return None, "not the usbbridge library: it lacks %s" % ", ".join(missing[:3] + (
            ["..."] if len(missing) > 3 else []))
    return lib, ""


def find(environ: Mapping[str, str] = os.environ) -> ctypes.CDLL:
    """Loads the library from the first place that holds it; LibraryNotFound names
    every place looked at and why each failed."""
    looked = []
    for place, target in candidates(environ):
        lib, why = _try(target)
        if lib is not None:
            return lib
        looked.append((place, why))
    raise LibraryNotFound(looked)


def load() -> ctypes.CDLL:
    """The process's one copy of the library, loaded on first use."""
    global _loaded
    with _lock:
        if _loaded is None:
            _loaded = find()
        return _loaded


def functions(lib: ctypes.CDLL, buffer_type=_BYTES) -> Dict[str, Any]:
    """Fresh function objects for the twenty functions, with their prototypes; the
    uint8_t* parameters take buffer_type. Each call makes new objects, so callers that
    choose another buffer type never change anyone else's."""
    table = {}
    for name, argtypes in PROTOTYPES.items():
        function = lib[name]
        function.argtypes = [buffer_type if t is BUFFER else t for t in argtypes]
        function.restype = c_int32
        table[name] = function
    return table
