"""usbbridge remote end to end: boards of a lab machine (a network namespace with sshd
and usbbridged) used from the laptop (the test's namespace) through OpenSSH, by the
tool, a C program through libusbbridge.so, Python and its pytest plugin.

Each TestCase class is one ctest test with a lab of its own (lab.py).
"""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import lab as lablib
from lab import HANG_GUARD, LAB_ADDRESS, PORT, SERVICE, TOOL, UID, USER

CLIENT = os.environ.get("USBBRIDGE_REMOTE_CLIENT", "e2e_remote_client")
# Python (this interpreter, or pytest and labgrid in one of their own) cannot load a
# sanitizer build's library: the tests that load it run in the plain build.
needs_plain_library = unittest.skipIf(os.environ.get("USBBRIDGE_SANITIZED") == "1",
                                      "a Python interpreter cannot load a sanitizer build's "
                                      "library")
SERVICE_SUFFIX = "/d3a14581-fdda-4402-b5f9-8373ebc54ddb"


def tool(namespace, *args, log=None):
    extra = ["--log", log] if log else []
    return subprocess.run([TOOL, "--namespace", namespace, *extra, *args],
                          capture_output=True, text=True, timeout=HANG_GUARD)


def without_times(log_text):
    """A transaction log with its time column (Delta Time, characters 14..24) blanked."""
    return [line[:14] + " " * 11 + line[25:] if i > 0 else line
            for i, line in enumerate(log_text.splitlines())]


def address_free(prefix):
    """True when nothing listens at the prefix's service address here (the laptop)."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        s.bind(b"\0" + (prefix + SERVICE_SUFFIX)[1:].encode())
        return True
    except OSError:
        return False
    finally:
        s.close()


def wait_until(condition, what, bound=HANG_GUARD):
    """Polls condition until it holds: teardown on the far side and of the link's folder
    takes its time on a slow machine (a sanitizer build)."""
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("never came true: " + what)


def master_of(process):
    """The ssh master that a usbbridge remote process started."""
    for task in os.listdir("/proc/%d/task" % process.pid):
        with open("/proc/%d/task/%s/children" % (process.pid, task)) as f:
            for child in f.read().split():
                with open("/proc/%s/cmdline" % child, "rb") as c:
                    if b"ControlMaster=yes" in c.read():
                        return int(child)
    raise AssertionError("no ssh master below usbbridge remote")


class LabCase(unittest.TestCase):
    service_args = ("--board", "default", "--board", "regs:0x21")
    sshd_extra = ""

    @classmethod
    def setUpClass(cls):
        reason = lablib.skip_reason()
        if reason:
            raise unittest.SkipTest(reason)
        cls.lab = lablib.Lab(cls.service_args, cls.sshd_extra)

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def peek(self, offset, n):
        """What the lab's service holds in the 24C256 at 0x54 of its first board."""
        return bytes.fromhex("".join(self.lab.admin("peek", "SIM0001", "0x54", str(offset),
                                                     str(n)).split()))


