"""What the package's tests share: the built library and usbbridged (USBBRIDGE_LIBRARY
and USBBRIDGED, as ctest sets them), and a test case that runs simulated boards with a
bridge open on them."""

import os
import subprocess
import sys
import unittest

import usbbridge
from usbbridge.simulator import Simulator

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBRARY = os.environ.get("USBBRIDGE_LIBRARY", "")
USBBRIDGED = os.environ.get("USBBRIDGED", "")
HANG_GUARD = 60  # seconds; a test that takes this long has hung


def run_python(code, env, cwd=None):
    """Runs code in a fresh interpreter; (exit code, stdout, stderr)."""
    done = subprocess.run([sys.executable, "-B", "-c", code], env=env, cwd=cwd,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=HANG_GUARD)
    return done.returncode, done.stdout, done.stderr


class SimulatedBridgeTest(unittest.TestCase):
    """Simulated boards (BOARDS) for the whole class, a bridge open on them, and each
    test starting from the library's default settings and boards without faults."""

    BOARDS = ["default"]
    CLOCK = "frames"

    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(boards=cls.BOARDS, clock=cls.CLOCK)
        cls.sim.start()
        try:
            cls.bridge = usbbridge.open()
        except BaseException:
            cls.sim.stop()
            raise
        cls.board = cls.bridge.boards[0]

    @classmethod
    def tearDownClass(cls):
        cls.bridge.close()
        cls.sim.stop()

    def setUp(self):
        for i in range(len(self.sim.list())):
            self.sim.clear_faults(i)
            self.sim.release(i)
            self.sim.normal_status(i)

    def tearDown(self):
        self.bridge.resume()
        if not self.bridge.closed:
            self.board.set_polling(2)
            self.board.set_polling(49)
