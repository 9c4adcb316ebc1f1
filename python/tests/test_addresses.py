"""Service addresses, refusals and the protocol version, as a user meets them: simulators
beside an installed-like service and beside each other (no network namespace, not as
root), the prefix rule of USBBRIDGE_NAMESPACE in the package, the tool and usbbridged,
the words for each reason of a refusal (users switched with setpriv, as root only), and
a peer that claims another protocol version.

Runs outside any network namespace, under the lock of the default address."""

import grp
import os
import pwd
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

import usbbridge
from usbbridge import _service
from usbbridge.simulator import Simulator

from support import HANG_GUARD, LIBRARY, PYTHON_DIR, USBBRIDGED, run_python

TOOL = os.environ.get("USBBRIDGE_TOOL", "")
IS_ROOT = os.geteuid() == 0


def as_nobody(argv, env):
    """argv as the user nobody with no group; (exit code, stdout, stderr)."""
    done = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
                          + argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=HANG_GUARD)
    return done.returncode, done.stdout, done.stderr


def wait_for_service(prefix, process):
    """Until the service under prefix accepts a connection."""
    deadline = time.monotonic() + HANG_GUARD
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise AssertionError("usbbridged ended: %s" % process.stderr.read())
        with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as sock:
            try:
                sock.connect("\0" + (prefix + _service.CLASS_SUFFIX)[1:])
                return
            except OSError:
                time.sleep(0.01)
    raise AssertionError("usbbridged did not serve under " + prefix)


class SideBySideTests(unittest.TestCase):
    """Two simulators beside a service at the default address: each program finds the
    boards it was pointed at, and none takes another's address."""

    def test_simulators_beside_an_installed_service(self):
        installed = Simulator(boards=["regs:0x21"], namespace=_service.DEFAULT_PREFIX)
        try:
            installed.start()
        except usbbridge.SimulatorError as error:
            self.skipTest("the default address is taken on this machine: %s" % error)
        self.addCleanup(installed.stop)
        # As nobody where this runs as root: the simulators need no privilege.
        code = (
            "import usbbridge\n"
            "from usbbridge.simulator import Simulator\n"
            "with Simulator(boards=['regs:0x22']) as a, "
            "Simulator(boards=['regs:0x23', 'regs:0x24']) as b:\n"
            "    assert a.namespace != b.namespace\n"
            "    for sim, count, last in ((a, 1, 0x22), (b, 2, 0x24)):\n"
            "        with usbbridge.open(namespace=sim.namespace) as bridge:\n"
            "            assert len(bridge.boards) == count, bridge\n"
            "            bridge.boards[-1].write(last, 0, b'\\x5a')\n"
            "    assert a.peek(0, 0x22, 0, 1) == b'\\x5a'\n"
            "    assert b.peek(1, 0x24, 0, 1) == b'\\x5a'\n"
            "    with usbbridge.open() as bridge:  # the last one started names itself\n"
            "        assert len(bridge.boards) == 2\n"
            "print('ok')\n")
        env = dict(os.environ)
        env.pop(_service.NAMESPACE_VARIABLE, None)
        argv = [sys.executable, "-B", "-c", code]
        if IS_ROOT:
            result = as_nobody(argv, env)
        else:
            done = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  universal_newlines=True, timeout=HANG_GUARD)
            result = done.returncode, done.stdout, done.stderr
        self.assertEqual(result[:2], (0, "ok\n"), result[2])
        # The installed service's board was not touched, and a program without the
        # variable finds it.
        self.assertEqual(installed.peek(0, 0x21, 0, 1), b"\x00")
        code, out, err = run_python(
            "import usbbridge\nwith usbbridge.open() as b: print(len(b.boards), "
            "b.boards[0].read(0x21, 0, 1))", env)
        self.assertEqual((code, out), (0, "1 b'\\x00'\n"), err)
        if TOOL:
            done = subprocess.run([TOOL, "--simulate", "list"], env=env, timeout=HANG_GUARD,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  universal_newlines=True)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertRegex(done.stdout, r"\nSIM0001  0     @usbbridge-run-\d+/board/SIM0001\n$")

    def test_a_malformed_variable_never_falls_back_to_the_default(self):
        installed = Simulator(namespace=_service.DEFAULT_PREFIX)
        try:
            installed.start()
        except usbbridge.SimulatorError as error:
            self.skipTest("the default address is taken on this machine: %s" % error)
        self.addCleanup(installed.stop)
        env = dict(os.environ, USBBRIDGE_NAMESPACE="usbbridge")
        # The library alone: no board, although the default address serves one.
        code, out, err = run_python(
            "import usbbridge.lowlevel as l\nprint(l._Initialize(), l._GetInstanceCount())",
            env)
        self.assertEqual((code, out), (0, "0 0\n"), err)
        code, out, err = run_python("import usbbridge\nusbbridge.open()", env)
        self.assertNotEqual(code, 0)
        self.assertIn("usbbridge.errors.BridgeError: USBBRIDGE_NAMESPACE=usbbridge: a "
                      "service prefix starts with '@'", err)
        if TOOL:
            done = subprocess.run([TOOL, "list"], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, universal_newlines=True,
                                  timeout=HANG_GUARD)
            self.assertEqual(done.returncode, 2)
            self.assertTrue(done.stderr.startswith(
                "usbbridge: USBBRIDGE_NAMESPACE=usbbridge: a service prefix starts with "
                "'@'"), done.stderr)