class LinkTests(LabCase):
    def test_tool_reads_and_writes_as_on_the_lab_and_logs_the_same(self):
        link, ready = self.lab.start_remote("--local", "@ubr-laptop")
        self.assertEqual((ready["namespace"], ready["boards"]), ("@ubr-laptop", 2))
        # A page of the 24C256 written, 300 bytes around it read.
        data = bytes((i * 37 + 11) & 0xff for i in range(64))
        steps = ["write", "-2", "0x54", "0x0100", "--hex", data.hex(), "-y", "+",
                 "read", "-2", "0x54", "0x00c0", "300", "--format", "json", "+",
                 "-b", "1", "set", "0x21", "0x10", "0x5a", "-y", "+", "-b", "1", "get", "0x21",
                 "0x10"]
        remote_log = self.lab.path("remote.log")
        p = tool("@ubr-laptop", *steps, log=remote_log)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.peek(0x100, len(data)), data)
        self.assertIn('"data":[%s]' % ",".join(str(b) for b in self.peek(0xc0, 300)), p.stdout)
        self.assertEqual(tool("@ubr-laptop", "list").stdout.split()[-2:],
                         ["1", "@ubr-laptop/board/SIM0002"])
        # Another user of the laptop is refused, as a service refuses it, and never
        # reaches this user's SSH login.
        channels = self.lab.far_channels()
        stranger = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups", TOOL, "--namespace", "@ubr-laptop", "list"],
                                  capture_output=True, text=True, timeout=HANG_GUARD)
        self.assertEqual(stranger.returncode, 3, stranger.stderr)
        self.assertIn("the service refused this user (uid 65534)", stranger.stderr)
        # A channel of the steps before may still be ending on a slow machine.
        wait_until(lambda: self.lab.far_channels() <= channels, "no channel of the stranger's")
        # The far service's administrative address is carried as well.
        admin = subprocess.run([SERVICE, "--namespace", "@ubr-laptop", "--admin", "peek",
                                "SIM0001", "0x54", "0x100", "4"], capture_output=True, text=True,
                               timeout=HANG_GUARD)
        self.assertEqual((admin.returncode, admin.stdout.strip()), (0, data[:4].hex()))

        # The same steps on the lab itself, on boards as fresh: the same log but times.
        for board in ("SIM0001", "SIM0002"):
            self.lab.admin("reset", board)
        local_log = self.lab.path("local.log")
        p = self.lab.lab(TOOL, "--log", local_log, *steps)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(remote_log) as f, open(local_log) as g:
            remote_lines, local_lines = without_times(f.read()), without_times(g.read())
        self.assertGreater(len(remote_lines), 4)
        self.assertEqual(remote_lines, local_lines)
        self.lab.stop_process(link)
        self.assertEqual(link.returncode, 0)
        self.assertTrue(address_free("@ubr-laptop"))
        wait_until(lambda: self.lab.control_dirs() == [], "the link's private folder removed")

    def test_link_killed_mid_read_fails_the_client_in_words_and_frees_the_session(self):
        link, ready = self.lab.start_remote()
        prefix = ready["namespace"]
        self.lab.admin("hold", "SIM0001", "read")
        try:
            reader = subprocess.Popen([TOOL, "--namespace", prefix, "read", "0x50", "0", "16"],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            wait_until(lambda: self.lab.sessions(0) == 1, "the read's session on the lab")
            os.kill(master_of(link), signal.SIGKILL)
            start = time.monotonic()
            _, err = reader.communicate(timeout=HANG_GUARD)
            took = time.monotonic() - start
            self.assertNotEqual(reader.returncode, 0)
            self.assertLess(took, 12.0, "beyond the library's 10-second bound")
            self.assertRegex(err, r"usbbridge read: .*fail", err)
            link.wait(HANG_GUARD)
            self.assertEqual(link.returncode, 1)
            self.assertRegex(link.stderr.read(),
                             r"the SSH connection to ssh://%s:%d ended" % (LAB_ADDRESS, PORT))
            wait_until(lambda: self.lab.sessions(0) == 0, "the lab's session count back at 0")
            wait_until(lambda: self.lab.far_channels() == 0, "no dial-stdio left on the lab")
            # As when a local service stops: no board there any more.
            p = tool(prefix, "list")
            self.assertEqual(p.returncode, 3, p.stderr)
            self.assertIn("no service at " + prefix, p.stderr)
            self.assertTrue(address_free(prefix))
            wait_until(lambda: self.lab.control_dirs() == [], "the link's private folder removed")
        finally:
            self.lab.admin("release", "SIM0001")

    def test_link_gone_silent_fails_the_client_at_the_bound_and_ends(self):
        link, ready = self.lab.start_remote()
        self.lab.admin("hold", "SIM0001", "read")
        try:
            reader = subprocess.Popen([TOOL, "--namespace", ready["namespace"], "read", "0x50",
                                       "0", "16"], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
            wait_until(lambda: self.lab.sessions(0) == 1, "the read's session on the lab")
            # No packet gets through any more, and nothing tells either end.
            subprocess.run(["ip", "link", "set", self.lab.laptop_link, "down"], check=True)
            start = time.monotonic()
            _, err = reader.communicate(timeout=HANG_GUARD)
            self.assertLess(time.monotonic() - start, 12.0)
            self.assertIn("no reply within 10 s", err)
            # ssh's keep-alive (5 s, three times) ends the link.
            link.wait(HANG_GUARD)
            self.assertEqual(link.returncode, 1)
            self.assertRegex(link.stderr.read(), r"the SSH connection to ssh://%s:%d ended"
                             % (LAB_ADDRESS, PORT))
            self.assertLess(time.monotonic() - start, 40.0)
            wait_until(lambda: self.lab.control_dirs() == [], "the link's private folder removed")
        finally:
            subprocess.run(["ip", "link", "set", self.lab.laptop_link, "up"], check=True)
            self.lab.admin("release", "SIM0001")

    def test_user_outside_the_group_is_refused_in_the_lab_words(self):
        self.lab.start_service(["--allow-group", lablib.GROUP, "--board", "default"])
        try:
            local = self.lab.lab(TOOL, "list", user=True)
            self.assertEqual(local.returncode, 3, local.stderr)
            words = local.stderr.strip().split(": ", 1)[1]
            self.assertIn("refused this user (uid %d)" % UID, words)
            self.assertIn("sudo adduser %s %s" % (USER, lablib.GROUP), words)
            p = self.lab.run_remote(user=USER)
            self.assertEqual(p.returncode, 3, p.stderr)
            self.assertEqual(p.stderr.strip(), "usbbridge remote: %s: %s"
                             % (self.lab.url(USER), words))
            wait_until(lambda: self.lab.control_dirs() == [], "the link's private folder removed")
        finally:
            self.lab.start_service(list(self.service_args))


class ClientsTests(LabCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.link, ready = cls.lab.start_remote()
        cls.prefix = ready["namespace"]

    def test_c_program_through_the_library(self):
        data = bytes(range(0x80, 0xc0))  # one page of the 24C256
        env = dict(os.environ, USBBRIDGE_NAMESPACE=self.prefix)
        p = subprocess.run([CLIENT, data.hex()], capture_output=True, text=True, env=env,
                           timeout=HANG_GUARD)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(bytes.fromhex(p.stdout.strip()), data)
        self.assertEqual(self.peek(0x100, len(data)), data)
        # A read of many chunks: what the lab holds, byte for byte.
        self.lab.admin("poke", "SIM0001", "0x54", "0x100", bytes(range(256)).hex() * 16)
        p = subprocess.run([CLIENT, "read", "4096"], capture_output=True, text=True, env=env,
                           timeout=HANG_GUARD)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(bytes.fromhex(p.stdout.strip()), bytes(range(256)) * 16)

    @needs_plain_library
    def test_python_through_the_namespace_and_through_remote_open(self):
        import usbbridge
        import usbbridge.remote
        with usbbridge.open(namespace=self.prefix) as bridge:
            bridge.boards[0].write(0x54, 0x0200, b"namespace route", addr16=True)
            self.assertEqual(bridge.boards[0].read(0x54, 0x0200, 15, addr16=True),
                             b"namespace route")
        bridge = usbbridge.remote.open(self.lab.url(), ssh_options=self.lab.ssh_options())
        try:
            self.assertTrue(bridge.remote.running)
            self.assertEqual(bridge.boards[0].read(0x54, 0x0200, 15, addr16=True),
                             b"namespace route")
        finally:
            bridge.close()
        self.assertFalse(bridge.remote.running)
        self.assertEqual(self.peek(0x200, 15), b"namespace route")

    @needs_plain_library
    def test_labgrid_driver_on_a_board_of_the_lab(self):
        self.lab.admin("poke", "SIM0001", "0x50", "0", "5aa5")
        p = run_labgrid({"host": self.lab.url(), "ssh_options": self.lab.ssh_options()},
                        b"\x5a\xa5")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(self.peek(0x400, 7), b"labgrid")

    def test_ui_serves_the_lab_boards(self):
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui"))
        import uiserver
        self.lab.admin("poke", "SIM0001", "0x54", "0x500", "c0ffee")
        ui = uiserver.UiServer(simulate=None, tool=TOOL, namespace=self.prefix)
        try:
            status, _, body = ui.api("read", "0x54", "0x500", 3, addr16=True)
            self.assertEqual((status, body.get("data")), (200, [0xc0, 0xff, 0xee]), body)
            status, _, body = ui.api("list")
            self.assertEqual(status, 200, body)
            self.assertIn(self.prefix + "/board/SIM0001", str(body))
        finally:
            ui.stop()

    @needs_plain_library
    def test_pytest_plugin_reaches_the_lab_board(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "test_lab.py"), "w") as f:
                f.write("def test_board(usbbridge_bridge):\n"
                        "    board = usbbridge_bridge.boards[0]\n"
                        "    board.write(0x54, 0x0300, b'from ci', addr16=True)\n"
                        "    assert board.read(0x54, 0x0300, 7, addr16=True) == b'from ci'\n")
            args = [sys.executable, "-m", "pytest", "-q", "-p", "usbbridge.pytest_plugin",
                    "-p", "no:cacheprovider", "--usbbridge-remote", self.lab.url()]
            for option in self.lab.ssh_options():
                args += ["--usbbridge-ssh-option", option]
            p = subprocess.run(args + [d], capture_output=True, text=True, timeout=HANG_GUARD,
                               cwd=d)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertIn("1 passed", p.stdout)
        self.assertEqual(self.peek(0x300, 7), b"from ci")


LABGRID_TEST = """
def test_board(target):
    drv = target.get_driver("UsbBridgeDriver")
    target.activate(drv)
    drv.write(0x54, 0x0400, b"labgrid", addr16=True)
    assert drv.read(0x54, 0x0400, 7, addr16=True) == b"labgrid"
    # A register read frame of 2 bytes at 0x50, sub-address 0, 400 kHz: status and data.
    assert drv.transfer(bytes([0x11, 0x50, 0x00, 0x00, 0x02, 0x01, 0x90, 0x00])) == \\
        b"\\x00" + bytes.fromhex("%s")
    target.deactivate(drv)
"""


def run_labgrid(resource, expected):
    """pytest with labgrid's plugin (Debian's python3-labgrid) on a place of one
    UsbBridgeBoard with these settings, loaded through the environment's imports."""
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "test_place.py"), "w") as f:
            f.write(LABGRID_TEST % expected.hex())
        with open(os.path.join(d, "env.yaml"), "w") as f:
            f.write("targets:\n  main:\n    resources:\n      UsbBridgeBoard:\n")
            for key, value in resource.items():
                f.write("        %s: %s\n" % (key, json.dumps(value)))
            f.write("    drivers:\n      UsbBridgeDriver: {}\nimports:\n  - usbbridge.labgrid\n")
        return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                               "--lg-env", os.path.join(d, "env.yaml"), d],
                              capture_output=True, text=True, timeout=HANG_GUARD, cwd=d)


