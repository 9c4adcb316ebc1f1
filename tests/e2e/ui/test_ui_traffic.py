"""The Bus traffic view in headless Chromium: every session's messages on the board
(another program's too), each with its outcome, and words when there is no stream."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_ui_browser import MISSING, PageCase  # noqa: E402
from uiserver import HANG_GUARD, TOOL  # noqa: E402

if not MISSING:
    from selenium.webdriver.common.by import By


class TrafficCase(PageCase):
    def rows(self):
        return [r.text for r in
                self.driver.find_elements(By.CSS_SELECTOR, "#traffic-table tbody tr")]

    def state(self):
        return self.el("traffic-status").get_attribute("data-state")


class TrafficTests(TrafficCase):
    spec = "eeprom8:0x50,regs:0x20"

    def tool(self, *args):
        """Another program on the page's board: the tool, a process of its own."""
        return subprocess.run([TOOL, "--namespace", "@usbbridge", *args], capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, timeout=HANG_GUARD)

    def test_1_another_programs_write_and_a_nack_appear_with_their_outcome(self):
        self.tab("traffic")
        self.until(lambda: self.state() == "watching", "the bus stream")
        done = self.tool("write", "0x50", "0x10", "--hex", "aa bb", "--yes")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.until(lambda: any(r.endswith("0x50 W ACK 3 10 aa bb") for r in self.rows()),
                   "the tool's write")
        refused = self.tool("read", "0x33", "0", "1")
        self.assertNotEqual(refused.returncode, 0)
        self.until(lambda: any("0x33 W NACK 0" in r for r in self.rows()), "the NACK")
        # The live log stays the library's own records of this server's calls.
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#log-table tbody tr"), [])
        self.shoot("traffic")


class TrafficNoServiceTests(TrafficCase):
    spec = None  # the ui of a service that is not there

    def test_no_service_is_said_in_words(self):
        self.tab("traffic")
        self.until(lambda: self.state() == "unavailable", "the stream's absence")
        self.assertIn("no bus stream: no service answers at @usbbridge/admin",
                      self.text("traffic-status"))
        self.shoot("traffic-no-service")


if __name__ == "__main__":
    if MISSING:
        print(f"skipped: {MISSING}")
        sys.exit(77)
    unittest.main()
