"""_Booster.fit: every objective, the inputs it accepts and refuses,
categorical columns, and thread-count invariance."""

import numpy as np
import pytest

import norva._norva as native
from conftest import planted

V = native.NorvaValueError


def check_refusal(call, cls, text):
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is cls, info.value
    assert str(info.value) == text


def mean_deviance(objective, y, mu):
    y, mu = y.astype(np.float64), mu.astype(np.float64)
    if objective == "squared_error":
        return np.mean((y - mu) ** 2)
    if objective == "logistic":
        mu = np.clip(mu, 1e-12, 1 - 1e-12)
        return -2 * np.mean(y * np.log(mu) + (1 - y) * np.log(1 - mu))
    if objective == "poisson":
        ylog = np.where(y > 0, y * np.log(np.where(y > 0, y, 1) / mu), 0.0)
        return 2 * np.mean(ylog - (y - mu))
    if objective == "gamma":
        return 2 * np.mean(-np.log(y / mu) + (y - mu) / mu)
    rho = 1.5  # tweedie
    return 2 * np.mean(np.power(y, 2 - rho) / ((1 - rho) * (2 - rho)) - y * np.power(mu, 1 - rho) / (1 - rho)
                       + np.power(mu, 2 - rho) / (2 - rho))


@pytest.mark.parametrize("objective", ["squared_error", "logistic", "poisson", "gamma", "tweedie"])
def test_every_objective_beats_the_intercept(objective):
    x, y, exposure = planted(objective)
    model = native._Booster(n_trees=50, seed=1, objective=objective).fit(x, y, exposure=exposure)
    assert isinstance(model, native._Model)
    raw, pred = model.predict_raw(x), model.predict(x)
    assert raw.dtype == pred.dtype == np.float32 and raw.shape == pred.shape == (len(y),)
    assert np.isfinite(raw).all() and np.isfinite(pred).all()
    # Scoring carries no exposure offset: compare rates against the rate model.
    mu = pred * exposure if exposure is not None else pred
    base = np.full_like(mu, y.sum() / (exposure.sum() if exposure is not None else len(y)))
    if exposure is not None:
        base = base * exposure
    assert mean_deviance(objective, y, mu) < 0.95 * mean_deviance(objective, y, base)


def fit_bytes(x, y, **options):
    return native._Booster(n_trees=25, seed=7, **options).fit(x, y).predict_raw(x).tobytes()


@pytest.mark.parametrize("bags", [{}, {"n_bags": 3}, {"n_bags": 3, "bag_subsample": 0.6}])
def test_pool_widths_give_byte_identical_models(toy, bags):
    x, y = toy
    reference = fit_bytes(x, y, **bags)
    for pools in ({"n_jobs": 1}, {"n_jobs": 4}, {"fit_pool_width": 1}, {"fit_pool_width": 2},
                  {"fit_pool_width": 8}, {"n_jobs": 8, "fit_pool_width": 2}):
        assert fit_bytes(x, y, **bags, **pools) == reference, pools


def test_one_bag_is_a_plain_fit(toy):
    x, y = toy
    assert fit_bytes(x, y, n_bags=1) == fit_bytes(x, y)


def test_row_and_column_major_x_give_the_same_model(toy):
    x, y = toy
    c_model = native._Booster(n_trees=20, seed=2).fit(np.ascontiguousarray(x), y)
    f_model = native._Booster(n_trees=20, seed=2).fit(np.asfortranarray(x), y)
    assert c_model.predict_raw(x).tobytes() == f_model.predict_raw(x).tobytes()


def test_missing_values_go_to_the_missing_bin(toy):
    x, y = toy
    x = x.copy()
    x[::7, 0] = np.nan
    model = native._Booster(n_trees=20, seed=2).fit(x, y)
    assert np.isfinite(model.predict(x)).all()


def test_weights_and_holdout_change_the_fit(toy):
    x, y = toy
    plain = fit_bytes(x, y)
    weight = np.linspace(0.5, 2.0, len(y)).astype(np.float32)
    weighted = native._Booster(n_trees=25, seed=7).fit(x, y, weight=weight).predict_raw(x).tobytes()
    assert weighted != plain
    mask = [i % 5 == 0 for i in range(len(y))]
    held = native._Booster(n_trees=25, seed=7).fit(x, y, es_holdout=mask).predict_raw(x).tobytes()
    assert held != plain


