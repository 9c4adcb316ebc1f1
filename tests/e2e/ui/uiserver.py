"""A 'usbbridge --simulate ui --port 0' server for the ui's tests, and a small client."""
import base64
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time

TOOL = os.environ.get("USBBRIDGE_TOOL", "usbbridge")
HANG_GUARD = 60  # seconds; only a bound against hangs, never a pass condition
ADMIN_ADDRESS = b"\0usbbridge/admin"


def admin(command):
    """One command to the simulated service's administrative address."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
        s.settimeout(HANG_GUARD)
        s.connect(ADMIN_ADDRESS)
        s.send(command.encode())
        reply = s.recv(65536).decode()
    if not reply.startswith("ok"):
        raise AssertionError(f"admin {command!r}: {reply}")
    return reply


class UiServer:
    """Starts the tool's ui verb and reads the URL it prints."""

    def __init__(self, *ui_args, simulate="default", tool=TOOL, wrapper=(), env=None,
                 namespace="@usbbridge"):
        # At the default address, whose administrative commands admin() sends; with
        # simulate=None the boards of the service under namespace.
        args = [*wrapper, tool, "--namespace", namespace,
                *([f"--simulate={simulate}"] if simulate else []), "ui", "--port", "0", *ui_args]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL, text=True, env=env)
        line = self.process.stdout.readline()
        m = re.match(r"http://([^/]+):(\d+)/\?token=([0-9a-f]+)$", line.strip())
        if not m:
            self.process.kill()
            raise AssertionError(f"no URL printed: {line!r} {self.process.stderr.read()!r}")
        self.url = line.strip()
        self.host_name, self.port, self.token = m.group(1), int(m.group(2)), m.group(3)
        self.host = f"127.0.0.1:{self.port}"
        self.origin = f"http://{self.host}"

    def head(self, method, path, extra=b""):
        """The bytes of a request's head as a raw client sends it, with Host and Origin."""
        return (f"{method} {path} HTTP/1.1\r\nHost: {self.host}\r\nOrigin: {self.origin}\r\n"
                .encode() + extra + b"\r\n")

    def rss_kib(self):
        """The server's resident memory."""
        with open(f"/proc/{self.process.pid}/status") as f:
            return int(next(line for line in f if line.startswith("VmRSS:")).split()[1])

    def stop(self):
        """Ends the server as Ctrl-C would; its stderr. A sanitizer's report, or an
        exit code but 0, fails."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            _, err = self.process.communicate(timeout=HANG_GUARD)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise
        if "Sanitizer" in err or "runtime error" in err or self.process.returncode != 0:
            raise AssertionError(f"the server ended with {self.process.returncode}: {err}")
        return err

    def request(self, method, path, body=None, headers=None, token=True, raw=None):
        """(status, headers, parsed JSON or text) of one request."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=HANG_GUARD)
        sent = {"Host": self.host}
        if method != "GET":
            sent["Origin"] = self.origin
        if token:
            path += ("&" if "?" in path else "?") + "token=" + self.token
        data = raw if raw is not None else (None if body is None else json.dumps(body))
        if data is not None:
            sent["Content-Type"] = "application/json"
        sent.update(headers or {})
        sent = {k: v for k, v in sent.items() if v is not None}
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for k, v in sent.items():
            conn.putheader(k, v)
        if data is not None:
            data = data.encode() if isinstance(data, str) else data
            conn.putheader("Content-Length", str(len(data)))
        conn.endheaders()
        if data is not None:
            try:
                conn.send(data)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the server answered before reading all of it
        response = conn.getresponse()
        text = response.read().decode()
        conn.close()
        try:
            value = json.loads(text)
        except ValueError:
            value = text
        return response.status, dict(response.getheaders()), value

    def api(self, verb, *args, board=None, job=None, **options):
        body = {"args": list(args), "options": options}
        if board is not None:
            body["board"] = board
        if job is not None:
            body["job"] = job
        return self.request("POST", "/api/" + verb, body)

    def isp(self, image, **options):
        return self.request("POST", "/api/isp", {
            "image": base64.b64encode(image).decode(), "name": "image.bin", "options": options})


def open_with_launcher(folder, script, made):
    """A server started with --open whose desktop launcher (xdg-open) is a stand-in
    running the shell script in folder, the temporary folder too; returned once the
    script has made the file made (write it under another name, then move it)."""
    launcher = os.path.join(folder, "xdg-open")
    with open(launcher, "w") as f:
        f.write("#!/bin/sh\n" + script)
    os.chmod(launcher, 0o755)
    server = UiServer("--open", env=dict(os.environ, TMPDIR=folder,
                                         PATH=folder + os.pathsep + os.environ["PATH"]))
    end = time.monotonic() + HANG_GUARD
    while not os.path.exists(made):
        if time.monotonic() > end:
            server.stop()
            raise AssertionError("the launcher was not started")
        time.sleep(0.05)
    return server


class EventReader:
    """Collects the server-sent events of /api/events on a thread of its own."""

    def __init__(self, server):
        self.events = []
        self.lock = threading.Lock()
        self.conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=HANG_GUARD)
        self.conn.request("GET", "/api/events?token=" + server.token,
                          headers={"Host": server.host})
        self.response = self.conn.getresponse()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        self.ready.wait(HANG_GUARD)

    def _read(self):
        name, data = None, None
        try:
            for raw in self.response:
                line = raw.decode().rstrip("\n")
                if line.startswith("event: "):
                    name = line[7:]
                elif line.startswith("data: "):
                    data = json.loads(line[6:])
                elif line == "" and name:
                    with self.lock:
                        self.events.append((name, data))
                    if name == "hello":
                        self.ready.set()
                    name, data = None, None
        except (OSError, ValueError, http.client.HTTPException):
            pass

    def of(self, name):
        with self.lock:
            return [d for n, d in self.events if n == name]

    def wait_for(self, predicate, timeout=HANG_GUARD):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.lock:
                found = [e for e in self.events if predicate(*e)]
            if found:
                return found
            time.sleep(0.02)
        return []

    def close(self):
        self.conn.close()
