import numpy as np
import pytest

import norva

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


def misaligned(shape, order):
    """A float32 array whose data starts one byte past an aligned address."""
    n = int(np.prod(shape))
    raw = np.zeros(4 * n + 1, dtype=np.uint8)
    arr = np.frombuffer(raw, dtype=np.float32, count=n, offset=1).reshape(shape, order=order)
    assert not arr.flags.aligned and arr.flags.writeable
    return arr


@pytest.fixture
def x():
    return np.random.default_rng(7).normal(size=(9, 3)).astype(np.float32)


def columns_of(testing, x):
    return testing.copy_fit_inputs(x, np.zeros(x.shape[0], dtype=np.float32))[0]


def test_f_and_c_order_give_the_same_columns(testing, x):
    c_cols = columns_of(testing, np.ascontiguousarray(x))
    f_cols = columns_of(testing, np.asfortranarray(x))
    assert len(c_cols) == len(f_cols) == 3
    for j in range(3):
        assert c_cols[j].dtype == np.float32
        np.testing.assert_array_equal(c_cols[j], x[:, j])
        np.testing.assert_array_equal(f_cols[j], x[:, j])


def test_misaligned_column_major_x_is_copied(testing, x):
    m = misaligned(x.shape, "F")
    m[...] = x
    for j, col in enumerate(columns_of(testing, m)):
        np.testing.assert_array_equal(col, x[:, j])


@pytest.mark.parametrize(
    "make",
    [lambda x: x[::2], lambda x: x[:, ::2], lambda x: x.T[::-1], lambda x: misaligned(x.shape, "C")],
    ids=["row-step", "column-step", "reversed", "misaligned-row-major"],
)
def test_x_that_is_not_one_block_is_refused(testing, x, make):
    with pytest.raises(TypeError) as info:
        columns_of(testing, make(x))
    assert str(info.value) == "x must be a C- or F-contiguous numpy.ndarray with dtype float32"


@pytest.mark.parametrize("order", ["C", "F"])
def test_empty_shapes(testing, order):
    assert columns_of(testing, np.zeros((5, 0), dtype=np.float32, order=order)) == []
    cols = columns_of(testing, np.zeros((0, 4), dtype=np.float32, order=order))
    assert [c.shape for c in cols] == [(0,)] * 4


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"x": np.zeros((3, 2))}, "argument 'x': expected a 2-dimensional array of float32, got format 'd' with 2 dimension(s)"),
        ({"x": np.zeros(3, dtype=np.float32)}, "argument 'x': expected a 2-dimensional array of float32, got format 'f' with 1 dimension(s)"),
        ({"y": np.zeros(3)}, "argument 'y': expected a 1-dimensional array of float32, got format 'd' with 1 dimension(s)"),
        ({"y": [0.0, 1.0, 2.0]}, "argument 'y': expected a 1-dimensional array of float32, got list"),
        ({"weight": np.zeros((3, 1), dtype=np.float32)}, "argument 'weight': expected a 1-dimensional array of float32, got format 'f' with 2 dimension(s)"),
        ({"exposure": np.zeros(3, dtype=">f4")}, "argument 'exposure': expected a 1-dimensional array of float32, got format '>f' with 1 dimension(s)"),
        ({"bag_groups": np.zeros(3, dtype=np.int64)}, "argument 'bag_groups': expected a 1-dimensional array of uint32, got format 'l' with 1 dimension(s)"),
    ],
)
def test_dtype_and_dimension_errors_name_the_argument(testing, kwargs, text):
    args = {"x": np.zeros((3, 2), dtype=np.float32), "y": np.zeros(3, dtype=np.float32)} | kwargs
    with pytest.raises(TypeError) as info:
        testing.copy_fit_inputs(**args)
    assert str(info.value) == text


def test_one_dimensional_copies(testing):
    x = np.zeros((4, 1), dtype=np.float32)
    y = np.arange(4, dtype=np.float32)
    w = np.arange(8, dtype=np.float32)
    groups = np.arange(8, dtype=np.uint32)
    _, y_out, w_out, e_out, g_out = testing.copy_fit_inputs(x, y, w[:4], None, groups[4:])
    np.testing.assert_array_equal(y_out, y)
    np.testing.assert_array_equal(w_out, w[:4])
    assert e_out is None
    assert g_out.dtype == np.uint32
    np.testing.assert_array_equal(g_out, [4, 5, 6, 7])
    # Results own their memory through the buffer they were made from.
    assert y_out.flags.writeable and not np.shares_memory(y_out, y)


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"weight": np.zeros(8, dtype=np.float32)[::2]},
         "weight must be a C-contiguous numpy.ndarray with dtype float32"),
        ({"y": np.zeros(8, dtype=np.float32)[::2]}, "y must be a C-contiguous numpy.ndarray with dtype float32"),
        ({"bag_groups": np.zeros(8, dtype=np.uint32)[::2]}, f"bag_groups must be contiguous uint32: {NOT_CONTIGUOUS}"),
    ],
)
def test_strided_one_dimensional_inputs_are_refused(testing, kwargs, text):
    args = {"x": np.zeros((4, 1), dtype=np.float32), "y": np.zeros(4, dtype=np.float32)} | kwargs
    with pytest.raises(ValueError) as info:
        testing.copy_fit_inputs(**args)
    assert type(info.value) is ValueError
    assert str(info.value) == text


