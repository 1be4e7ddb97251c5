"""K-class models end to end on tiny three-class data: the softmax fit, the
boosted _MultiClassModel, its lossless tables-only form _MultiClassTableModel,
persistence of both, serving and contributions."""

import numpy as np
import pytest

import norva._norva as native
from conftest import bad_categorical_cases

V = native.NorvaValueError
LABELS = ["low", "mid", "high"]


def three_classes(n=300, seed=4):
    """Three numeric columns; the class follows column 0 with some noise."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3)).astype(np.float32)
    score = x[:, 0] + 0.4 * (x[:, 1] > 0.5) + 0.3 * rng.normal(size=n)
    y = np.digitize(score, [-0.5, 0.5]).astype(np.float32)
    return x, y


def cat_three_classes(n=300, seed=6):
    x, y = three_classes(n, seed)
    rng = np.random.default_rng(seed)
    zips = [f"z{i}" for i in range(8)]
    column = [zips[(int(c) * 3 + int(k)) % 8] for c, k in zip(y, rng.integers(0, 3, size=n))]
    return np.ascontiguousarray(x[:, :2]), y, [column]


def booster(**options):
    return native._Booster(n_trees=12, learning_rate=0.3, seed=3, max_interaction_order=2, **options)


@pytest.fixture(scope="module")
def fitted():
    x, y = three_classes()
    return booster().fit_multiclass(x, y, 3, LABELS), x, y


def test_fit_and_probabilities(fitted):
    model, x, y = fitted
    assert isinstance(model, native._MultiClassModel)
    assert (model.n_classes, model.n_features, model.class_labels) == (3, 3, LABELS)
    assert model.feature_names == ["f0", "f1", "f2"]
    proba = model.predict_proba(x)
    raw = model.predict_raw(x)
    assert proba.dtype == raw.dtype == np.float32
    assert proba.shape == raw.shape == (len(x), 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, atol=1e-6)
    np.testing.assert_array_equal(proba.argmax(axis=1), raw.argmax(axis=1))
    assert (proba.argmax(axis=1) == y).mean() > 0.6
    assert model.predict_raw(x[:0]).shape == (0, 3)
    assert model.cell_refit_report is None
    (report,) = model.fit_report()
    assert report[0] == report[1] == 12 and report[2] == "max_trees"
    assert model.categorical_labels() == [] and model.rare_labels() == []
    with pytest.raises(V, match="^invalid config: n_jobs must be >= 1 when set$"):
        model.predict_raw(x, n_jobs=0)


def test_results_do_not_depend_on_threads():
    x, y = three_classes(n=500, seed=8)
    fits = [
        booster(n_jobs=jobs, fit_pool_width=width, n_bags=2).fit_multiclass(x, y, 3, LABELS)
        for jobs, width in [(None, None), (1, None), (4, None), (2, 3)]
    ]
    first = fits[0].to_bytes()
    assert all(m.to_bytes() == first for m in fits[1:])
    scores = [fits[0].predict_proba(x, n_jobs=jobs) for jobs in (None, 1, 4)]
    for s in scores[1:]:
        np.testing.assert_array_equal(s, scores[0])


def test_refusals():
    x, y = three_classes(n=50)
    with pytest.raises(V, match="^invalid input: multiclass requires >= 2 classes, got 1$"):
        booster().fit_multiclass(x, np.zeros(50, dtype=np.float32), 1, ["only"])
    with pytest.raises(V, match="repeats class_labels"):
        booster().fit_multiclass(x, y, 3, ["a", "b", "a"])
    with pytest.raises(V, match=r"^invalid input: multiclass label\[7\] = 3 >= n_classes 3$"):
        booster().fit_multiclass(x, np.where(np.arange(50) == 7, 3, y).astype(np.float32), 3, LABELS)
    with pytest.raises(V, match="^invalid input: x must contain at least one feature"):
        booster().fit_multiclass(x[:, :0], y, 3, LABELS)
    with pytest.raises(TypeError):
        booster().fit_multiclass(x, y, 3, "abc")


@pytest.mark.parametrize(
    "values, error",
    [
        ([0.0, -0.0, 2.0], None),
        ([1.5], "invalid input: invalid multiclass target index"),
        ([-1.0], "invalid input: invalid multiclass target index"),
        ([np.nan], "invalid input: invalid multiclass target index"),
        ([np.inf], "invalid input: invalid multiclass target index"),
        ([3.0], "invalid input: invalid multiclass target index"),
    ],
)
def test_labels_on_the_categorical_holdout_path(values, error):
    x, y, cat_x = cat_three_classes(n=60)
    y = y.copy()
    y[: len(values)] = values
    fit = lambda: booster(validation_fraction=0.2).fit_multiclass(x, y, 3, LABELS, cat_x=cat_x)  # noqa: E731
    if error is None:
        assert fit().n_classes == 3
    else:
        with pytest.raises(V) as info:
            fit()
        assert str(info.value) == error


def test_class_frequency_channels_expand_names():
    x, y, cat_x = cat_three_classes()
    model = booster(cat_channels=["mean", "class_freq"]).fit_multiclass(
        x, y, 3, LABELS, feature_names=["a", "b", "zip"], cat_x=cat_x
    )
    assert model.feature_names == ["a", "b", "zip", "zip#cls0", "zip#cls1", "zip#cls2"]
    (raw_id, labels) = model.categorical_labels()[0]
    assert raw_id == 2 and sorted(labels) == sorted(set(cat_x[0]))
    proba = model.predict_proba(x, cat_x=cat_x)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, atol=1e-6)


def test_boosted_model_round_trips(fitted):
    model, x, _ = fitted
    data = model.to_bytes()
    assert data[:4] == b"NVMC"
    for loaded in (native._MultiClassModel.from_bytes(data), native._MultiClassModel.from_json(model.to_json())):
        assert (loaded.n_classes, loaded.class_labels, loaded.feature_names) == (3, LABELS, model.feature_names)
        np.testing.assert_array_equal(loaded.predict_raw(x), model.predict_raw(x))
        assert loaded.fit_report() is None and loaded.cell_refit_report is None
    with pytest.raises(TypeError):
        native._MultiClassModel.from_bytes(bytearray(data))
    with pytest.raises(TypeError):
        native._MultiClassModel()


def test_bagged_fit_with_cell_refit_reports():
    x, y = three_classes(n=600, seed=9)
    model = booster(n_bags=3, cell_refit_base=1.0).fit_multiclass(x, y, 3, LABELS)
    report = model.cell_refit_report
    assert list(report) == [
        "lambda", "declined", "n_supports", "n_blocked", "reachable_coverage", "n_rejected", "guard_rows",
    ]
    steps = [0.0, 0.0625, 0.125, 0.25, 0.375, 0.5, 0.75, 1.0]
    assert report["lambda"] in steps
    assert report["n_rejected"] == sum(s > report["lambda"] for s in steps)
    assert report["declined"] == (report["lambda"] <= 0.0)
    assert report["n_blocked"] == 0 and report["reachable_coverage"] == 1.0
    assert len(model.fit_report()) == 3
    np.testing.assert_allclose(model.predict_proba(x).sum(axis=1), 1.0, atol=1e-6)
    assert native._MultiClassModel.from_bytes(model.to_bytes()).cell_refit_report is None


def test_tables_only_form_is_lossless(fitted):
    model, x, _ = fitted
    w = np.ones(len(x), dtype=np.float32)
    tables = model.to_tables(x, w)
    assert isinstance(tables, native._MultiClassTableModel)
    assert (tables.n_classes, tables.n_features, tables.class_labels) == (3, 3, LABELS)
    assert tables.feature_names == model.feature_names
    np.testing.assert_allclose(tables.predict_raw(x), model.predict_raw(x), atol=1e-5)
    proba = tables.predict_proba(x)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, atol=1e-6)
    with pytest.raises(V, match=r"^shape mismatch: full tables: w 299 != serve rows 300$"):
        model.to_tables(x, w[:-1])

    supports = model.mc_supports(x)
    assert supports == model.mc_supports(x, w)
    ids = [s for s, _ in supports]
    assert ids == sorted(ids) and all(s == sorted(s) for s in ids)
    assert all(v >= 0.0 for _, v in supports)
    census = tables.deployed_census()
    assert census["banks"] == 3
    assert tables.deployed_table_count() == sum(census["tables"].values())
    assert len(tables.sobol()) == 3


def test_table_model_round_trips_and_serves(fitted):
    model, x, _ = fitted
    tables = model.to_tables(x, np.ones(len(x), dtype=np.float32))
    data = tables.to_bytes()
    assert data[:4] == b"NVMT"
    text = tables.to_json()
    for loaded in (native._MultiClassTableModel.from_bytes(data), native._MultiClassTableModel.from_json(text)):
        assert (loaded.n_classes, loaded.class_labels, loaded.feature_names) == (3, LABELS, tables.feature_names)
        np.testing.assert_array_equal(loaded.predict_raw(x), tables.predict_raw(x))
    with pytest.raises(TypeError):
        native._MultiClassTableModel.from_bytes(bytearray(data))
    runs = [tables.predict_proba(x, n_jobs=jobs) for jobs in (None, 1, 4)]
    for r in runs[1:]:
        np.testing.assert_array_equal(r, runs[0])
    with pytest.raises(V, match="^invalid config: n_jobs must be >= 1 when set$"):
        tables.predict_raw(x, n_jobs=0)
    with pytest.raises(ValueError, match="^pass categorical columns as cat_x or as cat_codes, not both$"):
        tables.predict_raw(x, cat_x=[], cat_codes=[])


def test_cells_and_contributions(fitted):
    model, x, _ = fitted
    tables = model.to_tables(x, np.ones(len(x), dtype=np.float32))
    raw = tables.predict_raw(x)
    contributions = tables.effect_contributions(x)
    assert len(contributions) == 3
    for k, (f0, values, sets) in enumerate(contributions):
        assert values.dtype == np.float64 and values.shape == (len(x), len(sets))
        summed = np.full(len(x), f0)
        for j in range(values.shape[1]):
            summed = summed + values[:, j]
        np.testing.assert_array_equal(summed.astype(np.float32), raw[:, k])
    for k in range(3):
        cells = tables.cell_indices(x, class_index=k)
        assert cells.dtype == np.uint32 and cells.shape == (len(x), 3)
    assert tables.cell_indices(x[:0], class_index=2).shape == (0, 3)
    with pytest.raises(ValueError, match="^class_index 3 out of range for 3 classes$"):
        tables.cell_indices(x, class_index=3)
    assert tables.raw_feature_names() == ["f0", "f1", "f2"]


def test_tables_only_form_holds_high_order_effects():
    # Trees of depth three over three features give effects of order three,
    # held as factored effects; the form stays lossless.
    x, y = three_classes(n=400, seed=12)
    model = native._Booster(n_trees=10, learning_rate=0.3, seed=5).fit_multiclass(x, y, 3, LABELS)
    w = np.ones(len(x), dtype=np.float32)
    tables = model.to_tables(x, w)
    np.testing.assert_allclose(tables.predict_raw(x), model.predict_raw(x), atol=1e-5)
    supports = model.mc_supports(x, w)
    assert [0, 1, 2] in [ids for ids, _ in supports]
    census = tables.deployed_census()
    assert 3 in census["tables"] and 3 not in census["cells"]


def keys_sorted(value):
    if isinstance(value, dict):
        return list(value) == sorted(value) and all(keys_sorted(v) for v in value.values())
    if isinstance(value, list):
        return all(keys_sorted(v) for v in value)
    return True


def test_rating_tables_keyed_by_label(fitted):
    import json

    model, x, _ = fitted
    text = model.tables(x)
    doc = json.loads(text)
    assert list(doc) == sorted(LABELS) and keys_sorted(doc)
    assert text.startswith("{\n  ")
    assert model.tables(x, ref_measure="Exposure-Marginals") == model.tables(x, ref_measure="exposure")
    with pytest.raises(V, match="^invalid config: overflow must be"):
        model.tables(x, overflow="nope")

    tables = model.to_tables(x, np.ones(len(x), dtype=np.float32))
    stored = tables.tables()
    assert list(json.loads(stored)) == sorted(LABELS) and keys_sorted(json.loads(stored))
    assert tables.tables(x) == stored and tables.tables(overflow="nope") == stored
    with pytest.raises(V, match="^invalid input: a call-time weight or exposure needs the rows it weights$"):
        tables.tables(weight=np.ones(len(x), dtype=np.float32))
    with pytest.raises(V, match="^invalid input: a joint export requires aligned rows$"):
        tables.tables(ref_measure="joint")
    for k in range(3):
        axes = json.loads(tables.merged_axes(class_index=k))
        assert [a["raw"] for a in axes] == [0, 1, 2]
    with pytest.raises(ValueError, match="^class_index 3 out of range for 3 classes$"):
        tables.merged_axes(class_index=3)

    # A stored model whose labels repeat cannot be exported by label.
    twice = native._MultiClassModel.from_json(model.to_json().replace('"high"', '"low"'))
    assert twice.class_labels == ["low", "mid", "low"]
    with pytest.raises(V, match="repeats class_labels"):
        twice.tables(x)


def test_categorical_tables_serve_codes_as_labels_and_refuse_columns_that_do_not_fit():
    x, y, cat_x = cat_three_classes()
    w = np.ones(len(x), dtype=np.float32)
    tables = booster().fit_multiclass(x, y, 3, LABELS, cat_x=cat_x).to_tables(x, w, cat_x=cat_x)
    labels = sorted(set(cat_x[0])) + ["never-seen"]
    column = list(cat_x[0])
    column[1] = "never-seen"
    codes = np.array([labels.index(label) for label in column], np.uint32)
    for name in ("predict_raw", "predict_proba"):
        by_labels = getattr(tables, name)(x, cat_x=[column])
        assert getattr(tables, name)(x, cat_codes=[(codes, labels)]).tobytes() == by_labels.tobytes()
    methods = {
        "predict_raw": tables.predict_raw,
        "predict_proba": tables.predict_proba,
        "cell_indices": tables.cell_indices,
        "effect_contributions": tables.effect_contributions,
        "feature_contributions": tables.feature_contributions,
        "tables": tables.tables,
    }
    for what, kwargs, exc, text in bad_categorical_cases(x, cat_x[0]):
        for name, method in methods.items():
            if name == "tables" and "cat_codes" in kwargs:
                continue  # the rating export takes labels only
            with pytest.raises(exc) as info:
                method(**kwargs)
            assert type(info.value) is exc and str(info.value) == text.format(model="tables model"), (what, name)


def test_feature_contributions(fitted):
    model, x, _ = fitted
    tables = model.to_tables(x, np.ones(len(x), dtype=np.float32))
    effects = tables.effect_contributions(x)
    features = tables.feature_contributions(x)
    assert len(features) == 3
    for (f0, values, _), (g0, per_feature) in zip(effects, features):
        assert g0 == f0 and per_feature.shape == (len(x), 3)
        np.testing.assert_allclose(per_feature.sum(axis=1), values.sum(axis=1), atol=1e-9)
    with pytest.raises(V, match="^shape mismatch: weight len"):
        tables.feature_contributions(x, weight=np.ones(3, dtype=np.float32), exposure=np.ones(4, dtype=np.float32))


LABEL_CALLERS = {
    "mc_apply_keepset": lambda model, tables, x, y, w: model.mc_apply_keepset(x, y, w, [[0]]),
    "band_tables": lambda model, tables, x, y, w: model.band_tables(tables, x, y, w, 0.75, 0.01),
    "apply_graduation": lambda model, tables, x, y, w: tables.apply_graduation(x, y, w, []),
}


@pytest.mark.parametrize("caller", LABEL_CALLERS)
@pytest.mark.parametrize("bad, shown", [(3.0, "3"), (2.5, "2.5"), (-1.0, "-1"), (np.nan, "NaN")])
def test_class_label_errors(fitted, caller, bad, shown):
    model, x, y = fitted
    w = np.ones(len(x), dtype=np.float32)
    tables = model.to_tables(x, w)
    yy = y.copy()
    yy[[5, 9]] = bad
    with pytest.raises(ValueError) as info:
        LABEL_CALLERS[caller](model, tables, x, yy, w)
    assert type(info.value) is ValueError
    assert str(info.value) == f"label {shown} not in 0..3"


def test_keepset_application(fitted):
    model, x, y = fitted
    w = np.linspace(0.5, 1.5, len(x)).astype(np.float32)
    same = model.mc_apply_keepset(x, y, w, [[2, 0], [0, 2, 2]])
    ref = model.mc_apply_keepset(x, y, w, [[0, 2]])
    assert same.to_bytes() == ref.to_bytes()

    # No tables: every class keeps only its re-anchored intercept, and the
    # weighted predicted totals match the observed class totals.
    empty = model.mc_apply_keepset(x, y, w, [])
    assert empty.deployed_table_count() == 0
    proba = empty.predict_proba(x).astype(np.float64)
    for k in range(3):
        assert np.isclose((proba[:, k] * w).sum(), w[y == k].sum(), rtol=1e-5)

    with pytest.raises(TypeError):
        model.mc_apply_keepset(x, y.astype(np.float64), w, [[0]])
    with pytest.raises(V, match=r"^shape mismatch: keepset reanchor: labels 300 / w 299 != serve rows 300$"):
        model.mc_apply_keepset(x, y, w[:-1], [[0]])


def at(a, row, value):
    a = a.copy()
    a[row] = value
    return a


CONTIGUOUS = "weight must be contiguous: The given array is not contiguous or is misaligned."


# (call on the model, x, y and unit weights; the exception; its text). The
# strided weight is every second entry of a twice as long array.
TABLES_ONLY_REFUSALS = [
    (lambda m, x, y, w: m.to_tables(x, np.repeat(w, 2)[::2]), ValueError, CONTIGUOUS),
    (lambda m, x, y, w: m.mc_supports(x, np.repeat(w, 2)[::2]), ValueError, CONTIGUOUS),
    (lambda m, x, y, w: m.mc_apply_keepset(x, y, np.repeat(w, 2)[::2], [[0]]), ValueError, CONTIGUOUS),
    (lambda m, x, y, w: m.mc_supports(x, w[:-1]), V, "shape mismatch: realized supports: w 299 != serve rows 300"),
    # The intercept shifts read every weight: a NaN one would silently leave every class shift at 0.
    (lambda m, x, y, w: m.mc_apply_keepset(x, y, at(w, 7, np.nan), [[0]]), V,
     "invalid input: keepset reanchor: weight[7] must be finite and >= 0, got NaN"),
    (lambda m, x, y, w: m.mc_apply_keepset(x, y, at(w, 9, -1.0), []), V,
     "invalid input: keepset reanchor: weight[9] must be finite and >= 0, got -1"),
]


@pytest.mark.parametrize("call, error, text", TABLES_ONLY_REFUSALS)
def test_tables_only_methods_refuse_bad_weights(fitted, call, error, text):
    model, x, y = fitted
    with pytest.raises(error) as info:
        call(model, x, y, np.ones(len(x), dtype=np.float32))
    assert str(info.value) == text
