"""The usbbridge tool end to end: the built binary against the simulated service.

Each TestCase class runs as one ctest test, in a network namespace of its own or
under the service-address lock, so the fixed service address is its alone.
"""
import json
import os
import re
import signal
import subprocess
import unittest

from tool_support import (DEFAULT_GRID, HANG_GUARD, LOG_HEADER, SCAN_NOTE, SCAN_NOTE_TEXT,
                          SERVING_DEFAULT, TOOL, ToolCase, admin, run, run_on_terminal, sim)


class CommandLineTests(ToolCase):
    """What the tool does before it touches a board: help, refusals, no service."""

    VERBS = ["list", "scan", "reset", "clear", "irp-status", "delay", "speed", "enum",
             "polling", "raw", "read", "write", "dump", "get", "set", "transfer", "isp", "log",
             "serve", "ui", "remote", "dial-stdio"]

    def test_help_lists_every_verb_and_the_exit_codes(self):
        p = run("--help")
        self.assertOk(p)
        listed = re.findall(r"^  ([a-z-]+) ", p.stdout.split("Global options")[0], re.M)
        self.assertEqual(listed, self.VERBS)
        self.assertIn("Exit codes:\n  0  success\n  1  ", p.stdout)
        for verb in self.VERBS:
            with self.subTest(verb=verb):
                p = run(verb, "--help")
                self.assertOk(p)
                self.assertTrue(
                    p.stdout.startswith(f"Usage: usbbridge [GLOBAL OPTIONS] {verb} "), p.stdout)
                # The global options are described once, in 'usbbridge --help'.
                self.assertNotIn("--board", p.stdout)
                self.assertIn("see 'usbbridge --help'", p.stdout)
        self.assertEqual(run("help", "dump").stdout, run("dump", "--help").stdout)

    def test_bad_command_lines_are_refused_with_a_reason(self):
        too_big = self.write_file("big.bin", bytes(65536))
        partial = self.write_file("partial.bin", bytes(300))
        empty = self.write_file("empty.bin", b"")
        link = self.path("link.log")
        os.symlink(self.path("elsewhere.log"), link)
        cases = [
            (["frobnicate"], "usbbridge: unknown verb 'frobnicate'"),
            ([], "Usage: usbbridge [GLOBAL OPTIONS] VERB"),
            (["scan", "+"], "usbbridge: a '+' with no verb after it"),
            (["read", "0x50"], "usbbridge read: missing SUBADDR"),
            (["get", "0x50", "0", "b", "7"], "usbbridge get: unexpected argument '7'"),
            (["read", "0x50", "0", "--bogus"], "usbbridge read: unknown option '--bogus'"),
            (["read", "0x50", "0", "--aux"], "usbbridge read: option --aux needs a value (N)"),
            (["read", "0x80", "0"], "usbbridge read: slave: 0x80 is out of range (0x00 to 0x7f)"),
            (["read", "0x50", "0x100"],
             "usbbridge read: sub-address: 0x100 is out of range (0x00 to 0xff); a two-byte "
             "sub-address needs --addr16\n"),
            (["read", "-2", "0x54", "0x10000"],
             "usbbridge read: sub-address: 0x10000 is out of range (0x0000 to 0xffff)\n"),
            (["read", "0x50", "0", "0"], "usbbridge read: count: 0 is out of range (1 to 65535)"),
            (["read", "0x50", "1O"], "usbbridge read: sub-address: '1O' is not a number"),
            (["read", "0x50", "0", "--aux", "0"],
             "usbbridge read: --aux 0 would make the library send nothing"),
            (["read", "0x54", "0", "--successive", "--aux", "400"],
             "usbbridge read: --aux: 400 is out of range (1 to 255)"),
            (["read", "0x54", "0", "--format", "xml"],
             "usbbridge read: unknown format 'xml' (one of: hex, json, raw)"),
            (["write", "0x50", "0"],
             "usbbridge write: no data: give the bytes, --hex, --text or --file"),
            (["write", "0x50", "0", "1", "--hex", "02"],
             "usbbridge write: give the data one way only"),
            (["write", "0x50", "0", "--hex", "abc"],
             "usbbridge write: hex data: odd number of digits"),
            (["write", "0x50", "0", "0x1ff"],
             "usbbridge write: data byte: 0x1ff is out of range (0x00 to 0xff)"),
            (["write", "0x50", "0", "--file", too_big],
             "usbbridge write: too much data: 65536 bytes (at most 65535 in one write)"),
            (["write", "0x50", "0", "--file", self.path("missing")],
             "usbbridge write: cannot open '" + self.path("missing") + "': No such file"),
            (["dump", "0x50", "--range", "0x20-0x10"], "usbbridge dump: --range: FIRST is above LAST"),
            (["polling", "105"], "usbbridge polling: 105 does nothing"),
            (["--board", "8", "list"], "usbbridge list: --board: 8 is out of range (0 to 7)"),
            (["serve"], "usbbridge serve: serve needs --simulate"),
            (["--log", self.path("no/such/dir/x.log"), "list"],
             "usbbridge: cannot write the log file"),
            (["--log", link, "list"],
             f"usbbridge: cannot write the log file '{link}': it is a symbolic link, and the "
             "log is never written through one (name the file itself)"),
            (["isp", partial],
             f"usbbridge isp: '{partial}' is 300 bytes, not a whole number of 258-byte lines: "
             "1 whole line and 42 bytes left over (give --pad BYTE to fill the last line)"),
            (["isp", empty], f"usbbridge isp: '{empty}' is empty: no line to send"),
            (["isp", "--aux", "65536", partial],
             "usbbridge isp: --aux: 65536 is out of range (0 to 65535)"),
            # Words and names from the command line are shown escaped (none of their
            # bytes acts on a terminal), a long word cut, a file name whole.
            (["\x1b[2J"], "usbbridge: unknown verb '\\x1b[2J'"),
            (["\x1b[2J" * 1024],
             "usbbridge: unknown verb '" + "\\x1b[2J" * 10 + "... (4056 more bytes)'"),
            (["--\x1b]0;x\x07", "list"], "usbbridge: unknown option '--\\x1b]0;x\\x07'"),
            (["read", "0x50", "0", "-\x1b"], "usbbridge read: unknown option '-\\x1b'"),
            (["read", "0x54", "0", "--format", "\x9b31m"],
             "usbbridge read: unknown format '\\xc2\\x9b31m' (one of: hex, json, raw)"),
            (["get", "0x50", "0", "b", "\x1b[2J"], "usbbridge get: unexpected argument '\\x1b[2J'"),
            (["get", "0x50", "0", "\x07"], "usbbridge get: mode '\\x07': b (byte"),
            (["write", "0x50", "0", "--hex", "\x1b"],
             "usbbridge write: hex data: '\\x1b' is not a hexadecimal digit"),
            (["write", "0x50", "0", "1", "--part", "\x1b[2J"],
             "usbbridge write: --part: unknown EEPROM '\\x1b[2J' (one of: "),
            (["write", "0x50", "0", "--file", self.path("\x1b]0;x\x07")],
             "usbbridge write: cannot open '" + self.path("\\x1b]0;x\\x07") + "': No such file"),
            (["--log", self.path("\x1b[2J/x.log"), "list"],
             "usbbridge: cannot write the log file '" + self.path("\\x1b[2J/x.log") + "': "),
        ]
        for args, message in cases:
            with self.subTest(args=[a[:20] for a in args]):
                p = run(*args)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertEqual(p.stdout, "")
                self.assertIn(message, p.stderr)
                self.assertFalse([c for c in p.stderr if c != "\n" and not " " <= c <= "~"],
                                 p.stderr[:200])

    def test_a_later_steps_mistake_stops_the_run_before_anything_runs(self):
        p = sim("--log", self.path("x.log"), "write", "0x20", "0", "1", "+", "read", "0x20")
        self.assertFails(p, 2, "usbbridge read: missing SUBADDR\nTry 'usbbridge read --help'.\n")
        self.assertEqual(p.stdout, "")
        self.assertFalse(os.path.exists(self.path("x.log")))

    def test_without_a_service_there_is_no_board(self):
        for verb, args in (("list", []), ("scan", []), ("read", ["0x50", "0"]),
                           ("set", ["--yes", "0x20", "0", "1"])):
            with self.subTest(verb=verb):
                self.assertFails(run(verb, *args), 3, f"usbbridge {verb}: no board found: is "
                                 "usbbridged running? (or add --simulate)\n")


