"""Explaining a _Model into a _TableBank, and serving the _TableModel made
from the model and its full bank: lossless end to end, bit-identical across
thread counts, persistence and concurrent callers."""

import functools
import json
import operator
import sys
import threading

import numpy as np
import pytest

import norva._norva as native
from conftest import bad_categorical_cases, planted

V = native.NorvaValueError
OBJECTIVES = ["squared_error", "logistic", "poisson", "gamma", "tweedie"]


def cat_design(objective, n=300, seed=5):
    """Two numeric columns and one categorical column of a dozen labels."""
    x, y, exposure = planted(objective, n=n, seed=seed)
    rng = np.random.default_rng(seed)
    labels = [f"c{i}" for i in range(12)]
    column = [labels[i] for i in rng.integers(0, len(labels), size=n)]
    return np.ascontiguousarray(x[:, :2]), y, exposure, [column]


def fit(objective, categorical):
    if categorical:
        x, y, exposure, cat_x = cat_design(objective)
    else:
        x, y, exposure = planted(objective, n=300)
        cat_x = None
    booster = native._Booster(n_trees=15, seed=3, objective=objective, max_interaction_order=2)
    model = booster.fit(x, y, exposure=exposure, cat_x=cat_x)
    return model, x, cat_x


@pytest.fixture(scope="module")
def fitted():
    out = {}
    for objective in OBJECTIVES:
        for categorical in (False, True):
            out[objective, categorical] = fit(objective, categorical)
    return out


def served(testing, model, x, cat_x, overflow=None):
    return native._TableModel.from_bytes(testing.tables_document(model, x, cat_x, overflow))


def f32_close(a, b):
    """Equal within the rounding of a float32 sum of a few dozen terms."""
    a = np.asarray(a, np.float64)
    b = np.asarray(b, np.float64)
    return np.allclose(a, b, rtol=2e-6, atol=2e-6 * max(1.0, float(np.abs(b).max(initial=0.0))))


# ---------------------------------------------------------------------------
# explain and the bank


@pytest.mark.parametrize("categorical", [False, True], ids=["numeric", "categorical"])
@pytest.mark.parametrize("objective", OBJECTIVES)
def test_bank_reproduces_the_boosted_scores(testing, fitted, objective, categorical):
    model, x, cat_x = fitted[objective, categorical]
    bank = model.explain(x, cat_x=cat_x)
    tables = served(testing, model, x, cat_x)
    cells = tables.cell_indices(x, cat_x=cat_x)
    assert cells.dtype == np.uint32 and cells.shape[0] == len(x)
    scores = np.array([bank.score_cells(row.tolist()) for row in cells])
    raw = model.predict_raw(x, cat_x=cat_x)
    assert f32_close(scores, raw)
    # The table model rounds the very same f64 sums.
    assert np.array_equal(tables.predict_raw(x, cat_x=cat_x), scores.astype(np.float32))
    assert bank.n_tables == tables.deployed_table_count()
    assert bank.f0 == tables.effect_contributions(x[:1], cat_x=None if cat_x is None else [cat_x[0][:1]])[0]


def test_bank_surface(fitted):
    model, x, _ = fitted["squared_error", False]
    assert native._TableBank.__doc__ == "Low-level Python table-bank wrapper."
    with pytest.raises(TypeError):
        native._TableBank()
    assert native._TableBank.score_cells.__text_signature__ == "($self, cells)"
    assert native._Model.explain.__text_signature__ == (
        "($self, x, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, overflow=None, weight=None, "
        "exposure=None)"
    )
    assert native._Model.table_supports.__text_signature__ == (
        "($self, x, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, overflow=None)"
    )
    bank = model.explain(x)
    shares = bank.sobol()
    assert len(shares) == bank.n_tables
    assert all(isinstance(ids, list) and isinstance(s, float) for ids, s in shares)
    assert [s for _, s in shares] == sorted((s for _, s in shares), reverse=True)
    assert abs(sum(s for _, s in shares) - 1.0) < 1e-9
    with pytest.raises(TypeError, match="cells"):
        bank.score_cells("abc")
    with pytest.raises(OverflowError):
        bank.score_cells([-1, 0, 0])
    with pytest.raises(V, match="x_cells missing raw feature"):
        bank.score_cells([])


