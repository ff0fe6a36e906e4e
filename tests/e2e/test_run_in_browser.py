"""tools/run.sh on a machine without a display: the address it prints opens, in a
real browser (headless Chromium through WebDriver), a page that shows Nubrel
maximised on a screen of the browser window's size, following it, and drives it
with the browser's pointer and keys; only 127.0.0.1 listens, the password stays
off command lines, the display refuses clients without its cookie, and everything
the script started is gone when it ends, by File > Exit or by Ctrl+C. Ctrl+C,
SIGTERM and SIGHUP end Nubrel's session as a log-off does, and the next run gives
the drawing back with its steps (SessionEnds), as it does after a run killed
outright, whose folder it removes (KilledOutright). Errors end with one line. And
the page behaves like an app window (AppWindow): Nubrel stays maximised whatever
minimises or restores it, a killed Nubrel starts again in the same page and offers
its drawing back (so does one whose Wine server is killed, its blocked processes
ended first), the About box's links show in the page and open in a new tab, a bare
name saves in the Documents folder, and Wine prints nothing on run.sh's terminal,
which RunOnADisplay checks with a display too. And the page hides nothing the user
needs (PageInUse): the links bar gives the keys back when closed, a reloaded page
shows no old address, and of two pages the one in use gets the screen's size back."""
import browser as b  # first: it may restart this file under the system Python

import contextlib
import fcntl
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import signal
import tempfile
import time
import unittest

import harness as h
import page_input as pi

ADDRESS = re.compile(r"http://127\.0\.0\.1:(\d+)/vnc\.html\?autoconnect=1&resize=remote"
                     r"&password=([A-Za-z0-9]{8})&links=([A-Za-z0-9]{16})")
RESTORE_QUESTION = "Nubrel closed unexpectedly. Restore the last drawing?"
# What run.sh itself may print; anything else on its terminal is someone else's (Wine's).
OWN_LINES = re.compile(r"Open http://.*|Making the Wine prefix .*|Port \d+ is taken: using \d+\.|"
                       r"Nubrel ended unexpectedly \(.*\): starting it again\.|"
                       r"\[ *\d+%\] .*")
MENU_CLASS = "#32768"  # a popup menu's window
LOOPBACK = "0100007F"  # 127.0.0.1 as /proc/net/tcp writes it

PRESET = None
TEMP = None
PREFIX = None
SNAPSHOT = None
HOME = None


def setUpModule():
    global PRESET, TEMP, PREFIX, SNAPSHOT, HOME
    # run.sh builds and runs build/<preset>/nubrel.exe of this tree: that preset is
    # the one whose exe the test was given.
    PRESET = os.path.basename(os.path.dirname(h.EXE))
    own = os.path.join(b.REPO, "build", PRESET, "nubrel.exe")
    if not (os.path.exists(own) and os.path.samefile(own, h.EXE)):
        raise RuntimeError(f"run.sh runs build/x64 or build/x86 of {b.REPO}, not {h.EXE}")
    TEMP = tempfile.mkdtemp(prefix="nubrel-webpage-")
    # A prefix of the test's own, never the user's ~/.wine; the first run makes it.
    PREFIX = os.path.join(TEMP, "prefix")
    SNAPSHOT = os.path.join(PREFIX, "drive_c", "NUBTEMP", "temp.bmp")
    # A home of the test's own: the prefix's Documents folder, where saves go, is a
    # link to the home of the run that makes the prefix.
    HOME = os.path.join(TEMP, "home")
    os.mkdir(HOME)


def tearDownModule():
    if TEMP:
        shutil.rmtree(TEMP, ignore_errors=True)


# ---------------------------------------------------------------- ports

def free_port_pair():
    """A port P with P + 1 free as well (on 127.0.0.1, at this moment)."""
    for _ in range(50):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port < 65535 and not b.port_listened(port) and not b.port_listened(port + 1):
            return port
    raise RuntimeError("no two free ports in a row")


@contextlib.contextmanager
def held_port(port):
    """Something else listening on 127.0.0.1:port (if the bind fails, something is).
    Runs of this file side by side (both builds) take turns at a port, so that none
    lets go of one that another one's bind failed on and counts as held."""
    turn = socket.socket(socket.AF_UNIX)

    def my_turn():
        with contextlib.suppress(OSError):
            turn.bind(f"\0nubrel-held-port-{port}")
            return True
        return False
    h.wait_until(my_turn, timeout=300, interval=0.1, what=f"a turn at port {port}")
    s = socket.socket()
    try:
        with contextlib.suppress(OSError):
            s.bind(("127.0.0.1", port))
            s.listen()
        yield
    finally:
        s.close()
        turn.close()


def bindable(port):
    """Whether a server could listen on 127.0.0.1:port now (as websockify binds)."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


# ---------------------------------------------------------------- pictures

def scaled(image, size):
    """image resized to size (w, h) by ImageMagick."""
    raw = subprocess.run([h.CONVERT, "-size", f"{image.width}x{image.height}", "-depth", "8",
                          "rgb:-", "-resize", f"{size[0]}x{size[1]}!", "-depth", "8", "rgb:-"],
                         input=image.rgb, capture_output=True, check=True).stdout
    return h.Image(size[0], size[1], raw)


def mean_difference(a, b_):
    """Mean absolute difference per colour channel, 0 to 255."""
    return sum(abs(x - y) for x, y in zip(a.rgb, b_.rgb)) / len(a.rgb)


def snapshot_black():
    """The snapshot's black pixels, in client coordinates."""
    image = h.read_bmp(SNAPSHOT)
    return {(x, y) for y in range(image.height) for x in range(image.width)
            if image.pixel(x, y) == 0}


def share(image, predicate):
    return image.count(predicate) / (image.width * image.height)


def is_white(r, g, b_):
    return (r, g, b_) == (255, 255, 255)


def darkish(r, g, b_):
    return max(r, g, b_) < 200


# ---------------------------------------------------------------- the test case

