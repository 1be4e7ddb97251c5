"""Rating tables from Python: the rating export of _Model and _TableModel,
the rating basis, the joint measure, merged axes, Sobol shares and feature
contributions, on tiny data."""

import json

import numpy as np
import pytest

import norva._norva as native
from conftest import planted

V = native.NorvaValueError


def cat_design(objective, n=300, seed=7):
    x, y, exposure = planted(objective, n=n, seed=seed)
    rng = np.random.default_rng(seed)
    labels = [f"c{i}" for i in range(6)]
    column = [labels[i] for i in rng.integers(0, len(labels), size=n)]
    return np.ascontiguousarray(x[:, :2]), y, exposure, [column]


@pytest.fixture(scope="module")
def poisson():
    x, y, exposure, cat_x = cat_design("poisson")
    booster = native._Booster(n_trees=12, seed=3, objective="poisson", max_interaction_order=2)
    return booster.fit(x, y, exposure=exposure, cat_x=cat_x), x, cat_x


@pytest.fixture(scope="module")
def served(testing, poisson):
    model, x, cat_x = poisson
    return native._TableModel.from_bytes(testing.tables_document(model, x, cat_x)), x, cat_x


def doc_score(doc, cells):
    """f0 plus every table's value at each row's merged cells."""
    out = np.full(cells.shape[0], doc["f0"])
    for t in doc["tables"]:
        raws = t["feature_set"]
        flat = np.zeros(cells.shape[0], dtype=np.int64)
        for k, r in enumerate(raws):
            flat = flat * t["shape"][k] + cells[:, r]
        out += np.asarray(t["values"])[flat]
    return out


def test_model_tables_is_lossless_and_rebases(poisson, served):
    model, x, cat_x = poisson
    tm, _, _ = served
    doc = json.loads(model.tables(x, cat_x=cat_x))
    assert doc["link"] == "Log" and doc["factored"] == []
    cells = tm.cell_indices(x, cat_x=cat_x).astype(np.int64)
    raw = model.predict_raw(x, cat_x=cat_x).astype(np.float64)
    assert np.allclose(doc_score(doc, cells), raw, rtol=2e-6, atol=2e-6)
    shares = [t["sobol"] for t in doc["tables"]]
    assert shares == sorted(shares, reverse=True)
    assert sum(shares) == pytest.approx(1.0)

    # The basis lowers the named table by its base value and raises f0 by it.
    table = doc["tables"][-1]
    coord = [1] * len(table["feature_set"])
    flat = 0
    for k in range(len(coord)):
        flat = flat * table["shape"][k] + coord[k]
    v = table["values"][flat]
    basis = json.dumps({"reference": [{"feature_set": table["feature_set"], "coord": coord}]})
    rebased = json.loads(model.tables(x, cat_x=cat_x, basis_json=basis))
    assert rebased["f0"] == pytest.approx(doc["f0"] + v)
    moved = next(t for t in rebased["tables"] if t["feature_set"] == table["feature_set"])
    assert np.allclose(moved["values"], np.asarray(table["values"]) - v)
    assert moved["relativities"][flat] == 1.0
    assert np.allclose(doc_score(rebased, cells), raw, rtol=2e-6, atol=2e-6)


