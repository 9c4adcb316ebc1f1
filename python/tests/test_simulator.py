"""The Simulator: finding usbbridged, a taken address, its administrative commands and
their errors."""

import os
import pwd
import shutil
import socket
import stat
import subprocess
import tempfile
import unittest

import usbbridge
from usbbridge.simulator import SimulatedBoard, Simulator, find_usbbridged

from support import HANG_GUARD, USBBRIDGED, SimulatedBridgeTest


def holder(pid):
    """How usbbridged names the process that holds an address it wanted."""
    uid = os.geteuid()
    return " by uid %d (%s), pid %d" % (uid, pwd.getpwuid(uid).pw_name, pid)


class FindTests(unittest.TestCase):
    def test_order_and_errors(self):
        with tempfile.TemporaryDirectory() as folder:
            on_path = os.path.join(folder, "usbbridged")
            with open(on_path, "w") as f:
                f.write("#!/bin/sh\n")
            os.chmod(on_path, stat.S_IRWXU)
            self.assertEqual(find_usbbridged({"USBBRIDGED": USBBRIDGED, "PATH": folder}),
                             USBBRIDGED)
            self.assertEqual(find_usbbridged({"PATH": folder}), on_path)
            with self.assertRaises(usbbridge.SimulatorError) as caught:
                find_usbbridged({"PATH": os.path.join(folder, "none")})
            self.assertRegex(str(caught.exception), r"^usbbridged was not found: not in "
                             r"USBBRIDGED, not beside the package \(.*\), not on PATH; on Debian it "
                             r"comes with the package usbbridge \(sudo apt install usbbridge\)$")
            with self.assertRaises(usbbridge.SimulatorError) as caught:
                find_usbbridged({"USBBRIDGED": os.path.join(folder, "missing")})
            self.assertIn("is not an executable file", str(caught.exception))
            # The value as given, but nothing in it that could act on a terminal.
            with self.assertRaises(usbbridge.SimulatorError) as caught:
                find_usbbridged({"USBBRIDGED": "/x\u00ef\x1b]0;t\x07\\\udcff\u009b\u202e"})
            self.assertEqual(str(caught.exception), "USBBRIDGED=/x\u00ef\\x1b]0;t\\x07\\"
                             "\\xff\\xc2\\x9b\\xe2\\x80\\xae is not an executable file")

    def test_bad_arguments(self):
        with self.assertRaises(ValueError):
            Simulator(clock="fast")
        with self.assertRaises(ValueError):
            Simulator(boards=["eeprom8:0x50 regs:0x20"])
        with self.assertRaises(TypeError):
            Simulator(boards=[5])


