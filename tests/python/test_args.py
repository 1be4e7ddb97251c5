import inspect
import traceback

import numpy as np
import pytest

STR_REFUSAL = "Can't extract `str` to `Vec`"


class Index:
    def __index__(self):
        return 7


class FloatLike:
    def __float__(self):
        return 0.25


class BadFloat:
    def __float__(self):
        raise RuntimeError("no float today")


# argument, value, converted value
ACCEPTED = [
    ("n_trees", 0, 0),
    ("n_trees", 2**32 - 1, 2**32 - 1),
    ("n_trees", Index(), 7),
    ("n_trees", np.uint64(12), 12),
    ("max_bin", 255, 255),
    ("seed", 2**64 - 1, 2**64 - 1),
    ("learning_rate", 1, 1.0),
    ("learning_rate", 0.1, float(np.float32(0.1))),  # rounded to single precision
    ("learning_rate", FloatLike(), 0.25),
    ("learning_rate", 1e300, float("inf")),
    ("reanchor", True, True),
    ("reanchor", np.bool_(True), True),
    ("monotone", [-128, 0, 127], [-128, 0, 127]),
    ("objective", None, None),
    ("objective", "poisson", "poisson"),
    ("cat_channels", ("count", "mean"), ["count", "mean"]),
    ("cat_channels", [], []),
    ("cat_smooth", 2, 2.0),
    ("es_holdout", [np.bool_(False), True], [False, True]),
    ("cat_x", [["a", "b"], []], [["a", "b"], []]),
    ("sel_rows", np.array([3, 1], dtype=np.int64), [3, 1]),
]


@pytest.mark.parametrize("name, value, expected", ACCEPTED)
def test_conversions_accept(testing, name, value, expected):
    assert testing.options(**{name: value})[name] == expected


# argument, value, exception, text after "argument '<name>': "
REFUSED = [
    ("n_trees", -1, OverflowError, "-1 is out of range for an unsigned 32-bit integer"),
    ("n_trees", 2**32, OverflowError, "4294967296 is out of range for an unsigned 32-bit integer"),
    ("max_bin", 256, OverflowError, "256 is out of range for an unsigned 8-bit integer"),
    ("seed", -1, OverflowError, "-1 is out of range for an unsigned 64-bit integer"),
    ("seed", 2**64, OverflowError, "18446744073709551616 is out of range for an unsigned 64-bit integer"),
    ("n_bags", 5.0, TypeError, "expected an integer, got float"),
    ("n_bags", np.float32(5), TypeError, None),
    ("n_bags", "5", TypeError, None),
    ("n_bags", None, TypeError, None),
    ("monotone", [0, 128], OverflowError, "item 1: 128 is out of range for a signed 8-bit integer"),
    ("learning_rate", "0.1", TypeError, None),
    ("learning_rate", BadFloat(), TypeError, "no float today"),
    ("reanchor", 1, TypeError, "expected True or False, got int"),
    ("reanchor", None, TypeError, "expected True or False, got NoneType"),
    ("es_holdout", [True, 0], TypeError, "item 1: expected True or False, got int"),
    ("objective", 3, TypeError, "expected str, got int"),
    ("cat_channels", "mean", TypeError, STR_REFUSAL),
    ("cat_channels", ["mean", 1], TypeError, "item 1: expected str, got int"),
    ("cat_channels", 5, TypeError, "expected a sequence, got int"),
    ("cat_x", ["ab", "cd"], TypeError, "item 0: " + STR_REFUSAL),
    ("sel_rows", "12", TypeError, STR_REFUSAL),
    ("sel_rows", [4, -1], OverflowError, "item 1: -1 is out of range for an unsigned 64-bit integer"),
]


@pytest.mark.parametrize("name, value, exc, text", REFUSED)
def test_conversions_refuse_naming_the_argument(testing, name, value, exc, text):
    with pytest.raises(exc) as info:
        testing.options(**{name: value})
    assert type(info.value) is exc
    message = str(info.value)
    assert message.startswith(f"argument '{name}': ")
    if text is not None:
        assert message == f"argument '{name}': {text}"


# The fast-call binding of methods and the tuple-and-dict binding of __new__.
BINDINGS = ["options", "options_classic"]


@pytest.mark.parametrize("binding", BINDINGS)
def test_binding_refusals(testing, binding):
    options = getattr(testing, binding)
    cases = [
        (lambda: options(*range(14)), "options() takes at most 13 positional arguments (14 given)"),
        (lambda: options(bogus=1), "options() got an unexpected keyword argument 'bogus'"),
        (lambda: options(10, n_trees=5), "options() got multiple values for argument 'n_trees'"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == text


def test_missing_required_arguments(testing):
    x = np.zeros((2, 1), dtype=np.float32)
    y = np.zeros(2, dtype=np.float32)
    for call, text in [
        (lambda: testing.copy_fit_inputs(x), "copy_fit_inputs() missing required argument 'y' (pos 2)"),
        (lambda: testing.copy_fit_inputs(y=y), "copy_fit_inputs() missing required argument 'x' (pos 1)"),
    ]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == text


@pytest.mark.parametrize("binding", BINDINGS)
def test_positional_and_keyword_arguments_bind_alike(testing, binding):
    options = getattr(testing, binding)
    assert options(5, 0.5, 9) == options(max_bin=9, learning_rate=0.5, n_trees=5) == testing.options(5, 0.5, 9)
    assert options(seed=3)["seed"] == 3


def test_defaults_apply_when_not_given(testing):
    got = testing.options()
    assert got["n_trees"] == 1000 and got["max_bin"] == 254 and got["reanchor"] is False
    assert got["learning_rate"] == float(np.float32(0.05))


def test_text_signature_comes_from_the_docstring(testing):
    sig = inspect.signature(testing.copy_fit_inputs)
    assert list(sig.parameters) == ["x", "y", "weight", "exposure", "bag_groups"]
    assert sig.parameters["weight"].default is None
    assert testing.copy_fit_inputs.__doc__.startswith("Copies fit inputs")


def test_a_failing_conversion_keeps_its_cause_with_traceback(testing):
    with pytest.raises(TypeError) as info:
        testing.options(learning_rate=BadFloat())
    cause = info.value.__cause__
    assert type(cause) is RuntimeError and str(cause) == "no float today"
    frames = [frame.name for frame in traceback.extract_tb(cause.__traceback__)]
    assert frames[-1] == "__float__"