def test_table_supports_lists_dense_and_factored_supports_in_order(testing, fitted):
    model, x, _ = fitted["poisson", False]
    supports = model.table_supports(x)
    assert supports == sorted(supports) and len(supports) == len({tuple(s) for s in supports})
    assert supports == served(testing, model, x, None).deployed_supports()
    assert model.table_supports(x, overflow="ERROR") == supports


def test_explain_arguments_and_refusals(fitted):
    model, x, _ = fitted["squared_error", False]
    w = np.ones(len(x), np.float32)
    cases = [
        ({"ref_measure": "joint"}, V,
         "invalid config: Joint reference measure is a v1.5 fork; v1 supports "
         "ProductMarginals/ExposureMarginals/Uniform"),
        ({"ref_measure": "Product-Margin"}, V, "invalid config: unknown reference measure `product_margin`"),
        ({"overflow": "Spill"}, V, "invalid config: overflow must be 'factored', 'error', or 'sparse', got `spill`"),
        ({"weight": w, "exposure": w[:-1]}, V, f"shape mismatch: weight len {len(x)} != exposure len {len(x) - 1}"),
        ({"weight": w[:-1]}, V, f"shape mismatch: explain mass len {len(x) - 1} != n_rows {len(x)}"),
        ({"weight": np.zeros((len(x), 2), np.float32)[:, 0]}, ValueError,
         "weight must be a C-contiguous numpy.ndarray with dtype float32"),
        ({"laplace": None}, TypeError, None),
    ]
    for kwargs, exc, text in cases:
        with pytest.raises(exc) as info:
            model.explain(x, **kwargs)
        if text is not None:
            assert str(info.value) == text, kwargs
    with pytest.raises(TypeError, match="'x'"):
        model.explain(x.astype(np.float64))
    negative = w.copy()
    negative[7] = -1.0
    with pytest.raises(V, match="explain mass row 7 must be finite and >= 0"):
        model.explain(x, weight=negative)
    # Zero mass is accepted; exposure and weight alike weigh the rows.
    exposure = np.ones(len(x), np.float32)
    exposure[3] = 0.0
    model.explain(x, exposure=exposure)
    assert model.explain(x, ref_measure="UNIFORM").n_tables == model.explain(x).n_tables


@pytest.mark.parametrize(
    "scale, n_trees, order, product",
    [(1e6, 30, 2, 0.0), (1e6, 300, 2, 0.0), (1e6, 30, 2, 0.3), (1e8, 60, 3, 0.3), (1e10, 60, 2, 0.3),
     (1e10, 40, 3, 0.3)],
)
def test_large_valued_models_explain_prune_and_export(testing, scale, n_trees, order, product):
    # Amounts in currency units: values far above one, whose f64 sums round
    # by more than any absolute tolerance.
    rng = np.random.default_rng(11)
    x = rng.normal(size=(2000, 4)).astype(np.float32)
    y = (scale * (x[:, 0] + np.sin(x[:, 1]) + product * x[:, 2] * x[:, 3])).astype(np.float32)
    booster = native._Booster(n_trees=n_trees, learning_rate=0.1, seed=3, max_interaction_order=order)
    model = booster.fit(x[:1500], y[:1500])
    raw = model.predict_raw(x)
    bank = model.explain(x)
    tables = served(testing, model, x, None)
    assert tables.deployed_table_count() == bank.n_tables
    assert f32_close(tables.predict_raw(x), raw)
    rating = json.loads(model.tables(x))
    assert rating
    assert model.table_supports(x)
    w = np.ones(len(x), np.float32)
    pruned, _ = model.prune_to_tables(x, y, w, list(range(1500, 2000)), n_folds=3)
    served_raw = pruned.predict_raw(x).astype(np.float64)
    assert np.isfinite(served_raw).all()
    # Pruning drops only what does not help: the pruned tables still track
    # the model at its own scale.
    assert np.abs(served_raw - raw).mean() < 0.2 * np.abs(raw - raw.mean()).mean()


