"""_TableModel.enforce_monotone: a model fitted without constraints, whose
tables step the wrong way along x0, is projected back onto x0 increasing."""

import json

import numpy as np
import pytest

import norva._norva as native

V = native.NorvaValueError


@pytest.fixture(scope="module")
def wrong_way(testing):
    """A Poisson table model increasing in x0 overall, with a noisy x0 × x1
    interaction that makes some of its steps go down."""
    rng = np.random.default_rng(11)
    n = 3000
    x = rng.uniform(0.0, 1.0, size=(n, 3)).astype(np.float32)
    exposure = rng.uniform(0.5, 1.5, size=n).astype(np.float32)
    eta = 0.6 * x[:, 0] + 0.8 * np.sin(9.0 * x[:, 0]) * (x[:, 1] > 0.5) + 0.2 * x[:, 2]
    y = rng.poisson(exposure * np.exp(eta)).astype(np.float32)
    weight = np.ones(n, np.float32)
    booster = native._Booster(n_trees=60, seed=2, objective="poisson", max_interaction_order=2)
    model = booster.fit(x, y, exposure=exposure)
    tables = native._TableModel.from_bytes(testing.tables_document(model, x, None, None))
    mu = tables.predict(x) * exposure
    h = (weight * mu).astype(np.float64)
    return tables, x, y, weight, exposure, h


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
