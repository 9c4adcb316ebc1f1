"""The ui's page in headless Chromium driven through Selenium, against simulated boards:
the bus grid, an EEPROM edit that survives a reload, the register watch's plot, ISP,
the live log and Stop. Screenshots of each panel go to $USBBRIDGE_UI_SCREENSHOTS.

Exits with 77 (ctest: skipped) when Chromium, its driver or Selenium is missing.
"""
import http.server
import os
import re
import shutil
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from uiserver import UiServer, admin, open_with_launcher  # noqa: E402

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver")
try:
    from selenium import webdriver
    from selenium.common.exceptions import (NoAlertPresentException,
                                            StaleElementReferenceException, TimeoutException)
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None

MISSING = ("Selenium (python3-selenium) is not installed" if webdriver is None else
           "chromium is not installed" if not CHROMIUM else
           "chromedriver (chromium-driver) is not installed" if not DRIVER else None)
WAIT = 30  # seconds; only a bound against hangs
SPEC = "eeprom8:0x50,24c512:0x54,regs:0x20,isp:0x60"


def start_chromium(server, width=1280, height=1000):
    """Headless Chromium on the server's printed URL; the server is stopped when it
    cannot start."""
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--disable-dev-shm-usage", f"--window-size={width},{height}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses root
    try:
        return webdriver.Chrome(service=Service(DRIVER), options=options)
    except Exception:
        server.stop()
        raise


