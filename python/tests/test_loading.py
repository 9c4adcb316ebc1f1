"""Loading the library: the lookup order, LibraryNotFound, and usbbridge.lowlevel's
prototypes."""

import ctypes
import ctypes.util
import os
import shutil
import tempfile
import unittest
from ctypes import POINTER, c_char_p, c_int32, c_uint8, c_uint16

import usbbridge
from usbbridge import _library

from support import LIBRARY, PYTHON_DIR, run_python

# usbbridge.h, written out again by hand: name -> argument types.
U8P = POINTER(c_uint8)
HEADER = {
    "_Initialize": [],
    "_ReleaseDevice": [c_int32],
    "_GetInstanceCount": [],
    "_GetDeviceHandle": [c_int32],
    "_SendData": [U8P, c_int32, c_int32],
    "_ReceiveData": [U8P, c_int32, c_int32],
    "_ResetUSBFirmware": [c_int32],
    "_GetIRPStatus": [c_int32],
    "_ClearBuffer": [c_int32, c_int32],
    "_DebugRead": [c_uint8, c_uint8, U8P, c_uint16, c_uint16, c_uint8, c_int32],
    "_DebugReadSuccessiveAddr": [c_uint8, c_uint8, c_uint8, U8P, c_uint16, c_uint8, c_uint8,
                                 c_int32],
    "_DebugReadWordSubAddr": [c_uint8, c_uint8, c_uint8, U8P, c_uint16, c_uint16, c_uint8,
                              c_int32],
    "_DebugWrite": [c_uint8, c_uint8, U8P, c_uint16, c_uint16, c_uint8, c_int32],
    "_DebugWriteWordSubAddr": [c_uint8, c_uint8, c_uint8, U8P, c_uint16, c_uint16, c_uint8,
                               c_int32],
    "_ISPWriteLine": [c_uint8, c_uint8, c_uint16, U8P, c_int32],
    "_SetUSBDelay": [c_uint8, c_int32],
    "_SetUSBPolling": [c_uint8, c_int32],
    "_SetUSBSpeedMode": [c_uint8, c_int32],
    "_SetEnumDevice": [c_int32],
    "_SetLog": [c_uint8, c_char_p],
}

# Prints where the library came from, or the LibraryNotFound message.
PROBE = """
import usbbridge
from usbbridge import _library
try:
    print("loaded", _library.load()._name)
except usbbridge.LibraryNotFound as e:
    assert isinstance(e, ImportError) and isinstance(e, usbbridge.BridgeError)
    print("not found", e.places)
    print(e)
"""


