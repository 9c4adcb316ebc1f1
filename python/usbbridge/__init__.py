"""usbbridge: USB debug-bridge boards from Python, on the project's own C library.

    import usbbridge
    with usbbridge.open() as bridge:
        board = bridge.boards[0]
        data = board.read(0x50, 0x10, 16)

usbbridge.lowlevel holds the twenty C functions as they are; usbbridge.simulator
starts simulated boards (usbbridged) for tests; Board.transfer runs I2C messages
(usbbridge.Message) as one transaction, and usbbridge.SMBus is smbus2's SMBus on a board.
"""

from . import simulator
from .bridge import Board, Bridge, open
from .errors import (BridgeError, Busy, DeviceStatus, InFlight, IRPFailed, LibraryNotFound,
                     LogError, NoAcknowledge, NoBoard, NoReply, PECError, PermissionDenied,
                     ShortRead, SimulatorError, Stopped, TransferFailed)
from .smbus import SMBus, i2c_msg
from .transfer import (I2C_M_IGNORE_NAK, I2C_M_NOSTART, I2C_M_RD, I2C_M_RECV_LEN, I2C_M_STOP,
                       I2C_M_TEN, Message, TransferResult)

__version__ = "0.1.0"

__all__ = [
    "open", "Bridge", "Board", "simulator",
    "BridgeError", "LibraryNotFound", "NoBoard", "PermissionDenied", "TransferFailed", "InFlight", "NoReply",
    "Busy", "Stopped", "IRPFailed", "DeviceStatus", "NoAcknowledge", "ShortRead",
    "SimulatorError", "LogError", "PECError",
    "Message", "TransferResult", "SMBus", "i2c_msg", "I2C_M_RD", "I2C_M_TEN", "I2C_M_RECV_LEN",
    "I2C_M_IGNORE_NAK", "I2C_M_NOSTART", "I2C_M_STOP",
]
