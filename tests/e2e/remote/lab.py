"""A lab machine for the remote tests: a network namespace of its own ("lab"), joined to
the test's namespace ("laptop", where ctest's unshare -n put the test) by a veth pair,
with Debian's sshd and usbbridged started in it. The lab's processes see a user of the
run's own (a passwd and group file bound over /etc's in their mount namespace only), so
that nothing of the machine changes. Needs root; a test without it skips.
"""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

TOOL = os.environ.get("USBBRIDGE_TOOL", "usbbridge")
SERVICE = os.environ.get("USBBRIDGED", "usbbridged")
HANG_GUARD = 60  # seconds; a bound against hangs, never a pass condition

LAB_ADDRESS = "10.77.0.1"
LAPTOP_ADDRESS = "10.77.0.2"
PORT = 2222
USER, UID = "ubremote", 64990
GROUP, GID = "ubtest", 64991  # the group the lab's service serves; USER is not in it


def skip_reason():
    """Why these tests cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root: a network namespace and an sshd of the test's own"
    for program in ("ip", "ssh", "ssh-keygen", "/usr/sbin/sshd", "setpriv", "unshare"):
        if shutil.which(program) is None:
            return "needs %s (scripts/install-deps.sh installs it)" % program
    # The laptop is the test's own network namespace: never the machine's.
    # The laptop is the test's own network namespace, never the machine's: a fresh one
    # holds the loopback device alone.
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    if [line.split(":")[1].strip() for line in links.splitlines()] != ["lo"]:
        return "needs a network namespace of its own (ctest runs it under unshare -n)"
    return None


def wait_for_line(stream, needle, what):
    """Reads lines from stream until one holds needle; the lines read."""
    seen = []
    deadline = time.monotonic() + HANG_GUARD
    while time.monotonic() < deadline:
        line = stream.readline()
        if not line:
            break
        seen.append(line)
        if needle in line:
            return seen
    raise AssertionError("%s never said %r: %r" % (what, needle, seen))


class Lab:
    def __init__(self, service_args=("--board", "default", "--board", "regs:0x21"),
                 sshd_extra="", link_delay_ms=None):
        self.dir = tempfile.mkdtemp(prefix="usbbridge-lab-")
        os.chmod(self.dir, 0o755)
        self.netns = "ubremote-%d" % os.getpid()
        self.processes = []
        self.service_args = list(service_args)
        self.sshd_extra = sshd_extra
        self.link_delay_ms = link_delay_ms
        self.service = None
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def path(self, name):
        return os.path.join(self.dir, name)

    def _run(self, *args):
        subprocess.run(args, check=True, timeout=HANG_GUARD, capture_output=True)

    def _start(self):
        self._run("ip", "netns", "add", self.netns)
        veth = "ubr%d" % (os.getpid() % 100000)
        self.laptop_link = veth + "a"
        if self.link_delay_ms is None:
            self._run("ip", "link", "add", veth + "a", "type", "veth", "peer", "name",
                      veth + "b", "netns", self.netns)
        else:
            self._delayed_link(veth + "a", veth + "b")
        self._run("ip", "addr", "add", LAPTOP_ADDRESS + "/24", "dev", veth + "a")
        self._run("ip", "link", "set", veth + "a", "up")
        self._run("ip", "link", "set", "lo", "up")
        for args in (("addr", "add", LAB_ADDRESS + "/24", "dev", veth + "b"),
                     ("link", "set", veth + "b", "up"), ("link", "set", "lo", "up")):
            self._run("ip", "-n", self.netns, *args)
        with open("/etc/passwd") as f:
            passwd = f.read()
        with open(self.path("passwd"), "w") as f:
            f.write(passwd + "%s:x:%d:%d::%s:/bin/sh\n" % (USER, UID, UID, self.dir))
        with open("/etc/group") as f:
            group = f.read()
        with open(self.path("group"), "w") as f:
            f.write(group + "%s:x:%d:\n%s:x:%d:\n" % (USER, UID, GROUP, GID))
        for key in ("host_key", "user_key", "stranger_key"):
            self._run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.path(key))
        # restrict: no pty and no forwarding, the tightest key the link works with.
        with open(self.path("user_key.pub")) as f, open(self.path("authorized_keys"), "w") as g:
            g.write("restrict " + f.read())
        os.chmod(self.path("authorized_keys"), 0o644)
        tools = os.path.dirname(os.path.abspath(TOOL))
        with open(self.path("sshd_config"), "w") as f:
            f.write("Port %d\nListenAddress %s\nHostKey %s\nAuthorizedKeysFile %s\n"
                    "PidFile %s\nStrictModes no\nUsePAM no\nPermitRootLogin prohibit-password\n"
                    "SetEnv PATH=%s:/usr/bin:/bin\n"
                    % (PORT, LAB_ADDRESS, self.path("host_key"), self.path("authorized_keys"),
                       self.path("sshd.pid"), tools) + self.sshd_extra)
        os.makedirs("/run/sshd", exist_ok=True)
        sshd = self.spawn(["/usr/sbin/sshd", "-f", self.path("sshd_config"), "-D", "-e"])
        wait_for_line(sshd.stderr, "Server listening", "sshd")
        self.sshd = sshd
        self.start_service(self.service_args)

    def _delayed_link(self, laptop, lab):
        """Two tap devices, each on a VDE switch of its own, the switches joined by
        wirefilter, which delays every frame by link_delay_ms each way."""
        for switch, tap, netns in (("swa", laptop, None), ("swb", lab, self.netns)):
            args = ["vde_switch", "-s", self.path(switch), "-t", tap]
            if netns:
                args = ["ip", "netns", "exec", netns] + args
            # Its console reads stdin: a pipe kept open keeps it running.
            self.processes.append(subprocess.Popen(args, stdin=subprocess.PIPE,
                                                   stdout=subprocess.DEVNULL,
                                                   stderr=subprocess.DEVNULL))
            show = ["ip"] + (["-n", netns] if netns else []) + ["link", "show", tap]
            deadline = time.monotonic() + HANG_GUARD
            while subprocess.run(show, capture_output=True).returncode != 0:
                if time.monotonic() > deadline:
                    raise AssertionError("vde_switch made no %s" % tap)
                time.sleep(0.05)
        self.processes.append(subprocess.Popen(
            ["wirefilter", "-v", "%s:%s" % (self.path("swa"), self.path("swb")), "-d",
             str(self.link_delay_ms)], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL))

    def in_lab(self, args):
        """args run in the lab: its network namespace, its passwd and group."""
        script = ('mount --bind "$1" /etc/passwd && mount --bind "$2" /etc/group && '
                  'shift 2 && exec "$@"')
        return ["ip", "netns", "exec", self.netns, "unshare", "-m", "--propagation", "private",
                "sh", "-c", script, "sh", self.path("passwd"), self.path("group"), *args]

    def spawn(self, args, **kwargs):
        p = subprocess.Popen(self.in_lab(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, **kwargs)
        self.processes.append(p)
        return p

    def lab(self, *args, user=None, env=None):
        """Runs args in the lab (as USER when user), to its end."""
        if user:
            args = ("setpriv", "--reuid=%d" % UID, "--regid=%d" % UID, "--clear-groups", *args)
        return subprocess.run(self.in_lab(args), capture_output=True, text=True,
                              timeout=HANG_GUARD, env=env)

    def start_service(self, args):
        if self.service is not None:
            self.stop_process(self.service)
        self.service = self.spawn([SERVICE, "--clock", "frames", *args])
        wait_for_line(self.service.stderr, "serving", "usbbridged")

    def admin(self, *words):
        p = self.lab(SERVICE, "--admin", *words)
        if p.returncode != 0:
            raise AssertionError("usbbridged --admin %s: %s" % (" ".join(words), p.stderr))
        return p.stdout

    def sessions(self, board=0):
        """The far service's open connections of a board, as its list says."""
        line = self.admin("list").splitlines()[board]
        return int(line.split()[-1].split("=")[-1]) if "=" in line.split()[-1] \
            else int(line.split()[-1])

    def far_channels(self):
        """How many `usbbridge dial-stdio` run in the lab now: one per open channel."""
        lab = os.stat("/run/netns/" + self.netns).st_ino
        n = 0
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.stat("/proc/%s/ns/net" % pid).st_ino != lab:
                    continue
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    words = f.read().split(b"\0")
            except OSError:
                continue
            n += b"dial-stdio" in words
        return n

    def ssh_options(self, key="user_key"):
        return ["IdentityFile=" + self.path(key), "StrictHostKeyChecking=no",
                "UserKnownHostsFile=/dev/null", "BatchMode=yes", "LogLevel=ERROR"]

    def url(self, user=None, host=LAB_ADDRESS, port=PORT):
        return "ssh://%s%s:%d" % (user + "@" if user else "", host, port)

    def remote_args(self, *extra, key="user_key", user=None, url=None):
        args = [TOOL, "--json", "remote", url or self.url(user)]
        for option in self.ssh_options(key):
            args += ["-o", option]
        return args + list(extra)

    def start_remote(self, *extra, **kwargs):
        """`usbbridge remote` in the laptop, once it serves; (process, its ready object)."""
        env = dict(os.environ, XDG_RUNTIME_DIR=self.path(""))
        p = subprocess.Popen(self.remote_args(*extra, **kwargs), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.processes.append(p)
        line = p.stdout.readline()
        if not line:
            raise AssertionError("usbbridge remote did not start: %s" % p.stderr.read())
        return p, json.loads(line)

    def run_remote(self, *extra, **kwargs):
        """`usbbridge remote` that is to fail: its result."""
        env = dict(os.environ, XDG_RUNTIME_DIR=self.path(""))
        return subprocess.run(self.remote_args(*extra, **kwargs), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=HANG_GUARD, env=env)

    def control_dirs(self):
        """The remote's private directories left behind."""
        return [n for n in os.listdir(self.dir) if n.startswith("usbbridge-remote-")]

    @staticmethod
    def stop_process(p):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(HANG_GUARD)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for stream in (p.stdout, p.stderr):
            if stream is not None:
                stream.close()

    def close(self):
        for p in reversed(self.processes):
            self.stop_process(p)
        subprocess.run(["ip", "netns", "delete", self.netns], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)
