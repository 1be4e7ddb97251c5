"""Shared fixtures: the private test module, fresh-interpreter runs, seeded
toy data and the categorical-input refusals every serving surface shares."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import norva._norva as native

ROOT = pathlib.Path(__file__).resolve().parents[2]
# scripts/test.sh builds _norva_testing here (with the sanitizers); it is
# never installed.
TESTING_DIR = os.environ.get("NORVA_PY_TESTING_DIR", str(ROOT / "build" / "asan" / "py_testing"))
if TESTING_DIR not in sys.path:
    sys.path.insert(0, TESTING_DIR)

HERE = str(pathlib.Path(__file__).resolve().parent)


@pytest.fixture(scope="session")
def testing():
    try:
        import _norva_testing
    except ImportError as exc:  # pragma: no cover - a setup fault, not a test result
        pytest.fail(f"_norva_testing is not built in {TESTING_DIR} (scripts/test.sh builds it): {exc}")
    return _norva_testing


@pytest.fixture
def fresh():
    """Runs code in a new interpreter (no pool state yet) and returns the JSON
    it prints last. A run that hangs fails instead of stalling the suite."""

    def run(code, timeout=120):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([TESTING_DIR, HERE, env.get("PYTHONPATH", "")])
        try:
            proc = subprocess.run(
                [sys.executable, "-c", textwrap.dedent(code)],
                capture_output=True,
                text=True,
                timeout=timeout,
                env=env,
            )
        except subprocess.TimeoutExpired:
            pytest.fail("the fresh interpreter hung")
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout.strip().splitlines()[-1])

    return run


def planted(objective, n=400, seed=0):
    """Seeded rows with a planted signal for one objective: (x, y, exposure)."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3)).astype(np.float32)
    eta = 0.8 * x[:, 0] - 0.5 * (x[:, 1] > 0.3)
    exposure = None
    if objective in (None, "squared_error"):
        y = eta + 0.1 * rng.normal(size=n)
    elif objective == "logistic":
        y = rng.random(n) < 1.0 / (1.0 + np.exp(-2.0 * eta))
    elif objective == "poisson":
        exposure = rng.uniform(0.2, 1.5, size=n).astype(np.float32)
        y = rng.poisson(exposure * np.exp(0.5 * eta))
    elif objective == "gamma":
        y = rng.gamma(2.0, np.exp(0.5 * eta) / 2.0)
    elif objective == "tweedie":
        counts = rng.poisson(np.exp(0.5 * eta))
        y = np.array([rng.gamma(2.0, 1.0, size=c).sum() for c in counts])
    else:
        raise ValueError(objective)
    return x, np.asarray(y, dtype=np.float32), exposure


@pytest.fixture(scope="session")
def toy():
    """A small squared-error design: (x, y)."""
    x, y, _ = planted(None)
    return x, y


def bad_categorical_cases(x, column):
    """(what, call arguments, class, text) for categorical input that cannot
    line up with a model of x's two numeric columns and one categorical
    column; "{model}" stands for the model's name in the texts."""
    n = len(x)
    labels = sorted(set(column))
    codes = np.array([labels.index(label) for label in column], np.uint32)
    wide = np.ascontiguousarray(np.hstack([x, x[:, :1]]))
    V = native.NorvaValueError
    return [
        ("a cat_x column over, of another length", dict(x=x, cat_x=[column, ["q"] * 3]), V,
         "shape mismatch: cat_x has 2 columns, {model} has 1 categorical features"),
        ("a cat_x column short of rows", dict(x=x, cat_x=[column[:-1]]), V,
         f"shape mismatch: cat_x column 0 len {n - 1} != n_rows {n}"),
        ("x a column over", dict(x=wide, cat_x=[column]), V,
         "shape mismatch: x has 3 columns, {model} has 2 numeric features"),
        ("x a column short", dict(x=np.ascontiguousarray(x[:, :1]), cat_x=[column]), V,
         "shape mismatch: x has 1 columns, {model} has 2 numeric features"),
        ("no cat_x column", dict(x=x, cat_x=[]), V,
         "shape mismatch: missing categorical raw/id column FeatureId(2)/TsEncodingId(0)"),
        ("a cat_codes column over", dict(x=x, cat_codes=[(codes, labels), (codes[:3], ["q"])]), V,
         "shape mismatch: cat_codes has 2 columns, {model} has 1 categorical features"),
        ("a cat_codes column short of rows", dict(x=x, cat_codes=[(codes[:-1], labels)]), V,
         f"shape mismatch: cat_codes column 0 len {n - 1} != n_rows {n}"),
        ("cat_x a str", dict(x=x, cat_x="abc"), TypeError, "argument 'cat_x': Can't extract `str` to `Vec`"),
        ("a cat_x label that is no str", dict(x=x, cat_x=[column[:5] + [7] + column[6:]]), TypeError,
         "argument 'cat_x': item 0: item 5: expected str, got int"),
        ("cat_codes a bare array", dict(x=x, cat_codes=codes), TypeError,
         "argument 'cat_codes': expected a sequence of (codes, labels) pairs, got a bare ndarray"),
        ("cat_codes a list of bare arrays", dict(x=x, cat_codes=[codes]), TypeError,
         "argument 'cat_codes': item 0: expected a (codes, labels) pair, got a bare ndarray"),
    ]
