"""The transaction log's file as the usbbridge tool checks it: whether the library can
write it at all (the tool's --log check, in its words), and whether the records a run
appended came through whole. The library reports neither: a log it cannot write, or a
record that a failed write cut (a full disk), would go by without a word."""

import errno
import os
import re
import stat
import sys
from builtins import open as builtins_open
from typing import Optional, Union

from . import _service
from .errors import LogError

Path = Union[str, bytes]

# The words the library's log writer puts behind a record that a failed write cut
# (wire/log_cut_mark.h); a log whose writes all succeed never holds them.
CUT_MARK = b" !cut: a write to this log failed"
HEADER = b"Index    Com. Delta Time Type Slave SubAddress Data"
_CHUNK = 1 << 20
_HEX = rb"0x[0-9a-f]{2}"
# A record line as the library ends it: the six columns, a one-byte sub-address and its
# seven blanks of fill or a two-byte one and its two, then data bytes, a blank behind
# each; or reply data on a line of its own. A line the file ends inside is none.
_WHOLE_LINE = re.compile(rb"(?:-?\d+ +USB +-?\d+ +[RW] +" + _HEX + rb" +" + _HEX +
                         rb"(?: {7,}| " + _HEX + rb" {2,})|" + _HEX + rb" )(?:" + _HEX + rb" )*")
_REPLY_DATA = re.compile(rb"(?:" + _HEX + rb" )*")


def _error(path: Path, words: str, code: Optional[int]) -> LogError:
    text = os.fsdecode(path)
    return LogError(words % _service.shown_path(text), text, code)


def refusal(path: Path) -> Optional[LogError]:
    """LogError when the log cannot be appended to path, as the tool checks its --log
    file (and creates it): on POSIX the name itself is never followed as a symbolic
    link, and only a regular file or a FIFO with a reader is written."""
    words = "cannot write the log file '%s': "
    if sys.platform == "win32":
        try:
            with builtins_open(path, "ab"):
                return None
        except OSError as error:
            return _error(path, words + os.strerror(error.errno), error.errno)
    flags = (os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC | os.O_NOCTTY | os.O_NONBLOCK
             | os.O_NOFOLLOW)
    try:
        fd = os.open(path, flags, 0o666)
    except OSError as error:
        if error.errno == errno.ELOOP:
            why = ("it is a symbolic link, and the log is never written through one (name the "
                   "file itself)")
        elif error.errno == errno.ENXIO:
            why = "it is a FIFO with no reader"
        else:
            why = os.strerror(error.errno)
        return _error(path, words + why, error.errno)
    try:
        mode = os.fstat(fd).st_mode
    finally:
        os.close(fd)
    if stat.S_ISREG(mode) or stat.S_ISFIFO(mode):
        return None
    return _error(path, words + "it is not a regular file or a FIFO, and the log is written "
                  "to no other kind", None)


def size(path: Path) -> Optional[int]:
    """The size of a regular file at path, None for anything else (a FIFO's bytes are
    its reader's)."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_size if stat.S_ISREG(st.st_mode) else None


def lost_records(path: Path, start: int) -> bool:
    """What was appended to the regular file at path from offset start on holds a
    record that a failed write cut: the writer's mark, or a last line the file ends
    inside. A record lost whole while the file never took another byte stays unseen."""
    try:
        with builtins_open(path, "rb") as log:
            if not stat.S_ISREG(os.fstat(log.fileno()).st_mode):
                return False
            log.seek(start)
            tail = b""  # the last line read so far
            while True:
                chunk = log.read(_CHUNK)
                if not chunk:
                    break
                tail += chunk
                if CUT_MARK in tail:
                    return True
                # The mark holds no line break: one that spans two reads lies in the
                # last line, which is kept.
                cut = tail.rfind(b"\n")
                if cut >= 0:
                    tail = tail[cut + 1:]
                    start = -1  # a line break was appended: the last line is all new
    except OSError:
        return False
    if not tail:
        return False
    if start == -1:
        return _WHOLE_LINE.fullmatch(tail) is None
    # No line break appended: reply data behind the file's last line, or the header of
    # a file that was empty.
    if start == 0:
        return tail != HEADER
    return _REPLY_DATA.fullmatch(tail) is None


def lost(path: Path) -> LogError:
    return _error(path, "the log file '%s' lost records of this run: a write to it failed "
                  "(a full disk?)", None)
