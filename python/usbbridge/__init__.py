"""usbbridge: USB debug-bridge boards from Python, on the project's own C library.

    import usbbridge
    with usbbridge.open() as bridge:
        board = bridge.boards[0]
        data = board.read(0x50, 0x10, 16)

usbbridge.lowlevel holds the twenty C functions as they are; usbbridge.simulator
starts simulated boards (usbbridged) for tests.
"""

from . import simulator
from .bridge import Board, Bridge, open
from .errors import (BridgeError, Busy, DeviceStatus, InFlight, IRPFailed, LibraryNotFound,
                     LogError, NoAcknowledge, NoBoard, NoReply, PermissionDenied, ShortRead,
                     SimulatorError, Stopped, TransferFailed)

__version__ = "0.1.0"

__all__ = [
    "open", "Bridge", "Board", "simulator",
    "BridgeError", "LibraryNotFound", "NoBoard", "PermissionDenied", "TransferFailed", "InFlight", "NoReply",
    "Busy", "Stopped", "IRPFailed", "DeviceStatus", "NoAcknowledge", "ShortRead",
    "SimulatorError", "LogError",
]
