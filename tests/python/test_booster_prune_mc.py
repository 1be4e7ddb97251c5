"""`_Booster.fit_multiclass_pruned` on tiny three-class data."""

import json

import numpy as np
import pytest

import norva._norva as native

V = native.NorvaValueError
LABELS = ["low", "mid", "high"]
N = 300

RANGE = (
    "invalid input: fold_of values must be in 0..k_folds ({}); an out-of-range value matches no fold id and "
    "would silently train on every fold, held out by none"
)


def design(n=N, seed=4):
    """Three classes from two numeric columns and one categorical column."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 2)).astype(np.float32)
    cat = [["a", "b", "c"][i % 3] for i in range(n)]
    score = x[:, 0] + 0.7 * (x[:, 1] > 0.2) * np.array([c != "a" for c in cat]) + 0.3 * rng.normal(size=n)
    y = np.digitize(score, [-0.4, 0.6]).astype(np.float32)
    sel_rows = list(range(0, n, 4))
    fold_of = (np.arange(n) % 3).astype(np.int64)
    return x, y, cat, sel_rows, fold_of


def booster(**kw):
    return native._Booster(n_trees=20, max_depth=3, learning_rate=0.3, seed=5, **kw)


@pytest.fixture(scope="module")
def data():
    return design()


def run(data, b=None, **kw):
    x, y, cat, sel_rows, _ = data
    kw.setdefault("cat_x", [cat])
    kw.setdefault("n_folds", 2)
    return (b or booster()).fit_multiclass_pruned(x, y, 3, LABELS, sel_rows, **kw)


def test_signature():
    m = native._Booster.fit_multiclass_pruned
    assert m.__text_signature__ == (
        "($self, x, y, n_classes, class_labels, sel_rows, weight=None, feature_names=None, monotone=None, "
        "cat_x=None, ref_measure=None, laplace=1.0, measure_floor=0.001, se_rule=0.0, lambda_boxes=0.0, "
        "n_folds=5, es_holdout=None, deploy_es_holdout=None, prune_guard_min_rows=500, sel_bags=1, box_budget=0, "
        "lambda_tables=0.0, table_budget=0, table_min_arity=3, fold_of=None, k_folds=0, fold_es_holdout=None, "
        "fold_es_patience=None, min_stability=0.5, min_mean_gain=0.0, drop_z=None, keep_budget=0, "
        "bag_groups=None, ranked_path=False, path_steps=32, path_fraction=1.0, band_tolerance=None, "
        "band_deviance_cap=0.001, path_tolerance=0.0, prune_main_effects=False, path_min_share=0.0, "
        "rebalance=False)"
    )
    assert m.__doc__.startswith("Fit native-softmax on the complement of `sel_rows`")
    assert len(m.__doc__.splitlines()) == 3


# (case, booster options, call options, selector)
SELECTORS = [
    ("held-out", {}, {}, "single_split_walk"),
    ("folds", {}, {"fold": True}, "cv_fold_vote"),
    ("ranked", {"n_bags": 3}, {"ranked_path": True, "prune_guard_min_rows": 10}, "ranked_path"),
    ("ranked, folds given", {"n_bags": 3}, {"ranked_path": True, "prune_guard_min_rows": 10, "fold": True},
     "ranked_path"),
    ("ranked, no bags", {}, {"ranked_path": True, "prune_guard_min_rows": 10}, "single_split_walk"),
    ("ranked, no bags, folds", {}, {"ranked_path": True, "prune_guard_min_rows": 10, "fold": True},
     "cv_fold_vote"),
    ("ranked, too few out-of-bag rows", {"n_bags": 3}, {"ranked_path": True, "prune_guard_min_rows": 10**6},
     "single_split_walk"),
]


@pytest.mark.parametrize("case,options,call,selector", SELECTORS, ids=[c[0] for c in SELECTORS])
def test_selectors_and_fallback(data, case, options, call, selector):
    call = dict(call)
    if call.pop("fold", False):
        call.update(fold_of=data[4], k_folds=3)
    model, text = run(data, booster(**options), **call)
    report = json.loads(text)
    assert report["selector"] == selector
    assert report["cv_folds"] == (3 if "fold_of" in call else 0)
    assert report["main_effect_policy"] == "sticky"
    assert list(report) == sorted(report)
    assert ("selection" in report) == (selector != "single_split_walk")
    for key in ("banding", "box_budget", "table_budget", "rebalance", "cell_refit"):
        assert key not in report
    # The deploy fit's reports: one per bag, one for a single fit.
    assert len(report["fit_report"]) == options.get("n_bags", 1)
    kept = {tuple(u) for u in report["kept"]}
    assert {tuple(s["u"]) for s in report["table_scores"] if s["selected"]} <= kept
    if selector == "ranked_path":
        assert report["dropped"] == [] and report["path"] == [] and report["delta_vs_full"] == 0.0
        assert report["selection"]["dropped_low_share"] == []
        assert report["selection"]["min_variance_share"] == 0.0
        assert set(report["selection"]) >= {"sizes", "oob_deviance", "best", "oob_rows"}
    if selector == "cv_fold_vote":
        assert report["path"] == [] and report["delta_vs_full"] is None
    if selector == "single_split_walk":
        assert report["path"]
    x, _, cat, _, _ = data
    proba = model.predict_proba(x, cat_x=[cat])
    assert proba.shape == (N, 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-5)
    assert model.class_labels == LABELS


def test_categorical_columns_only(data):
    _, y, cat, sel_rows, _ = data
    model, text = booster().fit_multiclass_pruned(np.zeros((N, 0), np.float32), y, 3, LABELS, sel_rows,
                                                  cat_x=[cat], n_folds=2)
    assert json.loads(text)["selector"] == "single_split_walk"
    assert model.n_features == 1


def test_optional_keys_when_asked(data):
    _, text = run(data, booster(n_bags=3), box_budget=40, table_budget=1, rebalance=True, band_tolerance=1.0,
                  prune_main_effects=True)
    report = json.loads(text)
    for key in ("banding", "box_budget", "table_budget", "rebalance", "fit_report"):
        assert key in report, key
    assert len(report["banding"]) == 3
    assert report["main_effect_policy"] == "prunable"
    assert len(report["fit_report"]) == 3


def test_cell_refit_report(data):
    b = booster(n_bags=3, cell_refit_base=1.0)
    _, text = run(data, b, ranked_path=True, prune_guard_min_rows=10)
    refit = json.loads(text)["cell_refit"]
    assert set(refit) == {"declined", "guard_rows", "lambda", "n_blocked", "n_rejected", "n_supports",
                          "reachable_coverage"}
    assert refit["declined"] == (refit["lambda"] is not None and refit["lambda"] <= 0.0)


@pytest.mark.parametrize("fold", [False, True], ids=["held-out", "folds"])
def test_same_result_for_any_pool(data, fold):
    # The folds case is weighted: every fold gathers its weights.
    weight = np.linspace(0.5, 1.5, N).astype(np.float32)
    call = {"fold_of": data[4], "k_folds": 3, "weight": weight} if fold else {}
    x, _, cat, _, _ = data
    results = []
    for pool in ({}, {"n_jobs": 1}, {"n_jobs": 3}, {"n_jobs": 4, "fit_pool_width": 2}):
        model, text = run(data, booster(**pool), **call)
        results.append((text, model.predict_raw(x, cat_x=[cat]).tobytes()))
    assert all(r == results[0] for r in results)


def bad_y(value):
    def change(c):
        c["y"] = c["y"].copy()
        c["y"][7] = value

    return change


def bad_weight(changes):
    def change(c):
        c["weight"] = np.ones(N, np.float32)
        for row, value in changes.items():
            c["weight"][row] = value

    return change


def no_fold_change(_):
    pass


# (case, change of the call's arguments, message)
CHECKS = [
    ("no rows", lambda c: c.update(x=np.zeros((0, 2), np.float32), y=np.zeros(0, np.float32), cat_x=None),
     "invalid input: multiclass fit-and-prune requires at least one row"),
    ("x rows", lambda c: c.update(x=c["x"][:10].copy()), "shape mismatch: x column 0 len 10 != y len 300"),
    ("weight", lambda c: c.update(weight=np.ones(5, np.float32)), "shape mismatch: weight len 5 != y len 300"),
    ("cat_x", lambda c: c.update(cat_x=[["a"] * 5]), "shape mismatch: categorical column 0 len 5 != y len 300"),
    ("fold_of len", lambda c: c.update(fold_of=np.zeros(5, np.int64), k_folds=3),
     "shape mismatch: fold_of len 5 != n_rows 300"),
    ("k_folds", lambda c: c.update(fold_of=np.zeros(N, np.int64), k_folds=1),
     "invalid input: k_folds must be >= 2 for CV selection, got 1"),
    ("fold id -1", lambda c: c.update(fold_of=np.full(N, -1, np.int64), k_folds=3), RANGE.format(3)),
    ("fold id k", lambda c: c.update(fold_of=np.full(N, 3, np.int64), k_folds=3), RANGE.format(3)),
    ("fold_es_holdout", lambda c: c.update(fold_of=np.zeros(N, np.int64), k_folds=2, fold_es_holdout=[True]),
     "shape mismatch: fold_es_holdout len 1 != n_rows 300"),
    ("no selection rows", lambda c: c.update(sel_rows=[]),
     "invalid input: selection rows must be non-empty and leave training data (got 0 of 300)"),
    ("every row selected", lambda c: c.update(sel_rows=list(range(N))),
     "invalid input: selection rows must be non-empty and leave training data (got 300 of 300)"),
    ("selection row past the end", lambda c: c.update(sel_rows=[1, 300]),
     "invalid input: selection row 300 out of range for 300 rows"),
    ("repeated selection row", lambda c: c.update(sel_rows=[3, 3]),
     "invalid input: selection row 3 appears more than once"),
    ("repeated selection row with folds", lambda c: c.update(sel_rows=[3, 3], fold_of=np.zeros(N, np.int64),
                                                              k_folds=2),
     "invalid input: selection row 3 appears more than once"),
    ("label 2.5", bad_y(2.5), "invalid input: multiclass label[7] must be an integer in 0..3, got 2.5"),
    ("label -1", bad_y(-1.0), "invalid input: multiclass label[7] must be an integer in 0..3, got -1"),
    ("label NaN", bad_y(np.nan), "invalid input: multiclass label[7] must be an integer in 0..3, got NaN"),
    ("label inf", bad_y(np.inf), "invalid input: multiclass label[7] must be an integer in 0..3, got inf"),
    ("label 3", bad_y(3.0), "invalid input: multiclass label[7] must be an integer in 0..3, got 3"),
    ("weight NaN", bad_weight({11: np.nan, 12: -1.0}),
     "invalid input: multiclass fit-and-prune: weight[11] must be finite and >= 0, got NaN"),
    ("weight -1", bad_weight({12: -1.0}),
     "invalid input: multiclass fit-and-prune: weight[12] must be finite and >= 0, got -1"),
    ("no feature", lambda c: c.update(x=np.zeros((N, 0), np.float32), cat_x=None),
     "invalid input: x must contain at least one feature (numeric or categorical)"),
    ("reference measure", lambda c: c.update(ref_measure="nope"),
     "invalid config: unknown reference measure `nope`"),
    ("es_holdout over the complement", lambda c: c.update(es_holdout=[False] * N),
     "shape mismatch: es_holdout len 300 != complement rows 225 (mask is over the complement of sel_rows, in "
     "ascending original-row order)"),
]


@pytest.mark.parametrize("case,change,message", CHECKS, ids=[c[0] for c in CHECKS])
def test_checks(data, case, change, message):
    x, y, cat, sel_rows, _ = data
    call = {"x": x, "y": y, "n_classes": 3, "class_labels": LABELS, "sel_rows": sel_rows, "cat_x": [cat]}
    change(call)
    with pytest.raises(V) as info:
        booster().fit_multiclass_pruned(**call)
    assert type(info.value) is V
    assert str(info.value) == message


def test_argument_conversion(data):
    x, y, cat, sel_rows, fold_of = data
    b = booster()
    with pytest.raises(TypeError):
        b.fit_multiclass_pruned(x, y, 3, "abc", sel_rows)
    with pytest.raises(TypeError):
        b.fit_multiclass_pruned(x, y, 3, LABELS, "0")
    with pytest.raises(TypeError):
        b.fit_multiclass_pruned(x, y, 3, LABELS, sel_rows, ranked_path=1)
    with pytest.raises(TypeError):
        b.fit_multiclass_pruned(x, y, None, LABELS, sel_rows)
    with pytest.raises(TypeError):
        b.fit_multiclass_pruned(x, y, 3, LABELS, sel_rows, bag_groups=np.zeros(N, np.int64))
    with pytest.raises(OverflowError):
        b.fit_multiclass_pruned(x, y, 3, LABELS, sel_rows, sel_bags=70000)
    # A strided fold_of fails before x's layout is looked at.
    wide = np.zeros(2 * N, np.int64)
    strided_x = np.zeros((N, 4), np.float32)[:, ::2]
    with pytest.raises(TypeError):
        b.fit_multiclass_pruned(strided_x, y, 3, LABELS, sel_rows)
    with pytest.raises(ValueError) as info:
        b.fit_multiclass_pruned(strided_x, y, 3, LABELS, sel_rows, fold_of=wide[::2], k_folds=2)
    assert str(info.value) == (
        "fold_of must be contiguous int64: The given array is not contiguous or is misaligned."
    )