class PageCase(unittest.TestCase):
    """One server and one Chromium on its page for the class's tests."""
    spec = SPEC
    width = 1280
    viewport = None  # (width, height, device pixels a CSS pixel), set through DevTools

    @classmethod
    def setUpClass(cls):
        cls.shots = os.environ.get("USBBRIDGE_UI_SCREENSHOTS") or tempfile.mkdtemp()
        os.makedirs(cls.shots, exist_ok=True)
        cls.server = UiServer(simulate=cls.spec)
        cls.driver = start_chromium(cls.server, cls.width)
        if cls.viewport:
            width, height, scale = cls.viewport
            cls.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": width, "height": height, "deviceScaleFactor": scale, "mobile": False})
        cls.driver.get(cls.server.url)
        cls.ready()

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        if cls.server.process.poll() is None:
            cls.server.stop()

    @classmethod
    def ready(cls):
        WebDriverWait(cls.driver, WAIT).until(
            lambda d: d.execute_script("return window.usbbridgeReady === true"))

    def until(self, predicate, what):
        # The page redraws its tables as events arrive: an element found in one poll may be
        # gone by the time the predicate reads it, which only means "look again".
        try:
            return WebDriverWait(self.driver, WAIT, poll_frequency=0.05,
                                 ignored_exceptions=[StaleElementReferenceException]).until(
                lambda d: predicate())
        except TimeoutException:
            self.shoot("timeout")
            self.fail(f"timed out waiting for {what}; status: {self.text('status')!r}")

    def el(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def text(self, element_id):
        return self.el(element_id).text

    def tab(self, name):
        self.driver.find_element(By.CSS_SELECTOR, f'#tabs [data-tab="{name}"]').click()

    def answer_question(self, accept=True):
        """The text of the dialog the page shows before a write, accepted or declined."""
        alert = self.until(lambda: expected_conditions.alert_is_present()(self.driver),
                           "the page's question")
        text = alert.text
        if accept:
            alert.accept()
        else:
            alert.dismiss()
        return text

    def fill(self, element_id, value):
        field = self.el(element_id)
        field.clear()
        field.send_keys(value)

    def shoot(self, name):
        self.driver.save_screenshot(os.path.join(self.shots, f"{name}.png"))

    def read_eeprom(self, part, slave):
        self.tab("eeprom")
        self.driver.execute_script(
            "const s = document.getElementById('ee-part'); s.value = arguments[0];"
            "s.dispatchEvent(new Event('change'));", part)
        self.fill("ee-slave", slave)
        self.el("ee-read").click()

    def file(self, data, suffix=".bin"):
        """A file of data for the page's file inputs."""
        with tempfile.NamedTemporaryFile(suffix=suffix, delete=False) as f:
            f.write(data)
        self.addCleanup(os.remove, f.name)
        return f.name

    def part_holds(self, slave, first, count):
        options = {"addr16": True} if count > 256 or first > 255 else {}
        return self.server.api("read", slave, first, count, **options)[2]["data"]

    def watch_a_change(self, samples_before=1):
        """Watches register 0x05 of 0x20 while the test sets it to 0x11, then 0xc8;
        the plot, paused."""
        self.tab("registers")
        self.fill("reg-slave", "0x20")
        self.fill("watch-regs", "0x05")
        self.fill("watch-ms", "50")
        self.server.api("set", "0x20", 5, 0x11)
        self.el("watch-start").click()
        plot = self.el("plot")
        self.until(lambda: plot.get_attribute("data-last") == "[17]", "the first value")
        self.until(lambda: int(plot.get_attribute("data-samples")) >= samples_before,
                   "the samples before the change")
        self.server.api("set", "0x20", 5, 0xc8)
        self.until(lambda: plot.get_attribute("data-last") == "[200]", "the changed value")
        self.el("watch-pause").click()
        return plot

    def log_size(self):
        path = self.server.request("GET", "/api/info")[2]["log"]
        return os.path.getsize(path) if os.path.exists(path) else 0


class BrowserTests(PageCase):
    def test_1_grid_shows_the_simulated_devices(self):
        self.tab("bus")
        self.el("scan").click()
        cells = self.until(lambda: self.driver.find_elements(By.CSS_SELECTOR, "#grid button"),
                           "the grid")
        self.assertEqual(sorted(int(c.get_attribute("data-addr")) for c in cells),
                         [0x20, 0x50, 0x54, 0x60])
        self.assertIn("EEPROM", cells[1].get_attribute("title"))
        self.assertIn("50: 50 -- -- -- 54", self.text("grid"))
        self.shoot("bus")

    def test_2_an_edited_byte_is_written_and_read_back_after_a_reload(self):
        self.read_eeprom("24c02", "0x50")
        self.until(lambda: self.text("ee-percent") == "100 %", "the read")
        self.driver.find_element(By.CSS_SELECTOR, '#hex [data-addr="18"]').click()
        self.el("hex").send_keys("ab")
        cell = self.driver.find_element(By.CSS_SELECTOR, '#hex [data-addr="18"]')
        self.assertEqual(cell.text, "ab")
        self.assertIn("edited", cell.get_attribute("class"))
        self.assertEqual(self.text("ee-edits"), "1 byte edited")
        self.el("ee-write").click()
        self.answer_question()
        self.until(lambda: "wrote and verified 1 bytes" in self.text("status"), "the write")
        self.shoot("eeprom")
        # The live log shows the write as it went out.
        self.tab("log")
        self.until(lambda: any("->" in r.text and "write" in r.text and "ab" in r.text
                               for r in self.driver.find_elements(By.CSS_SELECTOR,
                                                                  "#log-table tbody tr")),
                   "the write in the live log")
        self.shoot("log")
        self.driver.refresh()
        self.ready()
        self.read_eeprom("24c02", "0x50")
        self.until(lambda: self.text("ee-percent") == "100 %", "the read after the reload")
        cell = self.driver.find_element(By.CSS_SELECTOR, '#hex [data-addr="18"]')
        self.assertEqual(cell.text, "ab")
        self.assertNotIn("edited", cell.get_attribute("class"))

    def test_3_the_watch_plots_a_register_the_test_changes(self):
        self.watch_a_change()
        self.shoot("registers")

    def test_4_isp_reaches_100_percent(self):
        self.tab("isp")
        with tempfile.NamedTemporaryFile(suffix=".bin", delete=False) as f:
            f.write(bytes(range(256)) * 8 + bytes(2064 - 2048))  # 8 lines of 258 bytes
        self.addCleanup(os.remove, f.name)
        self.el("isp-file").send_keys(f.name)
        self.el("isp-send").click()
        self.assertIn("to the ISP target at 0x60 on board 0", self.answer_question())
        self.until(lambda: "verified" in self.text("isp-result"), "the ISP result")
        self.assertEqual(self.text("isp-percent"), "100 %")
        self.assertIn("sent 8 lines", self.text("isp-result"))
        self.shoot("isp")

    def test_5_stop_ends_a_long_read(self):
        # A slow bus: the service holds back the reply to the read's first piece until
        # it is released; without Stop the read would then go on to its end.
        admin("hold SIM0001 read")
        self.addCleanup(admin, "release SIM0001")
        self.read_eeprom("24c512", "0x54")
        self.until(lambda: self.text("busy") == "running", "the read to start")
        self.el("stop").click()
        admin("release SIM0001")
        self.until(lambda: "stopped" in self.text("status"), "the read to stop")
        self.assertNotEqual(self.text("ee-percent"), "100 %")
        self.until(lambda: self.text("busy") == "idle", "the page to be idle")
        self.shoot("stopped")
        self.tab("boards")
        self.el("board-irp").click()
        self.until(lambda: self.text("board-irp-value") == "IRP status 0", "a call after the stop")
        self.shoot("boards")


class ProgrammingTests(PageCase):
    spec = "eeprom8:0x50,24c256:0x54"

    def edit(self, addr, digits):
        self.driver.find_element(By.CSS_SELECTOR, f'#hex [data-addr="{addr}"]').click()
        self.el("hex").send_keys(digits)

    def read_24c02(self):
        self.read_eeprom("24c02", "0x50")
        self.until(lambda: "read 256 bytes" in self.text("status"), "the read")

    def test_1_a_file_is_diffed_against_the_part_and_programmed_whole(self):
        self.read_24c02()
        # The part changes behind the page (another writer).
        self.server.api("write", "0x50", 0x40, hex="de ad be ef", part="24c02")
        self.el("ee-diff").send_keys(self.file(b"\xff" * 256))
        self.until(lambda: "differ" in self.text("ee-diff-result"), "the diff")
        result = self.text("ee-diff-result")
        self.assertIn("4 bytes of the part (read now) differ", result)
        self.assertIn("0x0040: part de file ff", result)
        image = bytes((i * 7 + 3) & 0xFF for i in range(256))
        self.el("ee-load").send_keys(self.file(image))
        self.until(lambda: "loaded" in self.text("status"), "the file to load")
        self.el("ee-program").click()
        self.assertIn("256 bytes", self.answer_question())
        self.until(lambda: "programmed" in self.text("status"), "the programming")
        self.assertEqual(bytes(self.part_holds("0x50", 0, 256)), image)
        self.shoot("eeprom-programmed")

    def test_2_write_only_changes_compares_with_a_fresh_read(self):
        self.read_24c02()
        shown = self.part_holds("0x50", 0x40, 4)
        self.edit(0x10, "ab")
        self.server.api("write", "0x50", 0x40, hex="11 22 33 44", part="24c02")
        self.el("ee-write").click()
        self.assertIn("the 5 bytes that differ from the part", self.answer_question())
        self.until(lambda: "wrote and verified 5 bytes" in self.text("status"), "the write")
        self.assertEqual(self.part_holds("0x50", 0x10, 1), [0xab])
        self.assertEqual(self.part_holds("0x50", 0x40, 4), shown)

    def test_3_unsaved_edits_are_not_dropped_without_a_question(self):
        self.read_24c02()
        self.edit(0x20, "5a")
        self.el("ee-read").click()
        self.assertIn("1 edited byte is not written yet", self.answer_question(accept=False))
        self.driver.execute_script(
            "const s = document.getElementById('ee-part'); s.value = '24c256';"
            "s.dispatchEvent(new Event('change'));")
        self.assertIn("not written yet", self.answer_question(accept=False))
        self.assertEqual(self.el("ee-part").get_attribute("value"), "24c02")
        cell = self.driver.find_element(By.CSS_SELECTOR, '#hex [data-addr="32"]')
        self.assertEqual(cell.text, "5a")
        self.assertEqual(self.text("ee-edits"), "1 byte edited")
        # Said yes to, the read drops the edit.
        self.el("ee-read").click()
        self.answer_question()
        self.until(lambda: self.text("ee-edits") == "0 bytes edited", "the edit to go")

    def test_4_one_bar_for_the_whole_job_and_where_a_stop_left_it(self):
        self.driver.execute_script(
            "const s = document.getElementById('ee-part'); s.value = '24c256';"
            "s.dispatchEvent(new Event('change'));")
        self.fill("ee-slave", "0x54")
        image = bytes((i * 13) & 0xFF for i in range(32768))
        self.el("ee-load").send_keys(self.file(image))
        self.until(lambda: "32768 bytes" in self.text("status"), "the file to load")
        # Every value the bar shows, in order.
        self.driver.execute_script(
            "window.seen = []; new MutationObserver(() => window.seen.push("
            "document.getElementById('ee-progress').value)).observe("
            "document.getElementById('ee-percent'), {childList: true, characterData: true,"
            " subtree: true});")
        self.el("ee-program").click()
        self.answer_question()
        self.until(lambda: "programmed" in self.text("status"), "the programming")
        seen = self.driver.execute_script("return window.seen")
        self.assertEqual(seen, sorted(seen), f"the bar went back: {seen}")
        self.assertEqual(seen[-1], 100)
        self.assertIn("32768 of 32768 bytes", self.text("ee-detail"))
        self.assertIn("run 2 of 2", self.text("ee-detail"))
        self.assertEqual(bytes(self.part_holds("0x54", 0, 32768)), image)
        # Stopped in the middle: the page says how far it came.
        admin("hold SIM0001 write")
        self.addCleanup(admin, "release SIM0001")
        self.edit(0x100, "00")
        self.el("ee-program").click()
        self.answer_question()
        self.until(lambda: self.text("busy") == "running", "the programming to start")
        self.el("stop").click()
        admin("release SIM0001")
        self.until(lambda: "stopped" in self.text("status"), "the stop")
        words = self.text("status")
        self.assertRegex(words, r"\d+ of 32768 bytes were written; it stopped in run 1 of 2 "
                                r"\(0x0000-0x3fff\) at about 0x[0-9a-f]{4}")
        self.shoot("eeprom-stopped")


class PageWordsTests(PageCase):
    def test_1_every_write_to_the_bus_asks_first(self):
        size = self.log_size()
        self.tab("registers")
        self.fill("reg-addr", "0x05")
        self.fill("reg-value", "0x77")
        cases = [("registers", "reg-set", "Write 0x77 to register 0x05 of 0x20"),
                 ("boards", "board-reset", "Reset the board"),
                 ("boards", "board-clear", "Clear the board's buffer"),
                 ("boards", '[data-setting="delay"]', "Send Delay 0"),
                 ("boards", '[data-setting="enum"]', "Send Enumerate"),
                 ("isp", "isp-send", "to the ISP target at 0x60")]
        self.tab("isp")
        self.el("isp-file").send_keys(self.file(bytes(258)))
        for tab, button, words in cases:
            with self.subTest(button):
                self.tab(tab)
                found = (self.driver.find_element(By.CSS_SELECTOR, button) if button[0] == "["
                         else self.el(button))
                found.click()
                question = self.answer_question(accept=False)
                self.assertIn(words, question)
                self.assertIn("on board 0?", question)
                self.until(lambda: "cancelled, nothing was sent" in self.text("status"),
                           "the page to say nothing was sent")
        self.assertEqual(self.log_size(), size, "a declined write reached the bus")

    def test_2_messages_speak_the_pages_words_and_an_old_error_goes(self):
        self.tab("isp")
        self.el("isp-file").send_keys(self.file(bytes(7)))
        self.el("isp-send").click()
        self.answer_question()
        self.until(lambda: "left over" in self.text("status"), "the refusal")
        self.assertIn("give a Pad byte", self.text("status"))
        self.assertNotIn("--", self.text("status") + self.text("isp-result"))
        self.assertEqual(self.el("status").get_attribute("class"), "error")
        self.tab("boards")
        self.el("board-irp").click()
        self.until(lambda: self.text("board-irp-value") == "IRP status 0", "the IRP status")
        self.assertNotEqual(self.el("status").get_attribute("class"), "error")

    def test_3_a_server_that_has_gone_is_named(self):
        self.server.stop()
        self.until(lambda: self.text("busy") == "server gone", "the page to notice")
        self.el("board-irp").click()
        self.until(lambda: "does not answer" in self.text("status"), "the page's words")
        self.assertNotIn("Failed to fetch", self.text("status"))
        self.assertNotIn("TypeError", self.text("status"))
        self.shoot("server-gone")


class BoardsTests(PageCase):
    spec = "eeprom8:0x50"

    def rows(self):
        return [r.text for r in self.driver.find_elements(By.CSS_SELECTOR, "#boards-table tbody tr")]

    def test_boards_plugged_in_later_appear_and_a_removed_one_is_named(self):
        self.tab("boards")
        self.until(lambda: len(self.rows()) == 1, "the first board")
        serial = admin("add eeprom8:0x50").split()[1]
        self.addCleanup(lambda: admin(f"remove {serial}") if serial in admin("list") else None)
        self.el("boards-refresh").click()
        self.until(lambda: len(self.rows()) == 2, "the board plugged in")
        self.assertIn(f"board {serial} was plugged in (slot 1)", self.text("status"))
        self.driver.execute_script(
            "const s = document.getElementById('board'); s.value = '1';"
            "s.dispatchEvent(new Event('change'));")
        admin(f"remove {serial}")
        # A call on the board that has gone says so, in words.
        self.tab("eeprom")
        self.el("ee-read").click()
        self.until(lambda: f"board {serial} (slot 1) was removed" in self.text("status"),
                   "the page to name the removed board")
        self.tab("boards")
        self.until(lambda: len(self.rows()) == 1, "the removed board to leave the table")
        self.shoot("boards-removed")


class NarrowTests(PageCase):
    viewport = (400, 900, 1)  # narrower than Chromium's least window

    def test_1_nothing_scrolls_sideways_at_400_px(self):
        for i in range(40):  # a live log long enough to be wide
            self.server.api("write", "0x50", i, hex="00 11 22 33 44 55 66 77", part="24c02")
        self.tab("bus")
        self.el("scan").click()
        self.until(lambda: self.driver.find_elements(By.CSS_SELECTOR, "#grid button"), "the grid")
        self.read_eeprom("24c02", "0x50")
        self.until(lambda: "read 256 bytes" in self.text("status"), "the read")
        self.tab("registers")
        self.el("reg-read").click()
        self.until(lambda: "registers of" in self.text("status"), "the register table")
        self.tab("log")
        self.until(lambda: len(self.driver.find_elements(By.CSS_SELECTOR, "#log-table tbody tr")) > 40,
                   "the live log")
        for tab in ("boards", "bus", "eeprom", "registers", "isp", "log", "traffic"):
            with self.subTest(tab):
                self.tab(tab)
                self.assertEqual(self.driver.execute_script("return window.innerWidth"), 400)
                wide = self.driver.execute_script(
                    "return document.documentElement.scrollWidth")
                if wide > 400:
                    self.shoot(f"narrow-{tab}")
                self.assertLessEqual(wide, 400)
        self.tab("log")
        self.shoot("narrow-log")

    def test_2_tabs_and_the_editor_take_the_keyboard(self):
        tabs = self.driver.find_elements(By.CSS_SELECTOR, "#tabs button")
        self.assertEqual(self.el("tabs").get_attribute("role"), "tablist")
        self.assertEqual({t.get_attribute("role") for t in tabs}, {"tab"})
        self.tab("bus")
        self.assertEqual([t.get_attribute("aria-selected") for t in tabs],
                         ["false", "true", "false", "false", "false", "false", "false"])
        self.driver.find_element(By.ID, "tabbtn-bus").send_keys(Keys.ARROW_RIGHT)
        self.until(lambda: self.el("tabbtn-eeprom").get_attribute("aria-selected") == "true",
                   "the arrow to move to the next tab")
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "tabbtn-eeprom")
        self.assertEqual(self.el("tab-eeprom").get_attribute("role"), "tabpanel")
        # The editor, focused without a click, takes the keys: the page's first byte.
        self.driver.execute_script("document.getElementById('hex').focus()")
        self.el("hex").send_keys(Keys.ARROW_RIGHT, "c", "d")
        cell = self.driver.find_element(By.CSS_SELECTOR, '#hex [data-addr="0"]')
        self.assertEqual(cell.text, "cd")
        self.assertEqual(cell.value_of_css_property("text-decoration-line"), "underline")
        self.el("hex").send_keys(Keys.END)
        self.assertIn("sel", self.driver.find_element(
            By.CSS_SELECTOR, '#hex [data-addr="15"]').get_attribute("class"))
        self.assertTrue(self.el("ee-progress").get_attribute("aria-label"))

    def test_3_escape_is_stops_key(self):
        admin("hold SIM0001 read")
        self.addCleanup(admin, "release SIM0001")
        self.driver.execute_script(
            "const s = document.getElementById('ee-part'); s.value = '24c512';"
            "s.dispatchEvent(new Event('change'));")
        try:
            self.driver.switch_to.alert.accept()  # the edit of the test before
        except NoAlertPresentException:
            pass
        self.fill("ee-slave", "0x54")
        self.el("ee-read").click()
        self.until(lambda: self.text("busy") == "running", "the read to start")
        self.driver.find_element(By.TAG_NAME, "body").send_keys(Keys.ESCAPE)
        admin("release SIM0001")
        self.until(lambda: "stopped" in self.text("status"), "the read to stop")


