"""A board that answers transfer frames in Python, behind the library's raw transfers,
for the tests of Board.transfer and SMBus without a library or a service: each target
is a register file with a pointer (a write's first byte sets it, the rest are written
from it; a read goes on from it), optionally sending and checking the SMBus PEC."""

import struct
from ctypes import memmove
from types import SimpleNamespace

from usbbridge import bridge as _bridge

RD, TEN, RECV_LEN, IGNORE_NAK = 0x0001, 0x0010, 0x0400, 0x1000


def crc8(data, crc=0):
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


class Target:
    def __init__(self, pec=False, block=b""):
        self.memory = bytearray(range(256))
        self.pointer = 0
        self.pec = pec
        self.block = block      # what a RECV_LEN read sends after its count byte
        self.bad_pec = False    # the PEC byte it sends is wrong
        self.pec_errors = 0     # writes whose PEC byte did not match


class FakeBoard:
    """The library's functions for one board in slot 0, answering 0x30 frames."""

    def __init__(self):
        self.targets = {}
        self.frames = []          # every frame sent
        self.busy = 0             # the next replies of status 8
        self.status = None        # (status, k) of the next reply instead of carrying it out
        self.reply = None         # the next reply's bytes as they are
        self._pending = b""

    def install(self):
        _bridge._Process.functions = SimpleNamespace(
            SendData=self.send, ReceiveData=self.receive, GetDeviceHandle=lambda slot: 3,
            GetIRPStatus=lambda slot: 0)
        return _bridge.Bridge([0])

    @staticmethod
    def uninstall():
        _bridge._Process.functions = None

    def send(self, data, length, slot):
        frame = bytes(data[:length])
        self.frames.append(frame)
        self._pending = self.answer(frame)
        return length

    def receive(self, buffer, count, slot):
        reply, self._pending = self._pending[:count], b""
        memmove(buffer, reply, len(reply))
        return len(reply)

    def answer(self, frame):
        if self.reply is not None:
            reply, self.reply = self.reply, None
            return reply
        if self.busy:
            self.busy -= 1
            return bytes([8, 0])
        if self.status is not None:
            (status, k), self.status = self.status, None
            return bytes([status, k])
        assert frame[0] == 0x30
        n = frame[1]
        at = 4
        msgs = []
        for _ in range(n):
            addr, flags, length = struct.unpack(">HHH", frame[at:at + 6])
            at += 6
            data = b""
            if not flags & RD:
                data, at = frame[at:at + length], at + length
            msgs.append((addr, flags, length, data))
        assert at == len(frame), "bytes after the last message"
        counts, reads = [], b""
        covered = b""
        for i, (addr, flags, length, data) in enumerate(msgs):
            target = self.targets.get(addr)
            if target is None:
                if flags & IGNORE_NAK:
                    counts.append(0)
                    continue
                return bytes([3, i])
            covered += bytes([addr << 1 | (flags & RD)])
            if not flags & RD:
                if target.pec and i + 1 == n and len(data) > 1:
                    data, sent_pec = data[:-1], data[-1]
                    target.pec_errors += crc8(covered + data) != sent_pec
                covered += data
                if data:
                    target.pointer = data[0]
                    for b in data[1:]:
                        target.memory[target.pointer] = b
                        target.pointer = (target.pointer + 1) & 0xFF
                counts.append(len(data))
                continue
            if flags & RECV_LEN:
                out = bytes([len(target.block)]) + target.block
                extra = length - 1
            else:
                body = length - (1 if target.pec else 0)
                out = bytes(target.memory[(target.pointer + j) & 0xFF] for j in range(body))
                target.pointer = (target.pointer + body) & 0xFF
                extra = length - body
            if extra:
                out += bytes([crc8(covered + out) ^ (1 if target.bad_pec else 0)])
            covered += out
            counts.append(len(out))
            reads += out
        return bytes([0, n]) + struct.pack(">%dH" % n, *counts) + reads
