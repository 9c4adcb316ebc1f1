"""Every exception type, provoked through the simulator's faults, with the tool's words;
stop() from another thread; a board removed and a service that dies mid-call."""

import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
from ctypes import c_uint8
from unittest import mock

import usbbridge
from usbbridge import _logfile
from usbbridge.simulator import Simulator

from support import HANG_GUARD, SimulatedBridgeTest

WHERE = "reading 16 bytes from slave 0x50 at 0x10 on board 0: "


def wait_for(condition, what, timeout=10):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.002)


class ErrorTests(SimulatedBridgeTest):
    def read16(self):
        return self.board.read(0x50, 0x10, 16)

    def assertRaisesBridge(self, exception, call, message, code, status=None):
        with self.assertRaises(exception) as caught:
            call()
        error = caught.exception
        self.assertIsInstance(error, usbbridge.BridgeError)
        self.assertEqual((str(error), error.code, error.status), (message, code, status))
        return error

    def test_faults(self):
        s = self.sim
        cases = [
            # (fault, exception, cause, code, status)
            (lambda: s.status(0, 3), usbbridge.NoAcknowledge,
             "board status 3: slave not acknowledging (no device at that address?)", -3, 3),
            (lambda: s.status(0, 4), usbbridge.DeviceStatus,
             "board status 4: the board refused the frame as malformed", -4, 4),
            (lambda: s.status(0, 5), usbbridge.DeviceStatus,
             "board status 5: the board does not know the command", -5, 5),
            (lambda: s.status(0, 2), usbbridge.DeviceStatus,
             "board status 2 (a failure code of the board's firmware)", -2, 2),
            (lambda: s.status(0, 99), usbbridge.DeviceStatus,
             "board status 99 (a failure code of the board's firmware)", -99, 99),
            (lambda: s.fail_write(0), usbbridge.TransferFailed,
             "transfer failed: the board took no frame or gave no readable reply (board "
             "removed or service stopped?), or board status 1", -1, None),
            (lambda: s.short_write(0, 3), usbbridge.TransferFailed,
             "transfer failed: the board took no frame or gave no readable reply (board "
             "removed or service stopped?), or board status 1", -1, None),
            (lambda: s.fail_read(0), usbbridge.TransferFailed,
             "transfer failed: the board took no frame or gave no readable reply (board "
             "removed or service stopped?), or board status 1", -1, None),
            (lambda: s.empty_read(0), usbbridge.NoReply,
             "no reply: the board's reply was empty or unreadable, or board status 7", -7, None),
            (lambda: s.status(0, 7), usbbridge.NoReply,
             "no reply: the board's reply was empty or unreadable, or board status 7", -7, None),
            (lambda: s.busy(0, 1000), usbbridge.Busy,
             "board busy after 1000 attempts (the device kept answering busy)", -8, 8),
            (lambda: s.status(0, 10), usbbridge.Stopped, "stopped, or board status 10", -10,
             None),
            (lambda: s.status(0, 20), usbbridge.IRPFailed,
             "a transfer failed and the driver flagged its IRP, or board status 20", -20, None),
        ]
        for fault, exception, cause, code, status in cases:
            with self.subTest(cause=cause):
                self.sim.clear_faults(0)
                fault()
                self.assertRaisesBridge(exception, self.read16, WHERE + cause, code, status)
                self.assertEqual(len(self.read16()), 16)  # the next call starts afresh

    def test_no_acknowledge_on_an_absent_slave(self):
        self.assertRaisesBridge(usbbridge.NoAcknowledge, lambda: self.board.read(0x30, 0, 1),
                                "reading 1 byte from slave 0x30 at 0x00 on board 0: board status "
                                "3: slave not acknowledging (no device at that address?)", -3, 3)
        self.assertRaisesBridge(usbbridge.NoAcknowledge,
                                lambda: self.board.write(0x31, 0x0ffc, b"ab", addr16=True),
                                "writing 2 bytes to slave 0x31 at 0x0ffc on board 0: board "
                                "status 3: slave not acknowledging (no device at that "
                                "address?)", -3, 3)

    def test_no_acknowledge_within_a_write_cycle(self):
        clock = [100.0]
        with mock.patch("usbbridge.bridge.time.monotonic", lambda: clock[0]):
            self.board.write(0x50, 0x10, b"x")
            for later, mentioned in ((0.002, True), (0.006, False)):
                with self.subTest(later=later):
                    clock[0] = 100.0 + later
                    self.sim.status(0, 3)
                    with self.assertRaises(usbbridge.NoAcknowledge) as caught:
                        self.read16()
                    text = str(caught.exception)
                    self.assertEqual("write cycle" in text, mentioned, text)
            self.assertIn(WHERE + "board status 3: slave not acknowledging (no device at that "
                          "address, or the part is still in its write cycle: this process "
                          "wrote to slave 0x50 on board 0 2.0 ms ago, within the typical 5 ms tWR)",
                          self.last_cycle_text())

    def last_cycle_text(self):
        with mock.patch("usbbridge.bridge.time.monotonic", lambda: 200.0):
            self.board.write(0x50, 0x10, b"x")
        with mock.patch("usbbridge.bridge.time.monotonic", lambda: 200.002):
            self.sim.status(0, 3)
            try:
                self.read16()
            except usbbridge.NoAcknowledge as error:
                return str(error)
        raise AssertionError("no NoAcknowledge")

    def test_irp_failed_carries_the_irp_status(self):
        self.sim.get_status(0, 5, 0)
        self.sim.fail_read(0)
        error = self.assertRaisesBridge(
            usbbridge.IRPFailed, self.read16,
            WHERE + "a transfer failed and the driver flagged its IRP (IRP status 5)", -20)
        self.assertEqual(error.irp_status, 5)

    def test_busy_words_follow_the_polling_setting(self):
        cases = [(0, "board busy, and busy retry is off (polling mode 0)"),
                 (10, "board busy after 25 attempts (the device kept answering busy)")]
        for value, cause in cases:
            with self.subTest(value=value):
                self.board.set_polling(2)
                self.board.set_polling(value)
                self.sim.busy(0, 100)
                self.assertRaisesBridge(usbbridge.Busy, self.read16, WHERE + cause, -8, 8)
                self.sim.clear_faults(0)

    def test_short_read(self):
        self.sim.poke(0, 0x50, 0x10, bytes(range(16)))
        self.sim.short_read(0, 5)
        self.assertEqual(self.read16(), bytes(range(4)))  # the status byte and 4 data bytes
        self.sim.short_read(0, 5)
        with self.assertRaises(usbbridge.ShortRead) as caught:
            self.board.read(0x50, 0x10, 16, strict=True)
        self.assertEqual(str(caught.exception),
                         WHERE + "only 4 of 16 bytes arrived (the board's replies were short)")
        self.assertEqual((caught.exception.data, caught.exception.requested),
                         (bytes(range(4)), 16))

    def test_stop_and_resume(self):
        self.bridge.stop()
        self.assertRaisesBridge(usbbridge.Stopped, self.read16, WHERE + "stopped: register "
                                "commands are stopped by Bridge.stop() (Bridge.resume() lets "
                                "them run again)", -10)
        self.assertRaises(usbbridge.Stopped, self.board.reset)
        self.bridge.resume()
        self.assertEqual(len(self.read16()), 16)

    def test_stop_from_another_thread_ends_a_busy_read(self):
        self.board.set_polling(99)  # 2250 attempts
        self.sim.busy(0, 1 << 30)
        self.sim.hold(0, "read")
        outcome = []

        def reader():
            try:
                outcome.append(self.read16())
            except usbbridge.BridgeError as error:
                outcome.append(error)

        writes = self.sim.stats(0)["writes"]
        thread = threading.Thread(target=reader)
        thread.start()
        # The read's first frame is in; its reply is held, so the read is in its loop.
        wait_for(lambda: self.sim.stats(0)["writes"] > writes, "the read's first frame")
        self.bridge.stop()
        self.sim.release(0)
        thread.join(15)
        self.assertFalse(thread.is_alive())
        self.assertIsInstance(outcome[0], usbbridge.Stopped)
        self.assertEqual(outcome[0].code, -10)
        self.bridge.resume()
        self.sim.clear_faults(0)
        self.assertEqual(len(self.read16()), 16)

    def test_raw_send_while_another_call_is_in_flight(self):
        from usbbridge import lowlevel
        self.sim.hold(0, "read")
        buffer = (c_uint8 * 16)()
        writes = self.sim.stats(0)["writes"]
        # A lowlevel call made without the package's lock, held in the library.
        thread = threading.Thread(
            target=lambda: lowlevel._DebugRead(0x50, 0x10, buffer, 16, 400, 0, 0))
        thread.start()
        try:
            wait_for(lambda: self.sim.stats(0)["writes"] > writes, "the held read")
            self.assertRaisesBridge(usbbridge.InFlight, lambda: self.board.send(b"\x22"),
                                    "sending 1 byte to board 0: another driver call was in "
                                    "flight", -2)
        finally:
            self.sim.release(0)
            thread.join(15)

    def test_settings_driver_requests_and_raw_blocks(self):
        self.board.set_delay(7)
        self.board.set_speed_mode(3)
        self.board.set_polling(3)
        self.board.set_polling(20)
        self.board.enumerate()
        settings = self.sim.settings(0)
        self.assertEqual((settings["delay"], settings["speed_mode"], settings["polling"],
                          settings["enumerations"]), (7, 3, 3, 1))
        self.board.reset()
        self.assertEqual(self.board.clear(), 0)
        self.assertEqual(self.board.irp_status(), 0)
        # A raw register read: frame 0x11, slave, sub, length 2, wAux 400, extra 0.
        self.sim.poke(0, 0x50, 0x10, b"\xab\xcd")
        self.assertEqual(self.board.send(bytes.fromhex("1150100002019000")), 8)
        self.assertEqual(self.board.receive(), b"\x00\xab\xcd")
        self.assertEqual(self.board.receive(), b"")

    def test_log_context(self):
        import os
        import tempfile
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "bridge.log")
            with self.bridge.log(path):
                self.board.read(0x50, 0x10, 2)
            size = os.path.getsize(path)
            self.assertGreater(size, 0)
            self.board.read(0x50, 0x10, 2)  # the log is off again
            self.assertEqual(os.path.getsize(path), size)
            with self.assertRaises(RuntimeError):
                with self.bridge.log(path):
                    raise RuntimeError("inside")
            after_error = os.path.getsize(path)
            self.board.read(0x50, 0x10, 2)
            self.assertEqual(os.path.getsize(path), after_error)


