"""What a Windows user downloads, made by tools/release.sh and tried under Wine
as that user would: the portable zips unpacked and started, the installer run
silently, again over itself, and the uninstaller. Both programs are in every
release, so this runs once, from the x64 build."""
import argparse
import contextlib
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

import harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SKIPPED = 77  # tests/CMakeLists.txt: SKIP_RETURN_CODE

# Creating a shortcut in the Start menu makes Wine write menu entries and icons
# into the Linux user's home: not for a test prefix.
os.environ["WINEDLLOVERRIDES"] = ";".join(
    filter(None, [os.environ.get("WINEDLLOVERRIDES"), "winemenubuilder.exe=d"]))

UNINSTALL = r"Software\Microsoft\Windows\CurrentVersion\Uninstall"
KEY = "HKCU\\" + UNINSTALL + r"\Nubrel"
MACHINES = {"x64": 0x8664, "x86": 0x14C}
# Everything the programs may import: parts of Windows itself, no MinGW runtime.
SYSTEM_DLLS = {"advapi32.dll", "comctl32.dll", "comdlg32.dll", "dwmapi.dll", "gdi32.dll",
               "kernel32.dll", "msvcrt.dll", "ntdll.dll", "shell32.dll", "user32.dll", "uxtheme.dll"}


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(Nubrel VERSION ([0-9.]+)", f.read()).group(1)


VERSION = project_version()
ZIPS = {arch: f"nubrel-{VERSION}-{arch}.zip" for arch in MACHINES}
SETUP = f"nubrel-{VERSION}-setup.exe"


# ---------------------------------------------------------------- PE files

def pe_machine(data):
    at = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[at:at + 4] == b"PE\0\0", "not a PE file"
    return struct.unpack_from("<H", data, at + 4)[0]


def coff_symbols(data):
    """NumberOfSymbols of the COFF header: 0 once stripped."""
    at = struct.unpack_from("<I", data, 0x3C)[0]
    return struct.unpack_from("<I", data, at + 16)[0]


def file_version(data):
    """The numeric file version of the first version block (VS_FIXEDFILEINFO)."""
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    assert at >= 0, "no version block"
    ms, ls = struct.unpack_from("<II", data, at + 8)
    return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"


def imported_dlls(path):
    out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", path], capture_output=True,
                         text=True, check=True).stdout
    return sorted(m.lower() for m in re.findall(r"DLL Name: (\S+)", out))


def shortcut(path):
    """Target, working folder, arguments and icon of a .lnk (MS-SHLLINK)."""
    data = h.read_file(path)
    assert struct.unpack_from("<I", data, 0)[0] == 0x4C, "not a shell link"
    flags, = struct.unpack_from("<I", data, 20)
    icon_index, = struct.unpack_from("<i", data, 56)
    at = 76
    if flags & 0x01:  # HasLinkTargetIDList
        at += 2 + struct.unpack_from("<H", data, at)[0]
    link = {"target": None, "icon_index": icon_index}
    if flags & 0x02:  # HasLinkInfo: LocalBasePath
        size, _, info_flags, _, base = struct.unpack_from("<IIIII", data, at)
        if info_flags & 1:
            link["target"] = data[at + base:data.index(b"\0", at + base)].decode("latin-1")
        at += size
    unicode = flags & 0x80
    for bit, name in ((0x04, "name"), (0x08, "relative"), (0x10, "workdir"),
                      (0x20, "args"), (0x40, "icon")):
        if flags & bit:
            count, = struct.unpack_from("<H", data, at)
            width = 2 if unicode else 1
            raw = data[at + 2:at + 2 + count * width]
            # Wine counts a terminating null in; the format does not.
            link[name] = raw.decode("utf-16-le" if unicode else "latin-1").rstrip("\0")
            at += 2 + count * width
    return link


# ---------------------------------------------------------------- a Wine prefix

