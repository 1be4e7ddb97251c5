"""_TableModel as a JSON document: to_json/from_json round trips that score
bit-identically, older labels migrating or refused, argument and reading
errors, and the methods' surface."""

import inspect
import json

import numpy as np
import pytest

import norva._norva as native
from conftest import planted

OBJECTIVES = ["squared_error", "logistic", "poisson", "gamma", "tweedie"]
ADVICE = "pin the norva version that produced this artifact, or re-export it (refit or re-save) under this build"


def served(testing, objective, categorical, seed=4):
    x, y, exposure = planted(objective, n=300, seed=seed)
    cat_x = None
    if categorical:
        rng = np.random.default_rng(seed)
        cat_x = [[f"c{i}" for i in rng.integers(0, 9, size=len(y))]]
        x = np.ascontiguousarray(x[:, :2])
    model = native._Booster(n_trees=12, seed=2, objective=objective, max_interaction_order=2).fit(
        x, y, exposure=exposure, cat_x=cat_x)
    return native._TableModel.from_bytes(testing.tables_document(model, x, cat_x)), x, cat_x


@pytest.mark.parametrize("categorical", [False, True], ids=["numeric", "categorical"])
@pytest.mark.parametrize("objective", OBJECTIVES)
def test_json_round_trip_scores_bit_identically(testing, objective, categorical):
    tables, x, cat_x = served(testing, objective, categorical)
    text = tables.to_json()
    assert type(text) is str and text.startswith('{\n  "kind": "norva-tables",\n  "format_version": 1,\n')
    loaded = native._TableModel.from_json(text)
    assert loaded.predict_raw(x, cat_x=cat_x).tobytes() == tables.predict_raw(x, cat_x=cat_x).tobytes()
    assert loaded.to_json() == text
    assert loaded.to_bytes() == tables.to_bytes()
    assert native._TableModel.from_json(s=text).feature_names == tables.feature_names


def test_older_labels_migrate_or_are_refused(testing):
    tables, x, _ = served(testing, "poisson", False)
    doc = json.loads(tables.to_json())
    orders = [len(t["u"]) for t in doc["model"]["bank"]["tables"]] + [len(f["u"]) for f in doc["model"]["bank"]["factored"]]
    need = 4 if doc["model"]["bank"]["factored"] or max(orders, default=0) == 4 else 2

    doc["schema_version"] = need
    doc["model"]["schema_version"] = need
    loaded = native._TableModel.from_json(json.dumps(doc))
    assert loaded.predict_raw(x).tobytes() == tables.predict_raw(x).tobytes()
    assert json.loads(loaded.to_json())["schema_version"] == 7
    assert json.loads(loaded.to_json())["model"]["schema_version"] == 7

    doc["model"]["schema_version"] = 1
    with pytest.raises(native.SerializationError) as info:
        native._TableModel.from_json(json.dumps(doc))
    assert str(info.value) == f"unsupported tables JSON model schema_version 1 (this build supports 2..=7); {ADVICE}"


def test_reading_errors_and_argument_types(testing):
    tables, _, _ = served(testing, "gamma", False)
    text = tables.to_json()
    cases = {
        "": "EOF while parsing a value at line 1 column 0",
        text + "\n{}": f"trailing characters at line {text.count(chr(10)) + 2} column 1",
        '["norva-tables", 1, 7]': "invalid length 3, expected struct TablesDoc with 4 elements at line 1 column 22",
        text.replace('"kind": "norva-tables"', '"kind": "norva-tables", "kind": "x"', 1):
            "duplicate field `kind` at line 2 column 33",
    }
    for damaged, message in cases.items():
        with pytest.raises(native.SerializationError) as info:
            native._TableModel.from_json(damaged)
        assert str(info.value) == message
    with pytest.raises(native.SerializationError):
        native._TableModel.from_json(text[: len(text) // 2])
    for other in (text.encode(), None, 1):
        with pytest.raises(TypeError) as info:
            native._TableModel.from_json(other)
        assert type(info.value) is TypeError and "'s'" in str(info.value)
    with pytest.raises(TypeError):
        tables.to_json(1)


def test_surface():
    t = native._TableModel
    assert t.from_json.__text_signature__ == "(s)"
    assert t.to_json.__text_signature__ == "($self)"
    assert isinstance(inspect.getattr_static(t, "from_json"), staticmethod)
    assert t.from_json.__doc__ is None and t.to_json.__doc__ is None
    names = [n for n in vars(t) if not n.startswith("__")]
    assert names.index("from_json") < names.index("from_bytes")
    assert names.index("to_json") == names.index("to_bytes") - 1
