"""The About box, driven with real keys and clicks: the ways in and out, what it
shows, its theme colour read at each opening, its links, and the canvas after it."""
import contextlib
import ctypes
import os
import re
import shutil
import subprocess
import tempfile

import harness as h
from harness import SNAPSHOT, WINDOW_COLOUR

ABOUT_TITLE = "About Nubrel"
ABOUT_TEXT = "Nubrel, v0. By Corvanta."
SITE_ID, PROFILE_ID = 500, 501
DARK, LIGHT = 0x202020, 0xFFFFFF
LABEL_FONT = ("Segoe UI", 9, 400)  # the dialog template's font: face, points, weight
THEME_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize"
BROWSER_KEY = r"HKCU\Software\Wine\WineBrowser"

BROWSER_DIR = tempfile.mkdtemp(prefix="nubrel-browser-")
BROWSER_LOG = os.path.join(BROWSER_DIR, "opened.log")
BROWSER = os.path.join(BROWSER_DIR, "browser.sh")


# ---------------------------------------------------------------- the prefix

def reg(*args):
    done = subprocess.run(["wine", "reg", *args], capture_output=True, text=True, timeout=30)
    return done.returncode


def set_theme(value):
    """AppsUseLightTheme as a REG_DWORD, or removed when value is None."""
    if value is None:
        reg("delete", THEME_KEY, "/v", "AppsUseLightTheme", "/f")  # fails harmlessly when absent
    else:
        if reg("add", THEME_KEY, "/v", "AppsUseLightTheme", "/t", "REG_DWORD", "/d", str(value),
               "/f") != 0:
            raise RuntimeError(f"could not set AppsUseLightTheme to {value}")


def configured_links():
    """The two addresses the build was configured with, from its generated links.h."""
    path = os.path.join(os.path.dirname(h.EXE), "generated", "links.h")
    with open(path) as f:
        text = f.read()
    found = dict(re.findall(r'#define (NUBREL_\w+_URL) L"([^"]*)"', text))
    return found["NUBREL_SITE_URL"], found["NUBREL_PROFILE_URL"]


