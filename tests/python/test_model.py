"""_Model: the class and row scoring (predict, predict_raw, predict_proba)."""

import inspect

import numpy as np
import pytest

import norva._norva as native
from conftest import planted

V = native.NorvaValueError
PROBA_REFUSAL = "predict_proba is only available for logit-link models"


@pytest.fixture(scope="module")
def models():
    fitted = {}
    for objective in ("squared_error", "logistic", "poisson"):
        x, y, exposure = planted(objective)
        fitted[objective] = (native._Booster(n_trees=30, seed=1, objective=objective).fit(x, y, exposure=exposure), x)
    return fitted


def test_class_surface():
    assert native._Model.__name__ == "_Model"
    assert native._Model.__doc__ == "Low-level Python model wrapper."
    with pytest.raises(TypeError):
        native._Model()
    with pytest.raises(TypeError):

        class Derived(native._Model):
            pass

    assert native._Model.predict.__text_signature__ == "($self, x, out=None, cat_x=None, n_jobs=None)"
    assert native._Model.predict_raw.__text_signature__ == "($self, x, out=None, cat_x=None, n_jobs=None)"
    assert native._Model.predict_proba.__text_signature__ == "($self, x, cat_x=None, n_jobs=None)"
    assert list(inspect.signature(native._Model.predict).parameters) == ["self", "x", "out", "cat_x", "n_jobs"]


def test_links(models):
    sq, x = models["squared_error"]
    assert np.array_equal(sq.predict(x), sq.predict_raw(x))
    pois, x = models["poisson"]
    raw = pois.predict_raw(x)
    np.testing.assert_allclose(pois.predict(x), np.exp(np.clip(raw.astype(np.float64), -30, 30)), rtol=1e-6)
    logit, x = models["logistic"]
    proba = logit.predict_proba(x)
    assert proba.shape == (len(x), 2) and proba.dtype == np.float32
    assert np.array_equal(proba[:, 1], logit.predict(x))
    assert np.array_equal(proba[:, 0], (np.float32(1) - proba[:, 1]).astype(np.float32))


@pytest.mark.parametrize("objective", ["squared_error", "poisson"])
def test_predict_proba_refuses_other_links_before_reading_x(models, objective):
    model, x = models[objective]
    strided = np.zeros((20, 6), np.float32)[::2, ::2]
    for design in (x, strided):
        with pytest.raises(TypeError) as info:
            model.predict_proba(design)
        assert type(info.value) is TypeError and str(info.value) == PROBA_REFUSAL


def test_out_argument(models):
    model, x = models["squared_error"]
    expected = model.predict(x)
    out = np.empty(len(x), np.float32)
    assert model.predict(x, out=out) is out and np.array_equal(out, expected)
    with pytest.raises(TypeError):
        model.predict(x, out=np.empty(len(x), np.float64))
    short = np.full(len(x) - 1, 7, np.float32)
    with pytest.raises(V) as info:
        model.predict_raw(x, out=short)
    assert str(info.value) == f"shape mismatch: out len {len(x) - 1} != prediction len {len(x)}"
    assert (short == 7).all()
    readonly = np.empty(len(x), np.float32)
    readonly.flags.writeable = False
    with pytest.raises(TypeError) as info:
        model.predict(x, out=readonly)
    assert str(info.value) == "out must be a writable contiguous float32 array"
    strided = np.empty(2 * len(x), np.float32)[::2]
    with pytest.raises(TypeError) as info:
        model.predict(x, out=strided)
    assert str(info.value) == "out must be a contiguous writable float32 array"


def test_design_layouts(models):
    model, x = models["squared_error"]
    expected = model.predict_raw(x)
    assert np.array_equal(model.predict_raw(np.asfortranarray(x)), expected)
    strided = np.zeros((2 * len(x), 6), np.float32)[::2, ::2]
    with pytest.raises(TypeError) as info:
        model.predict(strided)
    assert str(info.value) == "x must be a C- or F-contiguous numpy.ndarray with dtype float32"
    with pytest.raises(TypeError, match="'x'"):
        model.predict(x.astype(np.float64))
    with pytest.raises(TypeError, match="'x'"):
        model.predict(x[:, 0].copy())


def test_zero_rows(models):
    model, x = models["logistic"]
    empty = np.zeros((0, x.shape[1]), np.float32)
    assert model.predict(empty).shape == (0,) and model.predict_raw(empty).dtype == np.float32
    out = np.empty(0, np.float32)
    assert model.predict(empty, out=out) is out
    proba = model.predict_proba(empty)
    assert proba.shape == (0, 2) and proba.dtype == np.float32


def test_shape_refusals(models):
    model, x = models["squared_error"]
    with pytest.raises(V) as info:
        model.predict(x[:, :2].copy())
    assert str(info.value) == "shape mismatch: x has 2 columns, model has 3 features"


def test_n_jobs(models):
    model, x = models["poisson"]
    expected = model.predict_raw(x).tobytes()
    for n_jobs in (1, 3, 4):
        assert model.predict_raw(x, n_jobs=n_jobs).tobytes() == expected
    with pytest.raises(V) as info:
        model.predict(x, n_jobs=0)
    assert str(info.value) == "invalid config: n_jobs must be >= 1 when set"
    with pytest.raises(OverflowError):
        model.predict(x, n_jobs=-1)
    # n_jobs 0 is refused before any row is binned.
    with pytest.raises(V) as info:
        model.predict(x[:, :1].copy(), n_jobs=0)
    assert "n_jobs" in str(info.value)


def test_a_model_outlives_its_booster_and_inputs():
    x, y, _ = planted(None)
    model = native._Booster(n_trees=10, seed=1).fit(x.copy(), y.copy())
    assert np.isfinite(model.predict(x)).all()