def test_rating_basis_errors(poisson):
    model, x, cat_x = poisson
    cases = [
        ("{}", native.SerializationError,
         "could not parse RatingBasis JSON: missing field `reference` at line 1 column 2"),
        ("[]", native.SerializationError,
         "could not parse RatingBasis JSON: invalid length 0, expected struct RatingBasis with 1 element at line 1 "
         "column 2"),
        ('{"reference": []} x', native.SerializationError,
         "could not parse RatingBasis JSON: trailing characters at line 1 column 19"),
        ('{"reference": [{"feature_set": [1, 0], "coord": [1, 1]}]}', V,
         "invalid config: rating basis references support [1, 0] not present in the bank"),
        ('{"reference": [{"feature_set": [0], "coord": [1, 1]}]}', V,
         "shape mismatch: rating basis for order-1 table has 2 coordinates"),
        ('{"reference": [{"feature_set": [0], "coord": [999]}]}', V,
         "invalid input: rating basis coordinate escaped table"),
    ]
    for text, cls, message in cases:
        with pytest.raises(cls) as info:
            model.tables(x, cat_x=cat_x, basis_json=text)
        assert str(info.value) == message
    with pytest.raises(TypeError):
        model.tables(x, cat_x=cat_x, basis_json=3)
    # Empty bases export as no basis.
    plain = model.tables(x, cat_x=cat_x)
    assert model.tables(x, cat_x=cat_x, basis_json="[[]]") == plain
    assert model.tables(x, cat_x=cat_x, basis_json='{"reference": []}') == plain


def test_joint_measure_in_tables_not_in_explain(poisson, served):
    model, x, cat_x = poisson
    tm, _, _ = served
    doc = json.loads(model.tables(x, cat_x=cat_x, ref_measure="joint"))
    assert doc["reference_measure"] == "Joint"
    assert json.loads(model.tables(x, cat_x=cat_x, ref_measure="joint", laplace=3.0)) == doc
    assert json.loads(model.tables(x, cat_x=cat_x, ref_measure="joint", measure_floor=0.5)) != doc
    cells = tm.cell_indices(x, cat_x=cat_x).astype(np.int64)
    raw = model.predict_raw(x, cat_x=cat_x).astype(np.float64)
    assert np.allclose(doc_score(doc, cells), raw, rtol=1e-5, atol=1e-5)
    with pytest.raises(native.NorvaError):
        model.explain(x, cat_x=cat_x, ref_measure="joint")


def test_joint_variance_matches_numpy(poisson, served):
    """Each table's measured variance is the weighted variance of its values
    over the rows, and the Sobol shares divide by the joint total."""
    model, x, cat_x = poisson
    tm, _, _ = served
    w = np.random.default_rng(1).uniform(0.0, 2.0, size=x.shape[0]).astype(np.float32)
    doc = json.loads(tm.tables(x, ref_measure="joint", cat_x=cat_x, weight=w))
    cells = tm.cell_indices(x, cat_x=cat_x).astype(np.int64)
    ww = w.astype(np.float64)
    total = np.zeros(x.shape[0])
    for t in doc["tables"]:
        flat = np.zeros(x.shape[0], dtype=np.int64)
        for k, r in enumerate(t["feature_set"]):
            flat = flat * t["shape"][k] + cells[:, r]
        vals = np.asarray(t["values"])[flat]
        total += vals
        mean = np.average(vals, weights=ww)
        assert t["variance"] == pytest.approx(np.average((vals - mean) ** 2, weights=ww), rel=1e-9, abs=1e-12)
    joint_total = np.average((total - np.average(total, weights=ww)) ** 2, weights=ww)
    for t in doc["tables"]:
        assert t["sobol"] == pytest.approx(t["variance"] / joint_total, rel=1e-9, abs=1e-12)


