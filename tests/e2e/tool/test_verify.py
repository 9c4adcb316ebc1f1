"""The page hint of a --verify that found a difference after a write made whole."""
import unittest

from tool_support import ToolCase, sim


class VerifyHintTests(ToolCase):
    """A --verify of a write made whole names the page end it ran past, whichever byte
    differs first."""

    def test_a_write_across_a_page_end_gets_the_hint(self):
        data = ["0x%02x" % (i % 256) for i in range(200)]
        cases = [
            # 200 bytes from 0x1ff0 wrap within the 24c256's page 0x1fc0-0x1fff: the
            # first byte that differs is the first one written.
            (["-2", "0x54", "0x1ff0", *data],
             "verify failed at slave 0x54 at 0x1ff0: read 0xc0, wrote 0x00 (the write ran "
             "past 0x2000, where an EEPROM's page may end, and a page wraps within itself: "
             "write page by page with --part KIND, e.g. --part 24c256, or --page SIZE)"),
            (["0x50", "6", "1", "2", "3", "4"],
             "verify failed at slave 0x50 at 0x08: read 0xff, wrote 0x03 (the write ran past "
             "0x08, where an EEPROM's page may end, and a page wraps within itself: write page "
             "by page with --part KIND, e.g. --part 24c02, or --page SIZE)"),
            # Within one page of every size a difference is no wrap: no hint.
            (["0x60", "0", "5"], "verify failed at slave 0x60 at 0x00: read 0x00, wrote 0x05"),
        ]
        for args, words in cases:
            with self.subTest(args=args[:3]):
                self.assertFails(sim("write", "-y", "--verify", *args), 5,
                                 "usbbridge write: " + words + "\n")

    def test_writes_within_a_page_or_page_by_page_verify(self):
        for args in (["-2", "0x54", "0x1ff8", "1", "2", "3", "4", "5", "6", "7", "8"],
                     ["--part", "24c256", "-2", "0x54", "0x1ff0",
                      *["0x%02x" % i for i in range(200)]]):
            with self.subTest(args=args[:3]):
                self.assertOk(sim("-q", "write", "-y", "--verify", *args))


if __name__ == "__main__":
    unittest.main()
