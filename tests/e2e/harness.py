"""Shared tools of the end-to-end tests: start Nubrel under Wine, drive it with
real X input (xdotool), look at it (winprobe, screenshots, the snapshot file)
and stop everything a test started.

A test file does:

    import harness
    class T(harness.TestCase):
        def test_x(self):
            app = self.launch()              # fresh C:\\NUBTEMP, window up
            app.key("ctrl+e")
            box = app.wait_box()
            ...
    if __name__ == "__main__":
        harness.main()

Coordinates given to Nubrel methods are client coordinates of its main window.
"""
import argparse
import contextlib
import glob
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

MAIN_CLASS = "NUBREL"
DIALOG_CLASS = "#32770"
MENU_CLASS = "#32768"
WINDOW_COLOUR = 0xFFFFFF  # COLOR_WINDOW under Wine's default theme

EXE = None
PROBE = None
PREFIX = os.environ.get("WINEPREFIX", "")
WORKDIR = os.path.join(PREFIX, "drive_c", "NUBTEMP")
SNAPSHOT = os.path.join(WORKDIR, "temp.bmp")
ARTIFACTS = os.environ.get("NUBREL_E2E_ARTIFACTS") or tempfile.mkdtemp(prefix="nubrel-e2e-")
os.makedirs(ARTIFACTS, exist_ok=True)

CONVERT = "/usr/bin/convert"
IMPORT = "/usr/bin/import"
COMPARE = "/usr/bin/compare"


def main():
    """Takes --exe and --probe off the command line and runs unittest on the rest."""
    global EXE, PROBE
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--probe", required=True)
    known, rest = parser.parse_known_args()
    EXE, PROBE = os.path.abspath(known.exe), os.path.abspath(known.probe)
    for var in ("DISPLAY", "WINEPREFIX"):
        if not os.environ.get(var):
            sys.exit(f"{var} is not set: run the tests through tools/session.sh")
    keeper = keep_desktop()
    try:
        result = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False).result
    finally:
        keeper.stop()
    if result.wasSuccessful() and not os.environ.get("NUBREL_E2E_ARTIFACTS"):
        shutil.rmtree(ARTIFACTS, ignore_errors=True)
    else:
        print(f"screenshots: {ARTIFACTS}", file=sys.stderr)
    sys.exit(0 if result.wasSuccessful() else 1)


def keep_desktop():
    """Wine ends the prefix's desktop process about 3 s after its last user, and a
    program started while it goes down can hang: keep one quiet user for the run."""
    return Helper("keepalive")


# ---------------------------------------------------------------- waiting

class Timeout(AssertionError):
    pass


