"""A power cut at any moment leaves a record that is true of the files: at each
step's end, what the drawing's record names reaches the disk before the record
does. Traced with strace on the real program and its Wine server (the server
does the renames): before each flushed record is put in place, its fresh file
is flushed, and so is every file it names that was written since its last
flush (the snapshot, the history, the stroke log). Each step's flush is waited
for before the next step, so that what a record names is what came before it."""
import glob
import os
import re
import shutil
import signal
import struct
import subprocess

import harness as h
from harness import SNAPSHOT, A, B, UndoCase

CALLS = "trace=fsync,fdatasync,write,pwrite64,rename,renameat,renameat2"
LINE = re.compile(r'^\d+\s+(?P<call>\w+)\((?P<args>.*)')
NAMED = (".history", ".stroke", "temp.bmp")


def program_pid():
    """The Linux process that runs nubrel.exe in the test's prefix."""
    for pid in h.session_pids():
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"nubrel.exe" in f.read().lower():
                    return pid
        except OSError:
            continue
    return None


def records_folder():
    found = glob.glob(os.path.join(h.PREFIX, "drive_c", "users", "*", "AppData", "Local", "Nubrel", "Copies"))
    return found[0] if found else None


def flushed_as_newest():
    """This copy's newest record is settled (no step under way) and flushed:
    the step's end and its flush are done, and nothing is written until the next input."""
    folder = records_folder()
    newest = glob.glob(os.path.join(folder, "*.record")) if folder else []
    if len(newest) != 1:
        return False
    record = h.read_file(newest[0])
    flushed = newest[0][:-len(".record")] + ".flushed"
    if len(record) < 12 or not os.path.exists(flushed) or h.read_file(flushed) != record:
        return False
    _, files, drawing = struct.unpack_from("<3I", record)
    # The drawing's head: its magic, two sizes, then what was under way.
    return drawing == 0 or struct.unpack_from("<I", record, 12 + files + 12)[0] == 0


def path_of(args):
    """The path strace -y prints for the call's first argument, a descriptor."""
    m = re.match(r'\d+<([^>]*)>', args)
    return m.group(1) if m else ""


def bytes_of(args):
    """The buffer a write's line shows, whole as strace -s prints a record."""
    m = re.match(r'\d+<[^>]*>, "((?:[^"\\]|\\.)*)"', args)
    return m.group(1) if m else None


class Order:
    """Reads a trace in order. At each flushed record put in place, finds the
    newest record (the same bytes) it copies: each file it names that was written
    before that record must have been flushed since, the snapshot at least
    once since the flushed record before (its pixels go in through a mapped
    view, which no call shows; each step's flush is waited for before the next
    input, so that is after the step), and the flushed record's fresh file after
    its write. Not "after the record's own write": on a busy machine strace may
    show one thread's call a little after another's that came later."""

    def __init__(self):
        self.at = 0
        self.written = {}     # a named file's name: where it was last written
        self.synced = {}      # where it was last flushed
        self.records = {}     # a newest record's bytes: where they were written
        self.fresh = None     # the flushed record's bytes, written, not yet in place
        self.fresh_synced = False
        self.synced_since = set()  # named files flushed since the flushed record before
        self.count = 0
        self.faults = []

    def line(self, text):
        # A call another thread's line cut in two counts from its first half,
        # which names its file; the thread's next call comes after its end.
        m = LINE.match(text)
        if not m:
            return
        self.at += 1
        call, args = m.group("call"), m.group("args")
        path = path_of(args)
        name = os.path.basename(path)
        if call in ("write", "pwrite64"):
            if name.endswith(NAMED):
                self.written[name] = self.at
            elif name.endswith(".record.new"):
                self.records[bytes_of(args)] = self.at
            elif name.endswith(".flushed.new"):
                self.fresh, self.fresh_synced = bytes_of(args), False
        elif call in ("fsync", "fdatasync"):
            if name.endswith(NAMED):
                self.synced[name] = self.at
                self.synced_since.add(name)
            elif name.endswith(".flushed.new"):
                self.fresh_synced = True
        elif call.startswith("rename"):
            names = [os.path.basename(n) for n in re.findall(r'"([^"]*)"', args)]
            if len(names) < 2:
                return
            if names[0].endswith(".new") and names[1].endswith(NAMED):
                self.written[names[1]] = self.at  # a whole write, under its name now
            elif names[0].endswith(".flushed.new") and names[1].endswith(".flushed"):
                self.flushed()

    def flushed(self):
        self.count += 1
        n = self.count
        record = self.records.get(self.fresh)
        if record is None:
            self.faults.append(f"flushed record {n} is no record written before it")
            return
        if not self.fresh_synced:
            self.faults.append(f"flushed record {n} put in place before its own flush")
        for name, at in sorted(self.written.items()):
            if at < record and self.synced.get(name, 0) < at:
                self.faults.append(f"flushed record {n} put in place before {name}, written before the record")
        if "temp.bmp" in self.written and "temp.bmp" not in self.synced_since:
            self.faults.append(f"flushed record {n} put in place with no flush of the snapshot since the one before")
        self.fresh = None
        self.synced_since = set()


class FlushOrder(UndoCase):

    def test_each_steps_end_puts_what_its_record_names_on_disk_before_the_record(self):
        app = self.launch()
        server = next((pid for pid, name in h.session_pids().items() if name.startswith("wineserver")), None)
        program = program_pid()
        self.assertIsNotNone(server, "the prefix's server")
        self.assertIsNotNone(program, "nubrel.exe's process")
        h.wait_until(flushed_as_newest, what="the start's record flushed")
        trace = os.path.join(os.path.dirname(SNAPSHOT), "..", "flush.trace")
        # -f with -p takes every thread of the program, the one that flushes too.
        tracer = subprocess.Popen(["strace", "-f", "-y", "-s", "65536", "-e", CALLS, "-o", trace,
                                   "-p", str(program), "-p", str(server)],
                                  stderr=subprocess.PIPE, text=True)
        attached = set()
        while len(attached) < 2:  # strace says so once it traces each
            line = tracer.stderr.readline()
            self.assertTrue(line, "strace ended before it traced both processes")
            m = re.search(r"Process (\d+) attached", line)
            if m and int(m.group(1)) in (program, server):
                attached.add(int(m.group(1)))
        order = Order()

        def traced(what):
            """Waits for the step's record, flushed, and for the trace to hold it."""
            before = order.count

            def done():
                nonlocal order
                if not flushed_as_newest():
                    return False
                order = Order()
                with open(trace, errors="replace") as f:
                    for text in f:
                        order.line(text)
                return order.count > before
            h.wait_until(done, timeout=15, what=f"{what}: its record flushed")
        try:
            app.key("b")
            self.stroke(app, A)
            traced("the first stroke")
            two = self.stroke(app, B)
            traced("the second stroke")
            width, height = app.main_window().client
            blank = h.solid_bmp(width, height)
            for chord, want, what in [("ctrl+e", blank, "the Clear"), ("ctrl+z", two, "the Clear undone"),
                                      ("ctrl+y", blank, "and redone")]:
                self.press(chord, want, what)
                traced(what)
        finally:
            tracer.send_signal(signal.SIGINT)
            tracer.wait(timeout=10)
        if order.faults:  # kept beside the screenshots, to be read line by line
            shutil.copy(trace, os.path.join(h.ARTIFACTS, "flush.trace"))
        self.assertEqual([], order.faults)


if __name__ == "__main__":
    h.main()
