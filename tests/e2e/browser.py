"""tools/run.sh without a display, seen as a user sees it: the script runs in a
session of its own (as from a terminal), prints the address, and headless
Chromium (through WebDriver) opens that page, looks at it and drives Nubrel
with the browser's own pointer and keys.

Coordinates called "remote" are those of the private screen that run.sh serves;
the page shows that screen at the browser window's own size, or scaled to fit it
when the address asks for scaling.
"""
import contextlib
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid

# Debian's Selenium belongs to the system Python; another python3 (pyenv, a
# virtual environment) may come first on PATH.
try:
    import selenium  # noqa: F401
except ImportError:
    if os.path.exists("/usr/bin/python3") and sys.executable != "/usr/bin/python3":
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    sys.exit("Selenium for Python is missing: run tools/install-deps.sh --tests")
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.actions.action_builder import ActionBuilder  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

import harness as h  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUN_SH = os.path.join(REPO, "tools", "run.sh")
CHROMEDRIVER = "/usr/bin/chromedriver"
MARKER = "NUBREL_RUN_MARK"  # in the environment of every process a run starts
WINE_DIR = "/usr/lib/wine/"  # Debian's: the loaders and the server


# ---------------------------------------------------------------- processes

def environ(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return []


def all_pids():
    return [int(p) for p in os.listdir("/proc") if p.isdigit()]


def exe(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return ""


def running(pid):
    """Whether process pid runs: a zombie does not (an init that reaps none keeps them)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except OSError:
        return False


def listening_sockets():
    """{socket inode: (address hex, port)} of every listening TCP socket."""
    out = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A":
                address, port = fields[1].rsplit(":", 1)
                out[int(fields[9])] = (address, int(port, 16))
    return out


def socket_inodes(pid):
    """Inodes of the sockets process pid holds open."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            m = re.fullmatch(r"socket:\[(\d+)\]", target)
            if m:
                inodes.add(int(m.group(1)))
    except OSError:
        pass
    return inodes


def port_listened(port):
    return any(p == port for _, p in listening_sockets().values())


# ---------------------------------------------------------------- tools/run.sh

class Run:
    """One tools/run.sh with no DISPLAY, in its own session and process group,
    with the default Ctrl+C behaviour whatever its parent ignores."""

    def __init__(self, preset, prefix, **env):
        self.mark = uuid.uuid4().hex
        full = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        full.update({"WINEPREFIX": prefix, MARKER: self.mark}, **env)
        # Wine finds the prefix's server under TMPDIR: a program of the run's own
        # prefix must see the same one.
        self.wine_env = {"WINEPREFIX": prefix, "TMPDIR": full.get("TMPDIR", "/tmp")}
        self.proc = subprocess.Popen(
            [RUN_SH, preset], cwd=REPO, env=full, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.out, self.err = [], []
        self._vnc_args = self._display = None
        self._readers = [threading.Thread(target=self._read, args=(s, l), daemon=True)
                         for s, l in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for t in self._readers:
            t.start()

    @staticmethod
    def _read(stream, lines):
        for line in stream:
            lines.append(line.rstrip("\n"))

    def address(self, timeout=180):
        """The address run.sh printed ("Open ADDRESS")."""
        def printed():
            if self.proc.poll() is not None:
                raise AssertionError(f"run.sh ended with {self.proc.returncode} before an address: "
                                     f"{self.err[-5:]}")
            return next((line[5:] for line in self.out if line.startswith("Open ")), None)
        return h.wait_until(printed, timeout, interval=0.1, what="the address from run.sh")

    def processes(self):
        """Process ids of everything this run started and is still running."""
        mark = f"{MARKER}={self.mark}".encode()
        return [pid for pid in all_pids() if mark in environ(pid)]

    def vnc_args(self):
        """The VNC server's command line: it names the password file and the X cookie's file."""
        if self._vnc_args:
            return self._vnc_args

        def found():
            for pid in self.processes():
                args = cmdline(pid)
                if args and os.path.basename(args[0]) == "Xvnc" and "-rfbauth" in args:
                    return args
            return None
        self._vnc_args = h.wait_until(found, 10, what="Xvnc of run.sh")
        return self._vnc_args

    def folder(self):
        """run.sh's own folder, where the password file is."""
        args = self.vnc_args()
        return os.path.dirname(args[args.index("-rfbauth") + 1])

    def xauthority(self):
        args = self.vnc_args()
        return args[args.index("-auth") + 1]

    def display(self):
        """The private display (":N"), once Xvnc has taken one."""
        if not self._display:
            path = os.path.join(self.folder(), "display")

            def number():
                with contextlib.suppress(FileNotFoundError), open(path) as f:
                    return f.read().strip()
            self._display = ":" + h.wait_until(number, 10, what="the display number from Xvnc")
        return self._display

    def x(self, *args):
        """Runs an X tool (xdotool, xwininfo, import, or a Windows program in the run's
        prefix) on the private display, with its cookie."""
        env = dict(os.environ, DISPLAY=self.display(), XAUTHORITY=self.xauthority(),
                   **self.wine_env)
        # Through a file, not a pipe: a wine that comes before the run's own starts the
        # prefix's server, which keeps its output open for as long as it runs.
        with tempfile.TemporaryFile() as out:
            subprocess.run(list(map(str, args)), env=env, stdout=out,
                           stderr=subprocess.DEVNULL, timeout=30)
            out.seek(0)
            return out.read()

    def screen_size(self):
        """(width, height) of the private screen, from the X server."""
        out = self.x("xwininfo", "-root").decode(errors="replace")
        return tuple(int(re.search(rf"^\s+{k}: (\d+)$", out, re.M).group(1))
                     for k in ("Width", "Height"))

    def windows(self):
        """The run's top-level Win32 windows, as winprobe sees them in its prefix;
        none when wine does not get the probe going in time (a loaded machine)."""
        try:
            out = self.x("wine", h.PROBE, "windows").decode(errors="replace")
        except subprocess.TimeoutExpired:
            return []
        return [h.Win(json.loads(line)) for line in out.splitlines() if line.startswith("{")]

    def wine_pids(self):
        """Process ids of the Wine processes of the run's prefix and server (its programs,
        Wine's own, a probe's, the server itself), found as run.sh finds them."""
        want = {f"{k}={v}".encode() for k, v in self.wine_env.items()}
        return [pid for pid in all_pids()
                if exe(pid).startswith(WINE_DIR) and want <= set(environ(pid))]

    def wine_servers(self):
        return [pid for pid in self.wine_pids()
                if os.path.basename(exe(pid)).startswith("wineserver")]

    def nubrel_pids(self):
        """Process ids of the run's nubrel.exe (the Windows program itself)."""
        return [pid for pid in self.processes()
                if (cmdline(pid) or [""])[0].replace("\\", "/").endswith("/nubrel.exe")]

    def spy(self, xid, *properties):
        """A Spy on X properties of window xid (xprop -spy), from now on."""
        return Spy(self, xid, properties)

    def ctrl_c(self):
        """What Ctrl+C at a terminal does: SIGINT to the foreground process group."""
        os.killpg(self.proc.pid, signal.SIGINT)

    def wait(self, timeout=90):
        code = self.proc.wait(timeout=timeout)
        for t in self._readers:
            t.join(timeout=10)
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()
        return code

    def stop(self):
        """Ends the run, politely first; used when a test stops half-way."""
        if self.proc.poll() is None:
            self.ctrl_c()
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                pass
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait()


class Spy:
    """The values X properties of one window take, in order, as xprop -spy prints them."""

    MARK = "_NUBREL_SPY_MARK"  # a property of the spy's own, set to tell where it has got to

    def __init__(self, run, xid, properties):
        self.run, self.xid, self.marks = run, xid, 0
        # Set before the spy starts: xprop watches no property whose name has no atom yet.
        self.mark()
        env = dict(os.environ, DISPLAY=run.display(), XAUTHORITY=run.xauthority())
        self.proc = subprocess.Popen(["xprop", "-id", str(xid), "-spy", *properties, self.MARK],
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        self.lines = []
        self.reader = threading.Thread(target=Run._read, args=(self.proc.stdout, self.lines),
                                       daemon=True)
        self.reader.start()
        # Its first lines are the values as it starts, read before it asks for changes.
        self.listening_from = h.wait_until(self._first_printout, 15, interval=0.05,
                                           what="xprop -spy to print the values it starts with")
        self.caught_up()

    def _first_printout(self):
        for i, line in enumerate(self.lines):
            if line.startswith(self.MARK):
                return i + 1
        return None

    def mark(self):
        self.marks += 1
        self.run.x("xprop", "-id", self.xid, "-f", self.MARK, "32c", "-set", self.MARK, self.marks)

    def caught_up(self):
        """Returns once the spy has printed every change the X server made before this
        call: it prints them in order, and a mark set now after them. A mark set just
        as it starts may fall before it listens: another follows each second until
        one is printed."""
        first = self.marks + 1
        self.mark()
        next_mark = time.monotonic() + 1

        def printed():
            nonlocal next_mark
            for line in self.lines[self.listening_from:]:
                m = re.fullmatch(rf"{self.MARK}\(CARDINAL\) = (\d+)", line)
                if m and int(m.group(1)) >= first:
                    return True
            if time.monotonic() > next_mark:
                self.mark()
                next_mark = time.monotonic() + 1
            return False
        h.wait_until(printed, 15, interval=0.05, what="xprop -spy to print its mark")

    def stop(self):
        """The values seen up to now."""
        self.caught_up()
        self.proc.kill()
        self.proc.wait()
        self.reader.join(timeout=5)
        self.proc.stdout.close()
        return [line for line in self.lines if not line.startswith(self.MARK)]


# ---------------------------------------------------------------- X on the private display

def x_windows(run):
    """{X id: (x, y, width, height)} of the root's children, mapped or not."""
    out = run.x("xwininfo", "-root", "-children").decode(errors="replace")
    wins = {}
    for m in re.finditer(r"^\s+(0x[0-9a-f]+) .*?(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)$",
                         out, re.M):
        wid, w, hh, x, y = m.groups()
        wins[int(wid, 16)] = (int(x), int(y), int(w), int(hh))
    return wins


def x_geometry(run, xid):
    return h.x_geometry(xid, run.x)


def x_pid(run, xid):
    """The Unix process id that X window xid's program gave it (_NET_WM_PID), or None."""
    m = re.search(rb"= (\d+)", run.x("xprop", "-id", xid, "_NET_WM_PID"))
    return int(m.group(1)) if m else None


def x_viewable(run, xid):
    return h.x_viewable(xid, run.x)


def x_pointer(run):
    """(x, y) of the pointer on the private screen, as the X server has it."""
    m = re.search(rb"x:(-?\d+) y:(-?\d+)", run.x("xdotool", "getmouselocation"))
    return int(m.group(1)), int(m.group(2))


def wm_caught_up(run):
    """Returns once the window manager has handled every event the X server gave it
    so far: openbox handles its events in order, and writes the desktops' names
    back when they are removed."""
    run.x("xprop", "-root", "-remove", "_NET_DESKTOP_NAMES")
    h.wait_until(lambda: b"UTF8_STRING" in run.x("xprop", "-root", "_NET_DESKTOP_NAMES"), 10,
                 interval=0.05, what="openbox to write the desktops' names back")


def x_active(run):
    """X id of the window manager's active window on the private display, or None."""
    out = run.x("xdotool", "getactivewindow").split()
    return int(out[0]) if out else None


def x_screen(run):
    """The private screen as an Image, straight from the X server."""
    png = run.x(h.IMPORT, "-window", "root", "-type", "TrueColor", "png24:-")
    return png_image(png)


def png_image(png):
    """A PNG's pixels as a harness Image (through ImageMagick)."""
    width, height = int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big")
    rgb = subprocess.run([h.CONVERT, "png:-", "-depth", "8", "rgb:-"], input=png,
                         capture_output=True, check=True).stdout
    return h.Image(width, height, rgb)


def nubrel_window(run):
    """X id of Nubrel's main window on the private display, or None."""
    ids = run.x("xdotool", "search", "--name", "^Nubrel$").split()
    return int(ids[0]) if ids else None


def nubrel_win(run):
    """Nubrel's main window as winprobe sees it (client origin and size), or None."""
    return next((w for w in run.windows() if w.title == "Nubrel" and w.visible), None)


# ---------------------------------------------------------------- the page

class Page:
    """The printed address open in headless Chromium."""

    def __init__(self, url, window=(1100, 800)):
        options = webdriver.ChromeOptions()
        # A container's /dev/shm is often 64 MiB, which a tab outgrows and crashes.
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    f"--window-size={window[0]},{window[1]}"):
            options.add_argument(arg)
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.pointer = None  # the remote point the page's pointer went to last
        try:
            self.driver.get(url)
        except BaseException:
            self.driver.quit()
            raise

    def close(self):
        self.driver.quit()

    def resize(self, width, height):
        """The browser window to a new outer size, as a user drags its corner."""
        self.driver.set_window_size(width, height)

    def viewport(self):
        """(width, height) of the page's inner area."""
        return tuple(self.driver.execute_script("return [innerWidth, innerHeight]"))

    def status(self):
        """noVNC's status line ("Connected ...", "... rejected ...")."""
        return self.driver.execute_script(
            "const s = document.getElementById('noVNC_status'); return s ? s.textContent : ''")

    def screen_box(self):
        """(left, top, scale, remote width, remote height) of the shown screen, or None
        while nothing is shown."""
        box = self.driver.execute_script("""
            const c = document.querySelector('#noVNC_container canvas');
            if (!c || !c.width || c.offsetParent === null) return null;
            const r = c.getBoundingClientRect();
            return [r.left, r.top, r.width, c.width, c.height];""")
        if not box or not box[2]:
            return None
        left, top, width, fb_w, fb_h = box
        return left, top, width / fb_w, fb_w, fb_h

    def wait_screen(self, timeout=30):
        """Waits until the page shows the remote screen and noVNC's own bar and status
        line have got out of its way (they do about 2 s after connecting)."""
        def clear():
            return self.screen_box() and self.driver.execute_script("""
                return !document.querySelector('#noVNC_control_bar.noVNC_open, #noVNC_status.noVNC_open')""")
        h.wait_until(clear, timeout, interval=0.1, what="the remote screen, nothing over it")
        return self.screen_box()

    def to_remote(self, px, py):
        """The remote point noVNC sends for page point (px, py): it truncates."""
        left, top, scale, _, _ = self.screen_box()
        return int((px - left) / scale), int((py - top) / scale)

    def to_page(self, rx, ry):
        """A page point that lands on remote (rx, ry), or on the nearest point the
        scale lets the pointer reach."""
        left, top, scale, _, _ = self.screen_box()
        return int(left + (rx + 0.5) * scale), int(top + (ry + 0.5) * scale)

    def page_rect(self, rect):
        """The page rectangle (x, y, w, h) that shows remote rect (x, y, w, h)."""
        left, top, scale, _, _ = self.screen_box()
        x, y, w, hh = rect
        x0, y0 = int(left + x * scale + 0.999), int(top + y * scale + 0.999)
        x1, y1 = int(left + (x + w) * scale), int(top + (y + hh) * scale)
        return x0, y0, x1 - x0, y1 - y0

    def shot(self, name=None):
        """The page as an Image; with a name, also a PNG under the artifacts."""
        png = self.driver.get_screenshot_as_png()
        if name:
            with open(os.path.join(h.ARTIFACTS, f"page-{name}.png"), "wb") as f:
                f.write(png)
        return png_image(png)

    def click(self, rx, ry):
        """A click of the page's pointer on remote (rx, ry); returns where it landed."""
        px, py = self.to_page(rx, ry)
        landed = self.to_remote(px, py)  # before the click, which may end the run
        builder = ActionBuilder(self.driver)
        builder.pointer_action.move_to_location(px, py).pause(0.05).click()
        builder.perform()
        self.pointer = landed
        return landed

    def drag(self, points, pause=0.02):
        """Button held from the first remote point through the others; returns the remote
        points noVNC sent."""
        page = [self.to_page(*p) for p in points]
        sent = [self.to_remote(px, py) for px, py in page]
        builder = ActionBuilder(self.driver)
        pointer = builder.pointer_action
        pointer.move_to_location(*page[0]).pause(pause).pointer_down()
        for px, py in page[1:]:
            pointer.pause(pause).move_to_location(px, py)
        pointer.pause(pause).pointer_up()
        builder.perform()
        self.pointer = sent[-1]
        return sent

    def move(self, rx, ry):
        """The page's pointer to remote (rx, ry); returns where it landed."""
        px, py = self.to_page(rx, ry)
        builder = ActionBuilder(self.driver)
        builder.pointer_action.move_to_location(px, py)
        builder.perform()
        self.pointer = self.to_remote(px, py)
        return self.pointer

    def wait_arrived(self, run, timeout=30):
        """Returns once all the page's input so far has reached the X server: the page
        sends keys and pointer events down one connection, in order, and Xvnc puts
        them in in that order, so a pointer move sent now, a pixel beside the last
        point, has arrived once the X server's pointer is there."""
        x, y = self.pointer or x_pointer(run)
        width, height = self.screen_box()[3:]
        mark = next(p for p in ((x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1))
                    if 0 <= p[0] < width and 0 <= p[1] < height
                    and self.to_remote(*self.to_page(*p)) == p)
        self.move(*mark)
        h.wait_until(lambda: x_pointer(run) == mark, timeout, interval=0.05,
                     what=f"the page's pointer move to {mark} at the X server, which has "
                          f"{x_pointer(run)}")

    def keys(self, chord):
        """Keys typed in the page, which sends them to the remote screen's focus:
        a text, or "alt+" or "ctrl+" and a letter (the modifier held across it)."""
        actions = ActionChains(self.driver)
        modifier = {"alt": Keys.ALT, "ctrl": Keys.CONTROL}.get(chord.split("+", 1)[0])
        if modifier and len(chord) > chord.index("+") + 1:
            actions.key_down(modifier).send_keys(chord[chord.index("+") + 1:]).key_up(modifier)
        else:
            actions.send_keys(chord)
        actions.perform()
