"""SMBus on a board, call-compatible with smbus2's SMBus: code written for smbus2 runs
on a board by changing the import and the constructor.

    from usbbridge.smbus import SMBus, i2c_msg
    with usbbridge.open() as bridge, SMBus(bridge.boards[0]) as bus:
        bus.write_byte_data(0x20, 0x05, 0x80)
        bus.read_word_data(0x20, 0x05)

Every call is one transfer (Board.transfer) made of the I2C messages of that SMBus
command. The packet error code (PEC, bus.pec = 1) is computed and checked here, on the
host: a reply whose PEC does not match raises PECError and its data are not returned.
Failures are usbbridge errors that are OSErrors too (NoAcknowledge: errno ENXIO), as
smbus2's are; bad arguments raise ValueError or TypeError before anything is sent.
"""

from ctypes import Array, create_string_buffer, memmove, sizeof, string_at
from typing import Any, Iterator, List, Optional, Sequence

from . import _checks
from .bridge import Board, Bridge
from .errors import NoBoard, NoReply, PECError
from . import transfer as _transfer
from .transfer import (I2C_M_RD, I2C_M_RECV_LEN, I2C_M_TEN, MAX_MESSAGES, Message,
                       TransferResult)

I2C_SMBUS_BLOCK_MAX = 32
SMBUS_CLOCK_KHZ = 100  # the SMBus's top clock


def _crc8_table() -> List[int]:
    table = []
    for byte in range(256):
        crc = byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
        table.append(crc)
    return table


_CRC8 = _crc8_table()


def pec(data: bytes, crc: int = 0) -> int:
    """The SMBus packet error code of data (CRC-8, polynomial x^8 + x^2 + x + 1),
    continuing from crc."""
    for byte in data:
        crc = _CRC8[crc ^ byte]
    return crc


def _byte_list(name: str, data: Any, high: int) -> bytes:
    """A list of byte values (or bytes-like data) of 0..high bytes, as bytes."""
    if isinstance(data, (bytes, bytearray, memoryview)):
        value = _checks.data(name, data, 0, 0xFFFF)
    else:
        if isinstance(data, str) or data is None:
            raise TypeError("%s must be a list of byte values or bytes, not %s"
                            % (name, type(data).__name__))
        try:
            items = list(data)
        except TypeError:
            raise TypeError("%s must be a list of byte values or bytes, not %s"
                            % (name, type(data).__name__)) from None
        value = bytes(_checks.integer("%s[%d]" % (name, i), v, 0, 0xFF)
                      for i, v in enumerate(items))
    if len(value) > high:
        raise ValueError("%s must be at most %d bytes, not %d" % (name, high, len(value)))
    return value


class i2c_msg:  # noqa: N801 - smbus2's name
    """One message of i2c_rdwr, as smbus2's: addr, flags, len and buf (a ctypes char
    buffer); i2c_msg.read(addr, n) and i2c_msg.write(addr, data) make them. After
    i2c_rdwr a read message holds the bytes read (len: how many); iterating gives them
    as integers, bytes(msg) as bytes."""

    __slots__ = ("addr", "flags", "len", "buf")

    def __init__(self, addr: int = 0, flags: int = 0, len: int = 0,  # noqa: A002
                 buf: Any = None) -> None:
        self.addr = addr
        self.flags = flags
        self.len = len
        self.buf = buf if buf is not None else create_string_buffer(len)

    @staticmethod
    def read(address: int, length: int) -> "i2c_msg":
        length = _checks.integer("length", length, 1, 0xFFFF,
                                 " (a read of no bytes cannot be made)")
        return i2c_msg(address, I2C_M_RD, length, create_string_buffer(length))

    @staticmethod
    def write(address: int, buf: Any) -> "i2c_msg":
        """buf: bytes-like, a list of byte values, or a str of characters up to U+00FF
        (as smbus2 takes it)."""
        if isinstance(buf, str):
            try:
                data = buf.encode("latin-1")
            except UnicodeEncodeError:
                raise ValueError("buf has characters above U+00FF, which are no byte "
                                 "values") from None
        else:
            data = _byte_list("buf", buf, 0xFFFF)
        return i2c_msg(address, 0, len(data), create_string_buffer(data, len(data)))

    def __iter__(self) -> Iterator[int]:
        return iter(bytes(self))

    def __len__(self) -> int:
        return self.len

    def __bytes__(self) -> bytes:
        return string_at(self.buf, self.len)

    def __repr__(self) -> str:
        return "i2c_msg(%d,%d,%r)" % (self.addr, self.flags, bytes(self))

    def __str__(self) -> str:
        return bytes(self).decode(errors="ignore")


