"""norva against LightGBM, XGBoost and CatBoost on the same Poisson-with-exposure data.

    python bench/peers.py [--rows 1000000] [--features 20] [--rounds 200] [--threads 0] [--reps 1]

Equal settings where the libraries allow: depth 6, 254-256 bins, the same rounds
and learning rate, L2 leaf penalty 1, no row or column subsampling, log(exposure)
as offset. Prints fit time and held-out mean Poisson deviance side by side.
With --reps above 1 the libraries take turns rep by rep, and a summary gives
each one's minimum and median time and norva's time as a share of each
peer's (minimum over minimum, median over median).
Each library runs in a process of its own, so no thread pool of one (oneTBB,
OpenMP) lingers while another is timed.

The peers are never dependencies of the package: install them into the
benchmark's own environment, e.g.

    python3 -m venv /tmp/peers && /tmp/peers/bin/pip install numpy lightgbm xgboost catboost

and run with that interpreter and norva on PYTHONPATH. A peer that is not
installed is skipped. On a machine shared with other work, set
OMP_WAIT_POLICY=PASSIVE: the OpenMP peers spin at their barriers and slow down
by two orders of magnitude when their threads are not all running. Never run
in CI.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

import numpy as np

from fit_python import make_rows, poisson_mean_deviance


def fit_norva(x, y, e, xt, et, args):
    import norva

    t0 = time.perf_counter()
    model = norva._Booster(objective="poisson", n_trees=args.rounds, learning_rate=args.learning_rate, max_depth=6,
                           max_bin=254, seed=7, n_jobs=args.threads or None).fit(x, y, exposure=e)
    seconds = time.perf_counter() - t0
    return seconds, model.predict_raw(xt) + np.log(et)


def fit_lightgbm(x, y, e, xt, et, args):
    import lightgbm

    params = dict(objective="poisson", learning_rate=args.learning_rate, num_leaves=64, max_depth=6, max_bin=255,
                  lambda_l2=1.0, min_data_in_leaf=1, min_sum_hessian_in_leaf=1e-3, bagging_fraction=1.0,
                  feature_fraction=1.0, verbose=-1, num_threads=args.threads or os.cpu_count(), seed=7)
    t0 = time.perf_counter()
    data = lightgbm.Dataset(x, y, init_score=np.log(e), params={"max_bin": 255})
    booster = lightgbm.train(params, data, num_boost_round=args.rounds)
    seconds = time.perf_counter() - t0
    return seconds, booster.predict(xt, raw_score=True) + np.log(et)


def fit_xgboost(x, y, e, xt, et, args):
    import xgboost

    params = dict(objective="count:poisson", eta=args.learning_rate, max_depth=6, max_bin=256, tree_method="hist",
                  reg_lambda=1.0, min_child_weight=0.0, subsample=1.0, colsample_bytree=1.0,
                  nthread=args.threads or os.cpu_count(), seed=7)
    t0 = time.perf_counter()
    data = xgboost.DMatrix(x, y, base_margin=np.log(e))
    booster = xgboost.train(params, data, num_boost_round=args.rounds)
    seconds = time.perf_counter() - t0
    test = xgboost.DMatrix(xt, base_margin=np.log(et))
    return seconds, booster.predict(test, output_margin=True)


def fit_catboost(x, y, e, xt, et, args):
    import catboost

    model = catboost.CatBoostRegressor(loss_function="Poisson", iterations=args.rounds,
                                       learning_rate=args.learning_rate, depth=6, border_count=254, l2_leaf_reg=1.0,
                                       bootstrap_type="No", rsm=1.0, random_strength=0.0,
                                       thread_count=args.threads or -1, random_seed=7, verbose=False,
                                       allow_writing_files=False)
    t0 = time.perf_counter()
    model.fit(catboost.Pool(x, y, baseline=np.log(e)))
    seconds = time.perf_counter() - t0
    return seconds, model.predict(catboost.Pool(xt, baseline=np.log(et)), prediction_type="RawFormulaVal")


FITS = {"norva": fit_norva, "lightgbm": fit_lightgbm, "xgboost": fit_xgboost, "catboost": fit_catboost}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--features", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--learning-rate", type=float, default=0.1)
    parser.add_argument("--threads", type=int, default=0, help="0: all cores")
    parser.add_argument("--reps", type=int, default=1, help="interleaved repetitions of every library")
    parser.add_argument("--only", choices=sorted(FITS), help="run one library in this process")
    args = parser.parse_args()

    if args.only is None:
        print(f"train rows={args.rows} test rows={args.rows // 4} features={args.features} rounds={args.rounds} "
              f"lr={args.learning_rate} depth=6 threads={args.threads or os.cpu_count()}")
        print(f"{'library':<10} {'fit s':>8} {'test deviance':>14}")
        times = {name: [] for name in FITS}
        for _ in range(args.reps):
            for name in FITS:
                run = subprocess.run([sys.executable, *sys.argv, "--only", name], check=True, capture_output=True,
                                     text=True)
                print(run.stdout, end="", flush=True)
                fields = run.stdout.split()
                if len(fields) == 3 and fields[1] != "not":
                    times[name].append(float(fields[1]))
        if args.reps > 1 and times["norva"]:
            print(f"{'library':<10} {'min s':>8} {'median s':>9} {'norva/min':>10} {'norva/median':>13}")
            n_min, n_med = min(times["norva"]), statistics.median(times["norva"])
            for name, t in times.items():
                if t:
                    print(f"{name:<10} {min(t):8.2f} {statistics.median(t):9.2f} {n_min / min(t):10.2f} "
                          f"{n_med / statistics.median(t):13.2f}")
        return

    x, y, e = make_rows(args.rows + args.rows // 4, args.features)
    x = np.ascontiguousarray(x)
    n = args.rows
    try:
        seconds, raw = FITS[args.only](x[:n], y[:n], e[:n], x[n:], e[n:], args)
    except ImportError:
        print(f"{args.only:<10} {'not installed':>23}")
        return
    print(f"{args.only:<10} {seconds:8.2f} {poisson_mean_deviance(y[n:], np.asarray(raw)):14.5f}", flush=True)


if __name__ == "__main__":
    main()