FAKE_FAR = r'''#!/usr/bin/python3
# A far side that is not what usbbridge remote expects: %(mode)s.
import struct, sys
out = sys.stdout.buffer
def greeting(version):
    body = b"UBSTREAM" + struct.pack("<HHBB", 1, version, 1, 10) + b"@usbbridge" + b"fake"
    return struct.pack("<I", len(body)) + body
mode = "%(mode)s"
if mode == "garbage":
    out.write(b"Welcome to the lab!\n")
elif mode == "version":
    out.write(greeting(2))
elif mode == "length":
    out.write(greeting(1))
    out.flush()
    sys.stdin.buffer.read(4)
    out.write(struct.pack("<I", 1 << 20) + b"\x10\x00")
elif mode == "paths":
    out.write(greeting(1))
    out.flush()
    n = struct.unpack("<I", sys.stdin.buffer.read(4))[0]
    sys.stdin.buffer.read(n)
    body = (b"\x10\x00" + struct.pack("<I", 1) + b"@elsewhere/board/SIM0001\0" +
            struct.pack("<H", 1))
    out.write(struct.pack("<I", len(body)) + body)
out.flush()
sys.stdin.buffer.read()
'''


class BadInputTests(LabCase):
    def fake(self, mode):
        path = self.lab.path("fake-" + mode)
        with open(path, "w") as f:
            f.write(FAKE_FAR % {"mode": mode})
        os.chmod(path, 0o755)
        return path

    def test_each_fault_is_told_with_the_host_and_leaves_nothing_behind(self):
        url = self.lab.url()
        cases = [
            ("host not answering", {"url": "ssh://10.77.0.9:%d" % PORT},
             ["-o", "ConnectTimeout=3"], 1, r"cannot connect to ssh://10\.77\.0\.9:2222: "),
            ("nothing at the port", {"url": "ssh://%s:2223" % LAB_ADDRESS}, [], 1,
             r"cannot connect to ssh://10\.77\.0\.1:2223: .*Connection refused"),
            ("refused key", {"key": "stranger_key"}, [], 1,
             r"cannot connect to %s: .*Permission denied" % url),
            ("no usbbridge there", {}, ["--remote-tool", "/nonexistent/usbbridge"], 3,
             r"%s has no '/nonexistent/usbbridge' \(its shell says: .*(not found|No such file)" % url),
            ("no usbbridged there", {}, ["--namespace", "@nobody-serves-here"], 3,
             r"%s: no service at @nobody-serves-here" % url),
            ("garbage", {}, ["--remote-tool", self.fake("garbage")], 3,
             r"%s answered with something other than usbbridge's greeting: "
             r"\"Welcome to the lab!\\x0a\"" % url),
            ("another protocol version", {}, ["--remote-tool", self.fake("version")], 3,
             r"%s's usbbridge speaks protocol version 2, this one version 1" % url),
            ("a length beyond the largest message", {}, ["--remote-tool", self.fake("length")],
             3, r"%s sent a frame of 1048576 bytes, which no message has \(at most 65537\)"
             % url),
            ("a board outside the far prefix", {}, ["--remote-tool", self.fake("paths")], 3,
             r"%s sent a malformed board list \('@elsewhere/board/SIM0001' is no board of "
             r"@usbbridge\)" % url),
        ]
        for name, kwargs, extra, code, words in cases:
            with self.subTest(name):
                start = time.monotonic()
                p = self.lab.run_remote("--local", "@ubr-bad", *extra, **kwargs)
                self.assertEqual(p.returncode, code, p.stderr)
                self.assertRegex(p.stderr, r"^usbbridge remote: " + words)
                self.assertEqual(p.stdout, "")
                self.assertLess(time.monotonic() - start, 40)
                self.assertTrue(address_free("@ubr-bad"))
                wait_until(lambda: self.lab.control_dirs() == [], "the link's private folder removed")

    def test_bad_arguments_are_refused_before_anything_starts(self):
        for args, words in [
            (["ssh://-oProxyCommand=x"], "the host is a name"),
            (["ssh://-l@host"], "the user is a name"),
            (["http://host"], "is no ssh://"),
            (["ssh://host:0"], "the port"),
            (["ssh://host", "-o", "ControlPath=/tmp/x"], "is the link's own"),
            (["ssh://host", "--local", "nope"], "--local nope: a service prefix starts with"),
        ]:
            with self.subTest(args):
                p = subprocess.run([TOOL, "remote", *args], capture_output=True, text=True,
                                   timeout=HANG_GUARD)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(words, p.stderr)


