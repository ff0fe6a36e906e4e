"""Keeps one quiet Wine process up in the prefix of $WINEPREFIX, as the end-to-end
harness does for its run: while one process of the prefix lives, its desktop stays
up, and no test starts while it goes down, when a program can hang. It lasts until
the prefix's wineserver ends it (tools/session.sh does, at the end of the run).

    keepalive.py PROBE STATE    winprobe keepalive, in the background; its keeper's pid to STATE
"""
import os
import subprocess
import sys


def start(probe, state):
    ready_read, ready_write = os.pipe()
    if os.fork():
        os.close(ready_write)
        ready = os.read(ready_read, 1) == b"1"
        sys.exit(0 if ready else "winprobe keepalive did not start")
    # The keeper: a session of its own, and none of CTest's pipes, which CTest
    # would otherwise wait on to the end of the run.
    os.close(ready_read)
    os.setsid()
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    helper = subprocess.Popen(["wine", probe, "keepalive"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    up = helper.stdout.readline().startswith(b"{")
    if up:
        with open(state, "w") as f:
            f.write(str(os.getpid()))
    else:
        helper.kill()
    os.write(ready_write, b"1" if up else b"0")
    os.close(ready_write)
    helper.wait()
    if up:
        os.remove(state)
    os._exit(0)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    start(sys.argv[1], sys.argv[2])