def wait_until(condition, timeout=10.0, interval=0.05, what="condition"):
    """Calls condition() until it returns something true, and returns that. The
    timeout only bounds a failure: a busy machine may take seconds to paint."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Timeout(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)  # between two looks


# ---------------------------------------------------------------- winprobe

def probe(*args, check=True):
    """Runs winprobe with wine and returns its JSON lines, parsed."""
    # On a loaded machine wine now and then fails to run a process (exit 1,
    # sometimes once for over half a minute in a row): a look at the windows is
    # safe to take again, until it works or two minutes have gone.
    deadline = time.monotonic() + 120
    while True:
        done = subprocess.run(["wine", PROBE, *map(str, args)], capture_output=True, text=True,
                              timeout=30)
        if done.returncode == 0 or args[0] != "windows" or time.monotonic() > deadline:
            break
        time.sleep(0.5)  # before wine is tried again; no check follows
    if check and done.returncode != 0:
        raise RuntimeError(f"winprobe {args} failed ({done.returncode}): {done.stderr!r}, "
                           f"{len(done.stdout)} characters out")
    return [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]


class Win:
    """One top-level window as winprobe saw it (a still picture: call windows() again)."""

    def __init__(self, info):
        self.info = info
        self.hwnd = info["hwnd"]
        self.pid = info["pid"]
        self.cls = info["class"]
        self.title = info["title"]
        self.rect = tuple(info["rect"])
        self.client = tuple(info["client"])
        self.origin = tuple(info["origin"])
        self.enabled = info["enabled"]
        self.visible = info["visible"]
        self.iconic = info["iconic"]
        self.foreground = info["foreground"]
        self.owner = info["owner"]
        self.xid = info["xid"]
        self.children = info["children"]

    def texts(self, cls=None):
        """Texts of the child windows, optionally of one class only ("Static", "Button")."""
        return [c["text"] for c in self.children
                if cls is None or c["class"].lower() == cls.lower()]

    def icons(self):
        """Static children with SS_ICON style that hold an icon."""
        return [c for c in self.children if c.get("ss_icon") and c.get("has_icon")]

    def __repr__(self):
        return (f"Win({self.cls!r}, {self.title!r}, hwnd={self.hwnd}, pid={self.pid}, "
                f"texts={self.texts()})")


def windows(all=False):
    return [Win(w) for w in probe("windows", *(["all"] if all else []))]


# ---------------------------------------------------------------- X input

def xdo(*args, check=True):
    done = subprocess.run(["xdotool", *map(str, args)], timeout=30,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if check and done.returncode != 0:
        raise RuntimeError(f"xdotool {' '.join(map(str, args))}: {done.stderr.strip()}")
    return done.returncode == 0


def x_tool(*args):
    """Runs an X tool on this display; its output, as bytes. The browser tests pass
    one of their own, for their private display."""
    return subprocess.run(list(map(str, args)), capture_output=True, timeout=30).stdout


def x_geometry(xid, x=x_tool):
    """(x, y, width, height) of an X window on the root, from xwininfo ("root": the screen)."""
    which = ["-root"] if xid == "root" else ["-id", xid]
    out = x("xwininfo", *which).decode(errors="replace")
    fields = {}
    for line in out.splitlines():
        key, _, value = line.strip().partition(":")
        fields[key] = value.strip()
    if "Width" not in fields:
        raise RuntimeError(f"xwininfo knows no X window {xid}")
    return (int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"]),
            int(fields["Width"]), int(fields["Height"]))


def x_viewable(xid, x=x_tool):
    return b"IsViewable" in x("xwininfo", "-id", xid)


def x_focused(xid):
    """Whether the X server gives keys to this window now: a key sent before that,
    as a window that just closed gives its focus back, goes nowhere."""
    out = subprocess.run(["xdotool", "getwindowfocus"], capture_output=True, text=True, timeout=30).stdout
    return out.strip() == str(int(xid))


def x_parent(xid):
    out = subprocess.run(["xwininfo", "-id", str(xid), "-tree"], capture_output=True, text=True,
                         check=True).stdout
    for line in out.splitlines():
        if "Parent window id:" in line:
            return int(line.split(":")[1].split()[0], 16)
    raise RuntimeError(f"no parent for X window {xid}")


def mouse_to(x, y):
    xdo("mousemove", x, y)


def click_screen(x, y, button=1):
    xdo("mousemove", x, y)
    xdo("click", button)


def keys(*chords, delay=30):
    """Real key presses. For Alt+letter use alt_key(): Wine opens the menu bar
    when Alt is let go before the letter arrives."""
    xdo("key", "--delay", delay, *chords)


def alt_key(letter):
    xdo("keydown", "alt", "key", letter, "keyup", "alt")


def activate(win):
    xdo("windowactivate", "--sync", win.xid)
    wait_until(lambda: any(w.hwnd == win.hwnd and w.foreground for w in windows()),
               what=f"{win} in the foreground")


# ---------------------------------------------------------------- pictures

class Image:
    """RGB pixels, top row first; pixel() gives 0xRRGGBB."""

    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, bytes(rgb)
        assert len(self.rgb) == width * height * 3

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        r, g, b = self.rgb[i:i + 3]
        return (r << 16) | (g << 8) | b

    def crop(self, x, y, w, h):
        if x < 0 or y < 0 or x + w > self.width or y + h > self.height:
            raise ValueError(f"crop {w}x{h}+{x}+{y} is outside the {self.width}x{self.height} image")
        rows = [self.rgb[((y + r) * self.width + x) * 3:((y + r) * self.width + x + w) * 3]
                for r in range(h)]
        return Image(w, h, b"".join(rows))

    def colours(self):
        """The set of distinct colours."""
        return {int.from_bytes(self.rgb[i:i + 3], "big") for i in range(0, len(self.rgb), 3)}

    def count(self, predicate):
        return sum(1 for i in range(0, len(self.rgb), 3)
                   if predicate(self.rgb[i], self.rgb[i + 1], self.rgb[i + 2]))

    def __eq__(self, other):
        return (isinstance(other, Image) and (self.width, self.height) == (other.width, other.height)
                and self.rgb == other.rgb)

    def save(self, path):
        """Writes a PNG (through ImageMagick) for a human to look at."""
        subprocess.run([CONVERT, "-size", f"{self.width}x{self.height}", "-depth", "8",
                        "rgb:-", f"png24:{path}"], input=self.rgb, check=True)
        return path


_shot_counter = [0]
_root_size = []


def screenshot(name="screen", save=False):
    """The whole root window as an Image; with save, also a PNG under ARTIFACTS (image.path)."""
    if not _root_size:
        _root_size.extend(x_geometry("root")[2:])
    raw = subprocess.run([IMPORT, "-window", "root", "-depth", "8", "rgb:-"],
                         capture_output=True, check=True, timeout=30).stdout
    image = Image(_root_size[0], _root_size[1], raw)
    image.path = None
    if save:
        _shot_counter[0] += 1
        image.path = image.save(os.path.join(ARTIFACTS, f"{_shot_counter[0]:03d}-{name}.png"))
    return image


def compare_ae(crop, bmp_path):
    """ImageMagick alone, no Python pixels: captures the screen, crops (x, y, w, h) and
    returns `compare -metric AE` against a BMP file (the number of differing pixels)."""
    x, y, w, h = crop
    shot = os.path.join(ARTIFACTS, "compare-screen.png")
    cropped = os.path.join(ARTIFACTS, "compare-crop.png")
    subprocess.run([IMPORT, "-window", "root", "-type", "TrueColor", f"png24:{shot}"],
                   check=True, timeout=30)
    subprocess.run([CONVERT, shot, "-crop", f"{w}x{h}+{x}+{y}", "+repage", f"png24:{cropped}"],
                   check=True)
    done = subprocess.run([COMPARE, "-metric", "AE", cropped, bmp_path, "null:"],
                          capture_output=True, text=True)
    return float(done.stderr.split()[0])


# ---------------------------------------------------------------- BMP files

BMP_HEADER = struct.Struct("<2sIHHI" "IiiHHIIiiII")  # file header (14) + info header (40)
BMP_FIELDS = ("bfType", "bfSize", "bfReserved1", "bfReserved2", "bfOffBits",
              "biSize", "biWidth", "biHeight", "biPlanes", "biBitCount", "biCompression",
              "biSizeImage", "biXPelsPerMeter", "biYPelsPerMeter", "biClrUsed", "biClrImportant")


def row_bytes(width):
    return ((width * 24 + 31) // 32) * 4


def bmp_header(data):
    """The 54 header bytes as a dict of field name to value."""
    return dict(zip(BMP_FIELDS, BMP_HEADER.unpack_from(data, 0)))


def read_bmp(path_or_bytes):
    """A 24-bit BI_RGB BMP as an Image, rows turned top first."""
    data = path_or_bytes
    if not isinstance(data, (bytes, bytearray)):
        with open(data, "rb") as f:
            data = f.read()
    h = bmp_header(data)
    if h["bfType"] != b"BM" or h["biBitCount"] != 24 or h["biCompression"] != 0:
        raise ValueError(f"not a 24-bit BI_RGB bitmap: {h}")
    width, height = h["biWidth"], abs(h["biHeight"])
    stride = row_bytes(width)
    out = bytearray()
    for r in range(height):
        stored = height - 1 - r if h["biHeight"] > 0 else r
        start = h["bfOffBits"] + stored * stride
        bgr = data[start:start + width * 3]
        row = bytearray(len(bgr))
        row[0::3], row[1::3], row[2::3] = bgr[2::3], bgr[1::3], bgr[0::3]
        out += row
    return Image(width, height, out)


def make_bmp(width, height, colour_at):
    """The bytes of a 24-bit bottom-up BMP; colour_at(x, y) gives 0xRRGGBB."""
    stride = row_bytes(width)
    size = stride * height
    header = BMP_HEADER.pack(b"BM", 54 + size, 0, 0, 54, 40, width, height, 1, 24, 0, size,
                             0, 0, 0, 0)
    rows = []
    for y in range(height - 1, -1, -1):
        row = bytearray()
        for x in range(width):
            c = colour_at(x, y)
            row += bytes((c & 0xFF, (c >> 8) & 0xFF, c >> 16))
        rows.append(bytes(row) + b"\0" * (stride - width * 3))
    return header + b"".join(rows)


def solid_bmp(width, height, colour=WINDOW_COLOUR):
    """The exact file a snapshot of a one-colour area of that size must be."""
    stride = row_bytes(width)
    pixel = bytes((colour & 0xFF, (colour >> 8) & 0xFF, colour >> 16))
    row = pixel * width + b"\0" * (stride - width * 3)
    header = BMP_HEADER.pack(b"BM", 54 + stride * height, 0, 0, 54, 40, width, height, 1, 24, 0,
                             stride * height, 0, 0, 0, 0)
    return header + row * height


def ink(image, threshold=128):
    """Number of dark pixels (strokes are black on the white window colour)."""
    return image.count(lambda r, g, b: r < threshold and g < threshold and b < threshold)


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


# ---------------------------------------------------------------- the working folder

def clean_workdir():
    """Removes C:\\NUBTEMP, whether it is a folder or a plain file."""
    if os.path.isdir(WORKDIR) and not os.path.islink(WORKDIR):
        shutil.rmtree(WORKDIR)
    elif os.path.lexists(WORKDIR):
        os.remove(WORKDIR)


def is_history_file(name):
    """An undo history file next to a snapshot: temp.bmp.N.history, temp-PID.bmp.N.history."""
    return re.fullmatch(r"temp(-\d+)?\.bmp\.\d+\.history", name) is not None


def is_stroke_log(name):
    """The log of a copy's stroke under way, made at its first stroke: temp.bmp.N.stroke."""
    return re.fullmatch(r"temp(-\d+)?\.bmp\.\d+\.stroke", name) is not None


