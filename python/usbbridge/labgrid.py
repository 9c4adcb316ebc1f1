"""labgrid support: a usbbridge board as a resource of a place, and a driver for it.

Load it through the environment's `imports:` list (labgrid imports the file, which
registers both classes), then name the board in the target's resources:

    targets:
      main:
        resources:
          UsbBridgeBoard:
            host: ssh://lab1        # leave out for a board of this machine
            index: 0                # its place in the service's list
        drivers:
          UsbBridgeDriver: {}
    imports:
      - usbbridge.labgrid

With a host, the driver opens the board through `usbbridge remote` (one SSH login
while the driver is active, with the user's ssh config and keys); without, through the
usbbridged of this machine (namespace: its prefix). In a test:

    drv = target.get_driver("UsbBridgeDriver")
    target.activate(drv)
    drv.write(0x50, 0x10, b"hi")
    assert drv.read(0x50, 0x10, 2) == b"hi"
"""

from typing import Optional

import attr
from labgrid.driver.common import Driver
from labgrid.factory import target_factory
from labgrid.resource.common import Resource

import usbbridge
from usbbridge import remote as _remote


@target_factory.reg_resource
@attr.s(eq=False)
class UsbBridgeBoard(Resource):
    """A board of a usbbridged: on the machine host names (ssh://[user@]host[:port] or a
    host of the ssh config), or on this one when host is None; namespace is the
    service's prefix there (None: its default); index its place in the service's list;
    ssh_options are handed to ssh as -o OPTION."""
    host = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(str)))
    namespace = attr.ib(default=None,
                        validator=attr.validators.optional(attr.validators.instance_of(str)))
    index = attr.ib(default=0, validator=attr.validators.instance_of(int))
    ssh_options = attr.ib(default=attr.Factory(list), validator=attr.validators.instance_of(list))

    @property
    def url(self) -> Optional[str]:
        if self.host is None:
            return None
        return self.host if self.host.startswith("ssh://") else "ssh://" + self.host


@target_factory.reg_driver
@attr.s(eq=False)
class UsbBridgeDriver(Driver):
    """Register reads and writes and raw transfers on a UsbBridgeBoard."""
    bindings = {"board": "UsbBridgeBoard"}

    def __attrs_post_init__(self) -> None:
        super().__attrs_post_init__()
        self._link: Optional[_remote.Remote] = None
        self._bridge: Optional[usbbridge.Bridge] = None

    def on_activate(self) -> None:
        namespace = self.board.namespace
        if self.board.url is not None:
            self._link = _remote.Remote(self.board.url, namespace=namespace,
                                        ssh_options=self.board.ssh_options).start()
            namespace = self._link.namespace
        try:
            self._bridge = usbbridge.open(namespace=namespace)
            if self.board.index >= len(self._bridge.boards):
                raise usbbridge.NoBoard("no board at index %d: the service lists %d"
                                        % (self.board.index, len(self._bridge.boards)))
        except BaseException:
            self.on_deactivate()
            raise

    def on_deactivate(self) -> None:
        if self._bridge is not None:
            self._bridge.close()
            self._bridge = None
        if self._link is not None:
            self._link.stop()
            self._link = None

    def _board(self) -> "usbbridge.Board":
        assert self._bridge is not None
        return self._bridge.boards[self.board.index]

    @Driver.check_active
    def read(self, slave: int, sub: int, count: int, *, addr16: bool = False) -> bytes:
        """count bytes from slave at sub-address sub (two bytes with addr16)."""
        return self._board().read(slave, sub, count, addr16=addr16, strict=True)

    @Driver.check_active
    def write(self, slave: int, sub: int, data: bytes, *, addr16: bool = False) -> int:
        """Writes data to slave at sub; the count written."""
        return self._board().write(slave, sub, data, addr16=addr16)

    @Driver.check_active
    def transfer(self, frame: bytes, count: int = 513) -> bytes:
        """Sends a raw frame the caller built and returns the board's reply (at most
        count bytes)."""
        self._board().send(frame)
        return self._board().receive(count)
