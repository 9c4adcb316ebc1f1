"""tests/windows/wine-start.sh against a stand-in for wine.

Every Windows test runs through the wrapper, so a wrapper that hid a program's result
would turn failing Windows tests into passing ones. The stand-in fails to start the
program a given number of times, as Wine does (start.exe's message, exit code 1), then
runs it: it prints its arguments and its stdin and exits with the code asked for.
"""
import os
import subprocess
import tempfile
import unittest

WRAPPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wine-start.sh")
COULD_NOT_START = ("Application could not be started, or no application associated with "
                   "the specified file.\nShellExecuteEx failed: Internal error.\n")
STAND_IN = """#!/bin/sh
echo x >> "$STANDIN_COUNT"
if [ "$(wc -l < "$STANDIN_COUNT")" -le "$STANDIN_FAILS" ]; then
    printf '%s' "$STANDIN_MESSAGE"
    exit "$STANDIN_FAIL_EXIT"
fi
echo "ran $*"
cat
exit "$STANDIN_EXIT"
"""


class WineStartTests(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.wine = os.path.join(self.dir.name, "wine")
        with open(self.wine, "w") as f:
            f.write(STAND_IN)
        os.chmod(self.wine, 0o755)
        self.count = os.path.join(self.dir.name, "count")

    def tearDown(self):
        self.dir.cleanup()

    def run_wrapper(self, fails, exit_code, message=COULD_NOT_START, fail_exit=1):
        if os.path.exists(self.count):
            os.remove(self.count)
        env = dict(os.environ, STANDIN_COUNT=self.count, STANDIN_FAILS=str(fails),
                   STANDIN_EXIT=str(exit_code), STANDIN_MESSAGE=message,
                   STANDIN_FAIL_EXIT=str(fail_exit))
        p = subprocess.run([WRAPPER, self.wine, "prog.exe", "a b", "c"], input="stdin line\n",
                           capture_output=True, text=True, env=env, timeout=60)
        with open(self.count) as f:
            attempts = len(f.readlines())
        return p, attempts

    def test_the_program_s_own_result_passes_through_from_one_start(self):
        for exit_code in (0, 1, 3, 5):
            with self.subTest(exit_code=exit_code):
                p, attempts = self.run_wrapper(0, exit_code)
                self.assertEqual((p.returncode, attempts), (exit_code, 1))
                self.assertEqual(p.stdout, "ran prog.exe a b c\nstdin line\n")
                self.assertEqual(p.stderr, "")

    def test_a_program_wine_could_not_start_is_started_again(self):
        p, attempts = self.run_wrapper(2, 4)
        self.assertEqual((p.returncode, attempts), (4, 3))
        self.assertEqual(p.stdout, COULD_NOT_START * 2 + "ran prog.exe a b c\nstdin line\n")
        self.assertEqual(p.stderr.count("Wine could not start prog.exe"), 2, p.stderr)

    def test_three_failed_starts_are_a_failure(self):
        p, attempts = self.run_wrapper(10, 0)
        self.assertEqual((p.returncode, attempts), (1, 3))
        self.assertEqual(p.stdout, COULD_NOT_START * 3)

    def test_only_the_message_with_exit_code_1_is_a_failed_start(self):
        # The words with another exit code, or exit code 1 with other words, are the
        # program's own result.
        for message, code in ((COULD_NOT_START, 2), ("Application failed\n", 1)):
            with self.subTest(message=message, code=code):
                p, attempts = self.run_wrapper(10, 0, message=message, fail_exit=code)
                self.assertEqual((p.returncode, attempts), (code, 1))
                self.assertEqual(p.stdout, message)

if __name__ == "__main__":
    unittest.main()
