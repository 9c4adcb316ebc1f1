"""Which usbbridged a process talks to on Linux, and why none of its boards could be
opened: the service prefix rule of USBBRIDGE_NAMESPACE (the one the library, the tool
and usbbridged apply), and a look at the service itself, as the usbbridge tool takes
one, when the library found no board.

The bytes are those of docs/driver-protocol.md: a versioned ENUMERATE, and the
service's REFUSED message to a peer it does not serve.
"""

import errno
import os
import socket
import struct
from typing import Mapping, Optional, Union

from .errors import BridgeError, NoBoard, PermissionDenied

NAMESPACE_VARIABLE = "USBBRIDGE_NAMESPACE"
DEFAULT_PREFIX = "@usbbridge"
CLASS_SUFFIX = "/d3a14581-fdda-4402-b5f9-8373ebc54ddb"
MAX_PREFIX = 60
PROTOCOL_VERSION = 1

_OP_ENUMERATE = 0x10
_OP_REFUSED = 0x7F
_REFUSED_USER = 1
_REFUSED_FULL = 2
_NO_GROUP = 0xFFFFFFFF
_REFUSAL_HEADER = 14
_MAX_GROUP_NAME = 64
# The bridge interface class in its binary form.
_CLASS_GUID = bytes.fromhex("8145a1d3dafd0244b5f98373ebc54ddb")
_REPLY_TIMEOUT = 10.0  # seconds, the library's bound
_MAX_REPLY = 65537
_QUOTED_TEXT = 40  # bytes of a foreign text a message quotes


def _bytes_of(text: str) -> bytes:
    """text as the bytes the C++ side sees: an environment value or argument as the
    system gave it (undecodable bytes come back as they were)."""
    try:
        return os.fsencode(text)
    except UnicodeEncodeError:
        return text.encode("utf-8", "surrogatepass")


def shown_text(text: Union[str, bytes], limit: Optional[int] = _QUOTED_TEXT) -> str:
    """text fit to show in a message, byte for byte as the tool and usbbridged show it
    (text/shown_text.h): every byte that is not printable ASCII, and the backslash, as
    \\xNN; past limit bytes (None: no limit) cut, and the cut marked with the number of
    bytes left out."""
    raw = text if isinstance(text, bytes) else _bytes_of(text)
    if limit is None:
        limit = len(raw)
    shown = "".join(chr(b) if 0x20 <= b < 0x7F and b != 0x5C else "\\x%02x" % b
                    for b in raw[:limit])
    if len(raw) > limit:
        shown += "... (%d more bytes)" % (len(raw) - limit)
    return shown


def shown_path(path: str) -> str:
    """A file name fit to show in a message, as the tool shows one (text/shown_text.h
    ShownPath): whole, its backslashes and printable characters beyond ASCII as they
    are, every other byte that is not printable ASCII as \\xNN."""
    def kept(c: str) -> bool:
        n = ord(c)
        if 0x20 <= n < 0x7F:
            return True
        # No surrogate, and no invisible format character (zero widths, direction
        # marks and overrides, separators, the byte order mark).
        return (n >= 0xA0 and not 0xD800 <= n <= 0xDFFF and not 0x200B <= n <= 0x200F
                and not 0x2028 <= n <= 0x202E and not 0x2060 <= n <= 0x206F and n != 0xFEFF)
    return "".join(c if kept(c) else shown_text(c, None) for c in path)


def prefix_fault(prefix: str) -> Optional[str]:
    """None for a good service prefix, else what is wrong with it; the rule holds for
    the prefix's bytes, as the library and usbbridged see them."""
    raw = _bytes_of(prefix)
    if not raw.startswith(b"@"):
        return "a service prefix starts with '@' (as in @usbbridge-test)"
    if len(raw) < 2:
        return "a service prefix has a name after its '@'"
    if len(raw) > MAX_PREFIX:
        return "a service prefix is at most 60 characters long"
    if any(not 0x20 < b <= 0x7E for b in raw[1:]):
        return "a service prefix holds only printable ASCII characters, no spaces"
    return None


def check_prefix(name: str, prefix: object) -> str:
    """prefix as an argument called name: a str that follows the rule, else
    TypeError or ValueError."""
    if not isinstance(prefix, str):
        raise TypeError("%s must be a str like '@usbbridge-test', not %s"
                        % (name, type(prefix).__name__))
    fault = prefix_fault(prefix)
    if fault is not None:
        raise ValueError("%s=%r: %s" % (name, prefix, fault))
    return prefix


def prefix_from_environment(environ: Optional[Mapping[str, str]] = None) -> str:
    """The prefix USBBRIDGE_NAMESPACE names (the default when it is unset or empty);
    BridgeError naming the variable when its value is malformed."""
    environ = os.environ if environ is None else environ
    value = environ.get(NAMESPACE_VARIABLE, "")
    if not value:
        return DEFAULT_PREFIX
    fault = prefix_fault(value)
    if fault is not None:
        raise BridgeError("%s=%s: %s" % (NAMESPACE_VARIABLE, shown_text(value), fault))
    return value


def _user_name(uid: int) -> str:
    import pwd  # noqa: PLC0415 - POSIX only, as this module's use
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return ""


def _member_not_in_this_session(uid: int, gid: int) -> bool:
    """The account is in the group, but this process (its login session) is not."""
    import grp  # noqa: PLC0415 - POSIX only, as this module's use
    import pwd  # noqa: PLC0415
    if gid == os.getegid() or gid in os.getgroups():
        return False
    try:
        user = pwd.getpwuid(uid)
        group = grp.getgrgid(gid)
    except KeyError:
        return False
    return user.pw_gid == gid or user.pw_name in group.gr_mem


