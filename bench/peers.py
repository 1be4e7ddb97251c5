"""norva against LightGBM, XGBoost and CatBoost on the same Poisson-with-exposure data.

    python bench/peers.py [--rows 1000000] [--features 20] [--rounds 200] [--threads 0]

Equal settings where the libraries allow: depth 6, 254-256 bins, the same rounds
and learning rate, L2 leaf penalty 1, no row or column subsampling, log(exposure)
as offset. Prints fit time and held-out mean Poisson deviance side by side.

The peers are never dependencies of the package: install them into the
benchmark's own environment, e.g.

    python3 -m venv /tmp/peers && /tmp/peers/bin/pip install numpy lightgbm xgboost catboost

and run with that interpreter and norva on PYTHONPATH. A peer that is not
installed is skipped. Never run in CI.
"""

import argparse
import os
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
                  lambda_l2=1.0, min_data_in_leaf=1, min_sum_hessian_in_leaf=0.0, bagging_fraction=1.0,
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
                                       thread_count=args.threads or -1, random_seed=7, verbose=False)
    t0 = time.perf_counter()
    model.fit(catboost.Pool(x, y, baseline=np.log(e)))
    seconds = time.perf_counter() - t0
    return seconds, model.predict(catboost.Pool(xt, baseline=np.log(et)), prediction_type="RawFormulaVal")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--features", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--learning-rate", type=float, default=0.1)
    parser.add_argument("--threads", type=int, default=0, help="0: all cores")
    args = parser.parse_args()

    x, y, e = make_rows(args.rows + args.rows // 4, args.features)
    x = np.ascontiguousarray(x)
    n = args.rows
    train, test = (x[:n], y[:n], e[:n]), (x[n:], y[n:], e[n:])
    print(f"train rows={n} test rows={len(test[1])} features={args.features} rounds={args.rounds} "
          f"lr={args.learning_rate} depth=6 threads={args.threads or os.cpu_count()}")
    print(f"{'library':<10} {'fit s':>8} {'test deviance':>14}")
    for name, fit in (("norva", fit_norva), ("lightgbm", fit_lightgbm), ("xgboost", fit_xgboost),
                      ("catboost", fit_catboost)):
        try:
            seconds, raw = fit(*train, test[0], test[2], args)
        except ImportError:
            print(f"{name:<10} {'not installed':>23}")
            continue
        print(f"{name:<10} {seconds:8.2f} {poisson_mean_deviance(test[1], np.asarray(raw)):14.5f}")


if __name__ == "__main__":
    main()
