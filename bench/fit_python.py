"""Time of a whole single-output fit through Python, against the same fit in C++.

    python bench/fit_python.py [--rows 1000000] [--features 20] [--rounds 200] [--depth 6]
                               [--bench-fit build/release/bench/bench_fit]

Poisson with exposure: uniform f32 columns (one value in twenty missing), exposure
uniform in [0.1, 1), counts drawn from exposure × exp(a planted function of the
first features). `_Booster.fit` (copies, binning, boosting, model check) is timed
on one thread (`fit_pool_width=1`) and on all threads (the global pool), and so
is the C++ benchmark `bench_fit` on the very same rows, read from a file
(binning plus boosting). Then `predict_raw` throughput at `n_jobs` 1 and all.

Run it against a release build of the package (installed, or a build tree on
PYTHONPATH) and a release `bench_fit` (configure with -DNORVA_BUILD_BENCH=ON).
Never run in CI; the machine should be otherwise idle.
"""

import argparse
import os
import re
import subprocess
import tempfile
import time

import numpy as np

import norva


def make_rows(n_rows, n_features, seed=42):
    rng = np.random.default_rng(seed)
    x = rng.random((n_rows, n_features), dtype=np.float32)
    x[rng.random((n_rows, n_features)) < 0.05] = np.nan
    v = np.nan_to_num(x[:, :5].astype(np.float64), nan=0.5)
    eta = np.sin(6.0 * v[:, 0]) + np.where(v[:, 1] > 0.3, 0.5, -0.5) * v[:, 2] + 0.3 * v[:, 3] * v[:, 4] - 1.0
    exposure = rng.uniform(0.1, 1.0, size=n_rows).astype(np.float32)
    y = rng.poisson(exposure * np.exp(eta)).astype(np.float32)
    return np.asfortranarray(x), y, exposure


def write_rows(path, x, y, exposure):
    with open(path, "wb") as f:
        f.write(np.array([x.shape[0], x.shape[1], 1], dtype="<u8").tobytes())
        for j in range(x.shape[1]):
            f.write(np.ascontiguousarray(x[:, j]).astype("<f4").tobytes())
        f.write(y.astype("<f4").tobytes())
        f.write(exposure.astype("<f4").tobytes())


def poisson_mean_deviance(y, raw):
    y, mu = y.astype(np.float64), np.exp(raw.astype(np.float64))
    ylogy = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / mu), 0.0)
    return 2.0 * np.sum(ylogy - (y - mu)) / len(y)


def cpp_fit(bench_fit, path, args, threads):
    out = subprocess.run([bench_fit, str(args.rows), str(args.features), str(args.rounds), str(args.depth),
                          str(threads), "poisson", path, str(args.learning_rate)],
                         capture_output=True, text=True, check=True).stdout
    binning, fit, deviance = map(float, re.search(r"binning ([\d.]+) s\s+fit ([\d.]+) s.*deviance ([\d.]+)",
                                                  out).groups())
    return binning + fit, deviance


def python_fit(x, y, exposure, args, width):
    booster = norva._Booster(objective="poisson", n_trees=args.rounds, learning_rate=args.learning_rate,
                             max_depth=args.depth, seed=7, fit_pool_width=width)
    t0 = time.perf_counter()
    model = booster.fit(x, y, exposure=exposure)
    seconds = time.perf_counter() - t0
    return seconds, model


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--features", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--depth", type=int, default=6)
    parser.add_argument("--learning-rate", type=float, default=0.1)
    parser.add_argument("--bench-fit", default=os.path.join("build", "release", "bench", "bench_fit"))
    args = parser.parse_args()

    x, y, exposure = make_rows(args.rows, args.features)
    print(f"rows={args.rows} features={args.features} rounds={args.rounds} depth={args.depth} poisson+exposure "
          f"cores={os.cpu_count()}")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "rows.bin")
        write_rows(path, x, y, exposure)
        for label, width, threads in (("1 thread", 1, 1), ("all threads", None, 0)):
            py_s, model = python_fit(x, y, exposure, args, width)
            raw = model.predict_raw(x) + np.log(exposure)
            line = f"{label:>12}: python fit {py_s:7.2f} s (deviance {poisson_mean_deviance(y, raw):.5f})"
            if os.path.exists(args.bench_fit):
                cpp_s, cpp_dev = cpp_fit(args.bench_fit, path, args, threads)
                line += f" | C++ fit {cpp_s:7.2f} s (deviance {cpp_dev:.5f}) | python/C++ {py_s / cpp_s:.3f}"
            print(line)
    for label, n_jobs in (("1 thread", 1), ("all threads", None)):
        model.predict_raw(x, n_jobs=n_jobs)  # warm the pool
        t0 = time.perf_counter()
        repeats = 3
        for _ in range(repeats):
            model.predict_raw(x, n_jobs=n_jobs)
        seconds = (time.perf_counter() - t0) / repeats
        print(f"{label:>12}: predict_raw {args.rows / seconds / 1e6:7.2f} M rows/s")


if __name__ == "__main__":
    main()
