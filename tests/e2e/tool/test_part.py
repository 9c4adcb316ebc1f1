"""usbbridge write --part against the simulated EEPROMs, and --simulate-clock.

Runs as the ctest test e2e.tool.Part, in a network namespace of its own or under the
service-address lock, like test_tool.py.
"""
import os
import re
import subprocess
import unittest

TOOL = os.environ.get("USBBRIDGE_TOOL", "usbbridge")
HANG_GUARD = 60  # seconds; only a bound against hangs

# kind, size, page, two-byte sub-address
PARTS = [
    ("24c01", 128, 8, False), ("24c02", 256, 8, False), ("24c32", 4096, 32, True),
    ("24c64", 8192, 32, True), ("24c128", 16384, 64, True), ("24c256", 32768, 64, True),
    ("24c512", 65536, 128, True),
]


def run(*args):
    p = subprocess.run([TOOL, *args], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=HANG_GUARD)
    p.stdout_bytes = p.stdout
    p.stdout = p.stdout.decode("latin-1")
    p.stderr = p.stderr.decode("latin-1")
    return p


def pattern(n, seed):
    return bytes((seed * 31 + i * 7 + (i >> 3)) & 0xFF for i in range(n))


class PartTests(unittest.TestCase):
    def test_a_block_across_several_pages_lands_as_written(self):
        for kind, size, page, wide in PARTS:
            for strict in (False, True):
                with self.subTest(kind=kind, write_cycle="no_ack" if strict else "busy"):
                    spec = f"{kind}:0x50" + (",write_cycle=no_ack" if strict else "")
                    start = page + 3  # mid-page, so the block crosses four boundaries
                    data = pattern(3 * page + 5, page)
                    addr = ["-2"] if wide else []
                    p = run(f"--simulate={spec}", "write", "0x50", hex(start), "--part", kind,
                            "--hex", data.hex(), "--verify", "+",
                            "read", *addr, "0x50", hex(start - 2), str(len(data) + 4),
                            "--format", "raw")
                    self.assertEqual(p.returncode, 0, p.stderr)
                    head, image = p.stdout_bytes.split(b"\n", 1)
                    where = f"0x{start:04x}" if wide else f"0x{start:02x}"
                    self.assertEqual(head.decode(), f"wrote {len(data)} bytes to slave 0x50 at "
                                                    f"{where} on board 0, verified")
                    self.assertEqual(image, b"\xff\xff" + data + b"\xff\xff")

    def test_a_plain_write_rolls_over_within_the_page(self):
        # 12 bytes from 0x10 of a 24c02 (8-byte pages): the last 8, wrapped in 0x10..0x17.
        data = bytes(range(1, 13))
        p = run("--simulate=24c02:0x50", "write", "0x50", "0x10", "--hex", data.hex(), "+",
                "read", "0x50", "0x10", "16", "--format", "raw")
        self.assertEqual(p.returncode, 0, p.stderr)
        image = p.stdout_bytes.split(b"\n", 1)[1]
        self.assertEqual(image, bytes([9, 10, 11, 12, 5, 6, 7, 8]) + b"\xff" * 8)

    def test_writes_past_the_end_are_refused(self):
        cases = [
            (["0x50", "0xfc", "--part", "24c02", "1", "2", "3", "4", "5"],
             "usbbridge write: 5 bytes from 0xfc run past the end of a 24c02 (256 bytes): 4 fit\n"),
            (["0x50", "0x80", "--part", "24c01", "1"],
             "usbbridge write: sub-address 0x80 is past the end of a 24c01 (128 bytes)\n"),
            (["0x54", "0x7fff", "--part", "24c256", "1", "2"],
             "usbbridge write: 2 bytes from 0x7fff run past the end of a 24c256 (32768 bytes): "
             "1 fit\n"),
            (["0x50", "0", "--part", "24c08", "1"],
             "usbbridge write: --part: unknown EEPROM '24c08' (one of: eeprom8, eeprom16, "
             "24c01, 24c02, 24c32, 24c64, 24c128, 24c256, 24c512)\n"),
            (["0x50", "0", "--part", "regs", "1"],
             "usbbridge write: --part: unknown EEPROM 'regs' (one of: eeprom8, eeprom16, "
             "24c01, 24c02, 24c32, 24c64, 24c128, 24c256, 24c512)\n"),
            (["0x50", "0", "--part", "24c02", "--page", "16", "1"],
             "usbbridge write: --part sets the page size; give --part or --page\n"),
            (["-2", "0x50", "0", "--part", "24c02", "1"],
             "usbbridge write: a 24c02 takes a one-byte sub-address: leave out --addr16\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                p = run("--simulate", "write", *args)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertEqual(p.stderr, message + "Try 'usbbridge write --help'.\n")

    def test_no_acknowledge_right_after_a_write_mentions_the_write_cycle(self):
        # The frame clock keeps the part in its write cycle; the note needs the failure
        # within 5 ms of the write in real time, which a loaded machine may miss once.
        note = (r"^usbbridge get: reading 1 byte from slave 0x50 at 0x00 on board 0 failed "
                r"with code -3: board status 3: slave not acknowledging \(possibly in its "
                r"write cycle: it was written \d+\.\d ms ago, within the typical 5\.0 ms "
                r"tWR\)\n$")
        for _ in range(5):
            p = run("-q", "--simulate=24c02:0x50,write_cycle=no_ack", "--simulate-clock",
                    "frames", "write", "0x50", "0", "1", "+", "get", "0x50", "0", "+",
                    "get", "0x51", "0")
            self.assertEqual(p.returncode, 1)
            if re.match(note, p.stderr):
                break
        self.assertRegex(p.stderr, note)
        # Another slave, never written: the plain explanation.
        p = run("-q", "--simulate=24c02:0x50,write_cycle=no_ack", "write", "0x50", "0", "1",
                "+", "get", "0x51", "0")
        self.assertEqual(p.stderr, "usbbridge get: reading 1 byte from slave 0x51 at 0x00 on "
                                   "board 0 failed with code -3: board status 3: slave not "
                                   "acknowledging (no device at that address?)\n")

    def test_a_clock_above_the_parts_maximum_is_not_acknowledged(self):
        p = run("--simulate=24c02:0x50", "get", "0x50", "0", "--aux", "401")
        self.assertEqual(p.returncode, 1)
        self.assertIn("code -3: board status 3", p.stderr)
        p = run("--simulate=24c02:0x50:max_khz=1000", "get", "0x50", "0", "--aux", "1000")
        self.assertEqual((p.returncode, p.stdout), (0, "0xff\n"), p.stderr)


class SimulateClockTests(unittest.TestCase):
    def test_frames_counts_polls_exactly(self):
        # 5 ms of write cycle at 400 kHz: 33 busy replies, so 25 attempts (polling 10)
        # are too few and 50 (polling 11) enough.
        for polling, ok in (("10", False), ("11", True)):
            with self.subTest(polling=polling):
                p = run("--simulate", "--simulate-clock", "frames", "polling", polling, "+",
                        "write", "0x50", "0", "1", "+", "get", "0x50", "0")
                self.assertEqual(p.returncode, 0 if ok else 1, p.stderr)

    def test_bad_choices_are_refused(self):
        p = run("--simulate", "--simulate-clock", "soon", "list")
        self.assertEqual(p.returncode, 2)
        self.assertEqual(p.stderr, "usbbridge list: --simulate-clock takes real or frames\n"
                                   "Try 'usbbridge list --help'.\n")
        p = run("--simulate-clock", "frames", "list")
        self.assertEqual(p.returncode, 2)
        self.assertEqual(p.stderr, "usbbridge list: --simulate-clock is for boards of --simulate\n"
                                   "Try 'usbbridge list --help'.\n")


if __name__ == "__main__":
    unittest.main()
