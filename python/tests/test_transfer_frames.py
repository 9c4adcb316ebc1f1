"""Board.transfer and SMBus against a board faked behind the raw transfers (no library,
no service): the frames they send byte for byte, the replies they take apart, the
refusals before anything is sent, busy retries, and the PEC of every SMBus command."""

import errno
import os
import re
import struct
import unittest
from ctypes import create_string_buffer

import usbbridge
from usbbridge import I2C_M_IGNORE_NAK, I2C_M_NOSTART, I2C_M_RECV_LEN, I2C_M_STOP, I2C_M_TEN
from usbbridge import Message, SMBus, i2c_msg
from usbbridge import bridge as _bridge
from usbbridge import transfer as _transfer

from fake_transfer_board import FakeBoard, Target, crc8

W, R = Message.write, Message.read


class FakeBoardTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeBoard()
        self.fake.targets = {0x50: Target(), 0x51: Target(), 0x0b: Target(pec=True)}
        self.bridge = self.fake.install()
        self.board = self.bridge.boards[0]
        self.addCleanup(FakeBoard.uninstall)
        polling = (_bridge._Process.polling_mode, _bridge._Process.retry_count)
        self.addCleanup(setattr, _bridge._Process, "halted", False)
        self.addCleanup(lambda: (setattr(_bridge._Process, "polling_mode", polling[0]),
                                 setattr(_bridge._Process, "retry_count", polling[1])))


FRAMES_HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "wire",
                             "frames.h")


class SharedHeaderTests(unittest.TestCase):
    def test_frame_values_equal_the_shared_header(self):
        with open(FRAMES_HEADER, encoding="utf-8") as f:
            defined = {name: int(value, 0) for name, value in
                       re.findall(r"#define USBBRIDGE_(\w+) (0x[0-9A-Fa-f]+|\d+)", f.read())}
        ours = {
            "CMD_I2C_TRANSFER": _transfer.OPCODE,
            "I2C_TRANSFER_MAX_MESSAGES": _transfer.MAX_MESSAGES,
            "I2C_TRANSFER_HEADER": _transfer.HEADER,
            "I2C_MESSAGE_HEADER": _transfer.MESSAGE_HEADER,
            "I2C_TRANSFER_REPLY_HEADER": _transfer.REPLY_HEADER,
            "I2C_BLOCK_MAX": _transfer.BLOCK_MAX,
        }
        ours.update({name: getattr(_transfer, name)
                     for name in dir(_transfer) if name.startswith("I2C_M_")})
        self.assertEqual(len(ours), 12)
        self.assertEqual({name: defined.get(name) for name in ours}, ours)


