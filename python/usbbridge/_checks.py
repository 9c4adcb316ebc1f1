"""Argument checks made before any call into the library: a ValueError names the
argument and its range, a TypeError the type that was given."""

import operator
import os
import sys
from typing import Any, Optional, Union

# usbbridge.dll opens the log by a name in the ANSI code page (CreateFileA), which is
# not the UTF-8 that os.fsencode gives on Windows; elsewhere the library takes the file
# system's bytes.
FILE_NAME_CODEC: Optional[str] = "mbcs" if sys.platform == "win32" else None


def _hex(value: int) -> str:
    return "0x%x" % value if value > 9 else str(value)


def integer(name: str, value: Any, low: int, high: int, hint: str = "") -> int:
    if type(value) is not int:
        # A bool is an int to Python, but True is no slave address nor count.
        if isinstance(value, (bool, float, str, bytes)) or value is None:
            raise TypeError("%s must be an integer, not %s" % (name, type(value).__name__))
        try:
            value = operator.index(value)
        except TypeError:
            raise TypeError("%s must be an integer, not %s" % (name, type(value).__name__)) \
                from None
    if low <= value <= high:
        return value
    raise ValueError("%s must be %s..%s%s, not %s" % (name, _hex(low), _hex(high), hint,
                                                      _hex(value) if value >= 0 else value))


def data(name: str, value: Any, low: int, high: int) -> bytes:
    """Bytes-like data of low..high bytes, as bytes (bytes objects pass uncopied)."""
    if type(value) is not bytes:
        if isinstance(value, str) or value is None:
            raise TypeError("%s must be bytes-like, not %s" % (name, type(value).__name__))
        try:
            value = memoryview(value).tobytes()
        except TypeError:
            raise TypeError("%s must be bytes-like, not %s" % (name, type(value).__name__)) \
                from None
    if low <= len(value) <= high:
        return value
    if low == high:
        raise ValueError("%s must be exactly %d bytes, not %d" % (name, low, len(value)))
    raise ValueError("%s must be %d..%d bytes, not %d" % (name, low, high, len(value)))


def flag(name: str, value: Any) -> bool:
    """True or False; the integers 0 and 1 stand for them, no other number does."""
    if not isinstance(value, (bool, int)):
        raise TypeError("%s must be True or False, not %s" % (name, type(value).__name__))
    if value not in (0, 1):
        raise ValueError("%s must be True or False, not %s" % (name, value))
    return bool(value)


def path(name: str, value: Union[str, bytes, "os.PathLike[str]"]) -> bytes:
    """A file name as the bytes the C library takes."""
    try:
        text = os.fspath(value)
    except TypeError:
        raise TypeError("%s must be a file name (str, bytes or os.PathLike), not %s"
                        % (name, type(value).__name__)) from None
    if FILE_NAME_CODEC is not None and isinstance(text, str):
        try:
            encoded = text.encode(FILE_NAME_CODEC, "strict")
        except UnicodeEncodeError:
            raise ValueError("%s %r has characters outside the ANSI code page, in which "
                             "usbbridge.dll takes file names" % (name, text)) from None
    else:
        encoded = os.fsencode(text)
    if not encoded:
        raise ValueError("%s must not be empty" % name)
    if b"\0" in encoded:
        raise ValueError("%s must not contain a NUL character" % name)
    return encoded