class PrefixRuleTests(unittest.TestCase):
    """One rule for a prefix: the package, the tool and usbbridged take and refuse the
    same values, with the same words, and show a refused value escaped: no byte of it
    that could act on a terminal reaches stderr."""

    CASES = [
        ("@usbbridge-test", None),
        ("@a", None),
        ("@" + "x" * 59, None),
        ("usbbridge", "a service prefix starts with '@'"),
        ("@", "a service prefix has a name after its '@'"),
        ("@" + "x" * 60, "a service prefix is at most 60 characters long"),
        ("@two words", "a service prefix holds only printable ASCII characters, no spaces"),
        ("@tab\there", "a service prefix holds only printable ASCII characters, no spaces"),
        ("@caf\u00e9", "a service prefix holds only printable ASCII characters, no spaces"),
        # Hostile values: they clear the screen, set the window title, run to 4 KB,
        # hold bytes that are no UTF-8.
        ("\x1b[2J", "a service prefix starts with '@'"),
        ("@\x1b]0;x\x07", "a service prefix holds only printable ASCII characters, no spaces"),
        ("@" + "\x1b[2J" * 1024, "a service prefix is at most 60 characters long"),
        ("@\udcff\udc9b31m", "a service prefix holds only printable ASCII characters, no spaces"),
        ("@" + "\u00e9" * 30, "a service prefix is at most 60 characters long"),
    ]

    def refusal(self, argv, env=None):
        """The exit code and stderr of argv, stderr checked to be printable ASCII."""
        done = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=HANG_GUARD)
        raw = [b for b in done.stderr if b != 0x0A and not 0x20 <= b < 0x7F]
        self.assertEqual(raw, [], done.stderr[:200])
        return done.returncode, done.stderr.decode("ascii")

    def test_the_same_rule_everywhere(self):
        for prefix, fault in self.CASES:
            with self.subTest(prefix=prefix[:20]):
                got = _service.prefix_fault(prefix)
                self.assertEqual(got is None, fault is None, got)
                shown = _service.shown_text(prefix)
                if fault is not None:
                    self.assertTrue(got.startswith(fault), got)
                    with self.assertRaises(ValueError):
                        usbbridge.open(namespace=prefix)
                    with self.assertRaises(ValueError):
                        Simulator(namespace=prefix)
                    with self.assertRaises(usbbridge.BridgeError) as raised:
                        _service.prefix_from_environment({"USBBRIDGE_NAMESPACE": prefix})
                    self.assertEqual(str(raised.exception),
                                     "USBBRIDGE_NAMESPACE=%s: %s" % (shown, got))
                env = dict(os.environ, USBBRIDGE_NAMESPACE=prefix)
                code, err = self.refusal([USBBRIDGED, "--admin", "list"], env)
                # A good prefix with no service there: the command fails (1), a bad
                # one is a usage error (2) naming the variable.
                self.assertEqual(code, 1 if fault is None else 2, err)
                if fault is not None:
                    self.assertIn("USBBRIDGE_NAMESPACE=%s: %s" % (shown, got), err)
                    code, err = self.refusal([USBBRIDGED, "--namespace", prefix, "--admin",
                                              "list"])
                    self.assertEqual(code, 2, err)
                    self.assertIn("--namespace %s: %s" % (shown, got), err)
                if TOOL:
                    code, err = self.refusal([TOOL, "--namespace", prefix, "list"])
                    self.assertEqual(code, 3 if fault is None else 2, err)
                    if fault is not None:
                        self.assertIn("--namespace %s: %s" % (shown, got), err)
                        code, err = self.refusal([TOOL, "list"], env)
                        self.assertEqual(code, 2, err)
                        self.assertIn("USBBRIDGE_NAMESPACE=%s: %s" % (shown, got), err)


