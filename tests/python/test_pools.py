import os

import pytest

import norva

FORK_MESSAGE = (
    "invalid input: native worker state was inherited through fork; "
    "use multiprocessing's spawn or forkserver start method"
)


def test_global_pool_cap_takes_effect_once(fresh):
    out = fresh(
        """
        import json, _norva_testing as t
        t.cap_global_pool(2)
        first = t.global_pool_threads()
        t.cap_global_pool(5)
        print(json.dumps([first, t.global_pool_threads()]))
        """
    )
    assert out == [[2, 2], [2, 2]]


def test_cap_after_parallel_work_leaves_the_default_width(fresh):
    out = fresh(
        """
        import json, _norva_testing as t
        before = t.global_pool_threads()[0]
        t.cap_global_pool(2)
        print(json.dumps([before, t.global_pool_threads()[0]]))
        """
    )
    assert out[0] == out[1] and out[0] >= 1


def test_serve_pools_are_cached_by_width(testing):
    four = testing.serve_pool_id(4)
    assert testing.serve_pool_id(4) == four
    three = testing.serve_pool_id(3)
    assert three[0] != four[0] and three[1] == 3 and four[1] == 4
    assert testing.serve_pool_id(4) == four


def test_fit_pool_choice(testing):
    assert testing.fit_pool_threads(n_jobs=8, fit_pool_width=2) == (2, 2)
    assert testing.fit_pool_threads(n_jobs=3) == (3, 3)
    wide = (os.cpu_count() or 1) + 2  # wider than the machine still gets its width
    assert testing.fit_pool_threads(fit_pool_width=wide) == (wide, wide)
    assert testing.fit_pool_threads()[0] == testing.global_pool_threads()[0]


def test_guarded_prologue(testing):
    assert testing.guarded(n_jobs=2) == (2, 2)
    with pytest.raises(norva.NorvaValueError) as info:
        testing.guarded(n_jobs=0)
    assert str(info.value) == "invalid config: n_jobs must be >= 1 when set"


def test_fork_guard(fresh):
    out = fresh(
        """
        import json, os, _norva_testing as t
        from forking import in_child

        early = in_child(lambda: (t.guarded()[0] > 0, t.worker_pid() == os.getpid()))
        t.guarded(n_jobs=2)
        late = [
            in_child(t.guarded),
            in_child(lambda: t.guarded(n_jobs=2)),
            in_child(lambda: t.fit_pool_threads(fit_pool_width=2)),
            in_child(t.fit_pool_threads),
            in_child(lambda: t.guarded(n_jobs=0)),
        ]
        print(json.dumps([early, late, t.worker_pid() == os.getpid(), t.guarded(n_jobs=2)[0]]))
        """
    )
    early, late, parent_recorded, parent_width = out
    assert early == "(True, True)"
    refusal = f"NorvaValueError: {FORK_MESSAGE}"
    assert late == [refusal] * 4 + ["NorvaValueError: invalid config: n_jobs must be >= 1 when set"]
    assert parent_recorded and parent_width == 2


@pytest.mark.parametrize(
    "native_work",
    ["t.global_pool_threads()", "t.cap_global_pool(2)", "t.serve_pool_id(3)"],
)
def test_any_native_pool_use_arms_the_fork_guard(fresh, native_work):
    # Pools used outside guarded calls still start worker threads, which a
    # forked child must never touch.
    out = fresh(
        f"""
        import json, _norva_testing as t
        from forking import in_child
        {native_work}
        print(json.dumps(in_child(t.guarded)))
        """
    )
    assert out == f"NorvaValueError: {FORK_MESSAGE}"


MAX_WIDTH = 4096
TOO_WIDE = [10**7, 10**6, MAX_WIDTH + 1, 2**64 - 1]


def too_wide(option, n):
    return (
        "NorvaValueError: invalid config: the thread pool could not be built: "
        f"{option} = {n} is above {MAX_WIDTH}, the most threads a pool may have"
    )


def test_pool_width_limit(fresh):
    out = fresh(
        f"""
        import json, _norva_testing as t

        def outcome(f):
            try:
                return repr(f())
            except Exception as exc:
                return f"{{type(exc).__name__}}: {{exc}}"

        print(json.dumps([
            t.serve_pool_id({MAX_WIDTH})[1],
            outcome(lambda: t.serve_pool_id({MAX_WIDTH + 1})),
            outcome(lambda: t.guarded(n_jobs={MAX_WIDTH + 1})),
            outcome(lambda: t.fit_pool_threads(n_jobs={MAX_WIDTH + 1})),
            outcome(lambda: t.fit_pool_threads(fit_pool_width={MAX_WIDTH + 1})),
            # The fit's own pool takes fit_pool_width; n_jobs only asks the global cap.
            outcome(lambda: t.fit_pool_threads(n_jobs={MAX_WIDTH + 1}, fit_pool_width=2)),
        ]))
        """
    )
    assert out == [
        MAX_WIDTH,
        too_wide("n_jobs", MAX_WIDTH + 1),
        too_wide("n_jobs", MAX_WIDTH + 1),
        too_wide("n_jobs", MAX_WIDTH + 1),
        too_wide("fit_pool_width", MAX_WIDTH + 1),
        "(2, 2)",
    ]


