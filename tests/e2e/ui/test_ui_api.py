"""The JSON API of 'usbbridge ui' against simulated boards: each endpoint, its errors,
progress events, Stop, --read-only, bad input and the request checks.

Each TestCase class runs as one ctest test, in a network namespace of its own.
"""
import os
import socket
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from uiserver import EventReader, UiServer, admin  # noqa: E402

LINE = 258


class UiCase(unittest.TestCase):
    ui_args = ()
    simulate = "default"

    def setUp(self):
        self.server = UiServer(*self.ui_args, simulate=self.simulate)
        self.addCleanup(self.server.stop)

    def ok(self, reply):
        status, _, body = reply
        self.assertEqual(status, 200, body)
        return body

    def refused(self, reply, status, words, exit_code=2):
        got, _, body = reply
        self.assertEqual(got, status, body)
        self.assertIs(body["ok"], False)
        self.assertEqual(body["exit_code"], exit_code)
        self.assertIn(words, body["message"])
        return body

    def eeprom(self, count=4):
        return self.ok(self.server.api("read", "0x50", 0, count))["data"]

    def log_size(self):
        return os.path.getsize(self.ok(self.server.request("GET", "/api/info"))["log"])


class EndpointTests(UiCase):
    def test_every_verb_answers_with_the_tools_json(self):
        s = self.server
        self.assertEqual(self.ok(s.api("list")), [{"slot": 0, "path": "@usbbridge/board/SIM0001"}])
        self.assertEqual(self.ok(s.api("scan"))["found"], [0x20, 0x50, 0x54, 0x60])
        self.assertEqual(self.ok(s.api("write", "0x50", 0x10, hex="de ad be ef", part="24c02",
                                       verify=True))["verified"], True)
        self.assertEqual(self.ok(s.api("read", "0x50", 0x10, 4))["data"], [0xde, 0xad, 0xbe, 0xef])
        self.assertEqual(self.ok(s.api("dump", "0x50", range="0x10-0x11"))["data"], [0xde, 0xad])
        self.assertEqual(self.ok(s.api("set", "0x20", 5, "0xf0"))["value"], 0xf0)
        masked = self.ok(s.api("set", "0x20", 5, "0x0f", mask="0x03"))
        self.assertEqual((masked["previous"], masked["value"]), (0xf0, 0xf3))
        self.assertEqual(self.ok(s.api("get", "0x20", 5))["value"], 0xf3)
        self.assertEqual(self.ok(s.api("irp-status")), {"ok": True, "irp_status": 0})
        self.assertEqual(self.ok(s.api("reset"))["reset"], True)
        self.assertIn("discarded", self.ok(s.api("clear")))
        self.assertEqual(self.ok(s.api("delay", 3))["value"], 3)
        self.assertEqual(self.ok(s.api("speed", 1))["value"], 1)
        self.assertEqual(self.ok(s.api("enum"))["setting"], "enumerate")
        self.assertEqual(self.ok(s.api("polling", 2))["busy_retry"], True)
        self.assertEqual(self.ok(s.api("raw", "recv"))["count"], 0)
        image = bytes(range(256)) * 2 + bytes(4)
        sent = self.ok(s.isp(image[:2 * LINE], verify=True))
        self.assertEqual((sent["lines"], sent["verified"]), (2, True))
        info = self.ok(s.request("GET", "/api/info"))
        self.assertEqual((info["read_only"], info["simulated"]), (False, True))
        parts = self.ok(s.request("GET", "/api/parts"))
        self.assertEqual([p["name"] for p in parts["parts"]],
                         ["24c01", "24c02", "24c32", "24c64", "24c128", "24c256", "24c512"])

    def test_failures_are_the_tools_json_failures(self):
        cases = [  # verb, args, options, board, status, exit code, words
            ("read", ["0x51", 0, 4], {}, None, 502, 1, "slave not acknowledging"),
            ("read", ["0x80", 0], {}, None, 400, 2, "slave: 0x80 is out of range"),
            ("read", ["0x50", 0, 70000], {}, None, 400, 2, "count: 70000 is out of range"),
            ("read", ["0x50"], {}, None, 400, 2, "missing SUBADDR"),
            ("read", ["0x50", 0], {}, 3, 404, 3, "no board in slot 3"),
            ("read", ["0x50", 0], {"bogus": "1"}, None, 400, 2, "unknown option 'bogus'"),
            ("read", ["0x50", 0], {"output": "/tmp/x"}, None, 400, 2, "names a file"),
            ("write", ["0x50", 0], {"file": "/etc/passwd"}, None, 400, 2, "names a file"),
            ("write", ["0x50", 0], {"verify": "yes"}, None, 400, 2, "is a flag"),
            ("write", ["0x50", 0xff], {"hex": "01 02", "part": "24c02"}, None, 400, 2,
             "run past the end of a 24c02"),
            ("get", ["0x50", [1]], {}, None, 400, 2, "is not a word or a whole number"),
            ("read", ["0x50", 0], {}, 9, 400, 2, "board: 9 is not a slot"),
        ]
        for verb, args, options, board, status, code, words in cases:
            with self.subTest(verb=verb, args=args, options=options):
                body = self.refused(self.server.api(verb, *args, board=board, **options),
                                    status, words, code)
                self.assertEqual(body["verb"], verb)
        no_ack = self.server.api("read", "0x51", 0)[2]
        self.assertEqual((no_ack["code"], no_ack["board_status"]), (-3, 3))
        self.refused(self.server.api("nosuchverb"), 404, "no API endpoint")
        self.refused(self.server.request("GET", "/api/read"), 405, "use POST")

    def test_bad_input_is_refused_in_words_and_nothing_reaches_a_board(self):
        before, size = self.eeprom(), self.log_size()
        s = self.server
        cases = [  # (reply, status, words)
            (s.request("POST", "/api/write", raw='{"args": ["0x50", 0,'), 400, "malformed JSON"),
            (s.request("POST", "/api/write", raw="[1, 2]"), 400, "must be a JSON object"),
            (s.request("POST", "/api/write", raw='{"args": ' + "[" * 100000 + "]" * 100000 + "}"),
             400, "nests arrays and objects deeper than 16"),
            (s.request("POST", "/api/write", {"args": ["0x50", 0], "extra": 1}), 400,
             "unknown key 'extra'"),
            (s.api("write", "0x50", 0, 256), 400, "data byte: 256 is out of range"),
            (s.api("write", "0x50", 0, -1), 400, "data byte: -1 is out of range"),
            (s.api("set", "0x20", 0, 2 ** 70), 400, "is not a word or a whole number"),
            (s.api("set", "0x20", 0, str(2 ** 70)), 400, "value: 1180591620717411303424 is out"),
            (s.request("POST", "/api/write", raw=b"{" + b" " * (9 << 20) + b"}"), 413,
             "larger than 8 MiB"),
            (s.isp(bytes(LINE + 7)), 400, "not a whole number of 258-byte lines"),
            (s.request("POST", "/api/isp", {"image": "not base64!"}), 400, "not base64"),
            (s.request("POST", "/api/isp", {}), 400, "the image is missing"),
            (s.isp(b""), 400, "is empty"),
        ]
        for i, (reply, status, words) in enumerate(cases):
            with self.subTest(case=i, words=words):
                self.refused(reply, status, words)
        for raw, status in [(b"GARBAGE\r\n\r\n", 400),
                            (b"GET / HTTP/1.1\r\nX: " + b"a" * 20000 + b"\r\n\r\n", 431),
                            (b"POST /api/write HTTP/1.1\r\nContent-Length: 99999999999999\r\n\r\n",
                             413),
                            (b"POST /api/write HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411),
                            (b"GET /%zz HTTP/1.1\r\n\r\n", 400),
                            (b" /api/write HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 400)]:
            with self.subTest(raw=raw[:30]):
                with socket.create_connection(("127.0.0.1", s.port), timeout=60) as c:
                    c.sendall(raw)
                    self.assertTrue(c.recv(4096).startswith(f"HTTP/1.1 {status} ".encode()))
        self.assertEqual(self.log_size(), size, "a frame went out for a refused request")
        self.assertEqual(self.eeprom(), before)
        kept = self.ok(s.api("read", "0x60", 0, 4))["data"]
        self.assertEqual(kept, [0, 0, 0, 0], "the ISP target got no line")


class ProgressTests(UiCase):
    simulate = "24c512:0x50"

    def test_a_64k_read_reports_its_progress_and_a_stop_ends_it(self):
        events = EventReader(self.server)
        self.addCleanup(events.close)
        whole = self.ok(self.server.api("dump", "0x50", board=0, job="all", addr16=True,
                                        range="0-0xffff"))
        self.assertEqual(len(whole["data"]), 65536)
        progress = events.wait_for(lambda n, d: n == "progress" and d["job"] == "all"
                                   and d["done"] == d["total"])
        self.assertTrue(progress, "no last progress event")
        seen = [d["done"] for d in events.of("progress") if d["job"] == "all"]
        self.assertGreater(len(seen), 3)
        self.assertEqual(seen, sorted(seen))
        self.assertEqual(seen[-1], 65536)

        # A slow bus: the service holds the reply to the first piece back until it is
        # released; without the stop the read would then go on to its end.
        admin("hold SIM0001 read")
        self.addCleanup(admin, "release SIM0001")
        replies = []
        reader = threading.Thread(target=lambda: replies.append(self.server.api(
            "dump", "0x50", job="long", addr16=True, range="0-0xffff")))
        reader.start()
        self.assertTrue(events.wait_for(lambda n, d: n == "progress" and d["job"] == "long"))
        self.assertEqual(self.ok(self.server.request("POST", "/api/stop", {})), {"stopped": True})
        admin("release SIM0001")
        reader.join(60)
        status, _, body = replies[0]
        self.assertEqual(status, 502, body)
        self.assertIs(body.get("stopped"), True)
        self.assertTrue(body["message"].startswith("stopped"), body["message"])
        # The library runs commands again after the stop.
        self.assertEqual(len(self.ok(self.server.api("read", "0x50", 0, 16))["data"]), 16)
        self.assertEqual(self.ok(self.server.request("POST", "/api/stop", {})), {"stopped": False})

    def test_the_live_log_shows_the_transactions_with_busy_runs_collapsed(self):
        events = EventReader(self.server)
        self.addCleanup(events.close)
        self.ok(self.server.api("write", "0x50", 0, hex="11 22", part="24c512"))
        self.ok(self.server.api("read", "0x50", 0, 2))
        found = events.wait_for(lambda n, d: n == "log" and d["command"] == "read"
                                and d["type"] == "R" and d["data"] == "11 22")
        self.assertTrue(found, events.of("log"))
        writes = [d for d in events.of("log") if d["type"] == "W"]
        self.assertEqual(writes[0]["data"], "11 22")
        self.assertEqual(writes[0]["board"], 0)
        # The frames sent again while the page was written show as one record each run,
        # numbered from the run's first frame to its last.
        runs = [d for d in events.of("log") if d["busy"] > 0]
        self.assertTrue(runs, events.of("log"))
        for d in runs:
            self.assertEqual(d["first_index"] + d["busy"], d["index"], d)


class ReadOnlyTests(UiCase):
    ui_args = ("--read-only",)

    def test_writes_isp_and_settings_are_refused(self):
        before = self.eeprom()
        for verb, args, options in [("write", ["0x50", 0, 1], {}), ("set", ["0x20", 0, 1], {}),
                                    ("delay", [1], {}), ("polling", ["stop"], {}),
                                    ("raw", ["send", 1], {}), ("reset", [], {})]:
            with self.subTest(verb=verb):
                self.refused(self.server.api(verb, *args, **options), 403, "read-only")
        self.refused(self.server.isp(bytes(LINE)), 403, "read-only")
        self.assertEqual(self.eeprom(), before)
        self.assertTrue(self.ok(self.server.request("GET", "/api/info"))["read_only"])
        self.assertEqual(self.ok(self.server.api("scan"))["found"], [0x20, 0x50, 0x54, 0x60])


class SecurityTests(UiCase):
    def test_requests_without_the_token_or_from_elsewhere_are_refused(self):
        s = self.server
        before = self.eeprom()
        write = {"args": ["0x50", 0, 0x42]}
        cases = [  # name, method, path, body, headers, token
            ("no token, page", "GET", "/", None, {}, False),
            ("no token, api", "POST", "/api/write", write, {}, False),
            ("wrong token", "POST", "/api/write?token=" + "0" * 32, write, {}, False),
            ("foreign Host", "POST", "/api/write", write, {"Host": f"evil.example:{s.port}",
                                                          "Origin": f"http://evil.example:{s.port}"},
             True),
            ("rebound name", "GET", "/api/info", None, {"Host": f"attacker.test:{s.port}"}, True),
            ("other port", "GET", "/api/info", None, {"Host": "127.0.0.1:1"}, True),
            ("no Host", "GET", "/api/info", None, {"Host": None}, True),
            ("cross-origin POST", "POST", "/api/write", write, {"Origin": "http://evil.example"},
             True),
            ("POST without Origin", "POST", "/api/write", write, {"Origin": None}, True),
            ("stop from elsewhere", "POST", "/api/stop", {}, {"Origin": "null"}, True),
        ]
        for name, method, path, body, headers, token in cases:
            with self.subTest(name):
                status, got, answer = s.request(method, path, body, headers, token=token)
                self.assertEqual(status, 403, answer)
                self.assertNotIn("Access-Control-Allow-Origin", got)
        self.assertEqual(self.eeprom(), before, "a refused write reached the EEPROM")

    def test_the_token_moves_into_a_same_site_cookie(self):
        s = self.server
        status, headers, _ = s.request("GET", "/")
        self.assertEqual((status, headers["Location"]), (303, "/"))
        cookie = headers["Set-Cookie"]
        self.assertIn("SameSite=Strict", cookie)
        self.assertIn("HttpOnly", cookie)
        pair = cookie.split(";")[0]
        status, headers, page = s.request("GET", "/", headers={"Cookie": pair}, token=False)
        self.assertEqual(status, 200)
        self.assertIn("<html", page)
        self.assertIn("frame-ancestors 'none'", headers["Content-Security-Policy"])
        self.assertEqual(s.request("POST", "/api/get", {"args": ["0x20", 0]},
                                   {"Cookie": pair}, token=False)[0], 200)
        self.assertEqual(s.request("GET", "/", headers={"Cookie": pair[:-1] + "x"},
                                   token=False)[0], 403)

    def test_a_path_that_would_end_a_header_line_is_refused(self):
        # The page's redirect echoes the path in Location: a CR LF decoded from it would
        # start a header of the sender's choosing.
        for path in ("/%0d%0aSet-Cookie:%20planted=1", "/%0aX-Planted:%201", "/a%00b", "/%7f"):
            with self.subTest(path):
                status, headers, body = self.server.request("GET", path)
                self.assertEqual(status, 400, body)
                self.assertIn("malformed request target", body["message"])
                self.assertNotIn("planted", str(headers).lower())


class BindTests(unittest.TestCase):
    def test_another_address_warns_and_still_needs_the_token(self):
        server = UiServer("--bind", "0.0.0.0")
        self.addCleanup(server.stop)
        status, _, _ = server.request("GET", "/api/info", token=False)
        self.assertEqual(status, 403)
        self.assertEqual(server.request("GET", "/api/info")[0], 200)
        self.assertIn("warning: listening on 0.0.0.0, not on loopback", server.stop())

    def test_a_bad_port_or_address_is_a_usage_error(self):
        import subprocess
        from uiserver import TOOL
        hostile = "\x1b]0;x\x07\x1b[2J" + "9" * 4096
        for args, words in [(["--port", "70000"], "--port: 70000 is out of range"),
                            (["--bind", "example.com"], "not a numeric IPv4 or IPv6 address"),
                            # A value that would set the title and clear the screen is
                            # shown escaped and cut, in both places it is named.
                            (["--bind", hostile],
                             "cannot listen on \\x1b]0;x\\x07\\x1b[2J" + "9" * 30 +
                             "... (4066 more bytes) port 8765: '\\x1b]0;x\\x07\\x1b[2J" +
                             "9" * 30 + "... (4066 more bytes)' is not a numeric IPv4 or IPv6 "
                             "address\n"),
                            (["extra"], "unexpected argument")]:
            with self.subTest(args=args[:1]):
                p = subprocess.run([TOOL, "--simulate", "ui", *args], capture_output=True,
                                   text=True, timeout=60, stdin=subprocess.DEVNULL)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(words, p.stderr)
                self.assertFalse([c for c in p.stderr if c != "\n" and not " " <= c <= "~"],
                                 p.stderr[:200])


if __name__ == "__main__":
    unittest.main()