class TransferTests(FakeBoardTest):
    def test_frames_byte_for_byte(self):
        cases = [
            ([W(0x50, b"\x00\x10"), R(0x50, 4)], 400,
             "30 02 0190 0050 0000 0002 0010 0050 0001 0004"),
            ([W(0x50, b"")], 1, "30 01 0001 0050 0000 0000"),
            ([R(0x3ff, 1, flags=I2C_M_TEN)], 65535, "30 01 ffff 03ff 0011 0001"),
            ([W(0x51, b"\xaa", flags=I2C_M_STOP), W(0x51, b"\xbb", flags=I2C_M_NOSTART),
              R(0x51, 2, flags=I2C_M_IGNORE_NAK | I2C_M_RECV_LEN)], 100,
             "30 03 0064 0051 8000 0001 aa 0051 4000 0001 bb 0051 1401 0002"),
        ]
        for msgs, khz, frame in cases:
            with self.subTest(frame=frame):
                self.fake.frames.clear()
                self.fake.reply = bytes([0, len(msgs)]) + bytes(2 * len(msgs)) \
                    if not any(m.is_read for m in msgs) else None
                if self.fake.reply is None:
                    self.fake.status = (3, 0)
                    with self.assertRaises(usbbridge.NoAcknowledge):
                        self.board.transfer(msgs, clock_khz=khz)
                else:
                    self.board.transfer(msgs, clock_khz=khz)
                self.assertEqual(self.fake.frames, [bytes.fromhex(frame)])

    def test_results_and_counts(self):
        self.fake.targets[0x50].memory[0x10:0x14] = b"abcd"
        result = self.board.transfer([W(0x50, b"\x10"), R(0x50, 4), W(0x51, b"\x00\x01\x02"),
                                      W(0x52, b"\x00", flags=I2C_M_IGNORE_NAK), R(0x51, 2)])
        self.assertEqual(result, [b"abcd", b"\x02\x03"])  # on from the write's pointer
        self.assertEqual(result.counts, (1, 4, 3, 0, 2))
        self.assertEqual(self.fake.targets[0x51].memory[0], 1)

    def test_refused_before_anything_is_sent(self):
        cases = [
            (lambda: [W(0x50, b"")] * 43, ValueError, "1..42 messages, not 43"),
            (lambda: [], ValueError, "1..42 messages, not 0"),
            (lambda: [W(0x50, bytes(507))], ValueError, "frame would be 517 bytes"),
            (lambda: [R(0x50, 256), R(0x50, 256)], ValueError, "reply would be up to 518"),
            (lambda: [R(0x50, 480, flags=I2C_M_RECV_LEN)], ValueError, "I2C_M_RECV_LEN read"),
            (lambda: [R(0x50, 0)], ValueError, "length must be 1..0xffff"),
            (lambda: [W(0x80, b"")], ValueError, "address must be 0..0x7f (0..0x3ff with"),
            (lambda: [W(0x400, b"", flags=I2C_M_TEN)], ValueError, "address must be 0..0x3ff"),
            (lambda: [W(0x50, b"", flags=0x0002)], ValueError, "unknown bits 0x0002"),
            (lambda: [W(0x50, b"", flags=I2C_M_RECV_LEN)], ValueError, "for a read message"),
            (lambda: [Message(0x50)], ValueError, "a write message needs data"),
            (lambda: [Message(0x50, b"x", flags=1)], ValueError, "takes a length, not data"),
            (lambda: [W(0x50, b"x", flags=I2C_M_NOSTART)], ValueError, "first message"),
            (lambda: [W(0x50, b"x"), R(0x50, 1, flags=I2C_M_NOSTART)], ValueError,
             "change of direction"),
            (lambda: [W(0x50, "text")], TypeError, "data must be bytes-like, not str"),
            (lambda: [(0x50, b"")], TypeError, "messages[0] must be a usbbridge.Message"),
            (lambda: W(0x50, b""), TypeError, "not one Message"),
            (lambda: [W(0x50, b"", flags=True)], TypeError, "flags must be an integer"),
        ]
        for make, exception, words in cases:
            with self.subTest(words=words):
                with self.assertRaises(exception) as caught:
                    self.board.transfer(make())
                self.assertIn(words, str(caught.exception))
        with self.assertRaisesRegex(ValueError, "clock_khz must be 1..0xffff, not 0"):
            self.board.transfer([W(0x50, b"")], clock_khz=0)
        self.assertEqual(self.fake.frames, [])

    def test_failures_name_the_message(self):
        cases = [
            # (the reply, exception, errno, words)
            ((3, 1), usbbridge.NoAcknowledge, errno.ENXIO,
             "a transfer of 2 messages on board 0: message 1 (read 4 bytes from 0x51): "
             "board status 3: slave not acknowledging (no device at that address?)"),
            ((9, 0), usbbridge.DeviceStatus, errno.EIO,
             "a transfer of 2 messages on board 0: message 0 (write 1 byte to 0x50): "
             "board status 9: the I2C adapter failed the transfer (bus error)"),
            ((4, 0), usbbridge.DeviceStatus, errno.EOPNOTSUPP,
             "message 0 (write 1 byte to 0x50): board status 4: the board refused the frame "
             "as malformed (a message its bus cannot make"),
            ((11, 1), usbbridge.DeviceStatus, errno.ETIMEDOUT, "board status 11"),
        ]
        for (status, k), exception, code, words in cases:
            with self.subTest(status=status):
                self.fake.status = (status, k)
                with self.assertRaises(exception) as caught:
                    self.board.transfer([W(0x50, b"\x00"), R(0x51, 4)])
                error = caught.exception
                self.assertIn(words, str(error))
                self.assertEqual((error.status, error.code, error.index, error.errno),
                                 (status, -status, k, code))
                self.assertIsInstance(error, OSError)

    def test_busy_is_retried_as_the_polling_settings_say(self):
        cases = [
            # (busy replies, polling mode, attempts, frames sent, raises)
            (3, 2, 1000, 4, None),
            (3, 0, 1000, 1, "busy retry is off (polling mode 0)"),
            (10, 2, 5, 5, "board busy after 5 attempts"),
        ]
        for busy, mode, attempts, sent, raises in cases:
            with self.subTest(busy=busy, mode=mode, attempts=attempts):
                self.fake.frames.clear()
                self.fake.busy = busy
                _bridge._Process.polling_mode, _bridge._Process.retry_count = mode, attempts
                if raises:
                    with self.assertRaises(usbbridge.Busy) as caught:
                        self.board.transfer([R(0x50, 1)])
                    self.assertIn(raises, str(caught.exception))
                else:
                    self.assertEqual(len(self.board.transfer([R(0x50, 1)])), 1)
                self.assertEqual(len(self.fake.frames), sent)
                self.fake.busy = 0

    def test_a_block_read_is_its_count_long(self):
        # An I2C board reports the room a RECV_LEN read had; the count byte says
        # how much of it the message moved.
        msgs = [W(0x50, b"\x01"), R(0x50, 1, flags=I2C_M_RECV_LEN)]
        for room in (4, 33):
            with self.subTest(room=room):
                self.fake.reply = b"\x00\x02\x00\x01" + struct.pack(">H", room) + \
                    b"\x03abc" + bytes(room - 4)
                result = self.board.transfer(msgs)
                self.assertEqual((result, result.counts), ([b"\x03abc"], (1, 4)))

    def test_stopped_transfers_send_nothing(self):
        _bridge._Process.halted = True
        with self.assertRaisesRegex(usbbridge.Stopped, "stopped by Bridge.stop"):
            self.board.transfer([R(0x50, 1)])
        self.assertEqual(self.fake.frames, [])

    def test_replies_that_do_not_fit_the_messages(self):
        msgs = [W(0x50, b"\x00"), R(0x50, 2)]
        cases = [
            (b"", "0 bytes, fewer than its header"),
            (b"\x00", "fewer than its header"),
            (b"\x00\x01\x00\x01\x00\x02ab", "1 of 2 messages carried out"),
            (b"\x00\x02\x00\x01", "too short for the counts"),
            (b"\x00\x02\x00\x01\x00\x03abc", "message 1 (read 2 bytes from 0x50) moved 3"),
            (b"\x00\x02\x00\x01\x00\x02abc", "9 bytes, but the counts say 8"),
        ]
        for reply, words in cases:
            with self.subTest(reply=reply):
                self.fake.reply = reply
                with self.assertRaises(usbbridge.NoReply) as caught:
                    self.board.transfer(msgs)
                self.assertIn(words, str(caught.exception))