class ScanListTests(ToolCase):
    def test_scan_grid_of_the_default_board(self):
        p = sim("scan")
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, DEFAULT_GRID, SCAN_NOTE))
        self.assertOk(sim("-q", "scan"), DEFAULT_GRID)

    def test_scan_range_json_and_a_second_board(self):
        p = run("--simulate=default;regs:0x21", "scan", "--json", "+",
                "scan", "--board", "1", "--range", "0x20-0x2f")
        self.assertEqual((p.returncode, p.stderr), (0, SCAN_NOTE))
        first, grid = p.stdout.split("\n", 1)
        self.assertEqual(json.loads(first), {"ok": True, "board": 0, "first": 8, "last": 119,
                                             "mode": "auto", "probe": "read",
                                             "found": [0x20, 0x50, 0x54, 0x60], "failed": [],
                                             "note": SCAN_NOTE_TEXT})
        rows = ["     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f",
                "00:", "10:", "20: -- 21 -- -- -- -- -- -- -- -- -- -- -- -- -- --",
                "30:", "40:", "50:", "60:", "70:"]
        self.assertEqual(grid, "\n".join(rows) + "\n")

    def test_list_shows_serials_slots_and_paths(self):
        p = run("--simulate=default;none", "list", "+", "list", "--json")
        self.assertOk(p)
        lines = p.stdout.splitlines()
        self.assertEqual(len(lines), 4, p.stdout)
        self.assertEqual(lines[0], "serial   slot  path")
        self.assertRegex(lines[1], r"^SIM0001  0     @usbbridge-run-\d+/board/SIM0001$")
        self.assertRegex(lines[2], r"^SIM0002  1     @usbbridge-run-\d+/board/SIM0002$")
        paths = [lines[1][15:], lines[2][15:]]
        self.assertEqual(json.loads(lines[3]),
                         [{"serial": "SIM0001", "slot": 0, "path": paths[0]},
                          {"serial": "SIM0002", "slot": 1, "path": paths[1]}])

    def test_board_by_serial(self):
        # The second board has no devices: a read there is refused by the bus, so the
        # serial chose it, not slot 0.
        p = run("--simulate=none;default", "read", "--board", "SIM0002", "0x50", "0", "2",
                "+", "read", "-b", "SIM0001", "0x50", "0", "1")
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn("0000: ff ff", p.stdout)
        self.assertIn("on board 0 failed with code -3", p.stderr)
        cases = [
            (["--simulate", "read", "--board", "SIM0009", "0x50", "0", "1"], 3,
             "no board with the serial SIM0009 (present: SIM0001 in slot 0)"),
            (["--simulate", "read", "--board", "i2c:/dev/i2c-1", "0x50", "0", "1"], 2,
             "--board 'i2c:/dev/i2c-1': kernel I2C adapters are boards of usbbridged "
             "(usbbridged --board i2c:/dev/i2c-N"),
            (["--simulate", "read", "--board", "x;y", "0x50", "0", "1"], 2,
             "--board: 'x;y' is neither a slot (0 to 7) nor a board's serial"),
            (["--simulate", "read", "--board", "8", "0x50", "0", "1"], 2,
             "--board: 8 is out of range (0 to 7)"),
        ]
        for args, code, words in cases:
            with self.subTest(args=args):
                p = run(*args)
                self.assertEqual(p.returncode, code, p.stderr)
                self.assertIn(words, p.stderr)

    def test_a_free_slot_is_named(self):
        self.assertFails(sim("--board", "2", "get", "0x20", "0"), 3,
                         "usbbridge get: no board in slot 2 (open: 0; choose one with --board)\n")
        self.assertFails(run("--simulate=", "list"), 3,
                         "usbbridge list: no board found: the simulated service serves none\n")

    def test_a_bad_simulate_spec_is_a_bad_argument(self):
        p = run("--simulate=eeprom8:0x99", "list")
        self.assertFails(p, 2, 'usbbridge: --simulate: bad device list "eeprom8:0x99" at '
                         '"0x99": address must be 0x00..0x7f\nTry \'usbbridge --help\'.\n')
        self.assertEqual(p.stdout, "")


