"""usbbridge.exe end to end under Wine, against the simulated bridge driver.

Runs in the simulated driver's prefix (made by the windows.sim.make_prefix test, nine
boards); every test powers the boards on afresh and chooses which are present with
usbbridge-sim.exe. The tool is the one of this build's architecture.
"""
import http.client
import json
import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import time
import tty
import unittest

TOOL = os.environ["USBBRIDGE_TOOL"]
SIM = os.environ["USBBRIDGE_SIM"]
INTERRUPT_HOST = os.environ["USBBRIDGE_INTERRUPT_HOST"]
LINUX_TOOL = os.environ.get("USBBRIDGE_LINUX_TOOL", "")
HANG_GUARD = 120  # seconds; only a bound against hangs, never a pass condition

LOG_HEADER = "Index    Com. Delta Time Type Slave SubAddress Data"

DEFAULT_GRID = """\
     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f
00:                         -- -- -- -- -- -- -- --
10: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --
20: 20 -- -- -- -- -- -- -- -- -- -- -- -- -- -- --
30: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --
40: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --
50: 50 -- -- -- 54 -- -- -- -- -- -- -- -- -- -- --
60: 60 -- -- -- -- -- -- -- -- -- -- -- -- -- -- --
70: -- -- -- -- -- -- -- --
"""


