"""Serving raw rows through a table model against the boosted model it came from.

    python bench/serve_tables.py [--rows 1000000] [--fit-rows 200000] [--trees 400]
                                 [--order1 20] [--order2 40] [--repeats 3]

Rows: 20 numeric f32 columns (one value in fifty missing) and 2 categorical
columns (40 and 7 labels), a Poisson count with exposure drawn from a planted
function of a few of them. Two designs are served: the numeric columns alone,
and all 22 columns. For each, a boosted model (depth 3, interactions of order
2 at most) is fitted on the first `--fit-rows` rows, explained into its full
bank and wrapped as a table model by the private `_norva_testing` module
(the same path the Python tests take). Its tables document then goes through
`to_json`, keeps the first `--order1` order-1 and `--order2` order-2 tables
of the bank (no factored effects) and comes back through `from_json`.

Timed, best of `--repeats` after one warm-up call (which fills the serve
cache): `_TableModel.predict_raw` on all rows (in the mixed design with the
categorical columns as labels, `cat_x`, and as codes, `cat_codes`) and
`_Model.predict_raw` of the boosted model it came from, each at `n_jobs=1` and
on all threads. Rows per second include converting and binning the raw
columns (and, with `cat_x`, matching labels).

Run against release builds: the package (installed, or a build tree on
PYTHONPATH) and `_norva_testing` of a release build tree configured with
-DNORVA_BUILD_PY_TESTING=ON, found through NORVA_PY_TESTING_DIR (default
build/release/py_testing). Never run in CI; the machine should be otherwise idle.
"""

import argparse
import json
import os
import pathlib
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, os.environ.get("NORVA_PY_TESTING_DIR", str(ROOT / "build" / "release" / "py_testing")))

import norva._norva as native  # noqa: E402
import _norva_testing as testing  # noqa: E402

N_NUMERIC = 20
CAT_LEVELS = (40, 7)


def make_rows(n_rows, seed=7):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, N_NUMERIC)).astype(np.float32)
    x[rng.random((n_rows, N_NUMERIC)) < 0.02] = np.nan
    codes = [rng.integers(0, k, size=n_rows).astype(np.uint32) for k in CAT_LEVELS]
    labels = [[f"level{j}_{i}" for i in range(k)] for j, k in enumerate(CAT_LEVELS)]
    v = np.nan_to_num(x[:, :6].astype(np.float64))
    level_effect = np.linspace(-0.5, 0.5, CAT_LEVELS[0])[codes[0]]
    eta = 0.4 * v[:, 0] - 0.3 * (v[:, 1] > 0.2) + 0.2 * v[:, 2] * v[:, 3] + 0.1 * np.sin(v[:, 4]) + level_effect - 1.0
    exposure = rng.uniform(0.2, 1.0, size=n_rows).astype(np.float32)
    y = rng.poisson(exposure * np.exp(eta)).astype(np.float32)
    return x, codes, labels, y, exposure


def cat_x_of(codes, labels, rows):
    return [[labels[j][c] for c in codes[j][rows]] for j in range(len(codes))]


def select_tables(table_model, order1, order2):
    """The same model keeping the first order-1 and order-2 tables of its bank."""
    doc = json.loads(table_model.to_json())
    bank = doc["model"]["bank"]
    kept, counts = [], {1: 0, 2: 0}
    for table in bank["tables"]:
        k = len(table["u"])
        if k in counts and counts[k] < (order1 if k == 1 else order2):
            counts[k] += 1
            kept.append(table)
    bank["tables"] = kept
    bank["factored"] = []
    return native._TableModel.from_json(json.dumps(doc)), counts


def best(f, repeats):
    f()  # warm-up: serve cache, pools
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def fit_and_serve(x, cat_fit, y, exposure, args):
    """The boosted model fitted on (x, cat_fit) and its selected table model."""
    booster = native._Booster(n_trees=args.trees, learning_rate=0.1, objective="poisson", max_depth=3,
                              max_interaction_order=2, seed=3)
    model = booster.fit(x, y, exposure=exposure, cat_x=cat_fit)
    full = native._TableModel.from_bytes(testing.tables_document(model, x, cat_fit))
    tables, counts = select_tables(full, args.order1, args.order2)
    census = full.deployed_census()["tables"]
    print(f"  boosted model: {model.n_trees} trees; full bank tables by order {dict(census)}; "
          f"served: {counts[1]} order-1 and {counts[2]} order-2 tables")
    return model, tables


def timed(cases, n_rows, repeats, cores):
    for name, run in cases:
        for n_jobs, width in ((1, 1), (None, cores)):
            seconds = best(lambda: run(n_jobs), repeats)
            rate = n_rows / seconds
            print(f"  {name:<36} n_jobs={str(n_jobs):<5} {seconds:8.4f} s  {rate / 1e6:8.2f} M rows/s"
                  f"  ({rate / width / 1e6:6.2f} M rows/s per core)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--fit-rows", type=int, default=200_000)
    ap.add_argument("--trees", type=int, default=400)
    ap.add_argument("--order1", type=int, default=20)
    ap.add_argument("--order2", type=int, default=40)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()

    x, codes, labels, y, exposure = make_rows(args.rows)
    fit_rows = np.arange(min(args.fit_rows, args.rows))
    x_fit = np.ascontiguousarray(x[fit_rows])
    cores = os.cpu_count() or 1
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    print(f"{args.rows} rows; {cores} cores, load average {load:.1f} at start")

    print(f"numeric design: {N_NUMERIC} numeric columns")
    model, tables = fit_and_serve(x_fit, None, y[fit_rows], exposure[fit_rows], args)
    timed([
        ("_TableModel.predict_raw", lambda n: tables.predict_raw(x, n_jobs=n)),
        ("_Model.predict_raw", lambda n: model.predict_raw(x, n_jobs=n)),
    ], args.rows, args.repeats, cores)

    print(f"mixed design: {N_NUMERIC} numeric and {len(CAT_LEVELS)} categorical columns")
    model, tables = fit_and_serve(x_fit, cat_x_of(codes, labels, fit_rows), y[fit_rows], exposure[fit_rows], args)
    cat_x = cat_x_of(codes, labels, np.arange(args.rows))
    cat_codes = [(codes[j], labels[j]) for j in range(len(codes))]
    timed([
        ("_TableModel.predict_raw cat_x", lambda n: tables.predict_raw(x, cat_x=cat_x, n_jobs=n)),
        ("_TableModel.predict_raw cat_codes", lambda n: tables.predict_raw(x, cat_codes=cat_codes, n_jobs=n)),
        ("_Model.predict_raw cat_x", lambda n: model.predict_raw(x, cat_x=cat_x, n_jobs=n)),
    ], args.rows, args.repeats, cores)


if __name__ == "__main__":
    main()
