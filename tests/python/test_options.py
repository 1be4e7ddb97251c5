import numpy as np
import pytest

import norva._norva as native

AUTO, OFF, EXPLICIT = 0, 1, 2
SQUARED, LOGISTIC, POISSON, GAMMA, TWEEDIE = range(5)
ORDERED, KFOLD, LOO = 0, 1, 2
ERROR, SPARSE, FACTORED = 0, 1, 2


def f32(x):
    return float(np.float32(x))


def check_refusal(call, cls, text):
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is cls
    assert str(info.value) == text


# ---------------------------------------------------------------------------
# objective


@pytest.mark.parametrize(
    "text, rho, expected",
    [
        (None, 1.5, (SQUARED, None)),
        ("L2", 1.5, (SQUARED, None)),
        ("Squared-Error", 1.5, (SQUARED, None)),
        ("SquaredError", 1.5, (SQUARED, None)),
        ("regression", 1.5, (SQUARED, None)),
        ("Binary-LogLoss", 1.5, (LOGISTIC, None)),
        ("log-loss", 1.5, (LOGISTIC, None)),
        ("classifier", 1.5, (LOGISTIC, None)),
        ("POISSON", 1.5, (POISSON, None)),
        ("gamma", 2.0, (GAMMA, None)),  # the power is not looked at
        ("Tweedie", 1.3, (TWEEDIE, f32(1.3))),
    ],
)
def test_objective_accepts(testing, text, rho, expected):
    assert testing.parse_objective(text, rho) == expected


@pytest.mark.parametrize(
    "text, rho, message",
    [
        (" logistic", 1.5, "unknown objective ` logistic`"),  # not trimmed
        ("Huber-Loss", 1.5, "unknown objective `huber_loss`"),
        ("", 1.5, "unknown objective ``"),
        ("tweedie", 2.0, "Tweedie rho must be in (1, 2) exclusive, got 2"),
        ("tweedie", 1.0, "Tweedie rho must be in (1, 2) exclusive, got 1"),
        ("tweedie", float("nan"), "Tweedie rho must be in (1, 2) exclusive, got NaN"),
    ],
)
def test_objective_refuses(testing, text, rho, message):
    check_refusal(lambda: testing.parse_objective(text, rho), native.NorvaValueError, "invalid config: " + message)


@pytest.mark.parametrize(
    "loss, rho, expected",
    [
        (0, None, (SQUARED, None)),
        (1, None, (LOGISTIC, None)),
        (2, None, (POISSON, None)),
        (3, None, (GAMMA, None)),
        (4, None, (TWEEDIE, 1.5)),
        (4, 1.2, (TWEEDIE, f32(1.2))),
    ],
)
def test_loss_choice_from_tag(testing, loss, rho, expected):
    assert testing.loss_choice_from_tag(loss, rho) == expected


@pytest.mark.parametrize(
    "loss, rho, message",
    [
        (4, 2.5, "Tweedie rho must be in (1, 2) exclusive, got 2.5"),
        (4, float("inf"), "Tweedie rho must be in (1, 2) exclusive, got inf"),
        (5, None, "pruning is not supported for multiclass (softmax) models"),
    ],
)
def test_loss_choice_from_tag_refuses(testing, loss, rho, message):
    check_refusal(lambda: testing.loss_choice_from_tag(loss, rho), native.NorvaValueError, "invalid config: " + message)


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


# ---------------------------------------------------------------------------
# texts naming a mode


@pytest.mark.parametrize(
    "option, text, expected",
    [
        ("interaction_gain_hurdle_mode", None, 0),
        ("interaction_gain_hurdle_mode", " Static\n", 0),
        ("interaction_gain_hurdle_mode", "AUTO", 1),
        ("interaction_gain_hurdle_mode", "adaptive", 1),
        ("hist_precision", None, 0),
        ("hist_precision", "FullF64", 0),
        ("hist_precision", "QUANTIZED", 1),
        ("hist_precision", "i32", 1),
        ("hist_precision", "qhist", 1),
        ("cat_target", None, 0),
        ("cat_target", "Rate", 0),
        ("cat_target", " LOG ", 1),
        ("cat_target", "logmean", 1),
    ],
)
def test_modes_accept(testing, option, text, expected):
    assert testing.parse_mode(option, text) == expected


@pytest.mark.parametrize(
    "option, text, message",
    [
        ("interaction_gain_hurdle_mode", "Dynamic", "interaction_gain_hurdle_mode must be 'fixed' or 'adaptive', "
                                                   'got "dynamic"'),
        ("hist_precision", "quantised", "hist_precision must be 'full' or 'quantized', got \"quantised\""),
        ("hist_precision", "", "hist_precision must be 'full' or 'quantized', got \"\""),
        ("hist_precision", "PR\u00c9CIS", "hist_precision must be 'full' or 'quantized', got \"pr\u00c9cis\""),
        ("hist_precision", "a\x85b\x85", "hist_precision must be 'full' or 'quantized', got \"a\\u{85}b\""),
        ("cat_target", " Log-Mean ", "cat_target must be 'mean' or 'log_mean', got \"log-mean\""),
    ],
)
def test_modes_refuse(testing, option, text, message):
    check_refusal(lambda: testing.parse_mode(option, text), native.NorvaValueError, "invalid config: " + message)