def windows_path(path):
    """The name of a Linux path on Wine's drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# What start.exe prints when Wine could not load a program's image at all; the program
# never ran, so it is started again (tests/windows/wine-start.sh tells the story).
COULD_NOT_START = "Application could not be started"
START_ATTEMPTS = 3


def start_again(code, output, program, attempt):
    """True, after a note and a pause, when Wine could not start program at all and
    attempts are left."""
    if attempt == START_ATTEMPTS or code != 1 or not output.lstrip().startswith(COULD_NOT_START):
        return False
    print(f"Wine could not start {program} (attempt {attempt} of {START_ATTEMPTS}); "
          "starting it again", file=sys.stderr)
    time.sleep(1)
    return True


def wine(program, *args, input=None):
    """Runs program under Wine with its output captured, started again if Wine could
    not start it."""
    for attempt in range(1, START_ATTEMPTS + 1):
        p = subprocess.run(["wine", program, *args], input=input,
                           stdin=None if input is not None else subprocess.DEVNULL,
                           capture_output=True, timeout=HANG_GUARD)
        if not start_again(p.returncode, p.stdout.decode("utf-8", "replace"), program,
                           attempt):
            break
    return p


def run(*args, input=None):
    """Runs the tool; stdout as bytes and text, stderr as text."""
    p = wine(TOOL, *args, input=input)
    p.stdout_bytes = p.stdout
    p.stdout = p.stdout.decode("utf-8", "replace")
    p.stderr = p.stderr.decode("utf-8", "replace")
    return p


def run_on_console(args, answer=None, program=TOOL):
    """Runs the tool (or program) on a pseudo-terminal, which Wine makes the program's
    console. Answers the first "[y/N]" prompt with answer. Returns (exit code, the
    console's text without its control sequences and cursor moves)."""
    for attempt in range(1, START_ATTEMPTS + 1):
        code, text = run_on_console_once(args, answer, program)
        if not start_again(code, text, program, attempt):
            break
    return code, text


def run_on_console_once(args, answer, program):
    pid, fd = pty.fork()
    if pid == 0:
        try:
            tty.setraw(0)  # keys reach Wine's console as typed: Enter is CR
            os.execvp("wine", ["wine", program, *args])
        finally:
            os._exit(127)
    output = b""
    answered = answer is None
    while True:
        ready, _, _ = select.select([fd], [], [], HANG_GUARD)
        if not ready:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise AssertionError("no output from the tool: " + repr(output))
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # EIO: the terminal closed
            break
        if not chunk:
            break
        output += chunk
        text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", output)
        if not answered and b"[y/N]" in text:
            os.write(fd, answer.encode() + b"\r")
            answered = True
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", output).decode("utf-8", "replace")
    return os.waitstatus_to_exitcode(status), text


def sim(*args):
    p = wine(SIM, *args)
    p.check_returncode()


def pe_image(path):
    """(machine, subsystem, imported DLL names) of a PE image."""
    with open(path, "rb") as f:
        image = f.read()
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    machine, sections, _, _, _, optional_size = struct.unpack_from("<HHIIIH", image, pe + 4)
    optional = pe + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    subsystem = struct.unpack_from("<H", image, optional + 68)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    import_rva = struct.unpack_from("<I", image, directories + 8)[0]
    table = [struct.unpack_from("<IIII", image, optional + optional_size + 40 * i + 8)
             for i in range(sections)]

    def offset(rva):
        for size, address, _, raw in table:
            if address <= rva < address + size:
                return rva - address + raw
        raise ValueError("RVA outside the sections")

    dlls = []
    at = offset(import_rva)
    while True:
        name_rva = struct.unpack_from("<IIIII", image, at)[3]
        if name_rva == 0:
            break
        name = image[offset(name_rva):].split(b"\0", 1)[0].decode("ascii")
        dlls.append(name.lower())
        at += 20
    return machine, subsystem, dlls


class Image(unittest.TestCase):
    def test_is_a_console_program_that_imports_only_system_dlls_and_the_library(self):
        machine, subsystem, dlls = pe_image(TOOL)
        self.assertEqual(machine, 0x8664 if os.environ.get("USBBRIDGE_ARCH") == "x64" else 0x14C)
        self.assertEqual(subsystem, 3)  # the console subsystem
        self.assertIn("usbbridge.dll", dlls)
        system = {"kernel32.dll", "msvcrt.dll", "setupapi.dll", "shell32.dll", "advapi32.dll",
                  "user32.dll", "ntdll.dll", "usbbridge.dll", "ws2_32.dll"}
        self.assertEqual(set(dlls) - system, set())


class ToolTest(unittest.TestCase):
    PRESENT = 0x1

    def setUp(self):
        sim("reset")
        sim("present", hex(self.PRESENT))
        sim("wait", str(bin(self.PRESENT).count("1")))
        self.folder = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.folder.cleanup()

    def file(self, name):
        return os.path.join(self.folder.name, name)

    def ok(self, *args, **kw):
        p = run(*args, **kw)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p


class Boards(ToolTest):
    PRESENT = 0x3

    def test_list_shows_each_slot_with_its_device_path(self):
        p = self.ok("list")
        self.assertEqual(p.stdout,
                         "serial  slot  path\n"
                         "-       0     \\\\?\\root#usbbridgesim#0000#{d3a14581-fdda-4402-b5f9-8373ebc54ddb}\n"
                         "-       1     \\\\?\\root#usbbridgesim#0001#{d3a14581-fdda-4402-b5f9-8373ebc54ddb}\n")

    def test_scan_shows_the_default_devices_of_each_board(self):
        sim("devices", "1", "regs:0x21")
        self.assertEqual(self.ok("scan").stdout, DEFAULT_GRID)
        grid = self.ok("--board", "1", "scan").stdout
        self.assertIn("20: -- 21 --", grid)
        self.assertNotIn("50", grid.split("\n", 1)[1].replace("50:", ""))


class SimulatorControl(ToolTest):
    """usbbridge-sim.exe takes numbers as the tool does."""

    def board_numbers(self):
        return re.findall(r"#usbbridgesim#(\d{4})#", self.ok("list").stdout)

    def test_present_mask_is_decimal_or_hexadecimal(self):
        for mask, boards in (("010", ["0001", "0003"]), ("0x5", ["0000", "0002"]),
                             ("6", ["0001", "0002"])):
            sim("present", mask)
            sim("wait", str(len(boards)), "10")
            self.assertEqual(self.board_numbers(), boards, mask)

    def test_the_clock_decides_what_a_program_that_waits_finds(self):
        # A write, then 0.2 s later another program reads with busy retry off: on the
        # real clock the part's 100 ms write cycle is over; on the frame clock it is
        # not, since no frame went by meanwhile.
        for clock, ready in (("real", True), ("frames", False)):
            with self.subTest(clock=clock):
                sim("devices", "0", "24c02:0x50:twr=100")
                sim("clock", clock)
                self.ok("-y", "write", "0x50", "0", "0x5a")
                time.sleep(0.2)
                p = run("polling", "0", "+", "get", "0x50", "0")
                self.assertEqual(p.returncode, 0 if ready else 1, p.stderr)
                self.assertEqual(p.stdout.endswith("0x5a\n"), ready, p.stdout)
                if not ready:
                    self.assertIn("board busy, and busy retry is off", p.stderr)

    def test_bad_numbers_are_refused(self):
        for args in (["present", "-1"], ["present", "+3"], ["present", " 3"], ["present", "0x"],
                     ["present", "0x100000000"], ["wait", "-0"], ["fault", "0", "busy", "-1"],
                     ["clock", "sometimes"], ["clock"], ["clock", "real", "frames"]):
            p = wine(SIM, *args)
            self.assertEqual(p.returncode, 2, args)


class RoundTrips(ToolTest):
    def test_binary_file_with_a_non_ascii_name_round_trips_across_chunks(self):
        data = bytes(range(256)) * 3 + b"\r\n\x1a\n\r"  # CR LF, ^Z: binary mode only
        source = self.file("données-ü.bin")
        with open(source, "wb") as f:
            f.write(data)
        p = self.ok("--yes", "write", "--part", "24c256", "0x54", "0x100", "--file",
                    windows_path(source))
        self.assertEqual(p.stdout.strip(), "wrote 773 bytes to slave 0x54 at 0x0100 on board 0")

        target = self.file("sortie-é.bin")
        self.ok("read", "-2", "0x54", "0x100", str(len(data)), "--output", windows_path(target))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), data)
        # The same bytes through a pipe.
        p = self.ok("read", "-2", "0x54", "0x100", str(len(data)), "--format", "raw")
        self.assertEqual(p.stdout_bytes, data)

    def test_data_from_stdin_and_a_dump(self):
        p = self.ok("--yes", "write", "0x50", "0x10", "--file", "-", input=b"\r\nAB\x00\xff")
        self.assertEqual(p.stdout.strip(), "wrote 6 bytes to slave 0x50 at 0x10 on board 0")
        p = self.ok("dump", "0x50", "--range", "0x10-0x1f")
        self.assertEqual(
            p.stdout,
            "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n"
            "10: 0d 0a 41 42 00 ff ff ff ff ff ff ff ff ff ff ff    ..AB............\n")
        p = self.ok("read", "0x50", "0x10", "4")
        self.assertEqual(p.stdout, "0010: 0d 0a 41 42                                      ..AB\n")

    def test_set_and_get_one_register(self):
        p = self.ok("--yes", "set", "0x20", "0x05", "0xab", "--verify")
        self.assertEqual(p.stdout, "wrote 0xab to slave 0x20 at 0x05 on board 0, readback matched\n")
        self.assertEqual(self.ok("get", "0x20", "0x05").stdout, "0xab\n")
        self.assertEqual(self.ok("get", "0x20", "0x05", "--format", "dec").stdout, "171\n")

    def test_isp_image_is_sent_and_verified(self):
        image = self.file("image.bin")
        with open(image, "wb") as f:
            f.write(bytes((7 * i) & 0xFF for i in range(3 * 258)))
        p = self.ok("--yes", "isp", windows_path(image), "--verify")
        self.assertEqual(p.stdout, "sent 3 lines (774 bytes) to slave 0x60 on board 0, verified\n")
        self.assertEqual(p.stderr, "")  # no progress bar off a console
        p = self.ok("read", "0x60", "0x00", "7")
        self.assertEqual(p.stdout, "0000: 00 03 00 00 00 00 02                             .......\n")

    def test_log_records_each_frame_and_reply(self):
        # The library opens the log by its ANSI name: one name the ANSI code page holds,
        # one it cannot (then the tool hands over the short name).
        names = ["journal-é.log", "журнал-日本.log"]
        for name in names:
            log = self.file(name)
            self.ok("--yes", "--log", windows_path(log), "write", "0x20", "0x10", "1", "0xab",
                    "+", "read", "0x20", "0x10", "2")
            with open(log, "rb") as f:
                text = f.read().decode("ascii")
            text = re.sub(r"(\r\n\d+ +USB  )\d+ +", r"\1<t> ", text)
            self.assertEqual(text, LOG_HEADER +
                             "\r\n0        USB  <t> W    0x20  0x10       0x01 0xab "
                             "\r\n1        USB  <t> R    0x20  0x10       0x01 0xab ", name)
        self.assertEqual(sorted(os.listdir(self.folder.name)), sorted(names))


