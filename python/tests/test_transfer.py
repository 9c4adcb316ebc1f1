"""Board.transfer and SMBus on simulated boards: messages that register frames cannot
make (current-address reads, plain bytes), a write cycle waited out through busy
retries, a missing acknowledge at a later message, and SMBus commands on a register
file and an EEPROM, PEC included."""

import errno
import unittest

import usbbridge
from usbbridge import I2C_M_IGNORE_NAK, I2C_M_TEN, Message, SMBus, i2c_msg
from usbbridge.smbus import pec

from support import SimulatedBridgeTest

W, R = Message.write, Message.read


class TransferTests(SimulatedBridgeTest):
    BOARDS = ["24c02:0x50,24c32:0x54,regs:0x20"]

    def setUp(self):
        super().setUp()
        self.sim.reset_board(0)

    def test_write_then_read_back_and_current_address(self):
        data = bytes(range(0x40, 0x48))
        self.assertEqual(self.board.transfer([W(0x54, b"\x01\x00" + data)]), [])
        # The part is in its write cycle: the board answers busy until it is done.
        busy_before = self.sim.stats(0)["busy_replies"]
        result = self.board.transfer([W(0x54, b"\x01\x00"), R(0x54, 4)])
        self.assertEqual(result, [data[:4]])
        self.assertEqual(result.counts, (2, 4))
        self.assertGreater(self.sim.stats(0)["busy_replies"], busy_before)
        # A read alone goes on from the part's address counter.
        self.assertEqual(self.board.transfer([R(0x54, 4)]), [data[4:]])
        self.assertEqual(self.sim.peek(0, 0x54, 0x100, 8), data)

    def test_several_parts_in_one_transfer(self):
        self.sim.poke(0, 0x50, 0x10, b"eeprom")
        self.sim.poke(0, 0x20, 0x30, b"regs")
        result = self.board.transfer([W(0x50, b"\x10"), R(0x50, 6), W(0x20, b"\x30"),
                                      R(0x20, 4), W(0x20, b"\x40\x99")])
        self.assertEqual(result, [b"eeprom", b"regs"])
        self.assertEqual(self.sim.peek(0, 0x20, 0x40, 1), b"\x99")

    def test_failures_name_their_message(self):
        with self.assertRaises(usbbridge.NoAcknowledge) as caught:
            self.board.transfer([W(0x20, b"\x00"), R(0x20, 1), R(0x33, 2)])
        error = caught.exception
        self.assertEqual((error.index, error.status, error.errno), (2, 3, errno.ENXIO))
        self.assertIn("a transfer of 3 messages on board 0: message 2 (read 2 bytes from "
                      "0x33): board status 3", str(error))
        # With IGNORE_NAK the missing part is no failure: its read gives 0xff.
        self.assertEqual(self.board.transfer([R(0x33, 2, flags=I2C_M_IGNORE_NAK)]),
                         [b"\xff\xff"])
        # A 10-bit address finds no part on a simulated board.
        with self.assertRaises(usbbridge.NoAcknowledge):
            self.board.transfer([R(0x150, 1, flags=I2C_M_TEN)])

    def test_largest_transfers(self):
        msgs = [W(0x20, bytes([i])) for i in range(21)] + [R(0x20, 1)] * 21
        self.assertEqual(len(self.board.transfer(msgs)), 21)
        self.sim.poke(0, 0x20, 0, bytes(range(256)))
        n = 513 - 2 - 2 * 2
        self.assertEqual(self.board.transfer([W(0x20, b"\x00"), R(0x20, n)]),
                         [(bytes(range(256)) * 2)[:n]])
        with self.assertRaises(ValueError):
            self.board.transfer([W(0x20, b"\x00"), R(0x20, n + 1)])


class SMBusTests(SimulatedBridgeTest):
    BOARDS = ["24c02:0x50,regs:0x20"]

    def setUp(self):
        super().setUp()
        self.sim.reset_board(0)
        self.bus = SMBus(self.board)

    def test_commands_on_a_register_file(self):
        b = self.bus
        self.sim.poke(0, 0x20, 0x60, b"\x03abc")
        self.sim.poke(0, 0x20, 0x52, b"\x02xy")
        b.write_byte_data(0x20, 0x10, 0x5a)
        b.write_word_data(0x20, 0x12, 0xbeef)
        b.write_block_data(0x20, 0x20, [1, 2, 3])
        b.write_i2c_block_data(0x20, 0x30, [9, 8, 7])
        b.write_byte(0x20, 0x10)
        cases = [
            (lambda: b.read_byte(0x20), 0x5a),
            (lambda: b.read_byte_data(0x20, 0x10), 0x5a),
            (lambda: b.read_word_data(0x20, 0x12), 0xbeef),
            (lambda: b.read_i2c_block_data(0x20, 0x20, 4), [3, 1, 2, 3]),
            (lambda: b.read_i2c_block_data(0x20, 0x30, 3), [9, 8, 7]),
            (lambda: b.read_block_data(0x20, 0x60), [0x61, 0x62, 0x63]),
            # A register file takes the value at 0x14 and reads on from 0x16.
            (lambda: b.process_call(0x20, 0x14, 0x1234), 0x0000),
            # The block goes to 0x50 (its count) and 0x51; the reply's count is at 0x52.
            (lambda: b.block_process_call(0x20, 0x50, [0x55]), [0x78, 0x79]),
        ]
        for call, expected in cases:
            self.assertEqual(call(), expected)
        self.assertEqual(self.sim.peek(0, 0x20, 0x14, 2), b"\x34\x12")
        b.write_quick(0x20)
        with self.assertRaises(OSError) as caught:
            b.write_quick(0x21)
        self.assertEqual(caught.exception.errno, errno.ENXIO)

    def test_block_count_out_of_range_fails(self):
        self.sim.poke(0, 0x20, 0x70, b"\x00")
        with self.assertRaises(usbbridge.DeviceStatus) as caught:
            self.bus.read_block_data(0x20, 0x70)
        self.assertEqual((caught.exception.status, caught.exception.errno), (9, errno.EIO))

    def test_pec_written_and_checked(self):
        b = self.bus
        b.pec = 1
        b.write_byte_data(0x20, 0x10, 0x77)
        # The PEC byte lands in the next register, as a part without PEC takes it.
        self.assertEqual(self.sim.peek(0, 0x20, 0x10, 2),
                         bytes([0x77, pec(bytes([0x40, 0x10, 0x77]))]))
        # A reply carrying the right PEC is taken; one with a wrong byte is refused.
        good = pec(bytes([0x40, 0x30, 0x41, 0xab]))
        bad = pec(bytes([0x40, 0x32, 0x41, 0xab])) ^ 0x01
        self.sim.poke(0, 0x20, 0x30, bytes([0xab, good, 0xab, bad]))
        self.assertEqual(b.read_byte_data(0x20, 0x30), 0xab)
        with self.assertRaises(usbbridge.PECError) as caught:
            b.read_byte_data(0x20, 0x32)
        self.assertEqual((caught.exception.received, caught.exception.errno),
                         (bad, errno.EBADMSG))

    def test_i2c_rdwr_on_an_eeprom(self):
        b = self.bus
        b.i2c_rdwr(i2c_msg.write(0x50, [0x08, 0x68, 0x69]))
        read = i2c_msg.read(0x50, 2)
        b.i2c_rdwr(i2c_msg.write(0x50, [0x08]), read)
        self.assertEqual(list(read), [0x68, 0x69])
        self.assertEqual(self.sim.peek(0, 0x50, 0x08, 2), b"hi")


if __name__ == "__main__":
    unittest.main()
