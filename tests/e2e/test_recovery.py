"""After a kill or the end of the session, the next start asks whether to
restore the drawing; Yes brings back the picture, byte for byte, with its undo
history, No removes what the dead copy left. A start with nothing left asks
nothing."""
import os
import shutil
import subprocess

import harness as h
from harness import (SNAPSHOT, WORKDIR, A, B, C, UndoCase, down_at, drag, gesture, history_files, move,
                     picture, polyline, question_box, settled_snapshot)

WM_SYSCOMMAND, SC_MAXIMIZE = 0x0112, 0xF030


def button(box, text):
    return next(c for c in box.children if c["class"].lower() == "button" and c["text"] == text)


class Recovery(UndoCase):

    def three_strokes(self, app):
        app.key("b")
        return [self.stroke(app, points) for points in (A, B, C)]

    def start_asked(self, answer):
        """Starts a copy, checks the question and answers it with answer(box)."""
        seen = {}

        def ask(app):
            box = h.wait_until(question_box, timeout=20, what="the question")
            app.pid = box.pid
            self.assertEqual("Nubrel", box.title)
            self.assertEqual(["&Yes", "&No"], box.texts("Button"))
            self.assertEqual(1, len(box.icons()), "the question icon")
            self.assertIsNone(next((w for w in h.windows() if w.pid == box.pid and w.cls == h.MAIN_CLASS
                                    and w.visible), None), "asked before the window is shown")
            # It takes the keyboard itself, whatever was active before.
            h.wait_until(lambda: question_box().foreground, what="the question in the foreground")
            answer(box)
            h.wait_until(lambda: not question_box(), what="the question answered")
            seen["box"] = box

        app = h.Nubrel()
        self.apps.append(app)
        app.start(before_show=ask)
        self.assertIn("box", seen)
        return app

    def assert_restored(self, app, strokes):
        s1, s2, s3 = strokes
        self.assertEqual(s3, h.read_file(SNAPSHOT), "the working copy is not the picture before")
        self.assert_screen_is_file(app, "restored")
        self.assert_no_box(app)
        app.activate()
        self.press("ctrl+z", s2, "the third stroke undone after the restore")
        self.assert_screen_is_file(app, "restored-undone")
        self.press("ctrl+y", s3, "and redone")
        width, height = app.main_window().client
        self.press("ctrl+e", h.solid_bmp(width, height), "a Clear of the drawing brought back")
        self.assert_no_box(app)
        self.press("ctrl+z", s3, "and undone")
        gesture(app, drag([(300, 400), (400, 450)]))
        settled_snapshot()
        app.close("alt-f4")
        self.assertEqual(0, app.wait_exit())
        self.assertFalse(os.path.lexists(WORKDIR), h.workdir_files())

    def test_a_start_with_nothing_left_asks_nothing(self):
        app = self.launch()
        self.assert_no_box(app)
        app.close("alt-f4")
        self.assertEqual(0, app.wait_exit())
        app = self.launch()  # a clean exit leaves nothing to offer either
        self.assert_no_box(app)

    def test_killed_then_yes_with_a_click(self):
        app = self.launch()
        strokes = self.three_strokes(app)
        app.kill()

        def click_yes(box):
            l, t, r, b = button(box, "&Yes")["rect"]
            h.click_screen((l + r) // 2, (t + b) // 2)

        self.assert_restored(self.start_asked(click_yes), strokes)

    def test_killed_then_enter_with_another_window_active(self):
        app = self.launch()
        strokes = self.three_strokes(app)
        app.kill()
        with h.plain_window() as other:
            h.activate(other)
            app = self.start_asked(lambda box: h.keys("Return"))
        self.assert_restored(app, strokes)

    def test_killed_then_no_gives_a_blank_canvas(self):
        app = self.launch()
        self.three_strokes(app)
        app.kill()
        app = self.start_asked(lambda box: h.keys("n"))
        width, height = app.main_window().client
        settled_snapshot()
        self.assertEqual(h.solid_bmp(width, height), h.read_file(SNAPSHOT))
        self.assertEqual(["temp.bmp"], h.workdir_files(), "the dead copy's files are gone")
        self.assertEqual([], history_files())
        app.close("alt-f4")
        self.assertEqual(0, app.wait_exit())
        app = self.launch()
        self.assert_no_box(app)

    def test_what_a_dead_copy_left_decides_the_question(self):
        """One table: what was done to the dead copy's files, whether the question
        comes, and what a Yes then gives."""
        def cut_short(s3):
            with open(SNAPSHOT, "r+b") as f:
                f.truncate(len(s3) - 100)

        def changed(s3):
            data = bytearray(s3)
            data[len(data) // 2] ^= 0xFF
            h.write_file(SNAPSHOT, bytes(data))

        def history_missing(s3):
            for path in history_files():
                os.remove(path)

        def history_changed(s3):
            for path in history_files():
                data = bytearray(h.read_file(path))
                data[len(data) // 2] ^= 0x55
                h.write_file(path, bytes(data))

        # A picture changed after its record (another program's write) is offered
        # as it is now: nothing proves it stale. Its history no longer leads from it.
        cases = (("cut short", cut_short, False, None),
                 ("changed by another program", changed, True, "changed"),
                 ("its history file missing", history_missing, True, None),
                 ("its history file changed", history_changed, True, None))
        for name, change, asked, now in cases:
            with self.subTest(name):
                app = self.relaunch()
                s1, s2, s3 = self.three_strokes(app)
                app.kill()
                change(s3)
                if not asked:
                    app = self.launch()
                    self.assert_no_box(app)
                    continue
                app = self.start_asked(lambda box: h.keys("Return"))
                found = h.read_file(SNAPSHOT)
                if now is None:
                    self.assertEqual(s3, found)
                self.assert_screen_is_file(app, "restored-without-history")
                # The picture came back, its history not: the key does nothing.
                app.key("b")
                self.assert_key_does_nothing(app, "ctrl+z", found)

    def test_killed_after_a_clear_offers_the_blank_and_undo_brings_the_drawing_back(self):
        app = self.launch()
        s1, s2, s3 = self.three_strokes(app)
        width, height = app.main_window().client
        blank = h.solid_bmp(width, height)
        self.press("ctrl+e", blank, "the Clear")
        app.kill()
        app = self.start_asked(lambda box: h.keys("Return"))
        self.assertEqual(blank, h.read_file(SNAPSHOT))
        app.activate()
        self.press("ctrl+z", s3, "the Clear undone after the restore")
        self.assert_screen_is_file(app, "cleared-then-restored")
        self.press("ctrl+z", s2, "and the stroke before it")
        app.close("alt-f4")
        self.assertEqual(0, app.wait_exit())
        self.assertFalse(os.path.lexists(WORKDIR), h.workdir_files())

    def test_a_copy_killed_before_drawing_leaves_nothing_to_offer(self):
        app = self.launch()
        app.kill()
        app = self.launch()
        self.assert_no_box(app)
        self.assertEqual(["temp.bmp"], h.workdir_files(), "the dead copy's files are gone")

    def test_a_running_copy_is_not_asked_about_and_two_dead_ones_are_offered_in_turn(self):
        first = self.launch()
        first.key("b")
        older = self.stroke(first, A)
        second = self.launch()
        self.assert_no_box(second)  # the first one runs
        theirs = [n for n in h.workdir_files(history=False) if n.startswith("temp-")]
        self.assertEqual(1, len(theirs), h.workdir_files())
        second.key("b")
        gesture(second, drag(B))
        path = os.path.join(WORKDIR, theirs[0])
        h.wait_until(lambda: picture(h.read_file(path)) == polyline(B), what="the second copy's stroke")
        second.settle()  # the stroke's last segment is in too
        newer = h.read_file(path)
        self.assertEqual(older, h.read_file(SNAPSHOT), "the running copy's file was touched")
        first.kill()
        second.kill()
        # The newest drawing first; the other waits for the next start.
        for want, where in ((newer, path), (older, SNAPSHOT)):
            app = self.start_asked(lambda box: h.keys("Return"))
            self.assertEqual(want, h.read_file(where))
            h.wait_until(lambda: app.screenshot() == h.read_bmp(want), what="the drawing on screen")
            app.close("alt-f4")
            self.assertEqual(0, app.wait_exit())
        app = self.launch()
        self.assert_no_box(app)

    def test_a_working_copy_swapped_for_a_link_is_not_offered_nor_followed(self):
        outside = os.path.join(h.PREFIX, "drive_c", "outside")
        os.makedirs(outside, exist_ok=True)
        self.addCleanup(shutil.rmtree, outside, True)
        app = self.launch()
        s1, s2, s3 = self.three_strokes(app)
        app.kill()
        user = os.path.join(outside, "user.bmp")
        h.write_file(user, s3)  # the user's own copy of the very picture
        os.remove(SNAPSHOT)
        os.symlink(user, SNAPSHOT)
        app = self.launch()
        self.assert_no_box(app)
        app.close("alt-f4")
        self.assertEqual(0, app.wait_exit())
        self.assertEqual(s3, h.read_file(user), "the file the link points to was touched")

    def end_session(self, app):
        """As at a log-off: the session ends, then Wine's server with it. The
        harness's keepalive has no message loop and would hold the end up."""
        for w in h.windows(all=True):
            if w.title == "winprobe keepalive":
                h.probe("kill", w.pid)
        subprocess.run(["wineboot", "--end-session", "--shutdown"], timeout=60, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        app.wait_exit(timeout=30)
        subprocess.run(["wineserver", "-k"], timeout=60)
        subprocess.run(["wineserver", "-w"], timeout=60)
        keeper = h.keep_desktop()
        self.addCleanup(keeper.stop)

    def test_the_end_of_the_session_keeps_the_drawing(self):
        app = self.launch()
        strokes = self.three_strokes(app)
        self.end_session(app)
        self.assertEqual(strokes[2], h.read_file(SNAPSHOT), "the session's end changed the files")
        self.assert_restored(self.start_asked(lambda box: h.keys("Return")), strokes)

    def test_killed_or_ended_mid_stroke_keeps_the_steps_and_the_half_stroke_is_one(self):
        """The button still down when the copy goes: the next start gives back the
        picture with the half stroke, which the first Ctrl+Z takes back, and
        the history before it."""
        half_stroke = [(300, 320), (420, 320), (420, 400)]
        for name, die in (("kill -9", lambda app: app.kill()), ("the end of the session", self.end_session)):
            with self.subTest(name):
                app = self.relaunch()
                s1, s2, s3 = self.three_strokes(app)
                gesture(app, down_at(*half_stroke[0]) + [move(x, y) for x, y in half_stroke[1:]])
                self.wait_dark_contains(polyline(half_stroke))
                half = self.stroke_bytes()
                die(app)
                h.xdo("mouseup", 1)
                app = self.start_asked(lambda box: h.keys("Return"))
                self.assertEqual(half, h.read_file(SNAPSHOT), "the picture with the half stroke")
                self.assert_screen_is_file(app, "restored-mid-stroke")
                app.activate()
                self.press("ctrl+z", s3, "the half stroke undone")
                self.press("ctrl+z", s2, "and the stroke before it")
                self.press("ctrl+y", s3, "redone")
                self.press("ctrl+y", half, "the half stroke redone")

    def test_killed_maximised_then_a_start_in_the_default_size(self):
        app = self.launch()
        h.probe("post", app.hwnd, WM_SYSCOMMAND, SC_MAXIMIZE, 0)
        h.wait_until(lambda: app.main_window().client[0] > 1000, what="maximised")
        app.key("b")
        gesture(app, drag([(1500, 50), (1700, 600), (60, 900)]))
        settled_snapshot()
        big = h.read_file(SNAPSHOT)
        self.assertGreater(h.bmp_header(big)["biWidth"], 1000)
        app.kill()
        app = self.start_asked(lambda box: h.keys("Return"))
        width, height = app.main_window().client
        self.assertLess(width, 1000)
        self.assertEqual(big, h.read_file(SNAPSHOT), "the bigger picture, whole")
        shown = app.screenshot()
        self.assertEqual(h.read_bmp(big).crop(0, 0, width, height), shown, "its top-left corner on screen")
        # The first segment writes the picture at the window's size: an undo step like any other.
        app.key("b")
        small = self.stroke(app, A)
        self.assertEqual((width, height), (h.bmp_header(small)["biWidth"], h.bmp_header(small)["biHeight"]))
        self.press("ctrl+z", big, "what the smaller window cut off comes back")


if __name__ == "__main__":
    h.main()