class Console(ToolTest):
    """On a console: the confirmation prompt and the ISP progress bar."""

    def test_a_write_is_confirmed_or_declined_at_the_prompt(self):
        code, text = run_on_console(["write", "0x50", "0", "0x41"], answer="n")
        self.assertEqual(code, 4, text)
        self.assertIn("[y/N]", text)
        self.assertEqual(self.ok("get", "0x50", "0").stdout, "0xff\n")
        code, text = run_on_console(["write", "0x50", "0", "0x41"], answer="y")
        self.assertEqual(code, 0, text)
        self.assertEqual(self.ok("get", "0x50", "0").stdout, "0x41\n")

    def test_text_with_non_ascii_names_shows_as_typed(self):
        code, text = run_on_console(["isp", "Z:\\no\\such\\ïmage-日本.bin"])
        self.assertEqual(code, 2, text)
        self.assertIn("ïmage-日本.bin", text)

    def test_ctrl_c_gives_the_console_its_code_page_back(self):
        log = self.file("follow.log")
        with open(log, "wb") as f:
            f.write(LOG_HEADER.encode())
        code, text = run_on_console([windows_path(TOOL), "log", "--follow", windows_path(log)],
                                    program=INTERRUPT_HOST)
        self.assertEqual(code, 0, text)
        found = re.search(r"before=(\d+)\s*during=(\d+)\s*after=(\d+)", text)
        self.assertIsNotNone(found, text)
        before, during, after = found.groups()
        if before == "65001":
            self.skipTest("the console is in UTF-8 already")
        self.assertEqual(during, "65001", text)  # UTF-8 while the tool runs
        self.assertEqual(after, before, text)

    def test_isp_shows_its_progress(self):
        image = self.file("image.bin")
        with open(image, "wb") as f:
            f.write(bytes(3 * 258))
        code, text = run_on_console(["--yes", "isp", windows_path(image)])
        self.assertEqual(code, 0, text)
        self.assertIn("3/3", text)


