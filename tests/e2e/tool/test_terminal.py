"""What a person at a terminal meets: the ISP progress bar in terminals of a given
width, the help texts, and the bash completion.

Each TestCase class runs as one ctest test, in a network namespace of its own.
"""
import fcntl
import os
import re
import select
import shutil
import struct
import subprocess
import termios
import unittest

from tool_support import HANG_GUARD, TOOL, ToolCase, run, sim

USBBRIDGED = os.environ.get("USBBRIDGED", "usbbridged")
SOURCE_DIR = os.environ.get("USBBRIDGE_SOURCE_DIR",
                            os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../.."))
COMPLETION = os.path.join(SOURCE_DIR, "packaging", "bash-completion", "usbbridge")
REDRAW = "\r\x1b[K"


def set_columns(fd, columns):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))


class Terminal:
    """The tool on a pseudo-terminal of the given width (stdin, stderr and, unless
    stdout_to_pipe, stdout); stdout_to_pipe sends stdout to a pipe instead."""

    def __init__(self, args, columns, stdout_to_pipe=False):
        self.master, slave = os.openpty()
        set_columns(slave, columns)
        self.process = subprocess.Popen(
            [TOOL, *args], stdin=slave, stderr=slave,
            stdout=subprocess.PIPE if stdout_to_pipe else slave)
        os.close(slave)
        self.output = ""

    def read_until(self, predicate):
        """Reads until predicate(output) or the end; True when predicate held."""
        while not predicate(self.output):
            ready, _, _ = select.select([self.master], [], [], HANG_GUARD)
            if not ready:
                self.process.kill()
                raise AssertionError("no output: " + self.output)
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # EIO: the tool has ended and closed the terminal
                return False
            if not chunk:
                return False
            self.output += chunk.decode("latin-1")
        return True

    def finish(self):
        self.read_until(lambda _: False)
        code = self.process.wait(timeout=HANG_GUARD)
        os.close(self.master)
        return code, self.output.replace("\r\n", "\n")


class ProgressTests(ToolCase):
    def redraws(self, output):
        """The bar's texts, one per redraw."""
        return [part.split("\n")[0] for part in output.split(REDRAW)[1:]]

    def test_the_bar_fits_a_40_column_terminal(self):
        image = self.write_file("image.bin", bytes(2000 * 258))
        code, out = Terminal(["--simulate", "isp", image], 40).finish()
        self.assertEqual(code, 0, out)
        bars = self.redraws(out)
        self.assertTrue(bars)
        for bar in bars:
            self.assertLessEqual(len(bar), 39, bar)
            self.assertRegex(bar, r"^usbbridge isp: ( ?\[#*\.*\])? \d+/2000 lines")
        self.assertRegex(bars[-1], r"2000/2000 lines")
        # About 20 redraws a second at most: far fewer than the lines sent.
        self.assertLess(len(bars), 1000)
        self.assertIn("\nsent 2000 lines (516000 bytes) to slave 0x60 on board 0\n", out)

    def test_the_bar_shows_the_rate_and_what_is_left_on_a_wide_terminal(self):
        image = self.write_file("image.bin", bytes(3 * 258))
        code, out = Terminal(["--simulate", "isp", image], 120).finish()
        self.assertEqual(code, 0, out)
        last = self.redraws(out)[-1]
        self.assertLessEqual(len(last), 119)
        self.assertRegex(last, r"^usbbridge isp: \[#{60,}\] 3/3 lines  [\d.]+ [KM]iB/s$")

    def test_no_bar_for_scripts_quiet_or_json(self):
        image = self.write_file("image.bin", bytes(4 * 258))
        for args, to_pipe in ((["isp", image], True), (["-q", "isp", image], False),
                              (["isp", "--quiet", image], False),
                              (["isp", "--json", image], False)):
            with self.subTest(args=args, stdout_to_pipe=to_pipe):
                terminal = Terminal(["--simulate", *args], 80, stdout_to_pipe=to_pipe)
                code, out = terminal.finish()
                self.assertEqual(code, 0, out)
                self.assertNotIn("\r", out)
                self.assertNotIn("lines", out.replace("sent 4 lines", "").replace(
                    '"lines":4', ""))

    def test_a_resize_while_the_image_goes_out(self):
        image = self.write_file("image.bin", bytes(20000 * 258))
        terminal = Terminal(["--simulate", "isp", image], 100)
        terminal.read_until(lambda out: REDRAW in out)
        if "20000/20000" in terminal.output:
            code, _ = terminal.finish()
            self.skipTest("the image was sent before the terminal could be resized")
        set_columns(terminal.master, 30)
        code, out = terminal.finish()
        self.assertEqual(code, 0, out)
        bars = self.redraws(out)
        self.assertRegex(bars[-1], r"20000/20000")
        self.assertLessEqual(len(bars[-1]), 29, bars[-1])
        self.assertTrue(all(len(bar) <= 99 for bar in bars))

    def test_the_time_left_during_a_long_run(self):
        image = self.write_file("image.bin", bytes(60000 * 258))
        code, out = Terminal(["--simulate", "isp", image], 120).finish()
        self.assertEqual(code, 0, out)
        bars = self.redraws(out)
        # Redraws are 50 ms apart at least, so the fifth comes 200 ms in, once the rate
        # has settled.
        if len(bars) < 6:
            self.skipTest("the image went out in less than a quarter of a second")
        for bar in bars[4:-1]:
            self.assertRegex(bar, r" \d+/60000 lines  [\d.]+ [KM]iB/s  \d+:\d\d left$")


