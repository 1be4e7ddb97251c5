"""Graduation of a _TableModel: the dense tables handed to a smoothing
solver, and the smoothed values taken back only under the no-harm guard."""

import json

import numpy as np
import pytest

import norva._norva as native
from conftest import planted

V = native.NorvaValueError


def served(testing, objective="squared_error", n=300):
    x, y, exposure = planted(objective, n=n, seed=11)
    booster = native._Booster(n_trees=12, seed=4, objective=objective, max_interaction_order=2)
    model = booster.fit(x, y, exposure=exposure)
    tables = native._TableModel.from_bytes(testing.tables_document(model, x, None, None))
    weight = np.ones(len(y), np.float32)
    return tables, x, y, weight, exposure


@pytest.fixture(scope="module")
def squared(testing):
    return served(testing)


@pytest.fixture(scope="module")
def poisson(testing):
    return served(testing, "poisson")


@pytest.fixture(scope="module")
def gamma(testing):
    return served(testing, "gamma")


@pytest.fixture(scope="module")
def tweedie(testing):
    return served(testing, "tweedie")


def test_graduation_tables_lists_small_dense_tables(squared):
    tables = squared[0]
    payloads = tables.graduation_tables()
    assert payloads, "the toy model has order-1 and order-2 tables"
    indices = [p[0] for p in payloads]
    assert indices == sorted(indices)
    for index, raw, shape, values, support, categorical in payloads:
        assert isinstance(index, int) and 1 <= len(raw) <= 2
        assert len(shape) == len(raw) == len(categorical)
        assert len(values) == len(support) == int(np.prod(shape))
        assert categorical == [False] * len(raw)
        assert all(isinstance(v, float) for v in values)
    assert tables.graduation_tables(max_cells=0) == []
    smallest = min(int(np.prod(p[2])) for p in payloads)
    assert all(int(np.prod(p[2])) <= smallest for p in tables.graduation_tables(max_cells=smallest))
    with pytest.raises(TypeError, match="max_cells"):
        tables.graduation_tables(max_cells=1.5)
    with pytest.raises(OverflowError):
        tables.graduation_tables(max_cells=-1)


def unchanged_updates(tables):
    return [(p[0], p[3]) for p in tables.graduation_tables()]


@pytest.mark.parametrize("which", ["squared", "poisson"])
def test_unchanged_values_are_adopted(request, which):
    tables, x, y, weight, exposure = request.getfixturevalue(which)
    updates = unchanged_updates(tables)
    new, adopted = tables.apply_graduation(x, y, weight, updates, exposure=exposure, reanchor=False)
    assert adopted is True
    assert new is not tables
    np.testing.assert_allclose(new.predict(x), tables.predict(x), rtol=1e-5, atol=1e-5)


def test_log_link_intercept_is_reanchored_on_the_training_totals(poisson):
    tables, x, y, weight, exposure = poisson
    new, adopted = tables.apply_graduation(x, y, weight, unchanged_updates(tables), exposure=exposure)
    assert adopted is True
    observed = float(np.sum(y.astype(np.float64) * weight))
    predicted = float(np.sum(new.predict(x).astype(np.float64) * weight * exposure))
    assert predicted == pytest.approx(observed, rel=1e-5)
    # Only the intercept moved: every row's prediction by one factor.
    ratio = new.predict(x).astype(np.float64) / tables.predict(x)
    np.testing.assert_allclose(ratio, ratio[0], rtol=1e-5)


def test_garbage_values_are_refused(squared):
    tables, x, y, weight, _ = squared
    index, _, shape, values, _, _ = tables.graduation_tables()[0]
    wild = [(index, [1e4 * (-1) ** i for i in range(len(values))])]
    new, adopted = tables.apply_graduation(x, y, weight, wild)
    assert adopted is False
    np.testing.assert_array_equal(new.predict(x), tables.predict(x))