class Errors(ToolTest):
    PRESENT = 0x3

    def test_no_board(self):
        sim("present", "0")
        p = run("scan")
        self.assertEqual(p.returncode, 3)
        self.assertEqual(p.stderr.strip(),
                         "usbbridge scan: no board found: is a board plugged in, with its "
                         "driver installed?")

    def test_absent_slave(self):
        p = run("get", "0x33", "0")
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr.strip(),
                         "usbbridge get: reading 1 byte from slave 0x33 at 0x00 on board 0 "
                         "failed with code -3: board status 3: slave not acknowledging (no "
                         "device at that address?)")

    def test_a_board_removed(self):
        # Unplugged before the run: its slot stays empty.
        sim("present", "0x1")
        p = run("--board", "1", "get", "0x20", "0")
        self.assertEqual(p.returncode, 3)
        self.assertEqual(p.stderr.strip(),
                         "usbbridge get: no board in slot 1 (open: 0; choose one with --board)")
        # Pulled while open: the driver fails the transfer.
        sim("fault", "0", "fail-write")
        p = run("get", "0x20", "0")
        self.assertEqual(p.returncode, 1)
        self.assertIn("failed with code -1: transfer failed", p.stderr)
        self.assertIn("(board removed or service stopped?)", p.stderr)

    def test_simulate_and_serve_say_they_are_linux_only(self):
        for args in (["--simulate", "scan"], ["serve"], ["--simulate", "serve"]):
            p = run(*args)
            self.assertEqual(p.returncode, 6, args)
            self.assertIn("Linux-only", p.stderr, args)

    def test_a_write_off_a_terminal_needs_yes(self):
        p = run("write", "0x50", "0", "1")
        self.assertEqual(p.returncode, 4)
        self.assertIn("stdin is not a terminal: add --yes", p.stderr)
        self.assertEqual(self.ok("read", "0x50", "0", "1").stdout,
                         "0000: ff                                               .\n")

    def test_a_file_that_cannot_be_opened(self):
        p = run("isp", "Z:\\no\\such\\folder\\ïmage.bin")
        self.assertEqual(p.returncode, 2)
        self.assertEqual(p.stderr.splitlines()[0],
                         "usbbridge isp: cannot open 'Z:\\no\\such\\folder\\ïmage.bin': No such "
                         "file or directory")


