"""When the whole session dies at once (every Wine process of the prefix killed,
its server included, as a container's death or a power cut would leave it), the
next start still asks whether to restore the drawing, and Yes gives back the
picture with every finished step: at most the stroke under way is lost. The
user's saved files are never touched, and once the restored copy exits cleanly
nothing of Nubrel's is left.

Each row of a table draws, does the moment's action, kills the session 0.5 s
later (or once the Wine server has saved its registry since), starts the server
again, answers Yes and walks the undo steps down and up."""
import glob
import os
import time

import harness as h
from harness import (A, B, C, SAVE_DIR, SNAPSHOT, WORKDIR, UndoCase, SaveCase, down_at, drag, fan,
                     gesture, move, polyline, question_box, settled_snapshot)

SHAPES = {"A": A, "B": B, "C": C,
          "D": [(300, 320), (420, 320), (420, 400)],
          "E": [(40, 420), (140, 420), (200, 480)],
          "R": [(40, 160), (120, 160), (120, 240)]}  # rays from its first point are exact too
HALF = [(460, 60), (560, 60), (560, 160)]  # the stroke under way, crossing no shape
MINE = os.path.join(SAVE_DIR, "mine.bmp")  # saved by the program
OWN = os.path.join(SAVE_DIR, "own.bmp")    # the user's own, which the program never wrote
MARK_KEY = r"HKCU\Software\NubrelTestMark"


def own_leftovers():
    """What of Nubrel's is in the prefix: the working folder, private folders in
    %TEMP%, files in its local app-data folder, its registry key."""
    found = [WORKDIR] if os.path.lexists(WORKDIR) else []
    for local in glob.glob(os.path.join(h.PREFIX, "drive_c", "users", "*", "AppData", "Local")):
        found += glob.glob(os.path.join(local, "Temp", "Nubrel-*"))
        for root, _, files in os.walk(os.path.join(local, "Nubrel")):
            found += [os.path.join(root, name) for name in files]
    if h.wine_reg("query", r"HKCU\Software\Corvanta") == 0:
        found.append(r"HKCU\Software\Corvanta")
    return found


def user_files():
    return {name: h.read_file(os.path.join(SAVE_DIR, name)) for name in sorted(os.listdir(SAVE_DIR))}


class Story:
    """What the test knows the copy holds: its pictures, one a step, the one shown,
    the stroke under way and the user's files."""

    def __init__(self, blank):
        self.steps, self.at = [blank], 0
        self.tool = "free"
        self.half = None
        self.saved = {}

    def push(self, picture):
        self.steps = self.steps[:self.at + 1] + [picture]
        self.at += 1


# ---------------------------------------------------------------- the test case

