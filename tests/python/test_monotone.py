"""_TableModel.enforce_monotone: a model fitted without constraints, whose
tables step the wrong way along x0, is projected back onto x0 increasing."""

import json

import numpy as np
import pytest

import norva._norva as native
from conftest import planted

V = native.NorvaValueError


@pytest.fixture(scope="module")
def fitted():
    """A Poisson model increasing in x0 overall, with a noisy x0 × x1
    interaction that makes some of its steps go down."""
    rng = np.random.default_rng(11)
    n = 3000
    x = rng.uniform(0.0, 1.0, size=(n, 3)).astype(np.float32)
    exposure = rng.uniform(0.5, 1.5, size=n).astype(np.float32)
    eta = 0.6 * x[:, 0] + 0.8 * np.sin(9.0 * x[:, 0]) * (x[:, 1] > 0.5) + 0.2 * x[:, 2]
    y = rng.poisson(exposure * np.exp(eta)).astype(np.float32)
    booster = native._Booster(n_trees=60, seed=2, objective="poisson", max_interaction_order=2)
    return booster.fit(x, y, exposure=exposure), x, y, exposure


def curvature(tables, x, weight, exposure):
    return (weight * tables.predict(x) * exposure).astype(np.float64)


@pytest.fixture(scope="module")
def wrong_way(testing, fitted):
    """The full table model of `fitted`."""
    model, x, y, exposure = fitted
    weight = np.ones(len(x), np.float32)
    tables = native._TableModel.from_bytes(testing.tables_document(model, x, None, None))
    return tables, x, y, weight, exposure, curvature(tables, x, weight, exposure)


def grid_scores(tables, x):
    """predict_raw along sorted x0 values, for a spread of (x1, x2) settings."""
    x0 = np.sort(x[:, 0])
    rows = []
    for x1 in np.linspace(0.01, 0.99, 9):
        for x2 in (0.1, 0.5, 0.9):
            rows.append(np.column_stack([x0, np.full_like(x0, x1), np.full_like(x0, x2)]))
    return np.stack([tables.predict_raw(np.ascontiguousarray(r, np.float32)).astype(np.float64) for r in rows])


def test_repair_makes_x0_increasing_and_rebalances(wrong_way):
    tables, x, y, weight, exposure, h = wrong_way
    assert np.diff(grid_scores(tables, x), axis=1).min() < -1e-6  # the fixture really steps the wrong way

    repaired, text = tables.enforce_monotone(x, h, [1, 0, 0], y, weight, exposure=exposure)
    report = json.loads(text)
    assert list(report) == ["features", "certified"]
    assert report["certified"] is False
    (f,) = report["features"]
    assert list(f) == ["feature", "sign", "tables", "certificate", "worst_step_before", "worst_step_after",
                       "main_change", "clipped", "clip_change"]
    assert f["feature"] == 0 and f["sign"] == 1
    assert f["worst_step_before"] < -1e-9 <= f["worst_step_after"]
    assert [0] in f["tables"]

    after = grid_scores(repaired, x)
    assert np.diff(after, axis=1).min() >= -1e-9
    before = grid_scores(tables, x)
    assert np.abs(after - before).max() < np.ptp(before)
    # Log link: the intercept was re-anchored so the fitted total matches.
    mu = repaired.predict(x).astype(np.float64) * exposure
    assert np.isclose((weight * mu).sum(), (weight * y).sum(), rtol=1e-4)

    again, text2 = repaired.enforce_monotone(x, h, [1, 0, 0], y, weight, exposure=exposure)
    assert json.loads(text2)["certified"] is True
    assert again.to_bytes() == repaired.to_bytes()
    # Same call twice: equal results, the object is unchanged.
    twice, text3 = tables.enforce_monotone(x, h, [5, 0, 0], y, weight, exposure=exposure, n_jobs=1)
    assert twice.to_bytes() == repaired.to_bytes() and text3 == text


def test_no_constraint_and_extra_positions(wrong_way):
    tables, x, y, weight, exposure, h = wrong_way
    same, text = tables.enforce_monotone(x, h, [0, 0, 0], y, weight)
    assert text == '{"features":[],"certified":true}'
    assert same.to_bytes() == tables.to_bytes()
    _, text = tables.enforce_monotone(x, h, [0, 0, 0, -3], y, weight)
    (extra,) = json.loads(text)["features"]
    assert extra["feature"] == 3 and extra["sign"] == -1 and extra["tables"] == [] and extra["clipped"] == []


def test_argument_errors(wrong_way):
    tables, x, y, weight, exposure, h = wrong_way
    with pytest.raises(ValueError, match="^h must be contiguous float64: "):
        tables.enforce_monotone(x, np.repeat(h, 2)[::2], [1], y, weight)
    with pytest.raises(ValueError, match="^y must be contiguous: "):
        tables.enforce_monotone(x, h, [1], np.repeat(y, 2)[::2], weight)
    with pytest.raises(V, match="n_jobs must be >= 1 when set"):
        tables.enforce_monotone(x, h, [1], y, weight, n_jobs=0)
    with pytest.raises(TypeError, match="monotone"):
        tables.enforce_monotone(x, h, [1.5], y, weight)
    with pytest.raises(OverflowError):
        tables.enforce_monotone(x, h, [300], y, weight)


def spoil(a, how):
    """A slice of `a`, or a copy with (row, value) written in."""
    if isinstance(how, slice):
        return a[how]
    a = a.copy()
    a[how[0]] = how[1]
    return a