def test_nothing_to_apply_returns_an_equal_copy(squared):
    tables, x, y, weight, _ = squared
    # Lengths are not compared when there is nothing to apply.
    new, adopted = tables.apply_graduation(x, y, weight[:5], [], eval_rows=[])
    assert adopted is True
    np.testing.assert_array_equal(new.predict(x), tables.predict(x))
    new, adopted, report = tables.apply_high_order_graduation(x, y, weight, [], 0.0)
    assert (adopted, report) == (True, "[]")
    new, adopted, report = tables.apply_high_order_graduation(x, y, weight, unchanged_updates(tables), 0.0)
    assert (adopted, report) == (True, "[]")


def test_eval_rows_tighten_the_guard(squared):
    """Some perturbation costs between 0.1% and 1% of the training deviance:
    adopted on all rows (ratio 1.01), refused when judged on eval_rows
    listing every row (ratio 1.001)."""
    tables, x, y, weight, _ = squared
    index, _, shape, values, _, _ = max(tables.graduation_tables(), key=lambda p: len(p[3]))
    pattern = np.array([(-1.0) ** i for i in range(len(values))])  # rough: it can only harm
    all_rows = list(range(len(y)))
    seen = set()
    for delta in np.geomspace(1e-4, 1.0, 60):
        update = [(index, list(np.asarray(values) + delta * pattern))]
        loose = tables.apply_graduation(x, y, weight, update)[1]
        tight = tables.apply_graduation(x, y, weight, update, eval_rows=all_rows)[1]
        assert loose or not tight, "the tighter ratio never adopts what the looser refuses"
        seen.add((loose, tight))
    assert (True, False) in seen


def test_high_order_graduation_smooths_factored_effects(testing):
    x, y, _ = planted("squared_error", n=300, seed=11)
    model = native._Booster(n_trees=12, seed=4, max_interaction_order=3).fit(x, y)
    tables = native._TableModel.from_bytes(testing.tables_document(model, x, None, None))
    assert 3 in tables.deployed_census()["tables"] and 3 not in tables.deployed_census()["cells"]
    weight = np.ones(len(y), np.float32)

    new, adopted, report = tables.apply_high_order_graduation(x, y, weight, [], 0.5)
    (entry,) = json.loads(report)
    assert list(entry) == ["features", "factored_idx", "alpha", "boxes_before", "boxes_after", "applied", "skipped"]
    assert entry["applied"] is True and entry["skipped"] is None and entry["alpha"] == 0.5
    assert entry["boxes_after"] > entry["boxes_before"]
    assert adopted is True
    assert new.to_bytes() != tables.to_bytes()

    # A box budget at or below the boxes held leaves no room: skipped, unchanged.
    same, adopted, report = tables.apply_high_order_graduation(x, y, weight, [], 0.5, box_budget=1)
    (entry,) = json.loads(report)
    assert (entry["applied"], entry["skipped"]) == (False, "factored smoothing expansion budget")
    assert entry["boxes_after"] == entry["boxes_before"]
    assert adopted is True and same.to_bytes() == tables.to_bytes()


def test_argument_and_row_errors(squared):
    tables, x, y, weight, _ = squared
    updates = unchanged_updates(tables)
    with pytest.raises(V, match="graduation eval_rows must not be empty"):
        tables.apply_graduation(x, y, weight, updates, eval_rows=[])
    with pytest.raises(V, match=f"graduation eval row {len(y)} is out of range for {len(y)} rows"):
        tables.apply_graduation(x, y, weight, updates, eval_rows=[0, len(y)])
    with pytest.raises(V, match=r"graduation input lengths y=300, weight=299, exposure=300"):
        tables.apply_graduation(x, y, weight[:-1], updates)
    with pytest.raises(V, match="graduation design has 299 rows but y has 300"):
        tables.apply_graduation(x[:-1], y, weight, updates)
    with pytest.raises(V, match="was updated more than once"):
        tables.apply_graduation(x, y, weight, updates[:1] * 2)
    with pytest.raises(V, match="graduation table 9999 out of range|graduation table index 9999 out of range"):
        tables.apply_graduation(x, y, weight, [(9999, [0.0])])
    index, values = updates[0]
    with pytest.raises(V, match=f"graduation table {index} received 1 finite cells, expected {len(values)}"):
        tables.apply_graduation(x, y, weight, [(index, [0.0])])
    with pytest.raises(V, match="n_jobs must be >= 1 when set"):
        tables.apply_graduation(x, y, weight, updates, n_jobs=0)
    with pytest.raises(TypeError, match="updates"):
        tables.apply_graduation(x, y, weight, [(0,)])
    with pytest.raises(V, match=r"higher-order smoothing alpha must be finite and in \[0,1\]"):
        tables.apply_high_order_graduation(x, y, weight, updates, 1.5)