def discovery(prefix):
    """A connection to the prefix's service address that has had its board list."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.settimeout(HANG_GUARD)
    s.connect(b"\0" + (prefix + SERVICE_SUFFIX)[1:].encode())
    s.send(bytes.fromhex("10" "8145a1d3dafd0244b5f98373ebc54ddb" "0100"))
    try:
        return s, s.recv(65537)
    except ConnectionResetError:  # closed with the request unread
        return s, b""


class SessionsTests(LabCase):
    sshd_extra = "MaxSessions 2\n"

    def test_a_channel_beyond_max_sessions_is_told_once(self):
        link, ready = self.lab.start_remote()
        wait_until(lambda: self.lab.far_channels() == 0, "the first channel's end on the lab")
        held = []
        try:
            for _ in range(2):
                s, reply = discovery(ready["namespace"])
                held.append(s)
                self.assertEqual(reply[:2], b"\x10\x00")
            self.assertEqual(self.lab.far_channels(), 2)
            for _ in range(2):
                s, reply = discovery(ready["namespace"])
                held.append(s)
                self.assertEqual(reply, b"")  # closed, as by a vanished service
        finally:
            for s in held:
                s.close()
        link.send_signal(signal.SIGTERM)
        _, err = link.communicate(timeout=HANG_GUARD)
        self.assertEqual(link.returncode, 0)
        self.assertEqual(err.count("usbbridge remote: %s refused a channel of this login: its "
                                   "sshd allows a login MaxSessions channels" % self.lab.url()),
                         1, err)


@needs_plain_library
class LabgridTests(unittest.TestCase):
    def test_driver_on_a_local_place(self):
        from usbbridge.simulator import Simulator
        with Simulator() as sim:
            sim.poke(0, 0x50, 0, b"\xab\xcd")
            p = run_labgrid({"namespace": sim.namespace}, b"\xab\xcd")
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            self.assertEqual(sim.peek(0, 0x54, 0x400, 7), b"labgrid")


class PythonTests(LabCase):
    def test_remote_error_carries_the_words_and_the_code(self):
        import usbbridge.remote
        with self.assertRaises(usbbridge.remote.RemoteError) as caught:
            usbbridge.remote.Remote(self.lab.url(), namespace="@nobody-serves-here",
                                    ssh_options=self.lab.ssh_options()).start()
        self.assertEqual(caught.exception.code, 3)
        self.assertIn("no service at @nobody-serves-here", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