def test_table_model_tables_and_export_bank(poisson, served):
    model, x, cat_x = poisson
    tm, _, _ = served
    plain = tm.tables()
    assert tm.tables() == plain
    assert tm.tables(ref_measure="product", laplace=1.0) == plain
    assert tm.tables(x, cat_x=cat_x) == plain
    assert tm.tables(overflow="anything") == plain
    with pytest.raises(TypeError):
        tm.tables(overflow=3)
    w = np.ones(x.shape[0], dtype=np.float32)
    with pytest.raises(V) as info:
        tm.tables(weight=w)
    assert str(info.value) == "invalid input: a call-time weight or exposure needs the rows it weights"
    with pytest.raises(V) as info:
        tm.tables(ref_measure="joint")
    assert str(info.value) == "invalid input: a joint export requires aligned rows"
    # The model's own rows reproduce the stored supports; other rows do not
    # unless weights define a new reference.
    assert json.loads(tm.tables(x, ref_measure="joint", cat_x=cat_x))["reference_measure"] == "Joint"
    other = x[: x.shape[0] // 2]
    other_cat = [c[: x.shape[0] // 2] for c in cat_x]
    with pytest.raises(V) as info:
        tm.tables(other, ref_measure="joint", cat_x=other_cat)
    assert str(info.value) == (
        "invalid input: joint export rows do not reproduce stored support; supply explicit weight/exposure (or unit weights for "
        "a new unweighted reference)")
    ones = np.ones(other.shape[0], dtype=np.float32)
    assert json.loads(tm.tables(other, ref_measure="joint", cat_x=other_cat, weight=ones))["tables"]
    # Another measure re-measures the bank; scores stay the same.
    uniform = json.loads(tm.tables(ref_measure="uniform"))
    assert uniform["reference_measure"] == "Uniform"
    cells = tm.cell_indices(x, cat_x=cat_x).astype(np.int64)
    assert np.allclose(doc_score(uniform, cells), doc_score(json.loads(plain), cells), rtol=1e-9, atol=1e-9)


def test_merged_axes_label_cell_indices(served):
    tm, x, cat_x = served
    axes = json.loads(tm.merged_axes())
    assert [a["raw"] for a in axes] == list(range(len(axes)))
    assert [a["name"] for a in axes] == tm.raw_feature_names()
    cells = tm.cell_indices(x, cat_x=cat_x)
    for a in axes:
        assert cells[:, a["raw"]].max() < a["cells"]
    numeric, categorical = axes[0], axes[2]
    assert numeric["levels"] is None and numeric["default_cell"] is None
    labels = {lvl["label"]: lvl["cell"] for lvl in categorical["levels"]}
    for row, label in enumerate(cat_x[0][:20]):
        assert cells[row, 2] == labels[label]
    assert isinstance(categorical["default_cell"], int)


def test_sobol_from_both_classes(poisson, served):
    model, x, cat_x = poisson
    tm, _, _ = served
    for shares in (tm.sobol(), model.explain(x, cat_x=cat_x).sobol()):
        values = [s for _, s in shares]
        assert sum(values) == pytest.approx(1.0)
        assert values == sorted(values, reverse=True)


def test_feature_contributions(served):
    tm, x, cat_x = served
    raw = tm.predict_raw(x, cat_x=cat_x).astype(np.float64)
    f0, values = tm.feature_contributions(x, cat_x=cat_x)
    assert values.shape == (x.shape[0], len(tm.raw_feature_names()))
    assert np.allclose(f0 + values.sum(axis=1), raw, rtol=2e-6, atol=2e-6)
    # The equal split of the effect contributions.
    ef0, effects, sets = tm.effect_contributions(x, cat_x=cat_x)
    split = np.zeros_like(values)
    for k, s in enumerate(sets):
        for r in s:
            split[:, r] += effects[:, k] / len(s)
    assert ef0 == f0
    assert np.allclose(split, values, rtol=1e-12, atol=1e-12)
    same = tm.feature_contributions(x, cat_x=cat_x, laplace=5.0)
    assert same[0] == f0 and np.array_equal(same[1], values)
    for n_jobs in (1, 4):
        assert np.array_equal(tm.feature_contributions(x, cat_x=cat_x, n_jobs=n_jobs)[1], values)
    uf0, uvalues = tm.feature_contributions(x, cat_x=cat_x, ref_measure="uniform")
    assert np.allclose(uf0 + uvalues.sum(axis=1), raw, rtol=2e-6, atol=2e-6)
    with pytest.raises(V):
        tm.feature_contributions(x, cat_x=cat_x, n_jobs=0)


def test_factored_effects_export_as_boxes(testing):
    """Order-3 effects leave as threshold boxes: with them the export still
    reproduces every score, and a basis cannot rebase them."""
    x, y, exposure = planted("poisson", n=300, seed=2)
    model = native._Booster(n_trees=10, seed=1, objective="poisson", max_interaction_order=3).fit(
        x, y, exposure=exposure)
    doc = json.loads(model.tables(x))
    assert doc["factored"] and doc["schema_version"] == 4
    tm = native._TableModel.from_bytes(testing.tables_document(model, x))
    score = doc_score(doc, tm.cell_indices(x).astype(np.int64))
    for effect in doc["factored"]:
        raws = effect["feature_set"]
        for box in effect["boxes"]:
            corner = np.zeros(x.shape[0], dtype=np.int64)
            for j, r in enumerate(raws):
                low = np.where(np.isnan(x[:, r]), box["missing_left"][j], x[:, r] <= np.float32(box["thresholds"][j]))
                corner |= low.astype(np.int64) << j
            score += np.asarray(box["octants"])[corner]
    assert np.allclose(score, model.predict_raw(x).astype(np.float64), rtol=2e-6, atol=2e-6)
    fs = doc["factored"][0]["feature_set"]
    with pytest.raises(V) as info:
        model.tables(x, basis_json=json.dumps({"reference": [{"feature_set": fs, "coord": [0] * len(fs)}]}))
    assert str(info.value) == f"invalid config: rating basis cannot rebase factored high-order effect {fs}"


def test_a_huge_sparse_table_is_never_laid_out_densely():
    """A small document declaring one sparse table of 200^4 cells with a
    single entry: it serves, but neither the export nor a re-measured export
    lays it out densely (12.8 GB); both refuse with the table budget."""
    borders = [float(b) for b in range(198)]
    grid = {"borders": borders, "n_bins": 200, "missing_bin": 0}
    sparse = {"shape": [200] * 4, "data": {"Sparse": [{"index": 7, "value": 1.5}]}}
    table = {
        "u": [0, 1, 2, 3],
        "axes": [{"raw": j, "borders": borders, "cells": 200, "joint_channels": None, "band_of": None} for j in range(4)],
        "values": sparse,
        "support": {"shape": [200] * 4, "data": {"Sparse": []}},
        "se_band": None,
        "variance": 0.0,
    }
    model = {
        "bank": {"f0": 0.5, "tables": [table], "merged_grids": [grid] * 4,
                 "w": {"ProductMarginals": {"laplace": 1.0}}, "factored": []},
        "grids": [grid] * 4,
        "provenance": [{"raw": j, "kind": "Numeric"} for j in range(4)],
        "link": "Identity",
        "mode": "Exact",
        "schema": {"feature_names": ["a", "b", "c", "d"], "feature_kinds": ["Numeric"] * 4,
                   "cat_encoders": {"encoders": []}, "class_labels": None,
                   "objective": {"link": "Identity", "loss": "SquaredError", "tweedie_rho": None}},
        "schema_version": 7,
    }
    tm = native._TableModel.from_json(json.dumps(
        {"kind": "norva-tables", "format_version": 1, "schema_version": 7, "model": model}))
    # Cell 7 is (0, 0, 0, 7): merged cell 7 on the last axis holds 5 < v <= 6.
    x = np.array([[np.nan, np.nan, np.nan, 5.5], [np.nan, np.nan, np.nan, 6.5]], dtype=np.float32)
    assert tm.predict_raw(x).tolist() == [2.0, 0.5]
    want = ("table budget exceeded: dense copy of a sparse tensor of shape [200, 200, 200, 200] would materialize "
            "1600000000 cells (budget 2000000)")
    for call in (lambda: tm.tables(), lambda: tm.tables(ref_measure="uniform")):
        with pytest.raises(native.NorvaError) as info:
            call()
        assert type(info.value) is native.NorvaError
        assert str(info.value) == want
