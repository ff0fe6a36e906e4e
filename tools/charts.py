#!/usr/bin/python3
"""Draws docs/performance.md's charts from the benchmark's own figures, the
bench.csv that nubrel_bench.exe writes beside itself (tools/bench.sh):
    tools/charts.py [CSV...]     (default: build/x64/bench.csv build/x86/bench.csv)
Writes docs/chart-segments.svg and docs/chart-undo.svg. Debian's
python3-matplotlib draws them (tools/install-deps.sh --charts); it belongs to
/usr/bin/python3, hence the first line."""
import csv
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILDS = {"x64": "tab:blue", "x86": "tab:orange"}
SIZES = {"640x640": "tab:green", "1920x1080": "tab:blue", "3840x2160": "tab:red"}


def pyplot():
    try:
        import matplotlib
    except ImportError:
        subprocess.run([os.path.join(ROOT, "tools", "install-deps.sh"), "--charts"], check=True)
        import matplotlib
    matplotlib.use("svg")
    # Text stays text, and the same figures give the same file.
    matplotlib.rcParams.update({"svg.fonttype": "none", "svg.hashsalt": "nubrel", "font.size": 9})
    import matplotlib.pyplot as plt
    return plt


def read(paths):
    rows = []
    for path in paths:
        with open(path, newline="") as f:
            rows += list(csv.DictReader(f))
    for r in rows:
        r["client"] = f'{r["width"]}x{r["height"]}'
        r["size"], r["ms"] = float(r["size"]), float(r["ms"])
    return rows


def save(fig, name):
    path = os.path.join(ROOT, "docs", name)
    fig.savefig(path, metadata={"Date": None}, bbox_inches="tight")
    print(path)


def ms_axis(ax, values):
    """A log scale of ms that spans `values`, with plain numbers at 1, 2 and 5 of each decade."""
    low, high = min(values) / 1.4, max(values) * 1.4
    ticks = [t * 10.0 ** e for e in range(-2, 4) for t in (1, 2, 5) if low <= t * 10.0 ** e <= high]
    ax.set_yscale("log")
    ax.set_yticks(ticks, [f"{t:g}" for t in ticks])
    ax.set_ylim(low, high)
    ax.minorticks_off()
    ax.grid(True, alpha=0.3)


def segments(plt, rows):
    """A segment's cost against its length, per canvas size: in place against the whole rewrite."""
    from matplotlib.lines import Line2D
    builds = [b for b in BUILDS if any(r["build"] == b and r["table"] == "segment" for r in rows)]
    ways = (("whole", ":", "", "whole rewrite (10 pixels)"), ("diagonal", "-", "o", "in place, diagonal"),
            ("horizontal", "--", "s", "in place, horizontal"))
    fig, axes = plt.subplots(1, len(builds), figsize=(5 * len(builds), 4), sharey=True, squeeze=False)
    for ax, build in zip(axes[0], builds):
        of = [r for r in rows if r["build"] == build and r["table"] == "segment"]
        for client, colour in SIZES.items():
            for case, style, marker, _ in ways:
                line = sorted((r["size"], r["ms"]) for r in of if r["client"] == client and r["case"] == case)
                if line:
                    ax.plot(*zip(*line), linestyle=style, marker=marker, color=colour, markersize=3,
                            linewidth=2 if case == "whole" else 1)
        lengths = sorted({r["size"] for r in of})
        ax.set_xscale("log")
        ax.set_xticks(lengths, [f"{x:g}" for x in lengths])
        ax.set(title=f"{build}: one drawn segment", xlabel="segment length, pixels")
        ms_axis(ax, [r["ms"] for r in rows if r["table"] == "segment"])
    axes[0][0].set_ylabel("ms, median (log scale)")
    handles = [Line2D([], [], color=c, linewidth=2, label=f"canvas {k}") for k, c in SIZES.items()]
    handles += [Line2D([], [], color="black", linestyle=style, marker=marker, markersize=3, label=label)
                for _, style, marker, label in ways]
    fig.legend(handles=handles, loc="lower center", ncol=3, fontsize=8, bbox_to_anchor=(0.5, -0.12))
    save(fig, "chart-segments.svg")


def undo(plt, rows):
    """Undo and redo against the step's size on disk, with a whole snapshot beside them."""
    steps = [r for r in rows if r["table"] == "step" and r["measure"] in ("undo", "redo")]
    fig, ax = plt.subplots(figsize=(9, 4.5))
    shown = [r["ms"] for r in steps]
    for build, colour in BUILDS.items():
        for measure, marker in (("undo", "o"), ("redo", "^")):
            points = [(r["size"], r["ms"]) for r in steps if r["build"] == build and r["measure"] == measure]
            if points:
                ax.plot(*zip(*points), marker, color=colour, markersize=6,
                        markerfacecolor=colour if measure == "undo" else "none", label=f"{build} {measure}")
        whole = [r["ms"] for r in rows if r["build"] == build and r["case"] == "whole snapshot"
                 and r["client"] == "3840x2160"]
        if whole:
            shown.append(whole[0])
            ax.axhline(whole[0], color=colour, linestyle=":", label=f"{build}: a whole 3840x2160 snapshot")
    # Each step named once, above its points; the smaller canvas's stroke below its own,
    # as the larger one's sits just above it.
    for name in sorted({(r["case"], r["client"]) for r in steps}):
        of = [r for r in steps if (r["case"], r["client"]) == name]
        below = name[1] != "3840x2160"
        label = name[0] if not below else f"{name[0]}, {name[1]}"
        y = min(r["ms"] for r in of) / 1.12 if below else max(r["ms"] for r in of) * 1.12
        ax.annotate(label, (of[0]["size"], y), ha="center", va="top" if below else "bottom", fontsize=7)
    sizes = [r["size"] for r in steps]
    ax.set_xscale("log")
    ax.set_xlim(min(sizes) / 1.8, max(sizes) * 1.5)
    kb = (2, 5, 10, 20, 50, 100, 200, 500, 1000)
    ax.set_xticks([k * 1024 for k in kb], [f"{k} KB" for k in kb])
    ax.set(title="Undo and redo of one step, at 3840x2160 unless named", xlabel="the step's records on disk")
    ms_axis(ax, shown)
    ax.set_ylabel("ms, median (log scale)")
    ax.legend(fontsize=7, loc="lower right")
    save(fig, "chart-undo.svg")


def main(paths):
    paths = paths or [os.path.join(ROOT, "build", b, "bench.csv") for b in BUILDS]
    missing = [p for p in paths if not os.path.exists(p)]
    if missing:
        sys.exit(f"{', '.join(missing)}: not there; run tools/bench.sh first")
    rows = read(paths)
    plt = pyplot()
    segments(plt, rows)
    undo(plt, rows)


if __name__ == "__main__":
    main(sys.argv[1:])
