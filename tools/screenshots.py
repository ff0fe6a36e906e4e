"""Takes the README's pictures with real input: docs/window.png (the main window
with a drawing), docs/tool-freehand.png and docs/tool-rays.png (parts of it), and
docs/about-light.png and docs/about-dark.png (the About box in each app theme).
Run it inside a private desktop:
    tools/session.sh python3 tools/screenshots.py --exe build/x64/nubrel.exe --probe build/x64/tests/winprobe.exe
"""
import argparse
import math
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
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


def draw_picture(app):
    """A house with a door, a window and a chimney on the ground; a sun of rays."""
    app.key("b")  # freehand
    app.drag(path((40, 520), (600, 520)))                                    # ground
    app.drag(path((150, 520), (150, 330), (410, 330), (410, 520)))           # walls
    app.drag(path((130, 340), (280, 210), (430, 340)))                       # roof
    app.drag(path((350, 270), (350, 220), (380, 220), (380, 296)))           # chimney
    app.drag(path((240, 520), (240, 430), (300, 430), (300, 520)))           # door
    app.drag(path((320, 370), (380, 370), (380, 410), (320, 410), (320, 370)))  # window
    app.drag(path((350, 370), (350, 410)))
    app.drag(path((320, 390), (380, 390)))
    # The sun: one drag of the rays tool from its centre round a circle.
    h.alt_key("b")
    cx, cy, r = 520, 130, 70
    rays = [(round(cx + r * math.cos(math.radians(a))), round(cy + r * math.sin(math.radians(a))))
            for a in range(0, 361, 12)]
    app.drag([(cx, cy)] + rays, pause=0.02)
    app.key("v")
    h.mouse_to(*app.to_screen(600, 600))  # the pointer out of the picture
    time.sleep(0.5)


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
