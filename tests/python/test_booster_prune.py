"""`_Booster.fit_prune_folds` and `_Booster.fit_prune_selection` on tiny data."""

import json

import numpy as np
import pytest

import norva._norva as native

V = native.NorvaValueError

RANGE = (
    "invalid input: fold_of values must be in 0..k_folds ({}); an out-of-range value matches no fold id and "
    "would silently train on every fold, held out by none"
)


def design(n=240, seed=3):
    """Poisson counts with exposure over two numeric columns and one categorical column."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 2)).astype(np.float32)
    cat = [["a", "b", "c"][i % 3] for i in range(n)]
    exposure = rng.uniform(0.3, 1.5, size=n).astype(np.float32)
    eta = 0.6 * x[:, 0] + 0.4 * (x[:, 1] > 0) * (x[:, 0] > 0) + 0.3 * np.array([c == "a" for c in cat])
    y = rng.poisson(exposure * np.exp(eta)).astype(np.float32)
    fold_of = (np.arange(n) % 3).astype(np.int64)
    return x, y, cat, exposure, fold_of


def edited(values, changes):
    """A copy of `values` with the given rows changed."""
    out = values.copy()
    for row, value in changes.items():
        out[row] = value
    return out


def booster(**kw):
    return native._Booster(n_trees=20, learning_rate=0.2, objective="poisson", seed=7, **kw)


@pytest.fixture(scope="module")
def data():
    return design()


def test_signatures():
    assert native._Booster.fit_prune_folds.__text_signature__ == (
        "($self, x, y, fold_of, k_folds, weight=None, exposure=None, feature_names=None, class_labels=None, "
        "monotone=None, cat_x=None, ref_measure=None, laplace=1.0, measure_floor=0.001, se_rule=0.0, "
        "lambda_boxes=0.0, n_folds=1, reanchor=True, es_holdout=None, lambda_tables=0.0, table_min_arity=3)"
    )
    assert native._Booster.fit_prune_selection.__text_signature__ == (
        "($self, x, y, fold_of, k_folds, full_supports, weight=None, exposure=None, feature_names=None, "
        "class_labels=None, monotone=None, cat_x=None, ref_measure=None, laplace=1.0, measure_floor=0.001, "
        "se_rule=0.0, lambda_boxes=0.0, n_folds=1, reanchor=True, min_stability=0.5, min_mean_gain=0.0, "
        "es_holdout=None, drop_z=None, keep_budget=0, lambda_tables=0.0, table_min_arity=3, fold_fidelity=False, "
        "prune_main_effects=False)"
    )


def test_fold_reports_in_fold_order_alike_for_every_pool(data):
    x, y, cat, exposure, fold_of = data
    # Fold 3 holds no row: its entry is the empty string.
    runs = [
        booster(**pool).fit_prune_folds(x, y, fold_of, 4, exposure=exposure, cat_x=[cat], n_folds=2)
        for pool in ({"n_jobs": 1}, {"fit_pool_width": 3})
    ]
    assert runs[0] == runs[1]
    texts = runs[0]
    assert len(texts) == 4 and texts[3] == ""
    for text in texts[:3]:
        report = json.loads(text)
        assert list(report) == ["kept", "dropped", "effective_order", "path", "table_scores", "delta_vs_full"]
        assert report["table_scores"]
    # A single fold has no training rows.
    assert booster().fit_prune_folds(x, y, np.zeros(len(y), np.int64), 1) == [""]


@pytest.mark.parametrize(
    "edit, exc, text",
    [
        (lambda a: a.update(fold_of=a["fold_of"].astype(np.int32)), TypeError, None),
        (lambda a: a.update(fold_of=a["fold_of"].reshape(-1, 1)), TypeError, None),
        (
            lambda a: a.update(fold_of=np.repeat(a["fold_of"], 2)[::2]),
            ValueError,
            "fold_of must be contiguous int64: The given array is not contiguous or is misaligned.",
        ),
        (lambda a: a.update(fold_of=a["fold_of"][1:]), V, "shape mismatch: fold_of len 239 != n_rows 240"),
        (lambda a: a["fold_of"].__setitem__(5, -1), V, RANGE.format(3)),
        (lambda a: a["fold_of"].__setitem__(5, 3), V, RANGE.format(3)),
        (lambda a: a.update(k_folds=0), V, RANGE.format(0)),
        (lambda a: a.update(es_holdout=[False] * 10), V, "shape mismatch: es_holdout len 10 != n_rows 240"),
        (lambda a: a.update(weight=np.ones(239, np.float32)), V, "shape mismatch: weight len 239 != n_rows 240"),
        (lambda a: a.update(exposure=np.ones(241, np.float32)), V, "shape mismatch: exposure len 241 != n_rows 240"),
        (lambda a: a.update(exposure=edited(a["exposure"], {7: 0.0, 9: -1.0})), V,
         "invalid input: exposure[7] must be finite and > 0, got 0"),
        (lambda a: a.update(exposure=edited(a["exposure"], {200: np.nan})), V,
         "invalid input: exposure[200] must be finite and > 0, got NaN"),
        (lambda a: a.update(weight=edited(np.ones(240, np.float32), {230: -1.0})), V,
         "invalid input: sample weights must be finite, nonnegative, and have positive total mass"),
        (lambda a: a.update(y=edited(a["y"], {4: -1.0, 9: np.nan})), V,
         "invalid input: poisson: y[4] must be >= 0, got -1"),
        (lambda a: a.update(y=edited(a["y"], {239: np.nan})), V,
         "invalid input: poisson y[239] must be finite, got NaN"),
        (
            lambda a: a.update(x=np.zeros((240, 0), np.float32), cat_x=None),
            V,
            "invalid input: x must contain at least one feature (numeric or categorical)",
        ),
        (lambda a: a.update(monotone=[1, 0]), V, "shape mismatch: monotone len 2 != n_features 3"),
        (lambda a: a.update(ref_measure="nope"), V, None),
        (lambda a: a.update(k_folds=-1), OverflowError, None),
    ],
)
def test_refusals_before_any_fold(data, edit, exc, text):
    x, y, cat, exposure, fold_of = data
    args = dict(x=x, y=y, fold_of=fold_of.copy(), k_folds=3, exposure=exposure, cat_x=[cat])
    edit(args)
    # n_trees this large would make any fold that started visibly slow.
    b = native._Booster(n_trees=100000, objective="poisson")
    for call in (b.fit_prune_folds, lambda **kw: b.fit_prune_selection(full_supports=[[0]], **kw)):
        with pytest.raises(exc) as err:
            call(**args)
        if text is not None:
            assert str(err.value) == text


def test_loo_refused_with_a_validation_share(data):
    x, y, cat, _, fold_of = data
    b = native._Booster(cat_leakage="loo", validation_fraction=0.2)
    with pytest.raises(V, match=r"^invalid config: validation_fraction with native categoricals .* or an external "
                       r"validation split$"):
        b.fit_prune_folds(x, y, fold_of, 3, cat_x=[cat])


def test_a_failing_fold_fails_the_call(data):
    x, y, cat, exposure, fold_of = data
    # Only fold 0 carries weight: fold 0 trains on no mass, folds 1 and 2
    # hold out none. Every fold fails; fold 0, the lowest, is reported.
    weight = np.where(fold_of == 0, 1.0, 0.0).astype(np.float32)
    for pool in ({}, {"n_jobs": 3}):
        with pytest.raises(V, match=r"^invalid input: sample weights must be finite, nonnegative, and have positive "
                           r"total mass$"):
            booster(**pool).fit_prune_folds(x, y, fold_of, 3, exposure=exposure, weight=weight)


def test_selection_keep_set_is_the_reports_kept(data):
    x, y, cat, exposure, fold_of = data
    full = [[0], [1], [2], [0, 1], [1, 0], [0, 2], [1, 2]]
    runs = [
        booster(**pool).fit_prune_selection(
            x, y, fold_of, 3, full, exposure=exposure, cat_x=[cat], drop_z=1.0, keep_budget=5, **extra
        )
        for pool, extra in (({}, {}), ({"n_jobs": 2}, {}), ({}, {"fold_fidelity": True, "prune_main_effects": True}))
    ]
    assert runs[0] == runs[1]
    for keep, text in runs:
        report = json.loads(text)
        assert keep == report["kept"]
        assert report["selector"] == "heldout_contribution_stability"
        assert report["cv_folds"] == 3
    assert json.loads(runs[0][1])["main_effect_policy"] == "sticky"
    assert [[0], [1], [2]] == [k for k in runs[0][0] if len(k) == 1]
    assert json.loads(runs[2][1])["main_effect_policy"] == "prunable"
    assert json.loads(runs[2][1])["fold_fidelity"] is True

    # One fold, no training rows: the aggregation sees a single absent fold.
    keep, text = booster().fit_prune_selection(x, y, np.zeros(len(y), np.int64), 1, full)
    assert keep == [[0], [1], [2]] and json.loads(text)["cv_folds"] == 0
