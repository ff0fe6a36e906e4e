"""The program's files: whatever is planted in or in place of C:\\NUBTEMP, no file
outside its own is written, moved or deleted; a disk that refuses the snapshot
loses no stroke; stale files of dead copies go; saving refuses device names."""
import glob
import os
import struct
import subprocess

import harness as h
from harness import (SAVE_DIR, SNAPSHOT, WORKDIR, DrawingCase, SaveCase, dark, drag, gesture,
                     polyline, question_box)

DRIVE_C = os.path.join(h.PREFIX, "drive_c")
OUTSIDE = os.path.join(DRIVE_C, "outside")


def fingerprint(root):
    """Every file and folder under root (links not followed), with the bytes of each file."""
    seen = {}
    for base, dirs, files in os.walk(root):
        for name in dirs:
            seen[os.path.relpath(os.path.join(base, name), root)] = "folder"
        for name in files:
            path = os.path.join(base, name)
            seen[os.path.relpath(path, root)] = (os.readlink(path) if os.path.islink(path)
                                                 else h.read_file(path))
    return seen


def private_snapshots():
    """Snapshot files in private folders under the user's temporary folder."""
    return glob.glob(os.path.join(DRIVE_C, "users", "*", "**", "Nubrel-*", "temp*.bmp"),
                     recursive=True)


def private_folders():
    return glob.glob(os.path.join(DRIVE_C, "users", "*", "**", "Nubrel-*"), recursive=True)


def read_image(path):
    try:
        return h.read_bmp(path)
    except (OSError, ValueError, IndexError, KeyError):
        return None


