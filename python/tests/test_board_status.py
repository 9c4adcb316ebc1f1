"""The package's board-status codes and words are those of wire/board_status.h, the
one the firmware answers with and the tool prints."""

import os
import re
import unittest

from usbbridge import errors

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "wire",
                      "board_status.h")


def read_header():
    with open(HEADER, encoding="utf-8") as f:
        text = f.read()
    codes = {name: int(value) for name, value in
             re.findall(r"#define USBBRIDGE_BOARD_STATUS_(\w+) (\d+)", text)}
    words = {codes[name]: word for name, word in
             re.findall(r"\{USBBRIDGE_BOARD_STATUS_(\w+),\s*\"([^\"]*)\"\}", text)}
    return codes, words


class BoardStatusTests(unittest.TestCase):
    def test_codes_and_words_equal_the_shared_header(self):
        codes, words = read_header()
        self.assertEqual(errors.STATUS_NO_ACKNOWLEDGE, codes["NO_ACK"])
        self.assertEqual(errors.STATUS_BUSY, codes["BUSY"])
        self.assertTrue(words)
        self.assertEqual(errors._STATUS_MEANING, words)


if __name__ == "__main__":
    unittest.main()
