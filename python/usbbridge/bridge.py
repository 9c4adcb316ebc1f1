"""The Pythonic API: open() gives a Bridge, whose boards are Board objects by slot.

The library keeps one set of buffers and settings for the whole process, so its calls
are made one at a time: every call here holds one process-wide lock, except stop()
and resume(), which the library lets overlap a running command.
"""

import contextlib
import errno
import os
import select
import socket
import sys
import threading
import time
from ctypes import c_void_p, create_string_buffer, string_at
from types import SimpleNamespace
from typing import Any, Callable, Dict, Iterator, List, Optional, Set, Tuple

from . import _checks, _library, _logfile, _service, parts
from . import transfer as _transfer
from .errors import (STATUS_BUSY, STATUS_NO_ACKNOWLEDGE, BridgeError, Busy, DeviceStatus,
                     InFlight, IRPFailed, NoAcknowledge, NoBoard, NoReply, ShortRead,
                     Stopped, TransferFailed, board_status_text)

MAX_BOARDS = 8
STATUS_BAD_FRAME = 4
ISP_LINE_SIZE = 258
POLL_STOP = 110
POLL_RESUME = 111
# A 24Cxx part's write cycle (tWR) after a write, during which it may not acknowledge.
WRITE_CYCLE_SECONDS = 0.005
# How long a page-wise write sends a page again while the part does not acknowledge.
ACK_POLL_CYCLES = 10
# The library's bound on a reply of the service; a call that failed after it waited
# that long met a service that did not answer.
SERVICE_TIMEOUT_SECONDS = 10.0

Progress = Callable[[int, int], Any]


class _Process:
    """What this process knows of the library's process-wide state."""

    lock = threading.RLock()
    functions: Optional[SimpleNamespace] = None
    bridge: Optional["Bridge"] = None
    # The retry settings and the stop state as this process left them; they explain
    # a busy or stopped result.
    polling_mode = 2
    retry_count = 1000
    halted = False
    # (slot, slave) -> time.monotonic() of this process's last write there.
    writes: Dict[Tuple[int, int], float] = {}
    # time.monotonic() when the last call that talks to a board began.
    call_started = float("inf")
    # Slots whose connection the library shut down when the service did not answer
    # within its bound; rescan() opens them again.
    shut_slots: Set[int] = set()


def _functions() -> SimpleNamespace:
    """The library's functions, with their buffers passed as plain pointers (bytes
    objects and ctypes buffers go through without a copy)."""
    if _Process.functions is None:
        table = _library.functions(_library.load(), c_void_p)
        _Process.functions = SimpleNamespace(**{n.lstrip("_"): f for n, f in table.items()})
    return _Process.functions


def _count(n: int, thing: str) -> str:
    return "%d %s%s" % (n, thing, "" if n == 1 else "s")


def _where(slave: int, sub: int, wide: bool) -> str:
    return "slave 0x%02x at 0x%0*x" % (slave, 4 if wide else 2, sub)


def _recently_written(slot: int, slave: Optional[int]) -> str:
    """Words for a part that may still be in its write cycle, or ""."""
    if slave is None:
        return ""
    when = _Process.writes.get((slot, slave))
    if when is None:
        return ""
    age = time.monotonic() - when
    if age >= WRITE_CYCLE_SECONDS:
        return ""
    return (" (no device at that address, or the part is still in its write cycle: this "
            "process wrote to slave 0x%02x on board %d %.1f ms ago, within the typical "
            "%g ms tWR)"
            % (slave, slot, age * 1000, WRITE_CYCLE_SECONDS * 1000))


def _register_target(slave: int, sub: int, addr16: bool) -> "tuple[int, int]":
    """The checked slave and sub-address of a register access (sub two bytes with addr16)."""
    return (_checks.integer("slave", slave, 0, 0x7F),
            _checks.integer("sub", sub, 0, 0xFFFF if addr16 else 0xFF,
                            "" if addr16 else " (0..0xffff with addr16=True)"))


def _connection_shut(handle: int) -> bool:
    """The board's connection is shut down (by the library after a timeout, or by the
    service); the handle is its socket on Linux. False where that cannot be told."""
    if handle < 0 or not hasattr(select, "poll"):
        return False
    poller = select.poll()
    poller.register(handle, select.POLLIN)
    return any(events & select.POLLHUP for _fd, events in poller.poll(0))