class LookupTests(unittest.TestCase):
    """USBBRIDGE_LIBRARY, then the package folder, then the system's search."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        # A copy of the package with the library beside it, and a folder for the
        # system's search (LD_LIBRARY_PATH).
        cls.packaged = os.path.join(cls.tmp, "packaged")
        shutil.copytree(os.path.join(PYTHON_DIR, "usbbridge"),
                        os.path.join(cls.packaged, "usbbridge"))
        cls.beside = os.path.join(cls.packaged, "usbbridge", _library.LIBRARY_NAME)
        shutil.copy(LIBRARY, cls.beside)
        cls.system = os.path.join(cls.tmp, "system")
        os.mkdir(cls.system)
        cls.system_copy = os.path.join(cls.system, _library.LIBRARY_NAME)
        shutil.copy(LIBRARY, cls.system_copy)
        cls.not_elf = os.path.join(cls.tmp, "text.so")
        with open(cls.not_elf, "w") as f:
            f.write("not a library\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def probe(self, package_dir, library=None, ld_path=None):
        env = {k: v for k, v in os.environ.items()
               if k not in ("USBBRIDGE_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
        env["PYTHONPATH"] = package_dir
        if library is not None:
            env["USBBRIDGE_LIBRARY"] = library
        if ld_path is not None:
            env["LD_LIBRARY_PATH"] = ld_path
        code, out, err = run_python(PROBE, env, cwd=self.tmp)
        self.assertEqual(code, 0, err)
        return out

    def test_order(self):
        other_copy = os.path.join(self.tmp, "other.so")
        shutil.copy(LIBRARY, other_copy)
        cases = [
            # (package, USBBRIDGE_LIBRARY, LD_LIBRARY_PATH, expected load)
            (self.packaged, other_copy, self.system, other_copy),
            (self.packaged, None, self.system, self.beside),
            (self.packaged, "", self.system, self.beside),  # empty counts as unset
            (PYTHON_DIR, None, self.system, _library.LIBRARY_NAME),
        ]
        for package, library, ld_path, expected in cases:
            with self.subTest(package=package, library=library):
                self.assertEqual(self.probe(package, library, ld_path).splitlines()[0],
                                 "loaded " + expected)

    def test_not_found_names_every_place(self):
        out = self.probe(PYTHON_DIR, None, self.tmp)
        self.assertIn("not found", out)
        self.assertIn("the package folder: " + os.path.join(PYTHON_DIR, "usbbridge",
                                                            _library.LIBRARY_NAME), out)
        self.assertIn("(no such file)", out)
        self.assertIn("the system's library search for " + _library.LIBRARY_NAME, out)
        self.assertIn("Set USBBRIDGE_LIBRARY to its path.", out)

    def test_explicit_library_is_the_only_place(self):
        # A wrong USBBRIDGE_LIBRARY is reported, never replaced by the copy beside the
        # package.
        missing = os.path.join(self.tmp, "missing.so")
        out = self.probe(self.packaged, missing, self.system)
        self.assertEqual(out.splitlines()[0],
                         "not found [('USBBRIDGE_LIBRARY=%s', 'no such file')]" % missing)

    def test_wrong_library(self):
        libc = ctypes.util.find_library("c")
        cases = [(self.not_elf, r"^cannot be loaded: .* \(this Python is \d\d-bit\)$"),
                 ("libusbbridge-absent.so.0",
                  r"^cannot be loaded: .*No such file or directory \(this Python is \d\d-bit\)$")]
        if libc:
            cases.append((libc, r"not the usbbridge library: it lacks _Initialize, "
                                r"_ReleaseDevice, _GetInstanceCount, \.\.\."))
        for path, why in cases:
            with self.subTest(path=path):
                with self.assertRaises(usbbridge.LibraryNotFound) as caught:
                    _library.find({"USBBRIDGE_LIBRARY": path})
                (place, reason), = caught.exception.places
                self.assertEqual(place, "USBBRIDGE_LIBRARY=" + path)
                self.assertRegex(reason, why)

    def test_open_without_library(self):
        env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
        env["USBBRIDGE_LIBRARY"] = self.not_elf
        env["PYTHONPATH"] = PYTHON_DIR
        code, out, err = run_python(
            "import usbbridge\n"
            "try:\n"
            "    usbbridge.open()\n"
            "except usbbridge.LibraryNotFound as e:\n"
            "    print('raised', e.places[0][0])\n", env)
        self.assertEqual((code, out), (0, "raised USBBRIDGE_LIBRARY=%s\n" % self.not_elf), err)


class LowLevelTests(unittest.TestCase):
    def test_prototypes(self):
        from usbbridge import lowlevel
        for name, argtypes in HEADER.items():
            with self.subTest(name=name):
                function = getattr(lowlevel, name)
                self.assertEqual(list(function.argtypes), argtypes)
                self.assertIs(function.restype, c_int32)

    def test_nothing_else(self):
        from usbbridge import lowlevel
        public = {n for n in vars(lowlevel) if not (n.startswith("__") and n.endswith("__"))}
        self.assertEqual(public, set(HEADER))
        self.assertEqual(sorted(lowlevel.__all__), sorted(HEADER))

    def test_calls_without_a_board(self):
        from usbbridge import lowlevel
        buffer = (c_uint8 * 4)()
        # No service in this test's namespace: nothing opens, a read on slot 0 fails.
        self.assertEqual(lowlevel._GetDeviceHandle(0), -1)
        self.assertEqual(lowlevel._DebugRead(0x50, 0, buffer, 4, 400, 0, 0), -1)
        self.assertEqual(lowlevel._SetLog(0, b"unused.log"), 1)


class VersionTests(unittest.TestCase):
    def test_one_version(self):
        with open(os.path.join(PYTHON_DIR, "pyproject.toml")) as f:
            pyproject = f.read()
        self.assertRegex(pyproject, r'dynamic = \["version"\]')
        expected = os.environ.get("USBBRIDGE_VERSION")
        if expected:
            self.assertEqual(usbbridge.__version__, expected)
        self.assertRegex(usbbridge.__version__, r"^\d+\.\d+\.\d+$")


if __name__ == "__main__":
    unittest.main()
