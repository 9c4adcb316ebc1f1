"""What the tool's end-to-end tests share: the tool and how to run it, the texts it
prints in many places, the simulated service's administrative address, and the
TestCase with a temporary folder that each test class derives from.
"""
import os
import pty
import select
import signal
import socket
import subprocess
import tempfile
import unittest

TOOL = os.environ.get("USBBRIDGE_TOOL", "usbbridge")
ADMIN_ADDRESS = b"\0usbbridge/admin"
HANG_GUARD = 60  # seconds; only a bound against hangs, never a pass condition

EMPTY_GRID_ROWS = [
    "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f",
    "00:                         -- -- -- -- -- -- -- --",
    "10: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --",
    "20: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --",
    "30: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --",
    "40: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --",
    "50: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --",
    "60: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --",
    "70: -- -- -- -- -- -- -- --",
]

DEFAULT_GRID = "\n".join([
    EMPTY_GRID_ROWS[0], EMPTY_GRID_ROWS[1], EMPTY_GRID_ROWS[2],
    "20: 20 -- -- -- -- -- -- -- -- -- -- -- -- -- -- --",
    EMPTY_GRID_ROWS[4], EMPTY_GRID_ROWS[5],
    "50: 50 -- -- -- 54 -- -- -- -- -- -- -- -- -- -- --",
    "60: 60 -- -- -- -- -- -- -- -- -- -- -- -- -- -- --",
    EMPTY_GRID_ROWS[8],
]) + "\n"

# What a scan of --mode auto says on stderr (and in its JSON "note"): it read everywhere.
SCAN_NOTE_TEXT = ("a one-byte read probed every address, which writes nothing; the quick write "
                  "(an address alone) that i2cdetect makes outside 0x30-0x37 and 0x50-0x5f is "
                  "--mode quick")
SCAN_NOTE = "usbbridge scan: note: " + SCAN_NOTE_TEXT + "\n"

LOG_HEADER = "Index    Com. Delta Time Type Slave SubAddress Data"

# What 'usbbridge --namespace @usbbridge --simulate serve' says when its boards are ready.
SERVING_DEFAULT = ("serving simulated boards at @usbbridge until interrupted (Ctrl-C); other "
                   "shells reach them with: export USBBRIDGE_NAMESPACE=@usbbridge\n")

# What a --simulate run that wrote data says when it ends (unless --quiet).
SIM_NOTE = ("usbbridge: note: this run's simulated boards and the data written to them are "
            "gone now (join steps with '+', or keep boards with 'usbbridge --simulate "
            "serve')\n")


def run(*args, stdin=subprocess.DEVNULL, input=None, cwd=None):
    """Runs the tool; stdout and stderr as text (raw bytes in .stdout_bytes)."""
    p = subprocess.run([TOOL, *args], input=input, stdin=None if input is not None else stdin,
                       capture_output=True, timeout=HANG_GUARD, cwd=cwd)
    p.stdout_bytes = p.stdout
    p.stdout = p.stdout.decode("latin-1")
    p.stderr = p.stderr.decode("latin-1")
    return p


def sim(*args, **kw):
    return run("--simulate", *args, **kw)


def run_on_terminal(args, answer=None):
    """Runs the tool with stdin, stdout and stderr on a pseudo-terminal. Answers the
    first prompt (text ending in '] ') with answer. Returns (exit code, output)."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execv(TOOL, [TOOL, *args])
        finally:
            os._exit(127)
    output = b""
    answered = answer is None
    while True:
        ready, _, _ = select.select([fd], [], [], HANG_GUARD)
        if not ready:
            os.kill(pid, signal.SIGKILL)
            raise AssertionError("no output from the tool: " + output.decode("latin-1"))
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # EIO: the child closed the terminal
            break
        if not chunk:
            break
        output += chunk
        if not answered and output.rstrip(b" ").endswith(b"]"):
            os.write(fd, answer.encode() + b"\n")
            answered = True
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), output.decode("latin-1").replace("\r\n", "\n")


def admin(command):
    """One command to the simulated service's administrative address."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
        s.settimeout(HANG_GUARD)
        s.connect(ADMIN_ADDRESS)
        s.send(command.encode())
        reply = s.recv(65536).decode()
    if not reply.startswith("ok"):
        raise AssertionError(f"admin {command!r}: {reply}")
    return reply[2:].strip()


class ToolCase(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write_file(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read_file(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def assertOk(self, p, stdout=None):
        """Exit code 0 and nothing on stderr but the note of a --simulate run that
        wrote (SimulateNoteTests checks when it comes)."""
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr.removesuffix(SIM_NOTE), "")
        if stdout is not None:
            self.assertEqual(p.stdout, stdout)

    def assertFails(self, p, code, stderr):
        """Exit code and the exact stderr (a string, or a compiled pattern)."""
        self.assertEqual(p.returncode, code, p.stdout + p.stderr)
        if isinstance(stderr, str):
            self.assertEqual(p.stderr.removesuffix(SIM_NOTE), stderr)
        else:
            self.assertRegex(p.stderr, stderr)
