"""usbbridge transfer on a simulated board: i2ctransfer's message words, its output,
the messages on the bus (read back from the capture by tshark), and the command
lines it refuses before anything is sent."""
import json
import os
import shutil
import tempfile
import unittest

from test_capture import tshark
from tool_support import ToolCase, run, sim

READ, WRITE, NO_ACK_READ = "0x00000001", "0x00000000", "0x00010001"


class TransferTests(ToolCase):
    def test_reads_print_a_line_each_as_i2ctransfer(self):
        cases = [
            # The register file at 0x20 written, then read back from 0x10.
            (["w1@0x20", "0x10", "r4"], "0x01 0x02 0x03 0x04\n"),
            (["w1@0x20", "0x10", "r2", "r2"], "0x01 0x02\n0x03 0x04\n"),
            (["-v", "w1@0x20", "0x11", "r1"],
             "msg 0: addr 0x20, write, len 1, buf 0x11\nmsg 1: addr 0x20, read, len 1, buf 0x02\n"),
            # Each part's counter on its own: the EEPROM at 0x54 erased, then the
            # register file read on where the write left its counter.
            (["w1@0x20", "0x14", "r2@0x54", "r2@0x20"], "0xff 0xff\n0x05 0x06\n"),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                p = sim("-q", "transfer", "-y", "w7@0x20", "0x10", "1", "2", "3", "4", "5", "6",
                        "+", "transfer", *args)
                self.assertOk(p, out)

    def test_writes_and_their_suffixes(self):
        cases = [
            (["w5@0x20", "0x00", "0x10", "0x20", "0x30", "0x40"], "10 20 30 40"),
            (["w5@0x20", "0x00", "0x07="], "07 07 07 07"),
            (["w5@0x20", "0x00", "0xfe+"], "fe ff 00 01"),
            (["w5@0x20", "0x00", "1-"], "01 00 ff fe"),
            (["w3@0x20", "0x00", "0x09", "0x08+"], "09 08 00 00"),
        ]
        for args, row in cases:
            with self.subTest(args=args):
                p = sim("-q", "transfer", "-y", *args, "+", "dump", "0x20", "-r", "0-3")
                self.assertOk(p)
                self.assertIn("00: " + row + "    ", p.stdout)

    def test_json(self):
        p = sim("-q", "--json", "transfer", "-y", "w2@0x20", "0x00", "0x2a", "w1", "0x00", "r1")
        self.assertOk(p)
        self.assertEqual(json.loads(p.stdout), {
            "ok": True, "board": 0, "messages": [
                {"address": 32, "direction": "write", "length": 2, "data": [0, 42]},
                {"address": 32, "direction": "write", "length": 1, "data": [0]},
                {"address": 32, "direction": "read", "length": 1, "data": [42]}]})

    def test_a_message_not_acknowledged_fails_the_transfer(self):
        p = sim("-q", "transfer", "w1@0x20", "0x00", "r1@0x21")
        self.assertFails(p, 1, "usbbridge transfer: the transfer failed after 1 of 2 messages "
                               "(board status 3: slave not acknowledging (no device at that "
                               "address?))\n")
        p = sim("-q", "--json", "transfer", "r1@0x21")
        self.assertEqual(p.returncode, 1)
        self.assertEqual(json.loads(p.stdout)["board_status"], 3)

    def test_bad_command_lines_are_refused_naming_the_argument(self):
        no_message = ("is no message: a message is r or w, its length and @address "
                      "(r16@0x50, w2@0x50), then a write's bytes")
        cases = [
            ([], "give at least one message (r16@0x50, w2@0x50 0x00 0x10)"),
            (["x1@0x20"], "'x1@0x20' " + no_message),
            (["w1@0x20", "0x10", "0x11"], "'0x11' " + no_message),
            (["r0@0x20"], "'r0@0x20' reads nothing: a read takes 1 byte or more"),
            (["r1@0x80"], "'r1@0x80' has an address above 0x7f (7-bit addresses only)"),
            (["r1@0x03"], "'r1@0x03' has a reserved address (0x08-0x77 unless -a)"),
            (["r1"], "'r1' has no address, and no message before gives one"),
            (["r@0x20"], "'r@0x20' has no length"),
            (["rx@0x20"], "'rx@0x20' has a bad length: the length: 'x' is not a number"),
            (["w?@0x20"], "'w?@0x20' has no length: ? is for a read only"),
            (["w2@0x20", "0x10"], "'w2@0x20' has 1 of its 2 data bytes"),
            (["w1@0x20", "0x100"], "'0x100': a data byte: 0x100 is out of range (0x00 to 0xff)"),
            (["w4@0x20", "0p"], "'0p': the p suffix (pseudo-random bytes) is not supported; "
                                "give the bytes, or a suffix =, + or -"),
            (["r1@0x20"] * 43, "43 messages: a transfer takes 42 at most"),
            (["r510@0x20"], "the reads need a reply of 514 bytes: a transfer's reply holds 513 "
                            "(2 bytes, 2 per message, and the bytes read; r? takes 33)"),
            (["w503@0x20", "0="], "the messages make a frame of 513 bytes: a transfer's frame "
                                  "holds 512 (4 bytes, 6 per message, and the bytes written)"),
        ]
        for args, words in cases:
            with self.subTest(args=args[:3]):
                self.assertFails(sim("transfer", "-y", *args), 2,
                                 "usbbridge transfer: " + words + "\n"
                                 "Try 'usbbridge transfer --help'.\n")

    def test_the_limits_are_taken(self):
        p = sim("-q", "transfer", *(["r1@0x20"] * 42))
        self.assertOk(p, "0x00\n" * 42)
        p = sim("-q", "transfer", "r509@0x20")
        self.assertOk(p)
        self.assertEqual(len(p.stdout.split()), 509)
        p = sim("-q", "transfer", "-y", "w502@0x54", "0=", "+", "get", "-2", "0x54", "0")
        self.assertOk(p, "0x00\n")


@unittest.skipUnless(shutil.which("tshark"), "needs tshark")
class TransferBusTests(ToolCase):
    def setUp(self):
        super().setUp()
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def test_the_messages_go_on_the_bus_as_given(self):
        capture = os.path.join(self.folder, "bus.pcapng")
        p = run("-q", "--simulate", "--capture", capture, "transfer", "-y", "w2@0x20", "0x05",
                "0x5a", "w1", "0x05", "r1", "r1@0x21")
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertEqual([packet[1:4] for packet in tshark(capture)],
                         [("0x20", WRITE, "40055a"), ("0x20", WRITE, "4005"),
                          ("0x20", READ, "415a"), ("0x21", NO_ACK_READ, "43")])




PARTS = "--simulate=pcf8574:0x20,lm75:0x48"


class PlainByteTests(ToolCase):
    """get SLAVE and set SLAVE BYTE: a receive byte and a send byte, one message each,
    for parts without registers."""

    def test_a_port_expander_and_a_sensor_pointer(self):
        cases = [
            (["get", "0x20"], "0xff\n"),  # pins high at power-on
            (["set", "-y", "0x20", "0x5a", "+", "get", "0x20"],
             "sent 0x5a to slave 0x20 on board 0\n0x5a\n"),
            (["get", "0x48", "+", "get", "0x48", "--format", "dec"], "0x19\n25\n"),
            (["set", "-y", "0x48", "3", "+", "get", "0x48"],
             "sent 0x03 to slave 0x48 on board 0\n0x50\n"),  # TOS, 80 C
            (["--json", "get", "0x20"],
             '{"ok":true,"board":0,"slave":32,"subaddress":null,"mode":"b","value":255}\n'),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                self.assertOk(run(PARTS, "-q", *args), out)

    def test_json_of_a_send_byte(self):
        p = run(PARTS, "-q", "--json", "set", "-y", "0x20", "0x0f")
        self.assertOk(p)
        self.assertEqual(json.loads(p.stdout),
                         {"ok": True, "board": 0, "slave": 32, "subaddress": None, "mode": "b",
                          "value": 15, "previous": None, "mask": None, "verified": False})

    @unittest.skipUnless(shutil.which("tshark"), "needs tshark")
    def test_one_message_each_on_the_bus(self):
        with tempfile.TemporaryDirectory() as d:
            capture = os.path.join(d, "bus.pcapng")
            p = run(PARTS, "-q", "--capture", capture, "set", "-y", "0x20", "0x33", "+", "get",
                    "0x20")
            self.assertEqual(p.returncode, 0, p.stderr)  # stderr names the capture
            self.assertEqual(p.stdout, "sent 0x33 to slave 0x20 on board 0\n0x33\n")
            self.assertEqual([packet[1:4] for packet in tshark(capture)],
                             [("0x20", WRITE, "4033"), ("0x20", READ, "4133")])

    def test_refusals(self):
        cases = [
            (["get", "0x30"], 1, "usbbridge get: the transfer failed after 0 of 1 message "
             "(board status 3: slave not acknowledging (no device at that address?))\n"),
            (["set", "-y", "0x20", "0x100"], 2,
             "usbbridge set: byte: 0x100 is out of range (0x00 to 0xff)\n"
             "Try 'usbbridge set --help'.\n"),
            (["get", "0x80"], 2, None),
        ]
        for opt in ["--addr16", "--verify", "--be", "--mask=1"]:
            verb = ["get", "0x20"] if opt in ("--addr16", "--be") else ["set", "-y", "0x20", "1"]
            cases.append((verb + [opt], 2,
                          f"usbbridge {verb[0]}: {opt.split('=')[0]} needs a sub-address; "
                          "without one the part gets a plain byte\n"
                          f"Try 'usbbridge {verb[0]} --help'.\n"))
        for args, code, err in cases:
            with self.subTest(args=args):
                p = run(PARTS, "-q", *args)
                if err is None:
                    self.assertEqual(p.returncode, code, p.stderr)
                else:
                    self.assertFails(p, code, err)


if __name__ == "__main__":
    unittest.main()
