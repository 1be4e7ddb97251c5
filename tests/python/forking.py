"""Runs a callable in a forked child and reports its outcome; a child that
does not finish in time is killed and reported as "HUNG"."""

import os
import time


def in_child(fn, timeout=30.0):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # child
        os.close(r)
        try:
            out = repr(fn())
        except BaseException as exc:  # noqa: BLE001 - every outcome is reported
            out = f"{type(exc).__name__}: {exc}"
        os.write(w, out.encode())
        os._exit(0)
    os.close(w)
    deadline = time.monotonic() + timeout
    while os.waitpid(pid, os.WNOHANG)[0] == 0:
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            os.close(r)
            return "HUNG"
        time.sleep(0.01)
    out = os.read(r, 1 << 16).decode()
    os.close(r)
    return out
