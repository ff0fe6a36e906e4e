"""Fails when a folder of the program includes a folder above it. The folders,
from the top down: app/; canvas/ and about/; storage/ itself (recovery and the
drawing record), then storage/history/, storage/picture/ and storage/files/;
core/ at the bottom. A file may include its own folder's headers and those of
any folder lower down, never one on its own level or above.
    python3 tools/check_layers.py [ROOT]
"""
import os
import re
import sys

LEVELS = {"app": 0, "canvas": 1, "about": 1, "storage": 2, "storage/history": 3,
          "storage/picture": 4, "storage/files": 5, "core": 6}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main(root):
    wrong = []
    for folder, level in LEVELS.items():
        path = os.path.join(root, folder)
        for name in sorted(os.listdir(path)):
            if not name.endswith((".cpp", ".h")):
                continue
            with open(os.path.join(path, name), encoding="utf-8") as f:
                for target in INCLUDE.findall(f.read()):
                    into = os.path.dirname(target)
                    if into in LEVELS and into != folder and LEVELS[into] <= level:
                        wrong.append(f"{folder}/{name} includes {target}")
    for line in wrong:
        print(line)
    if wrong:
        sys.exit(f"{len(wrong)} include(s) go up or sideways between folders")
    order = {}
    for folder, level in LEVELS.items():
        order.setdefault(level, []).append(folder)
    print("the folders include one way: " + " > ".join(", ".join(order[k]) for k in sorted(order)))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
