"""Undo and redo with real keys: Ctrl+Z, Ctrl+Y and Ctrl+Shift+Z step through
strokes and Clears, byte for byte; keys during a stroke do nothing; the history
files go at exit; a step no history file can take is kept in memory until
one can; a history that someone else changed is never applied."""
import getpass
import glob
import hashlib
import os
import shutil
import subprocess
import threading

import harness as h

WM_SYSCOMMAND, SC_MAXIMIZE = 0x0112, 0xF030
from harness import (DOWN, SNAPSHOT, UP, WORKDIR, A, B, C, SaveCase, UndoCase, dark,
                     drag, gesture, history_files, move, picture, polyline, settled_snapshot)


def launch_on_small_disk(case):
    """Nubrel with its snapshot on an 8 MiB file system: (app, its private folder).
    Wine shows a mount point as a link, which the program won't use for
    C:\\NUBTEMP; a plain file in its place sends the snapshot to a private
    folder under the temporary folder instead: that is the small disk here."""
    temp = os.path.join(h.PREFIX, "drive_c", "users", getpass.getuser(), "Temp")
    os.makedirs(temp, exist_ok=True)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", temp],
                          capture_output=True, text=True)
    if done.returncode != 0:
        case.skipTest(f"mount refused here ({done.stderr.strip()}): no disk-full test")
    case.addCleanup(lambda: subprocess.run(["umount", "-l", temp]))
    h.write_file(WORKDIR, b"not a folder")
    app = case.launch()
    folder = h.wait_until(lambda: glob.glob(os.path.join(temp, "Nubrel-*")), what="the private folder")[0]
    return app, folder


def stroke_a_on_small_disk(case):
    """launch_on_small_disk, then stroke A in its snapshot: (app, its private folder, the snapshot)."""
    app, folder = launch_on_small_disk(case)
    snapshot = os.path.join(folder, "temp.bmp")
    app.key("b")
    gesture(app, drag(A), landed=snapshot)
    try:
        h.wait_until(lambda: polyline(A) <= picture(h.read_file(snapshot)), what="the stroke")
    except h.Timeout:
        case.fail(f"the stroke is not in {snapshot}; the folder holds {sorted(os.listdir(folder))}")
    return app, folder, snapshot


def fill_disk(folder):
    """Fills the small disk of launch_on_small_disk; returns the filler's path."""
    filler = os.path.join(os.path.dirname(folder), "filler")
    with open(filler, "wb") as f:
        try:
            while True:
                f.write(b"\xee" * 65536)
                f.flush()
        except OSError:
            pass
    return filler


