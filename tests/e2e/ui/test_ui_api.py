"""The JSON API of 'usbbridge ui' against simulated boards: each endpoint, its errors,
progress events, Stop, --read-only, bad input and the request checks.

Each TestCase class runs as one ctest test, in a network namespace of its own.
"""
import os
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from uiserver import EventReader, UiServer, admin, open_with_launcher  # noqa: E402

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
        path = self.ok(self.server.request("GET", "/api/info"))["log"]
        return os.path.getsize(path) if os.path.exists(path) else 0


class SerialTests(UiCase):
    # The first board has no devices: a read there is not acknowledged, so the serial
    # chose the second board, not slot 0.
    simulate = "none;default"

    def test_a_board_by_its_serial(self):
        s = self.server
        self.assertEqual(self.ok(s.api("read", "0x50", 0, 2, board="SIM0002"))["data"], [0xff, 0xff])
        self.refused(s.api("read", "0x50", 0, 1, board="SIM0001"), 502, "not acknowledging",
                     exit_code=1)
        self.refused(s.api("read", "0x50", 0, 1, board="SIM0009"), 404,
                     "no board with the serial SIM0009 (present: SIM0001 in slot 0, SIM0002 in "
                     "slot 1)", exit_code=3)
        self.refused(s.api("read", "0x50", 0, 1, board="x;y"), 400,
                     "board: \"x;y\" is neither a slot (0 to 7) nor a board's serial")


