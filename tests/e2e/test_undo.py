"""Undo and redo with real keys: Ctrl+Z, Ctrl+Y and Ctrl+Shift+Z step through
strokes and Clears, byte for byte; keys during a stroke do nothing; the history
files go at exit; a history that can't be written, or that someone else
changed, costs the steps and never the drawing."""
import getpass
import glob
import os
import shutil
import subprocess
import time

import harness as h
from harness import SNAPSHOT, WORKDIR
from test_drawing import DOWN, UP, DrawingCase, dark, drag, gesture, move, polyline, settled_snapshot


def history_files():
    return sorted(glob.glob(os.path.join(WORKDIR, "temp.bmp.*.history")))


def picture(data):
    return dark(h.read_bmp(data))


class UndoCase(DrawingCase):

    def stroke(self, app, points):
        """A freehand stroke (the tool must be chosen); returns the file's bytes once it holds it."""
        gesture(app, drag(points))
        self.wait_dark_contains(polyline(points))
        return self.stroke_bytes()

    def press(self, chord, want, what):
        """A key at the active window, then the snapshot must become `want`, byte for byte."""
        h.keys(chord)
        try:
            h.wait_until(lambda: h.read_file(SNAPSHOT) == want, timeout=3, what=what)
        except h.Timeout:
            got = h.read_file(SNAPSHOT)
            self.fail(f"{what}: the snapshot is not the one expected "
                      f"({len(got)} bytes, {len(picture(got) ^ picture(want))} pixels differ)")

    def assert_key_does_nothing(self, app, chord, now, y=460):
        """The key, then a stroke of its own: once that lands, the file holds exactly
        the picture before the key plus that stroke (keys and moves arrive in order)."""
        h.keys(chord)
        points = [(40, y), (120, y), (120, y + 30)]
        gesture(app, drag(points))
        self.wait_dark(picture(now) | polyline(points))
        return self.stroke_bytes()

    def stroke_bytes(self):
        settled_snapshot()
        return h.read_file(SNAPSHOT)


A = [(40, 40), (200, 40), (200, 120)]
B = [(260, 60), (260, 200), (330, 270)]
C = [(60, 300), (160, 300), (220, 360)]


class UndoRedo(UndoCase):

    def test_three_strokes_back_and_forth(self):
        app = self.launch()
        app.key("b")
        s0 = self.stroke_bytes()
        s1, s2, s3 = (self.stroke(app, points) for points in (A, B, C))
        for want, name in ((s2, "undo of the third stroke"), (s1, "undo of the second"),
                           (s0, "undo of the first")):
            self.press("ctrl+z", want, name)
            self.assert_screen_is_file(app, "undone")
        # Nothing left to undo: the key does nothing, and the steps are still there.
        h.keys("ctrl+z")
        for want, name in ((s1, "redo of the first"), (s2, "redo of the second"),
                           (s3, "redo of the third")):
            self.press("ctrl+y", want, name)
            self.assert_screen_is_file(app, "redone")
        h.keys("ctrl+y")  # nothing left to redo
        self.press("ctrl+z", s2, "undo again")
        self.press("ctrl+z", s1, "and again")
        self.press("ctrl+shift+z", s2, "Ctrl+Shift+Z redoes")
        self.press("ctrl+shift+z", s3, "Ctrl+Shift+Z once more")
        self.assert_screen_is_file(app, "redone-shift")
        self.assertTrue(history_files(), "no history file next to the snapshot")
        self.assert_no_box(app, wait=0)

        app.close("alt-f4")
        self.assertEqual(0, app.wait_exit())
        self.assertFalse(os.path.lexists(WORKDIR), h.workdir_files())

    def test_clear_then_undo_brings_the_drawing_back(self):
        app = self.launch()
        width, height = app.main_window().client
        app.key("b")
        s1 = self.stroke(app, A)
        blank = h.solid_bmp(width, height)
        self.press("ctrl+e", blank, "the Clear")
        self.press("ctrl+z", s1, "the Clear undone")
        self.assert_screen_is_file(app, "clear-undone")
        # Counted clean, the drawing would be blanked by the next activation change.
        h.change_activation(app)
        self.assertEqual(s1, self.stroke_bytes(), "the drawing brought back was blanked")
        self.assert_screen_is_file(app, "after-activation")
        self.press("ctrl+y", blank, "the Clear redone")
        # A blank canvas brought back by undo is still drawn on: no "Canvas is empty".
        self.press("ctrl+z", s1, "the Clear undone again")
        self.press("ctrl+z", h.solid_bmp(width, height), "the stroke undone")
        h.keys("ctrl+e")
        self.assert_no_box(app)
        # That Clear was a new step: the stroke and the Clear can't be redone.
        self.assert_key_does_nothing(app, "ctrl+y", blank)

    def test_keys_during_a_held_button_do_nothing(self):
        app = self.launch()
        app.key("b")
        s0 = self.stroke_bytes()
        s1 = self.stroke(app, A)
        gesture(app, [move(100, 300), DOWN])
        for chord in ("ctrl+z", "ctrl+y", "ctrl+shift+z"):
            h.keys(chord)
        time.sleep(0.5)
        self.assertEqual(s1, h.read_file(SNAPSHOT), "a key changed the file during the stroke")
        # Keys and moves arrive in order: the segments after the keys land on
        # the picture as it was, with the first stroke still in it.
        gesture(app, [move(200, 300)])
        h.keys("ctrl+z")
        gesture(app, [move(200, 350), UP])
        self.wait_dark(picture(s1) | polyline([(100, 300), (200, 300), (200, 350)]))
        self.press("ctrl+z", s1, "the held stroke undone as one step")
        self.press("ctrl+z", s0, "then the first")
        self.assert_screen_is_file(app)


