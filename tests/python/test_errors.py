import pytest

import norva
import norva._norva as native

# kind, arguments, class, text of the raised exception
MAPPING = [
    ("invalid_input", {"text": "x must contain at least one feature (numeric or categorical)"},
     "NorvaValueError", "invalid input: x must contain at least one feature (numeric or categorical)"),
    ("dtype_mismatch", {"text": "float32"}, "NorvaTypeError", "dtype mismatch: expected float32"),
    ("shape_mismatch", {"text": "es_holdout len 3 != y len 4"},
     "NorvaValueError", "shape mismatch: es_holdout len 3 != y len 4"),
    ("invalid_config", {"text": "n_jobs must be >= 1 when set"},
     "NorvaValueError", "invalid config: n_jobs must be >= 1 when set"),
    ("invariant", {"invariant": 3}, "InvariantError", "Reconstruction (ensemble == intercept + \u03a3 tables)"),
    ("invariant", {"invariant": 0}, "InvariantError", "FeatureBudget (I1: depth-3, \u22643 distinct raw features)"),
    ("exactness", {"text": "model is approximate"}, "ExactnessError", "model is approximate"),
    ("table_budget", {"text": "table {0, 1, 2}", "cells": 5000000, "budget": 2000000},
     "NorvaError", "table budget exceeded: table {0, 1, 2} would materialize 5000000 cells (budget 2000000)"),
    ("serialization", {"text": "truncated record"}, "SerializationError", "truncated record"),
    ("internal", {"text": "update_raw mu row escaped"}, "InternalError", "update_raw mu row escaped"),
]


@pytest.mark.parametrize("on_thread", [False, True], ids=["holding-lock", "worker-thread"])
@pytest.mark.parametrize("kind, kwargs, cls, text", MAPPING)
def test_error_mapping(testing, kind, kwargs, cls, text, on_thread):
    with pytest.raises(BaseException) as info:
        testing.raise_error(kind, on_thread=on_thread, **kwargs)
    exc = info.value
    assert type(exc) is getattr(native, cls)
    assert exc.args == (text,)
    assert str(exc) == text
    assert isinstance(exc, norva.NorvaError)
    assert isinstance(exc, ValueError) == (cls == "NorvaValueError")
    assert isinstance(exc, TypeError) == (cls == "NorvaTypeError")


def test_dual_errors_are_caught_by_either_handler(testing):
    with pytest.raises(ValueError):
        testing.raise_error("invalid_config", "n_jobs must be >= 1 when set")
    with pytest.raises(norva.NorvaError):
        testing.raise_error("invalid_config", "n_jobs must be >= 1 when set")
    with pytest.raises(TypeError):
        testing.raise_error("dtype_mismatch", "uint32")


def test_classes_are_the_modules_even_before_first_attribute_read(fresh):
    out = fresh(
        """
        import json, _norva_testing
        try:
            _norva_testing.raise_error("internal", "boom")
        except Exception as exc:
            caught = exc
        import norva._norva as native
        print(json.dumps([type(caught) is native.InternalError, caught.args[0]]))
        """
    )
    assert out == [True, "boom"]
