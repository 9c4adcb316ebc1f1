"""The exceptions of the usbbridge package, one for each kind of failure the library
reports, and the words that explain a result (the same words as the usbbridge tool)."""

import errno as _errno
from typing import List, Optional, Sequence, Tuple


class BridgeError(Exception):
    """A call on the bridge failed.

    code: the library's result that failed (a negative code, or 0 where a setting was
    not taken), or None where the failure is the package's own (a short read).
    status: the board's status byte where the board gave one, else None.
    """

    def __init__(self, message: str, code: Optional[int] = None,
                 status: Optional[int] = None) -> None:
        super().__init__(message)
        self.code = code
        self.status = status


class LibraryNotFound(BridgeError, ImportError):
    """The usbbridge library could not be loaded. places: (where, why) for every
    place that was looked at, in order."""

    def __init__(self, places: Sequence[Tuple[str, str]]) -> None:
        self.places: List[Tuple[str, str]] = list(places)
        lines = "; ".join("%s (%s)" % place for place in self.places)
        super().__init__("the usbbridge library was not found; looked at: %s. Set "
                         "USBBRIDGE_LIBRARY to its path." % lines)


class NoBoard(BridgeError):
    """No board in that slot: none found, the slot is not open, or the bridge is closed."""


class PermissionDenied(BridgeError, PermissionError):
    """The service refused this user (the message says why and what to do), or runs as
    a user the library does not talk to. group: the group the service also serves,
    None when it serves none; uid: this process's user as the service saw it."""

    def __init__(self, message: str, group: Optional[str] = None,
                 uid: Optional[int] = None) -> None:
        super().__init__(message)
        self.group = group
        self.uid = uid


class TransferFailed(BridgeError):
    """-1: the board took no frame or gave no readable reply."""


class InFlight(BridgeError):
    """-2: a raw send met another driver call in flight."""


class NoReply(BridgeError):
    """-7: the board's reply was empty or unreadable."""


class Busy(BridgeError):
    """-8: the board stayed busy (or busy retry is off)."""


class Stopped(BridgeError):
    """-10: register commands are stopped (Bridge.stop)."""


class IRPFailed(BridgeError):
    """-20: a transfer failed and the driver flagged its IRP. irp_status: the IRP status
    the driver reported (reading it cleared it in the library), 0 if none was left."""

    def __init__(self, message: str, code: Optional[int] = None, status: Optional[int] = None,
                 irp_status: int = 0) -> None:
        super().__init__(message, code, status)
        self.irp_status = irp_status


class DeviceStatus(BridgeError, OSError):
    """The board failed the access with its own status byte (the result is minus it).
    An OSError too, with the errno the kernel gives for such a failure (ENXIO for no
    acknowledge, EIO for a bus error, ...), as smbus2 raises it. index: in a transfer,
    the message that failed (None for the other accesses)."""

    def __init__(self, message: str, code: Optional[int] = None,
                 status: Optional[int] = None, index: Optional[int] = None) -> None:
        super().__init__(message, code, status)
        self.errno = _STATUS_ERRNO.get(status, _errno.EIO)
        self.index = index


class NoAcknowledge(DeviceStatus):
    """Board status 3: the slave did not acknowledge its address."""


class ShortRead(BridgeError):
    """A strict read got fewer bytes than asked. data: the bytes that arrived."""

    def __init__(self, message: str, data: bytes, requested: int) -> None:
        super().__init__(message)
        self.data = data
        self.requested = requested


class LogError(BridgeError, OSError):
    """The transaction log's file cannot be written: Bridge.log() refused it, in the
    words the usbbridge tool refuses its --log file with. errno and filename as an
    OSError's (errno None where the file opened but is of a kind never written)."""

    def __init__(self, message: str, filename: str, error: Optional[int] = None) -> None:
        super().__init__(message)
        self.message = message
        self.errno = error
        self.strerror = message
        self.filename = filename

    def __str__(self) -> str:
        return self.message


class PECError(BridgeError, OSError):
    """An SMBus reply whose packet error code (PEC) does not match its bytes; its data
    are not returned. computed: the PEC of the bytes that arrived; received: the PEC
    byte that came with them. errno EBADMSG, as the kernel's."""

    def __init__(self, message: str, computed: int, received: int) -> None:
        super().__init__(message)
        self.errno = _errno.EBADMSG
        self.computed = computed
        self.received = received


class SimulatorError(BridgeError):
    """The simulated service could not start, or refused an administrative command."""


STATUS_NO_ACKNOWLEDGE = 3
STATUS_BUSY = 8

# The errno of each board failure, as the kernel's I2C adapters report the same
# failure; any other status is EIO.
_STATUS_ERRNO = {
    STATUS_NO_ACKNOWLEDGE: _errno.ENXIO,
    4: _errno.EINVAL,
    5: _errno.EOPNOTSUPP,
    6: _errno.EINVAL,
    11: _errno.ETIMEDOUT,
    12: _errno.EAGAIN,
    13: _errno.ENODEV,
}

# The board firmware's failure codes beyond 0 (done) and 8 (busy): those of
# wire/board_status.h, which tests/test_board_status.py checks these against.
_STATUS_MEANING = {
    STATUS_NO_ACKNOWLEDGE: "slave not acknowledging (no device at that address?)",
    4: "the board refused the frame as malformed",
    5: "the board does not know the command",
    6: "bus clock 0 (the auxiliary value)",
    9: "the I2C adapter failed the transfer (bus error)",
    11: "the I2C transfer timed out (a slave holding the clock?)",
    12: "another I2C bus master won arbitration",
    13: "the I2C adapter went away (unplugged?)",
}


def board_status_text(status: int) -> str:
    meaning = _STATUS_MEANING.get(status)
    if meaning is None:
        return "board status %d (a failure code of the board's firmware)" % status
    return "board status %d: %s" % (status, meaning)
