"""Binding calls, on their success and failure paths, hold no reference and
no memory after they return."""

import gc
import sys
import tracemalloc

import numpy as np
import pytest

import norva._norva as native

X = np.zeros((4, 2), dtype=np.float32)
Y = np.zeros(4, dtype=np.float32)
OUT = np.zeros(4, dtype=np.float32)
SHORT = np.zeros(3, dtype=np.float32)
STRIDED = np.zeros(8, dtype=np.float32)[::2]
ITEMS = ["mean", 1]


class BadFloat:
    def __float__(self):
        raise RuntimeError("no float today")


CALLS = {
    "copies": lambda t: t.copy_fit_inputs(X, Y, Y, Y, np.zeros(4, dtype=np.uint32)),
    "column-major copy": lambda t: t.copy_fit_inputs(np.asfortranarray(X), Y),
    "strided vector": lambda t: t.copy_fit_inputs(X, STRIDED),
    "wrong dtype": lambda t: t.copy_fit_inputs(X.astype(np.float64), Y),
    "slices": lambda t: t.borrow_slices(np.zeros((2, 2), dtype=np.uint32), np.zeros(3)),
    "class codes refused": lambda t: t.class_codes(np.array([0, 5], dtype=np.float32), 3),
    "written into out": lambda t: t.predict_into(Y, OUT),
    "out too short": lambda t: t.predict_into(Y, SHORT),
    "list item refused": lambda t: t.options(cat_channels=ITEMS),
    "overflow": lambda t: t.options(seed=-1),
    "failing float hook": lambda t: t.options(learning_rate=BadFloat()),
    "unknown keyword": lambda t: t.options(bogus=1),
    "mapped error": lambda t: t.raise_error("invalid_config", "n_jobs must be >= 1 when set"),
    "mapped on a thread": lambda t: t.raise_error("dtype_mismatch", "float32", on_thread=True),
}


@pytest.mark.parametrize("name", list(CALLS))
def test_repeated_calls_leak_nothing(testing, name):
    call = CALLS[name]
    watched = [X, Y, OUT, SHORT, STRIDED, ITEMS, np, native.NorvaValueError, native.NorvaTypeError]

    def run(n):
        for _ in range(n):
            try:
                call(testing)
            except Exception:  # noqa: BLE001 - the failure paths are the point
                pass
        gc.collect()

    run(50)  # caches and first-use objects settle
    counts = [sys.getrefcount(o) for o in watched]
    tracemalloc.start()
    try:
        run(10)
        base = tracemalloc.get_traced_memory()[0]
        run(1000)
        grown = tracemalloc.get_traced_memory()[0] - base
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == counts
    assert grown < 16 * 1000  # far below one leaked object per call
