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
