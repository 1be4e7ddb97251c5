"""_Model: documents (to_bytes/from_bytes, to_json/from_json), properties,
categorical label lists and the runtime-only products of a fit."""

import inspect

import numpy as np
import pytest

import norva._norva as native
from conftest import planted

V = native.NorvaValueError
MEMBERSHIP_REFUSAL = ("invalid input: bag membership needs the outer-bag soup's runtime partition "
                      "(single fit or deserialized model?)")
OBJECTIVES = ["squared_error", "logistic", "poisson", "gamma", "tweedie"]


def cat_rows(n=500, seed=3):
    """Two numeric columns and two categorical ones: `rare` has five frequent
    levels and five that occur twice each; `freq` has three frequent levels."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 2)).astype(np.float32)
    rare = [f"a{i}" for i in rng.integers(0, 5, size=n - 10)] + [f"r{i // 2}" for i in range(10)]
    freq = [f"b{i}" for i in rng.integers(0, 3, size=n)]
    shift = {"a0": 1.0, "a1": -1.0, "b0": 0.5}
    y = (x[:, 0] + np.array([shift.get(a, 0.0) + shift.get(b, 0.0) for a, b in zip(rare, freq)])
         + 0.1 * rng.normal(size=n)).astype(np.float32)
    return x, y, [rare, freq]


@pytest.fixture(scope="module")
def fits():
    """One fit per objective, and a categorical one: name -> (model, x, cat_x)."""
    out = {}
    for objective in OBJECTIVES:
        x, y, exposure = planted(objective, n=300)
        model = native._Booster(n_trees=20, seed=1, objective=objective).fit(x, y, exposure=exposure)
        out[objective] = (model, x, None)
    x, y, cat_x = cat_rows()
    out["categorical"] = (native._Booster(n_trees=20, seed=1).fit(x, y, cat_x=cat_x), x, cat_x)
    return out


def assert_runtime_products_absent(model):
    assert model.fit_report() is None
    assert model.delta_step_gate is None
    assert model.bag_oob_available() is False
    with pytest.raises(V) as info:
        model.bag_in_bag_mask()
    assert str(info.value) == MEMBERSHIP_REFUSAL


@pytest.mark.parametrize("name", OBJECTIVES + ["categorical"])
def test_documents_round_trip(fits, name):
    model, x, cat_x = fits[name]
    raw = model.predict_raw(x, cat_x=cat_x).tobytes()
    data = model.to_bytes()
    text = model.to_json()
    assert type(data) is bytes and type(text) is str
    for loaded in (native._Model.from_bytes(data), native._Model.from_json(text)):
        assert type(loaded) is native._Model
        assert loaded.predict_raw(x, cat_x=cat_x).tobytes() == raw
        # Writing the loaded model gives the same documents back.
        assert loaded.to_bytes() == data and loaded.to_json() == text
        assert (loaded.n_trees, loaded.n_features, loaded.feature_names, loaded.class_labels) == (
            model.n_trees, model.n_features, model.feature_names, model.class_labels)
        assert loaded.categorical_labels() == model.categorical_labels()
        assert loaded.rare_labels() == model.rare_labels()
        assert_runtime_products_absent(loaded)


def test_loaders_take_only_their_own_types(fits):
    model = fits["squared_error"][0]
    data = model.to_bytes()

    class Blob(bytes):
        pass

    assert native._Model.from_bytes(Blob(data)).to_bytes() == data
    assert native._Model.from_bytes(bytes=data).to_bytes() == data
    for other in (bytearray(data), memoryview(data), data.decode("latin-1"), None):
        with pytest.raises(TypeError) as info:
            native._Model.from_bytes(other)
        assert type(info.value) is TypeError and "'bytes'" in str(info.value)
    text = model.to_json()
    assert native._Model.from_json(s=text).to_json() == text
    for other in (text.encode(), None, 1):
        with pytest.raises(TypeError) as info:
            native._Model.from_json(other)
        assert type(info.value) is TypeError and "'s'" in str(info.value)
    with pytest.raises(TypeError):
        native._Model.from_bytes()
    with pytest.raises(TypeError):
        model.to_bytes(1)


def test_damaged_documents_are_serialization_errors(fits):
    model = fits["categorical"][0]
    data = model.to_bytes()
    for cut in sorted({0, 1, 7, len(data) // 3, len(data) // 2, len(data) - 1}):
        with pytest.raises(native.SerializationError):
            native._Model.from_bytes(data[:cut])
    with pytest.raises(native.SerializationError) as info:
        native._Model.from_bytes(data + b"\0")
    assert "trailing bytes" in str(info.value)
    text = model.to_json()
    for damaged in ("", text[: len(text) // 2], text + "x", "[]"):
        with pytest.raises(native.SerializationError):
            native._Model.from_json(damaged)


def test_properties(fits):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(200, 5)).astype(np.float32)
    y = (x[:, 0] - x[:, 3]).astype(np.float32)
    names = ["age", "power", "zone", "brand", "density"]
    model = native._Booster(n_trees=15, seed=2).fit(x, y, feature_names=names)
    assert model.n_features == 5
    assert model.feature_names == names
    first = model.feature_names
    first.append("extra")
    assert model.feature_names == names and model.feature_names is not model.feature_names
    assert model.class_labels is None
    assert model.n_trees == 15 and model.fit_report()[0][0] == 15
    # A categorical raw feature adds its own axes after the numeric ones.
    cat_model = fits["categorical"][0]
    assert cat_model.n_features >= 4
    assert len(cat_model.feature_names) == cat_model.n_features

    x, y, _ = planted("logistic", n=300)
    logit = native._Booster(n_trees=5, seed=1, objective="logistic").fit(x, y, class_labels=["no", "yes"])
    labels = logit.class_labels
    assert labels == ["no", "yes"]
    labels.clear()
    assert logit.class_labels == ["no", "yes"]


def test_categorical_labels(fits):
    plain = fits["squared_error"][0]
    assert plain.categorical_labels() == [] and plain.rare_labels() == []
    model, _, (rare, freq) = fits["categorical"]
    known = model.categorical_labels()
    assert [raw for raw, _ in known] == [2, 3]
    assert sorted(known[0][1]) == sorted(set(rare)) and sorted(known[1][1]) == sorted(set(freq))
    assert all(type(label) is str for _, labels in known for label in labels)
    # Only the first categorical column pooled levels into its rare level.
    pooled = model.rare_labels()
    assert [raw for raw, _ in pooled] == [2]
    assert sorted(pooled[0][1]) == [f"r{i}" for i in range(5)]


def test_fit_report_and_delta_step_gate():
    x, y, _ = planted("tweedie", n=300)
    observed = []

    def observer(*event):
        observed.append(event)
        return False

    booster = native._Booster(n_trees=40, seed=1, objective="tweedie", validation_fraction=0.25,
                              early_stopping_rounds=3)
    model = booster.fit(x, y, observer=observer)
    (report,) = model.fit_report()
    kept, rounds, reason, train, evals = report
    assert (type(kept), type(rounds), type(reason)) == (int, int, str)
    assert kept == model.n_trees and rounds == len(observed)
    assert reason in ("max_trees", "early_stopping", "no_split", "callback")
    assert len(train) == rounds and all(type(v) is float for v in train)
    assert len(evals) == rounds and all(np.isfinite(evals))
    assert model.fit_report() is not model.fit_report()

    # The Tweedie loss arms the gate by default; these rows never collapse.
    gate = model.delta_step_gate
    assert list(gate) == ["engaged", "engaged_round", "bags_engaged", "bags_total", "min_log_rate_ratio",
                          "log_threshold", "capped_step", "rounds_checked"]
    assert gate["engaged"] is False and gate["engaged_round"] is None
    assert (gate["bags_engaged"], gate["bags_total"]) == (0, 1)
    assert gate["log_threshold"] == pytest.approx(np.log(0.001)) and gate["capped_step"] == pytest.approx(0.3)
    assert type(gate["rounds_checked"]) is int and gate["rounds_checked"] >= 1
    assert model.delta_step_gate is not gate

    # A callback stop is reported as such; a loss without a gated step arms none.
    stopped = native._Booster(n_trees=40, seed=1).fit(x, y, observer=lambda *event: True)
    assert stopped.fit_report()[0][2] == "callback"
    assert stopped.delta_step_gate is None


def test_bag_membership():
    x, y, _ = planted(None, n=300)
    model = native._Booster(n_trees=10, seed=4, n_bags=3, bag_subsample=0.6).fit(x, y)
    assert model.bag_oob_available() is True
    mask = model.bag_in_bag_mask()
    assert mask.dtype == np.bool_ and mask.shape == (3, len(y))
    assert mask.any(axis=1).all() and (~mask).any(axis=1).all()
    assert not np.array_equal(mask[0], mask[1])
    assert model.bag_in_bag_mask() is not mask and np.array_equal(model.bag_in_bag_mask(), mask)
    reports = model.fit_report()
    assert len(reports) == 3 and sum(r[0] for r in reports) == model.n_trees
    assert_runtime_products_absent(native._Model.from_bytes(model.to_bytes()))
    # A single fit carries no membership either.
    single = native._Booster(n_trees=5, seed=4).fit(x, y)
    assert single.bag_oob_available() is False
    with pytest.raises(V) as info:
        single.bag_in_bag_mask()
    assert str(info.value) == MEMBERSHIP_REFUSAL


def test_surface():
    m = native._Model
    signatures = {
        "categorical_labels": "($self)", "rare_labels": "($self)", "fit_report": "($self)",
        "to_json": "($self)", "to_bytes": "($self)", "bag_in_bag_mask": "($self)",
        "bag_oob_available": "($self)", "from_json": "(s)", "from_bytes": "(bytes)",
    }
    for name, text in signatures.items():
        assert getattr(m, name).__text_signature__ == text, name
    assert list(inspect.signature(m.from_bytes).parameters) == ["bytes"]
    assert isinstance(inspect.getattr_static(m, "from_json"), staticmethod)
    assert m.fit_report.__doc__.startswith("Delta-step gate")
    for name in ("to_json", "to_bytes", "from_json", "from_bytes", "categorical_labels"):
        assert getattr(m, name).__doc__ is None, name
    for name in ("delta_step_gate", "n_features", "feature_names", "class_labels"):
        assert isinstance(inspect.getattr_static(m, name), type(inspect.getattr_static(m, "n_trees")))
        assert getattr(m, name).__doc__ is None, name
    assert "best-validation tree count" in m.n_trees.__doc__