# ---------------------------------------------------------------------------
# _TableModel serving


@pytest.mark.parametrize("objective", ["squared_error", "logistic", "poisson"])
def test_table_model_serves_like_the_boosted_model(testing, fitted, objective):
    model, x, cat_x = fitted[objective, True]
    tables = served(testing, model, x, cat_x)
    raw = tables.predict_raw(x, cat_x=cat_x)
    assert raw.dtype == np.float32 and raw.shape == (len(x),)
    assert f32_close(raw, model.predict_raw(x, cat_x=cat_x))
    assert f32_close(tables.predict(x, cat_x=cat_x), model.predict(x, cat_x=cat_x))
    # Codes into a label table (unseen labels included) bin as the labels do.
    labels = sorted(set(cat_x[0])) + ["never-seen"]
    index = {lab: i for i, lab in enumerate(labels)}
    column = list(cat_x[0])
    column[0] = "never-seen"
    codes = np.array([index[lab] for lab in column], np.uint32)
    assert np.array_equal(tables.predict_raw(x, cat_codes=[(codes, labels)]), tables.predict_raw(x, cat_x=[column]))
    if objective == "logistic":
        proba = tables.predict_proba(x, cat_x=cat_x)
        assert proba.shape == (len(x), 2) and proba.dtype == np.float32
        assert np.array_equal(proba[:, 1], tables.predict(x, cat_x=cat_x))
    else:
        with pytest.raises(TypeError) as info:
            tables.predict_proba(np.zeros((4, 6), np.float32)[:, ::2])
        assert str(info.value) == "predict_proba is only available for logit-link models"


def test_thread_counts_and_persistence_are_bit_identical(testing):
    x, y, exposure = planted("poisson", n=20000, seed=9)
    model = native._Booster(n_trees=20, seed=2, objective="poisson", max_interaction_order=2).fit(x, y, exposure=exposure)
    tables = served(testing, model, x, None)
    base = tables.predict_raw(x)
    for n_jobs in (1, 4):
        assert tables.predict_raw(x, n_jobs=n_jobs).tobytes() == base.tobytes()
        assert tables.predict(x, n_jobs=n_jobs).tobytes() == tables.predict(x).tobytes()
    blob = tables.to_bytes()
    assert isinstance(blob, bytes) and blob[:4] == b"NVTM"
    loaded = native._TableModel.from_bytes(blob)
    assert loaded.predict_raw(x).tobytes() == base.tobytes()
    assert loaded.to_bytes() == blob
    with pytest.raises(TypeError, match="bytes"):
        native._TableModel.from_bytes(bytearray(blob))
    with pytest.raises(native.SerializationError):
        native._TableModel.from_bytes(b"NVTX" + blob[4:])


