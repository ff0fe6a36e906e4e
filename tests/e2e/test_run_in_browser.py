"""tools/run.sh on a machine without a display: the address it prints opens, in a
real browser (headless Chromium through WebDriver), a page that shows Nubrel and
drives it with the browser's pointer and keys; only 127.0.0.1 listens, the
password stays off command lines, and everything the script started is gone
when it ends, by File > Exit or by Ctrl+C. Errors end with one line."""
import browser as b  # first: it may restart this file under the system Python

import contextlib
import os
import re
import shutil
import socket
import stat
import subprocess
import tempfile
import unittest

import harness as h

ADDRESS = re.compile(r"http://127\.0\.0\.1:(\d+)/vnc\.html\?autoconnect=1&resize=scale"
                     r"&password=([A-Za-z0-9]{8})")
LOOPBACK = "0100007F"  # 127.0.0.1 as /proc/net/tcp writes it

PRESET = None
TEMP = None
PREFIX = None


def setUpModule():
    global PRESET, TEMP, PREFIX
    # run.sh builds and runs build/<preset>/nubrel.exe of this tree: that preset is
    # the one whose exe the test was given.
    PRESET = os.path.basename(os.path.dirname(h.EXE))
    own = os.path.join(b.REPO, "build", PRESET, "nubrel.exe")
    if not (os.path.exists(own) and os.path.samefile(own, h.EXE)):
        raise RuntimeError(f"run.sh runs build/x64 or build/x86 of {b.REPO}, not {h.EXE}")
    TEMP = tempfile.mkdtemp(prefix="nubrel-webpage-")
    # A prefix of the test's own, never the user's ~/.wine; the first run makes it.
    PREFIX = os.path.join(TEMP, "prefix")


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
    """Something else listening on 127.0.0.1:port (if the bind fails, something is)."""
    s = socket.socket()
    try:
        with contextlib.suppress(OSError):
            s.bind(("127.0.0.1", port))
            s.listen()
        yield
    finally:
        s.close()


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

    def open(self, url):
        page = b.Page(url)
        self.addCleanup(page.close)
        return page

    def nubrel(self, run):
        """Nubrel's window on the private display, as rects (x, y, w, h) of that
        screen: its client area (the snapshot file's size, below the menu bar),
        the title bar and the whole frame (the window manager's, around it)."""
        xid = h.wait_until(lambda: b.nubrel_window(run), 30, what="Nubrel's window")
        h.wait_until(lambda: b.x_viewable(run, xid), what="Nubrel's window mapped")
        snapshot = os.path.join(PREFIX, "drive_c", "NUBTEMP", "temp.bmp")
        image = h.wait_until(lambda: os.path.exists(snapshot) and h.read_bmp(snapshot),
                             10, what="the first snapshot")
        x, y, w, hh = b.x_geometry(run, xid)  # the X window starts at the menu bar
        client = (x, y + hh - image.height, image.width, image.height)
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

    def run_folder(self, run):
        """run.sh's own folder, from the password file x11vnc was given."""
        args = run.vnc_args()
        return os.path.dirname(args[args.index("-passwdfile") + 1])

    # ------------------------------------------------------------ tests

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
        snapshot = os.path.join(PREFIX, "drive_c", "NUBTEMP", "temp.bmp")

        def black():
            image = h.read_bmp(snapshot)
            return {(x, y) for y in range(image.height) for x in range(image.width)
                    if image.pixel(x, y) == 0}
        try:
            h.wait_until(lambda: black() == want, 5, interval=0.1, what="the line in the snapshot")
        except h.Timeout:
            got = black()
            self.fail(f"snapshot: {len(got)} black pixels, {len(got - want)} off the line, "
                      f"{len(want - got)} of it missing")

        # The page scales the screen: the 1-pixel line shows grey, not black.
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
        folder = self.run_folder(run)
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
        folder = self.run_folder(run)
        passwd = os.path.join(folder, "passwd")
        self.assertEqual(stat.S_IMODE(os.stat(passwd).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        with open(passwd) as f:
            self.assertEqual(f.readline().strip(), password)
        shown = [pid for pid in b.all_pids() if password in " ".join(b.cmdline(pid))]
        self.assertEqual(shown, [], "the password is on a command line")

        listening = b.listening_sockets()
        mine = {}
        for pid in run.processes():
            for inode in b.socket_inodes(pid) & set(listening):
                mine[listening[inode]] = b.cmdline(pid)[:2]
        self.assertTrue(mine, "run.sh's servers listen on nothing")
        self.assertIn((LOOPBACK, self.port), mine, "the page is not served on the port")
        self.assertGreaterEqual(len(mine), 2, f"no VNC listener: {mine}")
        beyond = {k: v for k, v in mine.items() if k[0] != LOOPBACK}
        self.assertEqual(beyond, {}, "listening beyond 127.0.0.1")

    def test_a_taken_port_gives_the_next_and_ctrl_c_stops_everything(self):
        port = free_port_pair()
        with held_port(port):
            run = self.start(port)
            url = run.address()
            self.assertEqual(int(ADDRESS.fullmatch(url).group(1)), port + 1)
            self.assertIn(f"Port {port} is taken: using {port + 1}.", run.err)
            page = self.open(url)
            self.page_shows_nubrel(page, run)
            folder = self.run_folder(run)
            page.close()
            run.ctrl_c()
            self.assertEqual(run.wait(60), 130, run.err[-5:])
            self.assert_all_stopped(run, port + 1, folder)
            self.assertTrue(b.port_listened(port), "run.sh disturbed the port it found taken")

    def test_errors_end_with_one_clear_line_and_leave_nothing(self):
        # A PATH of everything in /usr/bin but x11vnc: a package gone missing.
        bare = tempfile.mkdtemp(dir=TEMP, prefix="path-")
        for name in os.listdir("/usr/bin"):
            if name != "x11vnc":
                os.symlink(os.path.join("/usr/bin", name), os.path.join(bare, name))
        cases = [
            ("no free port", dict(port=65535),
             r"No free port from 65535 to 65535: set NUBREL_PORT to another one\."),
            ("Xvfb fails", dict(NUBREL_SCREEN="bogus"),
             r"Xvfb could not start a bogus screen: Invalid screen configuration bogusx24 .*\."),
            ("port not a number", dict(port="http"),
             r"NUBREL_PORT is 'http': it must be a port number from 1 to 65535\."),
            ("x11vnc missing", dict(PATH=bare),
             r"x11vnc is missing: run tools/install-deps.sh as root\."),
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
