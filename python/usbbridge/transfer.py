"""I2C messages that a board runs as one transaction: Message, the transfer frame that
Board.transfer sends through the raw transfers, and its reply.

Request (at most 512 bytes): 0x30, N (1..42), the bus clock in kHz (u16), then N
messages: address, flags, length (u16 each) and, for a write, its bytes. Reply (at most
513 bytes): status, k (the messages carried out; on a failure the index of the one
that failed), N u16 counts of the bytes each message moved, then the bytes of the read
messages in order. Every 16-bit field is big-endian.
"""

import struct
from typing import Any, Iterable, List, Optional, Sequence, Tuple

from . import _checks

OPCODE = 0x30
MAX_MESSAGES = 42  # as the kernel's I2C_RDWR
MAX_FRAME = 512
MAX_REPLY = 513
HEADER = 4          # opcode, N, bus clock
MESSAGE_HEADER = 6  # address, flags, length
REPLY_HEADER = 2    # status, k
BLOCK_MAX = 32      # the largest count a RECV_LEN read takes

# Message flags: the kernel's i2c_msg flags, the same bits.
I2C_M_RD = 0x0001          # a read (else a write)
I2C_M_TEN = 0x0010         # a 10-bit address (0..0x3ff)
I2C_M_RECV_LEN = 0x0400    # the first byte read counts the bytes that follow it
I2C_M_IGNORE_NAK = 0x1000  # a missing acknowledge is no error
I2C_M_NOSTART = 0x4000     # no start and address: goes on from the message before
I2C_M_STOP = 0x8000        # a stop condition after this message

_FLAG_NAMES = ((I2C_M_RD, "I2C_M_RD"), (I2C_M_TEN, "I2C_M_TEN"),
               (I2C_M_RECV_LEN, "I2C_M_RECV_LEN"), (I2C_M_IGNORE_NAK, "I2C_M_IGNORE_NAK"),
               (I2C_M_NOSTART, "I2C_M_NOSTART"), (I2C_M_STOP, "I2C_M_STOP"))
_KNOWN_FLAGS = sum(bit for bit, _name in _FLAG_NAMES)


class Message:
    """One I2C message: a write of data, or a read of length bytes, from address.

    Message.write(0x50, b"\\x00\\x10") and Message.read(0x50, 16) make the usual ones;
    flags adds the kernel's i2c_msg flags (I2C_M_TEN, I2C_M_RECV_LEN, I2C_M_IGNORE_NAK,
    I2C_M_NOSTART, I2C_M_STOP; I2C_M_RD makes it a read). Checked when made:
    ValueError or TypeError names what is wrong."""

    __slots__ = ("address", "flags", "length", "data")

    def __init__(self, address: int, data: Any = None, *, length: Optional[int] = None,
                 flags: int = 0) -> None:
        flags = _checks.integer("flags", flags, 0, 0xFFFF)
        if flags & ~_KNOWN_FLAGS:
            raise ValueError("flags 0x%04x has unknown bits 0x%04x (known: %s)"
                             % (flags, flags & ~_KNOWN_FLAGS,
                                ", ".join(name for _bit, name in _FLAG_NAMES)))
        if flags & I2C_M_TEN:
            address = _checks.integer("address", address, 0, 0x3FF)
        else:
            address = _checks.integer("address", address, 0, 0x7F,
                                      " (0..0x3ff with I2C_M_TEN)")
        if flags & I2C_M_RD:
            if data is not None:
                raise ValueError("a read message takes a length, not data")
            if length is None:
                raise ValueError("a read message needs a length (1..65535)")
            length = _checks.integer("length", length, 1, 0xFFFF,
                                     " (a read of no bytes cannot be made)")
            data = None
        else:
            if flags & I2C_M_RECV_LEN:
                raise ValueError("I2C_M_RECV_LEN is for a read message, not a write")
            if data is None:
                raise ValueError("a write message needs data (b\"\" for a write of no bytes, "
                                 "as a quick command)")
            data = _checks.data("data", data, 0, 0xFFFF)
            if length is not None and length != len(data):
                raise ValueError("length %r is not the %d bytes of data" % (length, len(data)))
            length = len(data)
        self.address = address
        self.flags = flags
        self.length = length
        self.data: Optional[bytes] = data

    @classmethod
    def read(cls, address: int, length: int, *, flags: int = 0) -> "Message":
        """A read of length (1..65535) bytes from address."""
        return cls(address, length=length, flags=_checks.integer("flags", flags, 0, 0xFFFF)
                   | I2C_M_RD)

    @classmethod
    def write(cls, address: int, data: Any, *, flags: int = 0) -> "Message":
        """A write of data (bytes-like, 0..65535 bytes) to address."""
        flags = _checks.integer("flags", flags, 0, 0xFFFF)
        if flags & I2C_M_RD:
            raise ValueError("Message.write takes no I2C_M_RD: use Message.read")
        return cls(address, data, flags=flags)

    @property
    def is_read(self) -> bool:
        return bool(self.flags & I2C_M_RD)

    def describe(self) -> str:
        """The message in a few words: "read 16 bytes from 0x50"."""
        what = ("read %d byte%s from" if self.is_read else "write %d byte%s to") % (
            self.length, "" if self.length == 1 else "s")
        return "%s 0x%0*x" % (what, 3 if self.flags & I2C_M_TEN else 2, self.address)

    def __repr__(self) -> str:
        extra = self.flags & ~I2C_M_RD
        flags = ", flags=0x%04x" % extra if extra else ""
        if self.is_read:
            return "Message.read(0x%02x, %d%s)" % (self.address, self.length, flags)
        return "Message.write(0x%02x, %r%s)" % (self.address, self.data, flags)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Message):
            return NotImplemented
        return ((self.address, self.flags, self.length, self.data)
                == (other.address, other.flags, other.length, other.data))

    __hash__ = None  # type: ignore[assignment]


