"""The serial EEPROMs that Board.write(part=...) knows: the 24Cxx parts as their
datasheets (and the usbbridge tool's --part, and the simulated boards) describe them.

A write to such a part goes to one page: its address counter rolls over within the
page, so a block that crosses a page boundary must be split there, and each page's
write cycle (tWR) waited out before the next.
"""

from typing import Dict, NamedTuple


class Part(NamedTuple):
    name: str
    size: int           # bytes
    page: int           # bytes per page write
    addr16: bool        # two-byte sub-address
    write_cycle: float  # tWR, seconds


PARTS: Dict[str, Part] = {p.name: p for p in (
    Part("24c01", 128, 8, False, 0.005),
    Part("24c02", 256, 8, False, 0.005),
    Part("24c32", 4096, 32, True, 0.005),
    Part("24c64", 8192, 32, True, 0.005),
    Part("24c128", 16384, 64, True, 0.005),
    Part("24c256", 32768, 64, True, 0.005),
    Part("24c512", 65536, 128, True, 0.005),
)}


def find(name: object) -> Part:
    """The part named name (any case); ValueError naming the parts otherwise."""
    if not isinstance(name, str):
        raise TypeError("part must be a part name (str), not %s" % type(name).__name__)
    part = PARTS.get(name.lower())
    if part is None:
        raise ValueError("part must be one of %s, not %r" % (", ".join(PARTS), name))
    return part