class PageCase(unittest.TestCase):
    """What the tests of run.sh without a display share."""

    last_tmp = None  # the temporary folder of the last run started, where its Wine server is

    def setUp(self):
        self.first_start = True

    def start(self, port=None, tmp=None, **env):
        """run.sh with no DISPLAY, its own prefix and temporary folder (tmp, or a new one).
        The last run's Wine server has ended first: a prefix must have one server at a
        time, and each run's temporary folder gives it a server of its own. A test's first
        run finds no drawing that an earlier test left, as a user's first run would."""
        if PageCase.last_tmp:
            subprocess.run(["wineserver", "-w"], env=dict(os.environ, WINEPREFIX=PREFIX,
                                                          TMPDIR=PageCase.last_tmp),
                           capture_output=True, timeout=60)
        if self.first_start:
            shutil.rmtree(os.path.join(PREFIX, "drive_c", "NUBTEMP"), ignore_errors=True)
            self.first_start = False
        self.port = port or free_port_pair()
        self.tmp = PageCase.last_tmp = tmp or tempfile.mkdtemp(dir=TEMP, prefix="tmp-")
        env.setdefault("HOME", HOME)
        run = b.Run(PRESET, PREFIX, NUBREL_PORT=str(self.port), TMPDIR=self.tmp, **env)
        self.addCleanup(run.stop)
        return run

    def open(self, url, window=(1100, 800)):
        page = b.Page(url, window)
        self.addCleanup(page.close)
        return page

    def client(self, run):
        """Nubrel's client area, (x, y, w, h) on the private screen, as Wine has it."""
        def found():
            win = b.nubrel_win(run)
            return win and (*win.origin, *win.client)
        return h.wait_until(found, 30, interval=0.2, what="Nubrel's window in winprobe")

    def nubrel(self, run):
        """Nubrel's window on the private display, as rects (x, y, w, h) of that
        screen: its client area (below the menu bar), the title bar and the whole
        frame (the window manager's, around it)."""
        xid = h.wait_until(lambda: b.nubrel_window(run), 30, what="Nubrel's window")
        h.wait_until(lambda: b.x_viewable(run, xid), 30, what="Nubrel's window mapped")
        h.wait_until(lambda: os.path.exists(SNAPSHOT), 10, what="the first snapshot")
        x, y, w, hh = b.x_geometry(run, xid)  # the X window starts at the menu bar
        client = self.client(run)
        tree = run.x("xwininfo", "-id", xid, "-tree").decode()
        parent = re.search(r"Parent window id: (0x[0-9a-f]+)", tree).group(1)
        frame = b.x_geometry(run, parent)
        title = (frame[0], frame[1], frame[2], y - frame[1])
        return client, title, frame

    def assert_page_shows(self, page, run, rect, what):
        """The page shows the remote rect as the X server has it, both scaled to the
        page's size (the page's viewport makes that a whole number of pixels)."""
        seen = []

        def close_enough():
            left, top, scale, width, height = page.screen_box()
            x, y, w, hh = page.page_rect(rect)
            shown = page.shot().crop(x, y, w, hh)
            screen = scaled(b.x_screen(run), (round(width * scale), round(height * scale)))
            want = screen.crop(x - round(left), y - round(top), w, hh)
            seen.append(mean_difference(shown, want))
            return seen[-1] < 8
        try:
            h.wait_until(close_enough, 15, interval=0.2, what=f"the page to show {what}")
        except h.Timeout:
            page.shot(f"not-{what.replace(' ', '-')}")
            self.fail(f"the page does not show {what}: mean difference {seen[-1]:.1f} of 255")

    def page_shows_nubrel(self, page, run):
        page.wait_screen()
        _, title, frame = self.nubrel(run)
        self.assert_page_shows(page, run, title, "the title bar")
        self.assert_page_shows(page, run, frame, "the window")
        # Where the client area is now: the window may still be on its way to filling the
        # screen, which shows the desktop where the client was a moment ago.
        seen = []

        def white():
            client = self.client(run)
            seen.append((client, share(page.shot().crop(*page.page_rect(client)), is_white)))
            return seen[-1][1] > 0.99 and client
        try:
            return h.wait_until(white, 15, interval=0.2, what="the canvas white in the page")
        except h.Timeout:
            page.shot("canvas-not-white")
            self.fail(f"the canvas is not white in the page: {seen[-1][1]:.0%} of client "
                      f"{seen[-1][0]} is")

    def assert_all_stopped(self, run, port, workdir, closed=True):
        """Nothing run.sh started is left, its port is free, its folder is gone, and
        when Nubrel closed (rather than ending with the session), it removed its own
        working folder."""
        h.wait_until(lambda: not run.processes(), 3,
                     what=f"the processes run.sh started to end: {run.processes()}")
        self.assertFalse(b.port_listened(port), f"something still listens on {port}")
        self.assertTrue(bindable(port), f"port {port} cannot be bound again")
        self.assertFalse(os.path.exists(workdir), f"run.sh left {workdir}")
        if closed:
            temp = os.path.join(PREFIX, "drive_c", "NUBTEMP")
            left = [os.path.relpath(os.path.join(d, f), temp)
                    for d, _, files in os.walk(temp) for f in files]
            self.assertFalse(os.path.exists(temp), f"C:\\NUBTEMP is left, holding {left}")

    def exit_through_the_file_menu(self, page, run, client, folder):
        """File > Exit clicked in the page: run.sh ends with 0 and leaves nothing behind."""
        cx, cy, _, _ = client
        before = set(b.x_windows(run))
        page.click(cx + 16, cy - 10)  # File, on the menu bar
        x, y, w, hh = h.wait_until(lambda: next((g for k, g in b.x_windows(run).items()
                                                 if k not in before and g[2] > 20 and g[3] > 20),
                                                None), 30, what="the File menu")
        page.click(x + w // 2, y + hh * 3 // 4)  # Save, then Exit: the second of two rows
        self.assertEqual(run.wait(60), 0, run.err[-5:])
        self.assert_all_stopped(run, self.port, folder)

    def assert_snapshot_black(self, want, timeout=30):
        """The snapshot's black pixels are exactly want, in client coordinates."""
        try:
            # Input from the page goes through Chromium, noVNC, websockify, Xvnc and Wine:
            # on a loaded machine the end of a stroke can take seconds to arrive.
            h.wait_until(lambda: snapshot_black() == want, timeout, interval=0.2,
                         what="the line in the snapshot")
        except h.Timeout:
            got = snapshot_black()
            self.fail(f"snapshot: {len(got)} black pixels, off the line {sorted(got - want)[:10]}, "
                      f"missing {sorted(want - got)[:10]}")

    def fills(self, page, run):
        """Whether the remote screen has the page's size, is shown whole at its own
        size, and Nubrel's window covers it, its client area out to the edges within
        a few pixels: the client area (x, y, w, h), or None."""
        box = page.screen_box()
        if not box:
            return None
        left, top, scale, width, height = box
        if (left, top, scale) != (0, 0, 1) or page.viewport() != (width, height):
            return None
        if run.screen_size() != (width, height):
            return None
        x, y, w, hh = client = self.client(run)
        xid = b.nubrel_window(run)
        if not xid:
            return None
        tree = run.x("xwininfo", "-id", xid, "-tree").decode()
        frame = b.x_geometry(run, re.search(r"Parent window id: (0x[0-9a-f]+)", tree).group(1))
        edge = 3
        if frame != (0, 0, width, height) or y > 60:  # the title and menu bars above
            return None
        if x > edge or width - (x + w) > edge or height - (y + hh) > edge:
            return None
        return client

    def wait_fills(self, page, run, what):
        try:
            return h.wait_until(lambda: self.fills(page, run), 10, interval=0.2, what=what)
        except h.Timeout:
            page.shot(what.replace(" ", "-"))
            self.fail(f"{what}: page {page.viewport()}, shown {page.screen_box()}, "
                      f"screen {run.screen_size()}, client {self.client(run)}")

    def assert_file_is_screen(self, run, client):
        """The snapshot file holds exactly the client area's pixels on the X screen."""
        x, y, w, hh = client
        image = h.read_bmp(SNAPSHOT)
        self.assertEqual((image.width, image.height), (w, hh),
                         "the snapshot is not the client's size")
        # Wine puts what was drawn on the X screen a moment after the file has it.
        try:
            h.wait_until(lambda: b.x_screen(run).crop(x, y, w, hh) == image, 10, interval=0.2,
                         what="the screen to show the snapshot")
        except h.Timeout:
            self.fail("the snapshot differs from the screen")

    def wait_box(self, run, text, timeout=30):
        """A visible box of the run that shows text."""
        def found():
            return next((w for w in run.windows() if w.cls == h.DIALOG_CLASS and w.visible
                         and any(text in t for t in w.texts())), None)
        return h.wait_until(found, timeout, interval=0.3, what=f"a box that says {text!r}")

    def click_child(self, page, win, predicate):
        """A click of the page's pointer on the middle of a child window of win."""
        left, top, right, bottom = next(c for c in win.children if predicate(c))["rect"]
        return page.click((left + right) // 2, (top + bottom) // 2)

    def draw_line(self, page, run, client, y=150, before=None):
        """A freehand line drawn through the page, y below the client's top, in the
        snapshot: its pixels. With before, the pixels of the lines drawn so far, the
        tool is chosen already and the snapshot keeps those too. The drag is recorded
        on its way (page_input): pixels missing from the line pass only where a release
        in the middle of the drag reached the X server, and the failure otherwise names
        the layer that lost them."""
        cx, cy, cw, ch = client
        if before is None:
            page.click(cx + cw - 40, cy + ch - 40)
            page.keys("b")
        before = before or set()
        drag = pi.RecordedDrag(page, run, [(cx + 100 + 10 * i, cy + y) for i in range(21)])
        sent = drag.sent
        want = {(x - cx, sent[0][1] - cy) for x in range(sent[0][0], sent[-1][0])}
        try:
            self.assert_snapshot_black(before | want, timeout=10)
            return want
        except AssertionError as failed:
            got, why = snapshot_black() - before, drag.why_missing()
            if why is None and got <= want:
                print(f"\n  the line lacks {sorted(want - got)[:10]}: a release in the middle of "
                      f"the drag reached the X server ({drag.account()})", file=sys.stderr)
                return got
            raise AssertionError(f"{failed}; {why or 'pixels off the line'} (page's button masks "
                                 f"{drag.page_masks}, X server's {drag.x_events})") from None

    def about_in_page(self, window):
        """A run, its page at that window size with Nubrel filling it, and the About box
        opened with Alt+/ typed in the page."""
        run = self.start()
        page = self.open(run.address(), window=window)
        self.page_shows_nubrel(page, run)
        cx, cy, cw, ch = self.wait_fills(page, run, f"Nubrel filling a {window[0]}x{window[1]} page")
        page.click(cx + cw - 40, cy + ch - 40)  # focus, with no tool chosen: draws nothing
        page.keys("alt+/")
        box = self.wait_box(run, "Nubrel, v0.")
        h.wait_until(lambda: b.x_viewable(run, box.xid), 10, what="the About box mapped")
        return run, page, box

    def click_title_where_buttons_were(self, page, run, xid):
        """Clicks on the title bar of X window xid, where openbox's default layout puts the
        minimise and maximise buttons, left of the close button."""
        tree = run.x("xwininfo", "-id", xid, "-tree").decode()
        frame = b.x_geometry(run, re.search(r"Parent window id: (0x[0-9a-f]+)", tree).group(1))
        x, y, _, _ = b.x_geometry(run, xid)
        bar = y - frame[1]
        for k in (1.5, 2.5):
            page.click(int(frame[0] + frame[2] - k * bar), frame[1] + bar // 2)
            time.sleep(0.5)  # between input events: two clicks closer are one double click

    def settle(self, page, run, wm=False):
        """Returns once the page's input so far has reached the X server, with wm the
        window manager has handled it, and Nubrel has: a check that something did not
        happen comes after this (harness.Nubrel.settle, through the page)."""
        page.wait_arrived(run)
        if wm:
            b.wm_caught_up(run)
        win = h.wait_until(lambda: b.nubrel_win(run), 30, interval=0.2, what="Nubrel's window")
        synced = run.x("wine", h.PROBE, "sync", win.hwnd)
        self.assertIn(b'"synced":true', synced, "winprobe sync failed")

    def assert_wine_said_nothing(self, run):
        """Only run.sh's own lines, and the build's before the address, on its terminal."""
        after = run.out[next(i for i, line in enumerate(run.out) if line.startswith("Open ")) + 1:]
        self.assertEqual(after, [], "lines after the address on stdout")
        others = [line for line in run.err if not OWN_LINES.fullmatch(line)]
        self.assertEqual(others, [], "lines not of run.sh's own on stderr")



class RunWithoutDisplay(PageCase):

    def test_nubrel_fills_the_page_and_follows_the_browser_window(self):
        run = self.start()
        page = self.open(run.address(), window=(1400, 900))
        self.page_shows_nubrel(page, run)
        big = self.wait_fills(page, run, "Nubrel filling a 1400x900 page")
        page.resize(900, 700)
        small = self.wait_fills(page, run, "Nubrel filling the page resized to 900x700")
        self.assertLess(small[2], big[2])
        self.assertLess(small[3], big[3])
        canvas = page.shot("resized").crop(*page.page_rect(small))
        self.assertGreater(share(canvas, is_white), 0.99, "the canvas is not white in the page")

    def test_strokes_before_and_after_a_browser_resize_land_in_the_file(self):
        run = self.start()
        page = self.open(run.address(), window=(900, 700))
        self.page_shows_nubrel(page, run)
        cx, cy, cw, ch = self.wait_fills(page, run, "Nubrel filling a 900x700 page")
        page.click(cx + cw - 40, cy + ch - 40)
        page.keys("b")
        sent = page.drag([(cx + 100 + 10 * i, cy + 100) for i in range(31)])
        want = {(x - cx, sent[0][1] - cy) for x in range(sent[0][0], sent[-1][0])}
        self.assert_snapshot_black(want)

        page.resize(1400, 900)
        cx, cy, cw, ch = client = self.wait_fills(page, run,
                                                  "Nubrel filling the page resized to 1400x900")
        # Down the part of the canvas that the resize added, right and below.
        sent = page.drag([(cx + 1200, cy + 80 + 10 * i) for i in range(55)])
        self.assertGreater(sent[-1][1] - cy, 600)
        want |= {(sent[0][0] - cx, y - cy) for y in range(sent[0][1], sent[-1][1])}
        self.assert_snapshot_black(want)
        self.assert_file_is_screen(run, client)
        self.assert_page_shows(page, run, client, "the two strokes")

    def test_nubrel_screen_sets_the_size_when_the_browser_asks_none(self):
        run = self.start(NUBREL_SCREEN="1000x700")
        url = run.address()
        h.wait_until(lambda: b.nubrel_window(run), 30, what="Nubrel's window")
        self.assertEqual(run.screen_size(), (1000, 700))

        def filled():
            x, y, w, hh = client = self.client(run)
            return (x, x + w, y + hh) == (0, 1000, 700) and client
        client = h.wait_until(filled, 10, interval=0.2, what="Nubrel filling the 1000x700 screen")
        # A page that scales the screen to fit asks no size of its own.
        page = self.open(url.replace("resize=remote", "resize=scale"), window=(1300, 900))
        left, top, scale, width, height = page.wait_screen()
        self.assertEqual((width, height), (1000, 700))
        self.assertEqual(run.screen_size(), (1000, 700))
        self.assertEqual(self.client(run), client)

    def test_the_display_refuses_clients_without_its_cookie(self):
        run = self.start()
        run.address()
        self.nubrel(run)
        xauthority = run.xauthority()
        self.assertEqual(os.path.dirname(xauthority), run.folder())
        self.assertEqual(stat.S_IMODE(os.stat(xauthority).st_mode), 0o600)
        cookie = subprocess.run(["xauth", "-f", xauthority, "list"], capture_output=True,
                                text=True, check=True).stdout.split()[-1]
        shown = [pid for pid in b.all_pids() if cookie in " ".join(b.cmdline(pid))]
        self.assertEqual(shown, [], "the cookie is on a command line")
        home = tempfile.mkdtemp(dir=TEMP, prefix="home-")  # no ~/.Xauthority to fall back on
        env = {k: v for k, v in os.environ.items() if k != "XAUTHORITY"}
        env.update(DISPLAY=run.display(), HOME=home)
        refused = subprocess.run(["xdpyinfo"], env=env, capture_output=True, text=True, timeout=30)
        self.assertNotEqual(refused.returncode, 0,
                            "a client without the cookie reached the display")
        self.assertIn("Authorization required", refused.stderr)
        env["XAUTHORITY"] = xauthority
        allowed = subprocess.run(["xdpyinfo"], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(allowed.returncode, 0, allowed.stderr)

    def test_page_shows_nubrel_and_a_line_drawn_with_the_browsers_pointer(self):
        run = self.start()
        url = run.address()
        self.assertRegex(url, ADDRESS)
        self.assertEqual(int(ADDRESS.fullmatch(url).group(1)), self.port)
        page = self.open(url)
        cx, cy, cw, ch = self.page_shows_nubrel(page, run)

        page.click(cx + cw - 40, cy + ch - 40)  # focus, with no tool chosen: draws nothing
        page.keys("b")                          # freehand
        sent = page.drag([(cx + 100 + 10 * i, cy + 200) for i in range(21)])
        (x0, y0), (x1, y1) = sent[0], sent[-1]
        self.assertEqual(y0, y1)
        want = {(x - cx, y0 - cy) for x in range(x0, x1)}  # LineTo leaves the last pixel out
        self.assert_snapshot_black(want)

        # Whatever the page's scale, every column of the line shows dark.
        px0, py, pw, ph = page.page_rect((x0, y0 - 1, x1 - x0, 3))

        def line_shown():
            shot = page.shot()
            band = shot.crop(px0 + 2, py, pw - 4, max(ph, 1))
            columns = [band.crop(i, 0, 1, band.height) for i in range(band.width)]
            return all(col.count(darkish) for col in columns) and shot
        shot = h.wait_until(line_shown, 10, interval=0.2, what="the line in the page")
        above = shot.crop(*page.page_rect((x0, y0 - 30, x1 - x0, 20)))
        self.assertEqual(share(above, is_white), 1.0, "the canvas above the line is not white")
        page.shot("drawn")

    def test_file_exit_through_the_page_ends_run_sh_with_0_and_stops_everything(self):
        run = self.start()
        page = self.open(run.address())
        client = self.page_shows_nubrel(page, run)
        self.exit_through_the_file_menu(page, run, client, run.folder())

    def test_a_wrong_or_missing_password_is_refused(self):
        run = self.start()
        url = run.address()
        good = self.open(url)
        self.page_shows_nubrel(good, run)
        password = ADDRESS.fullmatch(url).group(2)
        wrong = password[:-1] + ("b" if password[-1] == "a" else "a")
        cases = [
            ("wrong", url.replace(password, wrong), "rejected"),
            ("missing", url.replace("&password=" + password, ""), "Credentials are required"),
        ]
        for name, address, status in cases:
            with self.subTest(name):
                page = b.Page(address)
                try:
                    h.wait_until(lambda: status in page.status(), 15, what=f"noVNC to say {status}")
                    self.assertIsNone(page.screen_box(), "the remote screen is shown")
                    shot = page.shot(f"password-{name}")
                    self.assertLess(share(shot, is_white), 0.01, "the white canvas is in the page")
                finally:
                    page.close()
        self.assertIsNotNone(good.screen_box(), "the right password's page lost the screen")

    def test_only_loopback_listens_and_the_password_stays_off_command_lines(self):
        run = self.start()
        url = run.address()
        password = ADDRESS.fullmatch(url).group(2)
        folder = run.folder()
        passwd = os.path.join(folder, "passwd")
        self.assertEqual(stat.S_IMODE(os.stat(passwd).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        with open(passwd, "rb") as f:
            stored = f.read()
        made = subprocess.run(["vncpasswd", "-f"], input=(password + "\n").encode(),
                              capture_output=True, check=True).stdout
        self.assertEqual(stored, made, "the password file does not hold this run's password")
        shown = [pid for pid in b.all_pids() if password in " ".join(b.cmdline(pid))]
        self.assertEqual(shown, [], "the password is on a command line")

        listening = b.listening_sockets()
        mine = {}
        for pid in run.processes():
            for inode in b.socket_inodes(pid) & set(listening):
                mine[listening[inode]] = b.cmdline(pid)[:2]
        args = run.vnc_args()
        vnc_port = int(args[args.index("-rfbport") + 1])
        # Only the page and the VNC server: the X display has no TCP port at all.
        self.assertEqual(set(mine), {(LOOPBACK, self.port), (LOOPBACK, vnc_port)}, mine)

    def test_a_taken_port_gives_the_next_and_ctrl_c_stops_everything(self):
        port = free_port_pair()
        with held_port(port):
            run = self.start(port)
            url = run.address()
            self.assertEqual(int(ADDRESS.fullmatch(url).group(1)), port + 1)
            # Its own pipe, read on its own: the line may arrive after the address.
            said = f"Port {port} is taken: using {port + 1}."
            h.wait_until(lambda: said in run.err, 30, what=f"{said!r} on stderr, which has {run.err}")
            page = self.open(url)
            self.page_shows_nubrel(page, run)
            folder = run.folder()
            page.close()
            run.ctrl_c()
            self.assertEqual(run.wait(60), 130, run.err[-5:])
            self.assert_all_stopped(run, port + 1, folder, closed=False)
            self.assertTrue(b.port_listened(port), "run.sh disturbed the port it found taken")



    def test_errors_end_with_one_clear_line_and_leave_nothing(self):
        # A PATH of everything in /usr/bin but Xvnc: a package gone missing.
        bare = tempfile.mkdtemp(dir=TEMP, prefix="path-")
        for name in os.listdir("/usr/bin"):
            if name != "Xvnc":
                os.symlink(os.path.join("/usr/bin", name), os.path.join(bare, name))
        cases = [
            ("no free port", dict(port=65535),
             r"No free port from 65535 to 65535: set NUBREL_PORT to another one\."),
            ("Xvnc fails", dict(NUBREL_SCREEN="bogus"),
             r"Xvnc could not start a bogus screen: Invalid geometry bogus passed to -geometry\."),
            ("port not a number", dict(port="http"),
             r"NUBREL_PORT is 'http': it must be a port number from 1 to 65535\."),
            ("Xvnc missing", dict(PATH=bare),
             r"Xvnc is missing: run tools/install-deps.sh as root\."),
        ]
        for name, env, message in cases:
            with self.subTest(name), held_port(65535):
                run = self.start(**env)
                self.assertEqual(run.wait(120), 1, run.err[-5:])
                self.assertTrue(run.err, "nothing on stderr")
                self.assertRegex(run.err[-1], "^" + message + "$")
                self.assertFalse([line for line in run.out if line.startswith("Open ")])
                self.assertEqual(run.processes(), [], "processes left")
                self.assertEqual(os.listdir(self.tmp), [], "run.sh left files")

class AppWindow(PageCase):
    """The page behaves like an app window: Nubrel stays maximised, comes back after a
    death with its drawing, its links open in the browser, saves go to the documents
    folder and Wine says nothing."""

    def start_filled(self, window=(1000, 700)):
        """A run and its page at `window`, Nubrel shown there filling it: (run, page, client)."""
        run = self.start()
        page = self.open(run.address(), window=window)
        self.page_shows_nubrel(page, run)
        width, height = window
        return run, page, self.wait_fills(page, run, f"Nubrel filling a {width}x{height} page")

    def test_a_minimised_or_restored_nubrel_comes_back_maximised(self):
        run, page, client = self.start_filled((1400, 900))
        want = self.draw_line(page, run, client)
        xid = b.nubrel_window(run)
        # The title bar has no minimise or maximise button: clicks where they were do nothing.
        spy = run.spy(xid, "WM_STATE", "_NET_WM_STATE")
        self.click_title_where_buttons_were(page, run, xid)
        self.settle(page, run, wm=True)
        self.assertNotIn("Iconic", "".join(spy.stop()), "a click on the title bar minimised Nubrel")
        self.wait_fills(page, run, "Nubrel filling the page after clicks on its title bar")
        # The spy prints a property's value as it is when it reads the change, so a
        # minimise that refit undoes at once may show in one property only.
        minimised = ("window state: Iconic", "_NET_WM_STATE_HIDDEN")
        cases = [
            # What the window manager's minimise did (a client asks it, as a button did).
            ("minimised by the window manager", lambda: run.x("xdotool", "windowminimize", xid),
             minimised),
            # Nubrel's own system menu, through the page: Minimize, then Restore.
            ("minimised from its menu", lambda: self.system_menu(page, run, "n"), minimised),
            ("restored from its menu", lambda: self.system_menu(page, run, "r"),
             ("_NET_WM_STATE(ATOM) = \n",)),
        ]
        for name, act, signs in cases:
            with self.subTest(name):
                spy = run.spy(xid, "WM_STATE", "_NET_WM_STATE")
                act()
                again = self.wait_fills(page, run, f"Nubrel filling the page again, {name}")
                seen = "\n".join(spy.stop()) + "\n"
                self.assertTrue(any(sign in seen for sign in signs),
                                f"Nubrel was not {name}: {seen}")
                self.assertEqual(again, client)
                self.assert_page_shows(page, run, client, f"the canvas, {name}")
                self.assert_snapshot_black(want)

    def system_menu(self, page, run, key):
        """Nubrel's system menu opened with Alt+Space in the page, then key typed in it."""
        page.keys("alt+ ")
        menu = h.wait_until(lambda: next((w for w in run.windows()
                                          if w.cls == MENU_CLASS and w.visible), None),
                            30, interval=0.2, what="the system menu")
        h.wait_until(lambda: b.x_viewable(run, menu.xid), 10, what="the system menu mapped")
        page.keys(key)

    def test_dialogs_have_no_minimise_or_maximise_button_in_the_page(self):
        run, page, box = self.about_in_page((1000, 700))
        self.click_title_where_buttons_were(page, run, box.xid)
        self.settle(page, run, wm=True)
        now = next(w for w in run.windows() if w.hwnd == box.hwnd)
        self.assertFalse(now.iconic, "the About box was minimised")
        self.assertEqual(now.rect, box.rect, "the About box was maximised or moved")
        self.assertTrue(b.x_viewable(run, box.xid), "the About box is gone from the page")

    def test_the_about_boxs_link_shows_in_the_page_and_opens_a_tab(self):
        with open(os.path.join(os.path.dirname(h.EXE), "generated", "links.h")) as f:
            site = re.search(r'#define NUBREL_SITE_URL L"([^"]*)"', f.read()).group(1)
        run, page, box = self.about_in_page((1400, 900))
        left, top, right, bottom = next(c for c in box.children if c["id"] == 500)["rect"]
        page.click(left + 16, (top + bottom) // 2)  # on the link's text
        driver = page.driver

        def link():
            return driver.execute_script("""
                const bar = document.getElementById('nubrel_links');
                const a = document.getElementById('nubrel_link');
                return bar && !bar.hidden && a ? a.href : null;""")
        self.assertEqual(h.wait_until(link, 10, interval=0.2, what="the address in the page"),
                         site)
        page.shot("link")
        self.settle(page, run)
        # Nothing on the server's side opened a browser, or said a word.
        browsers = [b.cmdline(pid) for pid in run.processes()
                    if re.search(r"chrom|firefox|xdg-open|sensible-browser",
                                 " ".join(b.cmdline(pid)[:2]))]
        self.assertEqual(browsers, [], "a browser started on the server's side")
        self.assert_wine_said_nothing(run)
        # One click on it opens the address in a new tab, and the bar goes.
        tabs = set(driver.window_handles)
        driver.find_element("id", "nubrel_link").click()
        new = h.wait_until(lambda: set(driver.window_handles) - tabs, 10, what="a new tab")
        self.assertIsNone(link(), "the bar stayed after the click")
        driver.switch_to.window(new.pop())
        self.assertEqual(h.wait_until(lambda: driver.current_url not in ("", "about:blank")
                                      and driver.current_url, 10, what="the tab's address"), site)

    def save_dialog(self, page, run):
        """Ctrl+S typed in the page, with Nubrel focused: the save dialog, mapped."""
        _, (x, y, w, hh), _ = self.nubrel(run)
        page.click(x + w // 2, y + hh // 2)  # the title bar: focus, and nothing drawn
        page.keys("ctrl+s")

        def shown():
            return next((w for w in run.windows() if w.cls == h.DIALOG_CLASS and w.visible), None)
        box = h.wait_until(shown, 30, interval=0.3, what="the save dialog")
        h.wait_until(lambda: b.x_viewable(run, box.xid), 10, what="the save dialog mapped")
        # Typed into only once it has the keyboard, in Wine and in X.
        h.wait_until(lambda: any(w.hwnd == box.hwnd and w.foreground for w in run.windows())
                     and b.x_active(run) == box.xid, 30, interval=0.2,
                     what="the save dialog active")
        return box

    def test_a_bare_name_saves_in_documents(self):
        run, page, client = self.start_filled()
        self.draw_line(page, run, client)
        self.save_dialog(page, run)
        page.keys("bare-name")
        page.keys(b.Keys.ENTER)
        user = os.environ.get("USER") or subprocess.run(["id", "-un"], capture_output=True,
                                                        text=True, check=True).stdout.strip()
        saved = os.path.join(PREFIX, "drive_c", "users", user, "Documents", "bare-name.bmp")
        h.wait_until(lambda: os.path.exists(saved), 15, what=f"{saved}")
        self.assertEqual(os.path.realpath(saved),
                         os.path.join(os.path.realpath(HOME), "bare-name.bmp"))
        self.assertFalse(os.path.exists(os.path.join(b.REPO, "build", PRESET, "bare-name.bmp")))
        self.settle(page, run)
        self.assert_wine_said_nothing(run)

    def test_wines_own_lines_go_to_the_runs_log_not_the_terminal(self):
        run, page, _ = self.start_filled()
        # Drive Z: (the whole file system) in the save dialog, then cancel: Wine says it
        # cannot read the drive's label.
        box = self.save_dialog(page, run)
        page.keys("Z:\\")
        page.keys(b.Keys.ENTER)
        log = os.path.join(run.folder(), "wine.log")

        def said():
            with open(log, errors="replace") as f:
                return "Read access denied for device" in f.read()
        h.wait_until(said, 10, interval=0.2, what="Wine's line about drive Z: in the run's log")
        page.keys(b.Keys.ESCAPE)
        h.wait_until(lambda: all(w.hwnd != box.hwnd for w in run.windows()), 10,
                     interval=0.3, what="the save dialog to close")
        self.settle(page, run)
        self.assert_wine_said_nothing(run)

    def test_a_killed_nubrel_starts_again_in_the_page_and_offers_its_drawing(self):
        run, page, client = self.start_filled()
        want = self.draw_line(page, run, client)
        folder = run.folder()
        killed = run.nubrel_pids()
        self.assertEqual(len(killed), 1, killed)
        before = b.nubrel_win(run).pid  # Windows' process id, not the Unix one
        os.kill(killed[0], signal.SIGKILL)
        box = self.wait_box(run, RESTORE_QUESTION)
        self.assertNotEqual(box.pid, before, "the question is not the new copy's")
        # Placed on the screen the page sized, in its middle.
        width, height = run.screen_size()
        left, top, right, bottom = box.rect
        self.assertLessEqual(abs((left + right) // 2 - width // 2), 2, box.rect)
        self.assert_page_shows(page, run, (left, top, right - left, bottom - top), "the question")
        self.click_child(page, box, lambda c: c["class"].lower() == "button" and "Yes" in c["text"])
        again = self.wait_fills(page, run, "Nubrel filling the page again")
        self.assertEqual(again, client)
        self.assert_snapshot_black(want)
        self.assert_page_shows(page, run, client, "the drawing given back")
        self.assertEqual(run.err[-1:], ["Nubrel ended unexpectedly (killed by signal KILL): "
                                        "starting it again."])
        self.assert_wine_said_nothing(run)
        # Its own exit ends run.sh, with 0.
        self.exit_through_the_file_menu(page, run, again, folder)

    def test_a_dead_wine_server_ends_its_processes_and_nubrel_starts_again(self):
        run, page, client = self.start_filled()
        want = self.draw_line(page, run, client)
        folder = run.folder()
        old = run.wine_pids()
        servers, killed = run.wine_servers(), run.nubrel_pids()
        self.assertEqual(len(servers), 1, servers)
        self.assertEqual(len(killed), 1, killed)
        # The whole session's death, as the OOM killer gives it: what the server served
        # stays blocked, Nubrel's window and all, or ends by itself with 0 as after an exit.
        os.kill(servers[0], signal.SIGKILL)
        said = "Nubrel ended unexpectedly (its Wine server died): starting it again."
        h.wait_until(lambda: said in run.err, 30, interval=0.1,
                     what=f"{said!r} on stderr, which has {run.err}")
        h.wait_until(lambda: not [pid for pid in old if b.running(pid)], 10,
                     what=f"the old Wine processes to end: "
                          f"{[(p, b.cmdline(p)[:1]) for p in old if b.running(p)]}")
        self.assertFalse(b.running(killed[0]), "the old nubrel.exe runs")
        # A new copy in the page, under a fresh server: its question about the drawing,
        # or its window where nothing of the drawing outlived the server. Told by its
        # Unix process id: a fresh server and display connection may give it the old
        # copy's Windows and X ids.
        seen = []

        def new_copy():
            pids = run.nubrel_pids()
            seen[:] = [(w, b.x_pid(run, w.xid)) for w in run.windows() if w.visible
                       and (w.title == "Nubrel" or w.cls == h.DIALOG_CLASS)]
            return next((w for w, pid in seen if pid in pids), None)
        try:
            win = h.wait_until(new_copy, 30, interval=0.3, what="Nubrel started again")
        except h.Timeout:
            self.fail(f"no window of a new nubrel.exe ({run.nubrel_pids()}): {seen}")
        h.wait_until(lambda: b.x_viewable(run, win.xid), 10, what="the new copy's window mapped")
        self.assert_page_shows(page, run, b.x_geometry(run, win.xid), "the new copy")
        servers = run.wine_servers()
        self.assertEqual(len(servers), 1, servers)
        self.assertNotIn(servers[0], old, "no fresh server")
        # Given back as after a crash. The question needs a restore record that outlives
        # the server: the registry's changes reach the disk only every 30 s.
        box = self.wait_box(run, RESTORE_QUESTION)
        self.click_child(page, box, lambda c: c["class"].lower() == "button" and "Yes" in c["text"])
        again = self.wait_fills(page, run, "Nubrel filling the page again")
        self.assertEqual(again, client)
        self.assert_snapshot_black(want)
        self.assert_page_shows(page, run, client, "the drawing given back")
        self.assertEqual(run.err[-1:], [said])
        self.assert_wine_said_nothing(run)
        self.exit_through_the_file_menu(page, run, again, folder)

    def test_a_question_shown_before_the_page_sizes_the_screen_moves_to_its_middle(self):
        first = self.start()
        page = self.open(first.address(), window=(1000, 700))
        self.page_shows_nubrel(page, first)
        self.draw_line(page, first, self.wait_fills(page, first, "Nubrel filling the page"))
        page.close()
        # Killed, then asked about its drawing again, and the run ended with the question
        # unanswered: the next start asks it.
        for pid in first.nubrel_pids():
            os.kill(pid, signal.SIGKILL)
        self.wait_box(first, RESTORE_QUESTION)
        first.ctrl_c()
        self.assertEqual(first.wait(60), 130, first.err[-5:])
        run = self.start()
        url = run.address()

        def middle(rect):
            left, top, right, bottom = rect
            return (left + right) // 2, (top + bottom) // 2
        box = self.wait_box(run, RESTORE_QUESTION)
        width, height = run.screen_size()
        self.assertEqual((width, height), (1280, 800))
        self.assertLessEqual(abs(middle(box.rect)[0] - width // 2), 2, box.rect)
        page = self.open(url, window=(1000, 700))
        page.wait_screen()

        def centred():
            screen = run.screen_size()
            now = next((w for w in run.windows() if w.hwnd == box.hwnd), None)
            return (screen != (1280, 800) and now and
                    abs(middle(now.rect)[0] - screen[0] // 2) <= 2 and
                    abs(middle(now.rect)[1] - middle(box.rect)[1] + (800 - screen[1]) // 2) <= 2)
        h.wait_until(centred, 15, interval=0.3, what="the question in the middle of the page")
        self.assert_page_shows(page, run, b.x_geometry(run, box.xid), "the question")
        # Taken back, and Nubrel closed as a user does: the next test finds no drawing left.
        box = next(w for w in run.windows() if w.hwnd == box.hwnd)
        self.click_child(page, box, lambda c: c["class"].lower() == "button" and "Yes" in c["text"])
        client = self.wait_fills(page, run, "Nubrel filling the page with the drawing given back")
        self.exit_through_the_file_menu(page, run, client, run.folder())

    def test_three_deaths_within_a_minute_end_run_sh_with_one_line(self):
        run = self.start()
        page = self.open(run.address(), window=(1000, 700))
        self.page_shows_nubrel(page, run)
        killed, copies = [], set()  # Unix process ids; Windows' of the copies seen
        for death in range(3):
            # A window of a new copy: its main window, or the question about the drawing.
            win = h.wait_until(lambda: next((w for w in run.windows() if w.visible
                                             and w.pid not in copies
                                             and (w.title == "Nubrel" or w.cls == h.DIALOG_CLASS)),
                                            None),
                               30, interval=0.3, what=f"Nubrel started again after {death} deaths")
            copies.add(win.pid)
            pids = h.wait_until(lambda: [p for p in run.nubrel_pids() if p not in killed], 10,
                                what="its process")
            self.assertEqual(len(pids), 1, pids)
            os.kill(pids[0], signal.SIGKILL)
            killed.append(pids[0])
        self.assertEqual(run.wait(60), 1, run.err[-5:])
        self.assertEqual(run.err[-3:], [
            "Nubrel ended unexpectedly (killed by signal KILL): starting it again.",
            "Nubrel ended unexpectedly (killed by signal KILL): starting it again.",
            "Nubrel ended unexpectedly three times within a minute (killed by signal KILL): "
            "run.sh stops."])
        h.wait_until(lambda: not run.processes(), 5, what=f"the run's processes to end: "
                                                          f"{run.processes()}")


class EndsCase(PageCase):
    """A run with three strokes drawn, ended in some way, and the next run that gives
    them back."""

    WINDOW = (1000, 700)

    def start_with_three_strokes(self, **start):
        """A run, its page, and three strokes drawn there: (run, page, each one's pixels)."""
        run = self.start(**start)
        page = self.open(run.address(), window=self.WINDOW)
        self.page_shows_nubrel(page, run)
        client = self.wait_fills(page, run, "Nubrel filling the page")
        lines = [self.draw_line(page, run, client)]
        for y in (200, 250):
            lines.append(self.draw_line(page, run, client, y, before=set().union(*lines)))
        return run, page, lines

    def assert_given_back(self, lines, **start):
        """The next run asks about the drawing, Yes gives all of it back, and Ctrl+Z takes
        the last stroke off: it came back with its steps. File > Exit ends that run."""
        run = self.start(**start)
        page = self.open(run.address(), window=self.WINDOW)
        page.wait_screen()
        box = self.wait_box(run, RESTORE_QUESTION)
        self.click_child(page, box, lambda c: c["class"].lower() == "button" and "Yes" in c["text"])
        client = self.wait_fills(page, run, "Nubrel filling the page with the drawing given back")
        self.assert_snapshot_black(set().union(*lines))
        page.keys("ctrl+z")
        self.assert_snapshot_black(set().union(*lines[:2]))
        self.exit_through_the_file_menu(page, run, client, run.folder())


class SessionEnds(EndsCase):
    """Ctrl+C, SIGTERM and SIGHUP end Nubrel's session as a log-off does: run.sh stops
    everything it started, and Nubrel's files stay for the next run."""

    def test_each_end_keeps_the_drawing_for_the_next_run(self):
        cases = [
            ("Ctrl+C", lambda run: run.ctrl_c(), 130, {}),
            ("SIGTERM, as a container's stop", lambda run: os.kill(run.proc.pid, signal.SIGTERM),
             130, {}),
            ("SIGHUP, as a closed terminal", lambda run: os.kill(run.proc.pid, signal.SIGHUP),
             129, {}),
            # As on a machine too busy for Wine to end the session in time.
            ("SIGTERM, Wine's end of the session cut short",
             lambda run: os.kill(run.proc.pid, signal.SIGTERM), 130, {"NUBREL_END_WAIT": "0.01"}),
        ]
        for name, end, code, env in cases:
            with self.subTest(name):
                run, page, lines = self.start_with_three_strokes(**env)
                folder = run.folder()
                end(run)
                self.assertEqual(run.wait(60), code, run.err[-5:])
                self.assert_all_stopped(run, self.port, folder, closed=False)
                self.assertTrue(os.path.exists(SNAPSHOT), "Nubrel removed its working copy")
                page.close()
                self.assert_given_back(lines)


class KilledOutright(EndsCase):
    """A run.sh killed outright (SIGKILL to its process group) takes what it started
    with it, and the next run removes the folder it left and offers the drawing."""

    def plant(self, tmp, name, lock):
        """A folder in tmp, as a run's would be, with lock (bytes) in its file "lock" when
        given: the folder's path."""
        path = os.path.join(tmp, name)
        os.mkdir(path, 0o700)
        if lock is not None:
            with open(os.path.join(path, "lock"), "wb") as f:
                f.write(lock)
        return path

    def test_the_next_run_removes_its_folder_and_offers_the_drawing(self):
        run, page, lines = self.start_with_three_strokes()
        folder, tmp = run.folder(), self.tmp
        os.killpg(run.proc.pid, signal.SIGKILL)
        self.assertEqual(run.wait(60), -signal.SIGKILL)
        h.wait_until(lambda: not run.processes(), 30,
                     what=f"what the killed run started to end: "
                          f"{[(p, b.cmdline(p)[:1]) for p in run.processes()]}")
        self.assertTrue(os.path.exists(folder), "nothing left to remove: the case tests nothing")
        page.close()
        # What the next run must leave: a live run's folder, one that names no run that
        # held its lock (one being made), and another program's.
        held = self.plant(tmp, "nubrel-run.Live00", b"1\n")
        holder = open(os.path.join(held, "lock"), "rb")
        self.addCleanup(holder.close)
        fcntl.flock(holder, fcntl.LOCK_EX)
        kept = [held, self.plant(tmp, "nubrel-run.New000", b""),
                self.plant(tmp, "nubrel-run.Bare00", None),
                self.plant(tmp, "other-run.Dead00", b"1\n")]
        self.assert_given_back(lines, tmp=tmp)
        self.assertFalse(os.path.exists(folder), f"the next run left {folder}")
        self.assertEqual([path for path in kept if not os.path.isdir(path)], [],
                         "the next run removed folders not of a dead run")


# Counts the page's requests for a screen size (noVNC's message, wrapped in the
# page's own module of it) in window.nubrelSizeRequests.
SIZE_REQUESTS_HOOK = """
const done = arguments[arguments.length - 1];
import('./core/rfb.js').then(({default: RFB}) => {
    const send = RFB.messages.setDesktopSize;
    window.nubrelSizeRequests = 0;
    RFB.messages.setDesktopSize = function () {
        window.nubrelSizeRequests++;
        return send.apply(this, arguments);
    };
    done(null);
}, (e) => done(String(e)));
"""


class PageInUse(PageCase):
    """The page never hides what the user needs: the links bar gives the keys back
    to the screen when closed, a reloaded page shows only addresses asked for after
    it loaded, and of two pages the one in use gets the screen's size back. And a
    drag's recording (page_input) tells a release in its middle where there is one."""

    start_filled = AppWindow.start_filled

    def ask_to_open(self, run, address):
        """An address added as run.sh's stand-in for the host's browser adds it."""
        token = ADDRESS.fullmatch(run.address()).group(3)
        with open(os.path.join(run.folder(), "web", f"opened-{token}.txt"), "a") as f:
            f.write(address + "\n")

    def shown_link(self, page):
        return page.driver.execute_script("""
            const bar = document.getElementById('nubrel_links');
            const a = document.getElementById('nubrel_link');
            return bar && !bar.hidden && a ? a.href : null;""")

    def wait_link(self, page, address):
        h.wait_until(lambda: self.shown_link(page) == address, 10, interval=0.1,
                     what=f"{address} in the page, which shows {self.shown_link(page)}")

    def test_closing_the_links_bar_gives_the_keys_back_to_the_screen(self):
        run, page, (cx, cy, cw, ch) = self.start_filled()
        page.click(cx + cw - 40, cy + ch - 40)  # focus, with no tool chosen: draws nothing
        self.ask_to_open(run, "https://example.org/one")
        self.wait_link(page, "https://example.org/one")
        page.driver.find_element("id", "nubrel_links_close").click()
        self.assertIsNone(self.shown_link(page), "the bar stayed")
        self.assertTrue(page.driver.execute_script(
            "return document.activeElement === document.querySelector('#noVNC_container canvas')"),
            "the focus is not on the screen")
        page.keys("alt+/")
        self.wait_box(run, "Nubrel, v0.")
        page.shot("keys-after-the-bar")

    def test_a_reloaded_page_shows_only_addresses_asked_for_after_it_loaded(self):
        run, page, _ = self.start_filled()
        self.ask_to_open(run, "https://example.org/before")
        self.wait_link(page, "https://example.org/before")
        page.driver.refresh()
        page.wait_screen()
        # Two reads of the file begun: the first, which finds the old address, has ended.
        h.wait_until(lambda: page.driver.execute_script(
            "return performance.getEntriesByType('resource')"
            ".filter((e) => e.name.includes('/opened-')).length") >= 2, 10, interval=0.1,
            what="the reloaded page reading the addresses twice")
        self.assertIsNone(self.shown_link(page), "the reloaded page shows the old address")
        self.ask_to_open(run, "https://example.org/after")
        self.wait_link(page, "https://example.org/after")

    def test_of_two_pages_the_one_in_use_gets_the_screens_size_back(self):
        run, first, _ = self.start_filled((1000, 700))
        second = self.open(run.address(), window=(800, 600))
        second.wait_screen()
        self.wait_fills(second, run, "Nubrel filling the second page")
        for page in (first, second):
            self.assertIsNone(page.driver.execute_async_script(SIZE_REQUESTS_HOOK))

        def asked(page):
            return page.driver.execute_script("return window.nubrelSizeRequests")
        # A page not in use asks for nothing, whatever the screen does around it: a
        # late request of its own would take the screen from the page in use.
        quiet = {first: 0, second: 0}  # each page's count when it was last left
        # Each in turn clicked in its middle: on Nubrel's canvas, with no tool chosen.
        for name, page, other in (("first", first, second), ("second", second, first),
                                  ("first again", first, second)):
            with self.subTest(name):
                self.assertEqual(asked(page), quiet[page],
                                 f"the {name} page asked for its size while not in use")
                if self.fills(page, run):
                    self.fail(f"the {name} page fills before it is used")
                quiet[other] = asked(other)
                width, height = page.viewport()
                builder = b.ActionBuilder(page.driver)
                builder.pointer_action.move_to_location(width // 2, height // 2).click()
                builder.perform()
                self.wait_fills(page, run, f"Nubrel filling the {name} page once clicked")
                page.shot(f"in-use-{name.replace(' ', '-')}")
        self.assertEqual(asked(second), quiet[second],
                         "the second page asked for its size while not in use")

    def test_a_release_in_the_middle_of_a_drag_is_recorded_at_the_page_and_the_x_server(self):
        run, page, (cx, cy, cw, ch) = self.start_filled()
        page.click(cx + cw - 40, cy + ch - 40)
        page.keys("b")
        points = [(cx + 100 + 10 * i, cy + 150) for i in range(21)]
        whole = pi.RecordedDrag(page, run, points)
        self.assertEqual(whole.mid_drag(), (0, 0), (whole.page_masks, whole.x_events))
        self.assertIn("the program", whole.why_missing())

        # A drag let go of and pressed again half-way, paused between events as
        # Page.drag is, so that each one arrives.
        def released_half_way(points):
            pointer = (builder := b.ActionBuilder(page.driver)).pointer_action
            pointer.move_to_location(*page.to_page(*points[0])).pause(0.02).pointer_down()
            for i, point in enumerate(points[1:], 1):
                pointer.pause(0.02).move_to_location(*page.to_page(*point))
                if i == len(points) // 2:
                    pointer.pause(0.02).pointer_up().pause(0.02).pointer_down()
            pointer.pause(0.02).pointer_up()
            builder.perform()
        broken = pi.RecordedDrag(page, run, [(x, y + 100) for x, y in points], released_half_way)
        self.assertEqual(broken.mid_drag(), (1, 1), (broken.page_masks, broken.x_events))
        self.assertIsNone(broken.why_missing())


class RunOnADisplay(unittest.TestCase):
    """tools/run.sh where $DISPLAY is set: Nubrel on that display, in the test's prefix."""

    def test_a_bare_name_saves_in_documents_and_wine_says_nothing(self):
        # A prefix and home of its own: a Wine server of a prefix serves one display.
        prefix, home = os.path.join(TEMP, "display-prefix"), os.path.join(TEMP, "display-home")
        os.mkdir(home)
        env = dict(os.environ, WINEPREFIX=prefix, HOME=home, WINEDLLOVERRIDES="mscoree,mshtml=")
        env.pop("WINEDEBUG", None)
        subprocess.run(["wineboot", "-i"], env=dict(env, WINEDEBUG="-all"),
                       capture_output=True, timeout=120, check=True)
        self.addCleanup(lambda: subprocess.run(["wineserver", "-k"], env=env, timeout=60))
        proc = subprocess.Popen([b.RUN_SH, PRESET], cwd=b.REPO, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                start_new_session=True)
        self.addCleanup(lambda: proc.poll() is not None or os.killpg(proc.pid, signal.SIGKILL))

        def window(name):
            ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                                 capture_output=True, text=True).stdout.split()
            return ids[0] if ids else None

        def active():
            return subprocess.run(["xdotool", "getactivewindow"], capture_output=True,
                                  text=True).stdout.strip()
        main = h.wait_until(lambda: window("^Nubrel$"), 120, interval=0.3, what="Nubrel's window")
        h.wait_until(lambda: active() == main, 30, interval=0.2, what="Nubrel's window active")
        h.xdo("windowactivate", "--sync", main)
        h.keys("ctrl+s")
        dialog = h.wait_until(lambda: window("^Save As$"), 30, interval=0.3, what="the save dialog")
        h.wait_until(lambda: active() == dialog, 30, interval=0.2, what="the save dialog active")
        h.xdo("windowactivate", "--sync", dialog)
        h.xdo("type", "bare-name")
        h.keys("Return")
        saved = os.path.join(home, "bare-name.bmp")
        h.wait_until(lambda: os.path.exists(saved), 15, what=saved)
        self.assertFalse(os.path.exists(os.path.join(b.REPO, "build", PRESET, "bare-name.bmp")))
        h.xdo("windowactivate", "--sync", main)
        h.keys("alt+F4")
        out, _ = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, out)
        wine = [line for line in out.splitlines() if not re.fullmatch(r"\[ *\d+%\] .*", line)]
        self.assertEqual(wine, [], "lines not of run.sh's own")


class PageInput(PageCase):
    """What the page's pointer does that a desktop's would not show: a release on the
    title bar, and a click on the canvas while a box is open in the middle of it."""

    def filled(self):
        """A run, its page and Nubrel's client area filling it, with no tool chosen."""
        run = self.start()
        page = self.open(run.address(), window=(1000, 700))
        self.page_shows_nubrel(page, run)
        return run, page, self.wait_fills(page, run, "Nubrel filling a 1000x700 page")

    def pointer_step(self, page, step, landed=False):
        """One step of the page's pointer: ("move", x, y) at a remote point, ("down",) or
        ("up",). With landed, a move returns once it has reached the working copy: a move
        still queued when the next comes is merged into it, which would end the stroke
        before the point the test means."""
        before = os.stat(SNAPSHOT).st_mtime_ns
        builder = b.ActionBuilder(page.driver, duration=0)
        if step[0] == "move":
            builder.pointer_action.move_to_location(*page.to_page(*step[1:]))
        elif step[0] == "down":
            builder.pointer_action.pointer_down()
        else:
            builder.pointer_action.pointer_up()
        builder.perform()
        if landed:
            h.wait_until(lambda: os.stat(SNAPSHOT).st_mtime_ns != before, 30, interval=0.02,
                         what=f"the move to {step[1:]} in the working copy")

    def test_a_release_on_the_title_bar_ends_the_stroke_where_it_left(self):
        run, page, client = self.filled()
        cx, cy, _, _ = client
        _, title, _ = self.nubrel(run)
        page.click(cx + 60, cy + 300)  # the keys' focus, with no tool chosen: draws nothing
        page.keys("b")
        y = cy + 100
        self.pointer_step(page, ("move", cx + 100, y))
        self.pointer_step(page, ("down",))
        for x in (cx + 200, cx + 300):
            self.pointer_step(page, ("move", x, y), landed=True)
        self.pointer_step(page, ("move", title[0] + title[2] // 2, title[1] + title[3] // 2))
        self.pointer_step(page, ("up",))
        # Back over the canvas with the button up: the first move ends the stroke.
        self.pointer_step(page, ("move", cx + 400, y + 100), landed=True)
        self.pointer_step(page, ("move", cx + 500, y + 150))
        want = {(x, y - cy) for x in range(100, 300)}
        self.assert_snapshot_black(want)
        # Keys follow the moves: the stroke is one step, and nothing came after it.
        page.keys("ctrl+z")
        self.assert_snapshot_black(set())
        page.keys("ctrl+y")
        self.assert_snapshot_black(want)

    def test_a_box_stays_over_the_canvas_clicked_under_it(self):
        run, page, client = self.filled()
        cx, cy, cw, ch = client
        main = b.nubrel_window(run)
        page.click(cx + 60, cy + ch - 60)
        page.keys("ctrl+e")
        box = self.wait_box(run, "Canvas is empty")
        h.wait_until(lambda: b.x_viewable(run, box.xid), 10, what="the box mapped")
        left, top, right, bottom = box.rect
        self.assertTrue(cx < left and right < cx + cw and cy < top and bottom < cy + ch,
                        f"the box {box.rect} is not over the canvas {client}")
        page.click(cx + 60, cy + ch - 60)
        # The click has arrived once it activates the main window.
        h.wait_until(lambda: any(w.foreground and w.cls != h.DIALOG_CLASS for w in run.windows()),
                     30, interval=0.3, what="the click to activate Nubrel's main window")
        stacking = run.x("xprop", "-root", "_NET_CLIENT_LIST_STACKING").decode()
        order = [int(x, 16) for x in re.findall(r"0x[0-9a-f]+", stacking)]
        self.assertLess(order.index(int(main)), order.index(int(box.xid)),
                        f"the main window is above the box: {stacking}")
        box_rect = (left, top, right - left, bottom - top)
        shown = page.shot("box-over-canvas").crop(*page.page_rect(box_rect))
        if share(shown, is_white) > 0.5:
            page.shot("box-hidden")
            self.fail("the page shows the canvas where the box is")
        # The user sees it, and a click on it gives it the keyboard back.
        page.click((left + right) // 2, top + 10)
        page.keys(b.Keys.ENTER)
        h.wait_until(lambda: not any(w.hwnd == box.hwnd for w in run.windows()), 30,
                     interval=0.3, what="Enter to close the box")


if __name__ == "__main__":
    h.main()
