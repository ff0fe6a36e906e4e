"""A power cut at any moment leaves a record that is true of the files: at each
step's end, what the drawing's record names reaches the disk before the record
does. Traced with strace on the real program and its Wine server (the server
does the renames): before each flushed write of the record, every history file
written since the last one is flushed, and so is the working copy after a whole
write of it."""
import os
import re
import signal
import subprocess

import harness as h
from harness import SNAPSHOT, A, B, UndoCase

CALLS = "trace=fsync,fdatasync,write,pwrite64,rename,renameat,renameat2"
LINE = re.compile(r'^\d+\s+(?P<call>\w+)\((?P<args>.*)')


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


def path_of(args):
    """The path strace -y prints for the call's first argument, a descriptor."""
    m = re.match(r'\d+<([^>]*)>', args)
    return m.group(1) if m else ""


class Order:
    """Reads a trace in order: what is written and not yet flushed at each
    flushed write of the record: a flush of its fresh file and then the rename
    that puts it in place, or a flush of the record in place."""

    def __init__(self):
        self.dirty = set()          # history files written since their last flush
        self.whole = False          # the working copy replaced and not flushed since
        self.record_flushed = False
        self.flushed_records = 0
        self.faults = []

    def line(self, text):
        m = LINE.match(text)
        if not m or "<unfinished" in text:
            return
        call, args = m.group("call"), m.group("args")
        if call in ("write", "pwrite64"):
            path = path_of(args)
            if path.endswith(".history"):
                self.dirty.add(path)
        elif call in ("fsync", "fdatasync"):
            path = path_of(args)
            if path.endswith(".history"):
                self.dirty.discard(path)
            elif path.endswith("temp.bmp"):
                self.whole = False
            elif path.endswith(".record.new"):
                self.record_flushed = True
            elif path.endswith(".record"):  # the same record again: only its flush
                self.flushed()
        elif call.startswith("rename"):
            names = re.findall(r'"([^"]*)"', args)
            if len(names) < 2:
                return
            if names[0].endswith(".new") and names[1].endswith("temp.bmp"):
                self.whole = True
            elif names[0].endswith(".record.new") and names[1].endswith(".record"):
                if self.record_flushed:
                    self.flushed()
                self.record_flushed = False

    def flushed(self):
        self.flushed_records += 1
        if self.dirty:
            self.faults.append(f"record {self.flushed_records} on disk before {sorted(self.dirty)}")
        if self.whole:
            self.faults.append(f"record {self.flushed_records} on disk before the working copy written whole")


class FlushOrder(UndoCase):

    def test_each_steps_end_puts_what_its_record_names_on_disk_before_the_record(self):
        app = self.launch()
        server = next((pid for pid, name in h.session_pids().items() if name.startswith("wineserver")), None)
        program = program_pid()
        self.assertIsNotNone(server, "the prefix's server")
        self.assertIsNotNone(program, "nubrel.exe's process")
        trace = os.path.join(os.path.dirname(SNAPSHOT), "..", "flush.trace")
        tracer = subprocess.Popen(["strace", "-f", "-y", "-e", CALLS, "-o", trace,
                                   "-p", str(program), "-p", str(server)],
                                  stderr=subprocess.PIPE, text=True)
        attached = 0
        while attached < 2:  # strace says so once it traces each
            line = tracer.stderr.readline()
            self.assertTrue(line, "strace ended before it traced both processes")
            attached += "attached" in line
        try:
            app.key("b")
            self.stroke(app, A)
            two = self.stroke(app, B)
            width, height = app.main_window().client
            blank = h.solid_bmp(width, height)
            self.press("ctrl+e", blank, "the Clear")
            self.press("ctrl+z", two, "the Clear undone")
            self.press("ctrl+y", blank, "and redone")
            # Each end of the five steps writes a flushed record, as do the Clear
            # and the undo and redo before they go in: wait for the trace to hold them.
            order = Order()

            def traced():
                nonlocal order
                order = Order()
                with open(trace, errors="replace") as f:
                    for text in f:
                        order.line(text)
                return order.flushed_records >= 8
            h.wait_until(traced, timeout=15, what="a flushed record for each step")
        finally:
            tracer.send_signal(signal.SIGINT)
            tracer.wait(timeout=10)
        self.assertEqual([], order.faults)


if __name__ == "__main__":
    h.main()