class RegisterTests(ToolCase):
    """read, write, dump, get and set on the simulated devices."""

    def test_write_and_read_back_a_block(self):
        p = sim("write", "0x50", "0x10", "--part", "24c02", "--text", "Hello, bridge!", "+",
                "read", "0x50", "0x10", "14", "+", "read", "0x50", "0x0e", "4", "--json")
        self.assertOk(p)
        self.assertEqual(p.stdout,
                         "wrote 14 bytes to slave 0x50 at 0x10 on board 0\n"
                         "0010: 48 65 6c 6c 6f 2c 20 62 72 69 64 67 65 21        Hello, bridge!\n"
                         '{"ok":true,"board":0,"slave":80,"subaddress":14,"requested":4,"count":4,'
                         '"data":[255,255,72,101]}\n')

    def test_every_data_source_writes_the_same_bytes(self):
        data = bytes([0xde, 0xad, 0xbe, 0xef, 0x00, 0x0a])
        source = self.write_file("data.bin", data)
        ways = [(["0xde", "173", "0xbe", "0xEF", "0", "10"], None),
                (["--hex", "de:ad be-ef 00 0A"], None),
                (["--file", source], None),
                (["--file", "-"], data)]
        for args, stdin in ways:
            with self.subTest(args=args):
                p = sim("write", "0x20", "0x40", *args, "+", "read", "0x20", "0x40", "6",
                        "--output", self.path("out.bin"), input=stdin)
                self.assertOk(p, "wrote 6 bytes to slave 0x20 at 0x40 on board 0\n")
                self.assertEqual(self.read_file("out.bin"), data)

    def test_a_long_block_across_chunks_on_the_two_byte_eeprom(self):
        data = os.urandom(5000)
        source = self.write_file("data.bin", data)
        # 5000 bytes up to the end of the 32 KiB part, page by page.
        p = sim("write", "0x54", "0x6c78", "--part", "24c256", "--file", source, "--verify", "+",
                "read", "-2", "0x54", "0x6c78", "5000", "--format", "raw", "+",
                "read", "--successive", "0x54", "0x7e00", "1000", "--format", "raw")
        self.assertEqual(p.returncode, 0, p.stderr)
        first, rest = p.stdout_bytes.split(b"\n", 1)
        self.assertEqual(first, b"wrote 5000 bytes to slave 0x54 at 0x6c78 on board 0, verified")
        # Reads wrap at the end of the part: 512 bytes at 0x7e00, then 0x0000 on, erased.
        self.assertEqual(rest, data + data[-512:] + b"\xff" * 488)

    def test_dump_table(self):
        p = sim("write", "0x50", "0x10", "--part", "24c02", "--text", "Hello, bridge!", "+",
                "dump", "0x50", "--range", "0x08-0x27", "+",
                "dump", "-2", "0x54", "--range", "0x0ffe-0x1001", "+",
                "dump", "0x20", "--range", "0xf0-0xff", "--json")
        self.assertOk(p)
        self.assertEqual(p.stdout.split("\n", 1)[1],
                         "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n"
                         "00:                         ff ff ff ff ff ff ff ff            ........\n"
                         "10: 48 65 6c 6c 6f 2c 20 62 72 69 64 67 65 21 ff ff    Hello, bridge!..\n"
                         "20: ff ff ff ff ff ff ff ff                            ........\n"
                         "       0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n"
                         "0ff0:                                           ff ff                  ..\n"
                         "1000: ff ff                                              ..\n"
                         '{"ok":true,"board":0,"slave":32,"first":240,"last":255,"data":'
                         "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}\n")

    def test_whole_register_file_dump(self):
        p = sim("dump", "0x20")
        self.assertOk(p)
        lines = p.stdout.splitlines()
        self.assertEqual(len(lines), 17)
        self.assertEqual(lines[1], "00: " + "00 " * 16 + "   " + "." * 16)
        self.assertEqual(lines[16], "f0: " + "00 " * 16 + "   " + "." * 16)

    def test_get_and_set(self):
        p = sim("set", "0x20", "0x05", "0xab", "--verify", "+", "get", "0x20", "5", "+",
                "get", "0x20", "0x05", "--format", "dec", "+", "get", "0x20", "0x04", "--json")
        self.assertOk(p, "wrote 0xab to slave 0x20 at 0x05 on board 0, readback matched\n"
                         '0xab\n171\n{"ok":true,"board":0,"slave":32,"subaddress":4,"mode":"b","value":0}\n')

    def test_raw_output_is_not_sent_to_a_terminal(self):
        code, out = run_on_terminal(["--simulate", "read", "0x20", "0", "4", "--format", "raw"])
        self.assertEqual(code, 2)
        self.assertIn("usbbridge read: not writing raw bytes to a terminal", out)


