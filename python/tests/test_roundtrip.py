"""Round trips on every EEPROM kind across the chunk boundaries of the library (reads in
chunks of 512 bytes, writes of 504 and 503), the register file and the ISP target."""

import random
import unittest

from support import SimulatedBridgeTest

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


if __name__ == "__main__":
    unittest.main()
