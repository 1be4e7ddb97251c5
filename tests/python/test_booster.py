"""The _Booster class: its surface, and its options as Python sees them."""

import inspect
import math

import numpy as np
import pytest

import norva._norva as native

SIGNATURE = (
    "(n_trees=1000, learning_rate=0.05, lambda_=1.0, lambda_scale_invariant=False, l1_leaf=0.0, "
    "min_split_gain=0.0, max_delta_step=None, max_delta_step_gated=None, max_bin=254, objective=None, "
    "tweedie_rho=1.5, min_data_in_leaf=0, min_sum_hessian_in_leaf=0.0, min_weight_sum_in_leaf=0.0, "
    "path_smooth=0.0, subsample=None, colsample_bytree=1.0, learning_rate_decay=0.0, validation_fraction=None, "
    "early_stopping_rounds=50, early_stopping_adaptive=None, early_stopping_min_delta=0.0, "
    "interaction_gain_hurdle=0.0, interaction_gain_hurdle_mode=None, leaf_refine_steps=0, "
    "leaf_refine_backtracks=4, refine_closed_form_tier2=True, incremental_mu=False, mvs_min_rows=1, "
    "hist_precision=None, n_bags=0, bag_subsample=1.0, ridge_refit_l2=None, ridge_refit_max_iter=5, "
    "nesterov=False, dart_drop_rate=None, random_strength=0.0, reanchor=False, reanchor_slope=False, "
    "max_interaction_order=3, max_depth=3, table_budget_cells=2000000, table_budget_order_shrink=2.0, "
    "cat_smooth=None, cat_target=None, cat_leakage=None, cat_n_perms=1, cat_k=5, cat_min_data_per_group=10.0, "
    "cat_direct_max_levels=16, cat_channels=None, cat_count_min_levels=20, cat_class_freq_min_levels=3, "
    "cell_refit_base=None, cell_refit_gamma=2.0, seed=0, n_jobs=None, fit_pool_width=None)"
)
FIT_SIGNATURE = (
    "($self, x, y, weight=None, exposure=None, feature_names=None, class_labels=None, monotone=None, "
    "cat_x=None, es_holdout=None, bag_groups=None, observer=None)"
)

GATED_TYPE = (
    "max_delta_step_gated must be None, a bool, 'auto'/'off', a (collapse_threshold, capped_step) pair, "
    "or a dict with those keys"
)
NESTEROV = (
    "invalid config: nesterov/AGBM acceleration is experimental and currently unstable (it diverges; the "
    "momentum-correction step is not yet implemented) \u2014 it is not supported in this release"
)
CELL_REFIT = "invalid config: cell_refit_base requires n_bags >= 2 (OOB cell refit needs bag partitions)"


def check_refusal(call, cls, text=None):
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is cls, info.value
    if text is not None:
        assert str(info.value) == text


def test_class_surface():
    assert native._Booster.__name__ == "_Booster"
    assert native._Booster.__doc__ == "Low-level Python booster wrapper."
    assert native._Booster.__text_signature__ == SIGNATURE
    assert native._Booster.fit.__text_signature__ == FIT_SIGNATURE
    assert native._Booster.fit.__doc__ is None
    assert [name for name in vars(native._Booster) if not name.startswith("__")] == [
        "fit",
        "fit_multiclass",
        "fit_multiclass_pruned",
        "fit_prune_folds",
        "fit_prune_selection",
    ]
    assert native._Booster.fit_multiclass.__text_signature__ == (
        "($self, x, y, n_classes, class_labels, weight=None, feature_names=None, monotone=None, cat_x=None, "
        "es_holdout=None, bag_groups=None)"
    )
    with pytest.raises(TypeError):

        class Derived(native._Booster):
            pass

    booster = native._Booster()
    with pytest.raises(AttributeError):
        booster.n_trees = 5
    assert not hasattr(booster, "__dict__")