def edited(values, changes):
    out = values.copy()
    for row, value in changes.items():
        out[row] = value
    return out


# (fixture, changed argument, its changed rows, call options, message or None when accepted)
ROW_CASES = [
    ("squared", "y", {5: np.nan}, {}, r"graduation y\[5\] must be finite, got NaN"),
    ("squared", "weight", {9: -1.0, 4: np.inf}, {}, r"graduation weight\[4\] must be finite and >= 0, got inf"),
    ("poisson", "exposure", {3: 0.0}, {}, r"exposure\[3\] must be finite and > 0, got 0"),
    ("poisson", "exposure", {8: np.nan}, {"high_order": True}, r"exposure\[8\] must be finite and > 0, got NaN"),
    # With eval_rows the guard reads the listed rows, in list order ...
    ("squared", "weight", {10: np.nan, 20: -2.0}, {"eval_rows": [20, 10]},
     r"graduation weight\[20\] must be finite and >= 0, got -2"),
    ("squared", "y", {5: np.nan}, {"eval_rows": [10, 20]}, None),
    # ... but a log link's re-anchoring reads every row.
    ("poisson", "weight", {5: np.nan}, {"eval_rows": [10, 20]},
     r"graduation weight\[5\] must be finite and >= 0, got NaN"),
    ("poisson", "weight", {5: np.nan}, {"eval_rows": [10, 20], "reanchor": False}, None),
    # The re-anchoring sums the targets and the guard's deviance reads them:
    # each target read must lie inside the objective.
    ("poisson", "y", {7: -500.0, 40: -1.0}, {}, r"poisson: y\[7\] must be >= 0, got -500"),
    ("poisson", "y", {7: -500.0}, {"eval_rows": [10, 20]}, r"poisson: y\[7\] must be >= 0, got -500"),
    ("poisson", "y", {7: -500.0}, {"high_order": True}, r"poisson: y\[7\] must be >= 0, got -500"),
    ("gamma", "y", {7: 0.0}, {}, r"gamma: y\[7\] must be > 0, got 0"),
    ("tweedie", "y", {7: -1.0}, {}, r"tweedie: y\[7\] must be >= 0, got -1"),
    ("poisson", "y", {7: -500.0}, {"reanchor": False}, r"poisson: y\[7\] must be >= 0, got -500"),
    ("poisson", "y", {20: -500.0}, {"eval_rows": [10, 20], "reanchor": False},
     r"poisson: y\[20\] must be >= 0, got -500"),
    ("poisson", "y", {7: -500.0}, {"eval_rows": [10, 20], "reanchor": False}, None),
    # The finite check of a later row still comes first.
    ("poisson", "y", {7: -500.0, 9: np.nan}, {}, r"graduation y\[9\] must be finite, got NaN"),
    # Nothing to apply: no row is read.
    ("squared", "y", {5: np.nan}, {"updates": []}, None),
]


@pytest.mark.parametrize("which, name, changes, options, message", ROW_CASES)
def test_bad_rows_read_are_refused_by_row(request, which, name, changes, options, message):
    tables, x, y, weight, exposure = request.getfixturevalue(which)
    rows = {"y": y, "weight": weight, "exposure": exposure}
    rows[name] = edited(rows[name], changes)
    options = dict(options)
    updates = options.pop("updates", unchanged_updates(tables))
    if options.pop("high_order", False):
        call = lambda: tables.apply_high_order_graduation(x, rows["y"], rows["weight"], updates, 0.0,
                                                          exposure=rows["exposure"], **options)
    else:
        call = lambda: tables.apply_graduation(x, rows["y"], rows["weight"], updates, exposure=rows["exposure"],
                                               **options)
    if message is None:
        call()
        return
    with pytest.raises(V, match=f"^invalid input: {message}$"):
        call()


