"""The report functions: cell sums, cell quantiles and ranking, against NumPy."""

import inspect

import numpy as np
import pytest

import norva._norva as native

V = native.NorvaValueError
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


def cell_data(n_rows=300, n_cells=(3, 1, 7), seed=0):
    rng = np.random.default_rng(seed)
    cells = np.stack([rng.integers(0, n, size=n_rows) for n in n_cells], axis=1).astype(np.uint32)
    cells = np.ascontiguousarray(cells)
    per_row = {k: rng.normal(size=n_rows) for k in ("y", "pred", "exposure", "variance")}
    per_row["weight"] = rng.uniform(0.0, 2.0, size=n_rows)
    return cells, list(n_cells), per_row


def result_buffer_of(a):
    """The object whose buffer a result array wraps (through any views)."""
    while isinstance(a, np.ndarray) and a.base is not None:
        a = a.base
    return a


def assert_not_copied(a):
    assert not a.flags.owndata
    assert type(result_buffer_of(a)).__name__ == "_ResultBuffer"


# --------------------------------------------------------------------------
# Signatures


@pytest.mark.parametrize(
    "fn, text",
    [
        (native._report_cell_sums, "(cells, n_cells, y, pred, weight, exposure, variance=None)"),
        (native._report_cell_quantiles, "(cells, n_cells, values, weight, qs)"),
        (native._report_ranking, "(rate, y_rate, mass, bands=10, points=101, variance=None)"),
    ],
)
def test_signatures(fn, text):
    assert str(inspect.signature(fn)) == text
    assert fn.__module__ == "norva._norva"
    assert fn.__name__ in native.__all__


# --------------------------------------------------------------------------
# Cell sums


@pytest.mark.parametrize("with_variance", [True, False])
def test_cell_sums_match_bincount(with_variance):
    cells, n_cells, d = cell_data()
    variance = d["variance"] if with_variance else None
    out = native._report_cell_sums(cells, n_cells, d["y"], d["pred"], d["weight"], d["exposure"], variance)
    assert isinstance(out, list) and len(out) == len(n_cells)
    w = d["weight"]
    for j, (n, record) in enumerate(zip(n_cells, out)):
        assert isinstance(record, tuple) and len(record) == 5
        actual, expected, mass, rows, var = record
        col = cells[:, j]
        np.testing.assert_allclose(actual, np.bincount(col, weights=d["y"] * w, minlength=n), rtol=1e-12)
        np.testing.assert_allclose(expected, np.bincount(col, weights=d["pred"] * w, minlength=n), rtol=1e-12)
        np.testing.assert_allclose(mass, np.bincount(col, weights=d["exposure"] * w, minlength=n), rtol=1e-12)
        assert rows.dtype == np.uint64
        np.testing.assert_array_equal(rows, np.bincount(col, minlength=n))
        want_var = np.bincount(col, weights=w * d["variance"], minlength=n) if with_variance else np.zeros(n)
        np.testing.assert_allclose(var, want_var, rtol=1e-12)
        for a in record:
            assert a.shape == (n,)
            assert_not_copied(a)


def test_cell_sums_of_no_rows():
    cells = np.zeros((0, 2), dtype=np.uint32)
    e = np.zeros(0)
    out = native._report_cell_sums(cells, [2, 4], e, e, e, e)
    assert [len(r[0]) for r in out] == [2, 4]
    for record in out:
        for a in record:
            assert not a.any()


# --------------------------------------------------------------------------
# Cell quantiles


def test_cell_quantiles_match_numpy_inverted_cdf():
    cells, n_cells, d = cell_data(n_rows=400, n_cells=(4, 1, 9), seed=1)
    rng = np.random.default_rng(2)
    # Few distinct values so that ties meet; weights on a coarse grid so that
    # q * total and the cumulative shares compare without rounding.
    values = rng.integers(-3, 4, size=cells.shape).astype(np.float64)
    weight = rng.integers(0, 4, size=cells.shape[0]).astype(np.float64)
    weight[::17] = np.nan
    values[::13, 0] = np.inf
    qs = [0.0, 0.25, 0.5, 0.75, 1.0]
    out = native._report_cell_quantiles(cells, n_cells, values, weight, qs)
    assert len(out) == len(n_cells)
    for j, (n, (w_out, mean, quant)) in enumerate(zip(n_cells, out)):
        assert w_out.shape == (n,) and mean.shape == (n,) and quant.shape == (n, len(qs))
        for a in (w_out, mean, quant):
            assert a.dtype == np.float64
            assert_not_copied(a)
        for k in range(n):
            keep = (cells[:, j] == k) & np.isfinite(weight) & (weight > 0) & np.isfinite(values[:, j])
            x, w = values[keep, j], weight[keep]
            if not keep.any():
                assert w_out[k] == 0 and np.isnan(mean[k]) and np.isnan(quant[k]).all()
                continue
            assert w_out[k] == w.sum()
            np.testing.assert_allclose(mean[k], np.average(x, weights=w), rtol=1e-12)
            want = np.quantile(x, qs, method="inverted_cdf", weights=w)
            np.testing.assert_array_equal(quant[k], want)


