"""The pytest fixtures, used by a sample test file run in a subprocess: once with the
plugin named on the command line, once from an offline `pip install` of the package
into a virtual environment, where pytest finds the plugin by its entry point."""

import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from support import HANG_GUARD, PYTHON_DIR

SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sample")
HAVE_PYTEST = importlib.util.find_spec("pytest") is not None


def run(argv, env, cwd):
    done = subprocess.run(argv, env=env, cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True,
                          timeout=HANG_GUARD * 3)
    return done.returncode, done.stdout


@unittest.skipUnless(HAVE_PYTEST, "pytest is not installed (Debian: python3-pytest)")
class PluginTests(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.env = dict(os.environ)
        for name in ("PYTEST_ADDOPTS", "PYTEST_DISABLE_PLUGIN_AUTOLOAD", "PYTEST_PLUGINS"):
            self.env.pop(name, None)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def pytest(self, python, extra, env):
        sample = os.path.join(self.tmp, "sample")
        if not os.path.exists(sample):
            shutil.copytree(SAMPLE, sample)
        code, out = run([python, "-B", "-m", "pytest", "-q", "-p", "no:cacheprovider"] + extra
                        + [sample], env, self.tmp)
        self.assertEqual(code, 0, out)
        self.assertIn("5 passed", out)

    def test_plugin_named_on_the_command_line(self):
        # Only the plugin named: not also the one an installed copy (or the metadata a
        # pip install leaves in python/) registers, which pytest would refuse as twice.
        env = dict(self.env, PYTEST_DISABLE_PLUGIN_AUTOLOAD="1")
        self.pytest(sys.executable, ["-p", "usbbridge.pytest_plugin"], env)

    def test_installed_package_registers_its_plugin(self):
        venv = os.path.join(self.tmp, "venv")
        code, out = run([sys.executable, "-m", "venv", "--system-site-packages", venv],
                        self.env, self.tmp)
        if code != 0:
            self.skipTest("no venv here (Debian: python3-venv): " + out)
        python = os.path.join(venv, "bin", "python")
        source = os.path.join(self.tmp, "source")
        shutil.copytree(PYTHON_DIR, source, ignore=shutil.ignore_patterns(
            "__pycache__", "build", "*.egg-info"))
        code, out = run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                         "--no-cache-dir", "--quiet", source], self.env, self.tmp)
        self.assertEqual(code, 0, out)
        env = dict(self.env)
        env.pop("PYTHONPATH", None)  # the installed copy only
        code, out = run([python, "-c", "import usbbridge, os; d = os.path.dirname(usbbridge."
                         "__file__); print(d, os.path.exists(os.path.join(d, 'py.typed')))"],
                        env, self.tmp)
        self.assertEqual(code, 0, out)
        self.assertTrue(out.startswith(venv) and out.endswith(" True\n"), out)
        self.pytest(python, [], env)
        # Named as well, beside its entry point: loaded once, not "already registered".
        self.pytest(python, ["-p", "usbbridge.pytest_plugin"], env)

    def test_the_readmes_give_the_pip_line_tested_here(self):
        # The lines test_installed_package_registers_its_plugin runs (with --no-index
        # for a machine without a network).
        lines = ("python3 -m venv --system-site-packages ~/venv\n"
                 "~/venv/bin/pip install --no-build-isolation ./python\n")
        for readme in (os.path.join(PYTHON_DIR, "README.md"),
                       os.path.join(os.path.dirname(PYTHON_DIR), "README.md")):
            with open(readme, encoding="utf-8") as f:
                text = f.read()
            self.assertIn(lines, text, readme)
            self.assertIn("python3-wheel", text, readme)


if __name__ == "__main__":
    unittest.main()