class LostLogRecordTests(unittest.TestCase):
    """A log whose writes fail (RLIMIT_FSIZE stands in for a full disk: writes past it
    fail with EFBIG) raises LogError on leaving the block, in the tool's words."""

    CHILD = textwrap.dedent("""
        import resource, signal, sys
        import usbbridge
        limit = int(sys.argv[2])
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        with usbbridge.open() as bridge:
            board = bridge.boards[0]
            try:
                with bridge.log(sys.argv[1]):
                    assert len(board.read(0x54, 0, 600, addr16=True)) == 600
                    assert board.read(0x50, 0, 4) == b"\\xff" * 4  # the reads went on
            except usbbridge.LogError as error:
                print(type(error).__name__, error.filename == sys.argv[1], error)
            else:
                print("no error")
        """)

    def test_a_record_cut_by_a_failed_write_is_raised(self):
        with tempfile.TemporaryDirectory() as folder, Simulator():
            # Cut inside the columns (no room for the mark), inside the data, at a
            # data byte's blank, and a file with room for everything.
            for limit, lost in ((73, True), (300, True), (302, True), (400, True),
                                (1 << 20, False)):
                with self.subTest(limit=limit):
                    path = os.path.join(folder, "%d.log" % limit)
                    done = subprocess.run([sys.executable, "-B", "-c", self.CHILD, path,
                                           str(limit)], stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, universal_newlines=True,
                                          timeout=HANG_GUARD)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(done.stdout,
                                     "LogError True the log file '%s' lost records of this run: "
                                     "a write to it failed (a full disk?)\n" % path if lost
                                     else "no error\n")


    def test_what_a_block_appended_is_read_for_a_cut(self):
        header = b"Index    Com. Delta Time Type Slave SubAddress Data"
        read = b"\r\n0        USB  1          R    0x50  0x00       0xff 0xff "
        read16 = b"\r\n1        USB  0          R    0x54  0x00 0x10  0x01 "
        before = header + read
        cases = [  # appended, lost
            (read16, False),
            (b"0x05 0x06 ", False),  # reply data behind the last line
            (read16 + read, False),
            (read16[:-2], True),  # inside a data byte
            (read16[:40], True),  # inside the columns
            (read16[:-7] + b" !cut: a write to this log failed", True),
            (read16 + b"\r\n !cut: a write to this log failed" + read, True),
            (b"0x0", True),
        ]
        with tempfile.TemporaryDirectory() as folder, \
                mock.patch.object(_logfile, "_CHUNK", 7):  # a mark spans reads
            path = os.path.join(folder, "bridge.log")
            for appended, lost in cases + [(header + read, False), (header[:20], True)]:
                with self.subTest(appended=appended):
                    start = 0 if appended.startswith(header[:20]) else len(before)
                    with open(path, "wb") as log:
                        log.write((b"" if start == 0 else before) + appended)
                    self.assertEqual(_logfile.lost_records(path, start), lost)


