"""Shared fixtures: the private test module and fresh-interpreter runs."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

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