# (argument, a slice of it or (row, value) written into a copy, the message
# naming it and the row). Every case would otherwise repair the model and
# re-anchor it.
BAD_ROWS = [
    ("exposure", (7, 0), r"invalid input: exposure\[7\] must be finite and > 0, got 0"),
    ("exposure", (7, -1), r"invalid input: exposure\[7\] must be finite and > 0, got -1"),
    ("exposure", (7, np.nan), r"invalid input: exposure\[7\] must be finite and > 0, got NaN"),
    ("exposure", (7, np.inf), r"invalid input: exposure\[7\] must be finite and > 0, got inf"),
    ("exposure", slice(1, None), r"shape mismatch: exposure len 2999 != n_rows 3000"),
    ("h", slice(10), r"shape mismatch: h len 10 != n_rows 3000"),
    ("h", slice(0), r"shape mismatch: h len 0 != n_rows 3000"),
    ("h", (12, np.nan), r"invalid input: h\[12\] must be finite and >= 0, got NaN"),
    ("h", (12, -0.5), r"invalid input: h\[12\] must be finite and >= 0, got -0.5"),
    ("y", slice(5), r"shape mismatch: y len 5 != n_rows 3000"),
    ("weight", slice(2000), r"shape mismatch: weight len 2000 != n_rows 3000"),
    ("y", (3, np.nan), r"invalid input: reanchor y\[3\] must be finite, got NaN"),
    ("weight", (4, -1), r"invalid input: reanchor weight\[4\] must be finite and >= 0, got -1"),
    # The re-anchoring sums the counts: a negative one is outside the loss.
    ("y", (7, -500), r"invalid input: poisson: y\[7\] must be >= 0, got -500"),
]


@pytest.mark.parametrize("name, how, message", BAD_ROWS, ids=[f"{n} {h}" for n, h, _ in BAD_ROWS])
def test_bad_rows_are_refused_by_name(wrong_way, name, how, message):
    tables, x, y, weight, exposure, h = wrong_way
    args = dict(h=h, y=y, weight=weight, exposure=exposure)
    args[name] = spoil(args[name], how)
    with pytest.raises(V, match="^" + message + "$"):
        tables.enforce_monotone(x, args["h"], [1, 0, 0], args["y"], args["weight"], exposure=args["exposure"])


@pytest.fixture(scope="module")
def served(testing):
    """A small table model per objective, increasing in x0, so that asking
    for x0 decreasing always repairs and re-anchors it."""
    models = {}

    def get(objective):
        if objective not in models:
            x, y, exposure = planted(objective, n=300, seed=5)
            booster = native._Booster(n_trees=12, seed=4, objective=objective, max_interaction_order=2)
            model = booster.fit(x, y, exposure=exposure)
            models[objective] = (native._TableModel.from_bytes(testing.tables_document(model, x, None, None)), x, y)
        return models[objective]

    return get


@pytest.mark.parametrize("objective, value, message", [
    ("poisson", -500.0, "poisson: y[7] must be >= 0, got -500"),
    ("gamma", 0.0, "gamma: y[7] must be > 0, got 0"),
    ("gamma", -2.5, "gamma: y[7] must be > 0, got -2.5"),
    ("tweedie", -1.0, "tweedie: y[7] must be >= 0, got -1"),
    ("logistic", 2.0, "logistic: y[7] must be in [0, 1], got 2"),
    ("logistic", -0.5, "logistic: y[7] must be in [0, 1], got -0.5"),
])
def test_reanchored_targets_outside_the_loss_are_refused(served, objective, value, message):
    tables, x, y = served(objective)
    h, weight = np.ones(len(x)), np.ones(len(x), np.float32)
    bad = y.copy()
    bad[[7, 40]] = value
    with pytest.raises(V) as info:
        tables.enforce_monotone(x, h, [-1, 0, 0], bad, weight)
    assert type(info.value) is V and str(info.value) == "invalid input: " + message
    # y serves only the re-anchoring: without it the target is not read.
    repaired, text = tables.enforce_monotone(x, h, [-1, 0, 0], bad, weight, reanchor=False)
    assert json.loads(text)["certified"] is False


def test_lengths_are_checked_even_when_nothing_is_repaired(wrong_way):
    tables, x, y, weight, exposure, h = wrong_way
    with pytest.raises(V, match="^shape mismatch: y len 5 != n_rows 3000$"):
        tables.enforce_monotone(x, h, [0, 0, 0], y[:5], weight)


def test_a_constrained_feature_needs_its_own_unbanded_main_effect(fitted):
    """Dropping x0's main effect, or banding the bank that lacks it (which
    brings x0's main back banded), leaves nothing to fit x0's steps on."""
    model, x, y, exposure = fitted
    weight = np.ones(len(x), np.float32)
    no_main = model.apply_keepset(x, y, weight, [[0, 1], [2]], exposure=exposure)
    h = curvature(no_main, x, weight, exposure)
    banded, _ = no_main.band(x, h, weight.astype(np.float64), no_main.predict_raw(x).astype(np.float64), 0.05,
                             max_select_rows=3000, pseudo_rows=500)
    for tables, message in [
        (no_main, "constrained feature 0 has interactions but no main effect; keep its main effect "
                  r"\(keep-set entry \[0\]\) or drop its constraint"),
        (banded, "the main effect of constrained feature 0 is banded; enforce the constraint before banding, or "
                 "drop it"),
    ]:
        with pytest.raises(V, match="^invalid input: monotone repair: " + message + "$"):
            tables.enforce_monotone(x, h, [1, 0, 0], y, weight, exposure=exposure)