@pytest.mark.parametrize(
    "change, cls, text",
    [
        ({"x": np.zeros((400, 0), np.float32)}, V,
         "invalid input: x must contain at least one feature (numeric or categorical)"),
        ({"x": np.zeros((400, 0), np.float32), "cat_x": []}, V,
         "invalid input: x must contain at least one feature (numeric or categorical)"),
        ({"y": "cut"}, V, "shape mismatch: y len 399 != n_rows 400"),
        ({"weight": np.ones(399, np.float32)}, V, "shape mismatch: weight len 399 != n_rows 400"),
        ({"exposure": np.ones(399, np.float32)}, V, "shape mismatch: exposure len 399 != n_rows 400"),
        ({"es_holdout": [False] * 399}, V, "shape mismatch: es_holdout len 399 != y len 400"),
        ({"feature_names": ["a"]}, V, "shape mismatch: feature_names len 1 != n_features 3"),
        ({"monotone": [1, 0]}, V, "shape mismatch: monotone len 2 != n_features 3"),
        ({"monotone": [0, 2, 0]}, V, "invalid config: monotone[1] must be -1, 0, or 1, got 2"),
        ({"y": "nan"}, V, "invalid input: squared-error y[3] must be finite, got NaN"),
        ({"y": "inf"}, V, "invalid input: squared-error y[3] must be finite, got inf"),
        ({"x": "float64"}, TypeError, None),
        ({"x": "1-d"}, TypeError, None),
        ({"y": "float64"}, TypeError, None),
        ({"bag_groups": np.zeros(400, np.int64)}, TypeError, None),
        ({"feature_names": "abc"}, TypeError, "argument 'feature_names': Can't extract `str` to `Vec`"),
        ({"cat_x": "abc"}, TypeError, "argument 'cat_x': Can't extract `str` to `Vec`"),
        ({"cat_x": ["a"] * 400}, TypeError, None),
        ({"es_holdout": [0] * 400}, TypeError, None),
    ],
)
def test_inputs_refused(toy, change, cls, text):
    x, y = toy
    args = {"x": x, "y": y}
    for key, value in change.items():
        if isinstance(value, str) and value == "cut":
            value = y[:-1]
        elif isinstance(value, str) and value in ("nan", "inf"):
            value = y.copy()
            value[3] = np.nan if change[key] == "nan" else np.inf
        elif isinstance(value, str) and value == "float64":
            value = args[key].astype(np.float64)
        elif isinstance(value, str) and value == "1-d":
            value = x[:, 0].copy()
        args[key] = value
    with pytest.raises(BaseException) as info:
        native._Booster(n_trees=5).fit(**args)
    assert type(info.value) is cls, info.value
    if text is not None:
        assert str(info.value) == text


def test_conversion_errors_name_the_argument(toy):
    x, y = toy
    with pytest.raises(TypeError, match="'x'"):
        native._Booster().fit(x.astype(np.float64), y)
    with pytest.raises(TypeError):
        native._Booster().fit(x)  # y is required
    with pytest.raises(TypeError):
        native._Booster().fit(x, y, bogus=1)


def test_monotone_signs_hold(toy):
    x, y = toy
    model = native._Booster(n_trees=40, seed=3).fit(x, y, monotone=[1, -1, 0])
    grid = np.zeros((50, 3), np.float32)
    grid[:, 0] = np.linspace(-3, 3, 50)
    assert np.all(np.diff(model.predict(grid)) >= 0)
    grid = np.zeros((50, 3), np.float32)
    grid[:, 1] = np.linspace(-3, 3, 50)
    assert np.all(np.diff(model.predict(grid)) <= 0)


# ---------------------------------------------------------------------------
# categorical columns


def cat_data(n=600, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 2)).astype(np.float32)
    levels = [f"z{i}" for i in range(25)]
    zip_codes = [levels[i] for i in rng.integers(0, len(levels), size=n)]
    effect = {lv: rng.normal() for lv in levels}
    y = (0.5 * x[:, 0] + np.array([effect[z] for z in zip_codes]) + 0.1 * rng.normal(size=n)).astype(np.float32)
    return x, y, zip_codes