def test_signatures_list_the_options_and_defaults():
    params = inspect.signature(native._Booster).parameters
    assert len(params) == 58
    assert list(params)[:3] == ["n_trees", "learning_rate", "lambda_"]
    assert params["n_trees"].default == 1000
    assert params["fit_pool_width"].default is None
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params.values())
    fit = inspect.signature(native._Booster.fit).parameters
    assert list(fit) == ["self", "x", "y", "weight", "exposure", "feature_names", "class_labels", "monotone",
                         "cat_x", "es_holdout", "bag_groups", "observer"]
    assert fit["x"].default is inspect.Parameter.empty and fit["observer"].default is None


@pytest.mark.parametrize(
    "options",
    [
        {},
        {"learning_rate": 1},  # an int converts to a float
        {"subsample": float("nan")},  # sampling off, no check
        {"subsample": 2.0},
        {"subsample": 1.0},
        {"mvs_min_rows": 0},  # stored as 1
        {"n_bags": 0, "bag_subsample": -1.0},  # the share plays no part without bags
        {"seed": 2**64 - 1},
        {"objective": "gamma", "tweedie_rho": 2.0},  # the power is read for Tweedie only
        {"objective": "Binary-LogLoss"},
        {"n_jobs": None, "fit_pool_width": None},
        {"max_delta_step_gated": "  Disabled "},
        {"max_delta_step_gated": {"collapse_threshold": 0.5, "capped_step": 0.3}},
        {"cat_channels": ["Class", "MEAN", "count"]},
        {"hist_precision": "QUANTIZED", "interaction_gain_hurdle_mode": "auto"},
        {"n_bags": 3, "cell_refit_base": 1.0},
        {"max_bin": np.uint8(16), "nesterov": np.bool_(False)},
    ],
)
def test_options_accepted(options):
    assert isinstance(native._Booster(**options), native._Booster)


V = native.NorvaValueError


@pytest.mark.parametrize(
    "options, cls, text",
    [
        ({"objective": " logistic"}, V, "invalid config: unknown objective ` logistic`"),  # not trimmed
        ({"objective": "Huber-Loss"}, V, "invalid config: unknown objective `huber_loss`"),
        ({"objective": "tweedie", "tweedie_rho": 2.0}, V, "invalid config: Tweedie rho must be in (1, 2) exclusive, "
                                                          "got 2"),
        ({"n_jobs": 0}, V, "invalid config: n_jobs must be >= 1 when set"),
        ({"fit_pool_width": 0}, V, "invalid config: fit_pool_width must be >= 1 when set"),
        ({"seed": -1}, OverflowError, None),
        ({"seed": 2**64}, OverflowError, None),
        ({"max_bin": 256}, OverflowError, None),
        ({"n_trees": 1.5}, TypeError, None),
        ({"nesterov": 1}, TypeError, None),
        ({"objective": 3}, TypeError, None),
        ({"bogus": 1}, TypeError, None),
        ({"cat_channels": "mean"}, TypeError, "argument 'cat_channels': Can't extract `str` to `Vec`"),
        ({"subsample": 0.0}, V, "invalid config: MVS rate must be finite and in (0, 1], got 0"),
        ({"learning_rate": float("nan")}, V, "invalid config: learning_rate must be finite and > 0, got NaN"),
        ({"lambda_": -1.0}, V, "invalid config: lambda must be finite and >= 0, got -1"),
        ({"max_bin": 1}, V, "invalid config: max_bin must be >= 2, got 1"),
        ({"min_sum_hessian_in_leaf": -1.0}, V, "invalid config: CredibilityFloor.min_sum_hessian_in_leaf must be "
                                               "finite and >= 0, got -1"),
        ({"cell_refit_base": 1.0}, V, CELL_REFIT),
        ({"cell_refit_base": 1.0, "n_bags": 1}, V, "invalid config: OuterBag cell_refit requires n_bags >= 2 (needs "
                                                   "an OOB residual)"),
        ({"n_bags": 2, "bag_subsample": -1.0}, V, "invalid config: OuterBag bag_subsample must be finite and > 0"),
        ({"nesterov": True}, V, NESTEROV),
        ({"max_delta_step_gated": 1}, TypeError, GATED_TYPE),
        ({"max_delta_step_gated": (0.1, 0.2, 0.3)}, ValueError, "max_delta_step_gated sequence must be "
                                                                 "(collapse_threshold, capped_step), got 3 element(s)"),
        ({"max_delta_step_gated": {"collapse_threshold": 0.5}}, ValueError,
         'max_delta_step_gated dict is missing required key "capped_step"'),
        ({"max_delta_step_gated": (0.0, 0.3)}, V, "invalid config: max_delta_step_gated collapse_threshold must be "
                                                  "finite and in (0, 1), got 0"),
        ({"hist_precision": "quantised"}, V, "invalid config: hist_precision must be 'full' or 'quantized', got "
                                             '"quantised"'),
        ({"interaction_gain_hurdle_mode": " Dynamic"}, V, "invalid config: interaction_gain_hurdle_mode must be "
                                                          "'fixed' or 'adaptive', got \"dynamic\""),
        ({"cat_target": " Log-Mean "}, V, "invalid config: cat_target must be 'mean' or 'log_mean', got \"log-mean\""),
        ({"cat_leakage": "Holdout"}, V, "invalid config: cat_leakage must be 'kfold', 'ordered', or 'loo', got "
                                        '"holdout"'),
        ({"cat_k": 1}, V, "invalid config: KFold target statistics require k >= 2, got 1"),
        ({"cat_leakage": "ordered", "cat_n_perms": 0}, V, "invalid config: Ordered target statistics require "
                                                          "n_perms > 0"),
        ({"cat_channels": ["mean", "Median"]}, V, "invalid config: cat_channels entries must be 'mean', 'count' or "
                                                  "'class_freq', got \"median\""),
        ({"cat_smooth": -1.0}, V, "invalid config: Smooth::Fixed m must be finite and >= 0, got -1"),
    ],
)
def test_options_refused(options, cls, text):
    check_refusal(lambda: native._Booster(**options), cls, text)