class HelpTests(ToolCase):
    VERBS = ["list", "scan", "reset", "clear", "irp-status", "delay", "speed", "enum",
             "polling", "raw", "read", "write", "dump", "get", "set", "isp", "log", "serve"]

    def assertFits(self, text):
        for line in text.splitlines():
            self.assertLessEqual(len(line), 80, line)

    def test_every_verb_has_examples_and_fits_80_columns(self):
        top = run("--help")
        self.assertOk(top)
        self.assertFits(top.stdout)
        self.assertEqual(top.stdout.count("Global options"), 1)
        self.assertTrue(top.stdout.startswith("Usage: usbbridge "))
        # The global options as the top help lists them: -x where there is one.
        listed = top.stdout.split("\nGlobal options")[1].split("\n\n")[0]
        globals_ = re.findall(r"^  (-.), --|^      (--[a-z-]+)", listed, re.M)
        self.assertIn(("", "--namespace"), globals_)
        for verb in self.VERBS:
            with self.subTest(verb=verb):
                p = run(verb, "--help")
                self.assertOk(p)
                self.assertFits(p.stdout)
                named = p.stdout.split("\nGlobal options (")[1].split(")")[0]
                self.assertEqual(named.replace("\n", " ").split(", "),
                                 [short or long for short, long in globals_])
                examples = p.stdout.split("\nExamples:\n")[1].split("\n\n")[0]
                commands = re.findall(r"^  (usbbridge .*)$", examples, re.M)
                self.assertTrue(1 <= len(commands) <= 3, examples)
                for command in commands:
                    self.assertIn(f" {verb}", command)
                # Options in the form help2man reads: "  -x, --long" or "      --long".
                options = p.stdout.split("\nOptions:\n")[1].split("\n\n")[0] \
                    if "\nOptions:\n" in p.stdout else ""
                for line in options.splitlines():
                    self.assertRegex(line, r"^(  -., --|      --|                            )")

    def test_the_prefix_example_is_a_prefix(self):
        top = run("--help").stdout
        short, full = re.search(r"a unique prefix\s+\((--\S+) for (--\S+)\)", top).groups()
        self.assertTrue(full.startswith(short), (short, full))
        p = sim("write", "0x50", "0", "1", short)
        self.assertOk(p, "wrote 1 byte to slave 0x50 at 0x00 on board 0, verified\n")

    def test_the_service_help_names_its_exit_codes_and_version(self):
        p = subprocess.run([USBBRIDGED, "--help"], capture_output=True, text=True,
                           timeout=HANG_GUARD)
        self.assertEqual(p.returncode, 0)
        self.assertTrue(p.stdout.startswith("Usage: usbbridged "))
        self.assertIn("\nExit codes:\n  0  ", p.stdout)
        self.assertIn("  -V, --version ", p.stdout)
        self.assertIn("\nExamples:\n", p.stdout)
        self.assertFits(p.stdout)
        for flag in ("--version", "-V"):
            p = subprocess.run([USBBRIDGED, flag], capture_output=True, text=True,
                               timeout=HANG_GUARD)
            self.assertEqual(p.stdout.split()[1], run("--version").stdout.split()[1])

    @unittest.skipUnless(shutil.which("help2man") and shutil.which("groff"),
                         "help2man or groff missing")
    def test_help2man_makes_a_man_page_that_renders_cleanly(self):
        page = self.path("usbbridge.1")
        subprocess.run(["help2man", "--no-info", "--no-discard-stderr", "-n",
                        "drive USB debug-bridge boards", "-o", page, TOOL],
                       check=True, timeout=HANG_GUARD)
        with open(page) as f:
            text = f.read()
        for heading in (".SH SYNOPSIS", ".SH DESCRIPTION", ".SH EXAMPLES", '.SS "Exit codes:"',
                        '.SS "Global options'):
            self.assertIn(heading, text)
        p = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", page],
                           capture_output=True, text=True, timeout=HANG_GUARD)
        self.assertEqual((p.returncode, p.stderr), (0, ""))