def workdir_files(history=True):
    """The names in C:\\NUBTEMP; history=False leaves out the undo history files
    and the stroke logs."""
    names = sorted(os.listdir(WORKDIR)) if os.path.isdir(WORKDIR) else []
    return names if history else [n for n in names if not (is_history_file(n) or is_stroke_log(n))]


def file_state(path):
    """(bytes, mtime_ns) of a file, or None when it does not exist."""
    try:
        st = os.stat(path)
        return read_file(path), st.st_mtime_ns
    except FileNotFoundError:
        return None


class FileWatcher:
    """Polls a file from a thread and keeps each distinct state seen:
    (seconds since start, size or None, header bfSize or None)."""

    def __init__(self, path, interval=0.002):
        import threading
        self.path, self.interval = path, interval
        self.states = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        start, last = time.monotonic(), object()
        while not self._stop.is_set():
            try:
                with open(self.path, "rb") as f:
                    data = f.read()
                st = os.stat(self.path)
                state = (len(data), bmp_header(data)["bfSize"] if len(data) >= 54 else None,
                         st.st_mtime_ns)
            except (FileNotFoundError, PermissionError):
                state = (None, None, None)
            if state != last:
                self.states.append((round(time.monotonic() - start, 3), *state[:2]))
                last = state
            time.sleep(self.interval)  # between two looks at the file

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def writes(self):
        """How many times the file changed after the first state seen."""
        return len(self.states) - 1


# ---------------------------------------------------------------- helpers in the prefix

class Helper:
    """A winprobe that keeps running (hold, window) until stop()."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(["wine", PROBE, *map(str, args)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        self.info = json.loads(line) if line.startswith("{") else {}

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("\n")
                self.proc.stdin.flush()
            except (BrokenPipeError, OSError):
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout):
            with contextlib.suppress(Exception):
                stream.close()


@contextlib.contextmanager
def hold_file(path, seconds=60):
    """Keeps path open for reading with FILE_SHARE_READ only (no write, no delete sharing)."""
    helper = Helper("hold", windows_path(path), seconds)
    try:
        if not helper.info.get("held"):
            raise RuntimeError(f"winprobe could not open {path}: {helper.info}")
        yield helper
    finally:
        helper.stop()


@contextlib.contextmanager
def plain_window(title="Other", x=1200, y=100, w=300, h=200):
    """Another program's top-level window, well away from Nubrel's, to take activation."""
    helper = Helper("window", title, x, y, w, h)
    try:
        hwnd = helper.info["hwnd"]
        yield wait_until(lambda: next((w for w in windows() if w.hwnd == hwnd), None),
                         what=f"window {title!r}")
    finally:
        helper.stop()


def change_activation(app):
    """Another program's window takes activation, then Nubrel gets it back; returns
    once the copy has handled both (the blank of a clean canvas is written by then)."""
    with plain_window() as other:
        activate(other)
        app.settle()
    app.activate()
    app.settle()


def windows_path(path):
    """C:\\... for a path under the prefix's drive_c."""
    drive_c = os.path.join(PREFIX, "drive_c")
    rel = os.path.relpath(path, drive_c)
    if rel.startswith(".."):
        raise ValueError(f"{path} is not under {drive_c}")
    return "C:\\" + rel.replace("/", "\\")