class SessionDeath(UndoCase, SaveCase):

    def run_rows(self, rows, wait_for_registry=False):
        """Each row: a name and its actions, one word each (a shape's letter is a
        stroke of it, the rest are the do_ methods below); the kill comes after the last."""
        if wait_for_registry:
            self.addCleanup(h.wine_reg, "delete", MARK_KEY, "/f")
        for name, actions in rows:
            with self.subTest(name):
                self.row(actions.split(), wait_for_registry)

    def row(self, actions, wait_for_registry):
        app = self.relaunch()
        for name in os.listdir(SAVE_DIR):
            os.remove(os.path.join(SAVE_DIR, name))
        story = Story(self.stroke_bytes())
        app.key("b")
        for action in actions:
            if action in SHAPES:
                self.draw(app, story, SHAPES[action])
            else:
                getattr(self, "do_" + action)(app, story)
        if wait_for_registry:
            h.wait_registry_saved(MARK_KEY, since=time.time())
        else:
            time.sleep(0.5)  # the one deliberate pause: the kill comes half a second after the last change
        self.die()
        if story.half is not None:
            h.xdo("mouseup", 1)
        self.assertEqual(story.saved, user_files(), "the user's files after the death")
        app = self.start_asked()
        self.assert_restored(app, story)
        app.close("alt-f4")
        self.assertEqual(0, app.wait_exit())
        self.assertEqual(story.saved, user_files(), "the user's files after the restored copy's exit")
        self.assertEqual([], own_leftovers(), "left behind after the restored copy's exit")

    # --- the death and the next start

    def die(self):
        """The whole session killed, then started again for the next start."""
        keeper_ran = h.desktop_keeper_runs()
        try:
            killed = h.kill_session(self.apps)
            self.assertTrue(any(name.startswith("wineserver") for name in killed),
                            f"the server was not among the processes killed: {sorted(killed)}")
        finally:
            keeper = h.start_session(desktop_keeper=keeper_ran)
            if keeper:
                self.addCleanup(keeper.stop)
        self.assertEqual("Openbox", h.window_manager(), "the desktop's window manager after the death")

    def start_asked(self):
        """A copy that must ask before its window shows; Enter answers Yes."""
        def ask(app):
            def question_or_window():
                box = question_box()
                if box:
                    return box
                if any(w.cls == h.MAIN_CLASS and w.visible for w in h.windows()):
                    return "window"
                return None
            box = h.wait_until(question_or_window, timeout=20, what="the question")
            if box == "window":
                self.fail("the next start showed its window without asking to restore")
            app.pid = box.pid
            h.wait_until(lambda: (question_box() or box).foreground, what="the question in the foreground")
            h.keys("Return")
            h.wait_until(lambda: not question_box(), what="the question answered")

        app = h.Nubrel()
        self.apps.append(app)
        return app.start(before_show=ask)

    def assert_restored(self, app, story):
        got = h.read_file(SNAPSHOT)
        steps, at = story.steps, story.at
        if story.half is not None and got == story.half:
            steps, at = steps[:at + 1] + [story.half], at + 1
        if got != steps[at]:
            self.fail(f"the restored picture is not the last step's: "
                      f"{len(h.picture(got) ^ h.picture(steps[at]))} pixels differ")
        self.assert_screen_is_file(app, "restored")
        app.activate()
        for i in range(at - 1, -1, -1):
            self.press("ctrl+z", steps[i], f"undo to step {i} of {len(steps) - 1}")
        # One more undo does nothing: the redo after it gives the first step.
        h.keys("ctrl+z")
        self.press("ctrl+y", steps[1], "redo of step 1, after an undo with nothing older")
        for i in range(2, len(steps)):
            self.press("ctrl+y", steps[i], f"redo of step {i} of {len(steps) - 1}")
        h.keys("ctrl+y")
        self.press("ctrl+z", steps[-2], "undo of the last step, after a redo with nothing newer")

    # --- what the user does before the death

    def pixels(self, story, points):
        return polyline(points) if story.tool == "free" else fan(points[0], points[1:])

    def draw(self, app, story, points):
        gesture(app, drag(points))
        self.wait_dark_contains(self.pixels(story, points))
        story.push(self.stroke_bytes())

    def do_rays(self, app, story):
        h.choose(app, "alt+b")
        story.tool = "rays"

    def do_free(self, app, story):
        app.key("b")
        story.tool = "free"

    def do_held(self, app, story):
        """A stroke under way: the button stays down through the death."""
        gesture(app, down_at(*HALF[0]) + [move(x, y) for x, y in HALF[1:]])
        self.wait_dark_contains(self.pixels(story, HALF))
        story.half = self.stroke_bytes()

    def do_undo(self, app, story):
        story.at -= 1
        app.activate()
        self.press("ctrl+z", story.steps[story.at], "an undo")

    def do_redo(self, app, story):
        story.at += 1
        app.activate()
        self.press("ctrl+y", story.steps[story.at], "a redo")

    def do_clear(self, app, story):
        width, height = app.main_window().client
        app.activate()
        self.press("ctrl+e", h.solid_bmp(width, height), "a Clear")
        story.push(h.read_file(SNAPSHOT))

    def do_switch(self, app, story):
        """Another window activated, then Nubrel again."""
        with h.plain_window() as other:
            h.activate(other)
            app.activate()
        settled_snapshot()
        self.assertEqual(story.steps[story.at], h.read_file(SNAPSHOT))

    def do_minimise(self, app, story):
        app.minimise()
        app.restore()
        h.wait_until(lambda: app.main_window().foreground, what="Nubrel active again")
        settled_snapshot()
        self.assertEqual(story.steps[story.at], h.read_file(SNAPSHOT))

    def do_save(self, app, story):
        """The first save of the run, through the dialog."""
        self.save_as(app, h.windows_path(MINE)[:-len(".bmp")])
        story.saved["mine.bmp"] = self.wait_saved(MINE)

    def do_resave(self, app, story):
        """Ctrl+S again: the same file, written over with no dialog."""
        app.key("ctrl+s")
        story.saved["mine.bmp"] = self.wait_saved(MINE)

    def do_own(self, app, story):
        story.saved["own.bmp"] = h.solid_bmp(16, 8, 0x3366CC)
        h.write_file(OWN, story.saved["own.bmp"])

    def do_dialog(self, app, story):
        """The save dialog open, a name typed, Enter not yet pressed."""
        self.start_save(app)
        dialog = self.save_dialog(app)
        h.activate(dialog)
        typed = h.windows_path(MINE)
        h.xdo("type", "--delay", 15, typed)
        field = next(c["hwnd"] for c in dialog.children if c["id"] in h.FILE_NAME_IDS)
        h.wait_until(lambda: [line["text"] for line in h.probe("text", field)] == [typed],
                     what="the name in the dialog")

    def do_asked(self, app, story):
        """A save onto the user's own file: the dialog asks whether to replace it."""
        self.start_save(app)
        self.answer(self.save_dialog(app), h.windows_path(OWN))
        self.box_saying(app, "already exists")

    def do_replace(self, app, story):
        box = self.box_saying(app, "already exists")
        h.activate(box)
        h.keys("y")
        story.saved["own.bmp"] = self.wait_saved(OWN)


