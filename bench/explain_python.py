"""Explaining fitted boosted models into tables through Python: `explain` (every
verification gate on) against `table_supports` (the same explanation, gates off).

    python bench/explain_python.py [--rows 100000] [--features 20] [--threads 8] [--repeats 1]
                                   [--models 0,1,2,3]

Rows as in fit_python.py: uniform f32 columns (one value in twenty missing),
exposure uniform in [0.1, 1), Poisson counts drawn from exposure × exp(a planted
function of the first features). Four models are fitted on them with the Poisson
objective, the exposure and learning rate 0.05:

    0   200 trees, depth 6, max_interaction_order 2
    1   200 trees, depth 4, default max_interaction_order
    2   200 trees, depth 6, max_interaction_order 3
    3  1000 trees, depth 6, default max_interaction_order

For each model the script prints the number of supports `table_supports` returns,
the wall time of `table_supports` and of `explain` on the same rows (best of
`--repeats`) and their ratio. The first `_Booster` passes `n_jobs=--threads`,
which sizes the global pool that both calls run on, once per process: run the
script again with `--threads 1` for one thread.

Run it against a release build of the package (installed, or a build tree on
PYTHONPATH). Never run in CI; the machine should be otherwise idle.
"""

import argparse
import os
import time

import norva
from fit_python import make_rows

MODELS = (
    (200, 6, 2),
    (200, 4, None),
    (200, 6, 3),
    (1000, 6, None),
)


def best_of(repeats, call):
    best, result = None, None
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = call()
        seconds = time.perf_counter() - t0
        best = seconds if best is None else min(best, seconds)
    return best, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--features", type=int, default=20)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--models", default="0,1,2,3")
    args = parser.parse_args()

    x, y, exposure = make_rows(args.rows, args.features)
    print(f"rows={args.rows} features={args.features} threads={args.threads} poisson+exposure lr=0.05 "
          f"cores={os.cpu_count()}")
    for index in (int(m) for m in args.models.split(",")):
        n_trees, depth, order = MODELS[index]
        options = dict(objective="poisson", n_trees=n_trees, learning_rate=0.05, max_depth=depth, seed=7,
                       n_jobs=args.threads)
        if order is not None:
            options["max_interaction_order"] = order
        t0 = time.perf_counter()
        model = norva._Booster(**options).fit(x, y, exposure=exposure)
        fit_s = time.perf_counter() - t0
        supports_s, supports = best_of(args.repeats, lambda: model.table_supports(x))
        explain_s, _ = best_of(args.repeats, lambda: model.explain(x))
        label = f"{n_trees} trees depth {depth} order {order if order is not None else 'default'}"
        print(f"{label:>34}: fit {fit_s:7.2f} s | supports {len(supports):5d} | table_supports {supports_s:8.3f} s"
              f" | explain {explain_s:8.3f} s | explain/table_supports {explain_s / supports_s:6.2f}")


if __name__ == "__main__":
    main()