class TwoPagesTests(PageCase):
    def test_a_page_behind_anothers_job_says_so_and_stops_only_its_own(self):
        first = self.driver.current_window_handle
        admin("hold SIM0001 read")
        self.addCleanup(admin, "release SIM0001")
        self.read_eeprom("24c512", "0x54")
        self.until(lambda: self.text("busy") == "running", "the first page's read")
        self.driver.switch_to.new_window("tab")
        self.driver.get(self.server.url)
        self.ready()
        self.tab("boards")
        self.el("board-irp").click()
        self.until(lambda: self.text("busy") == "waiting: another client's job runs",
                   "the second page to say it waits")
        self.shoot("second-page-waiting")
        self.el("stop").click()
        self.until(lambda: self.text("busy") == "idle", "the second page's own call to stop")
        self.assertEqual(self.text("board-irp-value"), "", "the waiting call ran")
        self.assertRegex(self.text("status"), "stopped before it ran|what this page started ends")
        self.driver.close()
        self.driver.switch_to.window(first)
        self.assertEqual(self.text("busy"), "running", "the first page's read was stopped")
        self.el("stop").click()
        admin("release SIM0001")
        self.until(lambda: "stopped" in self.text("status"), "the first page's read to stop")


class PlotTests(PageCase):
    viewport = (1280, 1000, 2)  # two device pixels to the CSS pixel

    def test_the_watch_plots_steps_with_a_readout_and_a_table(self):
        plot = self.watch_a_change(samples_before=3)
        sharp = self.driver.execute_script(
            "const c = document.getElementById('plot'); return [c.width, c.clientWidth];")
        self.assertEqual(sharp[0], 2 * sharp[1], "the plot is drawn at CSS pixels")
        # The table: every sample, newest first.
        self.driver.find_element(By.CSS_SELECTOR, "#plot-table-box summary").click()

        def table():
            rows = [[c.text for c in r.find_elements(By.TAG_NAME, "td")]
                    for r in self.driver.find_elements(By.CSS_SELECTOR, "#plot-table tbody tr")]
            return rows if rows and len(rows[0]) > 1 and rows[0][1] else None

        # The opened table shows its rows once the page has drawn them (slowly, under a
        # sanitizer build).
        rows = self.until(table, "the plot's table of samples")
        self.assertEqual(rows[0][1], "0xc8 (200)")
        self.assertIn("0x11 (17)", [r[1] for r in rows])
        # Between the last 0x11 and the first 0xc8 the line holds 0x11 (a step): it
        # is drawn at 0x11's height, and not half way up (a slope).
        change = next(i for i, r in enumerate(rows) if r[1] == "0x11 (17)")
        t_new, t_old = float(rows[change - 1][0]), float(rows[change][0])
        drawn = self.driver.execute_script("""
            const [tOld, tNew] = [arguments[0] * 1000, arguments[1] * 1000];
            const c = document.getElementById('plot');
            const g = c.getContext('2d');
            const ratio = c.width / c.clientWidth;
            const times = [...document.querySelectorAll('#plot-table tbody tr')]
              .map((r) => Number(r.cells[0].textContent) * 1000);
            const t0 = Math.min(...times);
            const span = Math.max(1000, Math.max(...times) - t0);
            const w = c.clientWidth - 98, h = c.clientHeight - 44;
            const x = 88 + (((tOld + tNew) / 2 - t0) / span) * w;
            const blue = (v) => {
              const y = 10 + h - (v / 255) * h;
              const p = g.getImageData(Math.round(x * ratio), Math.round(y * ratio) - 2, 1, 5).data;
              for (let i = 0; i < p.length; i += 4) if (p[i + 2] > 150 && p[i] < 120) return true;
              return false;
            };
            return [blue(0x11), blue((0x11 + 0xc8) / 2)];""", t_old, t_new)
        self.assertEqual(drawn, [True, False], "not drawn as steps")
        # The readout under the pointer.
        ActionChains(self.driver).move_to_element(plot).perform()
        self.until(lambda: re.match(r"\d+\.\d\d s: 0x05 = 0x(11|c8) \((17|200)\)$",
                                    self.text("plot-readout")), "the readout")
        self.shoot("plot")


