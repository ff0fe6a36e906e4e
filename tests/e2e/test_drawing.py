"""Drawing with the tools, the snapshot file kept equal to the screen, the
pointer shape, and saving, driven through the real program with real input."""
import contextlib
import ctypes
import os
import random
import shutil

import harness as h
from harness import (ALT_B, BLACK, FILE_NAME_IDS, FILE_TYPE_ID, SAVE_DIR, SNAPSHOT, UP,
                     WINDOW_COLOUR, DrawingCase, SaveCase, choose, click_at, dark, down_at,
                     drag, fan, gesture, key, line, move, pointer_to, polyline, screen,
                     settled_snapshot, snapshot_image)

# ---------------------------------------------------------------- the pointer shape

class _CursorImage(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short),
                ("width", ctypes.c_ushort), ("height", ctypes.c_ushort),
                ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                ("cursor_serial", ctypes.c_ulong), ("pixels", ctypes.POINTER(ctypes.c_ulong)),
                ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]


class Shape:
    def __init__(self, name, hot, size, pixels):
        self.name, self.hot, self.size, self.pixels = name, hot, size, pixels

    def __eq__(self, other):
        return (self.name, self.hot, self.size, self.pixels) == \
            (other.name, other.hot, other.size, other.pixels)

    def __repr__(self):
        return f"Shape({self.name!r}, hot={self.hot}, size={self.size})"


class PointerShape:
    """The X server's current pointer image (XFixes), which is what Wine set."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xfixes = ctypes.CDLL("libXfixes.so.3")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xfixes.XFixesGetCursorImage.restype = ctypes.POINTER(_CursorImage)
        self.xfixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise OSError("cannot open the X display")

    def now(self):
        self.x11.XSync(self.display, 0)
        image = self.xfixes.XFixesGetCursorImage(self.display)
        if not image:
            raise OSError("XFixesGetCursorImage failed")
        c = image.contents
        pixels = tuple(c.pixels[i] & 0xFFFFFFFF for i in range(c.width * c.height))
        shape = Shape((c.name or b"").decode(), (c.xhot, c.yhot), (c.width, c.height), pixels)
        self.x11.XFree(image)
        return shape

    def close(self):
        self.x11.XCloseDisplay(self.display)


# ---------------------------------------------------------------- dialog texts

def control_texts(command, hwnd):
    """What an edit box holds ("text") or a combo box lists ("items"), asked of the control."""
    return [line["text"] for line in h.probe(command, hwnd)]


# ---------------------------------------------------------------- the test case

# ---------------------------------------------------------------- the tools

def along_edges(width, height):
    """Round the client area's border: the written box is cut at every edge."""
    r, b = width - 1, height - 1
    points = [(0, 0), (r, 0), (r, b), (0, b), (0, 10), (10, 10)]
    return drag(points), [polyline(points)]


# Each: the keys before, the input, and the pixels that must then be black,
# given as freehand polylines and ray fans by hand.
TOOL_CASES = [
    ("freehand joins the points; the last one stays unpainted",
     ["b"],
     drag([(100, 100), (160, 100), (160, 150), (120, 190), (200, 190), (200, 120)]),
     [polyline([(100, 100), (160, 100), (160, 150), (120, 190), (200, 190), (200, 120)])]),
    ("rays fan out from the press point; no ray end is painted",
     ["alt+b"],
     drag([(300, 300), (350, 300), (350, 350), (300, 350), (250, 350), (250, 300),
           (250, 250), (300, 250), (350, 250)]),
     [fan((300, 300), [(350, 300), (350, 350), (300, 350), (250, 350), (250, 300),
                       (250, 250), (300, 250), (350, 250)])]),
    ("the tool chosen last wins: rays after freehand",
     ["b", "alt+b", "v", "alt+b"],
     drag([(400, 100), (450, 100), (450, 150)]),
     [fan((400, 100), [(450, 100), (450, 150)])]),
    ("freehand to rays mid-stroke: the last freehand point is the anchor",
     ["b"],
     down_at(100, 400) + [move(150, 400), move(150, 450), ALT_B,
                          move(200, 450), move(200, 500), move(100, 500), UP],
     [polyline([(100, 400), (150, 400), (150, 450)]),
      fan((150, 450), [(200, 450), (200, 500), (100, 500)])]),
    ("V mid-stroke: nothing more, release ignored; after B a move with the button up ends it",
     ["b"],
     down_at(100, 100) + [move(150, 100), move(150, 150), key("v"),
                          move(200, 150), move(200, 200), UP, key("b"),
                          move(250, 250), move(300, 250)]
     + click_at(300, 300) + [move(350, 350), move(400, 350)],
     [polyline([(100, 100), (150, 100), (150, 150)])]),
    ("released on the desktop: the first move back over the canvas ends it where it left",
     ["b"],
     down_at(100, 500) + [move(200, 500), screen(1700, 1000), UP,
                          move(250, 550), move(350, 550)]
     + click_at(350, 450) + [move(400, 400), move(450, 400)],
     [polyline([(100, 500), (200, 500)])]),
    ("a stroke along the canvas edges",
     ["b"],
     along_edges,  # built from the client size
     None),
]


