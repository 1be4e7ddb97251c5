"""`_Model.prune_to_tables`, `table_variances`, `apply_keepset` and `apply_keepset_budgeted` on tiny data."""

import json

import numpy as np
import pytest

import norva._norva as native
from conftest import planted

V = native.NorvaValueError


@pytest.fixture(scope="module")
def fitted():
    out = {}
    for objective in ("squared_error", "poisson", "logistic"):
        x, y, exposure = planted(objective, n=400, seed=5)
        booster = native._Booster(n_trees=12, seed=4, objective=objective, max_interaction_order=2)
        model = booster.fit(x, y, exposure=exposure)
        out[objective] = (model, x, y, exposure)
    return out


def sel(n):
    return list(range(0, n, 3))


def f32_close(a, b):
    a = np.asarray(a, np.float64)
    b = np.asarray(b, np.float64)
    return np.allclose(a, b, rtol=2e-6, atol=2e-6 * max(1.0, float(np.abs(b).max(initial=0.0))))


def test_signatures_and_docs():
    assert native._Model.prune_to_tables.__text_signature__ == (
        "($self, x, y, weight, sel_rows, ref_measure=None, laplace=1.0, measure_floor=0.001, se_rule=1.0, "
        "lambda_boxes=0.0, n_folds=5, reanchor=True, exposure=None, cat_x=None)"
    )
    assert native._Model.table_variances.__text_signature__ == (
        "($self, x, weight, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, exposure=None, "
        "n_jobs=None)"
    )
    assert native._Model.apply_keepset.__text_signature__ == (
        "($self, x, y, weight, keep, ref_measure=None, laplace=1.0, measure_floor=0.001, reanchor=True, "
        "rebalance=False, n_jobs=None, exposure=None, cat_x=None)"
    )
    assert native._Model.apply_keepset_budgeted.__text_signature__ == (
        "($self, x, y, weight, keep, box_budget, box_rank=None, ref_measure=None, laplace=1.0, measure_floor=0.001, "
        "reanchor=True, rebalance=False, n_jobs=None, exposure=None, cat_x=None, table_budget=0, table_min_arity=3)"
    )
    assert "`sel_rows` index the rows this model did not train on" in native._Model.prune_to_tables.__doc__
    assert native._Model.table_variances.__doc__.endswith("the ranked-path selector's ranking.")
    names = [n for n in vars(native._Model) if not n.startswith("__")]
    order = ["explain", "table_variances", "table_supports", "to_json", "to_bytes", "prune_to_tables",
             "apply_keepset", "apply_keepset_budgeted"]
    assert [n for n in names if n in order] == order


@pytest.mark.parametrize("objective", ["squared_error", "poisson", "logistic"])
def test_prune_to_tables_returns_a_table_model_and_its_report(fitted, objective):
    model, x, y, exposure = fitted[objective]
    w = np.ones(len(x), np.float32)
    tables, report = model.prune_to_tables(x, y, w, sel(len(x)), exposure=exposure, n_folds=3)
    assert isinstance(tables, native._TableModel)
    assert report.startswith('{"kept":')
    rep = json.loads(report)
    assert list(rep) == ["kept", "dropped", "effective_order", "path", "table_scores", "delta_vs_full"]
    assert rep["path"][0]["dropped"] is None
    counts = [p["n_tables"] for p in rep["path"]]
    assert counts == list(range(counts[0], counts[0] - len(counts), -1))
    assert sorted(map(tuple, rep["kept"] + rep["dropped"])) == sorted(tuple(s["u"]) for s in rep["table_scores"])
    assert all(len(u) > 1 for u in rep["dropped"])  # main effects are sticky here
    assert tables.deployed_supports() == sorted(rep["kept"])
    raw = tables.predict_raw(x)
    assert raw.shape == (len(x),) and np.isfinite(raw).all()


def test_prune_to_tables_argument_errors(fitted):
    model, x, y, exposure = fitted["poisson"]
    w = np.ones(len(x), np.float32)
    with pytest.raises(V, match="non-empty held-out selection set"):
        model.prune_to_tables(x, y, w, [])
    with pytest.raises(V, match=f"prune selection row {len(x)} out of column range"):
        model.prune_to_tables(x, y, w, [0, len(x)])
    with pytest.raises(TypeError, match="sel_rows"):
        model.prune_to_tables(x, y, w, "012")
    with pytest.raises(TypeError, match="y"):
        model.prune_to_tables(x, y.astype(np.float64), w, [1])
    with pytest.raises(ValueError, match="y must be contiguous: The given array is not contiguous or is misaligned."):
        model.prune_to_tables(x, np.repeat(y, 2)[::2], w, [1])
    bad = exposure.copy()
    bad[7] = 0.0
    with pytest.raises(V, match=r"exposure\[7\] must be finite and > 0, got 0"):
        model.prune_to_tables(x, y, w, [1], exposure=bad)
    with pytest.raises(V, match="unknown reference measure `nope`"):
        model.prune_to_tables(x, y, w, [1], ref_measure="nope")


