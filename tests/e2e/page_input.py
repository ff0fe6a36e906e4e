"""A drag through the browser page, recorded on its way to Nubrel: the pointer
messages the page sent (noVNC's RFB pointer events, hooked in the page) and the
button events that reached the X server (XInput 2 raw events on the root
window, which every button press and release of any device makes, whoever grabs
the pointer). A pixel missing from a drawn line is then put down to the layer
that lost it."""
import contextlib
import os
import subprocess
import threading

import harness as h

# Wraps noVNC's pointer message in the page (the page's own module of it, which
# its RFB object calls) so that each one sent is noted: [x, y, button mask].
HOOK = """
const done = arguments[arguments.length - 1];
import('./core/rfb.js').then(({default: RFB}) => {
    if (!window.nubrelSent) {
        const send = RFB.messages.pointerEvent;
        RFB.messages.pointerEvent = function (sock, x, y, mask) {
            window.nubrelSent.push([x, y, mask]);
            return send.apply(this, arguments);
        };
    }
    window.nubrelSent = [];
    done(null);
}, (e) => done(String(e)));
"""


def releases(masks):
    """How many times the left button went up in a row of button masks."""
    return sum(1 for a, b in zip(masks, masks[1:]) if a & 1 and not b & 1)


class XButtons:
    """The left button's raw presses and releases on a display, from now on
    (xinput test-xi2 --root, line-buffered so that each event shows at once)."""

    def __init__(self, run, at):
        env = dict(os.environ, DISPLAY=run.display(), XAUTHORITY=run.xauthority())
        self.proc = subprocess.Popen(["stdbuf", "-oL", "xinput", "test-xi2", "--root"], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.events, self.lines = [], 0
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        # Listening once a pointer move shows: the pointer nudged on the drag's first
        # point, where the page's pointer goes first anyway.
        x, y = at
        nudge = iter(range(1000))

        def heard():
            run.x("xdotool", "mousemove", x + next(nudge) % 2, y)
            return self.lines
        h.wait_until(heard, 10, interval=0.1, what="xinput listening on the display")
        run.x("xdotool", "mousemove", x, y)

    def _read(self):
        kind = None
        for line in self.proc.stdout:
            line = line.strip()
            if line.startswith("EVENT type"):
                self.lines += 1
                kind = line.rsplit("(", 1)[-1].rstrip(")")
            elif line == "detail: 1" and kind in ("RawButtonPress", "RawButtonRelease"):
                self.events.append(kind[9:].lower())  # "press" or "release"
                kind = None

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.reader.join(timeout=5)
        self.proc.stdout.close()
        return list(self.events)


class RecordedDrag:
    """page.drag(points), or drag(points), with the page's pointer messages and the
    X server's button events recorded around it."""

    def __init__(self, page, run, points, drag=None):
        failed = page.driver.execute_async_script(HOOK)
        if failed:
            raise RuntimeError(f"noVNC's pointer messages cannot be hooked: {failed}")
        buttons = XButtons(run, points[0])
        try:
            self.sent = (drag or page.drag)(points)
            self.page_masks = [m for _, _, m in page.driver.execute_script("return window.nubrelSent")]
            # Every release the page sent has reached the X server, the drag's own
            # last: nothing of it is on its way. One lost on the way is the fault
            # the counts below name, so the wait ends without it.
            sent = max(1, releases(self.page_masks))
            with contextlib.suppress(h.Timeout):
                h.wait_until(lambda: buttons.events.count("release") >= sent, 30, interval=0.1,
                             what="the drag's releases at the X server")
        finally:
            self.x_events = buttons.stop()

    def mid_drag(self):
        """(releases the page sent, releases the X server saw) before the drag's last one."""
        return releases(self.page_masks) - 1, self.x_events.count("release") - 1

    def why_missing(self):
        """None when a release in the middle of the drag reached the X server (the
        line then has a gap, rightly); else which layer lost the pixels."""
        page, x = self.mid_drag()
        if x > 0:
            return None
        if page > 0:
            return (f"the page sent {page} release(s) in the middle of the drag, which "
                    f"never reached the X server (websockify or Xvnc)")
        return ("neither the page nor the X server had a release in the middle of the drag: "
                "the program (Wine or Nubrel) lost them")

    def account(self):
        """Where a release in the middle of the drag came from, for the test's log."""
        page, _ = self.mid_drag()
        return ("the page sent it" if page > 0 else
                "the page sent none: it came between the page and the X server")
