"""usbbridge log: the transaction log decoded, on logs the library wrote, on damaged
and foreign files, and while the file grows.

Each TestCase class runs as one ctest test, in a network namespace of its own.
"""
import itertools
import json
import os
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
import time
import unittest

from test_capture import tshark
from tool_support import HANG_GUARD, LOG_HEADER, TOOL, ToolCase, run, sim

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = LOG_HEADER.encode()

# One record of each column layout, as the library writes them.
WRITE_LINE = b"0        USB  16         W    0x50  0x10       0x01 0xab "
READ_LINE = b"1        USB  0          R    0x50  0x20       0x3c 0x05 "
WORD_LINE = b"2        USB  3          R    0x54  0x00 0x01  0xff "


def resent_read(index):
    """The line of a read that the library sent again after a busy reply."""
    return b"\r\n" + str(index).encode().ljust(9) + b"USB  0          R    0x50  0x10       0x00 "


def hostile_logs():
    """(name, bytes, what text mode shows for them): files made to attack the printer."""
    return [
        ("escapes", HEADER + b"\r\n" + b"\x1b]0;title\x07 \x1b[2J\x9b31m" + b"\r\n" + READ_LINE,
         [r"line 2     damaged: the Index column '\\x1b]0;title\\x07' is not a number: "
          r"\\x1b]0;title\\x07 \\x1b\[2J\\x9b31m"]),
        ("escape-in-a-column",
         HEADER + b"\r\n3        USB  0          \x1b[2J 0x50  0x10       \r\n" + READ_LINE,
         [r"line 2     damaged: the Type column '\\x1b\[2J' is not R or W: "]),
        ("nul", HEADER + b"\r\n" + b"ab\x00cd\x1b[5m" + b"\r\n" + READ_LINE,
         [r"line 2     damaged: the Index column 'ab\\x00cd\\x1b\[5m' is not a number: "
          r"ab\\x00cd\\x1b\[5m$"]),
        ("blanks-behind-the-header", HEADER + b" " * (3 << 20) + b"\x1b[2J\r\n" + READ_LINE,
         [r"line 1     damaged: the header line goes on with ' {40}\.\.\. \(3145692 more "
          r"bytes\)': +\.\.\. \(3145692 more bytes\)$"]),
        ("huge-line", HEADER + b"\r\n" + b"A" * (3 << 20) + b"\r\n" + READ_LINE,
         [r"line 2     damaged: the Index column 'A{40}\.\.\. \(3145688 more bytes\)' is not"]),
        ("huge-run", HEADER + b"".join(resent_read(i) for i in range(100000)) + b"\r\n" + READ_LINE,
         [r"0-99998 +0ms  <-  read      0x50  0x10           x99999 busy",
          r"99999 +0ms  <-  read      0x50  0x10        1  00"]),
        ("truncated", HEADER + b"\r\n" + WRITE_LINE + b"\r\n" + READ_LINE[:34],
         [r"0 +16ms  ->  write     0x50  0x10        2  01 ab",
          # Followed, more comes behind the line: then it is not cut, but damaged.
          r"line 3     damaged: (truncated: the file ends inside the record|the line ends "
          r"after the Slave column): 1 +USB  0 +R +0x50$"]),
    ]


def records(p):
    return [json.loads(line) for line in p.stdout.splitlines()]


def followed(output):
    """(kind, index, sub-address, data) of each record that --follow --json printed."""
    return [(o["kind"], o.get("index"), o.get("subaddress"), o["data"])
            for o in map(json.loads, (line for line in output.splitlines() if line.startswith("{")))]


def fields(record):
    return (record["kind"], record.get("index"), record.get("type"), record.get("command"),
            record.get("slave"), record.get("subaddress"), record["data"])