def test_cell_quantiles_worked_example_and_empty_levels():
    cells = np.zeros((3, 1), dtype=np.uint32)
    values = np.array([[3.0], [1.0], [2.0]])
    [(w, mean, q)] = native._report_cell_quantiles(cells, [1], values, np.ones(3), [0.5])
    assert (w[0], mean[0], q[0, 0]) == (3.0, 2.0, 2.0)
    [(_, _, q)] = native._report_cell_quantiles(cells, [1], values, np.array([1.0, 2.0, 1.0]), [0.5])
    assert q[0, 0] == 1.0
    [(_, _, q)] = native._report_cell_quantiles(cells, [2], values, np.ones(3), [])
    assert q.shape == (2, 0)


# --------------------------------------------------------------------------
# Ranking


def numpy_ranking(rate, y, mass, bands, points):
    """Groups by distinct rate, Lorenz curve from the highest rate down,
    Gini as twice the area less one, bands by the midpoint of each group's
    mass. The data must hold no -0.0 beside 0.0."""
    keep = np.isfinite(rate) & np.isfinite(y) & np.isfinite(mass) & (mass > 0)
    rate, y, mass = rate[keep], y[keep], mass[keep]

    def gini_curve(key):
        levels, inverse = np.unique(key, return_inverse=True)
        m = np.bincount(inverse, weights=mass)
        pos = np.bincount(inverse, weights=np.maximum(y, 0) * mass)
        if m.sum() <= 0 or pos.sum() <= 0:
            return 0.0, None
        xs = np.concatenate([[0.0], np.cumsum(m[::-1]) / m.sum()])
        ys = np.concatenate([[0.0], np.cumsum(pos[::-1]) / pos.sum()])
        return 2 * np.trapezoid(ys, xs) - 1, (xs, ys)

    gini, curve = gini_curve(rate)
    gini_perfect, _ = gini_curve(y)
    lorenz = [] if curve is None or points == 0 else np.interp(np.linspace(0, 1, points), *curve)
    levels, inverse = np.unique(rate, return_inverse=True)
    m = np.bincount(inverse, weights=mass, minlength=len(levels))
    mid = (np.cumsum(m) - m / 2) / m.sum()
    band = np.minimum((mid * bands).astype(np.int64), max(bands - 1, 0))
    lift = []
    for b in np.unique(band):
        g = band == b
        rows = np.isin(inverse, np.flatnonzero(g))
        lift.append(
            (
                int(rows.sum()),
                mass[rows].sum(),
                (mass * y)[rows].sum(),
                (mass * rate)[rows].sum(),
                levels[g].min(),
                levels[g].max(),
                0.0,
            )
        )
    return keep.sum(), gini, gini_perfect, lift, lorenz


@pytest.mark.parametrize("bands, points", [(10, 101), (3, 7), (1, 0), (25, 2)])
def test_ranking_matches_numpy(bands, points):
    rng = np.random.default_rng(bands + points)
    n = 500
    rate = np.round(rng.gamma(2.0, 0.5, size=n), 1)  # ties between rows
    y = rng.poisson(rate) - 0.5 * (rng.random(n) < 0.1)
    mass = rng.uniform(0.0, 2.0, size=n)
    mass[::31] = 0.0
    rate[::37] = np.nan
    out = native._report_ranking(rate, y, mass, bands, points)
    assert list(out) == ["rows", "gini", "gini_perfect", "lift", "lorenz"]
    rows, gini, gini_perfect, lift, lorenz = numpy_ranking(rate, y, mass, bands, points)
    assert out["rows"] == rows
    assert out["gini"] == pytest.approx(gini, rel=1e-12)
    assert out["gini_perfect"] == pytest.approx(gini_perfect, rel=1e-12)
    assert 0 < out["gini"] < out["gini_perfect"]
    np.testing.assert_allclose(out["lorenz"], lorenz, rtol=1e-12, atol=1e-15)
    assert len(out["lift"]) == len(lift)
    for got, want in zip(out["lift"], lift):
        assert isinstance(got[0], int) and got[0] == want[0]
        np.testing.assert_allclose(got[1:], want[1:], rtol=1e-12)


