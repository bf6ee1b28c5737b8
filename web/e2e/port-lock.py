#!/usr/bin/env python3
# Holds the machine's lock of the client's ports for the end-to-end run that started it:
# the byte-range lock (offset 0, length 1) that the C++ tests take through LockFileEx on
# Z:\tmp\zorl-test-ports\client-ports.lock. Wine keeps those as the host's fcntl locks, so
# this lock and theirs exclude one another across build trees and wine prefixes.
#
#   port-lock.py LOCK_FILE WAIT_SECONDS
#
# Prints "waiting" once when another program holds the lock, "held" when it has it, and
# then keeps it until its standard input ends: the run closes it at its end, and the system
# does when the run dies. Exits 3 when the lock did not come within WAIT_SECONDS, and at
# once (without the lock) when its standard input ends while it waits.
import fcntl
import os
import select
import sys
import time


def stdin_ended(timeout: float) -> bool:
    readable, _, _ = select.select([sys.stdin], [], [], timeout)
    return bool(readable) and sys.stdin.buffer.read1(4096) == b""


def main() -> int:
    path, wait = sys.argv[1], float(sys.argv[2])
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
    deadline = time.monotonic() + wait
    said_waiting = False
    while True:
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)
            break
        except OSError:
            pass
        if not said_waiting:
            print("waiting", flush=True)
            said_waiting = True
        if time.monotonic() >= deadline:
            return 3
        if stdin_ended(0.2):
            return 0
    print("held", flush=True)
    while not stdin_ended(3600):
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