def _silence(code: int, slot: int) -> Optional[str]:
    """Words for a failed call (-1, or -7 where the library reads a failed receive as no
    reply) that met a service which did not answer: this call waited out the library's
    bound, or an earlier one did and the library shut the connection. None otherwise.
    Called with the lock held."""
    if code not in (-1, -7):
        return None
    shut = _connection_shut(_functions().GetDeviceHandle(slot))
    if slot in _Process.shut_slots and shut:
        return ("board %d's connection was shut when an earlier call got no reply within 10 s "
                "(so that a late reply never answers a later request): Bridge.rescan() opens "
                "it again" % slot)
    if time.monotonic() - _Process.call_started < SERVICE_TIMEOUT_SECONDS - 0.3:
        return None
    if code == -7 and not shut:
        return None
    if shut:
        _Process.shut_slots.add(slot)
    return ("no reply within 10 s: the service took the request but did not answer (is "
            "usbbridged stopped, or stuck?)")


def _failure(code: int, what: str, slot: int, slave: Optional[int] = None,
             raw_send: bool = False) -> BridgeError:
    """The exception for a negative library result, worded as the usbbridge tool words
    it. Called with the lock held (it may ask the library about the slot)."""
    f = _functions()
    if code == -1 and f.GetDeviceHandle(slot) == -1:
        return NoBoard("%s: board %d is not open (no board in that slot)" % (what, slot), code)
    if raw_send and code == -2:
        return InFlight("%s: another driver call was in flight" % what, code)
    silence = _silence(code, slot)
    if silence is not None:
        return (TransferFailed if code == -1 else NoReply)("%s: %s" % (what, silence), code)
    if code == -1:
        return TransferFailed(
            "%s: transfer failed: the board took no frame or gave no readable reply (board "
            "removed or service stopped?), or board status 1" % what, code)
    if code == -7:
        return NoReply("%s: no reply: the board's reply was empty or unreadable, or board "
                       "status 7" % what, code)
    if code == -8:
        if _Process.polling_mode & 0x02 == 0:
            cause = "board busy, and busy retry is off (polling mode %d)" % _Process.polling_mode
        else:
            cause = ("board busy after %d attempts (the device kept answering busy)"
                     % _Process.retry_count)
        return Busy("%s: %s" % (what, cause), code, STATUS_BUSY)
    if code == -10:
        if _Process.halted:
            cause = ("stopped: register commands are stopped by Bridge.stop() "
                     "(Bridge.resume() lets them run again)")
        else:
            cause = "stopped, or board status 10"
        return Stopped("%s: %s" % (what, cause), code)
    if code == -20:
        # Reading the IRP status clears it; the exception keeps it.
        irp = f.GetIRPStatus(0)
        if irp:
            cause = "a transfer failed and the driver flagged its IRP (IRP status %d)" % irp
        else:
            cause = "a transfer failed and the driver flagged its IRP, or board status 20"
        return IRPFailed("%s: %s" % (what, cause), code, None, irp)
    if -255 <= code < 0:
        status = -code
        text = board_status_text(status)
        if status == STATUS_NO_ACKNOWLEDGE:
            recent = _recently_written(slot, slave)
            if recent:
                text = "board status 3: slave not acknowledging" + recent
            return NoAcknowledge("%s: %s" % (what, text), code, status)
        return DeviceStatus("%s: %s" % (what, text), code, status)
    return BridgeError("%s: unexpected result %d" % (what, code), code)