def test_ranking_defaults_variance_and_edges():
    rate = np.array([0.5, 1.0, 2.0, 4.0])
    y = np.array([0.0, 1.0, 3.0, 4.0])
    mass = np.ones(4)
    out = native._report_ranking(rate, y, mass)
    assert len(out["lorenz"]) == 101 and out["lorenz"][0] == 0.0 and out["lorenz"][-1] == 1.0
    assert len(out["lift"]) == 4
    assert out["gini"] == out["gini_perfect"]  # a perfect ranking
    with_var = native._report_ranking(rate, y, mass, bands=1, points=0, variance=np.full(4, 0.25))
    assert with_var["lorenz"] == []
    assert with_var["lift"] == [(4, 4.0, 8.0, 7.5, 0.5, 4.0, 1.0)]
    # No rows left: zeros and empty lists.
    empty = native._report_ranking(np.array([np.nan]), np.ones(1), np.ones(1))
    assert empty == {"rows": 0, "gini": 0.0, "gini_perfect": 0.0, "lift": [], "lorenz": []}


# --------------------------------------------------------------------------
# Errors


def test_errors():
    cells, n_cells, d = cell_data(n_rows=6, n_cells=(2, 3))
    y, w = d["y"], d["weight"]
    values = np.zeros(cells.shape)
    cases = [
        (ValueError, "cells must have one column per entry of n_cells",
         lambda: native._report_cell_sums(cells, [2], y, y, w, y)),
        (ValueError, "cells must be a C-contiguous uint32 array",
         lambda: native._report_cell_sums(np.asfortranarray(cells), n_cells, y, y, w, y)),
        (ValueError, f"pred must be contiguous float64: {NOT_CONTIGUOUS}",
         lambda: native._report_cell_sums(cells, n_cells, y, np.zeros(12)[::2], w, y)),
        (ValueError, f"variance must be contiguous float64: {NOT_CONTIGUOUS}",
         lambda: native._report_cell_sums(cells, n_cells, y, y, w, y, np.zeros(12)[::2])),
        (V, "shape mismatch: cell_sums: 12 cell indices for 5 rows x 2 features, and per-row arrays of 6/6/6/5 values",
         lambda: native._report_cell_sums(cells, n_cells, y[:5], y, w, y)),
        (V, "invalid input: cell 1 of feature 0 is outside its 1-cell grid",
         lambda: native._report_cell_sums(np.ones((1, 1), dtype=np.uint32), [1], y[:1], y[:1], w[:1], y[:1])),
        (ValueError, "cells and values must both be (n_rows, len(n_cells)) arrays",
         lambda: native._report_cell_quantiles(cells, n_cells, values[:5], w, [0.5])),
        (ValueError, "cells and values must both be (n_rows, len(n_cells)) arrays",
         lambda: native._report_cell_quantiles(cells, [2], values, w, [0.5])),
        (ValueError, "values must be a C-contiguous float64 array",
         lambda: native._report_cell_quantiles(cells, n_cells, np.asfortranarray(values), w, [0.5])),
        (ValueError, f"weight must be contiguous float64: {NOT_CONTIGUOUS}",
         lambda: native._report_cell_quantiles(cells, n_cells, values, np.zeros(12)[::2], [0.5])),
        (V, "shape mismatch: cell_quantiles: 12 cell indices and 12 values for 5 rows x 2 features",
         lambda: native._report_cell_quantiles(cells, n_cells, values, w[:5], [0.5])),
        (V, "invalid input: cell_quantiles: quantile 1.5 is outside [0, 1]",
         lambda: native._report_cell_quantiles(cells, n_cells, values, w, [0.5, 1.5])),
        (V, "invalid input: cell_quantiles: quantile NaN is outside [0, 1]",
         lambda: native._report_cell_quantiles(cells, n_cells, values, w, [float("nan")])),
        (V, "shape mismatch: ranking: 6 rates, 6 actual rates, 5 masses, 6 variances",
         lambda: native._report_ranking(y, y, w[:5])),
        (V, "shape mismatch: ranking: 6 rates, 6 actual rates, 6 masses, 5 variances",
         lambda: native._report_ranking(y, y, w, variance=w[:5])),
    ]
    for cls, text, call in cases:
        with pytest.raises(cls) as info:
            call()
        assert type(info.value) is cls
        assert str(info.value) == text


CELLS_TEXT = "invalid input: {}: n_cells[1] = {} is above 65535, the most merged cells of a raw feature"
POINTS_TEXT = "invalid input: ranking: points = {} is above 1000000, the most Lorenz samples"


