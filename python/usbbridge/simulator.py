"""Simulated boards for host programs' own tests: Simulator starts usbbridged with
simulated boards, waits until it serves, wraps its administrative commands (boards,
faults, target memory, the simulated clock) and stops it on exit.

    with Simulator(boards=["default"]) as sim, usbbridge.open() as bridge:
        sim.poke(0, 0x50, 0x10, b"hello")
        assert bridge.boards[0].read(0x50, 0x10, 5) == b"hello"

Each simulator serves under an address prefix of its own (usbbridged --namespace), so
simulators run beside an installed usbbridged and beside each other, without root.
While one runs, USBBRIDGE_NAMESPACE names its prefix in this process: usbbridge.open(),
the library of a host program in this process and the programs it starts find its
boards; usbbridge.open(namespace=sim.namespace) picks one of several.
"""

import itertools
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import weakref
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Union

from . import _service
from .errors import SimulatorError

_instances = itertools.count(1)
_MAX_REPLY = 1 << 20
_POKE_PIECE = 16384  # bytes per poke command (twice that in hex)
MAX_BOARDS = 256  # usbbridged serves at most this many boards

Board = Union[int, str]  # a member index, a serial like SIM0001 or a board path


class SimulatedBoard(NamedTuple):
    serial: str
    path: str
    devices: str
    connections: int


class Frame(NamedTuple):
    length: int
    head: bytes  # its first bytes (at most 16)


def find_usbbridged(environ: Optional[Dict[str, str]] = None) -> str:
    """The usbbridged to run: $USBBRIDGED, the one beside the package, or the one on
    PATH. SimulatorError names the places when there is none."""
    environ = os.environ if environ is None else environ
    explicit = environ.get("USBBRIDGED", "")
    if explicit:
        if os.path.isfile(explicit) and os.access(explicit, os.X_OK):
            return explicit
        raise SimulatorError("USBBRIDGED=%s is not an executable file"
                             % _service.shown_path(explicit))
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), "usbbridged")
    if os.path.isfile(beside) and os.access(beside, os.X_OK):
        return beside
    on_path = shutil.which("usbbridged", path=environ.get("PATH", os.defpath))
    if on_path:
        return on_path
    raise SimulatorError("usbbridged was not found: not in USBBRIDGED, not beside the package "
                         "(%s), not on PATH; on Debian it comes with the package usbbridge "
                         "(sudo apt install usbbridge)" % beside)


def _word(name: str, value: Any) -> str:
    """One word of an administrative command line."""
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise TypeError("%s must be an int or a str, not %s" % (name, type(value).__name__))
    text = str(value)
    if not text or any(c.isspace() for c in text):
        raise ValueError("%s must be one word, not %r" % (name, text))
    return text


def _number(name: str, value: Any, low: int, high: int) -> str:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an integer, not %s" % (name, type(value).__name__))
    if not low <= value <= high:
        raise ValueError("%s must be %d..%d, not %d" % (name, low, high, value))
    return str(value)


