import importlib.util
import shutil
import subprocess

import pytest

import norva
import norva._norva as native

EXCEPTIONS = [
    ("NorvaError", "Base norva exception."),
    ("InvariantError", "A lossless decomposability invariant failed."),
    ("ExactnessError", "An exact-only operation was attempted on an approximate model."),
    ("SerializationError", "Model serialization or deserialization failed."),
    ("InternalError", "An internal norva implementation invariant failed."),
    (
        "NorvaValueError",
        "Invalid input, shape mismatch, or invalid config (spec \u00a712.7). Both a ValueError (catch with "
        "`except ValueError`) and a norva.NorvaError (catch with `except norva.NorvaError`).",
    ),
    ("NorvaTypeError", "A dtype mismatch (spec \u00a712.7). Both a TypeError and a norva.NorvaError."),
]


def test_module_contents_in_order():
    # The names present so far, in their fixed order; classes and report
    # functions join in between as they are added.
    reports = ["_report_cell_sums", "_report_cell_quantiles", "_report_ranking"]
    classes = ["_Booster", "_Model", "_MultiClassModel", "_TableBank", "_TableModel", "_MultiClassTableModel"]
    assert native.__all__ == [name for name, _ in EXCEPTIONS] + classes + reports + ["BUILD_PROFILE"]
    assert native.BUILD_PROFILE == "release"
    assert native.__doc__ == "The compiled extension module `norva._norva` (\u00a702.7)."
    for name in native.__all__:
        assert getattr(norva, name) is getattr(native, name)


@pytest.mark.parametrize("name, doc", EXCEPTIONS)
def test_exception_docstrings(name, doc):
    assert getattr(native, name).__doc__ == doc


def test_exception_hierarchy():
    for name in ("InvariantError", "ExactnessError", "SerializationError", "InternalError"):
        assert getattr(native, name).__bases__ == (native.NorvaError,)
        assert getattr(native, name).__module__ == "_norva"
    assert native.NorvaError.__bases__ == (Exception,)
    assert native.NorvaError.__module__ == "_norva"
    assert native.NorvaValueError.__mro__[1:3] == (native.NorvaError, ValueError)
    assert native.NorvaTypeError.__mro__[1:3] == (native.NorvaError, TypeError)
    assert native.NorvaValueError.__module__ == native.NorvaTypeError.__module__ == "_norva"


def test_a_second_module_object_shares_the_classes():
    spec = importlib.util.find_spec("norva._norva")
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is not native
    assert again.__all__ == native.__all__
    for name, _ in EXCEPTIONS:
        assert getattr(again, name) is getattr(native, name)


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_the_init_function_is_the_only_exported_symbol():
    # The core and the binding layer are linked in statically; none of their
    # symbols may be visible to other extensions loaded into the process.
    out = subprocess.run(
        ["nm", "-D", "--defined-only", native.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit__norva"]


def test_import_with_warnings_as_errors(fresh):
    # The classes carry bare names, which the interpreter would warn about.
    out = fresh("""
    import json, warnings
    warnings.simplefilter("error")
    import norva._norva as native
    print(json.dumps([native._Booster.__name__, native._Model.__name__]))
    """)
    assert out == ["_Booster", "_Model"]