@unittest.skipUnless(IS_ROOT, "needs root to start services and clients as other users")
class RefusalTests(unittest.TestCase):
    """Each reason the user nobody gets no board, in the words of the package and of the
    tool: a root service that serves no group, one that serves a group nobody is not in,
    and a service of another user, which the library does not talk to."""

    def setUp(self):
        # A group that nobody is not a member of.
        nobody = pwd.getpwnam("nobody")
        self.group = next(g for g in grp.getgrall()
                          if g.gr_gid not in (0, nobody.pw_gid) and "nobody" not in g.gr_mem)

    def start(self, prefix, extra, user=None):
        argv = [USBBRIDGED, "--namespace", prefix] + extra
        if user is not None:
            argv = ["setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups"] + argv
        process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   universal_newlines=True)
        self.addCleanup(lambda: (process.terminate(), process.wait(), process.stderr.close()))
        wait_for_service(prefix, process)

    def test_the_words_for_each_reason(self):
        pid = os.getpid()
        cases = [
            ("root service, no group", [], None,
             "the service refused this user (uid 65534): it serves only root and no group; "
             "to let others in, start it with --allow-group GROUP"),
            ("root service with a group", ["--allow-group", self.group.gr_name], None,
             "the service refused this user (uid 65534): add it to the group '%s' (sudo "
             "adduser nobody %s), then log in again" % (self.group.gr_name, self.group.gr_name)),
            # Refused by this side: the library talks to no service of another user.
            ("service of another user", [], "daemon",
             "the service at @usbbridge-refusal-%d-2%s runs as uid %d, and the library talks "
             "only to a service of root or of this user (uid 65534)"
             % (pid, _service.CLASS_SUFFIX, pwd.getpwnam("daemon").pw_uid)),
        ]
        env = dict(os.environ, USBBRIDGE_LIBRARY=LIBRARY, PYTHONPATH=PYTHON_DIR)
        for n, (what, extra, user, words) in enumerate(cases):
            with self.subTest(what):
                prefix = "@usbbridge-refusal-%d-%d" % (pid, n)
                self.start(prefix, extra, user)
                env[_service.NAMESPACE_VARIABLE] = prefix
                code, out, err = as_nobody([sys.executable, "-B", "-c", (
                    "import usbbridge\n"
                    "try:\n"
                    "    usbbridge.open()\n"
                    "except usbbridge.PermissionDenied as e:\n"
                    "    assert isinstance(e, PermissionError) and e.uid == 65534\n"
                    "    print(e)\n")], env)
                self.assertEqual(code, 0, err)
                self.assertTrue(out.startswith(words), out)
                if TOOL:
                    code, out, err = as_nobody([TOOL, "list"], env)
                    self.assertEqual((code, out), (3, ""), err)
                    self.assertTrue(err.startswith("usbbridge: " + words), err)


class OtherVersionTests(unittest.TestCase):
    """A peer that claims protocol version 2: the library lists nothing from it, and the
    package and the tool name both versions."""

    def serve_claiming(self, prefix, version):
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        listener.bind("\0" + (prefix + _service.CLASS_SUFFIX)[1:])
        listener.listen(8)
        self.addCleanup(listener.close)
        asked = []

        def answer():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                with conn:
                    request = conn.recv(100)
                    asked.append(request)
                    # The list of a service of another version: one board, then its version.
                    conn.send(b"\x10\x00\x01\x00\x00\x00@elsewhere\x00"
                              + struct.pack("<H", version))
        threading.Thread(target=answer, daemon=True).start()
        return asked

    def test_both_versions_are_named(self):
        prefix = "@usbbridge-v2-%d" % os.getpid()
        asked = self.serve_claiming(prefix, 2)
        with self.assertRaises(usbbridge.BridgeError) as caught:
            usbbridge.open(namespace=prefix)
        self.assertNotIsInstance(caught.exception, usbbridge.NoBoard)
        self.assertEqual(str(caught.exception),
                         "the service at %s%s speaks protocol version 2, this package speaks "
                         "version 1: install usbbridge and usbbridged of one release"
                         % (prefix, _service.CLASS_SUFFIX))
        # The library asked with its version behind the contract's request.
        self.assertEqual(asked[0], bytes([0x10]) + _service._CLASS_GUID + b"\x01\x00")
        if TOOL:
            done = subprocess.run([TOOL, "--namespace", prefix, "list"], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, universal_newlines=True,
                                  timeout=HANG_GUARD)
            self.assertEqual(done.returncode, 3)
            self.assertIn("speaks protocol version 2, this tool and its library speak version 1",
                          done.stderr)


if __name__ == "__main__":
    unittest.main()
