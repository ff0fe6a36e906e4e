"""Start-up, the canvas and its snapshot file, repainting, Clear, faults and exit,
driven through the real program with real keys and clicks."""
import os

import harness as h
from harness import SNAPSHOT, WINDOW_COLOUR, WORKDIR

RED, GREEN, BLUE, YELLOW = 0xE01010, 0x10C020, 0x1030D0, 0xE0C000


def quadrants(width, height):
    """A picture no blank canvas can be mistaken for; top and bottom differ, so
    rows stored in the wrong order show."""
    def colour(x, y):
        if y < height // 2:
            return RED if x < width // 2 else GREEN
        return BLUE if x < width // 2 else YELLOW
    return h.make_bmp(width, height, colour)


def is_red(r, g, b):
    return r > 150 and g < 100 and b < 100


def expected_header(width, height):
    stride = ((width * 24 + 31) // 32) * 4
    return {"bfType": b"BM", "bfSize": 54 + stride * height, "bfReserved1": 0,
            "bfReserved2": 0, "bfOffBits": 54, "biSize": 40, "biWidth": width,
            "biHeight": height, "biPlanes": 1, "biBitCount": 24, "biCompression": 0,
            "biSizeImage": stride * height, "biXPelsPerMeter": 0, "biYPelsPerMeter": 0,
            "biClrUsed": 0, "biClrImportant": 0}


def stroke(y=200, x0=100, steps=40):
    return [(x0 + 5 * i, y + (i % 7)) for i in range(steps)]


class SpineCase(h.TestCase):

    def assert_blank_snapshot(self, width, height, path=SNAPSHOT):
        data = h.read_file(path)
        self.assertEqual(expected_header(width, height), h.bmp_header(data))
        self.assertEqual(h.bmp_header(data)["bfSize"], len(data))
        self.assertEqual({WINDOW_COLOUR}, h.read_bmp(data).colours())

    def assert_error_box(self, box, text):
        super().assert_error_box(box, text)
        icons = box.icons()
        self.assertEqual(1, len(icons), box.children)
        left, top, right, bottom = icons[0]["rect"]
        shot = h.screenshot("error-icon").crop(left, top, right - left, bottom - top)
        # The error icon is a red disc: a good part of its square is red.
        red = shot.count(is_red)
        if red <= shot.width * shot.height // 4:
            self.fail(f"no red icon: {red} red pixels, see "
                      f"{shot.save(os.path.join(h.ARTIFACTS, 'icon.png'))}")

    def draw(self, app, points=None):
        """Freehand tool, one stroke: the canvas then holds something."""
        app.key("b")
        app.drag(points or stroke())
        h.wait_until(lambda: h.ink(app.screenshot("stroke")) > 0, what="ink on the canvas")

    def assert_quits_quietly(self, app, how):
        app.close(how)
        seen = []

        def ended():
            seen.extend(b.title for b in app.boxes())
            return not app.running
        h.wait_until(ended, what="the copy to quit")
        self.assertEqual([], seen, "a question was asked")
        self.assertEqual(0, app.wait_exit(1))

class FirstShow(SpineCase):

    def test_main_window_and_no_box(self):
        app = self.launch()
        mains = [w for w in app.my_windows() if w.cls == h.MAIN_CLASS]
        self.assertEqual(1, len(mains))
        main = mains[0]
        self.assertEqual("Nubrel", main.title)
        self.assertTrue(main.enabled and main.visible and not main.iconic)
        self.assertGreater(min(main.client), 100)
        app.settle()
        self.assertEqual([], app.boxes())

    def test_menu_bar_file_and_help(self):
        app = self.launch()
        file_popup = app.open_menu_by_click(0)
        h.keys("Escape", "Escape")
        h.wait_until(lambda: not app.my_windows(h.MENU_CLASS), what="File menu closed")
        help_popup = app.open_menu_by_click(1)
        self.assertGreater(help_popup.rect[0], file_popup.rect[0], "Help is right of File")
        h.keys("a")  # About, the Help menu's item
        about = app.wait_box()
        self.assertEqual("About Nubrel", about.title)
        app.dismiss(about)
        self.assertTrue(app.running)
        # The keyboard path to the same menus.
        app.alt("f")
        h.wait_until(lambda: app.my_windows(h.MENU_CLASS), what="File menu by Alt+F")
        h.keys("Escape", "Escape")
        app.alt("h")
        h.wait_until(lambda: app.my_windows(h.MENU_CLASS), what="Help menu by Alt+H")
        h.keys("Escape", "Escape")

    def test_first_snapshot_is_blank_client_area(self):
        app = self.launch()
        width, height = app.main_window().client
        self.assertEqual(["temp.bmp"], h.workdir_files())
        self.assert_blank_snapshot(width, height)
        self.assertEqual(h.read_bmp(SNAPSHOT), app.screenshot("first-show"))
        self.assertEqual(0, h.compare_ae(app.client_rect(), SNAPSHOT))

    def test_snapshot_layout_for_odd_widths(self):
        # Widths whose rows need 0 to 3 bytes of padding; the stroke makes
        # the picture uneven so a wrong stride or row order shows.
        app = self.launch()
        self.draw(app, stroke(y=60, x0=20, steps=30))
        for width, height in [(501, 301), (502, 300), (503, 299), (504, 298)]:
            with self.subTest(size=(width, height)):
                app.resize(width, height)
                app.drag([(30, 150 + width % 5 * 10), (200, 160 + width % 5 * 10),
                          (300, 240)])
                app.settle()  # the drag is in the file
                data = h.read_file(SNAPSHOT)
                self.assertEqual(expected_header(width, height), h.bmp_header(data))
                self.assertEqual(h.bmp_header(data)["bfSize"], len(data))
                h.wait_until(lambda: h.read_bmp(data) == app.screenshot(f"odd-{width}"), timeout=15,
                             what="the screen to show the file")


class Repaint(SpineCase):

    def test_resize_repaints_old_picture_and_keeps_file(self):
        app = self.launch()
        width, height = app.main_window().client
        picture = quadrants(width, height)
        h.write_file(SNAPSHOT, picture)
        before = h.file_state(SNAPSHOT)
        old = h.read_bmp(picture)
        for new_w, new_h in [(width + 150, height + 90), (width - 230, height - 260)]:
            with self.subTest(size=(new_w, new_h)):
                app.resize(new_w, new_h)

                def shows_old_picture():
                    shot = app.screenshot(f"resized-{new_w}")
                    w, hh = min(width, new_w), min(height, new_h)
                    if shot.crop(0, 0, w, hh) != old.crop(0, 0, w, hh):
                        return False
                    rest = [shot.crop(width, 0, new_w - width, new_h) if new_w > width else None,
                            shot.crop(0, height, new_w, new_h - height) if new_h > height else None]
                    return all(r is None or r.colours() == {WINDOW_COLOUR} for r in rest)

                h.wait_until(shows_old_picture, timeout=15, what="the old picture at the top left")
                self.assertEqual(before, h.file_state(SNAPSHOT), "file touched by a resize")
        # The next snapshot takes the new size.
        h.change_activation(app)
        self.assert_blank_snapshot(new_w, new_h)

    def test_minimise_restore_clean_canvas(self):
        app = self.launch()
        width, height = app.main_window().client
        with h.FileWatcher(SNAPSHOT) as watch:
            app.minimise()
            app.settle()  # whatever the minimised window writes, before the restore
            app.restore()
            # The paint comes about 170 ms after the restore; the watch sees it through.
            h.wait_until(lambda: app.screenshot("restoring").colours() == {WINDOW_COLOUR},
                         timeout=15, what="the canvas shown again")
            app.settle(painted=True)
        self.assertEqual([], app.boxes())
        # Whatever was written on the way (54 bytes for the empty area of a
        # minimised window), the file was whole every time it was looked at.
        for moment, size, declared in watch.states:
            self.assertEqual(declared, size, watch.states)
            self.assertIn(size, (54, len(h.read_file(SNAPSHOT))), watch.states)
        self.assertEqual({WINDOW_COLOUR}, h.read_bmp(SNAPSHOT).colours(), "snapshot colours")
        self.assert_blank_snapshot(width, height)
        self.assertEqual({WINDOW_COLOUR}, app.screenshot("restored").colours(), "screen colours")

    def test_minimise_restore_drawn_canvas_keeps_picture(self):
        app = self.launch()
        self.draw(app)
        drawn = app.screenshot("drawn")
        before = h.file_state(SNAPSHOT)
        app.minimise()
        app.restore()
        h.wait_until(lambda: app.screenshot("restored") == drawn, timeout=15,
                     what="the drawing back")
        self.assertEqual(before, h.file_state(SNAPSHOT))
        self.assertEqual([], app.boxes())


class Clear(SpineCase):

    def test_clear_on_clean_canvas_says_empty(self):
        app = self.launch()
        before = h.read_file(SNAPSHOT)
        app.key("ctrl+e")
        box = app.wait_box()
        self.assert_error_box(box, "Canvas is empty")
        app.settle()
        self.assertEqual(1, len(app.boxes()))
        self.assertEqual(before, h.read_file(SNAPSHOT))
        app.dismiss(box)
        app.settle()
        self.assertTrue(app.running)
        self.assertEqual([], app.boxes())
        self.assertEqual(before, h.read_file(SNAPSHOT))
        self.assertEqual({WINDOW_COLOUR}, app.screenshot("after-empty").colours())

    def test_clear_on_drawn_canvas_blanks_it(self):
        app = self.launch()
        width, height = app.main_window().client
        self.draw(app)
        app.key("ctrl+e")
        h.wait_until(lambda: app.screenshot("cleared").colours() == {WINDOW_COLOUR},
                     what="a blank canvas")
        self.assertEqual([], app.boxes())
        self.assert_blank_snapshot(width, height)
        # Now it is clean again.
        app.key("ctrl+e")
        self.assertIn("Canvas is empty", app.wait_box().texts())

    def test_box_has_no_owner_so_the_main_window_stays_enabled(self):
        app = self.launch()
        app.key("ctrl+e")
        box = app.wait_box()
        self.assertTrue(app.main_window().enabled)
        self.assertTrue(box.enabled)

    def test_box_blocks_the_main_windows_keys(self):
        # With "Canvas is empty" up, the main window's keyboard commands do nothing.
        # (Its menu and Alt+F4 still close it: the box has no owner.)
        for chord in ["ctrl+e", "ctrl+s", "alt+/", "b+drag"]:
            with self.subTest(keys=chord):
                for app in self.apps:
                    app.kill()
                h.clean_workdir()
                app = self.launch()
                app.key("ctrl+e")
                box = app.wait_box()
                # A disabled main window may refuse activation: that is fine, the
                # keys then go where the window manager put the focus.
                h.xdo("windowactivate", app.xid, check=False)
                app.settle()
                if chord == "b+drag":
                    h.keys("b")
                    app.drag(stroke())
                elif chord == "alt+/":
                    h.alt_key("slash")
                else:
                    h.keys(chord)
                app.settle()
                self.assertTrue(app.running, "the program quit")
                others = [w for w in app.my_windows() if w.hwnd not in (app.hwnd, box.hwnd)]
                self.assertEqual([], others)
                self.assertEqual(0, h.ink(app.screenshot("blocked")))


class Exit(SpineCase):

    WAYS = ["menu-keys", "menu-click", "close-button", "alt-f4"]


    def test_every_way_out_exits_0_and_removes_workdir(self):
        for how in self.WAYS:
            for drawn in (False, True):
                with self.subTest(how=how, drawn=drawn):
                    h.clean_workdir()
                    app = self.launch()
                    if drawn:
                        self.draw(app)
                    self.assert_quits_quietly(app, how)
                    self.assertFalse(os.path.lexists(WORKDIR), h.workdir_files())

    def test_workdir_left_before_start(self):
        stale = quadrants(40, 30)
        # Files in C:\NUBTEMP before start, files left after exit. A temp.bmp on no
        # record (another user's copy's, say) is no name of this copy's: it keeps one
        # of its own beside it.
        cases = [
            ({"notes.txt": b"someone else's"}, ["notes.txt"]),
            ({"temp.bmp": stale}, ["temp.bmp"]),
            ({"temp.bmp": stale, "notes.txt": b"mine"}, ["notes.txt", "temp.bmp"]),
        ]
        for before, after in cases:
            with self.subTest(before=sorted(before)):
                h.clean_workdir()
                os.makedirs(WORKDIR)
                for name, data in before.items():
                    h.write_file(os.path.join(WORKDIR, name), data)
                app = self.launch()
                width, height = app.main_window().client
                own = "temp.bmp" if "temp.bmp" not in before else f"temp-{app.pid}.bmp"
                self.assertEqual(sorted(set(before) | {own}), h.workdir_files())
                self.assert_blank_snapshot(width, height, os.path.join(WORKDIR, own))
                self.assertEqual([], app.boxes())
                self.assertEqual({WINDOW_COLOUR}, app.screenshot("reused").colours())
                self.assert_quits_quietly(app, "alt-f4")
                if after is None:
                    self.assertFalse(os.path.lexists(WORKDIR), h.workdir_files())
                else:
                    self.assertEqual(after, h.workdir_files())
                    for name in after:
                        self.assertEqual(before[name], h.read_file(os.path.join(WORKDIR, name)))

    def test_crashed_copy_does_not_block_the_next(self):
        crashed = self.launch()
        crashed.kill()
        # wine hands the program's own exit code through: a crash is not 0.
        self.assertEqual(99, crashed.proc.returncode)
        self.assertEqual(["temp.bmp"], h.workdir_files())
        app = self.launch()
        width, height = app.main_window().client
        self.assertEqual(["temp.bmp"], h.workdir_files())
        self.assert_blank_snapshot(width, height)
        self.assert_quits_quietly(app, "alt-f4")
        self.assertFalse(os.path.lexists(WORKDIR))


class TwoCopies(SpineCase):

    def test_each_copy_has_its_own_snapshot(self):
        for first_out in (False, True):
            with self.subTest(first_exits_first=first_out):
                for app in self.apps:
                    app.kill()
                h.clean_workdir()
                first = self.launch()
                self.draw(first)  # a drawn canvas is not blanked when the second takes focus
                first_state = h.file_state(SNAPSHOT)
                second = self.launch()
                second.move(700, 80)
                own = [f for f in h.workdir_files(history=False) if f != "temp.bmp"]
                self.assertEqual(1, len(own), h.workdir_files())
                second_path = os.path.join(WORKDIR, own[0])
                self.assert_blank_snapshot(*second.main_window().client, path=second_path)
                self.assertEqual(first_state, h.file_state(SNAPSHOT), "second touched temp.bmp")

                # Each repaints from its own file.
                self.draw(second, stroke(y=100))
                pictures = {}
                for app, path in ((first, SNAPSHOT), (second, second_path)):
                    w, hh = app.main_window().client
                    pictures[app] = quadrants(w, hh) if app is first else h.make_bmp(
                        w, hh, lambda x, y: BLUE)
                    h.write_file(path, pictures[app])
                for app in (first, second):
                    w, hh = app.main_window().client
                    app.resize(w - 100, hh - 100)
                    want = h.read_bmp(pictures[app]).crop(0, 0, w - 100, hh - 100)
                    h.wait_until(lambda: app.screenshot("own") == want, timeout=15,
                                 what="a copy painting its own file")

                leaving, staying = (first, second) if first_out else (second, first)
                leaving_path, staying_path = ((SNAPSHOT, second_path) if first_out
                                              else (second_path, SNAPSHOT))
                kept = h.read_file(staying_path)
                self.assert_quits_quietly_copy(leaving)
                self.assertFalse(os.path.exists(leaving_path))
                self.assertEqual([os.path.basename(staying_path)], h.workdir_files(history=False))
                left = os.path.basename(leaving_path) + "."
                self.assertEqual([], [n for n in h.workdir_files() if n.startswith(left)],
                                 "the history of the copy that left")
                self.assertEqual(kept, h.read_file(staying_path))
                self.assertTrue(staying.running)
                self.assert_quits_quietly_copy(staying)
                self.assertFalse(os.path.lexists(WORKDIR), h.workdir_files())

    def assert_quits_quietly_copy(self, app):
        app.close("alt-f4")
        self.assertEqual(0, app.wait_exit(5))


class Faults(SpineCase):

    def test_unreadable_snapshot_at_repaint(self):
        faults = {
            "missing": lambda: os.remove(SNAPSHOT),
            "garbage": lambda: h.write_file(SNAPSHOT, b"this is not a bitmap\n" * 50),
            "empty": lambda: h.write_file(SNAPSHOT, b""),
        }
        cases = [("missing", "resize"), ("missing", "minimise"), ("garbage", "resize"),
                 ("empty", "resize")]
        for fault, repaint in cases:
            with self.subTest(fault=fault, repaint=repaint):
                for app in self.apps:
                    app.kill()
                h.clean_workdir()
                app = self.launch()
                self.draw(app)  # drawn: no blanking rewrites the file behind our back
                width, height = app.main_window().client
                faults[fault]()
                if repaint == "resize":
                    app.resize(width - 40, height - 40)
                else:
                    app.minimise()
                    app.restore()
                box = app.wait_box()
                self.assert_error_box(box, "Failed to load image")
                self.assertEqual(0, h.ink(app.screenshot("not-drawn")), "something was drawn")
                # More repaints while the box is up: still one box.
                counts = []
                for w, hh in [(width - 100, height - 80), (width, height)]:
                    app.resize(w, hh)
                    app.settle(painted=True)
                    counts.append(len(app.boxes()))
                for x, y in [(60, 80), (250, 200), (1000, 600)]:
                    was = [b.rect for b in app.boxes() if b.hwnd == box.hwnd]
                    h.xdo("windowmove", box.xid, x, y)
                    h.wait_until(lambda: [b.rect for b in app.boxes() if b.hwnd == box.hwnd] != was,
                                 what="the box moved")
                    app.settle(painted=True)
                    counts.append(len(app.boxes()))
                self.assertEqual([1] * len(counts), counts)

    def test_held_snapshot_stays_whole(self):
        app = self.launch()
        width, height = app.main_window().client
        picture = quadrants(width, height)
        h.write_file(SNAPSHOT, picture)
        with h.hold_file(SNAPSHOT):
            h.change_activation(app)  # a blanking that can neither replace nor write the file
            box = app.wait_box()
            self.assert_error_box(box, "Failed to store image")
            self.assertEqual(picture, h.read_file(SNAPSHOT))
            self.assertEqual(["temp.bmp"], h.workdir_files())
            self.assertTrue(app.running)
            app.dismiss(box)
        h.change_activation(app)
        self.assert_blank_snapshot(width, height)
        self.assertEqual([], app.boxes())

    def test_workdir_is_a_plain_file(self):
        h.write_file(WORKDIR, b"not a folder")
        app = self.launch()
        main = app.main_window()
        self.assertTrue(main.visible and main.enabled)
        self.draw(app)
        app.minimise()
        app.restore()
        h.wait_until(lambda: h.ink(app.screenshot("drawn")) > 0, what="the drawing repainted")
        self.assertEqual([], [b.texts() for b in app.boxes()])
        self.assert_quits_quietly(app, "alt-f4")
        self.assertEqual(b"not a folder", h.read_file(WORKDIR))

if __name__ == "__main__":
    h.main()