def test_predictions_equal_the_contribution_sums_bit_for_bit(testing):
    """predict_raw against its own additive pieces, the intercept plus each
    effect summed left to right in float64, on rows that hit every binning
    edge, in both memory layouts, on every pool width."""
    x, y, exposure = planted("poisson", n=3000, seed=4)
    booster = native._Booster(n_trees=30, seed=1, objective="poisson", max_interaction_order=2)
    model = booster.fit(x, y, exposure=exposure)
    tables = served(testing, model, x, None)
    rng = np.random.default_rng(8)
    rows = np.tile(x, (12, 1))[:33000]
    rows += rng.normal(scale=0.05, size=rows.shape).astype(np.float32)
    borders = np.concatenate([g["borders"] for g in json.loads(tables.to_json())["model"]["grids"]]).astype(np.float32)
    up, down = np.nextafter(borders, np.float32(np.inf)), np.nextafter(borders, np.float32(-np.inf))
    specials = np.array([np.nan, -np.inf, np.inf, 0.0, -0.0, 1e30, -1e30, 1e-40, -1e-40], np.float32)
    edges = np.concatenate([specials, borders, up, down])
    picks = rng.random(rows.shape) < 0.2
    rows[picks] = edges[rng.integers(0, len(edges), size=int(picks.sum()))]
    f0, values, _ = tables.effect_contributions(rows)
    expected = np.array([functools.reduce(operator.add, row.tolist(), f0) for row in values]).astype(np.float32)
    for layout in (rows, np.asfortranarray(rows)):
        for n_jobs in (None, 1, 4):
            assert tables.predict_raw(layout, n_jobs=n_jobs).tobytes() == expected.tobytes()
    head = rows[:100]
    assert tables.predict_raw(head).tobytes() == expected[:100].tobytes()
    # A misaligned column-major x is copied before it is read.
    unaligned = np.zeros(rows.size * 4 + 1, np.uint8)[1:].view(np.float32).reshape(rows.shape, order="F")
    unaligned[...] = rows
    assert not unaligned.flags.aligned
    assert tables.predict_raw(unaligned, n_jobs=2).tobytes() == expected.tobytes()
    assert tables.predict(np.asfortranarray(rows), n_jobs=3).tobytes() == tables.predict(rows, n_jobs=1).tobytes()


def test_concurrent_first_calls_match_serial(testing, fitted):
    model, x, cat_x = fitted["poisson", True]
    blob = served(testing, model, x, cat_x).to_bytes()
    expected = native._TableModel.from_bytes(blob).predict_raw(x, cat_x=cat_x)
    fresh = native._TableModel.from_bytes(blob)  # empty serve cache
    results, errors = [None] * 8, []
    barrier = threading.Barrier(len(results))

    def worker(i):
        try:
            barrier.wait()
            for _ in range(5):
                results[i] = fresh.predict_raw(x, cat_x=cat_x, n_jobs=None if i % 2 else 2)
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for r in results:
        assert r.tobytes() == expected.tobytes()


def test_out_and_argument_errors(testing, fitted):
    model, x, _ = fitted["squared_error", False]
    tables = served(testing, model, x, None)
    out = np.zeros(len(x), np.float32)
    assert tables.predict_raw(x, out=out) is out
    assert np.array_equal(out, tables.predict_raw(x))
    short = np.full(len(x) - 1, 7.0, np.float32)
    with pytest.raises(V) as info:
        tables.predict_raw(x, out=short)
    assert str(info.value) == f"shape mismatch: out len {len(x) - 1} != prediction len {len(x)}"
    assert (short == 7.0).all()
    readonly = np.zeros(len(x), np.float32)
    readonly.flags.writeable = False
    with pytest.raises(TypeError) as info:
        tables.predict(x, out=readonly)
    assert str(info.value) == "out must be a writable contiguous float32 array"
    with pytest.raises(TypeError) as info:
        tables.predict(x, out=np.zeros(2 * len(x), np.float32)[::2])
    assert str(info.value) == "out must be a contiguous writable float32 array"
    with pytest.raises(TypeError, match="'out'"):
        tables.predict(x, out=np.zeros(len(x), np.float64))
    with pytest.raises(V) as info:
        tables.predict_raw(x, n_jobs=0)
    assert str(info.value) == "invalid config: n_jobs must be >= 1 when set"
    with pytest.raises(OverflowError):
        tables.predict_raw(x, n_jobs=-1)
    with pytest.raises(ValueError) as info:
        tables.predict_raw(x, cat_x=[], cat_codes=[])
    assert str(info.value) == "pass categorical columns as cat_x or as cat_codes, not both"
    with pytest.raises(V) as info:
        tables.predict_raw(np.ascontiguousarray(x[:, :2]))
    assert str(info.value) == f"shape mismatch: x has 2 columns, tables model has {tables.n_features} features"
    empty = np.zeros((0, x.shape[1]), np.float32)
    assert tables.predict_raw(empty).shape == (0,)
    assert tables.predict(empty).shape == (0,)