class Board:
    """One open board, by its slot. Every method raises a BridgeError subclass when the
    library reports a failure, ValueError or TypeError for a bad argument (checked
    before anything is sent)."""

    __slots__ = ("_bridge", "slot")

    def __init__(self, bridge: "Bridge", slot: int) -> None:
        self._bridge = bridge
        # Checked as every other number: the library takes a 32-bit slot, so an
        # unchecked 2**32 + 1 would name slot 1.
        self.slot = _checks.integer("slot", slot, 0, MAX_BOARDS - 1)

    def __repr__(self) -> str:
        return "<usbbridge.Board slot %d%s>" % (self.slot, " (closed)" if self._bridge.closed
                                                 else "")

    def _check_open(self, what: Callable[[], str]) -> SimpleNamespace:
        if self._bridge.closed:
            raise NoBoard("%s: the bridge is closed" % what())
        return _functions()

    @property
    def handle(self) -> int:
        """The system handle of the slot (the socket on Linux), -1 when it is not open."""
        f = self._check_open(lambda: "board %d" % self.slot)
        with _Process.lock:
            return f.GetDeviceHandle(self.slot)

    @property
    def path(self) -> str:
        """The board's path as usbbridge list shows it (@PREFIX/board/SERIAL); "" where
        the system has none to give (Windows, or a slot that is not open)."""
        handle = self.handle
        if handle < 0 or not hasattr(socket, "AF_UNIX"):
            return ""
        try:
            with socket.fromfd(handle, socket.AF_UNIX, socket.SOCK_SEQPACKET) as peer:
                name = peer.getpeername()
        except OSError:
            return ""
        if isinstance(name, bytes):
            name = name.decode("utf-8", "surrogateescape")
        return "@" + name[1:] if name.startswith("\0") else name

    @property
    def serial(self) -> str:
        """The board's serial, the last part of its path (SIM0002, or the name usbbridged
        gives an I2C adapter's board); "" when the path has none."""
        path = self.path
        at = path.rfind("/board/")
        return path[at + len("/board/"):] if at >= 0 else ""

    # --- Register reads and writes ---------------------------------------------------

    def read(self, slave: int, sub: int, count: int, *, addr16: bool = False,
             clock_khz: int = 400, extra: int = 0, strict: bool = False) -> bytes:
        """Reads count bytes from slave at sub-address sub (two bytes with addr16). A
        short read returns the bytes that arrived; strict=True raises ShortRead."""
        if type(addr16) is not bool or type(strict) is not bool:
            addr16, strict = _checks.flag("addr16", addr16), _checks.flag("strict", strict)
        slave, sub = _register_target(slave, sub, addr16)
        count = _checks.integer("count", count, 1, 0xFFFF)
        clock_khz = _checks.integer("clock_khz", clock_khz, 1, 0xFFFF)
        extra = _checks.integer("extra", extra, 0, 0xFF)
        buffer = create_string_buffer(count)
        slot = self.slot
        f = self._check_open(lambda: "reading from board %d" % slot)
        with _Process.lock:
            _Process.call_started = time.monotonic()
            r = self._read_once(f, slave, sub, buffer, count, addr16, clock_khz, extra)
            if r < 0:
                raise _failure(r, self._reading(count, slave, sub, addr16), slot, slave)
        return self._arrived(buffer, r, count, strict, slave, sub, addr16)

    def _read_once(self, f: SimpleNamespace, slave: int, sub: int, buffer: Any, count: int,
                   addr16: bool, clock_khz: int, extra: int) -> int:
        """One register read into buffer, under _Process.lock; the library's result."""
        if addr16:
            return f.DebugReadWordSubAddr(slave, sub >> 8, sub & 0xFF, buffer, count, clock_khz,
                                          extra, self.slot)
        return f.DebugRead(slave, sub, buffer, count, clock_khz, extra, self.slot)

    def read_successive(self, slave: int, sub: int, count: int, *, clock_10khz: int = 40,
                        extra: int = 0, strict: bool = False) -> bytes:
        """The successive-address read (two-byte sub-address, bus clock in 10 kHz)."""
        slave = _checks.integer("slave", slave, 0, 0x7F)
        sub = _checks.integer("sub", sub, 0, 0xFFFF)
        count = _checks.integer("count", count, 1, 0xFFFF)
        clock_10khz = _checks.integer("clock_10khz", clock_10khz, 1, 0xFF)
        strict = _checks.flag("strict", strict)
        extra = _checks.integer("extra", extra, 0, 0xFF)
        buffer = create_string_buffer(count)
        slot = self.slot
        f = self._check_open(lambda: "reading from board %d" % slot)
        with _Process.lock:
            _Process.call_started = time.monotonic()
            r = f.DebugReadSuccessiveAddr(slave, sub >> 8, sub & 0xFF, buffer, count, clock_10khz,
                                          extra, slot)
            if r < 0:
                raise _failure(r, self._reading(count, slave, sub, True), slot, slave)
        return self._arrived(buffer, r, count, strict, slave, sub, True)

    def _reading(self, count: int, slave: int, sub: int, wide: bool) -> str:
        return "reading %s from %s on board %d" % (_count(count, "byte"),
                                                    _where(slave, sub, wide), self.slot)

    def _arrived(self, buffer: Any, r: int, count: int, strict: bool, slave: int, sub: int,
                 wide: bool) -> bytes:
        data = buffer.raw if r == count else string_at(buffer, r)
        if r < count and strict:
            raise ShortRead("%s: only %d of %d bytes arrived (the board's replies were short)"
                            % (self._reading(count, slave, sub, wide), r, count), data, count)
        return data

    def write(self, slave: int, sub: int, data: bytes, *, addr16: bool = False,
              clock_khz: int = 400, extra: int = 0, part: Optional[str] = None,
              page: Optional[int] = None) -> int:
        """Writes data (1..65535 bytes) to slave at sub; returns the count written.

        As one access, unless part or page says otherwise. part names a serial EEPROM
        ("24c02", ... see usbbridge.parts): the sub-address width comes from it, the
        data are written page by page, each page's write cycle waited out, and data
        past its end are refused. page=N splits at multiples of N for other parts."""
        addr16 = _checks.flag("addr16", addr16)
        eeprom: Optional[parts.Part] = None
        if part is not None:
            eeprom = parts.find(part)
            if page is not None:
                raise ValueError("give part or page, not both: part sets the page size")
            if addr16 and not eeprom.addr16:
                raise ValueError("a %s takes a one-byte sub-address: leave out addr16"
                                 % eeprom.name)
            addr16 = eeprom.addr16
            page = eeprom.page
        elif page is not None:
            page = _checks.integer("page", page, 1, 0x8000)
        slave, sub = _register_target(slave, sub, addr16)
        data = _checks.data("data", data, 1, 0xFFFF)
        clock_khz = _checks.integer("clock_khz", clock_khz, 1, 0xFFFF)
        extra = _checks.integer("extra", extra, 0, 0xFF)
        if eeprom is not None and sub + len(data) > eeprom.size:
            if sub >= eeprom.size:
                raise ValueError("sub 0x%x is past the end of a %s (%d bytes)"
                                 % (sub, eeprom.name, eeprom.size))
            raise ValueError("%s from 0x%x run past the end of a %s (%d bytes): %d fit"
                             % (_count(len(data), "byte"), sub, eeprom.name, eeprom.size,
                                eeprom.size - sub))
        slot = self.slot
        f = self._check_open(lambda: "writing to board %d" % slot)
        if page is None:
            return self._write_once(f, slave, sub, data, addr16, clock_khz, extra)
        cycle = eeprom.write_cycle if eeprom is not None else WRITE_CYCLE_SECONDS
        top = 0xFFFF if addr16 else 0xFF
        view = memoryview(data)
        done = 0
        last_write = 0.0
        while done < len(data):
            at = (sub + done) & top
            piece = min(len(data) - done, page - at % page)
            chunk = view[done:done + piece].tobytes()
            while True:
                try:
                    self._write_once(f, slave, at, chunk, addr16, clock_khz, extra)
                    break
                except NoAcknowledge:
                    # A board that answers no acknowledge while the part is in its
                    # write cycle: send the page again for up to ten cycles.
                    if done == 0 or time.monotonic() - last_write >= ACK_POLL_CYCLES * cycle:
                        raise
            last_write = time.monotonic()
            done += piece
        if eeprom is not None:
            self._wait_for_write_cycle(f, slave, sub, addr16, clock_khz, extra,
                                       last_write + ACK_POLL_CYCLES * cycle)
        return done

    def _write_once(self, f: SimpleNamespace, slave: int, sub: int, data: bytes, addr16: bool,
                    clock_khz: int, extra: int) -> int:
        slot = self.slot
        with _Process.lock:
            _Process.call_started = time.monotonic()
            if addr16:
                r = f.DebugWriteWordSubAddr(slave, sub >> 8, sub & 0xFF, data, len(data),
                                            clock_khz, extra, slot)
            else:
                r = f.DebugWrite(slave, sub, data, len(data), clock_khz, extra, slot)
            if r < 0:
                error = _failure(r, "writing %s to %s on board %d" % (
                    _count(len(data), "byte"), _where(slave, sub, addr16), slot), slot, slave)
            _Process.writes[(slot, slave)] = time.monotonic()
            if r < 0:
                raise error
        return r

    def _wait_for_write_cycle(self, f: SimpleNamespace, slave: int, sub: int, addr16: bool,
                              clock_khz: int, extra: int, deadline: float) -> None:
        """After the last page: until the part answers again (a board set to answer no
        acknowledge in the write cycle), so that the next access finds it ready."""
        buffer = create_string_buffer(1)
        while True:
            with _Process.lock:
                _Process.call_started = time.monotonic()
                r = self._read_once(f, slave, sub, buffer, 1, addr16, clock_khz, extra)
            if r != -STATUS_NO_ACKNOWLEDGE or time.monotonic() >= deadline:
                return

    # --- ISP ---------------------------------------------------------------------------

    def isp_line(self, slave: int, sub: int, aux: int, line: bytes) -> int:
        """Sends one 258-byte ISP line in one frame (no reply); aux is the frame's wAux.
        Returns 258."""
        slave = _checks.integer("slave", slave, 0, 0x7F)
        sub = _checks.integer("sub", sub, 0, 0xFF)
        aux = _checks.integer("aux", aux, 0, 0xFFFF)
        line = _checks.data("line", line, ISP_LINE_SIZE, ISP_LINE_SIZE)
        return self._isp_line(slave, sub, aux, line, lambda: "sending an ISP line (wAux %d) to "
                              "%s on board %d" % (aux, _where(slave, sub, False), self.slot))

    def _isp_line(self, slave: int, sub: int, aux: int, line: bytes,
                  what: Callable[[], str]) -> int:
        f = self._check_open(what)
        with _Process.lock:
            _Process.call_started = time.monotonic()
            r = f.ISPWriteLine(slave, sub, aux, line, self.slot)
            if r == ISP_LINE_SIZE:
                return r
            if r < 0 and f.GetDeviceHandle(self.slot) == -1:
                raise NoBoard("%s: board %d is not open (no board in that slot)"
                              % (what(), self.slot), r)
            silence = _silence(r, self.slot)
        if silence is not None:
            raise TransferFailed("%s: %s" % (what(), silence), r)
        if r < 0:
            raise TransferFailed("%s: the board did not take the frame (board removed or "
                                 "service stopped?)" % what(), r)
        raise TransferFailed("%s: went out short: %d of 258 bytes" % (what(), r), r)

    def isp_image(self, slave: int, image: bytes, *, sub: int = 0, aux: Optional[int] = None,
                  progress: Optional[Progress] = None) -> int:
        """Sends an image of whole 258-byte lines, line by line; aux None gives each line
        its line number as wAux. progress(done, total) is called after each line.
        Returns the number of lines sent; a failure names the line, and the lines before
        it were sent."""
        slave = _checks.integer("slave", slave, 0, 0x7F)
        sub = _checks.integer("sub", sub, 0, 0xFF)
        if aux is not None:
            aux = _checks.integer("aux", aux, 0, 0xFFFF)
        image = _checks.data("image", image, 0, sys.maxsize)
        lines, rest = divmod(len(image), ISP_LINE_SIZE)
        if not image:
            raise ValueError("image is empty: give whole 258-byte lines")
        if rest:
            raise ValueError("image is %d bytes, not a whole number of 258-byte lines: %s and "
                             "%d bytes left over" % (len(image), _count(lines, "whole line"),
                                                    rest))
        if aux is None and lines > 0x10000:
            raise ValueError("image has %d lines: more than the 65536 line numbers of wAux "
                             "(give aux)" % lines)
        if progress is not None and not callable(progress):
            raise TypeError("progress must be callable, not %s" % type(progress).__name__)
        view = memoryview(image)
        for n in range(lines):
            start = n * ISP_LINE_SIZE
            line_aux = n if aux is None else aux
            self._isp_line(slave, sub, line_aux, view[start:start + ISP_LINE_SIZE].tobytes(),
                           lambda: "line %d of %d (image bytes %d..%d, wAux %d) to %s on board %d"
                           % (n, lines, start, start + ISP_LINE_SIZE - 1, line_aux,
                              _where(slave, sub, False), self.slot))
            if progress is not None:
                progress(n + 1, lines)
        return lines

    # --- Board settings ----------------------------------------------------------------

    def _setting(self, call: Callable[[SimpleNamespace], int], what: str, slot: int) -> None:
        f = self._check_open(lambda: "sending the %s frame to board %d" % (what, slot))
        with _Process.lock:
            _Process.call_started = time.monotonic()
            r = call(f)
            if r == 1:
                return
            if f.GetDeviceHandle(slot) == -1:
                raise NoBoard("sending the %s frame: board %d is not open (no board in that "
                              "slot)" % (what, slot), r)
            silence = _silence(-1, slot)
        if silence is not None:
            raise TransferFailed("board %d did not take the %s frame: %s" % (slot, what, silence),
                                 r)
        raise TransferFailed("board %d did not take the %s frame (board removed or service "
                             "stopped?)" % (slot, what), r)

    def set_delay(self, value: int) -> None:
        value = _checks.integer("value", value, 0, 0xFF)
        self._setting(lambda f: f.SetUSBDelay(value, self.slot), "delay", self.slot)

    def set_speed_mode(self, value: int) -> None:
        value = _checks.integer("value", value, 0, 0xFF)
        self._setting(lambda f: f.SetUSBSpeedMode(value, self.slot), "speed mode", self.slot)

    def set_polling(self, value: int) -> None:
        """0..9: the polling mode (bit 0x02: retry a busy board); 10..99: 25 * (value - 9)
        attempts per chunk, sent to board slot 0 as the library does. Stopping and
        resuming are Bridge.stop() and Bridge.resume()."""
        value = _checks.integer("value", value, 0, 99,
                                " (0..9 polling mode, 10..99 retries; stopping is Bridge.stop())")
        # The library keeps the new setting even when its frame does not go out.
        if value < 10:
            _Process.polling_mode = value
            self._setting(lambda f: f.SetUSBPolling(value, self.slot), "polling", self.slot)
        else:
            _Process.retry_count = 25 * (value - 9)
            self._setting(lambda f: f.SetUSBPolling(value, self.slot), "polling-time", 0)

    def enumerate(self) -> None:
        """Asks the board to enumerate its devices."""
        self._setting(lambda f: f.SetEnumDevice(self.slot), "enumerate", self.slot)

    # --- Driver requests and raw blocks --------------------------------------------------

    def reset(self) -> None:
        """Resets the board's firmware, or drains its pending replies."""
        what = "resetting board %d" % self.slot
        f = self._check_open(lambda: what)
        with _Process.lock:
            if f.GetDeviceHandle(self.slot) == -1:
                raise NoBoard("%s: board %d is not open (no board in that slot)"
                              % (what, self.slot), -1)
            _Process.call_started = time.monotonic()
            r = f.ResetUSBFirmware(self.slot)
        if r == 1:
            return
        if _Process.halted:
            raise Stopped("%s failed with code %d: register commands are stopped by "
                          "Bridge.stop() (Bridge.resume() lets them run again)" % (what, r), r)
        raise InFlight("%s failed with code %d: another driver call was in flight" % (what, r), r)

    def clear(self) -> int:
        """Reads and discards one pending block; the number of bytes discarded."""
        what = "clearing board %d" % self.slot
        f = self._check_open(lambda: what)
        with _Process.lock:
            _Process.call_started = time.monotonic()
            r = f.ClearBuffer(0, self.slot)
            if r < 0:
                raise _failure(r, what, self.slot)
        return r

    def irp_status(self) -> int:
        """The IRP status the driver last reported (0: none); reading clears it."""
        f = self._check_open(lambda: "reading the IRP status")
        with _Process.lock:
            return f.GetIRPStatus(0)

    def send(self, data: bytes) -> int:
        """Writes one raw block (1..65536 bytes); the number of bytes written."""
        data = _checks.data("data", data, 1, 0x10000)
        what = "sending %s to board %d" % (_count(len(data), "byte"), self.slot)
        f = self._check_open(lambda: what)
        with _Process.lock:
            _Process.call_started = time.monotonic()
            r = f.SendData(data, len(data), self.slot)
            if r < 0:
                raise _failure(r, what, self.slot, raw_send=True)
        return r

    def receive(self, count: int = 513) -> bytes:
        """Reads one raw block of at most count (1..65536) bytes; b"" when none waited."""
        count = _checks.integer("count", count, 1, 0x10000)
        buffer = create_string_buffer(count)
        what = "receiving from board %d" % self.slot
        f = self._check_open(lambda: what)
        with _Process.lock:
            _Process.call_started = time.monotonic()
            r = f.ReceiveData(buffer, count, self.slot)
            if r < 0:
                raise _failure(r, what, self.slot)
        return string_at(buffer, r)

    # --- I2C transfers -------------------------------------------------------------------

    def transfer(self, messages: Any, *, clock_khz: int = 400) -> "_transfer.TransferResult":
        """Runs messages (usbbridge.Message, 1..42) as one I2C transaction: repeated
        starts between them, one stop at the end. Returns the bytes of each read message
        in order (.counts: the bytes each message moved). Checked before anything is
        sent; a busy board is asked again as the polling settings say (as a register
        command is), and Bridge.stop() ends that. NoAcknowledge or DeviceStatus name
        the message that failed (.index)."""
        msgs, request = _transfer.frame(messages, clock_khz)
        return self._transfer(msgs, request, "a transfer of %s on board %d" % (
            _count(len(msgs), "message"), self.slot))

    def _transfer(self, msgs: List["_transfer.Message"], request: bytes,
                  what: str) -> "_transfer.TransferResult":
        slot = self.slot
        f = self._check_open(lambda: what)
        buffer = create_string_buffer(_transfer.MAX_REPLY)
        with _Process.lock:
            attempt = 0
            while True:
                attempt += 1
                if _Process.halted:
                    raise _failure(-10, what, slot)
                _Process.call_started = time.monotonic()
                r = f.SendData(request, len(request), slot)
                if r != len(request):
                    raise _failure(r if r < 0 else -1, what, slot, raw_send=True)
                r = f.ReceiveData(buffer, _transfer.MAX_REPLY, slot)
                if r < 0:
                    raise _failure(r, what, slot)
                if r > 0 and buffer.raw[0] == STATUS_BUSY and (
                        _Process.polling_mode & 0x02 and attempt < _Process.retry_count):
                    continue
                break
            try:
                status, k, result = _transfer.parse(string_at(buffer, r), msgs)
            except ValueError as e:
                raise NoReply("%s: the board's reply does not fit the transfer: %s"
                              % (what, e)) from None
            now = time.monotonic()
            for i, m in enumerate(msgs[:len(msgs) if result is not None else k]):
                # A write not followed by a read may start a part's write cycle.
                if not m.is_read and m.data and (i + 1 == len(msgs) or not msgs[i + 1].is_read):
                    _Process.writes[(slot, m.address)] = now
        if result is not None:
            return result
        if status == STATUS_BUSY:
            raise _failure(-STATUS_BUSY, what, slot)
        failed = msgs[k] if k < len(msgs) else None
        where = "%s: message %d (%s)" % (what, k, failed.describe()) if failed else what
        text = board_status_text(status)
        if status == STATUS_NO_ACKNOWLEDGE:
            recent = _recently_written(slot, failed.address) if failed else ""
            if recent:
                text = "board status 3: slave not acknowledging" + recent
            raise NoAcknowledge("%s: %s" % (where, text), -status, status, k)
        if status == STATUS_BAD_FRAME:
            # The frame was checked here, so the board refused what its bus cannot
            # make (a flag its I2C adapter lacks): the kernel's EOPNOTSUPP.
            text += " (a message its bus cannot make, such as a flag its I2C adapter lacks)"
        error = DeviceStatus("%s: %s" % (where, text), -status, status, k)
        if status == STATUS_BAD_FRAME:
            error.errno = errno.EOPNOTSUPP
        raise error