@pytest.mark.parametrize("leakage", [None, "kfold", "ordered", "loo"])
def test_categorical_fit_per_leakage_mode(leakage):
    x, y, zips = cat_data()
    model = native._Booster(n_trees=30, seed=1, cat_leakage=leakage).fit(x, y, cat_x=[zips])
    pred = model.predict(x, cat_x=[zips])
    assert np.isfinite(pred).all()
    assert np.mean((pred - y) ** 2) < 0.7 * np.var(y)


@pytest.mark.parametrize("leakage", ["kfold", "ordered"])
def test_categorical_fit_with_a_validation_share(leakage):
    x, y, zips = cat_data()
    booster = native._Booster(n_trees=30, seed=1, cat_leakage=leakage, validation_fraction=0.2)
    assert np.isfinite(booster.fit(x, y, cat_x=[zips]).predict(x, cat_x=[zips])).all()


def test_loo_with_a_validation_share_is_refused():
    x, y, zips = cat_data()
    booster = native._Booster(n_trees=5, cat_leakage="loo", validation_fraction=0.2)
    check_refusal(lambda: booster.fit(x, y, cat_x=[zips]), V,
                  "invalid config: validation_fraction with native categoricals is not supported under "
                  "cat_leakage='loo' (own-target mean-shift pathology); use 'kfold' (default) or 'ordered' "
                  "(one-honest-holdout), or set validation_fraction=None")
    # Without categorical columns the same settings fit.
    assert isinstance(booster.fit(x, y), native._Model)


def test_categorical_only_and_empty_cat_x():
    x, y, zips = cat_data()
    only = native._Booster(n_trees=10, seed=1).fit(np.zeros((len(y), 0), np.float32), y, cat_x=[zips])
    assert np.isfinite(only.predict(np.zeros((len(y), 0), np.float32), cat_x=[zips])).all()
    # An empty cat_x with numeric columns takes the categorical path.
    empty = native._Booster(n_trees=10, seed=1).fit(x, y, cat_x=[])
    assert np.isfinite(empty.predict(x, cat_x=[])).all()


def test_channels_expand_names_and_monotone_signs():
    x, y, zips = cat_data()
    booster = native._Booster(n_trees=20, seed=1, cat_channels=["mean", "count"])
    # 25 levels: both channels; one name per raw feature is expanded per channel axis.
    model = booster.fit(x, y, cat_x=[zips], feature_names=["a", "b", "zip"], monotone=[1, 0, 1])
    assert np.isfinite(model.predict(x, cat_x=[zips])).all()
    check_refusal(lambda: booster.fit(x, y, cat_x=[zips], feature_names=["a", "b"]), V,
                  "shape mismatch: feature_names len 2 != n_input_features 3 (2 numeric + 1 categorical)")
    check_refusal(lambda: booster.fit(x, y, cat_x=[zips], monotone=[1, 0]), V,
                  "shape mismatch: monotone len 2 != n_features 3")


def test_categorical_determinism_across_pools():
    x, y, zips = cat_data()
    runs = {native._Booster(n_trees=15, seed=5, n_jobs=j, fit_pool_width=w, n_bags=b, cat_channels=["mean", "count"])
            .fit(x, y, cat_x=[zips]).predict_raw(x, cat_x=[zips]).tobytes()
            for j, w in ((None, None), (1, None), (4, 2), (None, 8)) for b in (0,)}
    assert len(runs) == 1


def test_unseen_and_missing_labels_at_scoring():
    x, y, zips = cat_data()
    model = native._Booster(n_trees=20, seed=1).fit(x, y, cat_x=[zips])
    unseen = ["never-seen"] * len(y)
    pred = model.predict(x, cat_x=[unseen])
    assert np.isfinite(pred).all()
    # Every unseen label takes the same encoding, whatever its text.
    assert np.array_equal(pred, model.predict(x, cat_x=[["other"] * len(y)]))
    check_refusal(lambda: model.predict(x), V,
                  "invalid input: model was fit with 1 native categorical column(s); pass cat_x with the raw "
                  "category labels")