def test_empty_strided_vector_is_empty(testing):
    empty = np.zeros(0, dtype=np.float32)[::2]
    _, y_out, w_out, _, _ = testing.copy_fit_inputs(np.zeros((0, 1), dtype=np.float32), empty, empty)
    assert y_out.shape == w_out.shape == (0,)


def test_borrowed_slices(testing):
    a = np.arange(6, dtype=np.float64).reshape(2, 3, order="F")
    cells, rate, _ = testing.borrow_slices(np.arange(6, dtype=np.uint32).reshape(2, 3), a)
    np.testing.assert_array_equal(cells, np.arange(6))
    np.testing.assert_array_equal(rate, a.ravel(order="F"))  # memory order

    with pytest.raises(ValueError) as info:
        testing.borrow_slices(cells=np.zeros((2, 3), dtype=np.uint32, order="F"))
    assert str(info.value) == "cells must be a C-contiguous uint32 array"
    with pytest.raises(ValueError) as info:
        testing.borrow_slices(rate=np.zeros(6)[::2])
    assert str(info.value) == f"rate must be contiguous float64: {NOT_CONTIGUOUS}"


def test_element_types_by_format_and_width(testing):
    # int64 arrives as 'l' or 'q' depending on the NumPy type; both are int64.
    for dtype in (np.int64, np.longlong):
        codes = testing.borrow_slices(codes=np.array([-2, 5], dtype=dtype))[2]
        np.testing.assert_array_equal(codes.view(np.int64), [-2, 5])
    for wrong in (np.int32, np.uint64, np.float64, ">i8"):
        with pytest.raises(TypeError, match="^argument 'codes': expected an array of int64, got "):
            testing.borrow_slices(codes=np.zeros(2, dtype=wrong))


def test_class_codes(testing):
    y = np.array([0, 1, 2, -0.0, 2], dtype=np.float32)
    np.testing.assert_array_equal(testing.class_codes(y, 3), [0, 1, 2, 0, 2])
    for bad, shown in [(3.0, "3"), (2.5, "2.5"), (-1.0, "-1"), (np.nan, "NaN"), (np.inf, "inf")]:
        with pytest.raises(ValueError) as info:
            testing.class_codes(np.array([0, bad], dtype=np.float32), 3)
        assert str(info.value) == f"label {shown} not in 0..3"
    with pytest.raises(ValueError) as info:
        testing.class_codes(np.zeros(4, dtype=np.float32)[::2], 3)
    assert str(info.value) == f"y must be contiguous: {NOT_CONTIGUOUS}"


def test_results_written_into_out(testing):
    values = np.array([1.5, -2.0, 3.25], dtype=np.float32)
    fresh = testing.predict_into(values)
    np.testing.assert_array_equal(fresh, values)

    out = np.zeros(3, dtype=np.float32)
    assert testing.predict_into(values, out) is out
    np.testing.assert_array_equal(out, values)

    read_only = np.zeros(3, dtype=np.float32)
    read_only.setflags(write=False)
    cases = [
        (read_only, TypeError, "out must be a writable contiguous float32 array"),
        (np.zeros(6, dtype=np.float32)[::2], TypeError, "out must be a contiguous writable float32 array"),
        (np.zeros(2, dtype=np.float32), norva.NorvaValueError, "shape mismatch: out len 2 != prediction len 3"),
    ]
    for target, exc, text in cases:
        with pytest.raises(exc) as info:
            testing.predict_into(values, target)
        assert str(info.value) == text
    np.testing.assert_array_equal(read_only, 0)


def test_combined_explain_weight(testing):
    w = np.array([2.0, 4.0], np.float32)
    e = np.array([0.5, 0.25], np.float32)
    np.testing.assert_array_equal(testing.combined_explain_weight(w, e), [1.0, 1.0])
    np.testing.assert_array_equal(testing.combined_explain_weight(w), w)
    np.testing.assert_array_equal(testing.combined_explain_weight(exposure=e), e)
    assert testing.combined_explain_weight() is None
    with pytest.raises(norva.NorvaValueError) as info:
        testing.combined_explain_weight(np.ones(3, np.float32), np.ones(4, np.float32))
    assert str(info.value) == "shape mismatch: weight len 3 != exposure len 4"
    with pytest.raises(ValueError) as info:
        testing.combined_explain_weight(np.ones(6, np.float32)[::2])
    assert str(info.value) == "weight must be a C-contiguous numpy.ndarray with dtype float32"


def test_measure_mass_only_for_exposure_marginals(testing):
    w = np.array([2.0, 4.0], np.float32)
    e = np.array([0.5, 0.25], np.float32)
    np.testing.assert_array_equal(testing.measure_mass("exposure", w, e), [1.0, 1.0])
    np.testing.assert_array_equal(testing.measure_mass("Exposure-Marginals", exposure=e), e)
    for name in [None, "product", "uniform", "joint"]:
        # Other measures take no mass and never read the arrays, not even a bad one.
        assert testing.measure_mass(name, np.ones(6, np.float32)[::2], e) is None
    with pytest.raises(norva.NorvaValueError) as info:
        testing.measure_mass("marginal")
    assert str(info.value) == "invalid config: unknown reference measure `marginal`"