# ---------------------------------------------------------------- the whole session
# A container's death or a power cut takes every process of the session at once,
# the prefix's Wine server among them, which keeps registry changes in memory and
# writes them to user.reg only about every 30 s.

USER_REG = os.path.join(PREFIX, "user.reg")
DESKTOP_KEEPER = os.path.join(PREFIX, "keepalive.pid")  # written by tests/keepalive.py
_KEEPALIVE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "keepalive.py")
_QUIET = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def session_pids():
    """The prefix's Wine processes, pid to program name: those started with its
    WINEPREFIX that run one of Wine's programs. Others that carry the variable (the
    test itself, CTest, the shells round them) are no part of the session."""
    wine_dir = os.path.dirname(os.path.realpath(shutil.which("wineserver")))
    mark = b"WINEPREFIX=" + os.fsencode(PREFIX)
    pids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                if mark not in f.read().split(b"\0"):
                    continue
            exe = os.readlink(f"/proc/{name}/exe")
        except OSError:  # gone, or a zombie
            continue
        if os.path.dirname(exe) == wine_dir:
            pids[int(name)] = os.path.basename(exe)
    return pids


def kill_session(apps=()):
    """SIGKILL to every process of the session at once, then to any that slipped in,
    until none is left; reaps the copies in `apps` and returns the names of the
    programs killed."""
    killed = set()

    def none_left():
        pids = session_pids()
        for pid, exe in pids.items():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
                killed.add(exe)
        return not pids

    wait_until(none_left, timeout=20, what="no Wine process of the prefix left after its kill")
    for app in apps:
        if app.proc is not None:
            app.proc.wait(timeout=10)
    return killed


def desktop_keeper_runs():
    """Whether tests/on_desktop.sh's keeper of the desktop runs (see tests/keepalive.py)."""
    try:
        with open(DESKTOP_KEEPER) as f:
            os.kill(int(f.read()), 0)
        return True
    except (OSError, ValueError):
        return False


def start_session(desktop_keeper):
    """Starts the prefix again as tools/session.sh does for a run: a lasting server,
    then the prefix's services, with no output that anything reads. With
    desktop_keeper, the desktop's quiet process comes back as tests/on_desktop.sh
    starts it, to outlive the test; else one for the caller to stop is returned."""
    # The dead keeper sees its Wine process go, and ends.
    wait_until(lambda: not desktop_keeper_runs(), timeout=10, what="the desktop keeper to end")
    subprocess.run(["wineserver", "-p"], timeout=60, check=True, **_QUIET)
    subprocess.run(["wine", "cmd", "/c", "exit"], timeout=120, **_QUIET)
    if not desktop_keeper:
        return keep_desktop()
    subprocess.run([sys.executable, _KEEPALIVE, PROBE, DESKTOP_KEEPER], timeout=120, check=True)
    return None


def window_manager():
    """The name the display's window manager gives its check window, or None."""
    def prop(*args):
        return subprocess.run(["xprop", *args], capture_output=True, text=True, timeout=10).stdout
    check = prop("-root", "_NET_SUPPORTING_WM_CHECK").split("#")[-1].strip()
    if not check.startswith("0x"):
        return None
    return prop("-id", check, "_NET_WM_NAME").partition("=")[2].strip().strip('"') or None


def wine_reg(*args):
    """`wine reg ...`; its exit code."""
    return subprocess.run(["wine", "reg", *args], timeout=60, **_QUIET).returncode


def wait_registry_saved(key, since):
    """Writes a value of the caller's own into `key`, then waits for the server's next
    save of the user's registry, which holds it and so all that came before. The
    server writes only a registry that changed: without a change of the caller's own
    user.reg may never be written again."""
    token = f"mark{time.time_ns()}"
    if wine_reg("add", key, "/v", "Mark", "/t", "REG_SZ", "/d", token, "/f") != 0:
        raise RuntimeError(f"wine reg add {key} failed")

    def saved():
        try:
            with open(USER_REG, encoding="utf-8", errors="replace") as f:
                return os.stat(USER_REG).st_mtime > since and token in f.read()
        except FileNotFoundError:
            return False

    wait_until(saved, timeout=90, interval=0.5, what="the registry saved to user.reg")


# ---------------------------------------------------------------- the program

