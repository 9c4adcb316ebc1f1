"""The boards of another machine over SSH: `usbbridge remote` run as a child process.

    with usbbridge.remote.Remote("ssh://lab1") as link:
        with usbbridge.open(namespace=link.namespace) as bridge:
            bridge.boards[0].read(0x50, 0, 16)

or, in one step, `usbbridge.remote.open("ssh://lab1")`, whose bridge ends the link
when it is closed. The tool logs in once with OpenSSH (your ssh, its config and keys),
and the far machine needs usbbridge and a running usbbridged; every call then costs a
round trip on the link. Linux only.
"""

import json
import os
import signal
import subprocess
import threading
from typing import List, Optional, Sequence

from . import bridge as _bridge
from .errors import BridgeError


class RemoteError(BridgeError):
    """The link could not start, or ended: the tool's words, its exit code in .code
    (1: no SSH connection or it ended, 3: no service for this user on the far side)."""


def _tool() -> str:
    return os.environ.get("USBBRIDGE_TOOL") or "usbbridge"


class Remote:
    """`usbbridge remote URL` in a child process; .namespace is the local prefix its
    boards are served under once start() returned.

    url: ssh://[user@]host[:port]; namespace: the far service's prefix (default: the
    far side's own); ssh_options: each handed to ssh as -o OPTION; remote_tool: the
    usbbridge program on the far machine; local: the local prefix (default: one of the
    tool's); tool: the local usbbridge (default: USBBRIDGE_TOOL, else usbbridge)."""

    def __init__(self, url: str, namespace: Optional[str] = None,
                 ssh_options: Sequence[str] = (), remote_tool: Optional[str] = None,
                 local: Optional[str] = None, tool: Optional[str] = None) -> None:
        self.url = url
        args = [tool or _tool(), "--json"]
        if namespace is not None:
            args += ["--namespace", namespace]
        args += ["remote", url]
        for option in ssh_options:
            args += ["-o", option]
        if remote_tool is not None:
            args += ["--remote-tool", remote_tool]
        if local is not None:
            args += ["--local", local]
        self._args = args
        self._process: Optional[subprocess.Popen] = None
        self._stderr: List[str] = []
        self._reader: Optional[threading.Thread] = None
        self.namespace: Optional[str] = None
        self.boards = 0

    def start(self) -> "Remote":
        """Starts the link and waits until its boards are served (an SSH login may ask
        for a passphrase on the terminal meanwhile). Raises RemoteError with the tool's
        words when it cannot start."""
        self._process = subprocess.Popen(self._args, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         text=True)
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()
        assert self._process.stdout is not None
        line = self._process.stdout.readline()
        try:
            ready = json.loads(line) if line else {}
        except ValueError:
            ready = {}
        if not ready.get("serving"):
            code = self._process.wait()
            self._reader.join()
            raise RemoteError(self._words() or "usbbridge remote ended with exit code %d" % code,
                              code)
        self.namespace = ready["namespace"]
        self.boards = ready.get("boards", 0)
        return self

    def _read_stderr(self) -> None:
        assert self._process is not None and self._process.stderr is not None
        for line in self._process.stderr:
            self._stderr.append(line.rstrip("\n"))
            del self._stderr[:-50]

    def _words(self) -> str:
        return "\n".join(self._stderr)

    @property
    def running(self) -> bool:
        return self._process is not None and self._process.poll() is None

    def stop(self, timeout: float = 30.0) -> int:
        """Ends the link (SIGTERM) and returns the tool's exit code: 0 when it was still
        running, 1 when the SSH connection had ended already."""
        if self._process is None:
            return 0
        if self._process.poll() is None:
            self._process.send_signal(signal.SIGTERM)
        try:
            code = self._process.wait(timeout)
        except subprocess.TimeoutExpired:
            self._process.kill()
            code = self._process.wait()
        if self._reader is not None:
            self._reader.join()
        if self._process.stdout is not None:
            self._process.stdout.close()
        return code

    @property
    def messages(self) -> str:
        """What the tool said on stderr (why the link ended, for one)."""
        return self._words()

    def __enter__(self) -> "Remote":
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.stop()


def open(url: str, **options: object) -> "_bridge.Bridge":  # noqa: A001 - remote.open()
    """Starts a Remote (options as Remote's) and opens its boards; closing the bridge
    ends the link."""
    link = Remote(url, **options).start()  # type: ignore[arg-type]
    try:
        bridge = _bridge.open(namespace=link.namespace)
    except BaseException:
        link.stop()
        raise
    close = bridge.close

    def close_and_stop() -> None:
        try:
            close()
        finally:
            link.stop()

    bridge.close = close_and_stop  # type: ignore[method-assign]
    bridge.remote = link  # type: ignore[attr-defined]
    return bridge
