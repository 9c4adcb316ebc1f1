"""What usbbridge scan puts on a simulated board's bus in each mode, read back from the
capture by tshark."""
import os
import shutil
import tempfile
import unittest

from test_capture import NO_ACK, tshark
from tool_support import ToolCase, run, sim

READ, WRITE = "0x00000001", "0x00000000"
NO_ACK_READ = "0x00010001"
# The default board's devices and the first byte each reads where its counter stands.
PRESENT = {0x20: "00", 0x50: "ff", 0x54: "ff", 0x60: "00"}


@unittest.skipUnless(shutil.which("tshark"), "needs tshark")
class ScanProbeTests(ToolCase):
    def setUp(self):
        super().setUp()
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def bus(self, *steps):
        """(address, flags, data) of each message the run's steps put on board 0's bus."""
        capture = os.path.join(self.folder, "bus.pcapng")
        p = run("-q", "--simulate", "--simulate-clock", "frames", "--capture", capture, *steps)
        self.assertEqual(p.returncode, 0, p.stderr)
        return [packet[1:4] for packet in tshark(capture)]

    def test_each_mode_sends_what_its_help_says(self):
        # 0x4f and 0x51: nobody; 0x50: a 24c02 erased to 0xff.
        read_probes = [("0x4f", NO_ACK_READ, "9f"), ("0x50", READ, "a1ff"),
                       ("0x51", NO_ACK_READ, "a3")]
        cases = [
            (["scan", "-r", "0x4f-0x51"], read_probes),
            (["scan", "--mode", "read", "-r", "0x4f-0x51"], read_probes),
            (["scan", "--mode", "auto", "--all"],
             [("0x%02x" % a, READ, "%02x%s" % (a << 1 | 1, PRESENT[a])) if a in PRESENT else
              ("0x%02x" % a, NO_ACK_READ, "%02x" % (a << 1 | 1)) for a in range(0x80)]),
            # The quick write: the address alone.
            (["scan", "--mode", "quick", "-r", "0x4f-0x51"],
             [("0x4f", NO_ACK, "9e"), ("0x50", WRITE, "a0"), ("0x51", NO_ACK, "a2")]),
            # The old probe: the sub-address written, then the read.
            (["scan", "--mode", "register", "--sub", "7", "-r", "0x50-0x51"],
             [("0x50", WRITE, "a007"), ("0x50", READ, "a1ff"), ("0x51", NO_ACK, "a2")]),
        ]
        for steps, expected in cases:
            with self.subTest(steps=steps):
                self.assertEqual(self.bus(*steps), expected)

    def test_the_read_probe_reads_on_where_the_counter_stands(self):
        # The read leaves the 24c02's counter at 0x02: the probe reads 0x33 from there
        # and writes nothing, so the next read without a sub-address goes on at 0x03.
        messages = self.bus("write", "-y", "0x50", "0", "0x11", "0x22", "0x33", "0x44",
                            "+", "read", "0x50", "1", "1",
                            "+", "scan", "-r", "0x50-0x50", "+", "scan", "-r", "0x50-0x50")
        self.assertEqual(messages[-2:], [("0x50", READ, "a133"), ("0x50", READ, "a144")])

    def test_bad_modes_are_refused(self):
        cases = [
            (["scan", "--sub", "3"],
             "usbbridge scan: --sub is the register that --mode register reads; a read probe "
             "sends no sub-address\n"),
            (["scan", "--mode", "i2c"],
             "usbbridge scan: --mode: 'i2c' is none of auto, read, quick, register\n"),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                self.assertFails(sim(*args), 2, words + "Try 'usbbridge scan --help'.\n")

    def test_json_names_the_probe(self):
        p = sim("--json", "scan", "--mode", "register", "-r", "0x20-0x21", "+",
                "--json", "scan", "--mode", "read", "-r", "0x20-0x21")
        self.assertOk(p)
        self.assertEqual(p.stdout.splitlines(), [
            '{"ok":true,"board":0,"first":32,"last":33,"mode":"register","probe":"register",'
            '"found":[32],"failed":[]}',
            '{"ok":true,"board":0,"first":32,"last":33,"mode":"read","probe":"read",'
            '"found":[32],"failed":[]}'])


if __name__ == "__main__":
    unittest.main()