def test_every_support_without_reanchor_reproduces_the_model(fitted):
    for objective in ("squared_error", "logistic"):
        model, x, y, _ = fitted[objective]
        w = np.ones(len(x), np.float32)
        keep = model.table_supports(x)
        tables = model.apply_keepset(x, y, w, keep, reanchor=False)
        assert f32_close(tables.predict_raw(x), model.predict_raw(x))


def test_table_variances_equal_the_explanations(fitted):
    model, x, y, exposure = fitted["poisson"]
    w = np.ones(len(x), np.float32)
    pairs = model.table_variances(x, w)
    supports = [u for u, _ in pairs]
    assert supports == sorted(supports) == model.table_supports(x)
    total = sum(v for _, v in pairs)
    shares = dict((tuple(u), s) for u, s in model.explain(x).sobol())
    for u, v in pairs:
        assert abs(v / total - shares[tuple(u)]) < 1e-9
    # The product measure ignores weight and exposure; the pool size changes nothing.
    assert model.table_variances(x, 2 * w, exposure=exposure, n_jobs=2) == pairs
    assert model.table_variances(x, w, ref_measure="exposure", exposure=exposure) != pairs
    with pytest.raises(V, match="n_jobs must be >= 1 when set"):
        model.table_variances(x, w, n_jobs=0)
    with pytest.raises(V, match="Joint reference measure is a v1.5 fork"):
        model.table_variances(x, w, ref_measure="joint")


def test_keepset_methods_agree_and_are_identical_for_any_n_jobs(fitted):
    model, x, y, exposure = fitted["poisson"]
    w = np.ones(len(x), np.float32)
    keep = model.table_supports(x)[:3] + [[3, 1, 1], [], [99]]
    plain = model.apply_keepset(x, y, w, keep, exposure=exposure)
    ones = model.apply_keepset(x, y, w, keep, exposure=exposure, n_jobs=1)
    many = model.apply_keepset(x, y, w, keep, exposure=exposure, n_jobs=3)
    t, box, table, rebalance = model.apply_keepset_budgeted(x, y, w, keep, 0, exposure=exposure, box_rank=[([0], 1.0)])
    ref = plain.predict_raw(x)
    for other in (ones, many, t):
        assert np.array_equal(other.predict_raw(x), ref)
    assert rebalance is None
    assert json.loads(box)["engaged"] is False and list(json.loads(box))[0] == "max_boxes"
    assert json.loads(table)["engaged"] is False and json.loads(table)["min_arity"] == 3
    _, _, table1, _ = model.apply_keepset_budgeted(x, y, w, keep, 0, table_min_arity=0)
    assert json.loads(table1)["min_arity"] == 1
    _, _, table2, rb = model.apply_keepset_budgeted(x, y, w, keep, 0, table_budget=1, table_min_arity=1, rebalance=True)
    assert json.loads(table2)["engaged"] is True
    assert list(json.loads(rb)) == ["adopted", "step", "supports", "excluded", "holdout_rows",
                                    "holdout_deviance_before", "holdout_deviance_after"]


def test_keepset_argument_errors(fitted):
    model, x, y, exposure = fitted["poisson"]
    w = np.ones(len(x), np.float32)
    keep = [[0]]
    with pytest.raises(V, match="n_jobs must be >= 1 when set"):
        model.apply_keepset(x, y, w, keep, n_jobs=0)
    with pytest.raises(OverflowError):
        model.apply_keepset(x, y, w, keep, n_jobs=-1)
    with pytest.raises(TypeError, match="keep"):
        model.apply_keepset(x, y, w, "01")
    with pytest.raises(V, match=r"exposure\[2\] must be finite and > 0, got -1"):
        bad = exposure.copy()
        bad[2] = -1.0
        model.apply_keepset(x, y, w, keep, exposure=bad)
    with pytest.raises(TypeError, match="box_rank"):
        model.apply_keepset_budgeted(x, y, w, keep, 1, box_rank="abc")
    with pytest.raises(TypeError, match="box_rank"):
        model.apply_keepset_budgeted(x, y, w, keep, 1, box_rank=[([0],)])
    with pytest.raises(TypeError, match="table_budget"):
        model.apply_keepset_budgeted(x, y, w, keep, 1, table_budget=None)
    with pytest.raises(OverflowError):
        model.apply_keepset_budgeted(x, y, w, keep, 1, table_min_arity=256)