class SimulatorTests(SimulatedBridgeTest):
    def test_address_taken(self):
        second = Simulator(namespace=self.sim.namespace)
        with self.assertRaises(usbbridge.SimulatorError) as caught:
            second.start()
        self.assertIn("usbbridged did not start: usbbridged: address %s/d3a14581-fdda-4402-"
                      "b5f9-8373ebc54ddb is taken%s (is another usbbridged running?)"
                      % (self.sim.namespace, holder(self.sim.process.pid)),
                      str(caught.exception))
        self.assertIsNone(second.process)

    def test_a_board_that_cannot_be_added_fails_the_start(self):
        # The administrative address is up while the boards are added: the start is
        # judged by the service's answer, which comes once every board is added.
        sim = Simulator(boards=["default"] * 256)
        squatter = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        with squatter:
            squatter.bind("\0%s/board/SIM0250" % sim.namespace[1:])
            squatter.listen(1)
            with self.assertRaises(usbbridge.SimulatorError) as caught:
                sim.start()
        self.assertIn("usbbridged did not start: usbbridged: address %s/board/SIM0250 is "
                      "taken%s (is another usbbridged running?)"
                      % (sim.namespace, holder(os.getpid())), str(caught.exception))
        self.assertIsNone(sim.process)
        self.assertNotEqual(os.environ.get("USBBRIDGE_NAMESPACE"), sim.namespace)
        with self.assertRaises(ValueError) as caught:
            Simulator(boards=["default"] * 257)
        self.assertEqual(str(caught.exception),
                         "boards: usbbridged serves at most 256 boards, not 257")

    def test_bad_service_start(self):
        with self.assertRaises(usbbridge.SimulatorError) as caught:
            Simulator(boards=["nosuchkind:0x50"], executable=USBBRIDGED).start()
        self.assertIn("usbbridged did not start: usbbridged:", str(caught.exception))

    def test_boards(self):
        first = self.sim.list()[0]
        self.assertEqual(first.devices, "eeprom8:0x50,eeprom16:0x54,regs:0x20,isp:0x60")
        added = self.sim.add_board("regs:0x21")
        self.assertEqual(added, SimulatedBoard("SIM0002", self.sim.namespace + "/board/SIM0002",
                                               "regs:0x21", 0))
        boards = self.bridge.rescan()
        self.assertEqual([b.slot for b in boards], [0, 1])
        self.assertIs(boards[0], self.board)
        boards[1].write(0x21, 0, b"\x99")
        self.assertEqual(self.sim.peek("SIM0002", 0x21, 0, 1), b"\x99")
        self.sim.remove_board("SIM0002")
        self.assertEqual(len(self.sim.list()), 1)

    def test_clock_and_counters(self):
        self.sim.reset_board(0)
        self.assertEqual(self.sim.clock(0), 0)
        self.assertEqual(self.sim.clock(0, 250), 250)
        self.board.read(0x50, 0, 1)
        self.assertGreater(self.sim.clock(0), 250)
        self.assertEqual(self.sim.stats(0)["register_frames"], 1)
        self.assertEqual(self.sim.frames(0)[-1].head.hex(), "1150000001019000")

    def test_admin_errors(self):
        cases = [
            (lambda: self.sim.remove_board("SIM0099"), usbbridge.SimulatorError, "remove SIM0099: "),
            (lambda: self.sim.peek(0, 0x33, 0, 1), usbbridge.SimulatorError,
             "peek 0 51 0 1: no device at that address"),
            (lambda: self.sim.poke(0, 0x50, 0xFF, b"ab"), usbbridge.SimulatorError,
             "poke 0 80 255 6162: past the end of the device"),
            (lambda: self.sim.poke(0, 0x58, 0xFFFF, b"ab"), ValueError,
             "offset + len(data) must be 1..65536, not 65537"),
            (lambda: self.sim.poke(0, 0x50, -1, b"x"), ValueError,
             "offset must be 0..65535, not -1"),
            (lambda: self.sim.command("nonsense"), usbbridge.SimulatorError,
             "nonsense: unknown command nonsense; try help"),
            (lambda: self.sim.busy(0, -1), ValueError, "n must be 0..4294967295, not -1"),
            (lambda: self.sim.status("0 1", 3), ValueError, "board must be one word"),
            (lambda: self.sim.hold(0, "everything"), ValueError, "which must be"),
            # Words from outside come back escaped, in the message and the service's reply.
            (lambda: self.sim.command("reset", "\x1b]0;x\x07"), usbbridge.SimulatorError,
             "reset \\x1b]0;x\\x07: no board \\x1b]0;x\\x07"),
        ]
        for call, exception, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(exception) as caught:
                    call()
                self.assertIn(message, str(caught.exception))

    def test_stopped_simulator(self):
        sim = Simulator()
        with self.assertRaises(usbbridge.SimulatorError) as caught:
            sim.list()
        self.assertEqual(str(caught.exception), "list: the simulator is not running")
        sim.stop()  # nothing to stop


@unittest.skipUnless(shutil.which("tshark"), "needs tshark")
class CaptureTests(unittest.TestCase):
    def test_capture_read_by_tshark(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "bus.pcapng")
            with Simulator(capture=path) as sim, usbbridge.open() as bridge:
                self.assertEqual(bridge.boards[0].read(0x50, 0x10, 4), b"\xff" * 4)
                self.assertRegex(sim.service_status(), r"capture .*bus\.pcapng: \d+ packet\(s\) "
                                                       r"written, 0 dropped")
            self.assertRegex(sim.output(), r"capture .*: 2 packet\(s\) written, 0 dropped")
            done = subprocess.run(["tshark", "-r", path, "-T", "fields", "-e", "i2c.addr", "-e",
                                   "i2c.flags", "-e", "data"], capture_output=True, text=True,
                                  timeout=HANG_GUARD)
            self.assertEqual(done.stdout, "0x50\t0x00000000\ta010\n"
                                          "0x50\t0x00000001\ta1ffffffff\n")

    def test_capture_refused(self):
        with tempfile.TemporaryDirectory() as folder:
            link = os.path.join(folder, "link")
            os.symlink(os.path.join(folder, "target"), link)
            with self.assertRaises(usbbridge.SimulatorError) as caught:
                Simulator(capture=link).start()
            self.assertIn("cannot write the capture '%s': it is a symbolic link" % link,
                          str(caught.exception))
            self.assertFalse(os.path.exists(os.path.join(folder, "target")))
        with self.assertRaises(ValueError):
            Simulator(capture="")


if __name__ == "__main__":
    unittest.main()
