"""The round observer of _Booster.fit. Each case runs in a fresh interpreter
with a timeout, so an observer path that hangs fails instead of stalling."""

import pytest

PRELUDE = """
import json, traceback
import numpy as np
import norva._norva as native
from conftest import planted
x, y, _ = planted(None)
def fit(observer, **options):
    options.setdefault("n_trees", 12)
    options.setdefault("seed", 1)
    return native._Booster(**options).fit(x, y, observer=observer)
"""


def run(fresh, body):
    return fresh(PRELUDE + body, timeout=120)


def test_events_carry_bag_rounds_trees_and_deviances(fresh):
    out = run(fresh, """
calls = []
fit(lambda *a: calls.append(a))
plain = fit(None).predict_raw(x).tobytes()
falsy = fit(lambda *a: 0).predict_raw(x).tobytes()
print(json.dumps({"calls": calls, "same": plain == falsy}))
""")
    calls = out["calls"]
    assert [c[:3] for c in calls] == [[0, r, 12] for r in range(1, 13)]
    assert all(isinstance(c[3], float) and c[4] is None for c in calls)  # no validation rows
    assert out["same"]  # None and 0 let the fit run to its end, as no observer does


def test_a_true_answer_stops_after_that_round(fresh):
    out = run(fresh, """
calls = []
def stop_at_4(bag, rounds, n_trees, train, evald):
    calls.append(rounds)
    return [1] if rounds == 4 else None
model = fit(stop_at_4)
short = fit(None, n_trees=4).predict_raw(x).tobytes()
print(json.dumps({"calls": calls, "same": model.predict_raw(x).tobytes() == short}))
""")
    assert out["calls"] == [1, 2, 3, 4]
    assert out["same"]


def test_an_exception_is_raised_from_fit_with_its_traceback(fresh):
    out = run(fresh, """
calls = []
def boom(bag, rounds, *rest):
    calls.append(rounds)
    if rounds == 3:
        raise KeyError("boom at 3")
try:
    fit(boom)
    result = "returned"
except KeyError as e:
    result = [str(e), [f.name for f in traceback.extract_tb(e.__traceback__)]]
class Bad:
    def __bool__(self):
        raise ZeroDivisionError("no truth")
try:
    fit(lambda *a: Bad())
    second = "returned"
except ZeroDivisionError as e:
    second = str(e)
print(json.dumps({"calls": calls, "result": result, "second": second}))
""")
    assert out["calls"] == [1, 2, 3]  # never called again after raising
    message, frames = out["result"]
    assert message == "'boom at 3'" and frames[-1] == "boom"
    assert out["second"] == "no truth"


def test_bags_are_told_apart_and_stopped_one_by_one(fresh):
    out = run(fresh, """
calls = []
def stop_bag_1(bag, rounds, *rest):
    calls.append([bag, rounds])
    return bag == 1 and rounds == 2
fit(stop_bag_1, n_bags=3, n_trees=6)
print(json.dumps(calls))
""")
    per_bag = {b: sorted(r for bb, r in out if bb == b) for b in range(3)}
    assert per_bag == {0: list(range(1, 7)), 1: [1, 2], 2: list(range(1, 7))}


def test_an_exception_stops_every_bag(fresh):
    out = run(fresh, """
calls = []
def boom(bag, rounds, *rest):
    calls.append(rounds)
    raise RuntimeError("stop all")
try:
    fit(boom, n_bags=4, n_trees=50)
    result = "returned"
except RuntimeError as e:
    result = str(e)
print(json.dumps({"result": result, "calls": len(calls)}))
""")
    assert out == {"result": "stop all", "calls": 1}


def test_validation_rows_give_an_eval_deviance(fresh):
    out = run(fresh, """
evals = []
fit(lambda *a: evals.append(a[4]), validation_fraction=0.25)
print(json.dumps(evals))
""")
    assert out and all(isinstance(v, float) for v in out)


def test_an_early_failure_returns_without_calling_the_observer(fresh):
    out = run(fresh, """
calls = []
try:
    native._Booster(n_trees=5).fit(x, y, es_holdout=[False] * 3, observer=lambda *a: calls.append(a))
    result = "returned"
except native.NorvaValueError as e:
    result = str(e)
try:
    native._Booster(n_trees=5).fit(x, y[:-1], observer=lambda *a: calls.append(a))
    second = "returned"
except native.NorvaValueError as e:
    second = str(e)
print(json.dumps({"result": result, "second": second, "calls": len(calls)}))
""")
    assert out == {"result": "shape mismatch: es_holdout len 3 != y len 400",
                   "second": "shape mismatch: y len 399 != n_rows 400", "calls": 0}


@pytest.mark.parametrize("pools", ["", "n_jobs=2", "fit_pool_width=3"])
def test_an_observer_may_call_back_into_the_module(fresh, pools):
    # Sixteen bags hold every worker of the pool while they wait for answers;
    # the nested fit and prediction must still run.
    out = run(fresh, f"""
def nested(bag, rounds, *rest):
    native._Booster(n_trees=2, seed=2, n_bags=2).fit(x, y).predict(x)
    return rounds >= 2
model = fit(nested, n_bags=16, n_trees=4, {pools})
print(json.dumps(bool(np.isfinite(model.predict(x)).all())))
""")
    assert out is True


FORK = ("NorvaValueError: invalid input: native worker state was inherited through fork; use multiprocessing's "
        "spawn or forkserver start method")


def test_fits_and_scoring_refuse_in_a_forked_child(fresh):
    out = run(fresh, """
from forking import in_child
model = fit(None)
print(json.dumps({
    "fit": in_child(lambda: fit(None)),
    "observed": in_child(lambda: fit(lambda *a: False)),
    "pool": in_child(lambda: fit(None, fit_pool_width=2)),
    "predict": in_child(lambda: model.predict(x)),
    "proba_link": in_child(lambda: model.predict_proba(x)),
}))
""")
    assert out["fit"] == out["observed"] == out["pool"] == out["predict"] == FORK
    assert out["proba_link"] == "TypeError: predict_proba is only available for logit-link models"


def test_a_child_forked_before_any_native_work_fits(fresh):
    out = run(fresh, """
from forking import in_child
print(json.dumps(in_child(lambda: bool(np.isfinite(fit(None).predict(x)).all()))))
""")
    assert out == "True"