class SMBus:
    """The SMBus of a board: SMBus(board) or SMBus(bridge) (its first board), with the
    bus clock clock_khz (1..65535, default 100). force is taken for smbus2's sake and
    changes nothing (no kernel driver holds addresses on a board). close() (or leaving
    the with block) ends its use of the board; the bridge stays open."""

    def __init__(self, bus: Any = None, force: bool = False, *,
                 clock_khz: int = SMBUS_CLOCK_KHZ) -> None:
        self.force = _checks.flag("force", force)
        self.clock_khz = _checks.integer("clock_khz", clock_khz, 1, 0xFFFF)
        self.address: Optional[int] = None
        self._board: Optional[Board] = None
        self._pec = 0
        if bus is not None:
            self.open(bus)

    def __enter__(self) -> "SMBus":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<usbbridge.SMBus %s>" % ("board %d" % self._board.slot if self._board
                                         else "closed")

    def open(self, bus: Any) -> None:
        """Uses bus: a Board, or a Bridge (its first board)."""
        if isinstance(bus, Bridge):
            if bus.closed or not bus.boards:
                raise NoBoard("SMBus: the bridge %s" % ("is closed" if bus.closed
                                                         else "has no board"))
            bus = bus.boards[0]
        if not isinstance(bus, Board):
            raise TypeError("bus must be a usbbridge Board or Bridge (from usbbridge.open()), "
                            "not %s" % type(bus).__name__)
        self._board = bus

    def close(self) -> None:
        self._board = None
        self._pec = 0

    @property
    def pec(self) -> int:
        """1 when SMBus commands carry a packet error code, else 0 (the default)."""
        return self._pec

    @pec.setter
    def pec(self, enable: Any) -> None:
        self.enable_pec(enable)

    def enable_pec(self, enable: Any = True) -> None:
        self._pec = int(_checks.flag("enable", enable))

    # --- The commands --------------------------------------------------------------------

    def _run(self, what: str, msgs: List[Message]) -> TransferResult:
        board = self._board
        if board is None:
            raise NoBoard("%s: the SMBus is not open (SMBus(board), or open(board))" % what)
        checked, request = _transfer.frame(msgs, self.clock_khz)
        return board._transfer(checked, request, "%s on board %d" % (what, board.slot))

    def _target(self, i2c_addr: int, force: Any) -> int:
        if force is not None:
            _checks.flag("force", force)
        return _checks.integer("i2c_addr", i2c_addr, 0, 0x7F)

    def _write(self, what: str, addr: int, payload: bytes) -> None:
        if self._pec:
            payload += bytes([pec(payload, pec(bytes([addr << 1])))])
        self._run(what, [Message.write(addr, payload)])

    def _read(self, what: str, addr: int, written: Optional[bytes], count: int,
              block: bool = False, use_pec: Optional[bool] = None) -> bytes:
        """The bytes read after written (None: a read alone), count of them, or for a
        block the count byte and the bytes it counts; the PEC checked and taken off."""
        with_pec = bool(self._pec) if use_pec is None else use_pec
        length = count + (1 if with_pec else 0)
        msgs = [] if written is None else [Message.write(addr, written)]
        msgs.append(Message.read(addr, length, flags=I2C_M_RECV_LEN if block else 0))
        data = self._run(what, msgs)[0]
        if block:
            if not data or not 1 <= data[0] <= I2C_SMBUS_BLOCK_MAX or \
                    len(data) != data[0] + length:
                raise NoReply("%s: the block's count byte %s does not fit the %d bytes that "
                              "came" % (what, "0x%02x" % data[0] if data else "(none)",
                                        len(data)))
        if not with_pec:
            return data
        covered = b"" if written is None else bytes([addr << 1]) + written
        computed = pec(bytes([addr << 1 | 1]) + data[:-1], pec(covered))
        if computed != data[-1]:
            raise PECError("%s on board %d: PEC mismatch: the reply's PEC byte is 0x%02x, its "
                           "bytes give 0x%02x (a disturbed bus, or a device without PEC)"
                           % (what, self._board.slot if self._board else -1, data[-1],
                              computed), computed, data[-1])
        return data[:-1]

    def write_quick(self, i2c_addr: int, force: Optional[bool] = None) -> None:
        addr = self._target(i2c_addr, force)
        self._run("write_quick(0x%02x)" % addr, [Message.write(addr, b"")])

    def read_byte(self, i2c_addr: int, force: Optional[bool] = None) -> int:
        addr = self._target(i2c_addr, force)
        return self._read("read_byte(0x%02x)" % addr, addr, None, 1)[0]

    def write_byte(self, i2c_addr: int, value: int, force: Optional[bool] = None) -> None:
        addr = self._target(i2c_addr, force)
        value = _checks.integer("value", value, 0, 0xFF)
        self._write("write_byte(0x%02x, 0x%02x)" % (addr, value), addr, bytes([value]))

    def read_byte_data(self, i2c_addr: int, register: int, force: Optional[bool] = None) -> int:
        addr, reg = self._command(i2c_addr, register, force)
        return self._read("read_byte_data(0x%02x, 0x%02x)" % (addr, reg), addr,
                          bytes([reg]), 1)[0]

    def write_byte_data(self, i2c_addr: int, register: int, value: int,
                        force: Optional[bool] = None) -> None:
        addr, reg = self._command(i2c_addr, register, force)
        value = _checks.integer("value", value, 0, 0xFF)
        self._write("write_byte_data(0x%02x, 0x%02x, 0x%02x)" % (addr, reg, value), addr,
                    bytes([reg, value]))

    def read_word_data(self, i2c_addr: int, register: int, force: Optional[bool] = None) -> int:
        addr, reg = self._command(i2c_addr, register, force)
        data = self._read("read_word_data(0x%02x, 0x%02x)" % (addr, reg), addr, bytes([reg]), 2)
        return data[0] | data[1] << 8

    def write_word_data(self, i2c_addr: int, register: int, value: int,
                        force: Optional[bool] = None) -> None:
        addr, reg = self._command(i2c_addr, register, force)
        value = _checks.integer("value", value, 0, 0xFFFF)
        self._write("write_word_data(0x%02x, 0x%02x, 0x%04x)" % (addr, reg, value), addr,
                    bytes([reg, value & 0xFF, value >> 8]))

    def process_call(self, i2c_addr: int, register: int, value: int,
                     force: Optional[bool] = None) -> int:
        addr, reg = self._command(i2c_addr, register, force)
        value = _checks.integer("value", value, 0, 0xFFFF)
        data = self._read("process_call(0x%02x, 0x%02x, 0x%04x)" % (addr, reg, value), addr,
                          bytes([reg, value & 0xFF, value >> 8]), 2)
        return data[0] | data[1] << 8

    def read_block_data(self, i2c_addr: int, register: int,
                        force: Optional[bool] = None) -> List[int]:
        addr, reg = self._command(i2c_addr, register, force)
        data = self._read("read_block_data(0x%02x, 0x%02x)" % (addr, reg), addr, bytes([reg]),
                          1, block=True)
        return list(data[1:])

    def write_block_data(self, i2c_addr: int, register: int, data: Sequence[int],
                         force: Optional[bool] = None) -> None:
        addr, reg = self._command(i2c_addr, register, force)
        block = _byte_list("data", data, I2C_SMBUS_BLOCK_MAX)
        self._write("write_block_data(0x%02x, 0x%02x, %d bytes)" % (addr, reg, len(block)),
                    addr, bytes([reg, len(block)]) + block)

    def block_process_call(self, i2c_addr: int, register: int, data: Sequence[int],
                           force: Optional[bool] = None) -> List[int]:
        addr, reg = self._command(i2c_addr, register, force)
        block = _byte_list("data", data, I2C_SMBUS_BLOCK_MAX)
        reply = self._read("block_process_call(0x%02x, 0x%02x, %d bytes)"
                           % (addr, reg, len(block)), addr,
                           bytes([reg, len(block)]) + block, 1, block=True)
        return list(reply[1:])

    def read_i2c_block_data(self, i2c_addr: int, register: int, length: int,
                            force: Optional[bool] = None) -> List[int]:
        addr, reg = self._command(i2c_addr, register, force)
        length = _checks.integer("length", length, 1, I2C_SMBUS_BLOCK_MAX)
        # An I2C block is plain I2C: no PEC, as the kernel makes it.
        return list(self._read("read_i2c_block_data(0x%02x, 0x%02x, %d)" % (addr, reg, length),
                               addr, bytes([reg]), length, use_pec=False))

    def write_i2c_block_data(self, i2c_addr: int, register: int, data: Sequence[int],
                             force: Optional[bool] = None) -> None:
        addr, reg = self._command(i2c_addr, register, force)
        block = _byte_list("data", data, I2C_SMBUS_BLOCK_MAX)
        self._run("write_i2c_block_data(0x%02x, 0x%02x, %d bytes)" % (addr, reg, len(block)),
                  [Message.write(addr, bytes([reg]) + block)])

    def _command(self, i2c_addr: int, register: int, force: Any) -> "tuple[int, int]":
        return (self._target(i2c_addr, force),
                _checks.integer("register", register, 0, 0xFF))

    def i2c_rdwr(self, *i2c_msgs: i2c_msg) -> None:
        """The messages (i2c_msg.read / i2c_msg.write, 1..42) as one transaction; each
        read message's buf then holds the bytes read and its len how many."""
        if not 1 <= len(i2c_msgs) <= MAX_MESSAGES:
            raise ValueError("i2c_rdwr takes 1..%d messages, not %d"
                             % (MAX_MESSAGES, len(i2c_msgs)))
        msgs = []
        for i, m in enumerate(i2c_msgs):
            if not isinstance(m, i2c_msg):
                raise TypeError("message %d must be an i2c_msg, not %s" % (i, type(m).__name__))
            flags = _checks.integer("message %d's flags" % i, m.flags, 0, 0xFFFF)
            length = _checks.integer("message %d's len" % i, m.len, 0, 0xFFFF)
            if not isinstance(m.buf, Array):
                raise TypeError("message %d's buf must be a ctypes buffer (i2c_msg.read and "
                                "i2c_msg.write make one), not %s" % (i, type(m.buf).__name__))
            room = sizeof(m.buf)
            need = length + (I2C_SMBUS_BLOCK_MAX if flags & I2C_M_RECV_LEN else 0)
            if room < (need if flags & I2C_M_RD else length):
                raise ValueError("message %d's buf holds %d bytes, fewer than its %d"
                                 % (i, room, need))
            if flags & I2C_M_RD:
                msgs.append(Message(m.addr, length=length, flags=flags))
            else:
                msgs.append(Message(m.addr, string_at(m.buf, length), flags=flags))
        what = "i2c_rdwr(%s)" % ", ".join(
            "%s(0x%02x, %d)" % ("read" if m.is_read else "write", m.address, m.length)
            for m in msgs)
        result = self._run(what, msgs)
        reads = iter(result)
        for m in i2c_msgs:
            if m.flags & I2C_M_RD:
                data = next(reads)
                memmove(m.buf, data, len(data))
                m.len = len(data)


__all__ = ["SMBus", "i2c_msg", "pec", "PECError", "I2C_SMBUS_BLOCK_MAX", "I2C_M_RD",
           "I2C_M_TEN", "I2C_M_RECV_LEN"]