class Nubrel:
    """One running copy of the program."""

    def __init__(self, exe=None):
        self.exe = exe or EXE
        self.proc = None
        self.pid = None   # the Windows pid, from winprobe
        self.hwnd = None
        self.xid = None
        self.cwd = tempfile.mkdtemp(prefix="nubrel-cwd-")
        self.log_path = os.path.join(self.cwd, "wine.log")

    # --- life

    def start(self, timeout=20, before_show=None):
        """before_show(self), if given, runs once the process is started: for a box
        that comes before the main window is shown."""
        before = {w.hwnd for w in windows() if w.cls == MAIN_CLASS}

        def mine():
            if self.proc.poll() is not None:
                raise AssertionError(f"Nubrel exited at start-up with {self.proc.returncode}: "
                                     f"{self.crash() or 'no crash'}; wine said {self.log()[-500:]!r}")
            return next((w for w in windows() if w.cls == MAIN_CLASS and w.hwnd not in before
                         and w.xid), None)

        # On a loaded machine wine now and then fails to start a program at all: it
        # exits with 1, which Nubrel never does. Such a start is made again, for up
        # to two minutes.
        deadline = time.monotonic() + 120
        while True:
            with open(self.log_path, "wb") as log:
                self.proc = subprocess.Popen(["wine", self.exe], cwd=self.cwd, stdout=log,
                                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            try:
                if before_show:
                    before_show(self)
                main = wait_until(mine, timeout, what="the main window")
                break
            except AssertionError:
                if self.proc.poll() != 1 or time.monotonic() > deadline:
                    raise
        self.pid, self.hwnd, self.xid = main.pid, main.hwnd, main.xid
        # The X window is mapped once xwininfo sees it viewable.
        wait_until(lambda: x_viewable(self.xid), what="the X window mapped")
        # The first activation writes the first snapshot; the first paint follows.
        wait_until(lambda: any(w.foreground for w in self.my_windows()), what="activation")
        self.settle(painted=True)
        return self

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_exit(self, timeout=10):
        """The program's exit code (wine passes it through)."""
        return self.proc.wait(timeout=timeout)

    def kill(self):
        """Ends the process at once, as a crash would: nothing of its own is cleaned up."""
        if self.running:
            if self.pid is not None:
                probe("kill", self.pid, check=False)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.send_signal(signal.SIGKILL)
                self.proc.wait()
        shutil.rmtree(self.cwd, ignore_errors=True)

    def log(self):
        with contextlib.suppress(OSError):
            with open(self.log_path, errors="replace") as f:
                return f.read()
        return ""

    def crash(self):
        """Wine's line about an exception the program did not handle, or None. The
        session's prefix starts no debugger, so the process has ended by then."""
        return next((line for line in self.log().splitlines() if line.startswith("wine: Unhandled")),
                    None)

    # --- looking

    def main_window(self):
        return next((w for w in windows() if w.hwnd == self.hwnd), None)

    def settle(self, painted=False):
        """Returns once the copy has handled all the input sent so far (xdotool has
        returned), and with painted once its window has nothing left to paint: what
        that input was to do, a box or a write, is done by then. A check that
        something did not happen comes after this, never after a fixed wait."""
        probe("sync", self.hwnd, *(["painted"] if painted else []))

    def my_windows(self, cls=None):
        return [w for w in windows() if w.pid == self.pid and (cls is None or w.cls == cls)]

    def boxes(self):
        """Visible dialogs and message boxes of this copy."""
        return self.my_windows(DIALOG_CLASS)

    def wait_box(self, timeout=15):
        return wait_until(lambda: (self.boxes() or [None])[0], timeout, what="a box")

    def dismiss(self, box, key="Return"):
        """Activates the box, presses a key (Return: its default button) and waits until it is gone."""
        activate(box)
        keys(key)
        wait_until(lambda: all(w.hwnd != box.hwnd for w in windows()),
                   what=f"{box} to close")

    def client_rect(self):
        """(x, y, width, height) of the client area on the screen."""
        w = self.main_window()
        return (*w.origin, *w.client)

    def screenshot(self, name="client", save=False):
        """The client area as an Image; image.screen is the whole screen."""
        x, y, w, h = self.client_rect()
        shot = screenshot(name, save)
        image = shot.crop(x, y, w, h)
        image.screen, image.screen_crop = shot, (x, y, w, h)
        return image

    # --- input

    def activate(self):
        activate(self.main_window())

    def key(self, *chords):
        """Activates the main window, then presses the keys."""
        self.activate()
        keys(*chords)

    def alt(self, letter):
        self.activate()
        alt_key(letter)

    def to_screen(self, x, y):
        ox, oy = self.main_window().origin
        return ox + x, oy + y

    def click(self, x, y, button=1):
        click_screen(*self.to_screen(x, y), button=button)

    def drag(self, points, pause=0.008):
        """Button 1 down at the first point, moves through the rest, up at the last."""
        ox, oy = self.main_window().origin
        xdo("mousemove", ox + points[0][0], oy + points[0][1])
        xdo("mousedown", 1)
        for x, y in points[1:]:
            time.sleep(pause)  # between input events: moves sent faster are merged
            xdo("mousemove", ox + x, oy + y)
        time.sleep(pause)  # between input events
        xdo("mouseup", 1)

    # --- the frame

    def resize(self, width, height):
        """Sets the client size through the window manager; waits until Windows sees it."""
        w = self.main_window()
        menu = w.origin[1] - x_geometry(self.xid)[1]
        xdo("windowsize", self.xid, width, height + menu)
        wait_until(lambda: self.main_window().client == (width, height),
                   what=f"client size {width}x{height}")

    def move(self, x, y):
        """Moves the frame so that the client area starts at screen (x, y)."""
        # xdotool places the X window, which starts at the menu bar.
        ox, oy = self.main_window().origin
        gx, gy, _, _ = x_geometry(self.xid)
        xdo("windowmove", self.xid, x - (ox - gx), y - (oy - gy))
        wait_until(lambda: self.main_window().origin == (x, y), what=f"client origin {x},{y}")

    def minimise(self):
        self._restore_origin = self.main_window().origin
        xdo("windowminimize", "--sync", self.xid)
        wait_until(lambda: self.main_window().iconic, what="minimised")

    def restore(self):
        """Brings the window back and waits until it is mapped where it was (not yet painted)."""
        xdo("windowactivate", self.xid)

        # On the way back Wine reports a passing position for a moment (seen:
        # a client origin of 353,1959 on a 1920x1080 screen): wait for the old place.
        want = getattr(self, "_restore_origin", None)

        def back():
            w = self.main_window()
            return (not w.iconic and w.client[0] > 0 and x_viewable(self.xid)
                    and (w.origin == want if want else w.origin[0] > -1000))

        wait_until(back, what="restored")

    def frame(self):
        """(x, y, width, height) of the window manager's frame around the X window."""
        return x_geometry(x_parent(self.xid))

    def close_button(self):
        """Screen point of the frame's close button (openbox: the last one at the right)."""
        fx, fy, fw, fh = self.frame()
        return fx + fw - 11, fy + 10

    def menu_bar_point(self, index):
        """A point on the index-th caption of the menu bar (File, Help)."""
        ox, oy = self.main_window().origin
        return ox + (16, 52)[index], oy - 10  # measured: File at 7-25, Help at 40-65

    def open_menu_by_click(self, index):
        click_screen(*self.menu_bar_point(index))
        return wait_until(lambda: (self.my_windows(MENU_CLASS) or [None])[0],
                          what="a menu popup")

    def close(self, how):
        """Asks the program to quit: "alt-f4", "menu-keys", "menu-click" or "close-button"."""
        if how == "alt-f4":
            self.key("alt+F4")
        elif how == "menu-keys":
            self.alt("f")
            wait_until(lambda: self.my_windows(MENU_CLASS), what="the File menu")
            keys("x")
        elif how == "menu-click":
            self.activate()
            popup = self.open_menu_by_click(0)
            left, top, right, bottom = popup.rect
            # Save, then Exit: the second of two rows of the same height.
            click_screen((left + right) // 2, top + (bottom - top) * 3 // 4)
        elif how == "close-button":
            self.activate()
            click_screen(*self.close_button())
        else:
            raise ValueError(how)


# ---------------------------------------------------------------- the test case

class TestCase(unittest.TestCase):
    """Each test starts with no C:\\NUBTEMP and ends with everything it started stopped."""

    def setUp(self):
        self.apps = []
        self.assertFalse([w for w in windows() if w.cls == MAIN_CLASS],
                         "a Nubrel window was left by an earlier test")
        clean_workdir()
        self.addCleanup(self._stop_all)

    def launch(self, exe=None):
        app = Nubrel(exe)
        self.apps.append(app)
        return app.start()

    def assert_error_box(self, box, text):
        """One of Nubrel's error boxes: its caption, the text, and OK alone."""
        self.assertEqual(DIALOG_CLASS, box.cls)
        self.assertEqual("Nubrel", box.title)
        self.assertIn(text, box.texts("Static"))
        self.assertEqual(["OK"], box.texts("Button"))

    def _failed(self):
        result = getattr(self._outcome, "result", None)
        if result is None:
            return False
        return any(getattr(test, "test_case", test) is self
                   for test, _ in result.failures + result.errors)

    @contextlib.contextmanager
    def subTest(self, msg=unittest.case._subtest_msg_sentinel, **params):
        """A case of a table that fails shows the screen as it was then, not as
        the cases after it left it."""
        with super().subTest(msg, **params):
            try:
                yield
            except unittest.SkipTest:
                raise
            except Exception:
                named = msg if isinstance(msg, str) else ""
                case = re.sub(r"[^\w.-]+", "_", " ".join([named] + [f"{k}={v}" for k, v in params.items()]))
                shot = screenshot(f"FAILED-{self.id().split('.', 1)[-1]}-{case}", save=True)
                print(f"\n  screen at the case's failure: {shot.path}", file=sys.stderr)
                raise

    def _stop_all(self):
        if self._failed():
            shot = screenshot(f"FAILED-{self.id().split('.', 1)[-1]}", save=True)
            print(f"\n  screen at failure: {shot.path}", file=sys.stderr)
        crashes = [line for line in (app.crash() for app in self.apps) if line]
        for app in reversed(self.apps):
            app.kill()
        clean_workdir()
        if crashes:
            raise AssertionError("Nubrel crashed: " + "; ".join(crashes))


# ================================================================ drawing through the program
# Shared by the test files: input as xdotool steps, the pixels a line paints,
# the snapshot as it settles, and the test cases that drive drawing and saving.

BLACK = 0x000000
PAUSE = 0.02  # between input events: shorter pauses let the platform merge moves
SAVE_DIR = os.path.join(PREFIX, "drive_c", "NUBTEMP2")

# Controls of the common save dialog (dlgs.h).
FILE_NAME_IDS = (1148, 1152)  # cmb13, edt1
FILE_TYPE_ID = 1136           # cmb1


# ---------------------------------------------------------------- input

def move(x, y):
    return ("move", x, y)


def screen(x, y):
    return ("screen", x, y)


DOWN, UP = ("down",), ("up",)


def key(chord):
    return ("key", chord)


ALT_B = ("alt", "b")


def down_at(x, y):
    return [move(x, y), DOWN]


def click_at(x, y):
    return [move(x, y), DOWN, UP]


def pointer_to(x, y):
    """Two moves, so the last one is a real change of position."""
    xdo("mousemove", x + 1, y, "sleep", PAUSE, "mousemove", x, y)


def snapshot_stamp(path=None):
    try:
        return os.stat(path or SNAPSHOT).st_mtime_ns
    except OSError:
        return None


def gesture(app, steps, pause=PAUSE, landed=True):
    """Runs the steps through xdotool with a pause after each. Points of move()
    are client coordinates, of screen() screen coordinates. With landed, each
    move over the canvas with the button down goes only once the one before has
    reached the working copy (its stamp changed), or after 3 s when it draws
    nothing, or, with no working copy there, once the program has taken it: moves
    queued faster than the program takes them are merged into one, as Windows
    does too, which on a busy machine cuts a corner off. landed may also be the
    path of the working copy, when it is not the usual one."""
    ox, oy = app.main_window().origin
    copy = landed if isinstance(landed, str) else None
    args, down = [], False

    def send():
        if args:
            xdo(*args)
            args.clear()
    for step in steps:
        kind = step[0]
        if kind == "move":
            if landed and down:
                send()
                before = snapshot_stamp(copy)
                xdo("mousemove", ox + step[1], oy + step[2])
                if before is None:
                    app.settle()  # no working copy to watch: the program has taken the move
                    continue
                try:
                    wait_until(lambda: snapshot_stamp(copy) != before, timeout=3, interval=0.01,
                               what="the move in the working copy")
                except Timeout:
                    pass  # a move that draws nothing (no tool, the same pixels): on at once
                continue
            args += ["mousemove", ox + step[1], oy + step[2]]
        elif kind == "screen":
            args += ["mousemove", step[1], step[2]]
        elif kind == "down":
            args += ["mousedown", 1]
            down = True
        elif kind == "up":
            args += ["mouseup", 1]
            down = False
        elif kind == "key":
            args += ["key", step[1]]
        elif kind == "alt":  # Alt held across the letter: see the Alt trap in the notes
            args += ["keydown", "alt", "key", step[1], "keyup", "alt"]
        else:
            raise ValueError(step)
        args += ["sleep", pause]  # between input events
        if landed and down and kind in ("key", "alt"):
            # What the key writes (a Clear) must not pass for the next move's segment.
            send()
            app.settle()
    send()


def choose(app, chord):
    """A tool key at the active main window; Alt+B needs Alt held across the B."""
    if chord == "alt+b":
        app.alt("b")
    else:
        app.key(chord)


def drag(points):
    return down_at(*points[0]) + [move(x, y) for x, y in points[1:]] + [UP]


# ---------------------------------------------------------------- expected pixels

def _sign(v):
    return (v > 0) - (v < 0)


def line(a, b):
    """The pixels LineTo paints from a to b, b left out. Only level, upright and
    45-degree lines, whose pixels every line algorithm agrees on."""
    (x0, y0), (x1, y1) = a, b
    dx, dy = x1 - x0, y1 - y0
    if dx and dy and abs(dx) != abs(dy):
        raise ValueError(f"no exact pixels for {a}->{b}")
    sx, sy = _sign(dx), _sign(dy)
    return {(x0 + i * sx, y0 + i * sy) for i in range(max(abs(dx), abs(dy)))}


def polyline(points):
    out = set()
    for a, b in zip(points, points[1:]):
        out |= line(a, b)
    return out


def fan(anchor, points):
    out = set()
    for p in points:
        out |= line(anchor, p)
    return out


def dark(image):
    """Black pixels as a set of (x, y)."""
    rgb, w = image.rgb, image.width
    return {((i // 3) % w, (i // 3) // w) for i in range(0, len(rgb), 3)
            if rgb[i] == 0 and rgb[i + 1] == 0 and rgb[i + 2] == 0}


def differences(a, b):
    """Pixels that differ between two Images of one size."""
    if (a.width, a.height) != (b.width, b.height):
        return f"all ({a.width}x{a.height} against {b.width}x{b.height})"
    return sum(1 for i in range(0, len(a.rgb), 3) if a.rgb[i:i + 3] != b.rgb[i:i + 3])


_png_count = [0]


def save_png(image, name):
    _png_count[0] += 1
    return image.save(os.path.join(ARTIFACTS, f"drawing-{_png_count[0]:03d}-{name}.png"))


def describe(got, want):
    missing, extra = sorted(want - got), sorted(got - want)
    return (f"{len(missing)} missing {missing[:8]}, {len(extra)} extra {extra[:8]}")


# ---------------------------------------------------------------- the snapshot file

def snapshot_image():
    """The snapshot as an Image, or None while it cannot be read whole."""
    try:
        return read_bmp(SNAPSHOT)
    except (OSError, ValueError, struct.error, AssertionError):
        return None


def settled_snapshot(quiet=0.25, timeout=5):
    """Waits until the file has not changed for `quiet` seconds; returns its Image."""
    last, since = None, time.monotonic()
    deadline = since + timeout
    while True:
        try:
            st = os.stat(SNAPSHOT)
            state = (st.st_size, st.st_mtime_ns, st.st_ino)
        except FileNotFoundError:
            state = None
        now = time.monotonic()
        if state != last:
            last, since = state, now
        elif state and now - since >= quiet:
            image = snapshot_image()
            if image:
                return image
        if now > deadline:
            raise Timeout(f"snapshot file still changing after {timeout}s")
        time.sleep(0.03)  # between two looks at the file


class DrawingCase(TestCase):

    def setUp(self):
        super().setUp()
        self.addCleanup(self._remove_save_dir)
        self._remove_save_dir()

    def _remove_save_dir(self):
        if os.path.lexists(SAVE_DIR):
            for root, dirs, files in os.walk(SAVE_DIR):
                for name in dirs + files:
                    os.chmod(os.path.join(root, name), 0o755)
            shutil.rmtree(SAVE_DIR)

    def relaunch(self):
        """A fresh copy for the next case of a table: earlier ones stopped, C:\\NUBTEMP gone."""
        for app in self.apps:
            app.kill()
        clean_workdir()
        return self.launch()

    # --- looking

    def wait_dark(self, want, timeout=10):
        """Waits until the snapshot's black pixels are exactly `want`."""
        got = set()

        def matches():
            nonlocal got
            image = snapshot_image()
            got = dark(image) if image else set()
            return got == want

        try:
            wait_until(matches, timeout=timeout, interval=0.1, what="the drawing")
        except Timeout:
            self.fail(f"snapshot drawing: {describe(got, want)}; "
                      f"screen: {save_png(screenshot(), 'wrong-drawing')}")

    def assert_screen_is_file(self, app, name="screen-vs-file"):
        """Once the file is quiet, the client area on screen equals it, pixel for pixel."""
        picture = settled_snapshot()
        width, height = app.main_window().client
        self.assertEqual((width, height), (picture.width, picture.height), "snapshot size")
        data = read_file(SNAPSHOT)
        head = bmp_header(data)
        self.assertEqual((54, 40, 24, height, width), (head["bfOffBits"], head["biSize"],
                         head["biBitCount"], head["biHeight"], head["biWidth"]))
        self.assertEqual(54 + row_bytes(width) * height, len(data))
        self.assertEqual(len(data), head["bfSize"])
        shots = []

        def same():
            shots.append(app.screenshot(name))
            return shots[-1] == picture

        try:
            wait_until(same, timeout=15, interval=0.2, what="the screen to show the file")
        except Timeout:
            shot = shots[-1]
            self.fail(f"{differences(shot, picture)} pixels differ; "
                      f"screen {save_png(shot, name + '-screen')}, "
                      f"file {save_png(picture, name + '-file')}")
        # ImageMagick's own reading of the BMP agrees too.
        self.assertEqual(0, compare_ae(shots[-1].screen_crop, SNAPSHOT))

    def assert_no_box(self, app):
        app.settle()
        self.assertEqual([], [(b.title, b.texts()) for b in app.boxes()])

    def scribble(self, app, y=100):
        """Freehand zigzag somewhere; returns once it is in the file. Each corner is in
        the file before the next move: moves that come faster than the program takes
        them are merged into one, as Windows does too, which cuts a corner off."""
        app.key("b")
        points = [(60 + 20 * i, y + 20 * (i % 2)) for i in range(12)]
        gesture(app, down_at(*points[0]))
        for a, b in zip(points, points[1:]):
            gesture(app, [move(*b)])
            self.wait_dark_contains(line(a, b))
        gesture(app, [UP])
        self.wait_dark_contains(polyline(points))

    def wait_dark_contains(self, pixels):
        wait_until(lambda: pixels <= dark(snapshot_image() or Image(0, 0, b"")),
                   timeout=15, interval=0.1, what="the stroke in the snapshot")


class SaveCase(DrawingCase):
    """Driving the save dialog and the boxes it leads to."""

    def setUp(self):
        super().setUp()
        os.makedirs(SAVE_DIR)

    def save_dialog(self, app, timeout=5):
        """The save dialog: the box that has the file type list."""
        def find():
            return next((b for b in app.boxes()
                         if any(c["id"] == FILE_TYPE_ID for c in b.children)), None)
        return wait_until(find, timeout, what="the save dialog")

    def box_saying(self, app, words, timeout=5):
        def find():
            return next((b for b in app.boxes() if any(words in t for t in b.texts())), None)
        return wait_until(find, timeout, what=f"a box with {words!r}")

    def answer(self, dialog, path):
        """Types a path into the dialog's file name field and presses Enter."""
        activate(dialog)
        xdo("type", "--delay", 15, path)
        keys("Return")

    def wait_closed(self, box):
        wait_until(lambda: all(w.hwnd != box.hwnd for w in windows()),
                   what=f"{box} to close")

    def save_as(self, app, path, how="ctrl+s"):
        self.start_save(app, how)
        dialog = self.save_dialog(app)
        self.answer(dialog, path)
        self.wait_closed(dialog)

    def start_save(self, app, how="ctrl+s"):
        if how == "ctrl+s":
            app.key("ctrl+s")
        else:  # File > Save
            app.alt("f")
            wait_until(lambda: app.my_windows(MENU_CLASS), what="the File menu")
            keys("s")

    def wait_saved(self, path):
        """Waits until the file at path equals the snapshot, and returns its bytes."""
        wait_until(lambda: os.path.isfile(path) and read_file(path) == read_file(SNAPSHOT),
                   what=f"{path} equal to the snapshot")
        return read_file(path)


def history_files():
    return sorted(glob.glob(os.path.join(WORKDIR, "temp.bmp.*.history")))


def picture(data):
    return dark(read_bmp(data))


class UndoCase(DrawingCase):

    def stroke(self, app, points):
        """A freehand stroke (the tool must be chosen); returns the file's bytes once it holds it."""
        gesture(app, drag(points))
        self.wait_dark_contains(polyline(points))
        return self.stroke_bytes()

    def press(self, chord, want, what):
        """A key at the active window, then the snapshot must become `want`, byte for byte."""
        keys(chord)
        try:
            wait_until(lambda: read_file(SNAPSHOT) == want, timeout=10, what=what)
        except Timeout:
            got = read_file(SNAPSHOT)
            self.fail(f"{what}: the snapshot is not the one expected "
                      f"({len(got)} bytes, {len(picture(got) ^ picture(want))} pixels differ)")

    def assert_key_does_nothing(self, app, chord, now, y=460):
        """The key, then a stroke of its own: once that lands, the file holds exactly
        the picture before the key plus that stroke (keys and moves arrive in order)."""
        keys(chord)
        points = [(40, y), (120, y), (120, y + 30)]
        gesture(app, drag(points))
        self.wait_dark(picture(now) | polyline(points))
        return self.stroke_bytes()

    def stroke_bytes(self):
        settled_snapshot()
        return read_file(SNAPSHOT)


# Three strokes that cross nothing of each other's, for undo and recovery.
A = [(40, 40), (200, 40), (200, 120)]
B = [(260, 60), (260, 200), (330, 270)]
C = [(60, 300), (160, 300), (220, 360)]


QUESTION = "Nubrel closed unexpectedly. Restore the last drawing?"


def question_box():
    return next((w for w in windows() if w.cls == DIALOG_CLASS and QUESTION in w.texts("Static")),
                None)