class ErrorTests(ToolCase):
    """Each negative result in one line on stderr; the run stops at the failing step."""

    def test_board_failures_in_words(self):
        cases = [
            (["get", "0x30", "1"],
             "usbbridge get: reading 1 byte from slave 0x30 at 0x01 on board 0 failed with "
             "code -3: board status 3: slave not acknowledging (no device at that address?)\n"),
            (["polling", "stop", "+", "read", "0x20", "0", "16"],
             "usbbridge read: reading 16 bytes from slave 0x20 at 0x00 on board 0 failed with "
             "code -10: halted: register commands are stopped by 'polling stop' "
             "('polling resume' lets them run again)\n"),
            # The EEPROM's write cycle: busy for 5 ms of bus time, 33 polls at 400 kHz
            # (simulated time counted by the frames alone).
            (["--simulate-clock", "frames", "polling", "0", "+", "write", "0x50", "0", "1", "+",
              "read", "0x50", "0"],
             "usbbridge read: reading 1 byte from slave 0x50 at 0x00 on board 0 failed with "
             "code -8: board busy, and busy retry is off (polling mode 0)\n"),
            (["--simulate-clock", "frames", "polling", "10", "+", "write", "0x50", "0", "1", "+",
              "get", "0x50", "0"],
             "usbbridge get: reading 1 byte from slave 0x50 at 0x00 on board 0 failed with "
             "code -8: board busy after 25 attempts (the device kept answering busy)\n"),
            (["write", "0x30", "0", "1", "2"],
             "usbbridge write: writing 2 bytes to slave 0x30 at 0x00 on board 0 failed with "
             "code -3: board status 3: slave not acknowledging (no device at that address?)\n"),
            (["scan", "--mode", "read", "+", "polling", "stop", "+", "scan"],
             "usbbridge scan: probing slave 0x08 on board 0 failed with code -10: halted: "
             "register commands are stopped by 'polling stop' ('polling resume' lets them "
             "run again)\n"),
            (["polling", "stop", "+", "reset"],
             "usbbridge reset: resetting board 0 failed with code -1: register commands are "
             "halted by 'polling stop' ('polling resume' lets them run again)\n"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                p = sim(*args)
                self.assertFails(p, 1, line)

    def test_the_first_failing_step_ends_the_run(self):
        p = sim("get", "0x30", "0", "+", "set", "0x20", "0", "1", "+", "get", "0x20", "0")
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stdout, "")
        self.assertEqual(p.stderr.count("\n"), 1)

    def test_polling_resume_lets_commands_run_again(self):
        p = sim("polling", "stop", "+", "polling", "resume", "+", "polling", "49", "+",
                "get", "0x20", "0")
        self.assertOk(p, "register commands stopped ('polling resume' lets them run)\n"
                         "register commands resumed\n"
                         "up to 1000 attempts per chunk while the board is busy\n"
                         "0x00\n")


class LogTests(ToolCase):
    def test_log_of_a_write_and_a_read(self):
        log = self.path("bridge.log")
        p = sim("--log", log, "write", "0x20", "0x10", "0x01", "0xab", "+",
                "read", "0x20", "0x20", "2")
        self.assertEqual(p.returncode, 0, p.stderr)
        text = self.read_file("bridge.log").decode("ascii")
        lines = text.split("\r\n")
        self.assertEqual(lines[0], LOG_HEADER)
        self.assertEqual(len(lines), 3, text)
        # Columns: index, "USB", the elapsed milliseconds, type, slave, sub-address, data.
        columns = [(line[:9], line[9:14], line[14:25], line[25:30], line[30:36], line[36:47],
                    line[47:]) for line in lines[1:]]
        for column in columns:
            self.assertRegex(column[2], r"^\d+ +$")
        self.assertEqual([c[:2] + c[3:] for c in columns],
                         [("0        ", "USB  ", "W    ", "0x20  ", "0x10       ", "0x01 0xab "),
                          ("1        ", "USB  ", "R    ", "0x20  ", "0x20       ", "0x00 0x00 ")])

    def test_each_run_appends_and_a_step_can_log_alone(self):
        whole, own = self.path("whole.log"), self.path("own.log")
        self.assertOk(sim("--log", whole, "get", "0x20", "0", "+",
                          "get", "0x20", "1", "--log", own, "+", "get", "0x20", "2"))
        self.assertOk(sim("--log", whole, "get", "-2", "0x20", "0x0102"))
        whole_lines = self.read_file("whole.log").decode().split("\r\n")
        own_lines = self.read_file("own.log").decode().split("\r\n")
        self.assertEqual(whole_lines[0], LOG_HEADER)
        self.assertEqual([line[:9] + line[30:47] for line in whole_lines[1:]],
                         ["0        0x20  0x00       ", "0        0x20  0x02       ",
                          "0        0x20  0x01 0x02  "])
        self.assertEqual(len(own_lines), 2)
        self.assertEqual(own_lines[1][30:47], "0x20  0x01       ")


class IspTests(ToolCase):
    def test_send_and_verify_with_line_numbers(self):
        image = self.write_file("image.bin", os.urandom(3 * 258))
        p = sim("isp", image, "--verify", "+", "read", "0x60", "0", "7", "+",
                "isp", image, "--aux", "0x1234", "--sub", "0x42", "+", "read", "0x60", "0", "7")
        self.assertOk(p, "sent 3 lines (774 bytes) to slave 0x60 on board 0, verified\n"
                         # lines kept 3, dropped 0, last sub-address 0, last wAux 2
                         "0000: 00 03 00 00 00 00 02                             .......\n"
                         "sent 3 lines (774 bytes) to slave 0x60 on board 0\n"
                         "0000: 00 06 00 00 42 12 34                             ....B.4\n")

    def test_pad_fills_the_last_line(self):
        data = os.urandom(300)
        image = self.write_file("image.bin", data)
        p = sim("isp", image, "--pad", "0xee", "--verify", "+",
                "read", "-2", "0x60", "0", "516", "--output", self.path("back.bin"))
        self.assertOk(p, "sent 2 lines (516 bytes, 216 of them padding) to slave 0x60 on "
                         "board 0, verified\n")
        self.assertEqual(self.read_file("back.bin"), data + b"\xee" * 216)

    def test_verify_reports_lines_the_target_did_not_keep(self):
        # The simulated target keeps 254 lines; --erase empties it first.
        image = self.write_file("image.bin", bytes(255 * 258))
        p = sim("isp", image, "--verify", "+", "isp", image, "--erase", "--verify")
        self.assertFails(p, 5, "usbbridge isp: verify failed: the ISP target kept 254 of the "
                               "255 lines sent (1 dropped; it held 0 lines before)\n")

    def test_verify_reads_the_new_lines_behind_earlier_ones(self):
        old = self.write_file("old.bin", bytes(2 * 258))
        new = self.write_file("new.bin", os.urandom(2 * 258))
        p = sim("isp", old, "+", "isp", new, "--verify", "--aux", "7")
        self.assertOk(p, "sent 2 lines (516 bytes) to slave 0x60 on board 0\n"
                         "sent 2 lines (516 bytes) to slave 0x60 on board 0, verified\n")

    def test_progress_bar_only_on_a_terminal(self):
        image = self.write_file("image.bin", bytes(4 * 258))
        code, out = run_on_terminal(["--simulate", "isp", image])
        self.assertEqual(code, 0, out)
        self.assertRegex(out, r"\r\x1b\[Kusbbridge isp: \[#+\] 4/4 lines  [\d.]+ [KM]iB/s\n")
        p = sim("isp", image)
        self.assertOk(p, "sent 4 lines (1032 bytes) to slave 0x60 on board 0\n")


class SettingsTests(ToolCase):
    def test_settings_and_driver_requests(self):
        p = sim("delay", "5", "+", "speed", "0x01", "+", "enum", "+", "polling", "3", "+",
                "polling", "20", "+", "reset", "+", "clear", "+", "irp-status")
        self.assertOk(p, "board 0: delay 5\nboard 0: speed mode 1\n"
                         "board 0: asked to enumerate its devices\n"
                         "polling mode 3: a busy board is asked again\n"
                         "up to 275 attempts per chunk while the board is busy\n"
                         "board 0 reset\nboard 0: nothing was pending\n0\n")

    def test_raw_send_and_receive(self):
        # A register read frame by hand: 4 bytes from sub-address 0 of the register file.
        p = sim("set", "0x20", "1", "0x5a", "+",
                "raw", "send", "--hex", "11 20 00 00 04 01 90 00", "+", "raw", "recv", "+",
                "raw", "recv", "--json")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, "wrote 0x5a to slave 0x20 at 0x01 on board 0\n"
                                   "sent 8 of 8 bytes\n"
                                   "0000: 00 00 5a 00 00                                   ..Z..\n"
                                   '{"ok":true,"board":0,"count":0,"data":[]}\n')

    def test_clear_discards_a_pending_reply(self):
        p = sim("raw", "send", "0x11", "0x20", "0", "0", "3", "1", "0x90", "0", "+", "clear")
        self.assertOk(p, "sent 8 of 8 bytes\nboard 0: discarded 4 pending bytes\n")