def test_a_too_wide_global_cap_has_no_effect(fresh):
    default = fresh("import json, _norva_testing as t; print(json.dumps(t.global_pool_threads()[0]))")
    capped = fresh(
        """
        import json, _norva_testing as t
        t.cap_global_pool(10**7)
        print(json.dumps(t.global_pool_threads()[0]))
        """
    )
    assert capped == default


# Small models for the surfaces below, built without n_jobs.
SURFACE_SETUP = """
import json
import numpy as np
import norva._norva as native

rng = np.random.default_rng(0)
x = rng.normal(size=(300, 3)).astype(np.float32)
y = (x[:, 0] + 0.5 * x[:, 1] * (x[:, 2] > 0) + 0.1 * rng.normal(size=300)).astype(np.float32)
w = np.ones(300, np.float32)
h = np.ones(300)
classes = np.digitize(x[:, 0], [-0.5, 0.5]).astype(np.float32)
fold_of = (np.arange(300) % 2).astype(np.int64)
model = native._Booster(n_trees=6, seed=1, n_bags=2, max_interaction_order=2).fit(x, y)
keep = model.table_supports(x)
tables = model.apply_keepset(x, y, w, keep)
target = tables.predict_raw(x).astype(np.float64)
multi = native._Booster(n_trees=3, seed=1).fit_multiclass(x, classes, 3, ["a", "b", "c"])
"""

# (option named in the refusal, the call with width n)
POOL_SURFACES = [
    pytest.param("n_jobs", "model.predict(x, n_jobs=n)", id="Model.predict"),
    pytest.param("n_jobs", "model.bag_score_variance(x, n_jobs=n)", id="Model.bag_score_variance"),
    pytest.param("n_jobs", "model.bag_bank_jsons(x, keep, n_jobs=n)", id="Model.bag_bank_jsons"),
    pytest.param("n_jobs", "model.table_variances(x, w, n_jobs=n)", id="Model.table_variances"),
    pytest.param("n_jobs", "model.apply_keepset(x, y, w, keep, n_jobs=n)", id="Model.apply_keepset"),
    pytest.param("n_jobs", "tables.predict(x, n_jobs=n)", id="TableModel.predict"),
    pytest.param("n_jobs", "tables.feature_contributions(x, n_jobs=n)", id="TableModel.feature_contributions"),
    pytest.param("n_jobs", "tables.band(x, h, h, target, 0.1, max_select_rows=300, pseudo_rows=300, n_jobs=n)",
                 id="TableModel.band"),
    pytest.param("n_jobs", "tables.enforce_monotone(x, h, [1, 0, 0], y, w, n_jobs=n)",
                 id="TableModel.enforce_monotone"),
    pytest.param("n_jobs", "tables.apply_graduation(x, y, w, [], n_jobs=n)", id="TableModel.apply_graduation"),
    pytest.param("n_jobs", "native._Booster(n_trees=3, n_jobs=n).fit(x, y)", id="Booster.fit-n_jobs"),
    pytest.param("fit_pool_width", "native._Booster(n_trees=3, fit_pool_width=n).fit(x, y)",
                 id="Booster.fit-fit_pool_width"),
    pytest.param("n_jobs", "native._Booster(n_trees=3, n_jobs=n).fit_prune_folds(x, y, fold_of, 2)",
                 id="Booster.fit_prune_folds"),
    pytest.param("n_jobs", "native._Booster(n_trees=3, n_jobs=n).fit_multiclass(x, classes, 3, ['a', 'b', 'c'])",
                 id="Booster.fit_multiclass"),
    pytest.param("n_jobs", "multi.predict_raw(x, n_jobs=n)", id="MultiClassModel.predict_raw"),
]


@pytest.mark.parametrize("option, call", POOL_SURFACES)
def test_every_surface_refuses_a_pool_wider_than_the_maximum(fresh, option, call):
    # In a child process, so that a crash fails the case instead of the run.
    out = fresh(
        SURFACE_SETUP
        + f"""
def outcome(n):
    try:
        {call}
    except Exception as exc:
        return f"{{type(exc).__name__}}: {{exc}}"
    return "ok"

refused = [outcome(n) for n in {TOO_WIDE}]
# Nothing was left behind: the same call with a real width still works.
print(json.dumps([refused, outcome(2)]))
"""
    )
    assert out == [[too_wide(option, n) for n in TOO_WIDE], "ok"]
