"""Round trips on every EEPROM kind across the chunk boundaries of the library (reads in
chunks of 512 bytes, writes of 504 and 503), the register file and the ISP target, and
page-wise writes to the parts."""

import random
import subprocess
import unittest

import usbbridge

from support import USBBRIDGED, SimulatedBridgeTest
from usbbridge.parts import PARTS as PART_TABLE

# kind, slave, size, page size, two-byte sub-address
KINDS = [
    ("24c01", 0x50, 128, 8, False),
    ("24c02", 0x51, 256, 8, False),
    ("eeprom8", 0x52, 256, 8, False),
    ("24c32", 0x53, 4096, 32, True),
    ("24c64", 0x54, 8192, 32, True),
    ("24c128", 0x55, 16384, 64, True),
    ("24c256", 0x56, 32768, 64, True),
    ("eeprom16", 0x57, 32768, 64, True),
    ("24c512", 0x58, 65536, 128, True),
]
SPAN = 1100  # crosses the read chunks at 512 and 1024


class RoundTripTests(SimulatedBridgeTest):
    BOARDS = [",".join("%s:0x%02x" % (k[0], k[1]) for k in KINDS) + ",regs:0x20,isp:0x60"]

    def test_every_eeprom_kind(self):
        rng = random.Random(11)
        for kind, slave, size, page, addr16 in KINDS:
            with self.subTest(kind=kind):
                self.sim.reset_board(0)
                stored = min(size, SPAN)
                data = bytes(rng.randrange(256) for _ in range(stored))
                # Page by page, as a real part takes a write.
                for at in range(0, stored, page):
                    piece = data[at:at + page]
                    self.assertEqual(self.board.write(slave, at, piece, addr16=addr16),
                                     len(piece))
                self.assertEqual(self.sim.peek(0, slave, 0, stored), data)
                # One read across the chunk boundaries; a small part wraps at its end.
                expected = (data * (SPAN // stored + 1))[:SPAN]
                self.assertEqual(self.board.read(slave, 0, SPAN, addr16=addr16), expected)
                if addr16:
                    self.assertEqual(self.board.read_successive(slave, 0, SPAN), expected)
                    # Unaligned start, last chunk of 1 byte: 2 * 512 + 1.
                    self.assertEqual(self.board.read(slave, 3, 1025, addr16=True),
                                     data[3:1028])

    def test_whole_part_in_one_read(self):
        memory = bytes(random.Random(5).randrange(256) for _ in range(65536))
        self.sim.poke(0, 0x58, 0, memory)
        self.assertEqual(self.board.read(0x58, 0, 65535, addr16=True), memory[:65535])
        self.assertEqual(self.board.read(0x58, 0xFFFF, 2, addr16=True), memory[-1:] + memory[:1])

    def test_writes_across_write_chunks(self):
        # 1008 bytes into the 256 registers: the 504-byte chunks land in order, wrapping.
        data = bytes(random.Random(7).randrange(256) for _ in range(1008))
        self.assertEqual(self.board.write(0x20, 0x10, data), 1008)
        expected = bytearray(256)
        for i, value in enumerate(data):
            expected[(0x10 + i) % 256] = value
        self.assertEqual(self.sim.peek(0, 0x20, 0, 256), bytes(expected))
        self.assertEqual(self.board.read(0x20, 0, 256), bytes(expected))

    def test_word_writes_across_write_chunks(self):
        # 1006 bytes with a two-byte sub-address: two full 503-byte chunks and an empty
        # last one, each frame repeating the header with its own length.
        data = bytes(random.Random(9).randrange(256) for _ in range(1006))
        self.assertEqual(self.board.write(0x58, 0x0100, data, addr16=True), 1006)
        frames = [f for f in self.sim.frames(0) if f.head[:1] == b"\x23"][-3:]
        self.assertEqual([f.length for f in frames], [512, 512, 9])
        self.assertEqual([f.head[:9].hex() for f in frames],
                         ["23580100" + "01f7" + "019000"] * 2 + ["23580100" + "0000" + "019000"])
        self.assertEqual(frames[0].head[9:], data[:7])
        self.assertEqual(frames[1].head[9:], data[503:510])

    def test_isp_image(self):
        rng = random.Random(3)
        image = bytes(rng.randrange(256) for _ in range(258 * 5))
        seen = []
        self.board.write(0x60, 0, b"\x00")  # erases the ISP target
        self.assertEqual(self.board.isp_image(0x60, image, progress=lambda d, t: seen.append(
            (d, t))), 5)
        self.assertEqual(seen, [(n, 5) for n in range(1, 6)])
        self.assertEqual(self.board.read(0x60, 0, 258 * 5, addr16=True), image)
        # Status registers: 5 lines kept, 0 dropped, sub-address 0, wAux of the last (4).
        self.assertEqual(self.board.read(0x60, 0, 7), b"\x00\x05\x00\x00\x00\x00\x04")
        self.assertEqual(self.board.isp_line(0x60, 0x12, 0x3456, image[:258]), 258)
        self.assertEqual(self.board.read(0x60, 4, 3), b"\x12\x34\x56")


PARTS = [k for k in KINDS if k[0].startswith("24c")]


class PartWriteTests(SimulatedBridgeTest):
    """board.write(part=...): page by page, each write cycle waited out, on a board that
    answers busy in the write cycle (board 0) and on one that does not acknowledge
    (board 1); in real time, as on the bench."""

    DEVICES = ",".join("%s:0x%02x" % (k[0], k[1]) for k in PARTS)
    BOARDS = [DEVICES, DEVICES + ",write_cycle=no_ack"]
    CLOCK = "real"

    def setUp(self):
        super().setUp()
        for slot in (0, 1):
            self.sim.reset_board(slot)  # erased parts, whatever the last test wrote

    def test_a_block_across_several_pages_lands_as_written(self):
        for slot in (0, 1):
            board = self.bridge.boards[slot]
            for kind, slave, size, page, addr16 in PARTS:
                with self.subTest(kind=kind, board=slot):
                    start = page + 3  # mid-page: the block crosses four page boundaries
                    data = bytes((page * 31 + i * 7) & 0xFF for i in range(3 * page + 5))
                    self.assertEqual(board.write(slave, start, data, part=kind.upper()),
                                     len(data))
                    self.assertEqual(self.sim.peek(slot, slave, start - 2, len(data) + 4),
                                     b"\xff\xff" + data + b"\xff\xff")
                    self.assertEqual(board.read(slave, start, len(data), addr16=addr16), data)

    def test_a_plain_write_rolls_over_and_page_splits(self):
        data = bytes(range(1, 13))  # 12 bytes from 0x10 of a 24c02 (8-byte pages)
        self.assertEqual(self.board.write(0x51, 0x10, data), 12)
        self.assertEqual(self.sim.peek(0, 0x51, 0x10, 16),
                         bytes([9, 10, 11, 12, 5, 6, 7, 8]) + b"\xff" * 8)
        self.assertEqual(self.board.write(0x51, 0x20, data, page=8), 12)
        self.assertEqual(self.sim.peek(0, 0x51, 0x20, 12), data)

    def test_what_does_not_fit_is_refused_before_anything_is_sent(self):
        before = self.sim.stats(0)
        cases = [
            (dict(slave=0x51, sub=0xFC, data=b"12345", part="24c02"), ValueError,
             "5 bytes from 0xfc run past the end of a 24c02 (256 bytes): 4 fit"),
            (dict(slave=0x50, sub=0x80, data=b"1", part="24c01"), ValueError,
             "sub 0x80 is past the end of a 24c01 (128 bytes)"),
            (dict(slave=0x56, sub=0x7FFF, data=b"12", part="24c256"), ValueError,
             "2 bytes from 0x7fff run past the end of a 24c256 (32768 bytes): 1 fit"),
            (dict(slave=0x51, sub=0, data=b"1", part="24c03"), ValueError,
             "part must be one of 24c01, 24c02, 24c32, 24c64, 24c128, 24c256, 24c512, "
             "not '24c03'"),
            (dict(slave=0x51, sub=0, data=b"1", part=2), TypeError,
             "part must be a part name (str), not int"),
            (dict(slave=0x51, sub=0, data=b"1", part="24c02", page=8), ValueError,
             "give part or page, not both: part sets the page size"),
            (dict(slave=0x51, sub=0, data=b"1", part="24c02", addr16=True), ValueError,
             "a 24c02 takes a one-byte sub-address: leave out addr16"),
            (dict(slave=0x51, sub=0, data=b"1", page=0), ValueError, "page must be 1..0x8000"),
        ]
        for kw, exception, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(exception) as caught:
                    self.board.write(**kw)
                self.assertIn(message, str(caught.exception))
        self.assertEqual(self.sim.stats(0), before, "a refused write reached the board")

    def test_the_parts_are_those_of_the_simulated_boards(self):
        # usbbridged --help prints the simulator's kind table, which models the parts.
        text = subprocess.run([USBBRIDGED, "--help"], capture_output=True, text=True,
                              check=True).stdout
        rows = {}
        for line in text.splitlines():
            words = line.split()
            if words and words[0] in PART_TABLE:
                size = int(words[2]) * (1024 if words[3] == "KiB" else 1)
                rows[words[0]] = (size, int(words[4]), words[7] == "bytes",
                                  int(words[8]) / 1000)
        self.assertEqual(rows, {p.name: (p.size, p.page, p.addr16, p.write_cycle)
                                for p in PART_TABLE.values()})


class BoardBySerialTests(SimulatedBridgeTest):
    # The first board has no devices: a read there is refused by the bus, so the serial
    # chose the second board, not slot 0.
    BOARDS = ["none", "default"]

    def test_a_board_by_serial_or_slot(self):
        self.assertEqual([b.serial for b in self.bridge.boards], ["SIM0001", "SIM0002"])
        self.assertRegex(self.bridge.boards[1].path, r"^@usbbridge[^/]*/board/SIM0002$")
        board = self.bridge.board(serial="SIM0002")
        self.assertIs(board, self.bridge.board(1))
        self.assertEqual(board.read(0x50, 0, 2), b"\xff\xff")
        with self.assertRaises(usbbridge.NoAcknowledge):
            self.bridge.board(serial="SIM0001").read(0x50, 0, 1)
        with self.assertRaises(usbbridge.NoBoard) as caught:
            self.bridge.board(serial="SIM0009")
        self.assertEqual(str(caught.exception), "no board with the serial SIM0009 (present: "
                         "SIM0001 in slot 0, SIM0002 in slot 1)")
        with self.assertRaises(usbbridge.NoBoard):
            self.bridge.board(5)
        for args, kwargs in (((), {}), ((0,), {"serial": "SIM0001"}), ((), {"serial": 1})):
            with self.subTest(args=args, kwargs=kwargs), self.assertRaises(TypeError):
                self.bridge.board(*args, **kwargs)


if __name__ == "__main__":
    unittest.main()
