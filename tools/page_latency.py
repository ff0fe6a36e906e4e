"""How long a pointer move through the browser page takes to show as drawn pixels
in that page: tools/run.sh without a display, its page in headless Chromium, the
freehand tool held down along one row, one move at a time. Prints the median and
the quartiles of 50 moves, in milliseconds.
    python3 tools/page_latency.py [--tree DIR] [x64|x86]
DIR is the tree whose tools/run.sh runs (this one unless told); the page is
1100 by 657 and so is the screen, so it is shown at its own size either way.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import browser as b  # noqa: E402  (first: it may restart this under the system Python)
import harness as h  # noqa: E402
from selenium.webdriver.common.actions.action_builder import ActionBuilder  # noqa: E402

SAMPLES, WARMUP, STEP = 50, 5, 6
ROW, START = 300, 60  # page coordinates, on the canvas whether Nubrel is maximised or not

# Notes when the page gets a pointer move, then looks at one pixel of the shown
# screen as often as the page lets it, until the pixel is dark.
ARM = """
const [x, y] = arguments;
const canvas = document.querySelector('#noVNC_container canvas');
const ctx = canvas.getContext('2d');
const s = window.latency = {t0: null, t1: null};
const channel = new MessageChannel();
document.addEventListener('mousemove', () => { if (s.t0 === null) s.t0 = performance.now(); },
                          {capture: true, once: true});
channel.port1.onmessage = () => {
  if (s.t0 !== null && Math.max(...ctx.getImageData(x, y, 1, 1).data.slice(0, 3)) < 100) {
    s.t1 = performance.now();
    return;
  }
  channel.port2.postMessage(0);
};
channel.port2.postMessage(0);
"""
WAIT = """
const done = arguments[arguments.length - 1];
const look = () => window.latency.t1 !== null ? done(window.latency.t1 - window.latency.t0)
                                              : setTimeout(look, 5);
look();
"""


def pointer(page, *steps):
    builder = ActionBuilder(page.driver)
    for step in steps:
        step(builder.pointer_action)
    builder.perform()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tree", default=ROOT)
    parser.add_argument("preset", nargs="?", default="x64")
    args = parser.parse_args()
    temp = tempfile.mkdtemp(prefix="nubrel-latency-")
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    env.update(WINEPREFIX=os.path.join(temp, "prefix"), TMPDIR=temp, NUBREL_SCREEN="1100x657")
    run = subprocess.Popen([os.path.join(args.tree, "tools", "run.sh"), args.preset],
                           cwd=args.tree, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True, start_new_session=True,
                           preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    page = None
    try:
        url = next(line[5:].strip() for line in run.stdout if line.startswith("Open "))
        page = b.Page(url, window=(1100, 800))
        left, top, scale, width, height = page.wait_screen(60)
        if (left, top, scale) != (0, 0, 1):
            sys.exit(f"the page shows the screen at {scale} from ({left}, {top}), not as it is")
        pointer(page, lambda p: p.move_to_location(START, ROW + 100).pause(0.1).click())
        page.keys("b")
        pointer(page, lambda p: p.move_to_location(START, ROW).pause(0.05).pointer_down())
        times = []
        for i in range(1, WARMUP + SAMPLES + 1):
            x = START + STEP * i
            page.driver.execute_script(ARM, x - 1, ROW)  # LineTo leaves the last pixel out
            pointer(page, lambda p: p.move_to_location(x, ROW))
            times.append(page.driver.execute_async_script(WAIT))
        pointer(page, lambda p: p.pointer_up())
        times = times[WARMUP:]
        q1, _, q3 = statistics.quantiles(times, n=4)
        print(f"{args.tree} {args.preset}: median {statistics.median(times):.1f} ms of "
              f"{len(times)} moves (quartiles {q1:.1f} and {q3:.1f}, least {min(times):.1f}, "
              f"most {max(times):.1f})")
    finally:
        if page:
            page.close()
        os.killpg(run.pid, signal.SIGINT)
        run.wait(60)
        shutil.rmtree(temp, ignore_errors=True)
        shutil.rmtree(h.ARTIFACTS, ignore_errors=True)  # the harness makes one at import


if __name__ == "__main__":
    main()