class Planted(DrawingCase):
    """Names planted before start (or mid-run): start, draw, repaint, exit."""

    def setUp(self):
        super().setUp()
        self.addCleanup(self._clean_outside)
        self._clean_outside()

    def _clean_outside(self):
        h.clean_workdir()
        if os.path.lexists(OUTSIDE):
            subprocess.run(["rm", "-rf", OUTSIDE], check=True)
        for folder in private_folders():
            subprocess.run(["rm", "-rf", folder], check=True)

    def plant_new_link(self):
        os.makedirs(WORKDIR)
        os.makedirs(OUTSIDE)
        h.write_file(os.path.join(OUTSIDE, "precious.bin"), b"the user's own bytes" * 50)
        os.symlink(os.path.join(OUTSIDE, "precious.bin"), SNAPSHOT + ".new")

    def plant_folder_link(self, files):
        os.makedirs(os.path.join(OUTSIDE, "folder"))
        for name, data in files.items():
            h.write_file(os.path.join(OUTSIDE, "folder", name), data)
        os.symlink(os.path.join(OUTSIDE, "folder"), WORKDIR)

    def swap_snapshot_for_link(self):
        """temp.bmp becomes a link to a file of the same size and time."""
        st = os.stat(SNAPSHOT)
        target = os.path.join(OUTSIDE, "same-size.bin")
        h.write_file(target, bytes(range(256)) * (st.st_size // 256) + b"x" * (st.st_size % 256))
        os.utime(target, ns=(st.st_atime_ns, st.st_mtime_ns))
        os.symlink(target, SNAPSHOT + ".link")
        os.replace(SNAPSHOT + ".link", SNAPSHOT)

    def snapshot_path(self, in_place):
        if in_place:
            return SNAPSHOT
        found = h.wait_until(private_snapshots, what="a snapshot in a private folder")
        self.assertEqual(1, len(found), found)
        return found[0]

    def draw_and_check(self, app, path, y):
        points = [(40, y), (200, y), (260, y + 60)]
        app.key("b")
        gesture(app, drag(points), landed=path)
        want = polyline(points)
        try:
            h.wait_until(lambda: want <= dark(read_image(path) or h.Image(0, 0, b"")),
                         what="the stroke in the snapshot")
        except h.Timeout:
            self.fail(f"the stroke is not in {path}; its folder holds {sorted(os.listdir(os.path.dirname(path)))}")
        # Repaint: minimise and restore, then the screen shows the stroke.
        app.minimise()
        app.restore()
        h.wait_until(lambda: want <= dark(app.screenshot()), what="the stroke after a repaint")

    def test_nothing_outside_is_touched(self):
        cases = [
            ("temp.bmp.new linked to an outside file", self.plant_new_link, True, False),
            ("C:\\NUBTEMP linked to an empty folder", lambda: self.plant_folder_link({}), False, False),
            ("C:\\NUBTEMP linked to a folder holding a temp.bmp",
             lambda: self.plant_folder_link({"temp.bmp": h.solid_bmp(4, 4, 0x123456)}), False, False),
            ("C:\\NUBTEMP linked to a folder of other files",
             lambda: self.plant_folder_link({"a.txt": b"a", "b.doc": b"bb" * 999}), False, False),
            ("temp.bmp swapped mid-run for a link", lambda: os.makedirs(OUTSIDE), True, True),
        ]
        for name, plant, in_place, swap in cases:
            with self.subTest(name):
                for app in self.apps:
                    app.kill()
                self._clean_outside()
                plant()
                outside = fingerprint(OUTSIDE)
                link = os.readlink(WORKDIR) if os.path.islink(WORKDIR) else None
                app = self.launch()
                path = self.snapshot_path(in_place)
                self.draw_and_check(app, path, 100)
                if swap:
                    self.swap_snapshot_for_link()
                    outside = fingerprint(OUTSIDE)
                    self.draw_and_check(app, path, 250)
                self.assertEqual(outside, fingerprint(OUTSIDE), "while running")
                app.close("alt-f4")
                self.assertEqual(0, app.wait_exit())
                self.assertEqual(outside, fingerprint(OUTSIDE), "after exit")
                if link:
                    self.assertEqual(link, os.readlink(WORKDIR))
                self.assertEqual([], private_folders(), "the private folder is removed at exit")
                if in_place and not swap:
                    self.assertEqual(["temp.bmp.new"], os.listdir(WORKDIR),
                                     "only the planted link is left")

    def test_fifty_leftover_new_files_neither_stop_the_snapshot_nor_go(self):
        # A whole write of the snapshot goes through a fresh temp.bmp.N.new; copies
        # that crashed mid-write leave theirs behind, and they are not ours to remove.
        os.makedirs(WORKDIR)
        leftovers = {f"temp.bmp.{n}.new": b"left by a crash %d" % n for n in range(50)}
        for name, data in leftovers.items():
            h.write_file(os.path.join(WORKDIR, name), data)
        app = self.launch()
        no_box = "no \"Failed to store image\""
        self.assertEqual([], [(b.title, b.texts()) for b in app.boxes()], no_box)
        self.draw_and_check(app, SNAPSHOT, 100)
        self.assertEqual([], [(b.title, b.texts()) for b in app.boxes()], no_box)
        app.close("alt-f4")
        self.assertEqual(0, app.wait_exit())
        self.assertEqual(leftovers, {n: h.read_file(os.path.join(WORKDIR, n)) for n in os.listdir(WORKDIR)})

    def test_a_folder_swapped_for_a_link_after_start_is_left_alone(self):
        app = self.launch()
        self.draw_and_check(app, SNAPSHOT, 100)
        os.makedirs(OUTSIDE)
        h.write_file(os.path.join(OUTSIDE, "temp.bmp"), h.solid_bmp(4, 4, 0x123456))
        moved = WORKDIR + ".moved"
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", moved], check=True))
        os.rename(WORKDIR, moved)
        os.symlink(OUTSIDE, WORKDIR)
        outside = fingerprint(OUTSIDE)
        app.key("ctrl+e")  # a Clear rewrites the snapshot whole
        box = app.wait_box()
        self.assertIn("Failed to store image", box.texts("Static"))
        app.dismiss(box)
        points = [(40, 300), (200, 300), (250, 350)]
        gesture(app, drag(points))
        h.wait_until(lambda: polyline(points) <= dark(app.screenshot()), what="the stroke on screen")
        self.assertEqual(outside, fingerprint(OUTSIDE), "while running")
        app.close("alt-f4")
        self.assertEqual(0, app.wait_exit())
        self.assertEqual(outside, fingerprint(OUTSIDE), "after exit")
        self.assertEqual(OUTSIDE, os.readlink(WORKDIR))

    def test_with_no_safe_folder_the_picture_stays_in_memory(self):
        # C:\NUBTEMP a link, and the user's temporary folder missing, so no
        # private folder can be made either.
        temps = [t for t in glob.glob(os.path.join(DRIVE_C, "users", "*", "Temp"))
                 if "Public" not in t]
        if len(temps) != 1:
            self.skipTest(f"no single temporary folder in the prefix: {temps}")
        os.rename(temps[0], temps[0] + ".gone")
        self.addCleanup(lambda: os.rename(temps[0] + ".gone", temps[0]))
        self.plant_folder_link({"temp.bmp": h.solid_bmp(4, 4, 0x123456)})
        outside = fingerprint(OUTSIDE)
        app = self.launch()
        box = app.wait_box()
        self.assertIn("Failed to store image", box.texts("Static"))
        h.keys("Escape")  # the box has the keyboard: no click needed
        h.wait_until(lambda: not app.boxes(), what="the box closed by Escape")
        points = [(40, 100), (300, 100), (350, 150)]
        app.key("b")
        gesture(app, drag(points))
        want = polyline(points)
        h.wait_until(lambda: want <= dark(app.screenshot()), what="the stroke on screen")
        app.minimise()
        app.restore()
        h.wait_until(lambda: want <= dark(app.screenshot()), what="the stroke after a restore")
        self.assert_no_box(app)
        self.assertEqual(outside, fingerprint(OUTSIDE), "while running")
        self.assertEqual([], private_folders())
        app.close("alt-f4")
        self.assertEqual(0, app.wait_exit())
        self.assertEqual(outside, fingerprint(OUTSIDE), "after exit")

    def test_a_dead_copys_file_reached_through_a_folder_link_is_not_taken_nor_removed(self):
        """A dead copy's record names C:\\NUBTEMP\\temp.bmp by its identity. That very
        file (as when its index is given out again) now lies outside, and
        C:\\NUBTEMP is a link to where it lies: the next start asks nothing,
        takes nothing and removes nothing."""
        app = self.launch()
        app.key("b")
        gesture(app, drag([(40, 100), (300, 100)]))
        self.wait_dark_contains(polyline([(40, 100), (300, 100)]))
        app.kill()
        folder = os.path.join(OUTSIDE, "folder")
        os.makedirs(folder)
        for name in os.listdir(WORKDIR):
            os.rename(os.path.join(WORKDIR, name), os.path.join(folder, name))
        os.rmdir(WORKDIR)
        os.symlink(folder, WORKDIR)
        outside = fingerprint(OUTSIDE)
        app = self.launch()
        self.assert_no_box(app)
        app.close("alt-f4")
        self.assertEqual(0, app.wait_exit())
        self.assertEqual(outside, fingerprint(OUTSIDE), "after exit")
        app = self.launch()  # and at the start after, which removes what dead copies left
        self.assert_no_box(app)
        app.close("alt-f4")
        self.assertEqual(0, app.wait_exit())
        self.assertEqual(outside, fingerprint(OUTSIDE), "after the start after")

    def test_last_copy_removes_what_a_crashed_copy_left(self):
        """Unless it left a drawing: that waits for the next start's question."""
        for drawn in (False, True):
            with self.subTest(drawn=drawn):
                first = self.launch()
                second = self.launch()
                theirs = [n for n in h.workdir_files() if n.startswith("temp-")]
                self.assertEqual(1, len(theirs), h.workdir_files())
                if drawn:
                    second.key("b")
                    gesture(second, drag([(30, 30), (90, 60)]))
                    # Written into only once it is on the copy's record: a kill
                    # between the file's making and its record would leave it to nobody.
                    h.wait_until(lambda: any(h.is_history_file(n) and os.path.getsize(os.path.join(WORKDIR, n))
                                             for n in h.workdir_files()),
                                 what="the stroke's history")
                second.kill()  # a crash: nothing of its own is cleaned up
                self.assertIn(theirs[0], h.workdir_files())
                first.close("alt-f4")
                self.assertEqual(0, first.wait_exit())
                if drawn:
                    self.assertIn(theirs[0], h.workdir_files(), "a drawing left to offer is kept")
                    answered = self.launch_answering("n")
                    self.assertNotIn(theirs[0], h.workdir_files(), "No removes it")
                    answered.close("alt-f4")
                    self.assertEqual(0, answered.wait_exit())
                self.assertFalse(os.path.lexists(WORKDIR), h.workdir_files())

    def launch_answering(self, key):
        def answer(app):
            h.wait_until(question_box, timeout=20, what="the question")
            h.keys(key)
        app = h.Nubrel()
        self.apps.append(app)
        return app.start(before_show=answer)


class DiskFull(SaveCase):
    """The working folder on a file system too small for one snapshot. A file
    system mounted at C:\\NUBTEMP itself shows as a reparse point, which the
    program refuses as a working folder; so C:\\NUBTEMP is a plain file here and
    the small file system is the user's temporary folder, where the program's
    private folder then goes."""

    def setUp(self):
        super().setUp()
        temps = [t for t in glob.glob(os.path.join(DRIVE_C, "users", "*", "Temp"))
                 if "Public" not in t]
        if len(temps) != 1:
            self.skipTest(f"no single temporary folder in the prefix: {temps}")
        self.temp = temps[0]
        self.temp_win = h.windows_path(self.temp)
        h.write_file(WORKDIR, b"a plain file")
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=200k", "tmpfs", self.temp],
                              capture_output=True, text=True)
        if done.returncode != 0:
            self.skipTest(f"mount refused here ({done.stderr.strip()}): no disk-full test")
        self.addCleanup(lambda: subprocess.run(["umount", "-l", self.temp]))

    def grow(self):
        subprocess.run(["mount", "-o", "remount,size=50m", self.temp], check=True)

    def folder(self):
        return h.wait_until(lambda: glob.glob(os.path.join(self.temp, "Nubrel-*")),
                            what="the private folder")[0]

    def test_strokes_survive_until_the_disk_has_room(self):
        app = self.launch()
        box = self.box_saying(app, "Failed to store image")
        self.assert_error_box(box, "Failed to store image")
        app.dismiss(box)
        folder = self.folder()
        app.key("b")
        points = [(40, 60), (300, 60), (400, 160)]
        gesture(app, drag(points))
        want = polyline(points)
        h.wait_until(lambda: want <= dark(app.screenshot()), what="the stroke on screen")
        self.assert_no_box(app)
        app.minimise()
        app.restore()
        h.wait_until(lambda: want <= dark(app.screenshot()), what="the stroke after a restore")
        # The stroke's undo step is small enough to be kept; no picture is.
        self.assertEqual([], [n for n in os.listdir(folder) if not h.is_history_file(n)],
                         "no partial file is left")

        # A save into the full file system fails and leaves nothing behind.
        self.save_as(app, self.temp_win + "\\art")
        box = self.box_saying(app, "Cannot save artwork")
        app.dismiss(box)
        self.assertFalse([n for n in os.listdir(self.temp) if n.startswith("~nubrel")])

        self.grow()
        gesture(app, drag([(60, 300), (200, 300)]))
        snapshot = os.path.join(folder, "temp.bmp")
        h.wait_until(lambda: read_image(snapshot) == app.screenshot(), what="the file equal to the screen")
        # The next save asks again, and now lands.
        self.save_as(app, self.temp_win + "\\art")
        art = os.path.join(self.temp, "art.bmp")
        h.wait_until(lambda: os.path.isfile(art) and h.read_file(art) == h.read_file(snapshot),
                     what="the saved file equal to the snapshot")
        app.close("alt-f4")
        self.assertEqual(0, app.wait_exit())
        self.assertFalse(os.path.lexists(folder))
        self.assertEqual(b"a plain file", h.read_file(WORKDIR))


    def test_the_box_at_start_takes_the_keyboard(self):
        for key in ("Escape", "Return"):
            with self.subTest(key):
                app = self.launch()
                box = self.box_saying(app, "Failed to store image")
                h.keys(key)  # no click, no activation from outside
                h.wait_until(lambda: all(w.hwnd != box.hwnd for w in h.windows()),
                             what=f"the box closed by {key}")
                app.close("alt-f4")
                self.assertEqual(0, app.wait_exit())


class SavedOverALink(SaveCase):
    """A name in the save folder reached through a link: of the file itself, or
    of a folder on the way, to somewhere else."""

    def setUp(self):
        super().setUp()
        self.user = os.path.join(OUTSIDE, "user.bmp")
        self.addCleanup(self._remove)
        self._remove()
        os.makedirs(OUTSIDE)
        h.write_file(self.user, h.solid_bmp(4, 4, 0x123456))

    def _remove(self):
        for name in ("link.bmp", "folder"):
            if os.path.lexists(os.path.join(SAVE_DIR, name)):
                os.unlink(os.path.join(SAVE_DIR, name))  # before its target: the save folder's clean-up follows links
        subprocess.run(["rm", "-rf", OUTSIDE], check=True)

    def test_the_file_it_points_to_is_replaced_whole_where_it_lives(self):
        cases = (  # the link made, the name typed, the link, where it points
            ("a link to the file", "link.bmp", "C:\\NUBTEMP2\\link.bmp", self.user),
            ("a link to its folder", "folder", "C:\\NUBTEMP2\\folder\\user.bmp", OUTSIDE),
        )
        for name, link, typed, points_to in cases:
            with self.subTest(name):
                link = os.path.join(SAVE_DIR, link)
                os.symlink(points_to, link)
                app = self.relaunch()
                self.scribble(app)
                for later in (False, True):
                    before = os.stat(self.user).st_ino
                    if later:
                        self.scribble(app, y=200)
                        app.key("ctrl+s")
                    else:
                        self.start_save(app)
                        self.answer(self.save_dialog(app), typed)
                        box = self.box_saying(app, "already exists")  # the dialog's own question
                        app.dismiss(box, "Return")  # Yes, its default
                    h.wait_until(lambda: os.path.isfile(self.user)
                                 and h.read_file(self.user) == h.read_file(SNAPSHOT),
                                 what="the picture in the file the link points to")
                    # A new file, written whole beside the old one, took its name.
                    self.assertNotEqual(before, os.stat(self.user).st_ino, "written over in place")
                    self.assertTrue(os.path.islink(link))
                    self.assertEqual(points_to, os.readlink(link))
                    self.assertEqual([os.path.basename(link)], os.listdir(SAVE_DIR))
                    self.assertEqual(["user.bmp"], os.listdir(OUTSIDE))
                    self.assert_no_box(app)
                os.unlink(link)


class ChangedWorkingCopy(SaveCase):

    def test_a_working_copy_another_program_changed_is_not_saved(self):
        """Even to a picture of the same size: it may not be what the canvas shows,
        so Ctrl+S says so and the user's file stays as it was."""
        app = self.launch()
        self.scribble(app)
        self.save_as(app, r"C:\NUBTEMP2\art")
        target = os.path.join(SAVE_DIR, "art.bmp")
        saved = self.wait_saved(target)
        self.scribble(app, y=250)
        h.settled_snapshot()
        width, height = struct.unpack_from("<ii", h.read_file(SNAPSHOT), 18)
        h.write_file(SNAPSHOT, h.solid_bmp(width, height, 0x123456))
        app.key("ctrl+s")
        box = self.box_saying(app, "Cannot save artwork")
        self.assert_error_box(box, "Cannot save artwork")
        self.assertEqual(saved, h.read_file(target))
        app.dismiss(box)
        self.assertEqual(["art.bmp"], os.listdir(SAVE_DIR))
        self.assertEqual(saved, h.read_file(target))


class RefusedNames(SaveCase):

    def answer_through(self, app, dialog, name):
        """Types the name; a question about replacing an existing file is answered yes."""
        self.answer(dialog, name)

        def refused():
            for box in app.boxes():
                texts = " ".join(box.texts())
                if "Cannot save artwork" in texts:
                    return box
                if "already exists" in texts:
                    h.activate(box)
                    h.keys("Return")
            return None
        try:
            return h.wait_until(refused, timeout=15, interval=0.1, what="Cannot save artwork")
        except h.Timeout:
            self.fail(f"no 'Cannot save artwork' for {name!r}: {[b.texts() for b in app.boxes()]}")

    def test_device_names_and_an_over_long_name_are_refused(self):
        app = self.launch()
        self.scribble(app)
        # The last is longer than the dialog's buffer once its folder is put before it
        # (a longer one is refused by the dialog itself: no name part may pass 255).
        names = ["CON", "NUL.bmp", "con.bmp", "COM1.bmp", "lpt9.bmp", "art .", "n" * 250]
        for name in names:
            with self.subTest(name[:40]):
                typed = "C:\\NUBTEMP2\\" + name if len(name) < 100 else name
                self.start_save(app)
                dialog = self.save_dialog(app)
                box = self.answer_through(app, dialog, typed)
                self.assert_error_box(box, "Cannot save artwork")
                app.dismiss(box)
                h.wait_until(lambda: not app.boxes(), what="every box closed")
                self.assertEqual([], os.listdir(SAVE_DIR), "nothing was written")
                self.assertEqual(["temp.bmp"], h.workdir_files(history=False))


if __name__ == "__main__":
    h.main()
