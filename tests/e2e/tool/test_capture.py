"""Bus captures read back by Debian's tshark: usbbridge --simulate --capture, a live
FIFO, a reader that stops reading, and usbbridge log --pcap of the same run."""
import itertools
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from tool_support import HANG_GUARD, LOG_HEADER, TOOL, run

USBBRIDGED = os.environ.get("USBBRIDGED", "usbbridged")
FIELDS = ["frame.interface_name", "i2c.addr", "i2c.flags", "data", "frame.comment"]
NO_ACK, BUSY = "0x00010000", "0x00020000"


def tshark(path, fields=FIELDS):
    """The packets of a capture file (or FIFO) as tuples of the fields."""
    p = subprocess.run(["tshark", "-r", path, "-T", "fields", "-E", "separator=|",
                        *itertools.chain.from_iterable(("-e", f) for f in fields)],
                       capture_output=True, text=True, timeout=HANG_GUARD)
    if p.returncode != 0:
        raise AssertionError("tshark -r %s: %s" % (path, p.stderr))
    return [tuple(line.split("|")) for line in p.stdout.splitlines()]


def collapsed(packets):
    """(interface, address, flags, data) with each run of equal packets as one, counted."""
    return [(key, len(list(group))) for key, group in itertools.groupby(p[:4] for p in packets)]


