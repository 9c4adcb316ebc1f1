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
"""

from typing import Iterator

import pytest

import usbbridge
from usbbridge.simulator import Simulator

_MARKER = "usbbridge_sim"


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
def usbbridge_bridge(usbbridge_sim: Simulator) -> Iterator[usbbridge.Bridge]:
    """usbbridge.open() on the simulated boards, closed after the test. Register
    commands stopped by the test are resumed, and the busy-retry settings set back to
    the library's defaults, so the next test starts as a fresh process would."""
    bridge = usbbridge.open(namespace=usbbridge_sim.namespace)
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