class EndpointTests(UiCase):
    def test_every_verb_answers_with_the_tools_json(self):
        s = self.server
        self.assertEqual(self.ok(s.api("list")), [{"serial": "SIM0001", "slot": 0, "path": "@usbbridge/board/SIM0001"}])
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
            ("read", ["0x50", 0], {}, 9, 400, 2, "board: 9 is neither a slot"),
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

    def test_a_board_silent_past_the_bound_is_opened_again_for_the_next_call(self):
        # The library shuts a connection whose reply did not come within 10 s; the ui's
        # next call on that board opens it afresh.
        admin("hold SIM0001 read")
        self.addCleanup(admin, "release SIM0001")
        body = self.refused(self.server.api("read", "0x54", 0, 4, addr16=True), 502,
                            "no reply within 10 s", 1)
        self.assertEqual(body["code"], -7)
        admin("release SIM0001")
        self.assertEqual(len(self.ok(self.server.api("read", "0x54", 0, 4, addr16=True))["data"]),
                         4)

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

    def test_stop_with_an_owner_stops_only_that_owners_jobs(self):
        s = self.server
        events = EventReader(s)
        self.addCleanup(events.close)
        admin("hold SIM0001 read")
        self.addCleanup(admin, "release SIM0001")
        replies = {}

        def start(owner, verb, body):
            body = dict(body, owner=owner)
            t = threading.Thread(target=lambda: replies.__setitem__(
                owner, s.request("POST", "/api/" + verb, body)))
            t.start()
            self.addCleanup(t.join, 60)
            return t

        a = start("page-a", "dump", {"args": ["0x50"], "job": "a-long",
                                     "options": {"addr16": True, "range": "0-0xffff"}})
        self.assertTrue(events.wait_for(lambda n, d: n == "worker" and d["running"]
                                        and d["owner"] == "page-a" and d["job"] == "a-long"))
        b = start("page-b", "irp-status", {})
        end = time.monotonic() + 60
        while self.ok(s.request("GET", "/api/info"))["jobs_waiting"] != 1:
            self.assertLess(time.monotonic(), end, "the second job never waited")
            time.sleep(0.02)
        stop = lambda owner: self.ok(s.request("POST", "/api/stop", {"owner": owner}))
        self.assertEqual(stop("page-c"), {"stopped": False, "others_run": True})
        # B's job, still waiting, ends; A's goes on.
        self.assertEqual(stop("page-b"), {"stopped": True})
        b.join(60)
        status, _, body = replies["page-b"]
        self.assertEqual(status, 502, body)
        self.assertIs(body["stopped"], True)
        self.assertIn("stopped before it ran", body["message"])
        self.assertTrue(a.is_alive())
        self.assertEqual(stop("page-a"), {"stopped": True})
        admin("release SIM0001")
        a.join(60)
        self.assertIs(replies["page-a"][2].get("stopped"), True)
        self.refused(s.request("POST", "/api/stop", {"owner": 5}), 400, "owner")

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

    def test_the_live_log_keeps_the_chunks_of_a_long_read(self):
        # A blank part answers each 512-byte chunk with the same bytes: chunks all the
        # same, none of them a busy reply.
        events = EventReader(self.server)
        self.addCleanup(events.close)
        self.assertEqual(len(self.ok(self.server.api("read", "0x50", 0x80, 1024))["data"]), 1024)
        found = events.wait_for(lambda n, d: n == "log" and d["type"] == "R" and d["bytes"] == 0)
        self.assertTrue(found, events.of("log"))
        reads = [(d["bytes"], d["busy"]) for d in events.of("log") if d["type"] == "R"]
        self.assertEqual(reads[-3:], [(512, 0), (512, 0), (0, 0)])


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

    def test_the_cookie_opens_the_page_files_and_no_api_call(self):
        # Cookies are not told apart by port: every server on this host is sent this
        # one, so it must not be enough to act.
        s = self.server
        status, headers, page = s.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn("<html", page)
        self.assertNotIn("Location", headers)
        cookie = headers["Set-Cookie"]
        self.assertIn("SameSite=Strict", cookie)
        self.assertIn("HttpOnly", cookie)
        pair = cookie.split(";")[0]
        for path in ("/", "/js/api.js", "/app.css"):
            with self.subTest(path):
                status, headers, _ = s.request("GET", path, headers={"Cookie": pair}, token=False)
                self.assertEqual(status, 200)
                self.assertIn("frame-ancestors 'none'", headers["Content-Security-Policy"])
        self.assertEqual(s.request("GET", "/", headers={"Cookie": pair[:-1] + "x"},
                                   token=False)[0], 403)
        before = self.eeprom()
        log = self.log_size()
        for method, path, body in [("POST", "/api/write", {"args": ["0x50", 0, 0x42]}),
                                   ("POST", "/api/scan", {}), ("GET", "/api/info", None),
                                   ("GET", "/api/events", None)]:
            with self.subTest(path):
                self.refused(s.request(method, path, body, {"Cookie": pair}, token=False), 403,
                             "X-Usbbridge-Token header")
        self.assertEqual(self.log_size(), log, "a refused request reached the bus")
        self.assertEqual(self.eeprom(), before)
        # The page's script sends the token in its header.
        token = {"X-Usbbridge-Token": s.token}
        self.assertEqual(self.ok(s.request("POST", "/api/get", {"args": ["0x20", 0]}, token,
                                           token=False))["value"], 0)
        self.refused(s.request("GET", "/api/info", None, {"X-Usbbridge-Token": "0" * 32},
                               token=False), 403, "no valid token")

    def test_only_post_runs_a_verb(self):
        s = self.server
        size = self.log_size()
        for method in ("OPTIONS", "PUT", "DELETE", "PATCH", "TRACE", "GET"):
            with self.subTest(method):
                status, _, body = s.request(method, "/api/scan", {})
                self.assertEqual(status, 405, body)
        self.assertEqual(self.log_size(), size, "a method but POST reached the bus")

    def test_no_answer_sends_the_browser_elsewhere(self):
        for path in ("//evil.example/", "//evil.example/x", "/\\evil.example/", "/"):
            with self.subTest(path):
                status, headers, _ = self.server.request("GET", path)
                self.assertFalse(300 <= status < 400, (status, headers))
                self.assertNotIn("Location", headers)

    def test_a_path_that_would_end_a_header_line_is_refused(self):
        # The page's redirect echoes the path in Location: a CR LF decoded from it would
        # start a header of the sender's choosing.
        for path in ("/%0d%0aSet-Cookie:%20planted=1", "/%0aX-Planted:%201", "/a%00b", "/%7f"):
            with self.subTest(path):
                status, headers, body = self.server.request("GET", path)
                self.assertEqual(status, 400, body)
                self.assertIn("malformed request target", body["message"])
                self.assertNotIn("planted", str(headers).lower())