@pytest.mark.parametrize(
    "text, n_perms, k, expected",
    [
        (None, 1, 5, (KFOLD, 5)),
        (None, 1, 1, (KFOLD, 1)),  # counts are checked by the settings' own validation
        ("Cross_Fit", 1, 3, (KFOLD, 3)),
        ("k_fold", 1, 5, (KFOLD, 5)),
        ("ordered", 4, 5, (ORDERED, 4)),
        ("Leave_One_Out", 1, 5, (LOO, None)),
        (" LOO ", 1, 5, (LOO, None)),
    ],
)
def test_cat_leakage(testing, text, n_perms, k, expected):
    assert testing.parse_cat_leakage(text, n_perms, k) == expected


def test_cat_leakage_refuses(testing):
    check_refusal(lambda: testing.parse_cat_leakage("Holdout"), native.NorvaValueError,
                  "invalid config: cat_leakage must be 'kfold', 'ordered', or 'loo', got \"holdout\"")


@pytest.mark.parametrize(
    "entries, expected",
    [
        (None, (True, False, False)),
        ([], (True, False, False)),
        (["count"], (True, True, False)),
        (["class_freq"], (False, False, True)),
        (["Class", "MEAN"], (True, False, True)),
        ([" classfreq ", "count", "count"], (False, True, True)),
    ],
)
def test_cat_channels(testing, entries, expected):
    assert testing.parse_cat_channels(entries) == expected


@pytest.mark.parametrize(
    "entries, shown",
    [(["mean", "Median", "bogus"], '"median"'), ([""], '""'), (["count", "class-freq"], '"class-freq"')],
)
def test_cat_channels_refuse_the_first_unknown_entry(testing, entries, shown):
    check_refusal(lambda: testing.parse_cat_channels(entries), native.NorvaValueError,
                  "invalid config: cat_channels entries must be 'mean', 'count' or 'class_freq', got " + shown)


def test_cat_channels_plain_string_is_refused_by_the_binding(testing):
    check_refusal(lambda: testing.parse_cat_channels("mean"), TypeError,
                  "argument 'cat_channels': Can't extract `str` to `Vec`")


# ---------------------------------------------------------------------------
# monotone list


@pytest.mark.parametrize(
    "monotone, n_features, expected",
    [
        (None, 3, {}),
        ([0, 1, -1], 3, {"f1": 1, "f2": -1}),
        ([0, 0], 2, {}),
    ],
)
def test_monotone_map(testing, monotone, n_features, expected):
    assert testing.build_monotone_map(monotone, n_features) == expected


def test_monotone_map_is_ordered_by_key_text(testing):
    signs = [0] * 11
    signs[2], signs[10] = 1, -1
    assert list(testing.build_monotone_map(signs, 11).items()) == [("f10", -1), ("f2", 1)]


@pytest.mark.parametrize(
    "monotone, n_features, text",
    [
        ([2, 0, 0], 3, "invalid config: monotone[0] must be -1, 0, or 1, got 2"),
        ([1, -2, 5], 3, "invalid config: monotone[1] must be -1, 0, or 1, got -2"),
        ([2, 0], 3, "shape mismatch: monotone len 2 != n_features 3"),  # length before values
    ],
)
def test_monotone_map_refuses(testing, monotone, n_features, text):
    check_refusal(lambda: testing.build_monotone_map(monotone, n_features), native.NorvaValueError, text)


# ---------------------------------------------------------------------------
# overflow


LIMITS = (2000000, 32000000)


@pytest.mark.parametrize(
    "text, expected",
    [
        (None, (FACTORED, None) + LIMITS),
        ("Factored", (FACTORED, None) + LIMITS),
        ("FACTOR", (FACTORED, None) + LIMITS),
        ("error", (ERROR, None) + LIMITS),
        ("Hard", (ERROR, None) + LIMITS),
        ("SPARSE", (SPARSE, 0.05) + LIMITS),
        ("sparse_fallback", (SPARSE, 0.05) + LIMITS),
    ],
)
def test_table_budget(testing, text, expected):
    assert testing.parse_table_budget(text) == expected


@pytest.mark.parametrize(
    "text, shown", [(" factored", "` factored`"), ("", "``"), ("Sparse-Fallback", "`sparse-fallback`")]
)
def test_table_budget_refuses(testing, text, shown):
    check_refusal(lambda: testing.parse_table_budget(text), native.NorvaValueError,
                  "invalid config: overflow must be 'factored', 'error', or 'sparse', got " + shown)