def test_adoption_does_not_depend_on_threads(squared):
    tables, x, y, weight, _ = squared
    update = unchanged_updates(tables)
    one = tables.apply_graduation(x, y, weight, update, n_jobs=1)
    four = tables.apply_graduation(x, y, weight, update, n_jobs=4)
    assert one[1] == four[1]
    assert one[0].to_bytes() == four[0].to_bytes()


# ---------------------------------------------------------------------------
# _MultiClassTableModel


@pytest.fixture(scope="module")
def multiclass():
    rng = np.random.default_rng(8)
    n = 300
    x = rng.normal(size=(n, 3)).astype(np.float32)
    score = x[:, 0] + 0.4 * (x[:, 1] > 0.5) + 0.3 * rng.normal(size=n)
    y = np.digitize(score, [-0.5, 0.5]).astype(np.float32)
    booster = native._Booster(n_trees=10, learning_rate=0.3, seed=3, max_interaction_order=2)
    model = booster.fit_multiclass(x, y, 3, ["low", "mid", "high"])
    weight = np.ones(n, np.float32)
    return model.to_tables(x, weight), x, y, weight


def test_multiclass_graduation_tables_per_class(multiclass):
    tables = multiclass[0]
    per_class = tables.graduation_tables()
    assert len(per_class) == 3 and all(per_class)
    assert tables.graduation_tables(max_cells=0) == [[], [], []]
    assert "one list per class" in type(tables).graduation_tables.__doc__


def mc_unchanged(tables):
    return [(k, p[0], p[3]) for k, payloads in enumerate(tables.graduation_tables()) for p in payloads]


def test_multiclass_graduation_guard(multiclass):
    tables, x, y, weight = multiclass
    # Nothing to apply: unchanged, adopted, one empty report per class, and
    # the lengths of y and weight are not compared.
    same, adopted, report = tables.apply_graduation(x, y, weight[:3], [])
    assert (adopted, json.loads(report)) == (True, [[], [], []])
    np.testing.assert_array_equal(same.predict_proba(x), tables.predict_proba(x))

    # Unchanged values: adopted, with every class intercept re-anchored so the
    # predicted class totals are the observed ones.
    new, adopted, report = tables.apply_graduation(x, y, weight, mc_unchanged(tables))
    assert adopted is True and report == "[[],[],[]]"
    totals = new.predict_proba(x).astype(np.float64).sum(axis=0)
    np.testing.assert_allclose(totals, np.bincount(y.astype(int), minlength=3), rtol=1e-4)

    k, index, values = mc_unchanged(tables)[0]
    wild = [(k, index, [50.0 * (-1) ** i for i in range(len(values))])]
    refused, adopted, _ = tables.apply_graduation(x, y, weight, wild)
    assert adopted is False
    np.testing.assert_array_equal(refused.predict_proba(x), tables.predict_proba(x))
    # The same table index in two classes is fine; twice in one class is not.
    both = [(0, index, values), (1, index, tables.graduation_tables()[1][0][3])]
    assert tables.apply_graduation(x, y, weight, both)[1] is True