class Tools(DrawingCase):

    def test_tools_draw_what_they_should(self):
        for name, chords, steps, want in TOOL_CASES:
            with self.subTest(name):
                app = self.relaunch()
                if callable(steps):
                    steps, want = steps(*app.main_window().client)
                for chord in chords:
                    choose(app, chord)
                gesture(app, steps)
                self.wait_dark(set().union(*want))
                self.assertLessEqual(snapshot_image().colours(), {WINDOW_COLOUR, BLACK})
                self.assert_screen_is_file(app, "tools")
                self.assert_no_box(app)

    def test_release_over_another_program_then_back(self):
        app = self.launch()
        with h.plain_window(x=1200, y=300, w=400, h=300) as other:
            app.key("b")
            left, top, right, bottom = other.rect
            middle = ((left + right) // 2, (top + bottom) // 2)
            gesture(app, down_at(100, 200) + [move(150, 200), screen(*middle), UP,
                                              move(200, 250)]
                    + click_at(250, 250) + [move(300, 300)])
            self.wait_dark(polyline([(100, 200), (150, 200)]))
            self.assert_screen_is_file(app)

    def test_release_on_the_title_bar_ends_the_stroke_where_it_left(self):
        """The window never captures the mouse, so a release on its title bar is not
        seen: the first move back over the canvas ends the stroke at the point where
        it left, as one step, and draws nothing more."""
        for tool, want in (("b", polyline([(100, 100), (200, 100), (200, 200)])),
                           ("alt+b", fan((100, 100), [(200, 100), (200, 200)]))):
            with self.subTest(tool=tool):
                app = self.relaunch()
                fx, fy, fw, _ = app.frame()
                title = (fx + fw // 2, (fy + h.x_geometry(app.xid)[1]) // 2)
                choose(app, tool)
                gesture(app, down_at(100, 100) + [move(200, 100), move(200, 200),
                                                  screen(*title), UP,
                                                  move(300, 250), move(350, 300)])
                # The keys come after the moves in the one input queue: once the undo
                # and redo show, the moves back have been taken.
                app.key("ctrl+z")
                self.wait_dark(set())
                app.key("ctrl+y")
                self.wait_dark(want)
                self.assert_screen_is_file(app, "title-bar-release")
                self.assert_no_box(app)

    def test_no_tool_changes_nothing(self):
        for chords in ([], ["b", "v"], ["alt+b", "v"]):
            with self.subTest(keys=chords):
                app = self.relaunch()
                app.activate()
                for chord in chords:
                    choose(app, chord)
                app.settle()
                before = h.file_state(SNAPSHOT)
                gesture(app, drag([(100, 100), (200, 100), (200, 200), (120, 260)])
                        + click_at(300, 300) + click_at(300, 300))
                app.settle()
                self.assertEqual(before, h.file_state(SNAPSHOT), "snapshot bytes or time changed")
                self.assertEqual({WINDOW_COLOUR}, app.screenshot("no-tool").colours())
                # Nothing marked the canvas drawn on.
                app.key("ctrl+e")
                box = app.wait_box()
                self.assert_error_box(box, "Canvas is empty")
                app.dismiss(box)

    def test_single_click_marks_the_canvas_drawn(self):
        for tool in ("b", "alt+b"):
            with self.subTest(tool=tool):
                app = self.relaunch()
                width, height = app.main_window().client
                choose(app, tool)
                gesture(app, click_at(200, 200))
                app.settle()
                self.assertEqual({WINDOW_COLOUR}, settled_snapshot().colours(), "a click painted")
                app.key("ctrl+e")
                self.assert_no_box(app)
                self.assertEqual(h.solid_bmp(width, height), h.read_file(SNAPSHOT))
                # Blanked, so clean again.
                app.key("ctrl+e")
                self.assert_error_box(app.wait_box(), "Canvas is empty")

    def test_clear_mid_stroke_then_segments_survive_activation(self):
        app = self.launch()
        app.key("b")
        gesture(app, down_at(100, 300) + [move(150, 300), move(200, 300), key("ctrl+e"),
                                          move(200, 350), move(250, 350), move(250, 400), UP])
        want = polyline([(200, 300), (200, 350), (250, 350), (250, 400)])
        self.wait_dark(want)
        self.assert_no_box(app)
        h.change_activation(app)
        self.wait_dark(want)
        self.assert_screen_is_file(app)
        # They count as drawing for Clear as well.
        app.key("ctrl+e")
        self.assert_no_box(app)
        self.wait_dark(set())

    def test_blanking_partly_off_the_screen(self):
        # Off the screen a window reads black under Wine: a blanking that
        # captured the screen saved black there.
        for how in ("activation, clean canvas", "Ctrl+E, drawn canvas"):
            with self.subTest(how):
                app = self.relaunch()
                width, height = app.main_window().client
                if how.startswith("Ctrl+E"):
                    self.scribble(app)
                app.move(1920 - width // 2, 300)
                if how.startswith("Ctrl+E"):
                    app.key("ctrl+e")
                else:
                    h.change_activation(app)
                h.wait_until(lambda: h.read_file(SNAPSHOT) == h.solid_bmp(width, height),
                             timeout=15, what="a blank snapshot")
                app.move(100, 100)
                self.assert_screen_is_file(app, "back-on-screen")
                self.assertEqual({WINDOW_COLOUR}, snapshot_image().colours())

    def test_drawing_survives_minimise_and_resize(self):
        app = self.launch()
        width, height = app.main_window().client
        app.alt("b")
        points = [(300, 200), (300, 300), (200, 300), (100, 300), (100, 100), (200, 100)]
        gesture(app, drag([(200, 200)] + points))
        want = fan((200, 200), points)
        self.wait_dark(want)
        app.minimise()
        app.restore()
        # Drawn at once, before the restore's repaint comes.
        gesture(app, drag([(400, 400), (450, 450)]))
        want |= line((400, 400), (450, 450))
        self.wait_dark(want)
        self.assert_screen_is_file(app, "restored")
        app.resize(width - 120, height - 100)
        h.wait_until(lambda: dark(app.screenshot("smaller")) == want, timeout=15,
                     what="the drawing back after a resize")
        self.assertEqual(want, dark(snapshot_image()))


# ---------------------------------------------------------------- snapshot patching

def wander(rng, width, height, count, edges=True):
    """`count` pointer positions in the client area, with some on its edges."""
    points = []
    for i in range(count):
        x, y = rng.randrange(width), rng.randrange(height)
        if edges and i % 17 == 5:
            x = rng.choice((0, width - 1))
        if edges and i % 23 == 11:
            y = rng.choice((0, height - 1))
        points.append((x, y))
    return points


class Patching(DrawingCase):

    def draw_round(self, app, rng, moves, label):
        width, height = app.main_window().client
        for tool, count in (("b", moves), ("alt+b", moves // 2), ("b", moves // 2)):
            choose(app, tool)
            gesture(app, drag(wander(rng, width, height, count)), pause=0.008)
            self.assert_screen_is_file(app, f"{label}-{tool}")

    def test_odd_width_many_moves_file_equals_screen(self):
        rng = random.Random(633)
        app = self.launch()
        app.resize(633, 477)  # 1899 bytes a row: one byte of padding
        h.change_activation(app)  # the clean canvas is written again at this size
        first = os.stat(SNAPSHOT).st_ino
        self.draw_round(app, rng, 120, "633")
        # Segments patch the file where it is.
        self.assertEqual(first, os.stat(SNAPSHOT).st_ino, "the file was replaced, not patched")
        drawn = settled_snapshot()
        for width, height in [(701, 431), (407, 389)]:
            with self.subTest(size=(width, height)):
                app.resize(width, height)
                w, hh = min(width, drawn.width), min(height, drawn.height)
                h.wait_until(lambda: app.screenshot("resized").crop(0, 0, w, hh)
                             == drawn.crop(0, 0, w, hh), timeout=15,
                             what="the drawing repainted after the resize")
                self.draw_round(app, rng, 40, str(width))
                drawn = settled_snapshot()

    def test_file_changed_by_someone_else_is_written_whole(self):
        app = self.launch()
        width, height = app.main_window().client
        self.scribble(app)
        stride = h.row_bytes(width)
        cases = [
            ("same size, other picture", lambda: h.make_bmp(width, height,
                                                            lambda x, y: 0x2060A0)),
            ("cut short", lambda: h.read_file(SNAPSHOT)[:54 + stride * (height // 2)]),
        ]
        for i, (name, content) in enumerate(cases):
            with self.subTest(name):
                h.write_file(SNAPSHOT, content())
                y = 300 + 40 * i
                gesture(app, drag([(100, y), (160, y), (160, y + 20)]))
                self.assert_screen_is_file(app, "outside-change")


# ---------------------------------------------------------------- the pointer shape

class Pointer(DrawingCase):

    def test_pointer_over_the_canvas_follows_the_tool(self):
        try:
            shapes = PointerShape()
        except OSError as e:
            self.skipTest(f"no XFixes pointer image: {e}")
        self.addCleanup(shapes.close)
        app = self.launch()
        with h.plain_window(x=1200, y=300, w=300, h=200) as other:
            # The helper's window has the plain arrow of the system.
            pointer_to((other.rect[0] + other.rect[2]) // 2, (other.rect[1] + other.rect[3]) // 2)
            h.probe("sync", other.hwnd)  # it has set its pointer
            arrow = shapes.now()
        if arrow.name:
            self.assertEqual("left_ptr", arrow.name)

        steps = [  # a key, where the pointer goes, the shape it must then have
            (None, (200, 200), "arrow"),
            ("b", None, "cross"),  # changes at once, without a move
            (None, (250, 250), "cross"),
            (None, "menu bar", "arrow"),  # the menu bar keeps the arrow whatever the tool
            (None, (260, 260), "cross"),
            ("v", None, "arrow"),
            (None, (300, 300), "arrow"),
            ("alt+b", None, "cross"),
            (None, (320, 320), "cross"),
        ]
        app.activate()
        cross = None
        for chord, where, want in steps:
            with self.subTest(key=chord, pointer=where):
                if chord:
                    choose(app, chord)
                if where == "menu bar":
                    pointer_to(*app.menu_bar_point(1))
                elif where:
                    pointer_to(*app.to_screen(*where))
                app.settle()  # the copy has set its pointer; X may show it a moment later

                def shown():
                    got = shapes.now()
                    return got == arrow if want == "arrow" else got != arrow and (cross is None or cross == got)
                with contextlib.suppress(h.Timeout):
                    h.wait_until(shown, timeout=10, what=f"the {want} pointer")
                got = shapes.now()
                if want == "arrow":
                    self.assertEqual(arrow, got)
                else:
                    self.assertNotEqual(arrow, got)
                    cross = cross or got
                    self.assertEqual(cross, got)
        self.assertIsNotNone(cross)
        if cross.name:
            self.assertIn(cross.name, ("cross", "crosshair", "tcross"))
        # A cross has its hot spot in the middle.
        (width, height), (hx, hy) = cross.size, cross.hot
        self.assertLessEqual(abs(2 * hx - width), 3, cross)
        self.assertLessEqual(abs(2 * hy - height), 3, cross)
        self.assertEqual([], app.boxes())


# ---------------------------------------------------------------- saving

class Save(SaveCase):

    def test_first_save_asks_later_saves_do_not(self):
        app = self.launch()
        self.scribble(app)
        self.start_save(app, "menu")
        dialog = self.save_dialog(app)
        with self.subTest("dialog fields"):
            controls = {c["id"]: c for c in dialog.children}
            name_field = next(controls[i] for i in FILE_NAME_IDS if i in controls)
            self.assertEqual([""], control_texts("text", name_field["hwnd"]))
            self.assertEqual(["Bitmap (*.bmp)"],
                             control_texts("items", controls[FILE_TYPE_ID]["hwnd"]))
        self.answer(dialog, r"C:\NUBTEMP2\out1")
        self.wait_closed(dialog)
        target = os.path.join(SAVE_DIR, "out1.bmp")
        first = self.wait_saved(target)
        self.assertEqual(["out1.bmp"], sorted(os.listdir(SAVE_DIR)))
        # More drawing, then both ways of saving write at once, with no dialog.
        for i, how in enumerate(["ctrl+s", "menu"]):
            with self.subTest(later=how):
                app.activate()
                self.scribble(app, y=250 + 100 * i)
                self.start_save(app, how)
                again = self.wait_saved(target)
                self.assertNotEqual(first, again)
                first = again
                self.assert_no_box(app)
                self.assertEqual(["out1.bmp"], sorted(os.listdir(SAVE_DIR)))

    def test_cancel_remembers_nothing(self):
        app = self.launch()
        self.scribble(app)
        for _ in range(2):
            self.start_save(app)
            dialog = self.save_dialog(app)
            h.activate(dialog)
            h.keys("Escape")
            self.wait_closed(dialog)
            self.assert_no_box(app)
            self.assertEqual([], os.listdir(SAVE_DIR))
        self.save_as(app, r"C:\NUBTEMP2\after-cancel")
        self.wait_saved(os.path.join(SAVE_DIR, "after-cancel.bmp"))

    def test_existing_file_asks_before_replacing(self):
        target = os.path.join(SAVE_DIR, "old.bmp")
        old = h.solid_bmp(20, 10, 0x123456)
        h.write_file(target, old)
        app = self.launch()
        self.scribble(app)
        self.start_save(app)
        dialog = self.save_dialog(app)
        self.answer(dialog, r"C:\NUBTEMP2\old.bmp")
        question = self.box_saying(app, "already exists")
        # No: back to the dialog, nothing written.
        h.activate(question)
        h.keys("n")
        self.wait_closed(question)
        self.assertEqual(old, h.read_file(target))
        self.assertTrue(any(b.hwnd == dialog.hwnd for b in app.boxes()), "the dialog went away")
        # Yes: replaced.
        h.activate(dialog)
        h.keys("Return")
        question = self.box_saying(app, "already exists")
        h.activate(question)
        h.keys("y")
        self.wait_closed(dialog)
        self.wait_saved(target)
        self.assertEqual(["old.bmp"], sorted(os.listdir(SAVE_DIR)))
        # It is the remembered target now.
        self.scribble(app, y=300)
        app.key("ctrl+s")
        self.wait_saved(target)
        self.assert_no_box(app)

    def test_failed_save_keeps_target_and_forgets_it(self):
        def read_only(path):
            # Wine shows a file without write permission as FILE_ATTRIBUTE_READONLY,
            # the same thing `attrib +r` sets.
            os.chmod(path, 0o444)

        def folder(path):
            os.remove(path)
            os.mkdir(path)

        def folder_gone(path):
            shutil.rmtree(SAVE_DIR)

        def look(path):
            return (sorted(os.listdir(SAVE_DIR)) if os.path.isdir(SAVE_DIR) else None,
                    h.file_state(path) if os.path.isfile(path) else os.path.isdir(path))

        cases = [("read-only", read_only), ("a folder of that name", folder),
                 ("open in another program", None), ("its folder removed", folder_gone)]
        for name, spoil in cases:
            with self.subTest(name):
                self._remove_save_dir()
                os.makedirs(SAVE_DIR)
                app = self.relaunch()
                self.scribble(app)
                target = os.path.join(SAVE_DIR, "out1.bmp")
                self.save_as(app, r"C:\NUBTEMP2\out1")
                self.wait_saved(target)
                self.scribble(app, y=300)
                if spoil:
                    spoil(target)
                before = look(target)
                with h.hold_file(target) if spoil is None else contextlib.nullcontext():
                    app.key("ctrl+s")
                    box = app.wait_box()
                    self.assert_error_box(box, "Cannot save artwork")
                    self.assertEqual(before, look(target), "the target or its folder changed")
                app.dismiss(box)
                self.assertEqual(["temp.bmp"], h.workdir_files(history=False))
                # Forgotten: the next save asks again.
                self.start_save(app)
                dialog = self.save_dialog(app)
                h.activate(dialog)
                h.keys("Escape")
                self.wait_closed(dialog)
                self.assertEqual(before, look(target))

    def test_snapshot_file_is_refused_as_target(self):
        app = self.launch()
        self.scribble(app)
        picture = h.read_file(SNAPSHOT)
        spellings = [r"C:\NUBTEMP\temp.bmp", r"c:\nubtemp\TEMP.BMP", r"C:\NUBTEMP\temp",
                     r"C:\NUBTEMP2\..\NUBTEMP\temp.bmp"]
        for spelling in spellings:
            with self.subTest(spelling):
                self.start_save(app)
                dialog = self.save_dialog(app)  # also: the refusal was not remembered
                self.answer(dialog, spelling)
                question = self.box_saying(app, "already exists")
                h.activate(question)
                h.keys("y")
                box = self.box_saying(app, "Cannot save artwork")
                self.assert_error_box(box, "Cannot save artwork")
                self.assertEqual(picture, h.read_file(SNAPSHOT))
                app.dismiss(box)
                self.assertEqual(["temp.bmp"], h.workdir_files(history=False))
                self.assertEqual(picture, h.read_file(SNAPSHOT))
        self.assert_screen_is_file(app)

    def test_blank_canvas_saves_the_blank_picture(self):
        app = self.launch()
        width, height = app.main_window().client
        self.save_as(app, r"C:\NUBTEMP2\blank")
        saved = self.wait_saved(os.path.join(SAVE_DIR, "blank.bmp"))
        self.assertEqual(h.solid_bmp(width, height), saved)
        self.assert_no_box(app)


if __name__ == "__main__":
    h.main()