class ServedTests(ToolCase):
    """Boards kept by 'usbbridge --simulate serve': confirmation, runs that share a
    board, and failures injected through the service's administrative address."""

    @classmethod
    def setUpClass(cls):
        cls.server = subprocess.Popen([TOOL, "--namespace", "@usbbridge", "--simulate", "serve"],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = cls.server.stdout.readline()
        if line != SERVING_DEFAULT:
            cls.server.kill()
            raise AssertionError("serve did not start: " + line + cls.server.stderr.read())

    @classmethod
    def tearDownClass(cls):
        cls.server.send_signal(signal.SIGTERM)
        out, err = cls.server.communicate(timeout=HANG_GUARD)
        assert cls.server.returncode == 0 and out == "stopped\n", (cls.server.returncode, out, err)

    def setUp(self):
        super().setUp()
        admin("reset 0")

    def test_writes_need_confirmation_off_a_terminal(self):
        self.assertFails(run("write", "0x20", "0", "1", "2"), 4,
                         "usbbridge write: not confirmed: write 2 bytes to slave 0x20 at 0x00 on "
                         "board 0 (stdin is not a terminal: add --yes to write from a script)\n")
        self.assertFails(run("set", "0x20", "0", "1"), 4, re.compile(r"not confirmed: write 0x01"))
        image = self.write_file("image.bin", bytes(258))
        self.assertFails(run("isp", image), 4, re.compile(r"not confirmed: send 1 ISP line "))
        self.assertFails(run("raw", "send", "0x22"), 4,
                         re.compile(r"not confirmed: send 1 raw byte to board 0"))
        self.assertOk(run("get", "0x20", "0"), "0x00\n")
        self.assertOk(run("--yes", "write", "0x20", "0", "1", "2"))
        self.assertOk(run("set", "-y", "0x20", "2", "3"))
        self.assertOk(run("read", "0x20", "0", "3"),
                      "0000: 01 02 03                                         ...\n")

    def test_the_prompt_on_a_terminal(self):
        code, out = run_on_terminal(["set", "0x20", "7", "0x42"], answer="n")
        self.assertEqual(code, 4)
        self.assertEqual(out, "write 0x42 to slave 0x20 at 0x07 on board 0? [y/N] n\n"
                              "usbbridge set: aborted: nothing was written\n")
        self.assertOk(run("get", "0x20", "7"), "0x00\n")
        code, out = run_on_terminal(["set", "0x20", "7", "0x42"], answer="y")
        self.assertEqual(code, 0, out)
        self.assertOk(run("get", "0x20", "7"), "0x42\n")

    def test_driver_failures_in_words(self):
        cases = [
            (["fail-write 0"], ["get", "0x20", "0"],
             "code -1: transfer failed: the board took no frame or gave no readable reply "
             "(board removed or service stopped?), or board status 1"),
            (["empty-read 0"], ["get", "0x20", "0"],
             "code -7: no reply: the board's reply was empty or unreadable, or board status 7"),
            (["get-status 0 5 0 2", "fail-write 0"], ["get", "0x20", "0"],
             "code -20: a transfer failed and the driver flagged its IRP (IRP status 5)"),
            (["busy 0 2000"], ["get", "0x20", "0"],
             "code -8: board busy after 1000 attempts (the device kept answering busy)"),
            (["status 0 4"], ["get", "0x20", "0"],
             "code -4: board status 4: the board refused the frame as malformed"),
            (["status 0 99"], ["get", "0x20", "0"],
             "code -99: board status 99 (a failure code of the board's firmware)"),
        ]
        for commands, args, cause in cases:
            with self.subTest(commands=commands):
                admin("reset 0")
                admin("get-status 0 normal")
                for command in commands:
                    admin(command)
                p = run(*args)
                self.assertFails(p, 1, "usbbridge get: reading 1 byte from slave 0x20 at 0x00 "
                                       "on board 0 failed with " + cause + "\n")
        admin("get-status 0 normal")

    def test_scan_marks_other_failures(self):
        admin("status 0 4")
        p = run("scan", "--mode", "read", "--range", "0x20-0x21")
        self.assertEqual(p.returncode, 0, p.stderr)
        rows = ["     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f",
                "00:", "10:", "20: ?? --", "30:", "40:", "50:", "60:", "70:"]
        self.assertEqual(p.stdout, "\n".join(rows) + "\n")
        self.assertEqual(p.stderr, "usbbridge scan: 0x20 (shown as ??) answered with code -4: "
                                   "board status 4: the board refused the frame as malformed\n")

    def test_short_replies_are_shown_and_reported(self):
        admin("short-read 0 10")  # the status byte and 9 data bytes
        p = run("dump", "0x20", "--range", "0x00-0x1f")
        self.assertFails(p, 5, "usbbridge dump: only 9 of 32 bytes arrived (shown as XX)\n")
        self.assertEqual(p.stdout.splitlines()[1:],
                         ["00: 00 00 00 00 00 00 00 00 00 XX XX XX XX XX XX XX    .........XXXXXXX",
                          "10: XX XX XX XX XX XX XX XX XX XX XX XX XX XX XX XX    XXXXXXXXXXXXXXXX"])
        admin("short-read 0 3")
        p = run("read", "0x20", "0", "4")
        self.assertFails(p, 5, "usbbridge read: only 2 of 4 bytes arrived (the board's replies "
                               "were short)\n")
        self.assertEqual(p.stdout, "0000: 00 00                                            ..\n")

    def test_the_failed_isp_line_is_named(self):
        image = self.write_file("image.bin", bytes(3 * 258))
        admin("fail-write 0")
        self.assertFails(run("--yes", "isp", image), 1,
                         "usbbridge isp: line 0 of 3 (file bytes 0..257, wAux 0) failed with code "
                         "-1: the board did not take the frame (board removed, service stopped?); "
                         "lines before it were sent\n")
        admin("short-write 0 100")
        self.assertFails(run("--yes", "isp", image), 1,
                         "usbbridge isp: line 0 of 3 (file bytes 0..257, wAux 0) went out short: "
                         "95 of 258 bytes; lines before it were sent\n")

    def test_a_silent_service_is_no_reply_within_10_s(self):
        admin("hold 0 read")
        try:
            p = run("get", "0x20", "0")
        finally:
            admin("release 0")
        self.assertFails(p, 1, re.compile(
            r"^usbbridge get: reading 1 byte from slave 0x20 at 0x00 on board 0 failed with code "
            r"-1: no reply within 10 s: the service took the request but did not answer"))

    def test_a_silent_service_is_named_on_every_read(self):
        # The two-byte sub-address and successive reads read the silence as -7.
        for options in (["-2"], ["--successive"]):
            with self.subTest(options=options):
                admin("hold 0 read")
                try:
                    p = run("read", "0x54", "0x10", "16", *options)
                finally:
                    admin("release 0")
                self.assertFails(p, 1, "usbbridge read: reading 16 bytes from slave 0x54 at "
                                       "0x0010 on board 0 failed with code -7: no reply within "
                                       "10 s: the service took the request but did not answer "
                                       "(is usbbridged stopped, or stuck?)\n")

    def test_a_silent_service_is_named_for_settings_and_isp_lines(self):
        image = self.write_file("image.bin", bytes(258))
        silent = ("no reply within 10 s: the service took the request but did not answer "
                  "(is usbbridged stopped, or stuck?)")
        for args, words in [(["delay", "5"], "usbbridge delay: board 0 did not take the delay "
                                             "frame: " + silent + "\n"),
                            (["--yes", "isp", image], "usbbridge isp: line 0 of 1 (file bytes "
                                                      "0..257, wAux 0) failed with code -1: " +
                             silent + "; lines before it were sent\n")]:
            with self.subTest(args=args):
                admin("hold 0 write")
                try:
                    p = run(*args)
                finally:
                    admin("release 0")
                self.assertFails(p, 1, words)

    def test_simulate_beside_a_running_service(self):
        # Boards of its own under a prefix of its own; only the served address is taken.
        p = sim("list")
        self.assertOk(p)
        self.assertRegex(p.stdout.splitlines()[1], r"^SIM0001  0     @usbbridge-run-\d+/board/SIM0001$")
        p = run("--namespace", "@usbbridge", "--simulate", "list")
        self.assertEqual(p.returncode, 6)
        self.assertIn("usbbridge: --simulate: address @usbbridge/d3a14581-fdda-4402-b5f9-"
                      "8373ebc54ddb is taken", p.stderr)


if __name__ == "__main__":
    unittest.main()