class Bridge:
    """The boards the library opened, by slot. Use it as a context manager (or call
    close()): closing releases every board. One bridge is open at a time in a process,
    because the library's boards and settings are process-wide."""

    def __init__(self, slots: List[int], namespace: Optional[str] = None) -> None:
        self._closed = False
        self.namespace = namespace  # the prefix given to open(), None for the default
        self.boards: List[Board] = [Board(self, slot) for slot in slots]

    def __repr__(self) -> str:
        state = "closed" if self._closed else "slots %s" % [b.slot for b in self.boards]
        return "<usbbridge.Bridge %s>" % state

    def __enter__(self) -> "Bridge":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        return self._closed

    def close(self) -> None:
        """Releases every board slot. Closing twice does nothing."""
        with _Process.lock:
            if self._closed:
                return
            self._closed = True
            f = _functions()
            for slot in range(MAX_BOARDS):
                f.ReleaseDevice(slot)
            _Process.shut_slots.clear()
            if _Process.bridge is self:
                _Process.bridge = None

    def board(self, slot: Optional[int] = None, *, serial: Optional[str] = None) -> Board:
        """The open board in slot, or the one whose serial is serial (slots shift when a
        board goes; a serial names the same board). NoBoard naming what is open when
        there is none."""
        if (slot is None) == (serial is None):
            raise TypeError("board(): give a slot or a serial, not both or neither")
        if self._closed:
            raise NoBoard("choosing a board: the bridge is closed")
        if serial is not None:
            if not isinstance(serial, str):
                raise TypeError("serial must be a str, not %s" % type(serial).__name__)
            present = [(b, b.serial) for b in self.boards]
            for board, board_serial in present:
                if board_serial == serial:
                    return board
            raise NoBoard("no board with the serial %s (present: %s)" % (
                _service.shown_text(serial, None),
                ", ".join("%s in slot %d" % (_service.shown_text(s, None) or "-", b.slot)
                          for b, s in present) or "none"))
        slot = _checks.integer("slot", slot, 0, MAX_BOARDS - 1)
        for board in self.boards:
            if board.slot == slot:
                return board
        raise NoBoard("no board in slot %d (open: %s)" % (
            slot, ", ".join(str(b.slot) for b in self.boards) or "none"))

    def rescan(self) -> List[Board]:
        """Opens boards that appeared since into free slots, and opens again the boards
        whose connection the library shut when the service did not answer in time; the
        new list of boards."""
        if self._closed:
            raise NoBoard("rescanning: the bridge is closed")
        with _Process.lock:
            f = _functions()
            for slot in _Process.shut_slots:
                f.ReleaseDevice(slot)
            _Process.shut_slots.clear()
            slots = _initialize(self.namespace)
        known = {b.slot: b for b in self.boards}
        self.boards = [known.get(s) or Board(self, s) for s in slots]
        return self.boards

    def stop(self) -> None:
        """Stops the running register command (it ends with Stopped at its next attempt)
        and refuses new ones until resume(). Safe from any thread."""
        _Process.halted = True
        _functions().SetUSBPolling(POLL_STOP, 0)

    def resume(self) -> None:
        """Lets register commands run again after stop(). Safe from any thread."""
        _functions().SetUSBPolling(POLL_RESUME, 0)
        _Process.halted = False

    @contextlib.contextmanager
    def log(self, path: Any) -> Iterator[None]:
        """Writes the library's plain-text log of frames and replies to path (appending)
        inside the with block, and switches it off on leaving it. LogError when the file
        cannot be written (the library would drop every record without a word)."""
        name = _checks.path("path", path)
        text = os.fspath(path)
        refusal = _logfile.refusal(text)
        if refusal is not None:
            raise refusal
        f = _functions()
        start = _logfile.size(text)
        with _Process.lock:
            f.SetLog(1, name)
        try:
            yield
        finally:
            with _Process.lock:
                f.SetLog(0, name)
        # The library cannot report a record that a failed write cut (a full disk):
        # what the block appended to the file tells.
        if start is not None and _logfile.lost_records(text, start):
            raise _logfile.lost(text)