class Prefix:
    """The user's side of one Wine prefix: folders, registry, running programs."""

    def __init__(self, env):
        self.env = env
        self.drive_c = os.path.join(env["WINEPREFIX"], "drive_c")
        self.local = self.echo("%LOCALAPPDATA%")
        self.start_menu = self.echo("%APPDATA%") + r"\Microsoft\Windows\Start Menu\Programs"
        self.install_dir = self.local + r"\Programs\Nubrel"
        self.exe = self.install_dir + r"\nubrel.exe"
        self.shortcut = self.start_menu + r"\Nubrel.lnk"

    def wine(self, *args, timeout=120):
        return subprocess.run(["wine", *args], env=self.env, capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)

    def echo(self, text):
        return self.wine("cmd", "/c", "echo", text).stdout.strip()

    def unix(self, path):
        assert path[:3].upper() == "C:\\", path
        return os.path.join(self.drive_c, path[3:].replace("\\", "/"))

    def values(self, key, *view):
        """The values of a registry key as {name: text}, or None when there is no key."""
        done = self.wine("reg", "query", key, *view)
        if done.returncode != 0:
            return None
        values = {}
        for line in done.stdout.splitlines():
            m = re.match(r"^ {4}(\S+) {4}(REG_\w+) {4}(.*?)\r?$", line)
            if m:
                values[m.group(1)] = m.group(3)
        return values

    def tree(self, key, *view):
        """{key name: {value name: text}} for a key and everything under it."""
        done = self.wine("reg", "query", key, "/s", *view)
        tree, current = {}, None
        for line in done.stdout.splitlines():
            line = line.rstrip("\r")
            if line.startswith("HKEY_"):
                current = tree.setdefault(line, {})
            m = re.match(r"^ {4}(\S+) {4}(REG_\w+) {4}(.*)$", line)
            if m and current is not None:
                current[m.group(1)] = m.group(3)
        return tree

    def entries(self):
        """Installed-programs entries named Nubrel, in every view that Windows lists."""
        found = []
        for hive, views in (("HKCU", [()]), ("HKLM", [("/reg:64",), ("/reg:32",)])):
            for view in views:
                for name, values in self.tree(f"{hive}\\{UNINSTALL}", *view).items():
                    if values.get("DisplayName") == "Nubrel":
                        found.append(hive + "".join(view) + "\\" + name.rsplit("\\", 1)[1])
        return found

    def install(self, setup):
        return self.wine(setup, "/S")

    def forget(self, *folders):
        """Removes whatever an install left, however far it got (test clean-up)."""
        self.wine("reg", "delete", KEY, "/f")
        for folder in (self.install_dir, *folders):
            shutil.rmtree(self.unix(folder), ignore_errors=True)
        if os.path.lexists(self.unix(self.shortcut)):
            os.remove(self.unix(self.shortcut))


# ---------------------------------------------------------------- the tests