class ConnectionTests(UiCase):
    """Raw sockets that hold connections open or send large bodies without a token."""

    def connect(self):
        c = socket.create_connection(("127.0.0.1", self.server.port), timeout=60)
        self.addCleanup(c.close)
        return c

    def answer(self, c):
        """The status of the answer on c ("" when the server closed without one)."""
        data = b""
        try:
            while b"\r\n" not in data:
                piece = c.recv(4096)
                if not piece:
                    break
                data += piece
        except (ConnectionResetError, socket.timeout):
            pass
        return data.split(b" ")[1].decode() if data.startswith(b"HTTP/1.1 ") else ""

    def test_slow_heads_do_not_lock_the_page_out_and_are_closed(self):
        s = self.server
        slow = [self.connect() for _ in range(40)]
        stop = threading.Event()

        def trickle():  # a header line a second on each, as a slow attacker sends
            for c in slow:
                c.sendall(b"GET / HTTP/1.1\r\n")
            for _ in range(60):
                for c in slow:
                    try:
                        c.sendall(b"X-Slow: 1\r\n")
                    except OSError:
                        pass
                if stop.wait(1):
                    return

        sender = threading.Thread(target=trickle)
        sender.start()
        self.addCleanup(sender.join)
        self.addCleanup(stop.set)
        for _ in range(5):
            self.assertEqual(s.request("GET", "/api/info")[0], 200)
        # A head that never ends is closed at its deadline, however often it sends.
        closed = 0
        for c in slow:
            c.settimeout(60)
            try:
                while c.recv(4096):
                    pass
            except (ConnectionResetError, socket.timeout):
                pass
            closed += 1
        self.assertEqual(closed, 40)

    def test_a_connection_is_kept_for_the_next_request_unless_told_otherwise(self):
        s = self.server
        info = s.head("GET", f"/api/info?token={s.token}")
        kept = self.connect()
        for _ in range(3):  # one connection, three answers
            self.assertIn(b"Connection: keep-alive", self.exchange(kept, info))
        for version, extra in [("HTTP/1.1", b"Connection: close\r\n"), ("HTTP/1.0", b"")]:
            with self.subTest(version):
                c = self.connect()
                head = self.exchange(c, info.replace(b"HTTP/1.1", version.encode()).replace(
                    b"\r\n\r\n", b"\r\n" + extra + b"\r\n"))
                self.assertIn(b"Connection: close", head)
                # Closed at once, well before the 10 s a connection may wait for a head.
                c.settimeout(5)
                self.assertEqual(c.recv(4096), b"", "the connection was kept")

    def exchange(self, c, request):
        """Sends request on c and reads the whole answer (its Content-Length): its
        head, which must say 200."""
        c.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            piece = c.recv(4096)
            self.assertTrue(piece, "the server closed the connection")
            data += piece
        head, body = data.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
        length = int(next(line.split(b":")[1] for line in head.split(b"\r\n")
                          if line.lower().startswith(b"content-length")))
        while len(body) < length:
            body += c.recv(4096)
        self.assertEqual(len(body), length, "more than one answer came")
        return head

    def test_a_body_without_the_token_is_refused_on_its_head_and_never_held(self):
        s = self.server
        before = s.rss_kib()
        length = b"Content-Length: %d\r\n" % (8 << 20)
        heads = [s.head("POST", "/api/write", length),  # no token
                 s.head("POST", f"/api/write?token={'0' * 32}", length),  # a wrong one
                 s.head("POST", f"/api/write?token={s.token}", length).replace(
                     s.origin.encode(), b"http://evil.example")]  # a foreign page's
        conns = [self.connect() for _ in range(32)]
        for i, c in enumerate(conns):
            c.sendall(heads[i % len(heads)])
        for c in conns:  # answered before a byte of the body was sent
            self.assertEqual(self.answer(c), "403")
        body = b"x" * (8 << 20)
        for c in conns:
            try:
                c.sendall(body)
            except OSError:
                pass
        # Holding the bodies would be 256 MiB; half that leaves room for a sanitizer build's
        # own bookkeeping (ThreadSanitizer's passed 64 MiB with nothing held).
        self.assertLess(s.rss_kib() - before, 128 << 10, "the server holds the bodies")
        self.assertEqual(s.request("GET", "/api/info")[0], 200)


class ProcessTests(unittest.TestCase):
    """The ui's process: how --open starts the browser, and what it does when idle."""

    def test_open_hands_the_browser_a_private_page_not_the_token(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        record = os.path.join(folder, "record")
        # The launcher notes its arguments, and the mode, owner and text of the file
        # it was handed.
        server = open_with_launcher(folder, f"""
{{ printf '%s\\n' "$*"; stat -c '%a %u' "$1"; cat "$1"; }} > {record}.part
mv {record}.part {record}
""", record)
        self.addCleanup(server.stop)
        with open(record) as f:
            arguments, mode_owner, *page = f.read().split("\n")
        self.assertNotIn(server.token, arguments, "the token is on a command line")
        self.assertEqual(mode_owner, f"600 {os.geteuid()}")
        self.assertIn(f'content="0;url={server.url}"', "\n".join(page))
        server.stop()
        self.assertFalse(os.path.exists(arguments), "the page outlives the server")

    def test_the_idle_server_does_not_wake_its_main_thread(self):
        server = UiServer()
        self.addCleanup(server.stop)
        status = f"/proc/{server.process.pid}/task/{server.process.pid}/status"

        def switches():
            with open(status) as f:
                return int(next(line for line in f
                                if line.startswith("voluntary_ctxt_switches")).split()[1])

        first = switches()
        time.sleep(2)  # a window to count in, not a wait for anything
        self.assertLessEqual(switches() - first, 2, "the main thread wakes while idle")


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