def test_labels_serve_alike_however_their_str_objects_come(testing):
    """Each distinct label is read once: rows whose labels are equal texts in
    distinct objects, str subclasses or a tuple, and labels beyond ASCII,
    serve as the codes of the same labels do."""
    x, y, exposure, (column,) = cat_design("poisson")
    column = [f"ç{label}é" if i % 3 else label for i, label in enumerate(column)]
    model = native._Booster(n_trees=15, seed=3, objective="poisson").fit(x, y, exposure=exposure, cat_x=[column])
    tables = served(testing, model, x, [column])

    class Label(str):
        pass

    labels = sorted(set(column))
    codes = np.array([labels.index(label) for label in column], np.uint32)
    expected = tables.predict_raw(x, cat_codes=[(codes, labels)]).tobytes()
    for rows in ([column], [[("" + label + "!")[:-1] for label in column]], [[Label(label) for label in column]],
                 (tuple(column),)):
        assert tables.predict_raw(x, cat_x=rows).tobytes() == expected
        assert tables.predict_raw(x, cat_x=rows, n_jobs=2).tobytes() == expected
    # The labels matter to this model.
    assert tables.predict_raw(x, cat_x=[["never-seen"] * len(column)]).tobytes() != expected


def test_table_model_refuses_categorical_columns_that_do_not_fit(testing, fitted):
    model, x, cat_x = fitted["logistic", True]
    tables = served(testing, model, x, cat_x)
    methods = {
        "predict_raw": tables.predict_raw,
        "predict": tables.predict,
        "predict_proba": tables.predict_proba,
        "effect_contributions": tables.effect_contributions,
        "feature_contributions": tables.feature_contributions,
        "cell_indices": tables.cell_indices,
        "table_cell_indices": tables.table_cell_indices,
        "tables": tables.tables,
    }
    for what, kwargs, exc, text in bad_categorical_cases(x, cat_x[0]):
        for name, method in methods.items():
            with pytest.raises(exc) as info:
                method(**kwargs)
            assert type(info.value) is exc and str(info.value) == text.format(model="tables model"), (what, name)


def test_boosted_model_refuses_categorical_columns_that_do_not_fit(fitted):
    model, x, cat_x = fitted["logistic", True]
    methods = {
        "predict_raw": model.predict_raw,
        "predict": model.predict,
        "predict_proba": model.predict_proba,
        "explain": model.explain,
        "table_supports": model.table_supports,
    }
    for what, kwargs, exc, text in bad_categorical_cases(x, cat_x[0]):
        if "cat_codes" in kwargs:
            continue  # boosted models take labels only
        for name, method in methods.items():
            with pytest.raises(exc) as info:
                method(**kwargs)
            assert type(info.value) is exc and str(info.value) == text.format(model="model"), (what, name)


@pytest.mark.parametrize("method", ["predict_raw", "predict", "effect_contributions"])
def test_a_concurrent_writer_cannot_change_a_result(testing, fitted, method):
    """x is copied before the interpreter lock is released: a thread that
    writes x (and the label list) as soon as it gets the lock during the call
    leaves the result as it was."""
    model, x, cat_x = fitted["poisson", True]
    tables = served(testing, model, x, cat_x)
    reps = 2000
    rows = np.tile(x, (reps, 1))
    column = cat_x[0] * reps
    call = getattr(tables, method)
    expected = call(rows, cat_x=[column], n_jobs=1)
    go = threading.Event()

    def writer():
        go.wait()
        rows[:] = np.nan
        column[:] = ["never-seen"] * len(column)

    thread = threading.Thread(target=writer)
    thread.start()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(30.0)  # the writer runs only once the call lets the lock go
    try:
        go.set()
        got = call(rows, cat_x=[column], n_jobs=1)
    finally:
        sys.setswitchinterval(interval)
        thread.join()
    assert np.isnan(rows).all()  # the writer did run
    if method == "effect_contributions":
        got, expected = got[1], expected[1]
    assert got.tobytes() == expected.tobytes()


