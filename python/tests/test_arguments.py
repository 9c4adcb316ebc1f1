"""Arguments are checked before any call: ValueError names the argument and its range,
TypeError the wrong type; a closed bridge or a slot that is not open raises NoBoard."""

import array
import errno
import os
import pathlib
import tempfile
import time
import unittest
from unittest import mock

import usbbridge
from usbbridge import _checks
from usbbridge.bridge import Board

from support import SimulatedBridgeTest


class Index:
    """An integer-like object (as numpy's integers are)."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


LINE = bytes(258)


class ArgumentTests(SimulatedBridgeTest):
    def test_bad_arguments_send_nothing(self):
        b = self.board
        cases = [
            # (call, exception, message)
            (lambda: b.read(0x80, 0, 1), ValueError, "slave must be 0..0x7f, not 0x80"),
            (lambda: b.read(-1, 0, 1), ValueError, "slave must be 0..0x7f, not -1"),
            (lambda: b.read(0x50, 0x100, 1), ValueError,
             "sub must be 0..0xff (0..0xffff with addr16=True), not 0x100"),
            (lambda: b.read(0x54, 0x10000, 1, addr16=True), ValueError,
             "sub must be 0..0xffff, not 0x10000"),
            (lambda: b.read(0x50, 0, 0), ValueError, "count must be 1..0xffff, not 0"),
            (lambda: b.read(0x50, 0, 65536), ValueError, "count must be 1..0xffff, not 0x10000"),
            (lambda: b.read(0x50, 0, 1, clock_khz=0), ValueError,
             "clock_khz must be 1..0xffff, not 0"),
            (lambda: b.read(0x50, 0, 1, clock_khz=65536), ValueError,
             "clock_khz must be 1..0xffff, not 0x10000"),
            (lambda: b.read(0x50, 0, 1, extra=256), ValueError, "extra must be 0..0xff"),
            (lambda: b.read_successive(0x54, 0, 1, clock_10khz=0), ValueError,
             "clock_10khz must be 1..0xff, not 0"),
            (lambda: b.read_successive(0x54, 0, 1, clock_10khz=256), ValueError,
             "clock_10khz must be 1..0xff, not 0x100"),
            (lambda: b.write(0x50, 0, b""), ValueError, "data must be 1..65535 bytes, not 0"),
            (lambda: b.write(0x50, 0, bytes(65536)), ValueError,
             "data must be 1..65535 bytes, not 65536"),
            (lambda: b.write(0x50, 0x100, b"x"), ValueError, "sub must be 0..0xff"),
            (lambda: b.isp_line(0x60, 0, 0, LINE[:257]), ValueError,
             "line must be exactly 258 bytes, not 257"),
            (lambda: b.isp_line(0x60, 0, 0x10000, LINE), ValueError, "aux must be 0..0xffff"),
            (lambda: b.isp_image(0x60, bytes(300)), ValueError,
             "image is 300 bytes, not a whole number of 258-byte lines: 1 whole line and 42 "
             "bytes left over"),
            (lambda: b.isp_image(0x60, b""), ValueError,
             "image is empty: give whole 258-byte lines"),
            (lambda: b.set_delay(256), ValueError, "value must be 0..0xff, not 0x100"),
            (lambda: b.set_speed_mode(-1), ValueError, "value must be 0..0xff, not -1"),
            (lambda: b.set_polling(110), ValueError,
             "value must be 0..0x63 (0..9 polling mode, 10..99 retries; stopping is "
             "Bridge.stop()), not 0x6e"),
            (lambda: b.send(b""), ValueError, "data must be 1..65536 bytes, not 0"),
            (lambda: b.receive(0), ValueError, "count must be 1..0x10000, not 0"),
            (lambda: b.receive(65537), ValueError, "count must be 1..0x10000, not 0x10001"),
            # Wrong types.
            (lambda: b.read("0x50", 0, 1), TypeError, "slave must be an integer, not str"),
            (lambda: b.read(0x50, 1.0, 1), TypeError, "sub must be an integer, not float"),
            (lambda: b.read(0x50, 0, None), TypeError, "count must be an integer, not NoneType"),
            (lambda: b.read(0x50, 0, 1, clock_khz=[400]), TypeError,
             "clock_khz must be an integer, not list"),
            (lambda: b.write(0x50, 0, "hello"), TypeError, "data must be bytes-like, not str"),
            (lambda: b.write(0x50, 0, None), TypeError, "data must be bytes-like, not NoneType"),
            (lambda: b.write(0x50, 0, [1, 2]), TypeError, "data must be bytes-like, not list"),
            (lambda: b.write(0x50, 0, 5), TypeError, "data must be bytes-like, not int"),
            (lambda: b.send("raw"), TypeError, "data must be bytes-like, not str"),
            (lambda: b.read(0x50, 0, 1, addr16="yes"), TypeError,
             "addr16 must be True or False, not str"),
            (lambda: b.read(0x50, 0, 1, strict=None), TypeError,
             "strict must be True or False, not NoneType"),
            (lambda: b.write(0x50, 0, b"x", addr16=1.0), TypeError,
             "addr16 must be True or False, not float"),
            (lambda: b.read(0x50, 0, 1, addr16=2), ValueError,
             "addr16 must be True or False, not 2"),
            (lambda: b.write(0x50, 0, b"x", addr16=-1), ValueError,
             "addr16 must be True or False, not -1"),
            (lambda: b.read(True, 0, 1), TypeError, "slave must be an integer, not bool"),
            (lambda: b.write(0x50, False, b"x"), TypeError, "sub must be an integer, not bool"),
            (lambda: b.read(0x50, 0, True), TypeError, "count must be an integer, not bool"),
            (lambda: b.isp_image(0x60, LINE, progress=5), TypeError,
             "progress must be callable, not int"),
        ]
        before = self.sim.stats(0)
        for call, exception, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(exception) as caught:
                    call()
                self.assertIn(message, str(caught.exception))
        self.assertEqual(self.sim.stats(0), before, "a refused call reached the board")

    def test_log_file_names(self):
        cases = [("a\0b", ValueError, "path must not contain a NUL character"),
                 ("", ValueError, "path must not be empty"),
                 (None, TypeError, "path must be a file name (str, bytes or os.PathLike), "
                                   "not NoneType")]
        for path, exception, message in cases:
            with self.subTest(path=path):
                with self.assertRaises(exception) as caught:
                    with self.bridge.log(path):
                        pass
                self.assertEqual(str(caught.exception), message)

    def test_log_files_that_cannot_be_written(self):
        # Refused in the tool's words: the library would drop every record silently.
        with tempfile.TemporaryDirectory() as folder:
            fifo = os.path.join(folder, "fifo")
            os.mkfifo(fifo)
            link = os.path.join(folder, "link")
            os.symlink(os.path.join(folder, "target"), link)
            # A name from outside is shown escaped, as the tool shows it.
            odd = os.path.join(folder, "esc\x1b[2J\udcff")
            os.mkdir(odd)
            cases = [
                ("/nonexistent/dir/x.log", errno.ENOENT, "No such file or directory"),
                (folder, errno.EISDIR, "Is a directory"),
                (fifo, errno.ENXIO, "it is a FIFO with no reader"),
                ("/dev/full", None,
                 "it is not a regular file or a FIFO, and the log is written to no other kind"),
                (link, errno.ELOOP, "it is a symbolic link, and the log is never written "
                                    "through one (name the file itself)"),
                (odd, errno.EISDIR, "Is a directory"),
            ]
            for path, code, why in cases:
                with self.subTest(path=path):
                    with self.assertRaises(usbbridge.LogError) as caught:
                        with self.bridge.log(path):
                            self.fail("the block ran")
                    error = caught.exception
                    self.assertIsInstance(error, OSError)
                    shown = path.replace("\x1b", "\\x1b").replace("\udcff", "\\xff")
                    self.assertEqual((str(error), error.errno, error.filename),
                                     ("cannot write the log file '%s': %s" % (shown, why), code,
                                      path))
            self.assertFalse(os.path.lexists(os.path.join(folder, "target")))
            # A FIFO with a reader is written.
            reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            try:
                with self.bridge.log(fifo):
                    self.board.read(0x50, 0x10, 1)
                self.assertIn(b"0x50", os.read(reader, 65536))
            finally:
                os.close(reader)

    def test_slot_numbers_are_checked(self):
        before = self.sim.stats(0)
        for slot, exception, message in [
                (2 ** 32 + 1, ValueError, "slot must be 0..7, not 0x100000001"),
                (8, ValueError, "slot must be 0..7, not 8"),
                (-1, ValueError, "slot must be 0..7, not -1"),
                (True, TypeError, "slot must be an integer, not bool"),
                ("0", TypeError, "slot must be an integer, not str"),
                (0.0, TypeError, "slot must be an integer, not float")]:
            with self.subTest(slot=slot):
                with self.assertRaises(exception) as caught:
                    Board(self.bridge, slot).write(0x50, 0, b"x")
                self.assertEqual(str(caught.exception), message)
        self.assertEqual(Board(self.bridge, Index(0)).slot, 0)
        self.assertEqual(self.sim.stats(0), before, "a refused slot reached a board")

    def test_log_file_names_on_windows_are_in_the_ansi_code_page(self):
        # As usbbridge.dll takes them (CreateFileA), not UTF-8; cp1252 stands in for the
        # ANSI code page ("mbcs"), which only Windows has.
        with mock.patch.object(_checks, "FILE_NAME_CODEC", "cp1252"):
            self.assertEqual(_checks.path("path", "C:\\Users\\José\\bridge.log"),
                             b"C:\\Users\\Jos\xe9\\bridge.log")
            self.assertEqual(_checks.path("path", pathlib.PureWindowsPath("C:/é.log")),
                             b"C:\\\xe9.log")
            self.assertEqual(_checks.path("path", b"C:\\x.log"), b"C:\\x.log")
            with self.assertRaises(ValueError) as caught:
                _checks.path("path", "C:\\日本\\bridge.log")
            self.assertEqual(str(caught.exception),
                             "path 'C:\\\\日本\\\\bridge.log' has characters outside the "
                             "ANSI code page, in which usbbridge.dll takes file names")
        self.assertEqual(_checks.path("path", "José.log"), os.fsencode("José.log"))

    def test_integer_and_bytes_like_arguments(self):
        self.sim.poke(0, 0x50, 0, b"\x01\x02\x03\x04")
        self.assertEqual(self.board.read(Index(0x50), Index(0), Index(4)), b"\x01\x02\x03\x04")
        for data in (bytearray(b"ab"), memoryview(b"ab"), array.array("B", b"ab")):
            with self.subTest(data=type(data).__name__):
                self.assertEqual(self.board.write(0x50, 0x20, data), 2)
                self.assertEqual(self.sim.peek(0, 0x50, 0x20, 2), b"ab")


class ClosedBridgeTests(SimulatedBridgeTest):
    def test_slot_not_open(self):
        ghost = Board(self.bridge, 5)
        calls = [lambda: ghost.read(0x50, 0, 1), lambda: ghost.write(0x50, 0, b"x"),
                 lambda: ghost.isp_line(0x60, 0, 0, LINE), lambda: ghost.set_delay(1),
                 lambda: ghost.reset(), lambda: ghost.clear(), lambda: ghost.send(b"x"),
                 lambda: ghost.receive()]
        for call in calls:
            with self.subTest(call=call):
                with self.assertRaises(usbbridge.NoBoard) as caught:
                    call()
                self.assertIn("board 5 is not open (no board in that slot)",
                              str(caught.exception))

    def test_one_bridge_at_a_time_and_closed_boards(self):
        with self.assertRaises(usbbridge.BridgeError) as caught:
            usbbridge.open()
        self.assertIn("a bridge is open already in this process", str(caught.exception))
        old = self.board
        self.bridge.close()
        self.bridge.close()  # closing twice does nothing
        try:
            with self.assertRaises(usbbridge.NoBoard) as caught:
                old.read(0x50, 0x10, 16)
            self.assertEqual(str(caught.exception), "reading from board 0: the bridge is closed")
            with self.assertRaises(usbbridge.NoBoard):
                old.write(0x50, 0, b"x")
            # The service sees the connection end a moment later.
            deadline = time.monotonic() + 5
            while self.sim.list()[0].connections and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertEqual(self.sim.list()[0].connections, 0)
        finally:
            type(self).bridge = usbbridge.open()
            type(self).board = self.bridge.boards[0]
        self.assertEqual(self.board.read(0x50, 0, 1), b"\xff")


if __name__ == "__main__":
    unittest.main()