def fill_to_the_last_byte(folder):
    """Fills the small disk of launch_on_small_disk, down to its last bytes; returns the filler's path."""
    filler = os.path.join(os.path.dirname(folder), "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
    try:
        for size in (65536, 4096, 512):
            try:
                while os.write(fd, b"\xee" * size):
                    pass
            except OSError:
                pass
    finally:
        os.close(fd)
    return filler


class GrownOnAFullDisk(UndoCase):

    def test_a_whole_picture_the_disk_cannot_take_leaves_the_last_one_whole(self):
        app, folder, snapshot = stroke_a_on_small_disk(self)
        before = h.read_file(snapshot)
        filler = fill_disk(folder)
        # A larger canvas: the next segment writes a whole larger picture.
        h.probe("post", app.hwnd, WM_SYSCOMMAND, SC_MAXIMIZE, 0)
        h.wait_until(lambda: app.main_window().client[0] > 1000, what="maximised")
        app.activate()
        far = [(1100, 600), (1300, 600)]
        gesture(app, drag(far))
        box = app.wait_box()
        self.assert_error_box(box, "Failed to store image")
        self.assertEqual(before, h.read_file(snapshot), "the last picture stored is not whole")
        app.dismiss(box)
        os.remove(filler)
        gesture(app, drag([(1100, 700), (1300, 700)]))
        want = polyline(A) | polyline(far) | polyline([(1100, 700), (1300, 700)])
        h.wait_until(lambda: picture(h.read_file(snapshot)) == want, what="the whole picture once there is room")
        data = h.read_file(snapshot)
        self.assertEqual(len(data), h.bmp_header(data)["bfSize"])
        self.assertEqual(app.main_window().client[0], h.bmp_header(data)["biWidth"])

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
        self.assert_no_box(app)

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
        app.settle()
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

    def test_a_held_history_file_keeps_the_step_until_it_can_be_written(self):
        app = self.launch()
        app.key("b")
        s1 = self.stroke(app, A)
        files = history_files()
        self.assertEqual(1, len(files), h.workdir_files())
        with h.hold_file(files[0]):
            s2 = self.stroke(app, B)  # its records can't be written: kept in memory
            self.assert_screen_is_file(app, "held")
            self.press("ctrl+z", s1, "the stroke undone while its file is held")
            self.press("ctrl+y", s2, "and redone")
            self.assert_no_box(app)
        s3 = self.stroke(app, C)
        self.press("ctrl+z", s2, "the stroke after the file was let go undone")
        self.press("ctrl+z", s1, "the stroke kept in memory undone from the file")
        self.press("ctrl+y", s2, "redone")
        self.press("ctrl+y", s3, "redone to the end")
        app.close("alt-f4")
        self.assertEqual(0, app.wait_exit())
        self.assertFalse(os.path.lexists(WORKDIR), h.workdir_files())

    def test_a_full_disk_keeps_the_steps_in_memory(self):
        app, folder = launch_on_small_disk(self)
        snapshot = os.path.join(folder, "temp.bmp")

        def drawn(points, before=set()):
            gesture(app, drag(points), landed=snapshot)
            want = before | polyline(points)
            h.wait_until(lambda: picture(h.read_file(snapshot)) == want, timeout=10, what="the stroke")
            return want

        def undone(want, what):
            h.keys("ctrl+z")
            h.wait_until(lambda: picture(h.read_file(snapshot)) == want, timeout=10, what=what)

        app.key("b")
        one = drawn(A)
        # Fill the disk: segments still patch the snapshot where it is, but no
        # stroke's records fit anywhere.
        filler = fill_disk(folder)
        zigzag = [(240 + 20 * i, 80 + 20 * (i % 2)) for i in range(15)]
        two = drawn(zigzag, one)
        h.wait_until(lambda: app.screenshot() == h.read_bmp(snapshot), timeout=10,
                     what="the screen showing the file")
        # Its step is kept in memory: undone and redone in the file, which keeps its size.
        undone(one, "the stroke undone on a full disk")
        h.keys("ctrl+y")
        h.wait_until(lambda: picture(h.read_file(snapshot)) == two, timeout=10, what="the redo")
        three = drawn(C, two)
        self.assert_no_box(app)
        os.remove(filler)
        drawn([(300, 420), (400, 420)], three)
        undone(three, "with room again, the next stroke undone")
        undone(two, "the strokes kept in memory undone from the file")
        undone(one, "and the one before")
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


CAP = 256 << 20  # the history files' limit, all of them together
SC_MAXIMIZE = 0xF030


def history_total(pattern):
    total = 0
    for path in glob.glob(pattern):
        try:
            total += os.path.getsize(path)
        except FileNotFoundError:
            pass
    return total


class FullSize(UndoCase):

    def test_a_hundred_steps_at_a_maximised_window(self):
        app = self.launch()
        h.probe("post", hex(app.main_window().hwnd), hex(0x112), hex(SC_MAXIMIZE), "0")
        h.wait_until(lambda: app.main_window().client[0] > 1500, what="the window maximised")
        width, height = app.main_window().client
        app.key("b")
        # The history's files, sampled all along while drawing: never above the cap.
        most, stop = [0], threading.Event()

        def sample():
            while not stop.wait(0.01):
                most[0] = max(most[0], history_total(os.path.join(WORKDIR, "temp.bmp.*.history")))

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            states = [hashlib.sha256(self.stroke_bytes()).digest()]
            for n in range(110):
                if n % 10 == 9:
                    want = h.solid_bmp(width, height)
                    self.press("ctrl+e", want, f"the Clear of step {n}")
                else:
                    # A stroke across the whole canvas: its box is the canvas.
                    y = 5 + (n * 9) % (height - 20)
                    want = self.stroke(app, [(3, y), (width - 4, y), (width - 4, height - 4)])
                states.append(hashlib.sha256(want).digest())
        finally:
            stop.set()
            sampler.join()
        self.assertLessEqual(most[0], CAP)
        self.assertGreater(most[0], 0, "no history file was seen")
        for k in range(100):
            want = states[-2 - k]
            h.keys("ctrl+z")
            try:
                h.wait_until(lambda: hashlib.sha256(h.read_file(SNAPSHOT)).digest() == want, timeout=15,
                             what=f"undo {k + 1}")
            except h.Timeout:
                self.fail(f"undo {k + 1} did not give the picture of step {108 - k}")
        self.assert_screen_is_file(app, "a-hundred-undone")
        self.assert_no_box(app)


class HeldWorkingCopy(SaveCase):

    def test_a_stroke_after_a_viewer_lets_go_is_undone(self):
        app = self.launch()
        app.key("b")
        gesture(app, drag(A))
        self.wait_dark_contains(polyline(A))
        s1 = settled_snapshot()
        with h.hold_file(SNAPSHOT):
            gesture(app, drag(B))  # held in memory: the file keeps the first stroke
            app.dismiss(self.box_saying(app, "Failed to store image"))
            h.wait_until(lambda: polyline(B) <= dark(app.screenshot()), what="the stroke on screen")
        gesture(app, drag(C))
        self.wait_dark(dark(s1) | polyline(B) | polyline(C))
        h.keys("ctrl+z")
        self.wait_dark(dark(s1) | polyline(B))
        h.keys("ctrl+z")
        self.wait_dark(dark(s1))
        self.assert_screen_is_file(app, "held-then-undone")
        self.assert_no_box(app)


class ClearOnAFullDisk(SaveCase):

    def test_the_drawing_comes_back_and_reaches_the_file_once_there_is_room(self):
        app, folder, snapshot = stroke_a_on_small_disk(self)
        h.wait_until(lambda: app.screenshot() == h.read_bmp(snapshot), what="the stroke settled")
        drawing = h.read_file(snapshot)
        # Cleared at a smaller size, so the drawing brought back needs a larger file.
        app.resize(500, 400)
        filler = fill_to_the_last_byte(folder)
        h.keys("ctrl+e")
        h.wait_until(lambda: h.read_file(snapshot) == h.solid_bmp(500, 400), what="the Clear")
        fill_to_the_last_byte(folder)  # what the smaller blank gave back
        h.keys("ctrl+z")
        app.dismiss(self.box_saying(app, "Failed to store image"))
        h.wait_until(lambda: polyline(A) <= dark(app.screenshot()), what="the drawing back on screen")
        self.assertNotEqual(drawing, h.read_file(snapshot), "the file took a picture it has no room for")
        os.remove(filler)
        h.change_activation(app)
        h.wait_until(lambda: h.read_file(snapshot) == drawing, what="the drawing back in the file")
        app.close("alt-f4")
        self.assertEqual(0, app.wait_exit())


def history_bytes(folder):
    return sum(os.path.getsize(p) for p in glob.glob(os.path.join(folder, "temp.bmp.*.history")))


def record_stamp():
    """The last-write time of the drawing's record (one copy runs at a time here)."""
    copies = os.path.join(h.PREFIX, "drive_c", "users", "*", "AppData", "Local", "Nubrel", "Copies", "*.record")
    return [os.stat(p).st_mtime_ns for p in glob.glob(copies)]


class UndoHeldAtAKill(SaveCase):

    def test_the_drawing_on_screen_comes_back_through_its_history(self):
        app, folder, snapshot = stroke_a_on_small_disk(self)
        h.wait_until(lambda: app.screenshot() == h.read_bmp(snapshot), what="the stroke settled")
        drawing = h.read_file(snapshot)
        h.wait_until(lambda: history_bytes(folder) > 0, what="the stroke's step in a history file")
        steps = history_bytes(folder)
        app.resize(500, 400)
        h.keys("ctrl+e")
        blank = h.solid_bmp(500, 400)
        h.wait_until(lambda: h.read_file(snapshot) == blank, what="the Clear")
        # A step no history file took is lost at a kill: the disk fills only once it is in.
        h.wait_until(lambda: history_bytes(folder) > steps, what="the Clear's step in a history file")
        filler = fill_to_the_last_byte(folder)
        h.keys("ctrl+z")
        box = self.box_saying(app, "Failed to store image")
        before = record_stamp()  # the record of the undo under way
        app.dismiss(box)
        h.wait_until(lambda: record_stamp() != before, what="the record after the undo")
        h.wait_until(lambda: polyline(A) <= dark(app.screenshot()), what="the drawing held on screen")
        os.remove(filler)
        app.kill()  # before any stroke or activation writes it

        again = h.Nubrel()
        self.apps.append(again)

        def yes(_):
            box = h.wait_until(h.question_box, timeout=20, what="the question")
            again.pid = box.pid
            h.wait_until(lambda: h.question_box().foreground, what="the question in the foreground")
            h.keys("Return")
            h.wait_until(lambda: not h.question_box(), what="the question answered")

        again.start(before_show=yes)
        self.assertEqual(blank, h.read_file(snapshot), "the picture in the file")
        again.activate()
        h.keys("ctrl+z")
        h.wait_until(lambda: h.read_file(snapshot) == drawing, timeout=10, what="the drawing undone back")
        h.wait_until(lambda: polyline(A) <= dark(again.screenshot()), what="the drawing on screen")
        h.keys("ctrl+y")
        h.wait_until(lambda: h.read_file(snapshot) == blank, timeout=10, what="the Clear redone")
        again.close("alt-f4")
        self.assertEqual(0, again.wait_exit())


if __name__ == "__main__":
    h.main()