def test_multiclass_graduation_errors(multiclass):
    tables, x, y, weight = multiclass
    updates = mc_unchanged(tables)
    with pytest.raises(V, match="graduation class 3 out of range for 3 classes"):
        tables.apply_graduation(x, y, weight, [(3, 0, [0.0])])
    with pytest.raises(V, match="was updated more than once"):
        tables.apply_graduation(x, y, weight, [updates[0], updates[0]])
    with pytest.raises(V, match="graduation input lengths y=300, weight=299"):
        tables.apply_graduation(x, y, weight[:-1], updates)
    with pytest.raises(V, match="n_jobs must be >= 1 when set"):
        tables.apply_graduation(x, y, weight, [], n_jobs=0)
    with pytest.raises(TypeError, match="updates"):
        tables.apply_graduation(x, y, weight, "abc")
    with pytest.raises(TypeError, match="updates"):
        tables.apply_graduation(x, y, weight, [[0, 0, [0.0]]])
    with pytest.raises(ValueError, match="updates"):
        tables.apply_graduation(x, y, weight, [(0, 0)])
    with pytest.raises(V, match=r"higher-order smoothing alpha must be finite and in \[0,1\]"):
        tables.apply_graduation(x, y, weight, [], alpha=-0.5)


@pytest.mark.parametrize(
    "changes, message",
    [
        ({7: np.nan}, r"graduation weight\[7\] must be finite and >= 0, got NaN"),
        ({12: -0.5, 30: np.inf}, r"graduation weight\[12\] must be finite and >= 0, got -0.5"),
        ({299: np.inf}, r"graduation weight\[299\] must be finite and >= 0, got inf"),
    ],
)
def test_multiclass_graduation_refuses_bad_weights_by_row(multiclass, changes, message):
    tables, x, y, weight = multiclass
    with pytest.raises(V, match=f"^invalid input: {message}$"):
        tables.apply_graduation(x, y, edited(weight, changes), mc_unchanged(tables))
    # Nothing to apply: the weights are not read.
    assert tables.apply_graduation(x, y, edited(weight, changes), [])[1] is True


# ---------------------------------------------------------------------------
# A banded model read from JSON


def banded_from_json(tables):
    """The model's JSON with its first pair table banded on its first axis:
    the missing cell alone, then the interval cells two by two."""
    doc = json.loads(tables.to_json())
    table = next(t for t in doc["model"]["bank"]["tables"] if len(t["u"]) == 2)
    axis = table["axes"][0]
    cells = axis["cells"]
    band_of = [0] + [1 + (m - 1) // 2 for m in range(1, cells)]
    bands = band_of[-1] + 1
    first = [band_of.index(b) for b in range(bands)]
    inner = table["values"]["shape"][1]
    for key in ("values", "support"):
        old = np.asarray(table[key]["data"]["Dense"]).reshape(cells, inner)
        table[key] = {"shape": [bands, inner], "data": {"Dense": old[first].ravel().tolist()}}
    axis["cells"] = bands
    axis["band_of"] = band_of
    return native._TableModel.from_json(json.dumps(doc))


def test_banded_json_model_is_remeasured_on_its_bands(squared):
    tables, x, _, weight, _ = squared
    banded = banded_from_json(tables)
    raw = banded.predict_raw(x).astype(np.float64)
    assert not np.allclose(raw, tables.predict_raw(x))  # the bands changed the model
    # Re-measured without rows (stored supports) and on the rows, the
    # re-purified bank still adds up to the raw scores.
    for kwargs in ({"ref_measure": "uniform"}, {"ref_measure": "exposure", "weight": weight}):
        f0, values = banded.feature_contributions(x, **kwargs)
        np.testing.assert_allclose(f0 + values.sum(axis=1), raw, rtol=2e-6, atol=2e-6)


def test_graduating_a_banded_model_keeps_its_bands(squared):
    tables, x, y, weight, _ = squared
    banded = banded_from_json(tables)
    shapes = {tuple(p[1]): p[2] for p in banded.graduation_tables()}
    pair = next(raw for raw in shapes if len(raw) == 2)
    cells = {tuple(p[1]): p[2] for p in tables.graduation_tables()}[pair][0]
    assert shapes[pair][0] == 1 + cells // 2  # the missing cell, then the intervals two by two
    new, adopted = banded.apply_graduation(x, y, weight, unchanged_updates(banded))
    assert adopted is True
    np.testing.assert_allclose(new.predict(x), banded.predict(x), rtol=1e-5, atol=1e-5)
    assert {tuple(p[1]): p[2] for p in new.graduation_tables()}[pair] == shapes[pair]