class OpenTests(unittest.TestCase):
    def test_the_page_open_hands_the_browser_forwards_to_the_server(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        copy = os.path.join(folder, "copy.html")
        # The launcher keeps a copy of the page it was handed.
        server = open_with_launcher(folder, f'cp "$1" {copy}.part && mv {copy}.part {copy}\n',
                                    copy)
        self.addCleanup(server.stop)
        driver = start_chromium(server)
        self.addCleanup(driver.quit)
        driver.get("file://" + copy)
        WebDriverWait(driver, WAIT).until(
            lambda d: d.execute_script("return window.usbbridgeReady === true"))
        self.assertEqual(driver.current_url, f"http://127.0.0.1:{server.port}/#boards")


class CookieCatcher(http.server.BaseHTTPRequestHandler):
    """Another local web server: it keeps the Cookie headers the browser sends it."""
    cookies = []

    def do_GET(self):
        CookieCatcher.cookies.append(self.headers.get("Cookie", ""))
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.end_headers()
        self.wfile.write(b"<html><body>another server</body></html>")

    def log_message(self, *args):
        pass


class LeakedCookieTests(unittest.TestCase):
    def test_a_cookie_sent_to_another_local_server_cannot_act(self):
        server = UiServer(simulate="eeprom8:0x50")
        self.addCleanup(server.stop)
        other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), CookieCatcher)
        threading.Thread(target=other.serve_forever, daemon=True).start()
        self.addCleanup(other.server_close)
        self.addCleanup(other.shutdown)
        driver = start_chromium(server)
        self.addCleanup(driver.quit)
        driver.get(server.url)
        WebDriverWait(driver, WAIT).until(
            lambda d: d.execute_script("return window.usbbridgeReady === true"))
        self.assertNotIn("token", driver.current_url, "the token stays in the address bar")
        driver.get(f"http://127.0.0.1:{other.server_address[1]}/")
        name = f"usbbridge_token_{server.port}="
        leaked = [c for c in CookieCatcher.cookies if name in c]
        self.assertTrue(leaked, f"the browser sent the other server no cookie: {CookieCatcher.cookies}")
        pair = next(p.strip() for p in leaked[0].split(";") if p.strip().startswith(name))
        # A plain process with the cookie, a forged Origin and the right Host.
        before = server.api("read", "0x50", 0, 4)[2]["data"]
        for method, path, body in [("POST", "/api/write", {"args": ["0x50", 0, 1, 2, 3, 4]}),
                                   ("GET", "/api/info", None)]:
            with self.subTest(path):
                status, _, answer = server.request(method, path, body, {"Cookie": pair},
                                                   token=False)
                self.assertEqual(status, 403, answer)
        self.assertEqual(server.api("read", "0x50", 0, 4)[2]["data"], before)
        # The page itself, back in its tab without the token in the address, still acts.
        driver.get(f"http://127.0.0.1:{server.port}/#boards")
        WebDriverWait(driver, WAIT).until(
            lambda d: d.execute_script("return window.usbbridgeReady === true"))
        driver.find_element(By.ID, "board-irp").click()
        WebDriverWait(driver, WAIT).until(
            lambda d: d.find_element(By.ID, "board-irp-value").text == "IRP status 0")


if __name__ == "__main__":
    if MISSING:
        print(f"skipped: {MISSING}")
        sys.exit(77)
    unittest.main()