class RemovedBoardTests(SimulatedBridgeTest):
    BOARDS = ["default", "default"]

    def test_board_removed_under_an_open_slot(self):
        second = self.bridge.boards[1]
        self.sim.remove_board(1)
        with self.assertRaises(usbbridge.TransferFailed) as caught:
            second.read(0x50, 0x10, 16)
        self.assertIn("reading 16 bytes from slave 0x50 at 0x10 on board 1: transfer failed",
                      str(caught.exception))
        self.assertEqual(len(self.read_first()), 16)

    def read_first(self):
        return self.board.read(0x50, 0x10, 16)


class DyingServiceTests(unittest.TestCase):
    def test_no_service(self):
        with self.assertRaises(usbbridge.NoBoard) as caught:
            usbbridge.open()
        self.assertEqual(str(caught.exception), "no board found: is usbbridged running? (or "
                         "start usbbridge.simulator.Simulator)")

    def test_service_that_never_answers(self):
        # The reply is held for good: the library gives up after its 10-second bound.
        with Simulator() as sim, usbbridge.open() as bridge:
            sim.hold(0, "read")
            start = time.monotonic()
            with self.assertRaises(usbbridge.TransferFailed) as caught:
                bridge.boards[0].read(0x50, 0x10, 16)
            self.assertLess(time.monotonic() - start, 12)
            self.assertEqual(str(caught.exception),
                             "reading 16 bytes from slave 0x50 at 0x10 on board 0: no reply "
                             "within 10 s: the service took the request but did not answer "
                             "(is usbbridged stopped, or stuck?)")

    def test_timeout_named_on_every_read_and_rescan_reopens(self):
        # The two-byte sub-address and successive reads read a failed receive as -7;
        # after the bound the library shuts the connection, and rescan() opens it again.
        silent = ("no reply within 10 s: the service took the request but did not answer "
                  "(is usbbridged stopped, or stuck?)")
        shut = ("board 0's connection was shut when an earlier call got no reply within 10 s "
                "(so that a late reply never answers a later request): Bridge.rescan() opens "
                "it again")
        wide = "reading 16 bytes from slave 0x54 at 0x0010 on board 0: "
        with Simulator() as sim, usbbridge.open() as bridge:
            board = bridge.boards[0]
            reads = [lambda: board.read(0x54, 0x10, 16, addr16=True),
                     lambda: board.read_successive(0x54, 0x10, 16)]
            for read in reads:
                sim.hold(0, "read")
                with self.assertRaises(usbbridge.NoReply) as caught:
                    read()
                self.assertEqual((str(caught.exception), caught.exception.code),
                                 (wide + silent, -7))
                sim.release(0)
                for later, exception in ((read, usbbridge.BridgeError),
                                         (lambda: board.read(0x50, 0x10, 16),
                                          usbbridge.TransferFailed)):
                    with self.assertRaises(exception) as caught:
                        later()
                    self.assertTrue(str(caught.exception).endswith(": " + shut),
                                    str(caught.exception))
                self.assertEqual([b.slot for b in bridge.rescan()], [0])
                self.assertIs(bridge.boards[0], board)
                self.assertEqual(board.read(0x54, 0x10, 2, addr16=True), b"\xff\xff")

    def test_service_killed_mid_call(self):
        with Simulator() as sim, usbbridge.open() as bridge:
            sim.hold(0, "read")
            writes = sim.stats(0)["writes"]
            outcome = []

            def reader():
                try:
                    bridge.boards[0].read(0x50, 0x10, 16)
                except usbbridge.BridgeError as error:
                    outcome.append(error)

            thread = threading.Thread(target=reader)
            thread.start()
            wait_for(lambda: sim.stats(0)["writes"] > writes, "the held read")
            start = time.monotonic()
            sim.process.send_signal(signal.SIGKILL)
            thread.join(15)
            self.assertFalse(thread.is_alive())
            self.assertLess(time.monotonic() - start, 11)
            self.assertIsInstance(outcome[0], usbbridge.TransferFailed)
            self.assertIn("transfer failed", str(outcome[0]))  # it broke, not went silent
            # Every later call on the broken connection fails at once.
            with self.assertRaises(usbbridge.TransferFailed):
                bridge.boards[0].read(0x50, 0x10, 16)


if __name__ == "__main__":
    unittest.main()