def _initialize(namespace: Optional[str]) -> List[int]:
    """_Initialize against the service under namespace (None: the one USBBRIDGE_NAMESPACE
    names), under _Process.lock; the open slots. The library reads the variable, so it
    holds namespace for the call and is put back after it."""
    f = _functions()
    if namespace is None or sys.platform == "win32":
        f.Initialize()
    else:
        previous = os.environ.get(_service.NAMESPACE_VARIABLE)
        os.environ[_service.NAMESPACE_VARIABLE] = namespace
        try:
            f.Initialize()
        finally:
            if previous is None:
                del os.environ[_service.NAMESPACE_VARIABLE]
            else:
                os.environ[_service.NAMESPACE_VARIABLE] = previous
    return [s for s in range(MAX_BOARDS) if f.GetDeviceHandle(s) != -1]


def open(namespace: Optional[str] = None,  # noqa: A001 - usbbridge.open()
         remote: Optional[str] = None) -> Bridge:
    """Finds the boards (_Initialize) and opens them. On Linux they are those of the
    usbbridged whose addresses are under namespace (its --namespace @PREFIX; default:
    USBBRIDGE_NAMESPACE, else the installed service). Raises NoBoard when there is none,
    PermissionDenied when the service refused this user (the message says what to do),
    BridgeError when this process has a bridge open already or the service speaks
    another protocol version, LibraryNotFound when the library cannot be loaded.
    remote="ssh://[user@]host[:port]" opens the boards of the usbbridged on that
    machine instead (namespace then names its prefix there), through usbbridge.remote;
    closing the bridge ends the link."""
    if remote is not None:
        from . import remote as _remote
        return _remote.open(remote, namespace=namespace)
    if sys.platform == "win32":
        if namespace is not None:
            raise ValueError("namespace names usbbridged's addresses, which only Linux has")
        prefix = None
    elif namespace is None:
        prefix = _service.prefix_from_environment()
    else:
        prefix = _service.check_prefix("namespace", namespace)
    _functions()
    with _Process.lock:
        if _Process.bridge is not None and not _Process.bridge.closed:
            raise BridgeError("a bridge is open already in this process: the library's boards "
                              "are process-wide, so close it before opening another")
        slots = _initialize(namespace)
        if not slots:
            if prefix is None:
                raise NoBoard("no board found: is a board plugged in, with its driver "
                              "installed?")
            raise _service.explain_no_board(prefix)
        bridge = Bridge(slots, namespace)
        _Process.bridge = bridge
        return bridge