# ---------------------------------------------------------------- the rows
# Each test runs a few rows, so that CTest shares them out over the desktops.

class Strokes(SessionDeath):

    def test_after_strokes(self):
        self.run_rows((
            ("one stroke", "A"),
            ("three strokes", "A B C"),
            ("three strokes, the last with rays", "A B rays R"),
            ("a rays stroke, then freehand", "rays R free A"),
            ("an undo, then a new stroke", "A B undo C"),
        ))

    def test_mid_stroke(self):
        self.run_rows((
            ("mid-stroke after one stroke", "A held"),
            ("mid-stroke after three strokes", "A B C held"),
            ("mid-stroke with rays", "A rays held"),
            ("mid-stroke after a Clear", "A clear held"),
        ))


class UndoRedo(SessionDeath):

    def test_after_undo_and_redo(self):
        self.run_rows((
            ("after an undo", "A B C undo"),
            ("after two undos", "A B C undo undo"),
            ("after every step undone", "A B C undo undo undo"),
            ("after a redo", "A B C undo redo"),
            ("after two undos and a redo", "A B C undo undo redo"),
            ("after every step undone and redone", "A B undo undo redo redo"),
            ("after a Clear undone", "A B clear undo"),
        ))


class Clear(SessionDeath):

    def test_after_a_clear(self):
        self.run_rows((
            ("after a Clear", "A B clear"),
            ("after a Clear and an activation change", "A B clear switch"),
            ("after a Clear, minimised and back", "A B clear minimise"),
            ("after a stroke on a cleared canvas", "A clear B"),
            ("after a Clear undone and an activation change", "A B clear undo switch"),
            ("after an activation change with strokes", "A B switch"),
        ))


class Save(SessionDeath):

    def test_during_and_after_a_save(self):
        self.run_rows((
            ("right after a save", "A B save"),
            ("right after a second save over it", "A save B resave"),
            ("after a stroke after a save", "A save B"),
            ("during a save, the dialog open", "A B dialog"),
            ("during a save, asked whether to replace the user's file", "own A B asked"),
            ("right after a save replaced the user's file", "own A B asked replace"),
        ))


class AfterTheRegistrySave(SessionDeath):
    """The kill comes once the server has written the registry to disk since the
    last change: about 30 s a row."""

    def test_strokes_and_undo(self):
        self.run_rows((
            ("three strokes", "A B C"),
            ("mid-stroke", "A B held"),
            ("after an undo", "A B C undo"),
        ), wait_for_registry=True)

    def test_clear_and_save(self):
        self.run_rows((
            ("after a Clear and an activation change", "A B clear switch"),
            ("right after a save", "A B save"),
        ), wait_for_registry=True)


if __name__ == "__main__":
    h.main()