@pytest.mark.parametrize(
    "options, cls, text",
    [
        # the leading checks run before any text or the gated step is parsed
        ({"cell_refit_base": 1.0, "nesterov": True}, V, CELL_REFIT),
        ({"nesterov": True, "objective": "bogus", "max_delta_step_gated": 1}, V, NESTEROV),
        ({"max_delta_step_gated": 1, "hist_precision": "x"}, TypeError, GATED_TYPE),
        ({"hist_precision": "x", "lambda_": -1.0}, V, "invalid config: hist_precision must be 'full' or "
                                                      "'quantized', got \"x\""),
        ({"lambda_": -1.0, "max_bin": 1}, V, "invalid config: lambda must be finite and >= 0, got -1"),
        ({"cat_k": 1, "objective": "bogus"}, V, "invalid config: KFold target statistics require k >= 2, got 1"),
        ({"objective": "bogus", "n_jobs": 0}, V, "invalid config: unknown objective `bogus`"),
        ({"n_jobs": 0, "fit_pool_width": 0}, V, "invalid config: n_jobs must be >= 1 when set"),
        # conversion comes first of all
        ({"nesterov": True, "seed": -1}, OverflowError, None),
    ],
)
def test_checks_run_in_a_fixed_order(options, cls, text):
    check_refusal(lambda: native._Booster(**options), cls, text)


def test_positional_options_and_surplus():
    assert isinstance(native._Booster(10, 0.1, 0.5), native._Booster)
    check_refusal(lambda: native._Booster(*range(59)), TypeError)
    check_refusal(lambda: native._Booster(10, n_trees=10), TypeError)


def test_a_fit_leaves_the_booster_unchanged(toy):
    x, y = toy
    booster = native._Booster(n_trees=20, seed=4)
    first = booster.fit(x, y).predict(x)
    booster.fit(x, y, observer=lambda *a: True)  # stops after one round, on a copy of the settings
    assert np.array_equal(booster.fit(x, y).predict(x), first)
    assert math.isfinite(float(first.sum()))