class LogReaderTests(ToolCase):
    def test_a_log_the_library_wrote(self):
        log = self.path("bridge.log")
        image = self.write_file("image.bin", bytes(range(256)) + b"\x01\x02")
        # The EEPROM's write cycle makes the read after the write busy for 32 polls.
        p = sim("-q", "--simulate-clock", "frames", "--log", log,
                "write", "0x50", "0x10", "1", "2", "3", "+",
                "read", "0x50", "0x10", "3", "+", "read", "-2", "0x54", "0x0102", "2", "+",
                "read", "--successive", "0x54", "0", "1", "+",
                "write", "-2", "0x54", "0x0200", "0xaa", "+", "isp", image, "--aux", "7")
        self.assertEqual(p.returncode, 0, p.stderr)
        p = run("log", "--json", log)
        self.assertOk(p)
        got = records(p)
        busy = [("command", i, "R", "read", 0x50, 0x10, [0, 0, 0]) for i in range(1, 33)]
        self.assertEqual([fields(r) for r in got], [
            ("command", 0, "W", "write", 0x50, 0x10, [1, 2, 3]),
            *busy,
            ("command", 33, "R", "read", 0x50, 0x10, [1, 2, 3]),
            ("command", 34, "R", "read16", 0x54, 0x0102, [0xff, 0xff]),
            ("command", 35, "R", "read16", 0x54, 0, [0xff]),
            ("command", 36, "W", "write16", 0x54, 0x0200, [0xaa]),
            ("command", 37, "W", "isp-line", 0x60, 0, [0, 7, *range(256), 1, 2]),
        ])
        self.assertEqual([r["resent"] for r in got], [False] + [True] * 32 + [False] * 5)
        self.assertEqual(got[37]["opcodes"], [0x14, 0x12])
        self.assertEqual([r["line"] for r in got], list(range(2, 40)))
        p = run("log", log)
        self.assertOk(p)
        lines = p.stdout.splitlines()
        self.assertEqual(lines[0].split(), ["index", "time", "dir", "command", "slave", "sub",
                                            "bytes", "data"])
        patterns = [
            r"0 +\d+ms  ->  write     0x50  0x10        3  01 02 03",
            r"1-32 +\d+ms  <-  read      0x50  0x10           x32 busy",
            r"33 +\d+ms  <-  read      0x50  0x10        3  01 02 03",
            r"34 +\d+ms  <-  read16    0x54  0x0102      2  ff ff",
            r"35 +\d+ms  <-  read16    0x54  0x0000      1  ff",
            r"36 +\d+ms  ->  write16   0x54  0x0200      1  aa",
            r"37 +\d+ms  ->  isp-line  0x60  0x00      258  aux 0x0007  00 01 02 03 04 05 06 07"
            r" 08 09 0a 0b 0c 0d 0e 0f \.\.\.",
        ]
        self.assertEqual(len(lines), len(patterns) + 1, p.stdout)
        for line, pattern in zip(lines[1:], patterns):
            self.assertRegex(line, "^" + pattern + "$")

    def test_raw_shows_the_records_as_stored(self):
        log = self.path("bridge.log")
        self.assertEqual(sim("--log", log, "get", "0x20", "0", "+", "set", "0x20", "1", "2")
                         .returncode, 0)
        stored = self.read_file("bridge.log").decode("ascii")
        p = run("log", "--raw", log)
        self.assertOk(p, stored.replace("\r\n", "\n") + "\n")

    def test_windows_and_linux_line_breaks_read_alike(self):
        crlf = HEADER + b"\r\n" + WRITE_LINE + b"\r\n" + READ_LINE + b"\r\n" + WORD_LINE
        expected = [("command", 0, "W", "write", 0x50, 0x10, [0x01, 0xab]),
                    ("command", 1, "R", "read", 0x50, 0x20, [0x3c, 0x05]),
                    ("command", 2, "R", "read16", 0x54, 0x0001, [0xff])]
        # A log as written (CR LF), one whose line breaks were converted to LF on the way,
        # and one written by usbbridge.dll under Wine.
        sources = [self.write_file("crlf.log", crlf),
                   self.write_file("lf.log", crlf.replace(b"\r\n", b"\n")),
                   os.path.join(HERE, "data", "written-by-the-dll.log")]
        for source in sources:
            with self.subTest(source=os.path.basename(source)):
                p = run("log", "--json", source)
                self.assertOk(p)
                got = records(p)
                if source.endswith("dll.log"):
                    # dll_log.c beside it: a write, a read that meets the write cycle, a
                    # word read and write, an ISP line, a register read.
                    self.assertEqual([fields(r)[:6] for r in got if not r["resent"]], [
                        ("command", 0, "W", "write", 0x50, 0x10),
                        ("command", 33, "R", "read", 0x50, 0x10),
                        ("command", 34, "R", "read16", 0x54, 0x0102),
                        ("command", 35, "W", "write16", 0x54, 0x0200),
                        ("command", 36, "W", "isp-line", 0x60, 0),
                        ("command", 37, "R", "read", 0x20, 0x05)])
                    self.assertEqual(sum(r["resent"] for r in got), 32)
                    self.assertEqual(got[33]["data"], [1, 2, 3])
                else:
                    self.assertEqual([fields(r) for r in got], expected)

    def test_damaged_and_truncated_records(self):
        cases = [
            (b"xyz", "damaged", "the Index column 'xyz' is not a number"),
            (b"3        USC  0          W    0x50  0x10       ", "damaged",
             "the Com. column 'USC' is not USB"),
            (b"3        USB  x          W    0x50  0x10       ", "damaged",
             "the Delta Time column 'x' is not a number"),
            (b"3        USB  0          Q    0x50  0x10       ", "damaged",
             "the Type column 'Q' is not R or W"),
            (b"3        USB  0          W    0x5   0x10       ", "damaged",
             "the Slave column '0x5' is not a hex byte"),
            (b"3        USB  0          W    0x50  0x1g       ", "damaged",
             "the SubAddress column '0x1g' is not a hex byte"),
            (b"3        USB  0          W    0x50  0x10       0x01 0xZZ ", "damaged",
             "column 53: '0xZZ' is not a data byte"),
            (b"3        USB  0          W    0x50  0x10       0x01  0x02 ", "damaged",
             "column 54: more than one blank between data bytes"),
            (b"3        USB  0          W    0x50", "damaged",
             "the line ends after the Slave column"),
            (b"3        USB  0          W    ", "damaged", "column 31: the Slave column is missing"),
            (b"", "damaged", "an empty line"),
            (b"\x00\xff\x1b[2J\x07", "damaged", "the Index column"),
        ]
        for line, kind, problem in cases:
            with self.subTest(line=line):
                log = self.write_file("bad.log", HEADER + b"\r\n" + WRITE_LINE + b"\r\n" + line +
                                      b"\r\n" + READ_LINE)
                p = run("log", "--json", log)
                self.assertOk(p)
                got = records(p)
                self.assertEqual([r["kind"] for r in got], ["command", kind, "command"])
                self.assertIn(problem, got[1]["problem"])
                self.assertEqual(got[1]["line"], 3)
                self.assertEqual(got[2]["data"], [0x3c, 0x05])
                p = run("log", log)
                self.assertOk(p)
                self.assertRegex(p.stdout.splitlines()[2], r"^line 3     damaged: ")
                self.assertNotIn("\x1b", p.stdout)
        # A file cut inside its last record: inside the data, or inside the columns.
        for tail, data, kind in ((b"0x01 0x0", [1], "command"), (b"0x01 0xab", [1, 0xab], "command"),
                                 (b"", [], "command")):
            with self.subTest(tail=tail):
                log = self.write_file("cut.log", HEADER + b"\r\n" + WRITE_LINE[:47] + tail)
                got = records(run("log", "--json", log))
                self.assertEqual([(r["kind"], r["data"], r["truncated"]) for r in got],
                                 [(kind, data, tail != b"")])
        log = self.write_file("cut.log", HEADER + b"\r\n" + WRITE_LINE[:20])
        got = records(run("log", "--json", log))
        self.assertEqual([(r["kind"], r["problem"]) for r in got],
                         [("damaged", "truncated: the file ends inside the record")])
        p = run("log", self.write_file("cut.log", HEADER + b"\r\n" + WRITE_LINE[:51]))
        self.assertOk(p)
        self.assertTrue(p.stdout.splitlines()[1].endswith("01 (truncated)"), p.stdout)

    def test_file_cut_inside_a_column(self):
        # Cut inside a value, after the first byte of a two-byte sub-address, or inside
        # the sub-address's fill: truncated, never a complete record of other fields.
        cut = "truncated: the file ends inside the record"
        cases = [
            (HEADER + b"\r\n" + WRITE_LINE[:11], ("damaged", cut)),
            (HEADER + b"\r\n" + WRITE_LINE[:32], ("damaged", cut)),
            (HEADER + b"\r\n" + b"-", ("damaged", cut)),
            (HEADER + b"\r\n" + WORD_LINE[:41], ("damaged", cut)),
            (HEADER + b"\r\n" + WORD_LINE[:46], ("command", "read16", 0x0001, [], True)),
            (HEADER + b"\r\n" + WRITE_LINE[:43], ("command", "write", 0x10, [], True)),
            (HEADER + b"\r\n" + WRITE_LINE[:47], ("command", "write", 0x10, [], False)),
            (HEADER + b"0", ("reply", [], True)),
        ]
        for data, want in cases:
            with self.subTest(data=data[len(HEADER):]):
                got = records(run("log", "--json", self.write_file("cut.log", data)))
                self.assertEqual(len(got), 1)
                r = got[0]
                if r["kind"] == "damaged":
                    self.assertEqual(("damaged", r["problem"]), want)
                elif r["kind"] == "reply":
                    self.assertEqual(("reply", r["data"], r["truncated"]), want)
                else:
                    self.assertEqual(("command", r["command"], r["subaddress"], r["data"],
                                      r["truncated"]), want)

    def test_reply_data_with_no_command_line(self):
        # The first record of a new file can be a reply: its data follows the header.
        log = self.write_file("reply.log", HEADER + b"0x3c 0x05 \r\n" + WRITE_LINE)
        got = records(run("log", "--json", log))
        self.assertEqual([(r["kind"], r["data"], r["line"]) for r in got],
                         [("reply", [0x3c, 0x05], 1), ("command", [0x01, 0xab], 2)])

    def test_files_that_are_not_logs(self):
        os.mkdir(self.path("folder"))
        binary = self.write_file("binary.bin", bytes(range(256)) * 4)
        text = self.write_file("notes.txt", b"Index of my notes\n")
        prefix = self.write_file("short.log", HEADER[:10])
        long_line = self.write_file("long.log", HEADER + b"\r\n" + b"0x00 " * (1 << 20))
        # (file, message, lines on stdout: the column header once the file is a log's)
        cases = [
            (self.path("missing.log"), "cannot open '{}': No such file or directory", 0),
            (self.path("folder"), "cannot read '{}': Is a directory", 0),
            (binary, "'{}' is not a transaction log: it does not start with the header line", 0),
            (text, "'{}' is not a transaction log", 0),
            (prefix, "'{}' is not a transaction log", 0),
            (long_line, "'{}': line 2 is longer than 4 MiB: not a transaction log", 1),
        ]
        for path, message, shown in cases:
            with self.subTest(path=os.path.basename(path)):
                p = run("log", path)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(message.format(path), p.stderr)
                self.assertEqual(p.stderr.count("\n"), 1, p.stderr)
                self.assertEqual(len(p.stdout.splitlines()), shown, p.stdout)
        empty = self.write_file("empty.log", b"")
        p = run("log", "--json", empty)
        self.assertOk(p, "")
        p = run("log", self.write_file("header.log", HEADER))
        self.assertOk(p)
        self.assertEqual(len(p.stdout.splitlines()), 1)