def _stop_process(process: "subprocess.Popen[bytes]") -> None:
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Simulator:
    """usbbridged with simulated boards, as a context manager.

    boards: one device list per board ("default", "none", or "kind:address,...", e.g.
    "24c512:0x50,regs:0x20"); clock: "frames" (simulated time advances only with the
    frames: every run the same) or "real" (real time too); capture: a file or FIFO
    that every board's bus is written to as a pcapng I2C capture for Wireshark
    (usbbridged --capture; service_status() shows its counts). Every administrative method
    raises SimulatorError when the service refuses the command. BOARD arguments are a
    member index (0 = the first board), a serial (SIM0001) or a board path.
    namespace: the prefix of the service's addresses; by default one of this simulator's
    own ("@usbbridge-py-PID-N"); "@usbbridge" is the installed service's.
    """

    def __init__(self, boards: Sequence[str] = ("default",), clock: str = "frames", *,
                 executable: Optional[str] = None, verbose: bool = False,
                 timeout: float = 10.0, namespace: Optional[str] = None,
                 capture: Optional[Union[str, "os.PathLike[str]"]] = None) -> None:
        if namespace is None:
            namespace = "@usbbridge-py-%d-%d" % (os.getpid(), next(_instances))
        self.namespace = _service.check_prefix("namespace", namespace)
        self.admin_address = self.namespace + "/admin"
        if isinstance(boards, str):
            boards = [boards]
        for spec in boards:
            if not isinstance(spec, str):
                raise TypeError("boards must be device lists (str), not %s"
                                % type(spec).__name__)
        self.boards_spec: List[str] = [_word("boards", b) if b else "none" for b in boards]
        if len(self.boards_spec) > MAX_BOARDS:
            raise ValueError("boards: usbbridged serves at most %d boards, not %d"
                             % (MAX_BOARDS, len(self.boards_spec)))
        if clock not in ("frames", "real"):
            raise ValueError("clock must be 'frames' or 'real', not %r" % (clock,))
        self.clock_mode = clock
        if capture is not None:
            capture = os.fspath(capture)
            if not isinstance(capture, str) or not capture:
                raise ValueError("capture must be a file name, not %r" % (capture,))
        self.capture = capture
        self.executable = executable
        self.verbose = verbose
        self.timeout = timeout
        self.process: Optional["subprocess.Popen[bytes]"] = None
        self._log: Optional[Any] = None
        self._finalizer: Optional[weakref.finalize] = None
        # USBBRIDGE_NAMESPACE before this simulator set it; (value,) while it is set.
        self._previous_namespace: Optional[tuple] = None

    # --- Running ------------------------------------------------------------------------

    def __enter__(self) -> "Simulator":
        self.start()
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.stop()

    def start(self) -> None:
        """Starts usbbridged and waits until it serves (at most timeout seconds)."""
        if self.process is not None:
            raise SimulatorError("the simulator is running already")
        executable = self.executable or find_usbbridged()
        argv = [executable, "--clock", self.clock_mode, "--namespace", self.namespace]
        for spec in self.boards_spec:
            argv += ["--board", spec]
        if not self.boards_spec:
            argv.append("--no-boards")
        if self.verbose:
            argv.append("--verbose")
        if self.capture is not None:
            argv += ["--capture", self.capture]
        self._log = tempfile.TemporaryFile()
        try:
            self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=self._log)
        except OSError as error:
            self._log.close()
            raise SimulatorError("cannot start %s: %s" % (executable, error)) from None
        self._finalizer = weakref.finalize(self, _stop_process, self.process)
        deadline = time.monotonic() + self.timeout
        while True:
            if self.process.poll() is not None:
                # Its last line says why; the lines before name the boards it added
                # (output() keeps them all).
                lines = self.output().strip().splitlines()
                code = self.process.returncode
                self._reap()
                raise SimulatorError("usbbridged did not start: %s" % (
                    lines[-1] if lines else "it ended with exit code %s" % code))
            # Served by this process, not by another service at the same address, and
            # answering: it answers once every board is added (a board it cannot add
            # ends it instead).
            if self._answers(deadline):
                self._previous_namespace = (os.environ.get(_service.NAMESPACE_VARIABLE),)
                os.environ[_service.NAMESPACE_VARIABLE] = self.namespace
                return
            if time.monotonic() > deadline:
                self.stop()
                raise SimulatorError("usbbridged did not serve within %g s" % self.timeout)
            time.sleep(0.01)

    def stop(self) -> None:
        """Stops usbbridged (SIGTERM); its boards vanish. Stopping twice does nothing."""
        if self.process is None:
            return
        _stop_process(self.process)
        self._reap()

    def _reap(self) -> None:
        # USBBRIDGE_NAMESPACE goes back to what it was, unless another simulator took it.
        if (self._previous_namespace is not None
                and os.environ.get(_service.NAMESPACE_VARIABLE) == self.namespace):
            previous = self._previous_namespace[0]
            if previous is None:
                del os.environ[_service.NAMESPACE_VARIABLE]
            else:
                os.environ[_service.NAMESPACE_VARIABLE] = previous
        self._previous_namespace = None
        if self._finalizer is not None:
            self._finalizer.detach()
        if self._log is not None:
            self._output_at_stop = self.output()
            self._log.close()
            self._log = None
        self.process = None

    def output(self) -> str:
        """What usbbridged wrote to stderr so far."""
        if self._log is None:
            return getattr(self, "_output_at_stop", "")
        self._log.seek(0)
        return self._log.read().decode("utf-8", "replace")

    # --- The administrative address -------------------------------------------------------

    def _connect(self) -> socket.socket:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        sock.settimeout(30)
        try:
            sock.connect("\0" + self.admin_address[1:])
        except OSError:
            sock.close()
            raise
        return sock

    def _answers(self, deadline: float) -> bool:
        """This simulator's usbbridged answers an administrative command before the
        deadline (time.monotonic())."""
        assert self.process is not None
        try:
            sock = self._connect()
        except OSError:
            return False
        with sock:
            pid, _uid, _gid = struct.unpack("3i", sock.getsockopt(
                socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))
            if pid != self.process.pid:
                return False
            # Its connection waits in the backlog until the service takes connections;
            # a service that ends meanwhile closes it unanswered.
            sock.settimeout(0.1)
            try:
                sock.send(b"list")
                while self.process.poll() is None and time.monotonic() <= deadline:
                    try:
                        return sock.recv(_MAX_REPLY).startswith(b"ok")
                    except socket.timeout:
                        continue
            except OSError:
                pass
            return False

    def command(self, *words: Any) -> str:
        """One administrative command (see `usbbridged --admin help`); the text after
        "ok". SimulatorError carries the service's error text."""
        line = " ".join(_word("command word", w) for w in words)
        # The words, and the service's reply, shown with nothing that acts on a terminal.
        shown = _service.shown_path(line)
        if self.process is None:
            raise SimulatorError("%s: the simulator is not running" % shown)
        try:
            sock = self._connect()
        except OSError as error:
            raise SimulatorError("%s: cannot reach usbbridged at %s: %s"
                                 % (shown, self.admin_address, error)) from None
        with sock:
            _pid, uid, _gid = struct.unpack("3i", sock.getsockopt(
                socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))
            if uid not in (0, os.geteuid()):
                raise SimulatorError("%s: the service at %s runs as another user"
                                     % (shown, self.admin_address))
            try:
                sock.send(os.fsencode(line))
                reply = sock.recv(_MAX_REPLY).decode("utf-8", "replace")
            except OSError as error:
                raise SimulatorError("%s: %s" % (shown, error)) from None
        if reply == "ok":
            return ""
        if reply.startswith("ok ") or reply.startswith("ok\n"):
            return reply[3:]
        if not reply:
            raise SimulatorError("%s: usbbridged closed the connection" % shown)
        raise SimulatorError("%s: %s" % (shown, _service.shown_path(
            reply[6:] if reply.startswith("error ") else reply)))

    def service_status(self) -> str:
        """The service's status: its boards and, with a capture, the packets written
        and dropped."""
        return self.command("status")

    def _board(self, board: Board) -> str:
        return _word("board", board)

    # Boards.

    def list(self) -> List[SimulatedBoard]:
        """The boards in member order."""
        boards = []
        for line in self.command("list").splitlines():
            serial, path, devices, connections = line.split(" ")
            boards.append(SimulatedBoard(serial, path, devices, int(connections)))
        return boards

    def add_board(self, devices: str = "default") -> SimulatedBoard:
        """Adds a board at the end; a library sees it at its next open() or rescan()."""
        serial, path = self.command("add", _word("devices", devices)).split(" ")
        return SimulatedBoard(serial, path, devices, 0)

    def remove_board(self, board: Board) -> None:
        """Removes a board: its connections are shut, so calls on its slot fail."""
        self.command("remove", self._board(board))

    def reset_board(self, board: Board) -> None:
        """Power-on state: memories erased, faults, statistics and clock cleared."""
        self.command("reset", self._board(board))

    # Faults: each applies to the next such request on the board.

    def clear_faults(self, board: Board) -> None:
        self.command("clear-faults", self._board(board))

    def fail_write(self, board: Board) -> None:
        """The next frame sent to the board fails."""
        self.command("fail-write", self._board(board))

    def short_write(self, board: Board, n: int) -> None:
        """The next frame is taken only for n bytes and dropped."""
        self.command("short-write", self._board(board), _number("n", n, 0, 0xFFFFFFFF))

    def fail_read(self, board: Board) -> None:
        """The next read of a reply fails (the reply is lost)."""
        self.command("fail-read", self._board(board))

    def short_read(self, board: Board, n: int) -> None:
        """The next read of a reply returns at most n bytes."""
        self.command("short-read", self._board(board), _number("n", n, 0, 0xFFFFFFFF))

    def empty_read(self, board: Board) -> None:
        """The next read of a reply returns nothing (the reply is lost)."""
        self.command("empty-read", self._board(board))

    def busy(self, board: Board, n: int) -> None:
        """The next n register frames are answered busy."""
        self.command("busy", self._board(board), _number("n", n, 0, 0xFFFFFFFF))

    def status(self, board: Board, status: int) -> None:
        """The next register frame is answered with this status byte."""
        self.command("status", self._board(board), _number("status", status, 0, 0xFF))

    def get_status(self, board: Board, irp: int, state: int, count: int = 2) -> None:
        """The driver's get-status answers count bytes irp, state until normal_status()."""
        self.command("get-status", self._board(board), _number("irp", irp, 0, 0xFF),
                     _number("state", state, 0, 0xFF), _number("count", count, 0, 2))

    def fail_get_status(self, board: Board) -> None:
        self.command("get-status", self._board(board), "fail")

    def normal_status(self, board: Board) -> None:
        self.command("get-status", self._board(board), "normal")

    def hold(self, board: Board, which: str = "any") -> None:
        """The reply to the next such request (write, read, ioctl or any) waits until
        release()."""
        if which not in ("write", "read", "ioctl", "any"):
            raise ValueError("which must be 'write', 'read', 'ioctl' or 'any', not %r" % (which,))
        self.command("hold", self._board(board), which)

    def release(self, board: Board) -> None:
        self.command("release", self._board(board))

    # What the board saw.

    def _key_values(self, text: str) -> Dict[str, int]:
        values = {}
        for item in text.split():
            key, _, value = item.partition("=")
            values[key] = int(value)
        return values

    def stats(self, board: Board) -> Dict[str, int]:
        """The firmware's counters (writes, reads, register_frames, busy_replies, ...)."""
        return self._key_values(self.command("stats", self._board(board)))

    def settings(self, board: Board) -> Dict[str, int]:
        """The settings the board was sent (delay, polling, speed_mode, ...)."""
        return self._key_values(self.command("settings", self._board(board)))

    def frames(self, board: Board) -> List[Frame]:
        """The last frames the board took, oldest first."""
        frames = []
        for line in self.command("frames", self._board(board)).splitlines():
            length, _, head = line.partition(" ")
            frames.append(Frame(int(length), bytes.fromhex(head)))
        return frames

    def clock(self, board: Board, advance_us: int = 0) -> int:
        """The board's simulated time in microseconds, after advancing it."""
        return int(self.command("clock", self._board(board),
                                _number("advance_us", advance_us, 0, 1 << 40)))

    # Target memory.

    def peek(self, board: Board, slave: int, offset: int, length: int) -> bytes:
        """length bytes of the device at slave from offset (an ISP target: its image)."""
        return bytes.fromhex(self.command("peek", self._board(board),
                                          _number("slave", slave, 0, 0x7F),
                                          _number("offset", offset, 0, 0xFFFF),
                                          _number("length", length, 0, 0x10000)))

    def poke(self, board: Board, slave: int, offset: int, data: bytes) -> None:
        """Puts data into the device's memory without a bus access."""
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError("data must be bytes-like, not %s" % type(data).__name__)
        if not data:
            raise ValueError("data must not be empty")
        data = bytes(data)
        _number("offset", offset, 0, 0xFFFF)
        _number("offset + len(data)", offset + len(data), 1, 0x10000)
        # In pieces: one administrative message holds at most 64 KiB.
        for at in range(0, len(data), _POKE_PIECE):
            self.command("poke", self._board(board), _number("slave", slave, 0, 0x7F),
                         _number("offset", offset + at, 0, 0xFFFF),
                         data[at:at + _POKE_PIECE].hex())