def _refusal_error(message: bytes) -> Optional[BridgeError]:
    """The exception for a well-formed REFUSED message, else None."""
    if (len(message) <= _REFUSAL_HEADER or len(message) > _REFUSAL_HEADER + _MAX_GROUP_NAME + 1
            or message[0] != _OP_REFUSED or message[-1] != 0
            or message[1] not in (_REFUSED_USER, _REFUSED_FULL)
            or 0 in message[_REFUSAL_HEADER:-1]):
        return None
    reason = message[1]
    peer_uid, service_uid, gid = struct.unpack_from("<III", message, 2)
    name = message[_REFUSAL_HEADER:-1].decode("ascii", "replace")
    if reason == _REFUSED_FULL:
        return BridgeError("the service refused this connection: it has no free connection or "
                           "session (too many programs at once); try again when one has ended")
    who = "the service refused this user (uid %d)" % peer_uid
    if gid != _NO_GROUP:
        # The service's words: shown escaped, as any text from outside.
        group = shown_text(message[_REFUSAL_HEADER:-1], None) or str(gid)
        if _member_not_in_this_session(peer_uid, gid):
            text = ("%s: it is in the group '%s' already, but this login session is not: log "
                    "in again (or run 'newgrp %s')" % (who, group, group))
        else:
            text = ("%s: add it to the group '%s' (sudo adduser %s %s), then log in again"
                    % (who, group, _user_name(peer_uid) or "USER", group))
    else:
        served = ("root" if service_uid == 0
                  else "root and its own user (uid %d)" % service_uid)
        text = ("%s: it serves only %s and no group; to let others in, start it with "
                "--allow-group GROUP (the packaged service serves the group 'usbbridge')"
                % (who, served))
    return PermissionDenied(text, group=name or None, uid=peer_uid)


def _version_after_list(reply: bytes) -> Optional[int]:
    """The service's protocol version behind the list of a reply, None without one."""
    count = struct.unpack_from("<I", reply, 2)[0]
    end = 6
    for _ in range(count):
        nul = reply.find(b"\0", end)
        if nul < 0:
            return None
        end = nul + 1
    if len(reply) == end + 2:
        return struct.unpack_from("<H", reply, end)[0]
    return None


def explain_no_board(prefix: str) -> BridgeError:
    """Why the library found no board at the service under prefix: asks the service
    itself. PermissionDenied for a refusal or a service of another user, BridgeError
    for another protocol version or a service that does not answer, NoBoard otherwise."""
    address = prefix + CLASS_SUFFIX
    at = "the service at %s" % address
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        sock.settimeout(_REPLY_TIMEOUT)
        try:
            sock.connect("\0" + address[1:])
        except OSError as error:
            if error.errno not in (errno.ECONNREFUSED, errno.ENOENT):
                return NoBoard("no board found: cannot reach %s: %s" % (at, error.strerror))
            if prefix == DEFAULT_PREFIX:
                return NoBoard("no board found: is usbbridged running? (or start "
                               "usbbridge.simulator.Simulator)")
            return NoBoard("no board found: no service at %s: is 'usbbridged --namespace %s' "
                           "running?" % (prefix, prefix))
        _pid, uid, _gid = struct.unpack("3i", sock.getsockopt(
            socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))
        if uid not in (0, os.geteuid()):
            return PermissionDenied("%s runs as uid %d, and the library talks only to a service "
                                    "of root or of this user (uid %d)"
                                    % (at, uid, os.geteuid()), uid=os.geteuid())
        request = bytes([_OP_ENUMERATE]) + _CLASS_GUID + struct.pack("<H", PROTOCOL_VERSION)
        try:
            sock.send(request)
        except OSError:
            pass  # a refusing service has closed already; its reason is still to be read
        try:
            try:
                reply = sock.recv(_MAX_REPLY)
            except ConnectionResetError:
                # Closed with the request unread: what it said is behind the reset.
                reply = sock.recv(_MAX_REPLY, socket.MSG_DONTWAIT)
        except socket.timeout:
            return BridgeError("%s gave no reply within 10 s (is it stopped, or stuck?)" % at)
        except OSError as error:
            return BridgeError("%s: %s" % (at, error.strerror))
    finally:
        sock.close()
    if not reply:
        return BridgeError("%s closed the connection without a reply (an older usbbridged that "
                           "refuses this user says no more)" % at)
    refusal = _refusal_error(reply)
    if refusal is not None:
        return refusal
    if len(reply) < 6 or reply[0] != _OP_ENUMERATE or reply[1] > 1:
        return BridgeError("%s gave a malformed reply: is it a usbbridged?" % at)
    version = _version_after_list(reply)
    if version is not None and version != PROTOCOL_VERSION:
        return BridgeError("%s speaks protocol version %d, this package speaks version %d: "
                           "install usbbridge and usbbridged of one release"
                           % (at, version, PROTOCOL_VERSION))
    if reply[1] == 1:
        return NoBoard("no board found: %s failed the request (is it stopping?)" % at)
    count = struct.unpack_from("<I", reply, 2)[0]
    if count == 0:
        return NoBoard("no board found: %s serves none" % at)
    return NoBoard("no board found: %s lists %d board(s), but none could be opened (all of "
                   "their sessions taken?)" % (at, count))
