"""pytest fixtures for tests of programs that drive usbbridge boards.

Installed with the package, pytest loads this plugin by itself (entry point pytest11,
named as the module, so that `-p usbbridge.pytest_plugin` as well loads it once);
otherwise add `-p usbbridge.pytest_plugin`.

    def test_eeprom(usbbridge_sim, usbbridge_bridge):
        usbbridge_sim.poke(0, 0x50, 0, b"hi")
        assert usbbridge_bridge.boards[0].read(0x50, 0, 2) == b"hi"

    @pytest.mark.usbbridge_sim(boards=["24c512:0x50", "regs:0x20"], clock="real")
    def test_two_boards(usbbridge_bridge): ...

usbbridge_sim runs usbbridged under an address prefix of its own, so tests that use it
run beside an installed usbbridged and beside each other (pytest-xdist), without root;
during the test USBBRIDGE_NAMESPACE names that prefix, so the program under test and
the programs it starts find the simulated boards.

With --usbbridge-remote ssh://[user@]host[:port] (and --usbbridge-ssh-option OPTION,
repeated, for ssh's -o), usbbridge_bridge opens the boards of the usbbridged on that
machine instead, through one `usbbridge remote` link for the session (the
usbbridge_remote fixture; USBBRIDGE_NAMESPACE names its local prefix meanwhile), so a
CI job's tests reach a lab's boards.
"""

import os
from typing import Iterator, Optional

import pytest

import usbbridge
from usbbridge.simulator import Simulator

_MARKER = "usbbridge_sim"


def pytest_addoption(parser: "pytest.Parser") -> None:
    group = parser.getgroup("usbbridge")
    group.addoption("--usbbridge-remote", metavar="URL", default=None,
                    help="ssh://[user@]host[:port]: usbbridge_bridge opens the boards of the "
                    "usbbridged there (usbbridge remote)")
    group.addoption("--usbbridge-ssh-option", metavar="OPTION", action="append", default=[],
                    help="hand -o OPTION to ssh for --usbbridge-remote; repeat for more")
    group.addoption("--usbbridge-remote-namespace", metavar="@PREFIX", default=None,
                    help="the far usbbridged's prefix (default: the far side's own)")


@pytest.fixture(scope="session")
def usbbridge_remote(request: "pytest.FixtureRequest") -> Iterator[Optional[str]]:
    """The local prefix of the session's `usbbridge remote` link when
    --usbbridge-remote is given, else None. USBBRIDGE_NAMESPACE names it meanwhile."""
    url = request.config.getoption("--usbbridge-remote")
    if not url:
        yield None
        return
    from usbbridge.remote import Remote
    link = Remote(url, namespace=request.config.getoption("--usbbridge-remote-namespace"),
                  ssh_options=request.config.getoption("--usbbridge-ssh-option")).start()
    before = os.environ.get("USBBRIDGE_NAMESPACE")
    assert link.namespace is not None
    os.environ["USBBRIDGE_NAMESPACE"] = link.namespace
    try:
        yield link.namespace
    finally:
        if before is None:
            os.environ.pop("USBBRIDGE_NAMESPACE", None)
        else:
            os.environ["USBBRIDGE_NAMESPACE"] = before
        link.stop()


def pytest_configure(config: "pytest.Config") -> None:
    config.addinivalue_line(
        "markers", _MARKER + "(boards=['default'], clock='frames'): the simulated boards "
        "that the usbbridge_sim fixture starts")


@pytest.fixture
def usbbridge_sim(request: "pytest.FixtureRequest") -> Iterator[Simulator]:
    """A running Simulator (usbbridged with simulated boards), stopped after the test;
    the test's usbbridge_sim marker gives its arguments."""
    marker = request.node.get_closest_marker(_MARKER)
    kwargs = dict(marker.kwargs) if marker is not None else {}
    with Simulator(**kwargs) as sim:
        yield sim


@pytest.fixture
def usbbridge_bridge(request: "pytest.FixtureRequest",
                     usbbridge_remote: Optional[str]) -> Iterator[usbbridge.Bridge]:
    """usbbridge.open() on the simulated boards (or the remote ones of
    --usbbridge-remote), closed after the test. Register commands stopped by the test
    are resumed, and the busy-retry settings set back to the library's defaults, so the
    next test starts as a fresh process would."""
    if usbbridge_remote is not None:
        bridge = usbbridge.open(namespace=usbbridge_remote)
    else:
        bridge = usbbridge.open(namespace=request.getfixturevalue("usbbridge_sim").namespace)
    try:
        yield bridge
    finally:
        bridge.resume()
        if not bridge.closed and bridge.boards:
            board = bridge.boards[0]
            for default in (2, 49):  # polling mode 2, 1000 attempts
                try:
                    board.set_polling(default)
                except usbbridge.BridgeError:
                    pass
        bridge.close()