def test_attributes(testing, fitted):
    model, x, cat_x = fitted["gamma", True]
    tables = served(testing, model, x, cat_x)
    assert tables.n_features == 3
    assert len(tables.feature_names) == 3
    assert tables.class_labels is None
    assert tables.raw_feature_names() == tables.feature_names
    labels = tables.categorical_labels()
    assert [raw for raw, _ in labels] == [2] and sorted(labels[0][1]) == sorted(set(cat_x[0]))
    census = tables.deployed_census()
    assert census["banks"] == 1
    assert sum(census["tables"].values()) == tables.deployed_table_count()
    assert list(census["tables"]) == sorted(census["tables"])
    assert native._TableModel.__doc__.startswith("Low-level Python tables-only served model")
    with pytest.raises(TypeError):
        native._TableModel()


def test_binning_edges_and_cell_indices(testing, fitted):
    model, x, _ = fitted["squared_error", False]
    tables = served(testing, model, x, None)
    probe = np.repeat(x[:3], 3, axis=0).copy()
    probe[0, 0] = np.nan
    probe[1, 0] = -np.inf
    probe[2, 0] = np.inf
    cells = tables.cell_indices(probe)
    assert cells.shape == (9, tables.n_features)
    assert cells[0, 0] == 0 and cells[1, 0] == 1
    top = tables.cell_indices(np.array([[1e30, 0, 0]], np.float32))[0, 0]
    assert cells[2, 0] == top and top >= 1
    assert tables.cell_indices(np.zeros((0, 5), np.float32)).shape == (0, tables.n_features)
    # Cell indices are non-decreasing along a sorted column.
    grid = np.zeros((200, 3), np.float32)
    grid[:, 1] = np.linspace(-3, 3, 200)
    column = tables.cell_indices(grid)[:, 1]
    assert (np.diff(column.astype(np.int64)) >= 0).all()


def test_table_cell_indices_and_contributions(testing, fitted):
    model, x, cat_x = fitted["poisson", True]
    tables = served(testing, model, x, cat_x)
    f0, values, sets = tables.effect_contributions(x, cat_x=cat_x)
    assert values.shape == (len(x), len(sets)) and values.dtype == np.float64
    raw = tables.predict_raw(x, cat_x=cat_x)
    sums = np.array([functools.reduce(operator.add, row.tolist(), f0) for row in values])  # left to right
    assert np.array_equal(sums.astype(np.float32), raw)
    pairs = tables.table_cell_indices(x, cat_x=cat_x, n_jobs=2)
    assert len(pairs) == tables.deployed_table_count()  # dense tables only here
    cells = tables.cell_indices(x, cat_x=cat_x)
    for (ids, coords), s in zip(pairs, sets):
        assert ids == s and coords.shape == (len(x), len(ids)) and coords.dtype == np.uint32
        # No table is banded here, so its coordinates are the merged cells.
        assert np.array_equal(coords, cells[:, ids])
    empty = tables.table_cell_indices(np.zeros((0, 2), np.float32), cat_x=[[]])
    assert [c.shape for _, c in empty] == [(0, len(ids)) for ids, _ in pairs]


def test_serving_refuses_a_forked_child(fresh):
    out = fresh(
        """
        import json
        import numpy as np
        import norva._norva as native, _norva_testing as t
        from conftest import bad_categorical_cases, planted
        from forking import in_child

        x, y, _ = planted(None, n=200)
        model = native._Booster(n_trees=5, seed=1, max_interaction_order=2).fit(x, y)
        tables = native._TableModel.from_bytes(t.tables_document(model, x, None, None))
        calls = [
            lambda: tables.predict_raw(x),
            lambda: tables.predict(x, n_jobs=2),
            lambda: tables.table_cell_indices(x),
            lambda: tables.effect_contributions(x),
            lambda: tables.predict_raw(x, n_jobs=0),
        ]
        print(json.dumps([in_child(call) for call in calls]))
        """
    )
    fork = (
        "NorvaValueError: invalid input: native worker state was inherited through fork; use multiprocessing's "
        "spawn or forkserver start method"
    )
    assert out == [fork] * 4 + ["NorvaValueError: invalid config: n_jobs must be >= 1 when set"]
