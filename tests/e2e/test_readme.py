"""The README's key table says exactly what the accelerator table compiled into
the program does, so the two can't drift apart; and every link and picture of the
README and docs/ leads somewhere."""
import glob
import os
import re
import shutil
import subprocess
import unittest

import harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# A word the README's line for each command must use.
MEANING = {
    "CMD_TOOL_FREEHAND": "freehand", "CMD_TOOL_RAYS": "rays", "CMD_TOOL_NONE": "no tool",
    "CMD_CLEAR": "clear", "CMD_SAVE": "save", "CMD_ABOUT": "about",
    "CMD_UNDO": "undo", "CMD_REDO": "redo",
}


def command_ids():
    """Command names by number, from the header the program is built with."""
    ids = {}
    with open(os.path.join(ROOT, "res", "resource.h")) as f:
        for name, value in re.findall(r"#define\s+(CMD_\w+)\s+(\d+)", f.read()):
            ids[int(value)] = name
    return ids


def compiled_keys(exe):
    """{chord: command name} from the accelerator table inside the exe, as windres reads it."""
    windres = next(t for t in ("x86_64-w64-mingw32-windres", "i686-w64-mingw32-windres")
                   if shutil.which(t))
    rc = subprocess.run([windres, "-i", exe, "-O", "rc"], capture_output=True, text=True,
                        check=True).stdout
    table = re.search(r"ACCELERATORS\s*\nBEGIN\n(.*?)\nEND", rc, re.S).group(1)
    names = command_ids()
    keys = {}
    for line in table.splitlines():
        parts = [p.strip() for p in line.split(",")]
        key, command, flags = parts[0], int(parts[1]), set(parts[2:])
        key = chr(int(key)) if key.isdigit() else key.strip('"')
        mods = [m for m, flag in (("Ctrl", "CONTROL"), ("Shift", "SHIFT"), ("Alt", "ALT"))
                if flag in flags]
        keys["+".join(mods + [key])] = names[command]
    return keys


def readme_keys():
    """{chord: what it does} from the README's key table (the rows under | Key |)."""
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    table = re.search(r"^\| Key \|.*?\n\|[-| ]+\|\n((?:\|.*\|\n)+)", text, re.M)
    if not table:
        raise AssertionError("the README has no table headed | Key |")
    keys = {}
    for row in table.group(1).splitlines():
        cells = [c.strip() for c in row.strip("|").split("|")]
        for chord in re.split(r"\s+or\s+", cells[0]):
            keys[chord.strip("` ")] = cells[1].lower()
    return keys


class KeyTable(unittest.TestCase):

    def test_readme_lists_exactly_the_compiled_keys(self):
        compiled, documented = compiled_keys(h.EXE), readme_keys()
        self.assertEqual(sorted(compiled), sorted(documented))
        for chord, command in compiled.items():
            with self.subTest(chord):
                self.assertIn(MEANING[command], documented[chord],
                              f"{chord} runs {command}")


def anchor(heading):
    """The #name a heading gets on the code host's page."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def prose(path):
    """A Markdown file without its code blocks."""
    with open(path, encoding="utf-8") as f:
        return re.sub(r"^```.*?^```", "", f.read(), flags=re.M | re.S)


def broken_links(path):
    """The relative links and pictures of one Markdown file that lead nowhere."""
    broken = []
    for target in re.findall(r"\]\(([^)\s]+)\)", prose(path)):
        if re.match(r"\w+:", target):
            continue
        file, _, name = target.partition("#")
        file = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
        if not os.path.isfile(file):
            broken.append(target)
        elif name and file.endswith(".md"):
            if name not in map(anchor, re.findall(r"^#+ (.*)$", prose(file), re.M)):
                broken.append(target)
    return broken


class Links(unittest.TestCase):

    def test_every_link_and_picture_leads_somewhere(self):
        pages = [os.path.join(ROOT, "README.md")] + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))
        self.assertGreater(len(pages), 3, "the README and the pages of docs/")
        for page in pages:
            with self.subTest(os.path.relpath(page, ROOT)):
                self.assertEqual([], broken_links(page))


if __name__ == "__main__":
    h.main()
