"""Every single-output fit refuses a bad target, weight or exposure on any row
it is given, whatever rows its bags, holdouts or folds draw, and names the
row by its place in the caller's lists."""

import numpy as np
import pytest

import norva._norva as native

V = native.NorvaValueError
N = 400
SEEDS = range(4)

# The value that spoils a row, and the text that names it: {obj} is the
# objective, {r} the row; fit and pipeline texts differ only for exposures.
BAD = {
    "out of domain": ("y", {"poisson": -50.0, "gamma": 0.0, "logistic": 2.0}, {
        "poisson": "invalid input: poisson: y[{r}] must be >= 0, got -50",
        "gamma": "invalid input: gamma: y[{r}] must be > 0, got 0",
        "logistic": "invalid input: logistic: y[{r}] must be in [0, 1], got 2",
    }),
    "NaN target": ("y", np.nan, "invalid input: {obj} y[{r}] must be finite, got NaN"),
    "negative weight": ("weight", -1.0,
                        "invalid input: sample weights must be finite, nonnegative, and have positive total mass"),
    "zero exposure": ("exposure", 0.0, "invalid input: exposure entries must be finite and > 0"),
}
PIPELINE_EXPOSURE = "invalid input: exposure[{r}] must be finite and > 0, got 0"

MECHANISMS = {
    "plain": ({}, {}),
    "two bags": ({"n_bags": 2}, {}),
    "three half bags": ({"n_bags": 3, "bag_subsample": 0.5}, {}),
    "bag groups": ({"n_bags": 3, "bag_subsample": 0.5}, {"bag_groups": (np.arange(N) // 8).astype(np.uint32)}),
    "cell refit": ({"n_bags": 2, "cell_refit_base": 1.0}, {}),
    "validation share": ({"validation_fraction": 0.25}, {}),
    "es_holdout": ({}, {"es_holdout": [i % 4 == 3 for i in range(N)]}),
    "fit_prune_folds": ({}, {}),
    "fit_prune_selection with a categorical column": ({}, {"cat_x": [["abcde"[i % 5] for i in range(N)]]}),
}


def design(objective):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(N, 3)).astype(np.float32)
    if objective == "poisson":
        y = rng.poisson(1.0, N)
    elif objective == "gamma":
        y = rng.gamma(2.0, 1.0, N)
    else:
        y = rng.random(N) < 0.4
    return x, y.astype(np.float32)


def call(objective, mechanism, seed, x, y, rows):
    options, extra = MECHANISMS[mechanism]
    booster = native._Booster(objective=objective, n_trees=5, seed=seed, **options)
    if mechanism.startswith("fit_prune"):
        folds = (np.arange(N) % 2).astype(np.int64)
        if mechanism == "fit_prune_folds":
            return booster.fit_prune_folds(x, y, folds, 2, **rows, **extra)
        return booster.fit_prune_selection(x, y, folds, 2, [[0], [1], [0, 1]], **rows, **extra)
    return booster.fit(x, y, **rows, **extra)


@pytest.mark.parametrize("bad", list(BAD))
@pytest.mark.parametrize("mechanism", list(MECHANISMS))
@pytest.mark.parametrize("objective", ["poisson", "gamma", "logistic"])
def test_a_bad_row_is_refused_by_its_own_index_whatever_is_drawn(objective, mechanism, bad):
    x, y = design(objective)
    field, value, text = BAD[bad]
    if isinstance(value, dict):
        value, text = value[objective], text[objective]
    if field == "exposure" and mechanism.startswith("fit_prune"):
        text = PIPELINE_EXPOSURE
    for row in (0, N - 1):
        lists = {"y": y.copy(), "weight": np.ones(N, np.float32), "exposure": np.ones(N, np.float32)}
        lists[field][row] = value
        rows = {k: v for k, v in lists.items() if k == field and k != "y"}
        want = text.format(obj=objective, r=row)
        for seed in SEEDS:
            with pytest.raises(BaseException) as info:
                call(objective, mechanism, seed, x, lists["y"], rows)
            assert type(info.value) is V, info.value
            assert str(info.value) == want, (row, seed)


@pytest.mark.parametrize("mechanism", [
    ({"cat_leakage": "ordered", "validation_fraction": 0.25}, "fit"),
    ({}, "es_holdout"),
    ({}, "fit_prune_folds"),
])
def test_log_mean_encodings_need_every_target_above_zero(mechanism):
    # A count of 0 is a valid Poisson target, but the categorical mean
    # channel under 'log_mean' takes its logarithm.
    options, how = mechanism
    x, y = design("poisson")
    y = np.maximum(y, 1.0)
    y[N - 1] = 0.0
    cat_x = [["abcde"[i % 5] for i in range(N)]]
    for seed in SEEDS:
        booster = native._Booster(objective="poisson", n_trees=5, seed=seed, cat_target="log_mean", **options)
        with pytest.raises(V) as info:
            if how == "fit_prune_folds":
                booster.fit_prune_folds(x, y, (np.arange(N) % 2).astype(np.int64), 2, cat_x=cat_x)
            elif how == "es_holdout":
                booster.fit(x, y, cat_x=cat_x, es_holdout=[i >= N - 40 for i in range(N)])
            else:
                booster.fit(x, y, cat_x=cat_x)
        assert str(info.value) == f"invalid input: cat_target='log_mean' requires y[{N - 1}] > 0, got 0"
