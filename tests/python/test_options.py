"""The gated-step option, the one option parsed from the Python object itself
(the text parsers are core functions, tested in C++)."""

import numpy as np
import pytest

import norva._norva as native

AUTO, OFF, EXPLICIT = 0, 1, 2


def f32(x):
    return float(np.float32(x))


def check_refusal(call, cls, text):
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is cls
    assert str(info.value) == text


# ---------------------------------------------------------------------------
# max_delta_step_gated


class ThresholdDict(dict):
    pass


class Pair:
    """A sequence that is neither a list nor a tuple."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return (0.25, 0.5)[i]


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, (AUTO, None, None)),
        (True, (AUTO, None, None)),
        (False, (OFF, None, None)),
        (np.bool_(False), (OFF, None, None)),
        ("  Disabled \t", (OFF, None, None)),
        ("none", (OFF, None, None)),  # the text, unlike the object None
        ("\u3000OFF\u2029", (OFF, None, None)),  # Unicode white space is trimmed
        ("On", (AUTO, None, None)),
        ("default", (AUTO, None, None)),
        ("objective", (AUTO, None, None)),
        ((0.001, 0.3), (EXPLICIT, f32(0.001), f32(0.3))),
        ([0.5, 1], (EXPLICIT, 0.5, 1.0)),
        (np.array([0.5, 2.0]), (EXPLICIT, 0.5, 2.0)),
        (Pair(), (EXPLICIT, 0.25, 0.5)),
        ({"capped_step": 0.2, "collapse_threshold": 0.5, "other": "ignored"}, (EXPLICIT, 0.5, f32(0.2))),
        (ThresholdDict(collapse_threshold=0.5, capped_step=3), (EXPLICIT, 0.5, 3.0)),
    ],
)
def test_gated_step_accepts(testing, value, expected):
    assert testing.parse_gated_step(value) == expected


def test_gated_step_absent_is_auto(testing):
    assert testing.parse_gated_step() == (AUTO, None, None)


GATED_TYPE = (
    "max_delta_step_gated must be None, a bool, 'auto'/'off', a (collapse_threshold, capped_step) pair, "
    "or a dict with those keys"
)


def unknown_mode(shown):
    return (
        f"max_delta_step_gated: unknown mode {shown} (expected 'auto' or 'off', a (collapse_threshold, capped_step) "
        "pair, a dict, True/False, or None)"
    )


def failing_items():
    yield 0.5
    raise RuntimeError("iteration failed")


@pytest.mark.parametrize(
    "value, cls, text",
    [
        (1, TypeError, GATED_TYPE),
        (0.5, TypeError, GATED_TYPE),
        (object(), TypeError, GATED_TYPE),
        ((0.5, "x"), TypeError, GATED_TYPE),
        ((0.5, "x", 0.1), TypeError, GATED_TYPE),  # a failed element wins over the count
        (failing_items(), TypeError, GATED_TYPE),
        ("\ud800", TypeError, GATED_TYPE),  # a text that cannot be read
        ((0.1, 0.2, 0.3), ValueError, "max_delta_step_gated sequence must be (collapse_threshold, capped_step), "
                                      "got 3 element(s)"),
        ((), ValueError, "max_delta_step_gated sequence must be (collapse_threshold, capped_step), got 0 element(s)"),
        ("quantum", ValueError, unknown_mode('"quantum"')),
        ("", ValueError, unknown_mode('""')),
        (' Say "Hi"\\ ', ValueError, unknown_mode('"say \\"hi\\"\\\\"')),
        ("a\x01b\tc\x7f", ValueError, unknown_mode('"a\\u{1}b\\tc\\u{7f}"')),
        ({"collapse_threshold": 0.5}, ValueError, 'max_delta_step_gated dict is missing required key "capped_step"'),
        ({}, ValueError, 'max_delta_step_gated dict is missing required key "collapse_threshold"'),
        ((0.0, 0.3), native.NorvaValueError,
         "invalid config: max_delta_step_gated collapse_threshold must be finite and in (0, 1), got 0"),
        ({"collapse_threshold": 0.5, "capped_step": -1}, native.NorvaValueError,
         "invalid config: max_delta_step_gated capped_step must be finite and > 0, got -1"),
        ((0.5, float("nan")), native.NorvaValueError,
         "invalid config: max_delta_step_gated capped_step must be finite and > 0, got NaN"),
    ],
)
def test_gated_step_refuses(testing, value, cls, text):
    check_refusal(lambda: testing.parse_gated_step(value), cls, text)


def test_gated_step_dict_value_keeps_its_conversion_error(testing):
    with pytest.raises(TypeError) as info:
        testing.parse_gated_step({"collapse_threshold": "half", "capped_step": 0.3})
    assert str(info.value) != GATED_TYPE
