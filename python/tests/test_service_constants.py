"""The package's service client speaks the protocol of wire/service_protocol.h and finds
the service as wire/service_address.h says: its constants are those headers' values."""

import os
import re
import struct
import unittest

from usbbridge import _service

WIRE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "wire")


def constants(name):
    """Every `inline constexpr T NAME = VALUE;` and enumerator `NAME = VALUE,` of a header,
    integers and strings alike."""
    with open(os.path.join(WIRE, name), encoding="utf-8") as f:
        text = f.read()
    found = {}
    for key, value in re.findall(r"\b([A-Z][A-Z0-9_]+)\s*(?:\[\])?\s*=\s*([^;,\n]+)[;,]", text):
        value = value.strip()
        if value.startswith('"'):
            found[key] = value.strip('"')
        elif re.fullmatch(r"0x[0-9a-fA-F]+u?|\d+u?", value):
            found[key] = int(value.rstrip("u"), 0)
    return found, text


class ServiceConstantsTests(unittest.TestCase):
    def test_the_address_rules_are_the_headers(self):
        address, _ = constants("service_address.h")
        self.assertEqual(_service.NAMESPACE_VARIABLE, address["NAMESPACE_VARIABLE"])
        self.assertEqual(_service.DEFAULT_PREFIX, address["DEFAULT_PREFIX"])
        self.assertEqual(_service.CLASS_SUFFIX, address["CLASS_SUFFIX"])
        self.assertEqual(_service.MAX_PREFIX, address["MAX_PREFIX"])

    def test_the_messages_are_the_headers(self):
        protocol, _ = constants("service_protocol.h")
        expected = {
            "PROTOCOL_VERSION": _service.PROTOCOL_VERSION,
            "OP_ENUMERATE": _service._OP_ENUMERATE,
            "OP_REFUSED": _service._OP_REFUSED,
            "REFUSED_USER": _service._REFUSED_USER,
            "REFUSED_FULL": _service._REFUSED_FULL,
            "NO_GROUP": _service._NO_GROUP,
            "REFUSAL_HEADER": _service._REFUSAL_HEADER,
            "MAX_GROUP_NAME": _service._MAX_GROUP_NAME,
        }
        for name, value in expected.items():
            with self.subTest(name=name):
                self.assertEqual(value, protocol[name])

    def test_the_class_guid_is_the_contracts(self):
        _, text = constants("driver_contract.h")
        fields = re.search(r"BRIDGE_INTERFACE_GUID = \{\s*(0x\w+),\s*(0x\w+),\s*(0x\w+),\s*\{([^}]*)\}",
                           text)
        self.assertIsNotNone(fields)
        d4 = bytes(int(b, 0) for b in fields.group(4).split(","))
        guid = struct.pack("<IHH", int(fields.group(1), 0), int(fields.group(2), 0),
                           int(fields.group(3), 0)) + d4
        self.assertEqual(_service._CLASS_GUID, guid)


if __name__ == "__main__":
    unittest.main()