def setUpModule():
    with open(BROWSER, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{BROWSER_LOG}"\n')
    os.chmod(BROWSER, 0o755)
    if reg("add", BROWSER_KEY, "/v", "Browsers", "/t", "REG_SZ", "/d", BROWSER, "/f") != 0:
        raise RuntimeError("could not register the stand-in browser")


def tearDownModule():
    reg("delete", BROWSER_KEY, "/v", "Browsers", "/f")
    set_theme(None)
    shutil.rmtree(BROWSER_DIR, ignore_errors=True)


def browser_running():
    """Whether a winebrowser, or the stand-in browser it runs, is still going."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        with contextlib.suppress(OSError), open(f"/proc/{pid}/cmdline", "rb") as f:
            line = f.read()
            if b"winebrowser" in line or os.fsencode(BROWSER) in line:
                return True
    return False


def opened():
    """Addresses the stand-in browser was given, in order."""
    try:
        with open(BROWSER_LOG) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


# ---------------------------------------------------------------- the X pointer

class _CursorImage(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort),
                ("height", ctypes.c_ushort), ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                ("cursor_serial", ctypes.c_ulong), ("pixels", ctypes.POINTER(ctypes.c_ulong)),
                ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]


def pointer_shape():
    """The pointer image X shows now, (w, h, hot x, hot y, ARGB pixels), or None
    without XFixes. Cursor handles can't be compared across Wine processes."""
    try:
        x11, xfixes = ctypes.CDLL("libX11.so.6"), ctypes.CDLL("libXfixes.so.3")
    except OSError:
        return None
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XFree.argtypes = [ctypes.c_void_p]
    xfixes.XFixesGetCursorImage.restype = ctypes.POINTER(_CursorImage)
    xfixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        return None
    try:
        found = xfixes.XFixesGetCursorImage(display)
        if not found:
            return None
        img = found.contents
        shape = (img.width, img.height, img.xhot, img.yhot,
                 tuple(img.pixels[i] & 0xFFFFFFFF for i in range(img.width * img.height)))
        x11.XFree(found)
        return shape
    finally:
        x11.XCloseDisplay(display)


# ---------------------------------------------------------------- the box

def link_label(child):
    return re.sub(r"<[^>]*>", "", child["text"])


def child(box, control_id):
    return next(c for c in box.children if c["id"] == control_id)


def label_child(box):
    return next(c for c in box.children
                if c["class"].lower() == "static" and not c.get("ss_icon"))


def text_width(text):
    """The width of text in the template's font, measured by the probe in the same prefix."""
    return h.probe("extent", *LABEL_FONT, text)[0]["cx"]


def channels(colour):
    return colour >> 16, (colour >> 8) & 0xFF, colour & 0xFF


def far_from(colour, limit=64):
    """A pixel test: some channel differs from colour by more than limit."""
    parts = channels(colour)
    return lambda r, g, b: max(abs(r - parts[0]), abs(g - parts[1]), abs(b - parts[2])) > limit


def box_frame(box):
    """(x, y, w, h) of the window manager's frame around the box."""
    return h.x_geometry(h.x_parent(box.xid))


def box_close_button(box):
    fx, fy, fw, _ = box_frame(box)  # openbox: the last button at the right
    return fx + fw - 11, fy + 10


def box_client(box):
    """The box's client area from a fresh screenshot, and the controls' rects
    moved from the screen's coordinates into the crop's."""
    shot = h.screenshot("about")
    (x, y), (w, hh) = box.origin, box.client
    image = shot.crop(x, y, w, hh)
    rects = [(l - x, t - y, r - x, b - y) for l, t, r, b in (c["rect"] for c in box.children)]
    return image, rects


def background_colours(box, margin=4):
    """Colours of the box's client area outside every control (grown by margin)."""
    image, rects = box_client(box)
    seen = {}
    for py in range(0, image.height, 2):
        for px in range(0, image.width, 2):
            if any(l - margin <= px < r + margin and t - margin <= py < b + margin
                   for l, t, r, b in rects):
                continue
            c = image.pixel(px, py)
            seen[c] = seen.get(c, 0) + 1
    return seen


def icon_frames(size, background):
    """The program icon's frames of that size, flattened on the background."""
    ico = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "res", "nubrel.ico")
    listing = subprocess.run(["identify", "-format", "%p %w %h\n", ico], capture_output=True,
                             text=True, check=True).stdout.split("\n")
    frames = []
    for line in filter(None, listing):
        index, w, hh = map(int, line.split())
        if (w, hh) == (size, size):
            raw = subprocess.run([h.CONVERT, f"{ico}[{index}]", "-background",
                                  f"#{background:06X}", "-flatten", "-depth", "8", "rgb:-"],
                                 capture_output=True, check=True).stdout
            frames.append(h.Image(size, size, raw))
    return frames


def worst_channel_gap(a, b):
    """The largest difference of one colour channel between two same-size images, and
    how many pixels differ by more than 16."""
    gaps = [abs(x - y) for x, y in zip(a.rgb, b.rgb)]
    far = sum(1 for i in range(0, len(gaps), 3) if max(gaps[i:i + 3]) > 16)
    return max(gaps), far


# ---------------------------------------------------------------- the case

