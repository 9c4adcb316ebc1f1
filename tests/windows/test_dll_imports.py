"""usbbridge.dll runs on the Windows its PE header names: its import table against the
list of functions it may use (dll_imports.txt beside this file), its PE header's
OS and subsystem versions, and no probe for a shared libgcc.

    USBBRIDGE_DLL=path/usbbridge.dll USBBRIDGE_OBJDUMP=i686-w64-mingw32-objdump \\
        python3 test_dll_imports.py -v

The import table and the header come from mingw-w64's objdump -p.
"""
import os
import re
import subprocess
import unittest

ALLOW_LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dll_imports.txt")
# The Windows version each DLL needs: XP SP3 for x86, the first x64 Windows for x64.
REQUIRED_VERSION = {"x86": (5, 1), "x64": (5, 2)}
FILE_FORMATS = {"pei-i386": "x86", "pei-x86-64": "x64"}


def parse_version(text):
    major, minor = text.split(".")
    return int(major), int(minor)


def read_allow_list(path, arch):
    """{(dll, function): version} of the entries that hold for arch."""
    allowed = {}
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            if len(line) not in (3, 4) or (len(line) == 4 and line[3] not in REQUIRED_VERSION):
                raise ValueError(f"{path}:{number}: expected 'DLL FUNCTION VERSION [x86|x64]'")
            if len(line) == 4 and line[3] != arch:
                continue
            allowed[(line[0].lower(), line[1])] = parse_version(line[2])
    return allowed


def read_pe(objdump, dll):
    """(arch, {header field: value}, [(dll, function)]) from objdump -p."""
    text = subprocess.run([objdump, "-p", dll], check=True, capture_output=True,
                          text=True).stdout
    match = re.search(r"file format (\S+)", text)
    if match is None or match.group(1) not in FILE_FORMATS:
        raise ValueError(f"{dll}: not a PE image objdump knows ({match and match.group(1)})")
    header = dict(re.findall(r"^(Major\w+|Minor\w+)\s+(\d+)$", text, re.M))
    imports, current = [], None
    for line in text.splitlines():
        name = re.match(r"\s*DLL Name: (\S+)", line)
        if name:
            current = name.group(1)
            continue
        # "\t<vma>\t<hint> <name>" under a DLL; an ordinal import has no name.
        entry = re.match(r"\t[0-9a-f]+\t\s*\d+\s+(\S+)$", line)
        if current and entry:
            imports.append((current, entry.group(1)))
        elif not line.strip():
            pass
        elif not line.startswith("\t"):
            current = None
    return FILE_FORMATS[match.group(1)], header, imports


def refused_imports(imports, allowed, required):
    """The imports the DLL may not have: not listed, or listed for a later Windows."""
    refused = []
    for dll, function in imports:
        version = allowed.get((dll.lower(), function))
        if version is None:
            refused.append(f"{dll} {function}: not in {os.path.basename(ALLOW_LIST)}")
        elif version > required:
            refused.append(f"{dll} {function}: Windows {version[0]}.{version[1]}, "
                           f"above the {required[0]}.{required[1]} the DLL needs")
    return refused


class CheckerTests(unittest.TestCase):
    """The check itself refuses what it must, whatever the DLL of this build holds."""

    def test_refused(self):
        allowed = {("kernel32.dll", "GetTickCount"): (5, 0),
                   ("kernel32.dll", "GetTickCount64"): (6, 0)}
        cases = [
            ([("KERNEL32.dll", "GetTickCount")], 0),
            ([("kernel32.DLL", "GetTickCount")], 0),        # DLL names in any case
            ([("KERNEL32.dll", "GetTickCount64")], 1),      # listed, but for Vista
            ([("libwinpthread-1.dll", "pthread_mutex_lock")], 1),
            ([("KERNEL32.dll", "LoadLibraryA"), ("KERNEL32.dll", "GetTickCount")], 1),
        ]
        for imports, count in cases:
            with self.subTest(imports=imports):
                self.assertEqual(len(refused_imports(imports, allowed, (5, 1))), count)

    def test_allow_list_entries_are_read_for_their_architecture(self):
        x86, x64 = read_allow_list(ALLOW_LIST, "x86"), read_allow_list(ALLOW_LIST, "x64")
        self.assertIn(("kernel32.dll", "GetTickCount"), x86)
        self.assertNotIn(("kernel32.dll", "GetTickCount64"), x86)
        self.assertNotIn(("kernel32.dll", "RtlVirtualUnwind"), x86)
        self.assertIn(("kernel32.dll", "RtlVirtualUnwind"), x64)


@unittest.skipUnless(os.environ.get("USBBRIDGE_DLL"), "USBBRIDGE_DLL names no DLL")
class DllTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dll = os.environ["USBBRIDGE_DLL"]
        cls.arch, cls.header, cls.imports = read_pe(
            os.environ.get("USBBRIDGE_OBJDUMP", "objdump"), cls.dll)
        cls.required = REQUIRED_VERSION[cls.arch]

    def test_imports_are_all_allowed(self):
        # A table objdump printed in another form would read as empty and pass.
        self.assertIn(("SETUPAPI.dll", "SetupDiGetClassDevsA"), self.imports)
        refused = refused_imports(self.imports, read_allow_list(ALLOW_LIST, self.arch),
                                  self.required)
        self.assertEqual(refused, [], "\n".join(refused))

    def test_pe_header_names_the_windows_it_needs(self):
        for field in ("OSystemVersion", "SubsystemVersion"):
            with self.subTest(field=field):
                found = (int(self.header["Major" + field]), int(self.header["Minor" + field]))
                self.assertEqual(found, self.required)

    def test_no_shared_libgcc_probe(self):
        # The toolchain's x86 crtbegin.o names the DLL that it looks for at load.
        with open(self.dll, "rb") as f:
            found = b"libgcc_s" in f.read().lower()
        self.assertFalse(found, f"{self.dll} names a shared libgcc DLL")


if __name__ == "__main__":
    unittest.main()
