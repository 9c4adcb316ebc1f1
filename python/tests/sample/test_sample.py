"""A host project's tests written with the usbbridge pytest fixtures (run by
test_plugin.py in a subprocess)."""

import pytest

import usbbridge


def test_read_what_the_simulator_holds(usbbridge_sim, usbbridge_bridge):
    usbbridge_sim.poke(0, 0x50, 0x10, b"hello")
    assert usbbridge_bridge.boards[0].read(0x50, 0x10, 5) == b"hello"


def test_fault(usbbridge_sim, usbbridge_bridge):
    usbbridge_sim.status(0, 3)
    with pytest.raises(usbbridge.NoAcknowledge):
        usbbridge_bridge.boards[0].read(0x50, 0x10, 5)


@pytest.mark.usbbridge_sim(boards=["24c512:0x50", "regs:0x20"], clock="real")
def test_marker_chooses_the_boards(usbbridge_sim, usbbridge_bridge):
    assert [b.devices for b in usbbridge_sim.list()] == ["24c512:0x50", "regs:0x20"]
    assert len(usbbridge_bridge.boards) == 2
    usbbridge_bridge.boards[0].write(0x50, 0, b"\x42", addr16=True)
    assert usbbridge_sim.peek(0, 0x50, 0, 1) == b"\x42"


def test_each_test_gets_a_fresh_simulator(usbbridge_sim, usbbridge_bridge):
    # The default board again, its EEPROM erased: the write above is gone.
    assert usbbridge_sim.list()[0].devices == "eeprom8:0x50,eeprom16:0x54,regs:0x20,isp:0x60"
    assert usbbridge_bridge.boards[0].read(0x50, 0, 1) == b"\xff"
    usbbridge_bridge.stop()  # the fixture resumes after the test
    with pytest.raises(usbbridge.Stopped):
        usbbridge_bridge.boards[0].read(0x50, 0, 1)


def test_register_commands_run_after_a_stop(usbbridge_bridge):
    assert usbbridge_bridge.boards[0].read(0x50, 0, 1) == b"\xff"