class TransferResult(List[bytes]):
    """The bytes of each read message, in order; counts: the bytes each message moved
    (writes included), in the order of the messages."""

    def __init__(self, reads: Iterable[bytes], counts: Sequence[int]) -> None:
        super().__init__(reads)
        self.counts: Tuple[int, ...] = tuple(counts)


def _reply_room(m: Message) -> int:
    # A RECV_LEN read of length L moves L bytes and then as many as its count says.
    return m.length + BLOCK_MAX if m.flags & I2C_M_RECV_LEN else m.length


def frame(messages: Any, clock_khz: int) -> Tuple[List[Message], bytes]:
    """The checked messages and the transfer frame that carries them. ValueError or
    TypeError for what the frame cannot carry or the board would refuse."""
    if isinstance(messages, Message):
        raise TypeError("messages must be a list of Message objects, not one Message")
    try:
        msgs = list(messages)
    except TypeError:
        raise TypeError("messages must be a list of Message objects, not %s"
                        % type(messages).__name__) from None
    for i, m in enumerate(msgs):
        if not isinstance(m, Message):
            raise TypeError("messages[%d] must be a usbbridge.Message, not %s"
                            % (i, type(m).__name__))
    if not 1 <= len(msgs) <= MAX_MESSAGES:
        raise ValueError("a transfer takes 1..%d messages, not %d" % (MAX_MESSAGES, len(msgs)))
    clock_khz = _checks.integer("clock_khz", clock_khz, 1, 0xFFFF)
    for i, m in enumerate(msgs):
        if m.flags & I2C_M_NOSTART:
            if i == 0:
                raise ValueError("messages[0] has I2C_M_NOSTART: the first message starts "
                                 "the transfer")
            if msgs[i - 1].is_read != m.is_read:
                raise ValueError("messages[%d] has I2C_M_NOSTART but turns from %s to %s: "
                                 "a change of direction needs a start"
                                 % (i, "read" if msgs[i - 1].is_read else "write",
                                    "read" if m.is_read else "write"))
    parts = [struct.pack(">BBH", OPCODE, len(msgs), clock_khz)]
    for m in msgs:
        parts.append(struct.pack(">HHH", m.address, m.flags, m.length))
        if m.data:
            parts.append(m.data)
    request = b"".join(parts)
    if len(request) > MAX_FRAME:
        raise ValueError("the transfer's frame would be %d bytes, more than the %d a board "
                         "takes (%d, %d a message, and the bytes written)"
                         % (len(request), MAX_FRAME, HEADER, MESSAGE_HEADER))
    reply = REPLY_HEADER + 2 * len(msgs) + sum(_reply_room(m) for m in msgs if m.is_read)
    if reply > MAX_REPLY:
        raise ValueError("the transfer's reply would be up to %d bytes, more than the %d a "
                         "board sends (%d, 2 a message, the bytes read, %d more for an "
                         "I2C_M_RECV_LEN read)" % (reply, MAX_REPLY, REPLY_HEADER, BLOCK_MAX))
    return msgs, request


def parse(reply: bytes, msgs: Sequence[Message]) -> Tuple[int, int, Optional[TransferResult]]:
    """(status, k, result) of a reply to msgs; result is None unless status is 0.
    ValueError says what is wrong with a reply that does not fit the messages."""
    if len(reply) < REPLY_HEADER:
        raise ValueError("%d byte%s, fewer than its header" % (len(reply),
                                                                "" if len(reply) == 1 else "s"))
    status, k = reply[0], reply[1]
    if status != 0:
        return status, k, None
    n = len(msgs)
    if k != n:
        raise ValueError("done, but %d of %d messages carried out" % (k, n))
    head = REPLY_HEADER + 2 * n
    if len(reply) < head:
        raise ValueError("%d bytes, too short for the counts of %d messages" % (len(reply), n))
    counts = list(struct.unpack(">%dH" % n, reply[REPLY_HEADER:head]))
    reads = []
    at = head
    for i, (m, count) in enumerate(zip(msgs, counts)):
        if count > (_reply_room(m) if m.is_read else m.length):
            raise ValueError("message %d (%s) moved %d bytes" % (i, m.describe(), count))
        if m.is_read:
            data = reply[at:at + count]
            at += count
            if m.flags & I2C_M_RECV_LEN and data and m.length + data[0] < count:
                # An I2C board reports the room it gave the kernel, which leaves the
                # count to the first byte: L + c bytes are the message's.
                data = data[:m.length + data[0]]
            reads.append(data)
            counts[i] = len(data)
    if at != len(reply):
        raise ValueError("%d bytes, but the counts say %d" % (len(reply), at))
    return status, k, TransferResult(reads, counts)