@unittest.skipUnless(shutil.which("tshark"), "needs tshark")
class CaptureTests(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def path(self, name):
        return os.path.join(self.folder, name)

    def test_a_run_as_tshark_decodes_it_and_its_log_converted(self):
        capture, log = self.path("run.pcapng"), self.path("run.log")
        p = run("-q", "--simulate=default;regs:0x21", "--simulate-clock", "frames",
                "--capture", capture, "--log", log,
                "read", "0x20", "0x05", "2",
                "+", "write", "0x50", "0x06", "--hex", "00 01 02 03 04 05 06 07 08 09 0a 0b",
                "--part", "24c02", "-y",
                "+", "--board", "1", "write", "0x21", "0x00", "7",
                "+", "--board", "1", "read", "0x21", "0", "1")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertRegex(p.stderr, r"usbbridge: capture .*run\.pcapng: \d+ packet\(s\) "
                                   r"written, 0 dropped\n")
        live = tshark(capture)
        runs = collapsed(live)
        busy = [n for (_, _, flags, _), n in runs if flags == BUSY]
        self.assertEqual(len(busy), 3)  # each page write's cycle, polled through
        self.assertEqual([key for key, _ in runs], [
            # A register read: the sub-address written, then (repeated start) the read.
            ("SIM0001", "0x20", "0x00000000", "4005"),
            ("SIM0001", "0x20", "0x00000001", "410000"),
            # A write across pages: one message per page, the part busy after each.
            ("SIM0001", "0x50", "0x00000000", "a0060001"),
            ("SIM0001", "0x50", BUSY, "a0"),
            ("SIM0001", "0x50", "0x00000000", "a0080203040506070809"),
            ("SIM0001", "0x50", BUSY, "a0"),
            ("SIM0001", "0x50", "0x00000000", "a0100a0b"),
            ("SIM0001", "0x50", BUSY, "a0"),
            ("SIM0001", "0x50", "0x00000000", "a006"),
            ("SIM0001", "0x50", "0x00000001", "a100"),
            # The second board: an interface of its own.
            ("SIM0002", "0x21", "0x00000000", "420007"),
            ("SIM0002", "0x21", "0x00000000", "4200"),
            ("SIM0002", "0x21", "0x00000001", "4307"),
        ])
        for packet in live:
            if packet[2] == BUSY:
                self.assertIn("write cycle", packet[4])

        # The log of the same run: the same messages, each marked as reconstructed.
        converted = self.path("log.pcapng")
        p = run("log", log, "--pcap", converted)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertRegex(p.stdout, r"^.*log\.pcapng: \d+ record\(s\) as %d I2C message\(s\)\n$"
                         % len(live))
        from_log = tshark(converted)
        self.assertEqual([q[1:4] for q in from_log], [q[1:4] for q in live])
        for packet in from_log:
            self.assertEqual(packet[0], "log")
            self.assertIn("reconstructed from the transaction log, line ", packet[4])
        # One rule for bus numbers: the first board is I2C-1 live, and a log (which names no
        # board) is on bus 1 too.
        live_buses = [(q[0], q[1]) for q in tshark(capture, ["frame.interface_name", "i2c.bus"])]
        self.assertEqual(sorted(set(live_buses)), [("SIM0001", "1"), ("SIM0002", "2")])
        self.assertEqual(set(tshark(converted, ["i2c.bus"])), {("1",)})

    def test_not_acknowledged(self):
        capture = self.path("nack.pcapng")
        p = run("--simulate", "--capture", capture, "read", "0x33", "0", "1")
        self.assertEqual(p.returncode, 1)
        self.assertEqual(tshark(capture),
                         [("SIM0001", "0x33", NO_ACK, "66", "not acknowledged")])

    def test_windows_log_converts(self):
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data",
                              "written-by-the-dll.log")
        out = self.path("dll.pcapng")
        p = run("log", source, "--pcap", out)
        self.assertEqual(p.returncode, 0, p.stderr)
        packets = tshark(out)
        self.assertTrue(packets)
        self.assertTrue(all(q[1] and q[2] in ("0x00000000", "0x00000001", BUSY)
                            for q in packets), packets)

    def live_reader(self, fifo):
        reader = subprocess.Popen(["tshark", "-r", fifo, "-T", "fields", "-e", "i2c.addr",
                                   "-e", "data"], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(reader.kill)
        return reader

    def test_live_fifo_read_by_tshark(self):
        # The run waits for tshark to open the FIFO, however slowly tshark starts.
        fifo = self.path("live")
        os.mkfifo(fifo)
        reader = self.live_reader(fifo)
        p = run("--simulate", "--capture", fifo, "read", "0x54", "0x0100", "4", "-2")
        self.assertEqual(p.returncode, 0, p.stderr)
        out, _ = reader.communicate(timeout=HANG_GUARD)
        self.assertEqual(out, "0x54\ta80100\n0x54\ta9ffffffff\n")
        self.assertIn("2 packet(s) written, 0 dropped", p.stderr)

    def test_fifo_reader_that_starts_late_gets_every_packet(self):
        fifo = self.path("late")
        os.mkfifo(fifo)
        tool = subprocess.Popen([TOOL, "--simulate", "--capture", fifo, "read", "0x54",
                                 "0x0100", "4", "-2", "+", "read", "0x50", "0", "1"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(tool.kill)
        waiting = tool.stderr.readline()
        self.assertEqual(waiting, "usbbridge: capture %s: waiting at most 60 s for the FIFO's "
                                  "reader (start it: tshark -r '%s')\n" % (fifo, fifo))
        time.sleep(2)  # the reader starts late (not a synchronisation: the tool waits)
        reader = self.live_reader(fifo)
        out, _ = reader.communicate(timeout=HANG_GUARD)
        _, err = tool.communicate(timeout=HANG_GUARD)
        self.assertEqual(tool.returncode, 0, err)
        self.assertEqual(out, "0x54\ta80100\n0x54\ta9ffffffff\n0x50\ta000\n0x50\ta1ff\n")
        self.assertIn("4 packet(s) written, 0 dropped", err)

    def test_bad_capture_paths(self):
        target = self.path("target")
        with open(target, "w") as f:
            f.write("keep")
        os.symlink(target, self.path("link"))
        for path, reason in ((self.path("link"), "it is a symbolic link"),
                             (self.folder, "Is a directory"),
                             ("/dev/null", "it is not a regular file or a FIFO")):
            p = run("--simulate", "--capture", path, "scan")
            self.assertEqual(p.returncode, 2, p.stderr)
            self.assertIn("cannot write the capture '%s': %s" % (path, reason), p.stderr)
        with open(target) as f:
            self.assertEqual(f.read(), "keep")
        p = run("--capture", self.path("c.pcapng"), "scan")
        self.assertEqual(p.returncode, 2)
        self.assertIn("--capture is for boards of --simulate", p.stderr)
        log = self.path("a.log")
        with open(log, "w") as f:
            f.write(LOG_HEADER)
        p = run("log", log, "--pcap", self.path("link"))
        self.assertEqual(p.returncode, 2)
        self.assertIn("cannot write the capture '%s': it is a symbolic link" % self.path("link"),
                      p.stderr)
        # A file that is no log leaves no capture behind.
        p = run("log", target, "--pcap", self.path("none.pcapng"))
        self.assertEqual(p.returncode, 2)
        self.assertIn("is not a transaction log", p.stderr)
        self.assertFalse(os.path.exists(self.path("none.pcapng")))


@unittest.skipUnless(shutil.which("tshark"), "needs tshark")
class CaptureServiceTests(unittest.TestCase):
    """usbbridged --capture to a FIFO whose reader stops reading: the service goes on."""

    def test_stalled_reader(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        fifo = os.path.join(folder, "live")
        os.mkfifo(fifo)
        stalled = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # never read
        self.addCleanup(os.close, stalled)
        service = subprocess.Popen([USBBRIDGED, "--clock", "frames", "--capture", fifo],
                                   stderr=subprocess.PIPE, text=True)
        self.addCleanup(service.kill)
        deadline = time.monotonic() + HANG_GUARD
        while run("list").returncode != 0:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        # Far more than the capture's ring and the FIFO hold: every read still done.
        steps = ["read", "0x54", "0", "65535", "-2", "--format", "raw"]
        args = list(steps)
        for _ in range(29):
            args += ["+"] + steps
        p = run("-q", *args)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(len(p.stdout_bytes), 30 * 65535)
        status = subprocess.run([USBBRIDGED, "--admin", "status"], capture_output=True,
                                text=True, timeout=HANG_GUARD)
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertRegex(status.stdout, r"capture %s: \d+ packet\(s\) written, [1-9]\d* "
                                        r"dropped \(FIFO, reader connected\)" % fifo)
        service.terminate()
        _, err = service.communicate(timeout=HANG_GUARD)
        self.assertEqual(service.returncode, 0, err)
        self.assertRegex(err, r"usbbridged: capture %s: \d+ packet\(s\) written, [1-9]\d* "
                              r"dropped" % fifo)


if __name__ == "__main__":
    unittest.main()