class SMBusTests(FakeBoardTest):
    def setUp(self):
        super().setUp()
        self.bus = SMBus(self.board)
        memory = self.fake.targets[0x50].memory
        memory[0x10:0x12] = b"\x34\x12"

    def sent(self):
        frames, self.fake.frames[:] = list(self.fake.frames), []
        return [f.hex() for f in frames]

    def test_commands_as_messages(self):
        b = self.bus
        self.fake.targets[0x50].block = b"\x01\x02\x03"
        cases = [
            # (call, result, the frame after its header)
            (lambda: b.write_quick(0x50), None, "0050 0000 0000"),
            (lambda: b.read_byte(0x50), 0x00, "0050 0001 0001"),
            (lambda: b.write_byte(0x50, 0x10), None, "0050 0000 0001 10"),
            (lambda: b.read_byte_data(0x50, 0x10), 0x34, "0050 0000 0001 10 0050 0001 0001"),
            (lambda: b.write_byte_data(0x50, 0x20, 0x99), None, "0050 0000 0002 2099"),
            (lambda: b.read_word_data(0x50, 0x10), 0x1234, "0050 0000 0001 10 0050 0001 0002"),
            (lambda: b.write_word_data(0x50, 0x20, 0xbeef), None, "0050 0000 0003 20efbe"),
            # A register file takes the word at 0x10 and reads on from 0x12.
            (lambda: b.process_call(0x50, 0x10, 0x5678), 0x1312,
             "0050 0000 0003 107856 0050 0001 0002"),
            (lambda: b.read_block_data(0x50, 0x01), [1, 2, 3],
             "0050 0000 0001 01 0050 0401 0001"),
            (lambda: b.write_block_data(0x50, 0x30, [7, 8]), None, "0050 0000 0004 30020708"),
            (lambda: b.block_process_call(0x50, 0x30, b"\x09"), [1, 2, 3],
             "0050 0000 0003 300109 0050 0401 0001"),
            (lambda: b.read_i2c_block_data(0x50, 0x10, 3), [0x78, 0x56, 0x12],
             "0050 0000 0001 10 0050 0001 0003"),
            (lambda: b.write_i2c_block_data(0x50, 0x40, [1, 2]), None, "0050 0000 0003 400102"),
        ]
        for call, result, messages in cases:
            with self.subTest(messages=messages):
                self.assertEqual(call(), result)
                sent = self.sent()
                self.assertEqual(len(sent), 1)
                self.assertEqual(sent[0][8:], messages.replace(" ", ""))
        self.assertEqual(self.fake.targets[0x50].memory[0x20:0x22], b"\xef\xbe")

    def test_pec_is_sent_and_checked(self):
        b = self.bus
        b.pec = 1
        self.assertEqual(b.pec, 1)
        target = self.fake.targets[0x0b]
        target.memory[0x08:0x0a] = b"\xaa\x0b"
        target.block = b"smart"
        self.assertEqual(b.read_word_data(0x0b, 0x08), 0x0baa)
        self.assertEqual(self.sent()[0][8:], "000b00000001 08 000b00010003".replace(" ", ""))
        self.assertEqual(b.read_block_data(0x0b, 0x20), list(b"smart"))
        self.assertEqual(self.sent()[0][8:], "000b00000001 20 000b04010002".replace(" ", ""))
        b.write_byte_data(0x0b, 0x08, 0x55)
        self.assertEqual(self.sent()[0][-6:], "0855%02x" % crc8(b"\x16\x08\x55"))
        self.assertEqual(target.pec_errors, 0)
        b.write_quick(0x0b)  # a quick command has no PEC
        self.assertEqual(self.sent()[0][8:], "000b00000000")
        target.pointer = 0x08
        self.assertEqual(b.read_byte(0x0b), 0x55)
        # An I2C block has no PEC either.
        target.pec = False
        self.assertEqual(b.read_i2c_block_data(0x0b, 0x08, 2), [0x55, 0x0b])
        self.assertEqual(self.sent()[-1][8:], "000b00000001 08 000b00010002".replace(" ", ""))

    def test_pec_mismatch_is_an_error_not_data(self):
        b = self.bus
        b.enable_pec(True)
        self.fake.targets[0x0b].bad_pec = True
        self.fake.targets[0x0b].block = b"xy"
        for call in (lambda: b.read_byte(0x0b), lambda: b.read_byte_data(0x0b, 1),
                     lambda: b.read_word_data(0x0b, 1), lambda: b.process_call(0x0b, 1, 2),
                     lambda: b.read_block_data(0x0b, 1), lambda: b.block_process_call(0x0b, 1, [3])):
            with self.assertRaises(usbbridge.PECError) as caught:
                call()
            error = caught.exception
            self.assertEqual(error.errno, errno.EBADMSG)
            self.assertEqual(error.computed ^ error.received, 1)
            self.assertIn("PEC mismatch", str(error))
        # A device without PEC: its next byte is taken for one, and it does not match.
        with self.assertRaises(usbbridge.PECError):
            b.read_word_data(0x50, 0x10)

    def test_bad_arguments_send_nothing(self):
        b = self.bus
        cases = [
            (lambda: b.write_block_data(0x50, 0, list(range(33))), ValueError,
             "data must be at most 32 bytes, not 33"),
            (lambda: b.block_process_call(0x50, 0, bytes(33)), ValueError, "at most 32 bytes"),
            (lambda: b.write_i2c_block_data(0x50, 0, [0] * 33), ValueError, "at most 32"),
            (lambda: b.read_i2c_block_data(0x50, 0, 33), ValueError, "length must be 1..0x20"),
            (lambda: b.read_i2c_block_data(0x50, 0, 0), ValueError, "length must be 1..0x20"),
            (lambda: b.read_byte(0x80), ValueError, "i2c_addr must be 0..0x7f, not 0x80"),
            (lambda: b.write_byte_data(0x50, 0x100, 0), ValueError, "register must be 0..0xff"),
            (lambda: b.write_byte_data(0x50, 0, 256), ValueError, "value must be 0..0xff"),
            (lambda: b.write_word_data(0x50, 0, -1), ValueError, "value must be 0..0xffff"),
            (lambda: b.write_block_data(0x50, 0, [1, 300]), ValueError, "data[1] must be"),
            (lambda: b.write_block_data(0x50, 0, "ab"), TypeError, "not str"),
            (lambda: b.write_byte(0x50, 1.0), TypeError, "value must be an integer"),
            (lambda: b.i2c_rdwr(), ValueError, "1..42 messages, not 0"),
            (lambda: b.i2c_rdwr(W(0x50, b"")), TypeError, "must be an i2c_msg"),
            (lambda: i2c_msg.read(0x50, 0), ValueError, "length must be 1..0xffff"),
            (lambda: b.i2c_rdwr(i2c_msg.write(0x90, [1])), ValueError, "address must be"),
            (lambda: b.i2c_rdwr(i2c_msg(0x50, 0, 1, b"x")), TypeError, "buf must be a ctypes"),
            (lambda: b.i2c_rdwr(i2c_msg(0x50, 1, 4, create_string_buffer(2))), ValueError,
             "buf holds 2 bytes, fewer than its 4"),
            (lambda: SMBus(1), TypeError, "bus must be a usbbridge Board or Bridge"),
            (lambda: SMBus().read_byte(0x50), usbbridge.NoBoard, "the SMBus is not open"),
        ]
        for call, exception, words in cases:
            with self.subTest(words=words):
                with self.assertRaises(exception) as caught:
                    call()
                self.assertIn(words, str(caught.exception))
        self.assertEqual(self.fake.frames, [])

    def test_i2c_rdwr_fills_the_read_messages(self):
        self.fake.targets[0x51].memory[0:3] = b"xyz"
        write, read = i2c_msg.write(0x51, [0]), i2c_msg.read(0x51, 3)
        self.assertIsNone(self.bus.i2c_rdwr(write, read))
        self.assertEqual((list(read), bytes(read), len(read), str(read)),
                         ([0x78, 0x79, 0x7a], b"xyz", 3, "xyz"))
        self.assertEqual(repr(write), "i2c_msg(81,0,b'\\x00')")
        self.assertEqual(bytes(i2c_msg.write(0x51, "h\xe9")), b"h\xe9")

    def test_no_acknowledge_names_the_call(self):
        with self.assertRaises(OSError) as caught:
            self.bus.read_byte_data(0x33, 0x10)
        error = caught.exception
        self.assertIsInstance(error, usbbridge.NoAcknowledge)
        self.assertEqual(error.errno, errno.ENXIO)
        self.assertTrue(str(error).startswith(
            "read_byte_data(0x33, 0x10) on board 0: message 0 (write 1 byte to 0x33): board "
            "status 3"), str(error))

    def test_context_manager_and_bridge(self):
        with SMBus(self.bridge) as bus:
            self.assertEqual(bus.read_byte_data(0x50, 0x10), 0x34)
            bus.pec = True
        self.assertEqual(bus.pec, 0)
        with self.assertRaises(usbbridge.NoBoard):
            bus.read_byte(0x50)


if __name__ == "__main__":
    unittest.main()