@pytest.mark.parametrize(
    "call, text",
    [
        # 4e9 and 2e9 cells would ask for tens of gigabytes per list, 1e10
        # Lorenz samples for 80 GB and 2e8 for 1.6 GB.
        *[(lambda y, big=big: native._report_cell_sums(np.zeros((1, 2), dtype=np.uint32), [3, big], y, y, y, y),
           CELLS_TEXT.format("cell_sums", big)) for big in (4_000_000_000, 2_000_000_000, 65536)],
        *[(lambda y, big=big: native._report_cell_quantiles(
            np.zeros((1, 2), dtype=np.uint32), [3, big], np.zeros((1, 2)), y, [0.5]),
           CELLS_TEXT.format("cell_quantiles", big)) for big in (4_000_000_000, 2_000_000_000, 65536)],
        *[(lambda y, big=big: native._report_ranking(y, y, y, points=big), POINTS_TEXT.format(big))
          for big in (10**10, 2 * 10**8, 1_000_001)],
    ],
)
def test_sizes_above_their_cap_are_refused_before_allocating(call, text):
    with pytest.raises(V) as info:
        call(np.ones(1))
    assert type(info.value) is V
    assert str(info.value) == text


def test_sizes_at_their_cap_are_served():
    # 65535 cells, the most a merged grid holds, stay valid even with no row
    # reaching them; a million Lorenz samples are served in full.
    y = np.zeros(1)
    one_row = np.zeros((1, 1), dtype=np.uint32)
    sums = native._report_cell_sums(np.zeros((0, 1), dtype=np.uint32), [65535], y[:0], y[:0], y[:0], y[:0])
    assert sums[0][3].shape == (65535,) and not sums[0][3].any()
    weight, _, quantiles = native._report_cell_quantiles(one_row, [65535], np.zeros((1, 1)), np.ones(1), [0.5])[0]
    assert weight.shape == (65535,) and quantiles.shape == (65535, 1)
    rate = np.array([0.5, 2.0, 1.0])
    lorenz = native._report_ranking(rate, rate, rate, points=1_000_000)["lorenz"]
    assert len(lorenz) == 1_000_000 and lorenz[0] == 0.0 and lorenz[-1] == 1.0


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda c, y: native._report_cell_sums(c.astype(np.int64), [2, 3], y, y, y, y), "cells"),
        (lambda c, y: native._report_cell_sums(c, [2, 3], y.astype(np.float32), y, y, y), "y"),
        (lambda c, y: native._report_cell_sums(c, "ab", y, y, y, y), "n_cells"),
        (lambda c, y: native._report_cell_quantiles(c, [2, 3], np.zeros(c.shape).tolist(), y, [0.5]), "values"),
        (lambda c, y: native._report_cell_quantiles(c, [2, 3], memoryview(np.zeros(c.shape)), y, [0.5]), "values"),
        (lambda c, y: native._report_cell_quantiles(c, [2, 3], np.zeros(c.shape), y, ["a"]), "qs"),
        (lambda c, y: native._report_ranking(y, y, y[:, None]), "mass"),
        (lambda c, y: native._report_ranking(y, y, y, bands=1.5), "bands"),
    ],
)
def test_conversion_errors_name_the_argument(call, name):
    cells, _, d = cell_data(n_rows=6, n_cells=(2, 3))
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        call(cells, d["y"])


def test_negative_counts_are_refused():
    y = np.ones(3)
    with pytest.raises(OverflowError, match="argument 'points'"):
        native._report_ranking(y, y, y, points=-1)
    with pytest.raises(OverflowError, match="argument 'n_cells'"):
        native._report_cell_sums(np.zeros((3, 1), dtype=np.uint32), [-1], y, y, y, y)


FORK = ("NorvaValueError: invalid input: native worker state was inherited through fork; use multiprocessing's "
        "spawn or forkserver start method")


def test_reports_refuse_in_a_forked_child(fresh):
    out = fresh("""
import json
import numpy as np
import norva._norva as native
from forking import in_child
y = np.ones(4)
cells = np.zeros((4, 1), dtype=np.uint32)
native._report_ranking(y, y, y)
print(json.dumps([
    in_child(lambda: native._report_ranking(y, y, y)),
    in_child(lambda: native._report_cell_sums(cells, [1], y, y, y, y)),
    in_child(lambda: native._report_cell_quantiles(cells, [1], y[:, None].copy(), y, [0.5])),
]))
""")
    assert out == [FORK, FORK, FORK]