# Bad input is refused as on Linux: the same message and exit code. With
# USBBRIDGE_LINUX_TOOL the Linux build's tool gives the expected output; without it,
# the table does.
BAD_INPUT = [
    (["get", "0x80", "0"], "usbbridge get: slave: 0x80 is out of range (0x00 to 0x7f)"),
    (["set", "0x50"], "usbbridge set: missing SUBADDR"),
    (["read", "0x50", "0", "70000"], "usbbridge read: count: 70000 is out of range (1 to 65535)"),
    (["write", "0x50", "0"], "usbbridge write: no data: give the bytes, --hex, --text or --file"),
    (["set", "0x20", "0", "300"], "usbbridge set: value: 300 is out of range (0 to 255)"),
    (["read", "0x50", "0", "--format", "xml"],
     "usbbridge read: unknown format 'xml' (one of: hex, json, raw)"),
    (["--board", "9", "list"], "usbbridge list: --board: 9 is out of range (0 to 7)"),
    (["bogus"], "usbbridge: unknown verb 'bogus'"),
    # Outside text is shown escaped, none of it acting on the console.
    (["\x1b[2J"], "usbbridge: unknown verb '\\x1b[2J'"),
    (["ui", "--bind", "\x1b]0;x\x07"], "usbbridge ui: cannot listen on \\x1b]0;x\\x07 port 8765: "
     "'\\x1b]0;x\\x07' is not a numeric IPv4 or IPv6 address"),
]


class Ui(ToolTest):
    """usbbridge.exe ui serves its page and JSON API over the DLL."""

    def request(self, method, path, body=None, token=True, origin=True):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=HANG_GUARD)
        headers = {"Host": f"127.0.0.1:{self.port}"}
        if origin:
            headers["Origin"] = f"http://127.0.0.1:{self.port}"
        if token:
            path += "?token=" + self.token
        conn.request(method, path, None if body is None else json.dumps(body), headers)
        r = conn.getresponse()
        text = r.read().decode()
        conn.close()
        return r.status, json.loads(text) if text.startswith(("{", "[")) else text

    def test_answers_the_api_against_the_simulated_driver(self):
        server = subprocess.Popen(["wine", TOOL, "ui", "--port", "0"], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        try:
            line = server.stdout.readline().strip()
            m = re.match(r"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32})$", line)
            self.assertTrue(m, line)
            self.port, self.token = int(m.group(1)), m.group(2)
            status, boards = self.request("POST", "/api/list", {})
            self.assertEqual(status, 200, boards)
            self.assertEqual(boards[0]["slot"], 0)
            self.assertIn("usbbridgesim", boards[0]["path"])
            self.assertEqual(self.request("POST", "/api/scan", {})[1]["found"],
                             [0x20, 0x50, 0x54, 0x60])
            status, wrote = self.request("POST", "/api/write", {
                "args": ["0x50", 8], "options": {"hex": "c0 ff ee", "part": "24c02",
                                                  "verify": True}})
            self.assertEqual((status, wrote["verified"]), (200, True), wrote)
            self.assertEqual(self.request("POST", "/api/read", {"args": ["0x50", 8, 3]})[1]["data"],
                             [0xc0, 0xff, 0xee])
            status, failure = self.request("POST", "/api/read", {"args": ["0x51", 0]})
            self.assertEqual((status, failure["code"], failure["board_status"]), (502, -3, 3))
            self.assertEqual(self.request("GET", "/api/info", token=False)[0], 403)
            self.assertEqual(self.request("POST", "/api/write", {"args": ["0x50", 8, 0]},
                                          origin=False)[0], 403)
            # The first load is the page itself (its script takes the token).
            status, page = self.request("GET", "/index.html")
            self.assertEqual(status, 200)
            self.assertIn("<html", page)
        finally:
            server.terminate()
            try:
                server.communicate(timeout=HANG_GUARD)
            except subprocess.TimeoutExpired:
                server.kill()
                server.communicate()


class BadInput(unittest.TestCase):
    def test_is_refused_with_the_messages_of_linux(self):
        for args, first_line in BAD_INPUT:
            p = run(*args)
            if LINUX_TOOL:
                linux = subprocess.run([LINUX_TOOL, *args], capture_output=True, text=True,
                                       stdin=subprocess.DEVNULL, timeout=HANG_GUARD)
                self.assertEqual((p.returncode, p.stdout, p.stderr),
                                 (linux.returncode, linux.stdout, linux.stderr), args)
            else:
                self.assertEqual(p.returncode, 2, args)
                self.assertEqual(p.stderr.splitlines()[0], first_line, args)


if __name__ == "__main__":
    unittest.main()