class HostileLogTests(ToolCase):
    """Files made to attack the reader: nothing of their text acts on a terminal, no
    message grows without bound, and a busy run of any length is counted, not held."""

    def assertSafe(self, out, max_line):
        self.assertEqual(sorted({c for c in out if not (0x20 <= c < 0x7F or c == 0x0A)}), [])
        self.assertLessEqual(max(len(line) for line in out.split(b"\n")), max_line)

    def assertJsonSafe(self, out, data):
        # Controls escaped (also DEL and the C1 controls), each object whole; a
        # damaged line keeps its text.
        self.assertEqual(sorted({c for c in out if c < 0x20 and c != 0x0A or c == 0x7F}), [])
        self.assertNotRegex(out, rb"\xc2[\x80-\x9f]")
        lines = data.replace(b"\r\n", b"\n").split(b"\n")
        for line in out.decode().splitlines():
            o = json.loads(line)
            if o["kind"] == "damaged" and o["line"] > 1:
                self.assertEqual(o["text"], lines[o["line"] - 1].decode("utf-8", "replace"))

    def check_text(self, out, shown):
        lines = out.decode("ascii").splitlines()
        body = [line for line in lines[1:] if not line.startswith("1 ")]
        self.assertEqual(len(body), len(shown), lines[:4])
        for line, pattern in zip(body, shown):
            self.assertRegex(line, "^" + pattern)

    def test_hostile_files(self):
        for name, data, shown in hostile_logs():
            with self.subTest(name=name):
                log = self.write_file("hostile.log", data)
                p = subprocess.run([TOOL, "log", log], capture_output=True, timeout=HANG_GUARD)
                self.assertEqual((p.returncode, p.stderr), (0, b""))
                self.assertSafe(p.stdout, 512)
                self.check_text(p.stdout, shown)
                p = subprocess.run([TOOL, "log", "--json", log], capture_output=True,
                                   timeout=HANG_GUARD)
                self.assertEqual((p.returncode, p.stderr), (0, b""))
                self.assertJsonSafe(p.stdout, data)
                p = subprocess.run([TOOL, "log", "--raw", log], capture_output=True,
                                   timeout=HANG_GUARD)
                self.assertEqual(p.returncode, 0)
                self.assertSafe(p.stdout, 4 * len(data))

    def test_hostile_files_followed(self):
        # Appended to a followed file, then a last record that shows all came through.
        end = b"\r\n7        USB  0          W    0x51  0x10       0x01 "
        for name, data, shown in hostile_logs():
            for mode in ("--quiet", "--json"):
                with self.subTest(name=name, mode=mode):
                    log = self.write_file("hostile.log", HEADER)
                    reader = subprocess.Popen([TOOL, "log", "-f", mode, log],
                                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    out = b""
                    try:
                        with open(log, "ab") as f:
                            f.write(data[len(HEADER):] + end)
                        while not re.search(rb"0x51|\"slave\":81", out[-65536:]):
                            ready, _, _ = select.select([reader.stdout], [], [], HANG_GUARD)
                            chunk = os.read(reader.stdout.fileno(), 1 << 20) if ready else b""
                            self.assertTrue(chunk, out[-200:])
                            out += chunk
                    finally:
                        reader.send_signal(signal.SIGINT)
                        rest, errors = reader.communicate(timeout=HANG_GUARD)
                    out += rest
                    self.assertEqual(errors, b"")
                    if mode == "--json":
                        self.assertJsonSafe(out, data + end)
                    else:
                        self.assertSafe(out, 512)
                        self.check_text(out.rsplit(b"\n", 2)[0], shown)

    def test_a_busy_run_of_any_length_in_constant_memory(self):
        # A file that is one run of 700 000 resent reads (some 40 MB): decoded, its
        # peak memory stays near that of --raw, which holds nothing.
        log = self.path("busy.log")
        with open(log, "wb") as f:
            f.write(HEADER)
            for start in range(0, 700000, 10000):
                f.write(b"".join(resent_read(i) for i in range(start, start + 10000)))
        peaks = {}
        for mode in ("--raw", "--quiet"):
            probe = ("import resource, subprocess, sys\n"
                     "subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)\n"
                     "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
            p = subprocess.run([sys.executable, "-c", probe, TOOL, "log", mode, log],
                               capture_output=True, text=True, timeout=HANG_GUARD * 4)
            self.assertEqual(p.returncode, 0, p.stderr)
            peaks[mode] = int(p.stdout)  # KiB
        self.assertLess(peaks["--quiet"], 2 * peaks["--raw"] + 16 * 1024, peaks)
        p = run("log", log)
        self.assertOk(p)
        self.assertRegex(p.stdout.splitlines()[1], r"^0-699998 +0ms .* x699999 busy$")


class LogFollowTests(ToolCase):
    """--follow: records appear as the file grows, also when it starts over."""

    def read_until(self, reader, pattern, got):
        deadline = time.monotonic() + HANG_GUARD
        while not re.search(pattern, got[0]):
            left = deadline - time.monotonic()
            ready, _, _ = select.select([reader.stdout, reader.stderr], [], [], max(left, 0))
            if not ready:
                raise AssertionError(f"no {pattern!r} in: {got[0]!r}")
            for stream in ready:
                chunk = os.read(stream.fileno(), 65536).decode("latin-1")
                if not chunk:
                    raise AssertionError(f"the reader ended early: {got[0]!r}")
                got[0] += chunk

    def test_follow_a_growing_file(self):
        log = self.path("bridge.log")
        self.assertEqual(sim("--log", log, "get", "0x20", "1").returncode, 0)
        reader = subprocess.Popen([TOOL, "log", "--follow", "--json", log],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        got = [""]
        try:
            self.read_until(reader, r'"subaddress":1,', got)
            # Another run appends to the file while it is followed.
            self.assertEqual(sim("--log", log, "set", "0x20", "2", "0x99", "+",
                                 "get", "0x20", "3").returncode, 0)
            self.read_until(reader, r'"subaddress":3,', got)
            # Written by hand, in pieces: a record is shown once it is complete.
            with open(log, "ab") as f:
                f.write(b"\r\n7        USB  0          W    0x50  0x")
                f.flush()
                time.sleep(0.5)
                f.write(b"10       0x01 \r\n")
                f.flush()
            self.read_until(reader, r'"index":7,', got)
            # The file starts over (rotated or cut): it is read again from its start.
            with open(log, "wb") as f:
                f.write(HEADER + b"\r\n" + WRITE_LINE)
            self.read_until(reader, r"was truncated; reading it again", got)
            self.read_until(reader, r'"data":\[1,171\]', got)
        finally:
            reader.send_signal(signal.SIGINT)
            reader.communicate(timeout=HANG_GUARD)
        self.assertEqual(followed(got[0]),
                         [("command", 0, 1, [0]), ("command", 0, 2, [0x99]),
                          ("command", 1, 3, [0]), ("command", 7, 0x10, [1]),
                          ("command", 0, 0x10, [1, 0xab])])

    def test_follow_a_fifo_that_runs_write_one_after_another(self):
        """A FIFO as the log (mkfifo F; usbbridge log --follow F): each run's records
        come through, the first with the header, every later run with a header of its
        own behind the last record, which is no damaged line."""
        fifo = self.path("live")
        os.mkfifo(fifo)
        reader = subprocess.Popen([TOOL, "log", "--follow", "--json", fifo],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        got = [""]
        try:
            for n, step in enumerate((["get", "0x20", "1"], ["read", "-2", "0x54", "0x0100", "2"],
                                      ["get", "0x20", "3"])):
                deadline = time.monotonic() + HANG_GUARD
                while True:  # the reader has the FIFO open once a writer's open succeeds
                    p = sim("--log", fifo, *step)
                    if p.returncode == 0 or time.monotonic() > deadline:
                        break
                    time.sleep(0.05)
                self.assertEqual(p.returncode, 0, p.stderr)
                # Each run's record is shown before the next run writes behind it.
                self.read_until(reader, (r'"subaddress":1,', r'"subaddress":256,',
                                         r'"subaddress":3,')[n], got)
        finally:
            reader.send_signal(signal.SIGINT)
            reader.communicate(timeout=HANG_GUARD)
        self.assertEqual(followed(got[0]),
                         [("command", 0, 1, [0]), ("command", 0, 0x100, [0xff, 0xff]),
                          ("command", 0, 3, [0])])

    def test_follow_the_name(self):
        """As tail -F: rotation by rename, deletion and a new file, truncation, and a
        rewrite that grows past the old size between two looks; each noted once, no
        record lost or shown twice."""
        def line(i):
            return b"\r\n" + str(i).encode().ljust(9) + b"USB  0          W    0x50  0x10       0x01 "

        log = self.path("bridge.log")
        replaced = "was replaced by another file; reading that from its start"
        truncated = "was truncated; reading it again from its start"

        def renamed(wait):
            with open(log, "ab") as f:
                f.write(line(1))  # not read yet: read from the old file before the new one
            new = self.write_file("new.log", HEADER + line(5))
            os.link(log, log + ".1")
            os.rename(new, log)

        def deleted(wait):
            with open(log, "ab") as f:
                f.write(line(1))
            os.unlink(log)
            wait("is gone")
            self.write_file("bridge.log", HEADER + line(5))

        def cut(wait):
            with open(log, "ab") as f:
                f.write(line(1))
            wait('"index":1,')
            self.write_file("bridge.log", HEADER)
            wait(truncated)
            with open(log, "ab") as f:
                f.write(line(5))

        def rewritten(wait):
            # Within one look: the same file, now longer than before.
            self.write_file("bridge.log", HEADER + line(5) + line(6) + line(7))

        cases = [
            (renamed, [0, 1, 5], [replaced]),
            (deleted, [0, 1, 5], ["is gone (renamed or deleted); waiting for a file of that name",
                                  "is there again; reading it from its start"]),
            (cut, [0, 1, 5], [truncated]),
            (rewritten, [0, 5, 6, 7], [truncated]),
        ]
        for action, indexes, notes in cases:
            with self.subTest(action=action.__name__):
                for old in (log, log + ".1"):
                    if os.path.exists(old):
                        os.unlink(old)
                self.write_file("bridge.log", HEADER + line(0))
                reader = subprocess.Popen([TOOL, "log", "--follow", "--json", log],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                got = {reader.stdout: b"", reader.stderr: b""}

                def wait(text):
                    deadline = time.monotonic() + HANG_GUARD
                    while text.encode() not in got[reader.stdout] + got[reader.stderr]:
                        left = max(deadline - time.monotonic(), 0)
                        ready, _, _ = select.select(list(got), [], [], left)
                        self.assertTrue(ready, f"no {text!r} in {got}")
                        for stream in ready:
                            chunk = os.read(stream.fileno(), 65536)
                            self.assertTrue(chunk, f"the reader ended: {got}")
                            got[stream] += chunk

                try:
                    wait('"index":0,')
                    action(wait)
                    wait(f'"index":{indexes[-1]},')
                    time.sleep(0.5)  # time to show a record twice, or a note again
                finally:
                    reader.send_signal(signal.SIGINT)
                    out, err = reader.communicate(timeout=HANG_GUARD)
                out = got[reader.stdout] + out
                err = got[reader.stderr] + err
                self.assertEqual([json.loads(o)["index"] for o in out.splitlines()], indexes)
                self.assertEqual(err.decode().splitlines(),
                                 [f"usbbridge log: '{log}' {note}" for note in notes])

    def test_follow_raw_and_text(self):
        for mode, shown in (("--raw", WRITE_LINE.decode()),
                            ("--quiet", r"0 +16ms  ->  write     0x50  0x10        2  01 ab")):
            with self.subTest(mode=mode):
                log = self.write_file("bridge.log", HEADER)
                reader = subprocess.Popen([TOOL, "log", "-f", mode, log],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                got = [""]
                try:
                    with open(log, "ab") as f:
                        f.write(b"\r\n" + WRITE_LINE)
                    self.read_until(reader, re.escape(shown) if mode == "--raw" else shown, got)
                finally:
                    reader.send_signal(signal.SIGINT)
                    reader.communicate(timeout=HANG_GUARD)


# Each read kind: the read's own words, and a write that makes the EEPROM busy.
READ_KINDS = {
    "8-bit": (["read", "0x50", "0"], ["write", "0x50", "0"]),
    "16-bit": (["read", "0x54", "0", "-2"], ["write", "0x54", "0", "-2"]),
    "successive": (["read", "0x54", "0", "--successive"], ["write", "0x54", "0", "-2"]),
}
SIZES = (1, 511, 512, 513, 1024, 1025, 1536)


@unittest.skipUnless(shutil.which("tshark"), "needs tshark")
class LogChunksTests(ToolCase):
    """A long read's chunks and the frames sent again after busy replies, told apart
    alike by the text, --json, --follow and --pcap: on every read kind, at sizes around
    the chunk limit, on a blank part (every chunk the same bytes), on written bytes,
    and right after a write (busy replies first)."""

    def scenario(self, kind, size, case):
        read, write = READ_KINDS[kind]
        log, capture = self.path("%s-%d-%s.log" % (kind, size, case)), self.path("live.pcapng")
        steps = []
        if case != "blank":
            steps += write + ["--hex", "5a a5 01 02 03", "-y", "+"]
        if case == "written":
            steps += read[:2] + ["7", "1"] + read[3:] + ["+"]  # waits out the write cycle
        p = run("-q", "--simulate", "--simulate-clock", "frames", "--log", log,
                "--capture", capture, *steps, *read, str(size), "--json")
        self.assertEqual(p.returncode, 0, p.stderr)
        data = json.loads(p.stdout.splitlines()[-1])["data"]
        return log, capture, data

    def test_chunks_and_busy_replies(self):
        combined = b""
        for kind, size, case in itertools.product(READ_KINDS, SIZES,
                                                  ("blank", "written", "busy")):
            with self.subTest(kind=kind, size=size, case=case):
                log, capture, data = self.scenario(kind, size, case)
                p = run("log", "--json", log)
                self.assertOk(p)
                objects = records(p)
                command = objects[self.last_command_start(objects, size):]
                answered = [r for r in command if not r["resent"]]
                busy = [r for r in command if r["resent"]]
                self.assertEqual(len(answered), size // 512 + 1, [len(r["data"]) for r in command])
                self.assertEqual(sum((r["data"] for r in answered), []), data)
                if case == "busy":
                    self.assertGreater(len(busy), 0)
                    self.assertTrue(all(r["resent"] for r in command[:len(busy)]))
                else:
                    self.assertEqual(busy, [])
                # Text: the busy replies as one line, then each chunk with its bytes.
                p = run("log", log)
                self.assertOk(p)
                lines = p.stdout.splitlines()
                shown = [int(line.split()[6]) for line in lines[-len(answered):]]
                self.assertEqual(shown, [len(r["data"]) for r in answered])
                if busy:
                    self.assertRegex(lines[-len(answered) - 1], r" x%d busy$" % len(busy))
                # The capture converted from the log: the live capture's messages.
                converted = self.path("log.pcapng")
                p = run("log", log, "--pcap", converted)
                self.assertOk(p)
                self.assertEqual([q[1:4] for q in tshark(converted)],
                                 [q[1:4] for q in tshark(capture)])
                with open(log, "rb") as f:
                    content = f.read()
                combined += content if not combined else content[len(HEADER):]
        # Followed, the runs one after another in one file read alike.
        log = self.write_file("all.log", combined)
        self.assertEqual(self.follow_all(log), run("log", "--json", log).stdout)

    @staticmethod
    def last_command_start(objects, size):
        """Where the read command of size bytes begins: its chunks and busy lines are the
        last records, all of its one frame header."""
        n = len(objects)
        i = n - 1
        while i > 0 and objects[i - 1].get("type") == "R" and \
                objects[i - 1].get("slave") == objects[-1].get("slave") and \
                objects[i - 1].get("subaddress") == objects[-1].get("subaddress") and \
                objects[i - 1].get("index") == objects[i].get("index") - 1 and \
                len(objects[i - 1]["data"]) in (512, size % 512):
            i -= 1
        return i

    def follow_all(self, log):
        reader = subprocess.Popen([TOOL, "log", "-f", "--json", log], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        out = b""
        expected = run("log", "--json", log).stdout_bytes
        try:
            deadline = time.monotonic() + HANG_GUARD * 4
            while len(out) < len(expected) and time.monotonic() < deadline:
                ready, _, _ = select.select([reader.stdout], [], [], HANG_GUARD)
                chunk = os.read(reader.stdout.fileno(), 1 << 20) if ready else b""
                if not chunk:
                    break
                out += chunk
        finally:
            reader.send_signal(signal.SIGINT)
            rest, _ = reader.communicate(timeout=HANG_GUARD)
        return (out + rest).decode("latin-1")


CUT_MARK = b" !cut: a write to this log failed"


class LogCutTests(ToolCase):
    """A record cut by a failed write (a full disk): the library marks it, the reader
    shows it cut, and the run that logged it says so and fails."""

    def test_a_marked_record_reads_as_cut(self):
        cut_data = READ_LINE[:-4] + CUT_MARK            # inside the data
        cut_columns = READ_LINE[:20] + CUT_MARK         # inside the columns
        log = self.write_file("cut.log", HEADER + b"\r\n" + WRITE_LINE + b"\r\n" + cut_data +
                              b"\r\n" + cut_columns + b"\r\n" + WORD_LINE)
        p = run("log", log)
        self.assertOk(p)
        lines = p.stdout.splitlines()
        self.assertRegex(lines[2], r"^1 +0ms  <-  read .* 1  3c \(cut: a write to the log failed\)$")
        self.assertRegex(lines[3], r"^line 4 +damaged: cut: a write to the log failed inside the "
                                   r"record, and records after it may be lost: ")
        self.assertRegex(lines[4], r"^2 +3ms  <-  read16 .* 1  ff$")
        objects = records(run("log", "--json", log))
        self.assertEqual([(o["kind"], o["truncated"] if "truncated" in o else None,
                           o.get("write_failed", False)) for o in objects],
                         [("command", False, False), ("command", True, True),
                          ("damaged", None, True), ("command", False, False)])

    def test_a_run_whose_log_fills_the_disk_fails(self):
        # The file system takes so many bytes of the log (RLIMIT_FSIZE stands in for a
        # full disk: writes past it fail with EFBIG).
        for limit in (300, 302, 400):
            with self.subTest(limit=limit):
                log = self.path("full-%d.log" % limit)

                def full():
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
                    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

                p = subprocess.run([TOOL, "--simulate", "--log", log, "read", "0x54", "0", "600",
                                    "-2", "-o", os.devnull, "+", "read", "0x50", "0", "4"],
                                   preexec_fn=full, capture_output=True, text=True,
                                   timeout=HANG_GUARD)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertIn("0000: ff ff ff ff", p.stdout)  # the reads themselves went on
                self.assertIn("usbbridge: the log file '%s' lost records of this run: a write "
                              "to it failed (a full disk?)" % log, p.stderr)
                self.assertEqual(os.path.getsize(log), limit)
                objects = records(run("log", "--json", log))
                self.assertEqual([(o["truncated"], o.get("write_failed")) for o in objects],
                                 [(True, True)])
        # A run whose writes all went through says nothing.
        p = run("--simulate", "--log", self.path("whole.log"), "read", "0x54", "0", "600", "-2",
                "-o", os.devnull)
        self.assertOk(p)
        self.assertEqual(p.stderr, "")


def tshark_times(path):
    """The timestamps (ns since 1970) of a capture's packets, as tshark reads them."""
    p = subprocess.run(["tshark", "-r", path, "-T", "fields", "-e", "frame.time_epoch"],
                       capture_output=True, text=True, timeout=HANG_GUARD)
    if p.returncode != 0:
        raise AssertionError("tshark -r %s: %s" % (path, p.stderr))
    times = []
    for line in p.stdout.split():
        seconds, _, fraction = line.partition(".")
        times.append(int(seconds) * 10**9 + int(fraction.ljust(9, "0")[:9]))
    return times


@unittest.skipUnless(shutil.which("tshark"), "needs tshark")
class LogPcapTests(ToolCase):
    """usbbridge log --pcap: where the capture goes, and its clock."""

    def a_log(self):
        return self.write_file("a.log", HEADER + b"\r\n" + WRITE_LINE + b"\r\n" + READ_LINE)

    def test_the_input_is_never_the_output(self):
        log = self.a_log()
        os.link(log, self.path("hard.log"))
        for out in (log, self.path("hard.log")):
            with self.subTest(out=out):
                p = run("log", log, "--pcap", out)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn("cannot write the capture '%s': it is the file being read" % out,
                              p.stderr)
                with open(log, "rb") as f:
                    self.assertEqual(f.read(), HEADER + b"\r\n" + WRITE_LINE + b"\r\n" +
                                     READ_LINE)
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.log", "hard.log"])

    def test_an_existing_capture_is_replaced_only_by_a_whole_one(self):
        out = self.write_file("out.pcapng", b"keep")
        os.chmod(out, 0o640)
        not_a_log = self.write_file("other.txt", b"no log\r\n")
        p = run("log", not_a_log, "--pcap", out)
        self.assertEqual(p.returncode, 2)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"keep")
        p = run("log", self.a_log(), "--pcap", out)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(len(tshark_times(out)), 3)  # the write, the read's two messages
        self.assertEqual(os.stat(out).st_mode & 0o777, 0o640)
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.log", "other.txt", "out.pcapng"])

    def test_a_fifo_without_a_reader(self):
        # As the tool's --capture: a note, a wait of 60 s at most, then a refusal.
        fifo = self.path("live")
        os.mkfifo(fifo)
        log = self.a_log()
        started = time.monotonic()
        p = subprocess.run([TOOL, "log", log, "--pcap", fifo], capture_output=True, text=True,
                           timeout=HANG_GUARD * 3)
        self.assertEqual(p.returncode, 2)
        self.assertGreaterEqual(time.monotonic() - started, 60)
        self.assertIn("usbbridge log: waiting at most 60 s for the FIFO's reader (start it: "
                      "tshark -r '%s')" % fifo, p.stderr)
        self.assertIn("cannot write the capture '%s': no reader opened the FIFO within 60 s"
                      % fifo, p.stderr)
        # A reader that comes while the tool waits gets the whole capture.
        tool = subprocess.Popen([TOOL, "log", log, "--pcap", fifo], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(tool.kill)
        self.assertIn("waiting at most 60 s", tool.stderr.readline())
        copy = self.path("copy.pcapng")
        with open(fifo, "rb") as f, open(copy, "wb") as g:
            g.write(f.read())
        tool.communicate(timeout=HANG_GUARD)
        self.assertEqual(tool.returncode, 0)
        self.assertEqual(len(tshark_times(copy)), 3)

    def test_the_clock_never_runs_backwards(self):
        # 6000 records of 2^32 - 1 ms each: past the 64-bit nanoseconds after some 4296.
        lines = [b"\r\n" + str(i).encode().ljust(9) + b"USB  4294967295 W    0x50  0x10       " +
                 b"0x%02x " % (i & 0xFF) for i in range(6000)]
        log = self.write_file("long.log", HEADER + b"".join(lines))
        out = self.path("long.pcapng")
        p = run("log", log, "--pcap", out)
        self.assertEqual(p.returncode, 0, p.stderr)
        times = tshark_times(out)
        self.assertEqual(len(times), 6000)
        self.assertEqual(times, sorted(times))
        self.assertEqual(times[0], 0)
        self.assertGreater(times[-1], times[4000])


if __name__ == "__main__":
    unittest.main()