class CompletionTests(ToolCase):
    def complete(self, *words):
        """COMPREPLY for the command line words, the last one being completed."""
        script = (f"source {COMPLETION}\n"
                  "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
                  "_usbbridge\n"
                  "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
        env = dict(os.environ, PATH=os.path.dirname(TOOL) + os.pathsep + os.environ["PATH"])
        p = subprocess.run(["bash", "--norc", "-c", script, "bash", "usbbridge", *words],
                           capture_output=True, text=True, timeout=HANG_GUARD, env=env)
        self.assertEqual(p.stderr, "")
        return sorted(filter(None, p.stdout.splitlines()))

    def test_the_script_loads_and_completes(self):
        p = subprocess.run(["bash", "--norc", "-c", f"source {COMPLETION} && complete -p usbbridge"],
                           capture_output=True, text=True, timeout=HANG_GUARD)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.strip(), "complete -F _usbbridge usbbridge")
        self.assertEqual(self.complete("re"), ["read", "remote", "reset"])
        self.assertEqual(self.complete("help", "d"), ["delay", "dial-stdio", "dump"])
        self.assertEqual(self.complete("read", "--a"), ["--addr16", "--aux"])
        self.assertIn("--all", self.complete("scan", "--"))
        self.assertIn("--board", self.complete("scan", "--"))
        self.assertEqual(self.complete("--bo"), ["--board"])
        self.assertEqual(self.complete("scan", "+", "wr"), ["write"])
        self.assertEqual(self.complete("get", "0x20", "0", "--format", "d"), ["dec"])
        # Only the formats the verb takes.
        for verb, formats in (("read", ["hex", "json", "raw"]), ("list", ["json", "table"]),
                              ("scan", ["grid", "json"]), ("dump", ["json", "table"]),
                              ("raw", ["hex", "json", "raw"]), ("write", [])):
            with self.subTest(verb=verb):
                self.assertEqual(self.complete(verb, "--format", ""), formats)
        self.assertEqual(self.complete("raw", "s"), ["send"])
        self.assertEqual(self.complete("log", "--f"), ["--follow"])
        # Values of the options that take one, and the verb after them.
        self.assertEqual(self.complete("--simulate-clock", "f"), ["frames"])
        self.assertEqual(self.complete("--simulate-clock", "frames", "re"),
                         ["read", "remote", "reset"])
        # get and set's MODE in its place only; log's own options only.
        for words, expected in ((("get", "0x20", ""), []), (("get", "0x20", "5", ""), ["b", "w"]),
                                (("get", "-b", "1", "0x20", "5", "w", ""), []),
                                (("set", "0x20", "5", ""), []),
                                (("set", "0x20", "5", "0x80", ""), ["b", "w"])):
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), expected)
        self.assertEqual(self.complete("log", "--"), ["--follow", "--json", "--pcap", "--raw"])
        self.assertEqual(self.complete("scan", "--mode", ""), ["auto", "read", "register"])
        self.assertEqual(self.complete("scan", "--mode", "read", "--ra"), ["--range"])
        self.assertEqual(self.complete("write", "--part", "24c2"), ["24c256"])
        self.assertEqual(self.complete("write", "--part", "24c02", "--veri"), ["--verify"])


if __name__ == "__main__":
    unittest.main()