class Release(h.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.dist = tempfile.mkdtemp(prefix="nubrel-dist-")
        cls.addClassCleanup(shutil.rmtree, cls.dist, ignore_errors=True)
        done = subprocess.run([os.path.join(ROOT, "tools", "release.sh"), cls.dist],
                              capture_output=True, text=True, timeout=900)
        if done.returncode != 0:
            raise AssertionError(f"tools/release.sh failed ({done.returncode}):\n"
                                 f"{done.stdout[-3000:]}\n{done.stderr[-3000:]}")
        cls.setup = os.path.join(cls.dist, SETUP)
        cls.unpacked = tempfile.mkdtemp(prefix="nubrel-unzipped-")
        cls.addClassCleanup(shutil.rmtree, cls.unpacked, ignore_errors=True)
        cls.programs = {}
        for arch, name in ZIPS.items():
            with zipfile.ZipFile(os.path.join(cls.dist, name)) as z:
                z.extractall(os.path.join(cls.unpacked, arch))
            cls.programs[arch] = h.read_file(os.path.join(cls.unpacked, arch, "nubrel.exe"))
        cls.prefix = Prefix(dict(os.environ))

    def draws(self, app, name):
        """The freehand tool leaves ink where the pointer went."""
        self.assertEqual(0, h.ink(app.screenshot()), "ink before drawing")
        app.key("b")
        app.drag([(100 + 5 * i, 200 + i % 7) for i in range(40)])
        h.wait_until(lambda: h.ink(app.screenshot()) > 0, what="ink on the canvas")
        app.screenshot(name, save=True)

    # --- what release.sh wrote

    def test_four_files_and_their_checksums(self):
        self.assertEqual(sorted([*ZIPS.values(), SETUP, "SHA256SUMS"]), sorted(os.listdir(self.dist)))
        with open(os.path.join(self.dist, "SHA256SUMS")) as f:
            lines = f.read().splitlines()
        listed = [line.split("  ", 1) for line in lines]
        self.assertEqual([ZIPS["x64"], ZIPS["x86"], SETUP], [name for _, name in listed])
        for digest, name in listed:
            with open(os.path.join(self.dist, name), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest, name)
        check = subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"],
                               cwd=self.dist, capture_output=True, text=True)
        self.assertEqual(0, check.returncode, check.stdout + check.stderr)

    def test_each_zip_holds_one_standalone_program_of_its_machine(self):
        for arch, machine in MACHINES.items():
            with self.subTest(arch=arch):
                with zipfile.ZipFile(os.path.join(self.dist, ZIPS[arch])) as z:
                    self.assertEqual(["README.txt", "nubrel.exe"], sorted(z.namelist()))
                    self.assertIsNone(z.testzip())
                exe = os.path.join(self.unpacked, arch, "nubrel.exe")
                self.assertEqual(machine, pe_machine(self.programs[arch]))
                self.assertEqual(VERSION, file_version(self.programs[arch]))
                self.assertEqual(0, coff_symbols(self.programs[arch]), "not stripped")
                dlls = imported_dlls(exe)
                self.assertEqual([], [d for d in dlls if d not in SYSTEM_DLLS], dlls)
                system = "system32" if arch == "x64" else "syswow64"
                for dll in dlls:
                    self.assertTrue(os.path.exists(os.path.join(self.prefix.drive_c, "windows",
                                                                system, dll)), dll)

                with open(os.path.join(self.unpacked, arch, "README.txt"), "rb") as f:
                    readme = f.read().decode("ascii")
                self.assertIn(f"Nubrel {VERSION} for {'64' if arch == 'x64' else '32'}-bit Windows",
                              readme)
                self.assertIn(SETUP, readme)
                self.assertEqual(readme.count("\n"), readme.count("\r\n"), "Windows line ends")

                app = self.launch(exe)
                main = app.main_window()
                self.assertEqual("Nubrel", main.title)
                self.assertTrue(main.visible and not main.iconic)
                self.draws(app, f"zip-{arch}")
                # Closed, not killed: a killed copy leaves its drawing to offer at the next start.
                app.close("alt-f4")
                self.assertEqual(0, app.wait_exit())

    def test_setup_asks_for_no_administrator(self):
        data = h.read_file(self.setup)
        self.assertEqual(MACHINES["x86"], pe_machine(data))  # runs on every Windows
        self.assertEqual(VERSION, file_version(data))
        self.assertIn(b'level="asInvoker"', data)
        self.assertNotIn(b"requireAdministrator", data)

    # --- installing

    def assert_not_installed(self, p, kept=()):
        """Nothing of an install is left; the install folder holds just `kept`, or is gone."""
        self.assertIsNone(p.values(KEY))
        self.assertEqual([], p.entries())
        self.assertFalse(os.path.lexists(p.unix(p.shortcut)))
        folder = p.unix(p.install_dir)
        if kept:
            self.assertTrue(os.path.isdir(folder), "the install folder is gone with the user's file")
            self.assertEqual(sorted(kept), sorted(os.listdir(folder)))
        else:
            self.assertFalse(os.path.lexists(folder), os.listdir(folder) if os.path.isdir(folder) else "")

    def assert_installed(self, p, program, folder=None):
        folder = folder or p.install_dir
        exe = folder + r"\nubrel.exe"
        self.assertEqual(["nubrel.exe", "uninstall.exe"], sorted(os.listdir(p.unix(folder))))
        self.assertTrue(h.read_file(p.unix(exe)) == program, "the installed program is not the zip's")
        sizes = sum(os.path.getsize(p.unix(folder + "\\" + n)) for n in ("nubrel.exe", "uninstall.exe"))

        values = p.values(KEY)
        self.assertIsNotNone(values, "no installed-programs entry")
        self.assertLessEqual(abs(int(values.pop("EstimatedSize"), 16) - sizes / 1024), 1)
        self.assertEqual({
            "DisplayName": "Nubrel",
            "DisplayVersion": VERSION,
            "Publisher": "Corvanta",
            "DisplayIcon": exe + ",0",
            "InstallLocation": folder,
            "UninstallString": f'"{folder}\\uninstall.exe"',
            "QuietUninstallString": f'"{folder}\\uninstall.exe" /S',
            "NoModify": "0x1",
            "NoRepair": "0x1",
        }, values)
        self.assertEqual(["HKCU\\Nubrel"], p.entries())

        menu = os.listdir(p.unix(p.start_menu))
        self.assertEqual(["Nubrel.lnk"], [n for n in menu if "nubrel" in n.lower()])
        link = shortcut(p.unix(p.shortcut))
        self.assertEqual(exe.lower(), (link["target"] or "").lower(), link)
        self.assertEqual(folder.lower(), link.get("workdir", "").lower(), link)
        self.assertEqual(exe.lower(), link.get("icon", "").lower(), link)
        self.assertEqual(0, link["icon_index"])

    @contextlib.contextmanager
    def forgotten(self, p, *folders):
        try:
            yield
        finally:
            p.forget(*folders)

    def uninstall(self, p):
        """Runs the entry's quiet uninstall command. The uninstaller hands over to a
        copy of itself in the temporary folder and returns at once: wait for the work."""
        command = p.values(KEY)["QuietUninstallString"]
        exe, args = re.fullmatch(r'"([^"]+)" (.*)', command).groups()
        done = p.wine(exe, *args.split())
        self.assertEqual(0, done.returncode, done.stderr)
        h.wait_until(lambda: p.values(KEY) is None and not os.path.lexists(p.unix(p.exe)),
                     timeout=30, what="the uninstaller to finish")

    def test_install_again_and_uninstall(self):
        p = self.prefix
        self.assert_not_installed(p)
        self.addCleanup(p.forget)

        done = p.install(self.setup)
        self.assertEqual(0, done.returncode, done.stderr)
        self.assert_installed(p, self.programs["x64"])
        app = self.launch(shortcut(p.unix(p.shortcut))["target"])
        self.draws(app, "installed")
        # Closed, not killed: a killed copy leaves its drawing to offer at the next start.
        app.close("alt-f4")
        self.assertEqual(0, app.wait_exit())

        # Again over a damaged copy: the same place, one entry, the program whole.
        h.write_file(p.unix(p.exe), b"damaged")
        done = p.install(self.setup)
        self.assertEqual(0, done.returncode, done.stderr)
        self.assert_installed(p, self.programs["x64"])
        app = self.launch(p.exe)
        self.draws(app, "installed-again")
        # Closed, not killed: a killed copy leaves its drawing to offer at the next start.
        app.close("alt-f4")
        self.assertEqual(0, app.wait_exit())

        self.uninstall(p)
        self.assert_not_installed(p)

    def test_uninstall_keeps_a_file_of_the_users(self):
        p = self.prefix
        self.assert_not_installed(p)
        self.addCleanup(p.forget)
        self.assertEqual(0, p.install(self.setup).returncode)
        notes = p.unix(p.install_dir + r"\my notes.txt")
        h.write_file(notes, b"mine")
        self.uninstall(p)
        self.assert_not_installed(p, kept=["my notes.txt"])
        self.assertEqual(b"mine", h.read_file(notes))

    def test_over_an_older_version_in_place_never_over_a_newer(self):
        p = self.prefix
        elsewhere = p.local + r"\Programs\Nubrel Old"
        parts = VERSION.split(".")
        tenth = ".".join(parts[:-1] + [str(int(parts[-1]) + 9)])  # one more digit: numbers, not text
        cases = [("0.9.0.0", True), (VERSION, True), (tenth, False), ("99.0", False)]
        for installed, replaced in cases:
            with self.subTest(installed=installed), self.forgotten(p, elsewhere):
                self.assert_not_installed(p)
                os.makedirs(p.unix(elsewhere))
                for name in ("nubrel.exe", "uninstall.exe"):
                    h.write_file(p.unix(elsewhere + "\\" + name), b"old")
                for name, value in (("DisplayName", "Nubrel"), ("DisplayVersion", installed),
                                    ("InstallLocation", elsewhere)):
                    self.assertEqual(0, p.wine("reg", "add", KEY, "/v", name, "/d", value,
                                               "/f").returncode)

                done = p.install(self.setup)
                if replaced:
                    self.assertEqual(0, done.returncode, done.stderr)
                    self.assert_installed(p, self.programs["x64"], folder=elsewhere)
                else:
                    self.assertEqual(2, done.returncode)
                    self.assertEqual({"DisplayName": "Nubrel", "DisplayVersion": installed,
                                      "InstallLocation": elsewhere}, p.values(KEY))
                    self.assertEqual(b"old", h.read_file(p.unix(elsewhere + r"\nubrel.exe")))
                    self.assertFalse(os.path.lexists(p.unix(p.install_dir)))
                    self.assertFalse(os.path.lexists(p.unix(p.shortcut)))

    def test_32_bit_windows_gets_the_32_bit_program(self):
        work = tempfile.mkdtemp(prefix="nubrel-win32-")
        env = dict(os.environ, WINEPREFIX=os.path.join(work, "prefix"), WINEARCH="win32")
        env.pop("DISPLAY", None)  # nothing to show: the setup and uninstaller run silently

        server = None

        def stop():
            for flag in ("-k", "-w"):
                subprocess.run(["wineserver", flag], env=env, timeout=60)
            if server:
                server.wait(timeout=30)
            shutil.rmtree(work, ignore_errors=True)
        self.addCleanup(stop)
        boot = subprocess.run(["wineboot", "-i"], env=env, capture_output=True, text=True,
                              timeout=300)
        self.assertEqual(0, boot.returncode, boot.stderr[-2000:])
        # Kept warm, like the session's own: a cold start costs a second a program.
        subprocess.run(["wineserver", "-w"], env=env, timeout=60)
        server = subprocess.Popen(["wineserver", "-p"], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        # The prefix's services start with its first program and inherit its output:
        # start them with none, or they hold the pipes of the captured ones open.
        subprocess.run(["wine", "cmd", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        p = Prefix(env)
        self.assertFalse(os.path.exists(os.path.join(p.drive_c, "windows", "syswow64")),
                         "not a 32-bit prefix")

        done = p.install(self.setup)
        self.assertEqual(0, done.returncode, done.stderr)
        self.assert_installed(p, self.programs["x86"])
        self.uninstall(p)
        self.assert_not_installed(p)


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--exe", required=True)
    known, _ = parser.parse_known_args()
    if pe_machine(h.read_file(known.exe)) != MACHINES["x64"]:
        print("skipped: the release holds both programs and is tested once, with the x64 build")
        sys.exit(SKIPPED)
    h.main()


if __name__ == "__main__":
    main()
