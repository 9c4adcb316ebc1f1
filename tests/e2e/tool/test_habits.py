"""The habits of i2c-tools and getopt users, the number rule, the --simulate note and
JSON output of every verb.

Each TestCase class runs as one ctest test, in a network namespace of its own.
"""
import json
import os
import re
import signal
import subprocess
import unittest

from tool_support import (HANG_GUARD, SCAN_NOTE, SERVING_DEFAULT, SIM_NOTE, TOOL, ToolCase, admin,
                          run, sim)

USBBRIDGED = os.environ.get("USBBRIDGED", "usbbridged")


def serve():
    """'usbbridge --simulate serve' at the default address in the background, once its
    boards are ready."""
    server = subprocess.Popen([TOOL, "--namespace", "@usbbridge", "--simulate", "serve"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = server.stdout.readline()
    if line != SERVING_DEFAULT:
        server.kill()
        raise AssertionError("serve did not start: " + line + server.stderr.read())
    return server


def stop(server):
    server.send_signal(signal.SIGTERM)
    server.communicate(timeout=HANG_GUARD)


class HabitTests(ToolCase):
    """getopt's forms, -V anywhere, help VERB, nearest-verb hints, named arguments."""

    def test_options_of_a_verb_before_it(self):
        cases = [
            (["-2y", "write", "0x54", "0", "1"],
             "usbbridge: '-2' is an option of 'write', not a global one: put it after the "
             "verb (usbbridge write -2 ...)\n"),
            (["-y", "--verify", "write", "0x54", "0", "1"],
             "usbbridge: '--verify' is an option of 'write', not a global one: put it after "
             "the verb (usbbridge write --verify ...)\n"),
            (["-b0", "-9", "read", "0x50", "0"], "usbbridge: unknown option '-9'\n"),
            (["--frobnicate", "list"], "usbbridge: unknown option '--frobnicate'\n"),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                self.assertFails(sim(*args), 2, words + "Try 'usbbridge --help'.\n")

    def test_getopt_forms_give_the_same_run(self):
        forms = [
            ["write", "--addr16", "--yes", "--verify", "0x54", "0x10", "1", "2"],
            ["write", "-2y", "--verify", "0x54", "0x10", "1", "2"],
            ["write", "-2", "-y", "--veri", "0x54", "0x10", "1", "2"],
            ["--board=0", "write", "--addr", "--verif", "0x54", "0x10", "--", "1", "2"],
            ["-b0", "-y", "write", "-2", "0x54", "0x10", "--hex=0102", "--verify"],
            ["-yb", "0", "write", "-2", "0x54", "0x10", "--hex", "01 02", "--verify"],
        ]
        for form in forms:
            with self.subTest(form=form):
                p = sim(*form, "+", "read", "-2", "0x54", "0x10", "2", "--js")
                self.assertOk(p)
                self.assertEqual(p.stdout.splitlines()[0],
                                 "wrote 2 bytes to slave 0x54 at 0x0010 on board 0, verified")
                self.assertEqual(json.loads(p.stdout.splitlines()[1])["data"], [1, 2])

    def test_the_board_in_every_form(self):
        for form in (["--board", "1"], ["--board=1"], ["-b1"], ["-b", "1"], ["--bo=1"]):
            with self.subTest(form=form):
                p = run("--simulate=default;regs:0x21", *form, "get", "0x21", "0")
                self.assertOk(p, "0x00\n")
                p = run("--simulate=default;regs:0x21", "get", "0x21", "0", *form)
                self.assertOk(p, "0x00\n")

    def test_double_dash_ends_the_options(self):
        self.assertFails(run("read", "0x50", "0", "--", "-1"), 2,
                         "usbbridge read: count: -1 is out of range (1 to 65535)\n"
                         "Try 'usbbridge read --help'.\n")
        self.assertFails(run("read", "-1", "0x50", "0"), 2,
                         "usbbridge read: unknown option '-1' (a negative number goes after "
                         "'--')\nTry 'usbbridge read --help'.\n")
        # After "--", --help and --version are arguments.
        p = run("write", "0x20", "0", "--text", "x", "--", "--help")
        self.assertFails(p, 2, re.compile(r"give the data one way only"))
        p = run("read", "0x50", "0", "--", "--version")
        self.assertFails(p, 2, re.compile(r"count: '--version' is not a number"))

    def test_version_anywhere(self):
        expected = run("--version").stdout
        self.assertRegex(expected, r"^usbbridge \d+\.\d+\.\d+\n$")
        for args in (["-V"], ["read", "0x50", "-V"], ["scan", "+", "get", "--version"],
                     ["-yV", "list"], ["--vers"], ["frobnicate", "-V"]):
            with self.subTest(args=args):
                self.assertOk(run(*args), expected)

    def test_help_for_a_verb_and_the_nearest_verb(self):
        self.assertOk(run("help", "dump"), run("dump", "--help").stdout)
        self.assertOk(run("help"), run("--help").stdout)
        self.assertOk(run("help", "help"), run("--help").stdout)
        cases = [
            (["reed", "0x50", "0"], "unknown verb 'reed' (did you mean 'read'?)"),
            (["wirte"], "unknown verb 'wirte' (did you mean 'write'?)"),
            (["sacn"], "unknown verb 'sacn' (did you mean 'scan'?)"),
            (["help", "dupm"], "unknown verb 'dupm' (did you mean 'dump'?)"),
            (["xyzzy"], "unknown verb 'xyzzy'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertFails(run(*args), 2,
                                 f"usbbridge: {message}\nTry 'usbbridge --help'.\n")

    def test_a_mistyped_option_gets_the_nearest_option(self):
        cases = [
            (["raw", "recv", "--lenght", "3"], "raw",
             "unknown option '--lenght' (did you mean '--length'?)"),
            (["write", "0x50", "0", "1", "--verfy"], "write",
             "unknown option '--verfy' (did you mean '--verify'?)"),
            # A global option after the verb, swapped letters.
            (["scan", "--quite"], "scan", "unknown option '--quite' (did you mean '--quiet'?)"),
            (["--simulatte", "list"], "", "unknown option '--simulatte' (did you mean "
                                          "'--simulate'?)"),
            (["read", "0x50", "0", "--xyzzy"], "read", "unknown option '--xyzzy'"),
        ]
        for args, verb, message in cases:
            with self.subTest(args=args):
                prefix = "usbbridge " + verb if verb else "usbbridge"
                self.assertFails(run(*args), 2, f"{prefix}: {message}\nTry '{prefix} --help'.\n")

    def test_missing_arguments_are_named(self):
        cases = [(["read"], "SLAVE"), (["read", "0x50"], "SUBADDR"), (["dump"], "SLAVE"),
                 (["set", "0x20"], "SUBADDR"), (["get"], "SLAVE"),
                 (["isp"], "FILE"), (["log"], "FILE"), (["delay"], "VALUE"),
                 (["polling"], "VALUE")]
        for args, name in cases:
            with self.subTest(args=args):
                self.assertFails(run(*args), 2, f"usbbridge {args[0]}: missing {name}\n"
                                 f"Try 'usbbridge {args[0]} --help'.\n")

    def test_malformed_options_and_numbers(self):
        cases = [
            (["set", "0x20", "0", "1", "--ver"],
             "usbbridge set: option '--ver' is ambiguous (--verify, --version)"),
            (["--board=x;y", "list"], "usbbridge list: --board: 'x;y' is neither a slot (0 to 7) "
             "nor a board's serial (usbbridge list shows them)"),
            (["--board=", "list"], "usbbridge list: --board: '' is not a number"),
            (["list", "-b"], "usbbridge list: option -b needs a value (N|SERIAL)"),
            (["list", "--yes=1"], "usbbridge list: option --yes takes no value"),
            (["list", "-Z"], "usbbridge list: unknown option '-Z'"),
            (["-Z", "list"], "usbbridge: unknown option '-Z'"),
            (["get", "0x20", "0x"], "usbbridge get: sub-address: '0x' is not a number"),
            (["get", "0x20", "1f"],
             "usbbridge get: sub-address: '1f' is not a number (write 0x1f for hexadecimal)"),
            (["get", "0x20", "99999999999999999999999"],
             "usbbridge get: sub-address: 99999999999999999999999 is out of range (0 to 255)"),
            (["get", "0x20", "--", "-0x1"],
             "usbbridge get: sub-address: -0x1 is out of range (0x00 to 0xff)"),
            (["get", "0x20", "0", "c"],
             "usbbridge get: mode 'c': b (byte, the default) or w (word)"),
            (["get", "0x20", "0", "w", "--le", "--be"], "usbbridge get: give --le or --be, not both"),
            (["set", "0x20", "0", "0x100"],
             "usbbridge set: value: 0x100 is out of range (0x00 to 0xff)"),
            (["set", "0x20", "0", "0x10000", "w"],
             "usbbridge set: value: 0x10000 is out of range (0x0000 to 0xffff)"),
            (["set", "0x20", "0", "1", "-m", "0x100"],
             "usbbridge set: --mask: 0x100 is out of range (0x00 to 0xff)"),
            (["log", "x", "--raw", "--json"], "usbbridge log: give --raw or --json, not both"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                p = run(*args)
                self.assertEqual(p.returncode, 2, p.stderr)
                if "--json" not in args:
                    self.assertEqual(p.stdout, "")
                self.assertEqual(p.stderr.splitlines()[0], message)


class NumberRuleTests(ToolCase):
    """One number rule for the tool and the service's administrative commands: a
    leading 0 is decimal in both."""

    @classmethod
    def setUpClass(cls):
        cls.server = serve()

    @classmethod
    def tearDownClass(cls):
        stop(cls.server)

    def test_a_leading_zero_is_decimal_everywhere(self):
        admin("reset 0")
        self.assertOk(run("-y", "set", "0x20", "010", "0x42"))
        self.assertEqual(admin("peek 0 0x20 10 1"), "42")
        admin("poke 0 0x20 011 ab")  # register eleven
        self.assertOk(run("get", "0x20", "11"), "0xab\n")
        p = subprocess.run([USBBRIDGED, "--admin", "poke", "0", "0x20", "012", "cd"],
                           capture_output=True, text=True, timeout=HANG_GUARD)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertOk(run("get", "0x20", "0x0c"), "0xcd\n")
        self.assertEqual(admin("peek 0 0x20 0x0a 3"), "42abcd")

    def test_a_served_board_gives_no_simulate_note(self):
        p = run("-y", "set", "0x20", "0", "1")
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr, "")


class I2cToolsTests(ToolCase):
    """i2cset's -m, i2cget's and i2cset's word mode, i2cdetect's range."""

    def test_set_with_a_mask_changes_only_its_bits(self):
        cases = [(0xab, 0x0f, 0xf0, 0x0b), (0xab, 0x50, 0x0f, 0xa0), (0x00, 0xff, 0x81, 0x81),
                 (0xff, 0x00, 0x00, 0xff)]
        for old, value, mask, new in cases:
            with self.subTest(old=old, value=value, mask=mask):
                p = sim("set", "0x20", "5", hex(old), "+",
                        "set", "0x20", "5", hex(value), "-m", hex(mask), "--verify", "+",
                        "get", "0x20", "5")
                self.assertOk(p)
                self.assertEqual(p.stdout.splitlines()[1:],
                                 [f"wrote 0x{new:02x} to slave 0x20 at 0x05 on board 0 "
                                  f"(0x{old:02x} before, mask 0x{mask:02x}), readback matched",
                                  f"0x{new:02x}"])

    def test_word_mode_is_little_endian_unless_be(self):
        p = sim("set", "0x20", "0x10", "0x1234", "w", "+", "read", "0x20", "0x10", "2", "+",
                "get", "0x20", "0x10", "w", "+", "get", "0x20", "0x10", "w", "--le", "+",
                "get", "0x20", "0x10", "w", "--be", "+",
                "set", "0x20", "0x10", "0x1234", "w", "--be", "--verify", "+",
                "read", "0x20", "0x10", "2", "+",
                "set", "0x20", "0x10", "0x00f0", "w", "-m", "0x0ff0", "+",
                "get", "0x20", "0x10", "w", "--json", "+", "get", "0x20", "0x10", "b")
        self.assertOk(p, "wrote 0x1234 to slave 0x20 at 0x10 on board 0\n"
                         "0010: 34 12                                            4.\n"
                         "0x1234\n0x1234\n0x3412\n"
                         "wrote 0x1234 to slave 0x20 at 0x10 on board 0, readback matched\n"
                         "0010: 12 34                                            .4\n"
                         "wrote 0x30f2 to slave 0x20 at 0x10 on board 0 (0x3412 before, "
                         "mask 0x0ff0)\n"
                         '{"ok":true,"board":0,"slave":32,"subaddress":16,"mode":"w","value":12530}\n'
                         "0xf2\n")

    def test_verify_reports_a_value_that_did_not_stay(self):
        # A write to the ISP target erases it; its register 0 reads back 0.
        p = sim("set", "0x60", "0", "5", "--verify")
        self.assertFails(p, 5, "usbbridge set: verify failed at slave 0x60 at 0x00: read 0x00, "
                               "wrote 0x05\n")
        self.assertEqual(p.stdout, "")

    def test_scan_ranges_as_i2cdetect(self):
        p = sim("scan", "--json", "+", "scan", "--all", "--json", "+", "scan", "--all")
        self.assertEqual((p.returncode, p.stderr), (0, SCAN_NOTE))
        lines = p.stdout.splitlines()
        self.assertEqual({k: json.loads(lines[0])[k] for k in ("first", "last")},
                         {"first": 8, "last": 0x77})
        self.assertEqual({k: json.loads(lines[1])[k] for k in ("first", "last")},
                         {"first": 0, "last": 0x7f})
        self.assertEqual(lines[3], "00: " + " ".join(["--"] * 16))
        self.assertEqual(lines[10], "70: " + " ".join(["--"] * 16))


class SimulateNoteTests(ToolCase):
    """A --simulate run that wrote says once, at its end, that its boards are gone."""

    def test_the_note_comes_once_after_a_write(self):
        image = self.write_file("image.bin", bytes(258))
        cases = [
            (["write", "0x20", "0", "1", "+", "set", "0x20", "1", "2"], True),
            (["isp", image], True),
            (["raw", "send", "0x22"], True),
            (["set", "0x20", "0", "1", "+", "get", "0x30", "0"], True),  # wrote, then failed
            (["get", "0x20", "0", "+", "dump", "0x20"], False),
            (["write", "0x30", "0", "1"], False),  # the write failed: nothing was written
            (["-q", "write", "0x20", "0", "1"], False),
            (["write", "0x20", "0", "1", "--quiet"], False),
        ]
        for args, note in cases:
            with self.subTest(args=args):
                p = sim(*args)
                self.assertEqual(p.stderr.count(SIM_NOTE), 1 if note else 0, p.stderr)
                if note:
                    self.assertTrue(p.stderr.endswith(SIM_NOTE))


class JsonTests(ToolCase):
    """--json: one object per step on stdout, for every verb, and for failures."""

    def test_a_verify_past_a_page_end_points_to_part(self):
        # Four bytes from 0x06 in one write: the 24c02's page wraps at 0x08.
        p = sim("write", "-y", "--verify", "0x50", "6", "1", "2", "3", "4")
        self.assertFails(p, 5, "usbbridge write: verify failed at slave 0x50 at 0x08: read 0xff, "
                         "wrote 0x03 (the write ran past 0x08, where an EEPROM's page may end, "
                         "and a page wraps within itself: write page by page with --part KIND, "
                         "e.g. --part 24c02, or --page SIZE)\n")
        self.assertOk(sim("-q", "write", "--verify", "--part", "24c02", "0x50", "6", "1", "2", "3",
                          "4"))
        # Within one page the words stay as they were.
        self.assertFails(sim("set", "0x60", "0", "5", "--verify"), 5,
                         re.compile(r"verify failed at slave 0x60 at 0x00: read 0x00, wrote 0x05\n"))

    def test_every_verb(self):
        image = self.write_file("image.bin", bytes(258))
        log = self.path("bridge.log")
        steps = [
            (["list"], [{"slot": 0}]),
            (["scan"], {"first": 8, "found": [0x20, 0x50, 0x54, 0x60]}),
            (["reset"], {"reset": True}),
            (["clear"], {"discarded": 0}),
            (["irp-status"], {"irp_status": 0}),
            (["delay", "5"], {"setting": "delay", "value": 5}),
            (["speed", "1"], {"setting": "speed mode", "value": 1}),
            (["enum"], {"setting": "enumerate"}),
            (["polling", "3"], {"polling": 3, "busy_retry": True}),
            (["polling", "20"], {"polling": 20, "attempts": 275}),
            (["write", "0x20", "0", "1", "2", "--verify"], {"count": 2, "verified": True}),
            (["read", "0x20", "0", "2"], {"data": [1, 2], "count": 2}),
            (["dump", "0x20", "-r", "0-1"], {"first": 0, "last": 1, "data": [1, 2]}),
            (["set", "0x20", "0", "0x40", "-m", "0xf0"],
             {"value": 0x41, "previous": 1, "mask": 0xf0, "mode": "b", "verified": False}),
            (["get", "0x20", "0"], {"value": 0x41, "mode": "b"}),
            (["isp", image], {"lines": 1, "bytes": 258, "padding": 0}),
            (["raw", "send", "0x22"], {"sent": 1, "requested": 1}),
            (["raw", "recv"], {"count": 0, "data": []}),
            (["polling", "stop"], {"polling": 110, "halted": True}),
            (["polling", "resume"], {"polling": 111, "halted": False}),
        ]
        args = ["--simulate", "--log", log]
        for step, _ in steps:
            args += [*step, "--json", "+"]
        args += ["log", log, "--json"]
        p = run(*args)
        self.assertOk(p)
        lines = p.stdout.splitlines()
        for (step, expected), line in zip(steps, lines):
            with self.subTest(step=step):
                value = json.loads(line)
                if isinstance(expected, list):
                    self.assertEqual([{k: v[k] for k in e} for v, e in zip(value, expected)],
                                     expected)
                else:
                    self.assertEqual({k: value.get(k) for k in expected}, expected)
                    self.assertIs(value.get("ok"), True, line)  # as failures carry false
        records = [json.loads(line) for line in lines[len(steps):]]
        self.assertTrue(records)
        self.assertEqual({r["kind"] for r in records}, {"command"})
        server = serve()
        try:
            self.assertEqual(run("--json", "list").returncode, 0)
        finally:
            stop(server)
        server = subprocess.Popen([TOOL, "--simulate", "--json", "serve"],
                                  stdout=subprocess.PIPE, text=True)
        ready = json.loads(server.stdout.readline())
        self.assertEqual(ready, {"ok": True, "serving": True, "namespace": ready["namespace"]})
        self.assertRegex(ready["namespace"], r"^@usbbridge-run-\d+$")
        server.send_signal(signal.SIGTERM)
        out, _ = server.communicate(timeout=HANG_GUARD)
        self.assertEqual(json.loads(out), {"ok": True, "serving": False})

    def test_failures_are_one_object_with_the_exit_code(self):
        cases = [
            (["read", "0x50"], 2, None, None, "missing SUBADDR", "read"),
            (["frobnicate"], 2, None, None, "unknown verb 'frobnicate'", None),
            (["--simulate", "get", "0x30", "0"], 1, -3, 3, "slave not acknowledging", "get"),
            (["--simulate", "polling", "stop", "+", "get", "0x20", "0"], 1, -10, None, "halted",
             "get"),
            (["--simulate", "polling", "stop", "+", "reset"], 1, -1, None,
             "resetting board 0 failed with code -1: register commands are halted", "reset"),
            # The frame clock keeps the part in its write cycle however slow the run.
            (["--simulate", "--simulate-clock", "frames", "polling", "0", "+", "write", "0x50",
              "0", "1", "+", "get", "0x50", "0"], 1, -8, 8, "busy retry is off", "get"),
            (["--simulate", "set", "0x60", "0", "5", "--verify"], 5, None, None,
             "verify failed", "set"),
            (["--simulate=", "list"], 3, None, None, "no board found", "list"),
            (["--simulate=eeprom8:0x99", "list"], 2, None, None,
             "--simulate: bad device list \"eeprom8:0x99\" at \"0x99\"", "list"),
            (["--log", "/nonexistent/bridge.log", "--simulate", "list"], 2, None, None,
             "cannot write the log file '/nonexistent/bridge.log'", "list"),
            (["--simulate", "--board", "3", "get", "0x20", "0"], 3, None, None,
             "no board in slot 3", "get"),
            (["get", "0x20", "0"], 3, None, None, "is usbbridged running?", "get"),
            # Options before a verb, and the second step's verb.
            (["--frobnicate", "read", "0x50", "0"], 2, None, None, "unknown option", "read"),
            (["--simulate", "list", "+", "get", "0x30", "0"], 1, -3, 3, "not acknowledging", "get"),
        ]
        for args, code, library, status, message, verb in cases:
            with self.subTest(args=args):
                p = run("--json", *args)
                self.assertEqual(p.returncode, code, p.stderr)
                value = json.loads(p.stdout.splitlines()[-1])
                self.assertEqual(value["ok"], False)
                self.assertEqual(value["verb"], verb)
                self.assertEqual(value["exit_code"], code)
                self.assertEqual(value["code"], library)
                self.assertEqual(value["board_status"], status)
                self.assertIn(message, value["message"])
                # The same words on stderr, as without --json.
                self.assertIn(value["message"], p.stderr)

    def test_text_is_utf8_not_escaped_byte_by_byte(self):
        missing = self.path("données-é.bin")
        p = run("--json", "write", "0x50", "0", "--file", missing)
        self.assertEqual(p.returncode, 2)
        value = json.loads(p.stdout_bytes.decode("utf-8"))
        self.assertIn("données-é.bin", value["message"])
        # Bytes that are no UTF-8 become U+FFFD instead of breaking the object.
        log = self.write_file("bad.log", b"Index    Com. Delta Time Type Slave SubAddress Data"
                                         b"\r\n\xff\xfe caf\xc3\xa9")
        p = run("log", "--json", log)
        self.assertEqual(p.returncode, 0, p.stderr)
        value = json.loads(p.stdout_bytes.decode("utf-8"))
        self.assertEqual(value["kind"], "damaged")
        self.assertEqual(value["text"], "\ufffd\ufffd café")


if __name__ == "__main__":
    unittest.main()