class AboutCase(h.TestCase):
    """self.app is the running copy; step() is one subTest after which nothing is
    left up, so one failure does not spoil the steps after it."""

    def setUp(self):
        super().setUp()
        set_theme(None)
        self.addCleanup(set_theme, None)

    def start(self):
        self.app = self.launch()
        return self.app

    @contextlib.contextmanager
    def step(self, **params):
        with self.subTest(**params):
            try:
                yield self.app
            finally:
                self.app = self.recover(self.app)

    def recover(self, app):
        """The same copy with no box up, or a fresh copy when its boxes won't close."""
        for key in ("Escape", "Return"):
            if not app.running or not app.boxes():
                break
            with contextlib.suppress(Exception):
                h.activate(app.boxes()[0])
                h.keys(key)
                h.wait_until(lambda: not app.boxes(), timeout=1)
        with contextlib.suppress(Exception):
            if app.running and not app.boxes() and app.main_window().enabled:
                return app
        app.kill()
        h.clean_workdir()
        return self.launch()

    def about_boxes(self, app):
        return [b for b in app.boxes() if b.title == ABOUT_TITLE]

    def open_about(self, app, how="alt-slash"):
        app.activate()
        if how == "menu":
            popup = app.open_menu_by_click(1)
            left, top, right, bottom = popup.rect
            h.click_screen((left + right) // 2, (top + bottom) // 2)  # its only item
        elif how == "alt-slash":
            h.alt_key("slash")
        elif how == "alt-question":
            h.alt_key("question")
        else:
            raise ValueError(how)
        box = h.wait_until(lambda: (self.about_boxes(app) or [None])[0], what=f"About by {how}")
        h.wait_until(lambda: h.x_viewable(box.xid), what="the About box mapped")
        h.probe("sync", box.hwnd, "painted")  # its first paint
        return box

    def close_about(self, box, how):
        h.activate(box)
        if how == "escape":
            h.keys("Escape")
        elif how == "enter":
            h.keys("Return")
        elif how == "ok-click":
            l, t, r, b = child(box, 1)["rect"]
            h.click_screen((l + r) // 2, (t + b) // 2)
        elif how == "close-button":
            h.click_screen(*box_close_button(box))
        else:
            raise ValueError(how)
        h.wait_until(lambda: all(w.hwnd != box.hwnd for w in h.windows()),
                     what=f"the About box closed by {how}")

    def assert_modal(self, app, box):
        self.assertEqual(app.hwnd, box.owner, "the box is not owned by the main window")
        self.assertFalse(app.main_window().enabled, "main window enabled under the About box")
        self.assertTrue(box.enabled)

    def assert_background(self, box, colour, what=""):
        seen = background_colours(box)
        self.assertGreater(sum(seen.values()), 500, "too little background to look at")
        self.assertEqual({colour}, set(seen),
                         f"{what}: background is not #{colour:06X} (counts {seen})")

    def assert_canvas_white(self, app):
        self.assertEqual({WINDOW_COLOUR}, app.screenshot("canvas").colours(),
                         "the canvas is not the window colour")


class Opening(AboutCase):

    def test_each_way_opens_the_same_modal_box(self):
        self.start()
        for how in ("menu", "alt-slash", "alt-question"):
            with self.step(how=how) as app:
                box = self.open_about(app, how)
                self.assertEqual(h.DIALOG_CLASS, box.cls)
                self.assertEqual([box.hwnd], [b.hwnd for b in app.boxes()])
                # The icon static's text is its resource ordinal (0xFFFF, id), not words.
                self.assertEqual([ABOUT_TEXT], [t for t in box.texts("Static")
                                                if t and t[0] != "\uffff"])
                self.assertEqual(["OK"], box.texts("Button"))
                links = [c for c in box.children if c["class"].lower() == "syslink"]
                self.assertEqual({SITE_ID: "Developer Website", PROFILE_ID: "Her Instagram"},
                                 {c["id"]: link_label(c) for c in links})
                self.assertEqual(1, len(box.icons()), box.children)
                self.assert_modal(app, box)
                self.close_about(box, "escape")
                self.assertTrue(app.main_window().enabled)

    def test_icon_is_the_program_icon(self):
        # In both themes: the icon's transparent parts show each background.
        self.start()
        for theme, bg in ((1, LIGHT), (0, DARK)):
            with self.step(theme=theme) as app:
                set_theme(theme)
                box = self.open_about(app)
                l, t, r, b = box.icons()[0]["rect"]
                self.assertEqual(r - l, b - t, "the icon is not square")
                shown = h.screenshot("icon").crop(l, t, r - l, b - t)
                frames = icon_frames(r - l, bg)
                self.assertTrue(frames, f"nubrel.ico has no {r - l} px frame")
                gap, far = min((worst_channel_gap(shown, f) for f in frames),
                               key=lambda found: found[1])
                # Blending rounds a little; a stock or missing icon is far off everywhere.
                if far > 4:
                    path = shown.save(os.path.join(h.ARTIFACTS, f"icon-shown-{theme}.png"))
                    self.fail(f"{far} pixels differ from nubrel.ico (worst {gap}): {path}")
                self.assertGreater(len(shown.colours()), 8, "a flat square, not an icon")

    def test_main_window_is_deaf_while_open(self):
        self.start()
        tries = {
            "ctrl+e": lambda app: h.keys("ctrl+e"),    # would bring "Canvas is empty"
            "ctrl+s": lambda app: h.keys("ctrl+s"),    # would bring the save dialog
            "alt+/": lambda app: h.alt_key("slash"),   # would bring a second About box
            "alt+f": lambda app: h.alt_key("f"),       # would open the File menu
            "b+drag": lambda app: (h.keys("b"), app.drag([(100 + 6 * i, 300 + i % 5 * 4)
                                                          for i in range(30)])),
        }
        for name, act in tries.items():
            with self.step(keys=name) as app:
                width, height = app.main_window().client
                blank = h.read_file(SNAPSHOT)
                box = self.open_about(app)
                # The user clicks the main window first, as if to give it the keys.
                h.click_screen(*app.to_screen(width - 30, height - 30))
                app.settle()
                act(app)
                app.settle()
                mine = [(w.cls, w.title) for w in app.my_windows() if w.hwnd != app.hwnd]
                self.assertEqual([(h.DIALOG_CLASS, ABOUT_TITLE)], mine)
                self.assertFalse(app.main_window().enabled)
                self.assertEqual(blank, h.read_file(SNAPSHOT), "the canvas changed")
                self.assertEqual(0, h.ink(app.screenshot("deaf")))
                self.close_about(box, "escape")


class Closing(AboutCase):

    def test_each_way_out_gives_the_main_window_back(self):
        self.start()
        for how in ("escape", "close-button", "ok-click", "enter"):
            with self.step(how=how) as app:
                box = self.open_about(app)
                self.close_about(box, how)
                self.assertTrue(app.running)
                self.assertTrue(app.main_window().enabled, "main window still disabled")
                h.wait_until(lambda: app.main_window().foreground, timeout=15,
                             what="the main window active again")
                self.assertEqual([], app.boxes())
                # Keys reach the main window again, without clicking it first,
                # once the window manager has given it the focus back.
                h.wait_until(lambda: h.x_focused(app.xid), timeout=15, what="the X focus on the main window")
                h.keys("ctrl+e")
                empty = app.wait_box()
                self.assertIn("Canvas is empty", empty.texts())
                app.dismiss(empty)


class Theme(AboutCase):

    def test_value_read_at_each_opening(self):
        # One run: the box follows each change, the canvas keeps its start-up colour.
        self.assert_canvas_white(self.start())
        cases = [(None, LIGHT), (0, DARK), (1, LIGHT), (2, DARK), (0xFFFFFFFF, DARK),
                 (None, LIGHT), (0, DARK)]
        for value, colour in cases:
            with self.step(value=value) as app:
                set_theme(value)
                box = self.open_about(app)
                self.assert_background(box, colour, f"AppsUseLightTheme={value}")
                self.close_about(box, "escape")
                self.assert_canvas_white(app)

    def test_dark_at_start_then_light(self):
        set_theme(0)
        app = self.start()
        self.assert_canvas_white(app)
        width, height = app.main_window().client
        self.assertEqual(h.solid_bmp(width, height), h.read_file(SNAPSHOT))
        box = self.open_about(app)
        self.assert_background(box, DARK, "dark at start")
        self.close_about(box, "enter")
        set_theme(1)
        box = self.open_about(app)
        self.assert_background(box, LIGHT, "light after a dark start")
        self.close_about(box, "enter")
        self.assert_canvas_white(app)


class Legibility(AboutCase):
    """The label's and the links' text on the box's own colour, and the whole line shown."""

    def controls(self, box):
        return {"label": label_child(box), "site": child(box, SITE_ID),
                "profile": child(box, PROFILE_ID)}

    def crops(self, box):
        """Each control's rectangle cut from one screenshot of the box."""
        image, _ = box_client(box)
        (x, y) = box.origin
        out = {}
        for name, c in self.controls(box).items():
            l, t, r, b = c["rect"]
            out[name] = image.crop(l - x, t - y, r - l, b - t)
        return out

    def keep(self, image, name):
        return image.save(os.path.join(h.ARTIFACTS, f"{name}.png"))

    def test_text_on_the_box_colour_without_bands(self):
        self.start()
        light_text = lambda r, g, b: min(r, g, b) >= 0xC0
        bright = lambda r, g, b: max(r, g, b) >= 0xC0
        dark_text = lambda r, g, b: max(r, g, b) < 0x60
        for theme, bg in ((1, LIGHT), (0, DARK)):
            with self.step(theme=theme) as app:
                set_theme(theme)
                box = self.open_about(app)
                for name, crop in self.crops(box).items():
                    with self.subTest(theme=theme, control=name):
                        where = f"{name} in theme {theme}"
                        share = crop.count(lambda r, g, b: (r << 16 | g << 8 | b) == bg) / (
                            crop.width * crop.height)
                        if share < 0.7:
                            self.fail(f"{where}: only {share:.0%} of it is #{bg:06X}: "
                                      f"{self.keep(crop, f'band-{name}-{theme}')}")
                        self.assertGreater(crop.count(far_from(bg)), 20, f"{where}: no text")
                        if theme == 1:
                            if name == "label":
                                self.assertGreater(crop.count(dark_text), 20, f"{where}: no dark text")
                        elif name == "label":
                            self.assertGreater(crop.count(light_text), 20, f"{where}: no light text")
                        else:  # a link may keep its blue, if it is a light one
                            self.assertGreater(crop.count(bright), 20, f"{where}: no light text")
                self.close_about(box, "escape")

    def test_the_line_of_text_is_whole_on_one_line(self):
        self.start()
        whole = text_width(ABOUT_TEXT)
        without_stop = text_width(ABOUT_TEXT[:-1])
        for theme, bg in ((1, LIGHT), (0, DARK)):
            with self.step(theme=theme) as app:
                set_theme(theme)
                box = self.open_about(app)
                l, t, r, b = label_child(box)["rect"]
                self.assertGreaterEqual(r - l, whole, "the label is narrower than its text")
                for link in (SITE_ID, PROFILE_ID):
                    self.assertLessEqual(r, child(box, link)["rect"][0], "the label runs over a link")
                # Ink beyond "...Corvanta" is the full stop, drawn on the first line.
                crop = self.crops(box)["label"]
                ink = far_from(bg)
                columns = [x for x in range(crop.width)
                           if any(ink(*channels(crop.pixel(x, y))) for y in range(crop.height))]
                if not columns or columns[-1] < without_stop:
                    self.fail(f"theme {theme}: the text ends at x={columns[-1] if columns else None}, "
                              f"before {without_stop}: {self.keep(crop, f'label-{theme}')}")
                self.close_about(box, "escape")


class Pointer(AboutCase):

    def settled_shape(self, app, x, y):
        """The pointer shape over client point (x, y), read twice after small moves."""
        shapes = []
        for d in (0, 3):
            h.mouse_to(*app.to_screen(x + d, y + d))
            app.settle()
            shapes.append(pointer_shape())
        self.assertEqual(shapes[0], shapes[1], "the pointer shape does not settle")
        return shapes[0]

    def test_arrow_after_about_and_drawing_still_works(self):
        app = self.start()
        arrow = self.settled_shape(app, 200, 200)
        if arrow is None:
            self.skipTest("no XFixes: the pointer shape cannot be read")
        app.key("b")
        cross = self.settled_shape(app, 220, 220)
        self.assertNotEqual(arrow, cross, "the freehand tool shows the same pointer")
        box = self.open_about(app)
        self.close_about(box, "enter")
        self.assertEqual(arrow, self.settled_shape(app, 240, 240),
                         "the canvas does not show the arrow after the About box")

        self.assertEqual(0, h.ink(h.read_bmp(SNAPSHOT)))
        points = [(150 + 8 * i, 320 + (i % 6) * 3) for i in range(25)]
        app.drag(points)
        h.wait_until(lambda: h.ink(h.read_bmp(SNAPSHOT)) > 50, timeout=15,
                     what="the stroke in the snapshot file")
        drawn = h.read_bmp(SNAPSHOT)
        self.assertEqual({WINDOW_COLOUR, 0x000000}, drawn.colours(), "the stroke is not black")
        # The ink lies along the drag, nowhere else.
        xs, ys = [p[0] for p in points], [p[1] for p in points]
        along = drawn.crop(min(xs) - 2, min(ys) - 2, max(xs) - min(xs) + 5, max(ys) - min(ys) + 5)
        self.assertEqual(h.ink(drawn), h.ink(along))


class Links(AboutCase):

    def setUp(self):
        super().setUp()
        self.site, self.profile = configured_links()
        self.assertNotEqual(self.site, self.profile, "both links configured to one address")

    def forget_opened(self):
        with open(BROWSER_LOG, "w"):
            pass

    def opened_after(self, app, count):
        """Waits for count addresses in all; then, once the copy has handled the input
        and every browser it started has ended, the addresses handed over."""
        h.wait_until(lambda: len(opened()) >= count, timeout=10,
                     what=f"{count} address(es) at the browser")
        return self.opened_when_quiet(app)

    def opened_when_quiet(self, app):
        app.settle()
        h.wait_until(lambda: not browser_running(), timeout=10, what="the browsers to end")
        return opened()

    def test_each_click_on_a_link_hands_over_its_address_once(self):
        self.start()
        for control, name in ((SITE_ID, "site"), (PROFILE_ID, "profile")):
            address = self.site if control == SITE_ID else self.profile
            with self.step(link=name) as app:
                self.forget_opened()
                box = self.open_about(app)
                l, t, r, b = child(box, control)["rect"]
                for clicks in (1, 2):
                    # On the text, and apart from the last click by more than a double-click.
                    h.click_screen(l + 12 + 4 * clicks, (t + b) // 2)
                    self.assertEqual([address] * clicks, self.opened_after(app, clicks))
                    self.assertEqual([box.hwnd], [w.hwnd for w in app.boxes()],
                                     "the box did not stay open")
                    self.assert_modal(app, box)
                self.close_about(box, "escape")
                self.assertTrue(app.main_window().enabled)

    def test_tab_and_enter_on_each_stop(self):
        # Whatever the order, each of the three stops does its own thing on Enter:
        # a link hands over its address and the box stays; OK closes it.
        self.start()
        outcomes = {}
        for tabs in (1, 2, 3):
            with self.step(tabs=tabs) as app:
                self.forget_opened()
                box = self.open_about(app)
                h.activate(box)
                h.keys(*["Tab"] * tabs)
                h.keys("Return")
                outcomes[tabs] = (tuple(self.opened_when_quiet(app)),
                                  [w.hwnd for w in app.boxes()] == [box.hwnd])
        self.assertEqual(sorted([((self.site,), True), ((self.profile,), True), ((), False)]),
                         sorted(outcomes.values()), outcomes)


if __name__ == "__main__":
    h.main()
