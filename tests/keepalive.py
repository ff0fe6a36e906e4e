"""Keeps one quiet Wine process up from `start` to `stop`, as the end-to-end harness
does for its run: while one process of the prefix lives, its desktop stays up, and
no test starts while it goes down, when a program can hang.

    keepalive.py start PROBE STATE    winprobe keepalive, in the background; its keeper's pid to STATE
    keepalive.py stop STATE           lets it go and waits until it has ended
"""
import os
import signal
import subprocess
import sys
import time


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

    def release(*_):
        try:
            helper.stdin.write(b"\n")
            helper.stdin.flush()
        except OSError:
            pass

    signal.signal(signal.SIGTERM, release)
    os.write(ready_write, b"1" if up else b"0")
    os.close(ready_write)
    if not up:
        release()
    helper.wait()
    if up:
        os.remove(state)
    os._exit(0)


def stop(state):
    try:
        with open(state) as f:
            pid = int(f.read())
        os.kill(pid, signal.SIGTERM)
    except (OSError, ValueError):
        return  # nothing was started, or it has gone already
    # The keeper removes the file once winprobe has ended.
    deadline = time.monotonic() + 15
    while os.path.exists(state):
        if time.monotonic() > deadline:
            sys.exit(f"winprobe keepalive (keeper {pid}) did not end")
        time.sleep(0.05)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "start":
        start(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "stop":
        stop(sys.argv[2])
    else:
        sys.exit(__doc__)
