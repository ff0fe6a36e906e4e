"""Takes the README's pictures with real input: docs/window.png (the main window
with a drawing), docs/tool-freehand.png and docs/tool-rays.png (parts of it),
docs/about-light.png and docs/about-dark.png (the About box in each app theme),
and docs/browser.png (tools/run.sh without a display, in a browser).
Run it inside a private desktop:
    tools/session.sh python3 tools/screenshots.py --exe build/x64/nubrel.exe --probe build/x64/tests/winprobe.exe
"""
import argparse
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import browser as b  # noqa: E402  (first: it may restart this under the system Python)
import harness as h  # noqa: E402

DOCS = os.path.join(ROOT, "docs")
THEME_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize"
MARGIN = 12


def set_theme(value):
    if value is None:
        args = ["delete", THEME_KEY, "/v", "AppsUseLightTheme", "/f"]
    else:
        args = ["add", THEME_KEY, "/v", "AppsUseLightTheme", "/t", "REG_DWORD", "/d", str(value),
                "/f"]
    subprocess.run(["wine", "reg", *args], capture_output=True, timeout=30)


def line(a, b, step=6):
    """Points from a to b about step pixels apart: moves sent one by one all arrive."""
    n = max(1, round(math.dist(a, b) / step))
    return [(round(a[0] + (b[0] - a[0]) * i / n), round(a[1] + (b[1] - a[1]) * i / n))
            for i in range(n + 1)]


def path(*corners):
    points = [corners[0]]
    for a, b in zip(corners, corners[1:]):
        points += line(a, b)[1:]
    return points


def picture():
    """A house with a door, a window and a chimney on the ground; a sun of rays.
    (tool key, strokes) pairs; each stroke is one drag, in client coordinates."""
    house = [path((40, 520), (600, 520)),                                    # ground
             path((150, 520), (150, 330), (410, 330), (410, 520)),           # walls
             path((130, 340), (280, 210), (430, 340)),                       # roof
             path((350, 270), (350, 220), (380, 220), (380, 296)),           # chimney
             path((240, 520), (240, 430), (300, 430), (300, 520)),           # door
             path((320, 370), (380, 370), (380, 410), (320, 410), (320, 370)),  # window
             path((350, 370), (350, 410)),
             path((320, 390), (380, 390))]
    # The sun: one drag of the rays tool from its centre round a circle.
    cx, cy, r = 520, 130, 70
    rays = [(round(cx + r * math.cos(math.radians(a))), round(cy + r * math.sin(math.radians(a))))
            for a in range(0, 361, 12)]
    return [("b", house), ("alt+b", [[(cx, cy)] + rays])]


def draw_picture(app):
    app.activate()
    for tool, strokes in picture():
        if tool.startswith("alt+"):
            h.alt_key(tool[4:])
        else:
            h.keys(tool)
        for stroke in strokes:
            app.drag(stroke, pause=0.02 if tool.startswith("alt+") else 0.008)
    app.key("v")
    h.mouse_to(*app.to_screen(600, 600))  # the pointer out of the picture
    time.sleep(0.5)


def browser_shot():
    """docs/browser.png: tools/run.sh with no display, its page open in headless
    Chromium, and the same picture drawn there with the page's own pointer."""
    prefix_dir = tempfile.mkdtemp(prefix="nubrel-shot-")
    run = page = None
    try:
        run = b.Run("x64", os.path.join(prefix_dir, "prefix"))
        page = b.Page(run.address(), window=(960, 863))  # a page of 960 by 720
        page.wait_screen()
        snapshot = os.path.join(prefix_dir, "prefix", "drive_c", "NUBTEMP", "temp.bmp")
        h.wait_until(lambda: os.path.exists(snapshot), 30, what="the first snapshot")

        def maximised():
            # Nubrel fills the page once the screen has taken the page's size.
            win = b.nubrel_win(run)
            return win and win.origin[0] + win.client[0] == page.viewport()[0] and win
        win = h.wait_until(maximised, 30, interval=0.2, what="Nubrel filling the page")
        (cx, cy), (cw, ch) = win.origin, win.client
        page.click(cx + 600, cy + 560)
        for tool, strokes in picture():
            page.keys(tool)
            for stroke in strokes:
                page.drag([(cx + px, cy + py) for px, py in stroke], pause=0.01)
        page.keys("v")
        page.move(cx + cw - 120, cy + ch - 60)  # the pointer off the picture
        time.sleep(1)
        if h.ink(h.read_bmp(snapshot)) < 1000:
            sys.exit("the drawing did not reach the canvas through the page")
        out = os.path.join(DOCS, "browser.png")
        page.shot().save(out)
        print(out)
    finally:
        if page:
            page.close()
        if run:
            run.stop()
        shutil.rmtree(prefix_dir, ignore_errors=True)


def crop_to(rect, name, margin):
    x, y, w, hh = rect
    shot = h.screenshot(name)
    x0, y0 = max(0, x - margin), max(0, y - margin)
    x1, y1 = min(shot.width, x + w + margin), min(shot.height, y + hh + margin)
    out = os.path.join(DOCS, name + ".png")
    shot.crop(x0, y0, x1 - x0, y1 - y0).save(out)
    return shot, out


def about_shot(app, theme, name, background):
    set_theme(theme)
    app.activate()
    h.alt_key("slash")
    box = h.wait_until(lambda: next((b for b in app.boxes() if b.title == "About Nubrel"), None),
                       what="the About box")
    h.wait_until(lambda: h.x_viewable(box.xid), what="the About box mapped")
    h.mouse_to(*app.to_screen(600, 600))
    time.sleep(0.5)
    shot, out = crop_to(h.x_geometry(h.x_parent(box.xid)), name, MARGIN)
    (cx, cy), (cw, ch) = box.origin, box.client
    corner = shot.pixel(cx + 3, cy + ch - 3)
    if corner != background:
        sys.exit(f"{name}: the box's background is #{corner:06X}, not #{background:06X}")
    app.dismiss(box, "Escape")
    print(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--probe", required=True)
    args = parser.parse_args()
    h.EXE, h.PROBE = os.path.abspath(args.exe), os.path.abspath(args.probe)
    for var in ("DISPLAY", "WINEPREFIX"):
        if not os.environ.get(var):
            sys.exit(f"{var} is not set: run this through tools/session.sh")
    os.makedirs(DOCS, exist_ok=True)
    keeper = h.keep_desktop()
    app = None
    try:
        set_theme(None)
        h.clean_workdir()
        app = h.Nubrel().start()
        app.move(20, 100)  # clear of the About box, which is centred on the screen
        draw_picture(app)
        if h.ink(app.screenshot("drawing")) < 1000:
            sys.exit("the drawing did not reach the canvas")
        print(crop_to(app.frame(), "window", 0)[1])
        # What each tool draws, for the README's list of tools: the roof, the sun.
        ox, oy = app.main_window().origin
        for name, (x, y, w, hh) in (("tool-freehand", (120, 200, 330, 170)),
                                    ("tool-rays", (440, 50, 160, 160))):
            print(crop_to((ox + x, oy + y, w, hh), name, 0)[1])
        about_shot(app, 1, "about-light", 0xFFFFFF)
        about_shot(app, 0, "about-dark", 0x202020)
        app.kill()
        app = None
        browser_shot()
    finally:
        set_theme(None)
        if app:
            app.kill()
        h.clean_workdir()
        keeper.stop()
        if not os.environ.get("NUBREL_E2E_ARTIFACTS"):
            shutil.rmtree(h.ARTIFACTS, ignore_errors=True)  # the harness makes one at import


if __name__ == "__main__":
    main()
