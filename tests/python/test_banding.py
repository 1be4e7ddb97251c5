"""_TableModel.band end to end: a planted 3 x 3 block step is recovered as
bands, fidelity stays within the budget, and the result is deterministic,
persistent and exported with its band maps."""

import json

import numpy as np
import pytest

import norva._norva as native

V = native.NorvaValueError
N_BAGS = 4


def step_design(n, seed):
    """y = 3 x 3 block step of (x0, x1) + smooth x2 + noise; x3 is noise only."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, size=(n, 4)).astype(np.float32)
    blocks = np.array([[0.0, 1.0, -0.5], [0.8, -0.8, 0.3], [-0.4, 0.6, 1.2]])
    b0 = np.minimum((x[:, 0] * 3).astype(int), 2)
    b1 = np.minimum((x[:, 1] * 3).astype(int), 2)
    y = blocks[b0, b1] + 0.5 * np.sin(6.0 * x[:, 2]) + rng.normal(scale=0.3, size=n)
    return x, y.astype(np.float32)


@pytest.fixture(scope="module")
def world(testing):
    x, y = step_design(20000, 1)
    booster = native._Booster(n_trees=60, learning_rate=0.1, seed=3, n_bags=N_BAGS, bag_subsample=0.7, max_depth=3,
                              max_interaction_order=2)
    model = booster.fit(x, y)
    # The bank is the same with or without the explanation's exhaustive
    # checks, which would dominate the test's time.
    tables = native._TableModel.from_bytes(testing.tables_document(model, x[:2000], verify=False))
    target = tables.predict_raw(x).astype(np.float64)
    h = np.ones(len(x))
    variance, n_bags = model.bag_score_variance(x)
    sigma = float(np.sqrt(np.sum(h * variance / n_bags) / np.sum(h)))
    return x, y, tables, target, h, sigma


def band(world, **options):
    x, _, tables, target, h, sigma = world
    options.setdefault("max_select_rows", 6000)
    options.setdefault("pseudo_rows", 1500)
    return tables.band(x, h, h, target, sigma, **options)


def table_of(doc, ids):
    return next(t for t in doc["tables"] if t["feature_set"] == ids)


def test_band_recovers_the_block_step(world):
    x, y, tables, target, h, sigma = world
    banded, text = band(world)
    report = json.loads(text)
    assert report["skipped"] is None
    assert sum(report["cells_after"].values()) * 5 < sum(report["cells_before"].values())

    # The {x0, x1} table: the missing band plus about three bands per axis,
    # each cut within one original cell of 1/3 and 2/3.
    before = table_of(json.loads(tables.tables()), [0, 1])
    after = table_of(json.loads(banded.tables()), [0, 1])
    for before_axis, axis in zip(before["axes"], after["axes"]):
        assert 3 <= axis["cells"] <= 5
        fine = np.asarray(before_axis["borders"])
        cuts = np.asarray(axis["borders"])
        for true in (1 / 3, 2 / 3):
            nearest = np.argmin(np.abs(fine - true))
            assert any(abs(np.searchsorted(fine, c) - nearest) <= 1 for c in cuts), (cuts, true)

    # Pure-noise pairs collapse to very coarse tables.
    for t in json.loads(banded.tables())["tables"]:
        if 3 in t["feature_set"] and len(t["feature_set"]) == 2:
            assert np.prod(t["shape"]) <= 16

    # In-sample curvature-weighted move within a small multiple of the budget.
    moved = banded.predict_raw(x).astype(np.float64) - target
    assert np.sum(h * moved * moved) / np.sum(h) < 3.0 * report["budget"]

    # Holdout deviance no worse than the noise allows.
    xh, yh = step_design(5000, 2)
    plain = np.mean((tables.predict_raw(xh) - yh) ** 2)
    coarse = np.mean((banded.predict_raw(xh) - yh) ** 2)
    assert coarse <= plain + 4.0 * report["budget"]

    # Persistence and determinism across n_jobs.
    again = native._TableModel.from_bytes(banded.to_bytes())
    assert np.array_equal(again.predict_raw(x), banded.predict_raw(x))
    for n_jobs in (1, 8):
        other, other_text = band(world, n_jobs=n_jobs)
        assert other_text == text
        assert other.to_bytes() == banded.to_bytes()


def test_band_edges(world):
    x, _, tables, target, h, sigma = world
    with pytest.raises(V, match=r"^invalid input: banding needs a finite, non-negative budget \(sigma inf, mse_cap inf\)"):
        tables.band(x, h, h, target, float("inf"))
    # A budget of 0: met exactly at the finest bands, or given up with the reason.
    exact, text = band(world, tolerance=0.0)
    report = json.loads(text)
    assert report["budget"] == 0.0
    if report["skipped"] is None:
        assert report["combined_mse"] == 0.0
    else:
        assert report["skipped"].startswith("banding cannot meet its fidelity budget (")
        assert exact.to_bytes() == tables.to_bytes()
    with pytest.raises(V, match="n_jobs must be >= 1 when set"):
        band(world, n_jobs=0)
    with pytest.raises(V, match="banding row inputs have inconsistent lengths"):
        tables.band(x, h[:-1], h[:-1], target[:-1], sigma)
    with pytest.raises(ValueError, match="^h must be contiguous float64"):
        tables.band(x, np.ones(2 * len(x))[::2], h, target, sigma)
    with pytest.raises(TypeError, match="h"):
        tables.band(x, h.astype(np.float32), h, target, sigma)
    with pytest.raises(V, match="pseudo rows"):
        band(world, pseudo_rows=2**62)


@pytest.mark.parametrize("argument, value, shown, rule", [
    ("mass", -1.0, "-1", "finite and >= 0"),
    ("mass", np.inf, "inf", "finite and >= 0"),
    ("h", np.nan, "NaN", "finite and >= 0"),
    ("h", -1.0, "-1", "finite and >= 0"),
    ("h", -0.5, "-0.5", "finite and >= 0"),
    ("target", np.nan, "NaN", "finite"),
    ("target", -np.inf, "-inf", "finite"),
])
def test_band_names_the_first_bad_row(world, argument, value, shown, rule):
    x, _, tables, target, h, sigma = world
    rows = {"h": h.copy(), "mass": h.copy(), "target": target.copy()}
    rows[argument][[12, 40]] = value
    with pytest.raises(V) as info:
        tables.band(x, rows["h"], rows["mass"], rows["target"], sigma)
    assert str(info.value) == f"invalid input: {argument}[12] must be {rule}, got {shown}"


def three_classes(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3)).astype(np.float32)
    score = x[:, 0] + 0.8 * ((x[:, 1] > 0.0) == (x[:, 2] > 0.0)) + 0.3 * rng.normal(size=n)
    return x, np.digitize(score, [-0.3, 0.8]).astype(np.float32)


def test_multiclass_band_tables():
    x, y = three_classes(1500, 4)
    w = np.ones(len(x), dtype=np.float32)
    booster = native._Booster(n_trees=12, learning_rate=0.3, seed=3, max_interaction_order=2, max_depth=3,
                              n_bags=N_BAGS)
    model = booster.fit_multiclass(x, y, 3, ["a", "b", "c"])
    tables = model.to_tables(x, w)
    banded, text = model.band_tables(tables, x, y, w, 0.75, 0.01)
    reports = json.loads(text)
    assert isinstance(banded, native._MultiClassTableModel)
    assert len(reports) == 3 and text.startswith("[{") and " " not in text
    for r in reports:
        assert list(r) == ["tolerance", "budget", "noise_budget", "deviance_budget", "selected_mse", "combined_mse",
                           "allocation_budget", "calibration_rounds", "tables", "cells_before", "cells_after",
                           "largest_after", "reordered", "skipped"]
        assert r["noise_budget"] is not None
    again, again_text = model.band_tables(tables, x, y, w, 0.75, 0.01)
    assert again_text == text and again.to_bytes() == banded.to_bytes()
    moved = np.abs(banded.predict_raw(x) - tables.predict_raw(x)).max()
    assert moved < 1.0

    # Tables of another model (other grids) and of another class count are refused.
    other_x, other_y = three_classes(1500, 9)
    other = booster.fit_multiclass(other_x * 3.0, other_y, 3, ["a", "b", "c"]).to_tables(other_x * 3.0, w)
    with pytest.raises(V, match="was not built on this model's grids"):
        model.band_tables(other, x, y, w, 0.75, 0.01)
    with pytest.raises(TypeError, match="tables"):
        model.band_tables(None, x, y, w, 0.75, 0.01)
    with pytest.raises(ValueError, match="^weight must be contiguous: "):
        model.band_tables(tables, x, y, np.ones(2 * len(x), dtype=np.float32)[::2], 0.75, 0.01)
    with pytest.raises(V, match=r"^shape mismatch: y len 1499 != n_rows 1500$"):
        model.band_tables(tables, x, y[:-1], w, 0.75, 0.01)
    with pytest.raises(V, match=r"^shape mismatch: weight len 1501 != n_rows 1500$"):
        model.band_tables(tables, x, y, np.ones(1501, dtype=np.float32), 0.75, 0.01)
    for bad, shown in [(-1.0, "-1"), (np.nan, "NaN")]:
        bad_w = w.copy()
        bad_w[[7, 30]] = bad
        with pytest.raises(V) as info:
            model.band_tables(tables, x, y, bad_w, 0.75, 0.01)
        assert str(info.value) == f"invalid input: weight[7] must be finite and >= 0, got {shown}"