class HistoryFaults(UndoCase):

    def test_a_held_history_file_costs_the_steps_not_the_drawing(self):
        app = self.launch()
        app.key("b")
        self.stroke(app, A)
        files = history_files()
        self.assertEqual(1, len(files), h.workdir_files())
        with h.hold_file(files[0]):
            s2 = self.stroke(app, B)  # its records can't be written
            self.assert_screen_is_file(app, "held")
            s3 = self.assert_key_does_nothing(app, "ctrl+z", s2)
            self.assert_no_box(app, wait=0)
        # The stroke drawn after the fault has a history of its own.
        self.press("ctrl+z", s2, "the stroke after the fault undone")
        self.press("ctrl+y", s3, "and redone")
        app.close("alt-f4")
        self.assertEqual(0, app.wait_exit())
        self.assertFalse(os.path.lexists(WORKDIR), h.workdir_files())

    def test_a_full_disk_costs_the_steps_not_the_drawing(self):
        # Wine shows a mount point as a link, which the program won't use for
        # C:\\NUBTEMP; a plain file in its place sends the snapshot to a private
        # folder under the temporary folder instead: that is the small disk here.
        temp = os.path.join(h.PREFIX, "drive_c", "users", getpass.getuser(), "Temp")
        os.makedirs(temp, exist_ok=True)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", temp],
                              capture_output=True, text=True)
        if done.returncode != 0:
            self.skipTest(f"mount refused here ({done.stderr.strip()}): no disk-full test")
        self.addCleanup(lambda: subprocess.run(["umount", "-l", temp]))
        h.write_file(WORKDIR, b"not a folder")
        app = self.launch()
        folder = h.wait_until(lambda: glob.glob(os.path.join(temp, "Nubrel-*")), what="the private folder")[0]
        snapshot = os.path.join(folder, "temp.bmp")

        def drawn(points, before=set()):
            gesture(app, drag(points))
            want = before | polyline(points)
            h.wait_until(lambda: picture(h.read_file(snapshot)) == want, timeout=3, what="the stroke")
            return want

        def undone(want, what):
            h.keys("ctrl+z")
            h.wait_until(lambda: picture(h.read_file(snapshot)) == want, timeout=3, what=what)

        app.key("b")
        one = drawn(A)
        # Fill the disk: segments still patch the snapshot where it is, but no
        # stroke's records fit anywhere.
        filler = os.path.join(temp, "filler")
        with open(filler, "wb") as f:
            try:
                while True:
                    f.write(b"\xee" * 65536)
                    f.flush()
            except OSError:
                pass
        zigzag = [(240 + 20 * i, 80 + 20 * (i % 2)) for i in range(15)]
        two = drawn(zigzag, one)
        h.wait_until(lambda: app.screenshot() == h.read_bmp(snapshot), timeout=3,
                     what="the screen showing the file")
        # Ctrl+Z does nothing: the stroke after it lands on the picture as it was.
        h.keys("ctrl+z")
        three = drawn(C, two)
        self.assert_no_box(app, wait=0)
        os.remove(filler)
        drawn([(300, 420), (400, 420)], three)
        undone(three, "with room again, the next stroke undone")
        undone(three, "and nothing before it")
        self.assertEqual(1, len(glob.glob(snapshot + ".*.history")), os.listdir(folder))
        app.close("alt-f4")
        self.assertEqual(0, app.wait_exit())
        self.assertFalse(os.path.lexists(folder), "the private folder is left")

    def test_a_history_file_changed_by_someone_else_is_not_applied(self):
        def in_place(path):
            data = bytearray(h.read_file(path))
            middle = len(data) // 2
            data[middle:middle + 8] = b"\x5a" * 8  # pixels of a record, headers untouched
            h.write_file(path, bytes(data))

        def same_size_and_time(path):
            st = os.stat(path)
            shutil.copyfile(path, path + ".copy")
            os.utime(path + ".copy", ns=(st.st_atime_ns, st.st_mtime_ns))
            os.replace(path + ".copy", path)

        for name, change in (("bytes changed in place", in_place),
                             ("another file of the same bytes, size and time", same_size_and_time)):
            with self.subTest(name):
                app = self.relaunch()
                app.key("b")
                self.stroke(app, A)
                s2 = self.stroke(app, B)
                files = history_files()
                self.assertEqual(1, len(files), h.workdir_files())
                change(files[0])
                app.activate()
                self.assert_key_does_nothing(app, "ctrl+z", s2)
                self.assert_screen_is_file(app, "changed-history")


if __name__ == "__main__":
    h.main()
