"""tools/run.sh on a machine without a display: the address it prints opens, in a
real browser (headless Chromium through WebDriver), a page that shows Nubrel
maximised on a screen of the browser window's size, following it, and drives it
with the browser's pointer and keys; only 127.0.0.1 listens, the password stays
off command lines, the display refuses clients without its cookie, and everything
the script started is gone when it ends, by File > Exit or by Ctrl+C. Errors end
with one line."""
import browser as b  # first: it may restart this file under the system Python

import contextlib
import os
import re
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import unittest

import harness as h

ADDRESS = re.compile(r"http://127\.0\.0\.1:(\d+)/vnc\.html\?autoconnect=1&resize=remote"
                     r"&password=([A-Za-z0-9]{8})")
LOOPBACK = "0100007F"  # 127.0.0.1 as /proc/net/tcp writes it

PRESET = None
TEMP = None
PREFIX = None
SNAPSHOT = None


def setUpModule():
    global PRESET, TEMP, PREFIX, SNAPSHOT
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
    deadline = time.monotonic() + 300
    while True:
        try:
            turn.bind(f"\0nubrel-held-port-{port}")
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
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


def share(image, predicate):
    return image.count(predicate) / (image.width * image.height)


def is_white(r, g, b_):
    return (r, g, b_) == (255, 255, 255)


def darkish(r, g, b_):
    return max(r, g, b_) < 200


# ---------------------------------------------------------------- the test case

class RunWithoutDisplay(unittest.TestCase):

    def start(self, port=None, **env):
        """run.sh with no DISPLAY, its own prefix and temporary folder."""
        self.port = port or free_port_pair()
        self.tmp = tempfile.mkdtemp(dir=TEMP, prefix="tmp-")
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
        h.wait_until(lambda: b.x_viewable(run, xid), what="Nubrel's window mapped")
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
        client, title, frame = self.nubrel(run)
        self.assert_page_shows(page, run, title, "the title bar")
        self.assert_page_shows(page, run, frame, "the window")
        canvas = page.shot().crop(*page.page_rect(client))
        self.assertGreater(share(canvas, is_white), 0.99, "the canvas is not white in the page")
        return client

    def assert_all_stopped(self, run, port, workdir):
        """Nothing run.sh started is left, its port is free, its folder is gone,
        and Nubrel removed its own working folder (it closed, not killed)."""
        h.wait_until(lambda: not run.processes(), 3,
                     what=f"the processes run.sh started to end: {run.processes()}")
        self.assertFalse(b.port_listened(port), f"something still listens on {port}")
        self.assertTrue(bindable(port), f"port {port} cannot be bound again")
        self.assertFalse(os.path.exists(workdir), f"run.sh left {workdir}")
        self.assertFalse(os.path.exists(os.path.join(PREFIX, "drive_c", "NUBTEMP")))

    def assert_snapshot_black(self, want):
        """The snapshot's black pixels are exactly want, in client coordinates."""
        def black():
            image = h.read_bmp(SNAPSHOT)
            return {(x, y) for y in range(image.height) for x in range(image.width)
                    if image.pixel(x, y) == 0}
        try:
            h.wait_until(lambda: black() == want, 5, interval=0.1, what="the line in the snapshot")
        except h.Timeout:
            got = black()
            self.fail(f"snapshot: {len(got)} black pixels, {len(got - want)} off the line, "
                      f"{len(want - got)} of it missing")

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
        self.assertTrue(b.x_screen(run).crop(x, y, w, hh) == image,
                        "the snapshot differs from the screen")

    # ------------------------------------------------------------ tests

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
        cx, cy, _, _ = self.page_shows_nubrel(page, run)
        folder = run.folder()
        before = set(b.x_windows(run))
        page.click(cx + 16, cy - 10)  # File, on the menu bar
        popup = h.wait_until(lambda: next((g for k, g in b.x_windows(run).items()
                                           if k not in before and g[2] > 20 and g[3] > 20), None),
                             what="the File menu")
        x, y, w, hh = popup
        page.click(x + w // 2, y + hh * 3 // 4)  # Save, then Exit: the second of two rows
        self.assertEqual(run.wait(60), 0, run.err[-5:])
        self.assert_all_stopped(run, self.port, folder)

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
            h.wait_until(lambda: said in run.err, what=f"{said!r} on stderr, which has {run.err}")
            page = self.open(url)
            self.page_shows_nubrel(page, run)
            folder = run.folder()
            page.close()
            run.ctrl_c()
            self.assertEqual(run.wait(60), 130, run.err[-5:])
            self.assert_all_stopped(run, port + 1, folder)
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


if __name__ == "__main__":
    h.main()