def at(a, row, value):
    a = a.copy()
    a[row] = value
    return a


# (objective, what replaces y, weight, exposure, extra arguments, the error or None).
# The selection rows are 0, 3, 6, ...: rows 200 and 202 lie outside it, 210 inside.
PRUNE_ROWS = [
    ("poisson", lambda y, w, e: (y[:10], w, e), {}, "shape mismatch: y len 10 != n_rows 400"),
    ("poisson", lambda y, w, e: (y, np.ones(401, np.float32), e), {}, "shape mismatch: weight len 401 != n_rows 400"),
    ("poisson", lambda y, w, e: (y, w, e[:-1]), {}, "shape mismatch: exposure len 399 != n_rows 400"),
    # Re-anchoring reads every row: a NaN outside the selection would silently make the shift 0.
    ("poisson", lambda y, w, e: (y, at(w, 200, np.nan), e), {},
     "invalid input: poisson weight[200] must be finite and >= 0, got NaN"),
    ("poisson", lambda y, w, e: (at(y, 202, np.inf), w, e), {}, "invalid input: poisson y[202] must be finite, got inf"),
    ("logistic", lambda y, w, e: (y, at(w, 200, -1.0), e), {},
     "invalid input: logistic weight[200] must be finite and >= 0, got -1"),
    # Rows inside a fold are named by their design row, not their place in the fold.
    ("poisson", lambda y, w, e: (at(y, 210, -1.0), w, e), {"reanchor": False},
     "invalid input: poisson: y[210] must be >= 0, got -1"),
    ("squared_error", lambda y, w, e: (at(y, 210, np.nan), w, e), {},
     "invalid input: squared-error y[210] must be finite, got NaN"),
    # Without a re-anchoring pass only the selection rows are read.
    ("squared_error", lambda y, w, e: (y, at(w, 200, np.nan), e), {}, None),
    ("poisson", lambda y, w, e: (y, at(w, 200, np.nan), e), {"reanchor": False}, None),
]


@pytest.mark.parametrize("objective, bad, kwargs, error", PRUNE_ROWS)
def test_prune_to_tables_checks_the_rows_it_reads(fitted, objective, bad, kwargs, error):
    model, x, y, exposure = fitted[objective]
    y, w, exposure = bad(y, np.ones(len(x), np.float32), exposure)
    call = lambda: model.prune_to_tables(x, y, w, sel(len(x)), exposure=exposure, n_folds=3, **kwargs)
    if error is None:
        call()
    else:
        with pytest.raises(V) as info:
            call()
        assert str(info.value) == error


# The same for the keep-set application, whose identity-link call reads neither y nor weight.
KEEPSET_ROWS = [
    ("squared_error", lambda y, w, e: (y[:5], w, e), {}, "shape mismatch: y len 5 != n_rows 400"),
    ("squared_error", lambda y, w, e: (y, w[:-1], e), {}, "shape mismatch: weight len 399 != n_rows 400"),
    ("poisson", lambda y, w, e: (y, w, np.ones(401, np.float32)), {}, "shape mismatch: exposure len 401 != n_rows 400"),
    ("poisson", lambda y, w, e: (y, at(w, 200, np.nan), e), {},
     "invalid input: poisson weight[200] must be finite and >= 0, got NaN"),
    ("logistic", lambda y, w, e: (at(y, 17, 2.0), w, e), {}, "invalid input: logistic: y[17] must be in [0, 1], got 2"),
    ("squared_error", lambda y, w, e: (at(y, 5, np.nan), w, e), {"rebalance": True},
     "invalid input: squared-error y[5] must be finite, got NaN"),
    ("squared_error", lambda y, w, e: (at(y, 5, np.nan), at(w, 6, -1.0), e), {}, None),
    ("poisson", lambda y, w, e: (y, at(w, 200, np.nan), e), {"reanchor": False}, None),
]


@pytest.mark.parametrize("objective, bad, kwargs, error", KEEPSET_ROWS)
def test_apply_keepset_checks_the_rows_it_reads(fitted, objective, bad, kwargs, error):
    model, x, y, exposure = fitted[objective]
    y, w, exposure = bad(y, np.ones(len(x), np.float32), exposure)
    keep = model.table_supports(x)
    call = lambda: model.apply_keepset(x, y, w, keep, exposure=exposure, **kwargs)
    if error is None:
        call()
    else:
        with pytest.raises(V) as info:
            call()
        assert str(info.value) == error
