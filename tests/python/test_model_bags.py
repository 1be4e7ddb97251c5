"""_Model's per-bag methods: bag banks as JSON, bag raw scores, bag noise and
out-of-bag group evidence of an outer-bag soup."""

import json

import numpy as np
import pytest

import norva._norva as native
from conftest import planted

V = native.NorvaValueError
N_BAGS = 3


def soup_fit(n_bags=N_BAGS, **options):
    x, y, _ = planted(None, n=300, seed=2)
    booster = native._Booster(n_trees=12, learning_rate=0.3, seed=4, n_bags=n_bags, bag_subsample=0.6,
                              max_interaction_order=2, **options)
    return booster.fit(x, y), x


@pytest.fixture(scope="module")
def soup():
    return soup_fit()


@pytest.fixture(scope="module")
def groups(soup):
    model, x = soup
    supports = model.table_supports(x)
    mains = [u for u in supports if len(u) == 1]
    pairs = [u for u in supports if len(u) == 2]
    assert mains and pairs and len(mains) + len(pairs) == len(supports)
    return [mains, pairs]


def test_surface():
    m = native._Model
    signatures = {
        "bag_bank_jsons": "($self, x, keep, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, "
                          "n_jobs=None, weight=None, exposure=None)",
        "bag_score_variance": "($self, x, keep=None, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, "
                              "n_jobs=None, weight=None, exposure=None)",
        "bag_raw_scores": "($self, x, keep=None, rows=None, ref_measure=None, laplace=1.0, measure_floor=0.001, "
                          "cat_x=None, n_jobs=None, weight=None, exposure=None)",
        "bag_oob_group_raw": "($self, x, groups, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, "
                             "n_jobs=None, weight=None, exposure=None, with_full=True)",
    }
    for name, text in signatures.items():
        assert getattr(m, name).__text_signature__ == text, name
    names = [n for n in vars(m) if n.startswith("bag_")]
    assert names == ["bag_bank_jsons", "bag_in_bag_mask", "bag_oob_available", "bag_score_variance",
                     "bag_raw_scores", "bag_oob_group_raw"]


def test_mean_over_bags_is_the_soup_score(soup):
    model, x = soup
    scores = model.bag_raw_scores(x)
    assert scores.dtype == np.float64 and scores.shape == (N_BAGS, len(x))
    assert np.ptp(scores, axis=0).max() > 0  # the bags differ
    # The soup's bank reproduces the soup's own raw score.
    np.testing.assert_allclose(scores.mean(axis=0), model.predict_raw(x), rtol=1e-5, atol=1e-5)


def test_noise_is_the_sample_variance_of_the_bag_scores(soup, groups):
    model, x = soup
    for keep in (None, groups[0], []):
        variance, n_bags = model.bag_score_variance(x, keep=keep)
        assert n_bags == N_BAGS and variance.dtype == np.float64 and variance.shape == (len(x),)
        assert (variance >= 0).all()
        scores = model.bag_raw_scores(x, keep=keep)
        np.testing.assert_allclose(variance, scores.var(axis=0, ddof=1), rtol=1e-9, atol=1e-12)


def test_bag_noise_of_two_bags():
    model, x = soup_fit(n_bags=2)
    # Cut to no table, each bag scores its intercept everywhere.
    scores = model.bag_raw_scores(x, keep=[], rows=[0, 5])
    assert scores.shape == (2, 2) and (scores[:, 0] == scores[:, 1]).all() and scores[0, 0] != scores[1, 0]
    variance, n_bags = model.bag_score_variance(x, keep=[])
    assert n_bags == 2
    np.testing.assert_allclose(variance, np.full(len(x), (scores[0, 0] - scores[1, 0]) ** 2 / 2.0), rtol=1e-9)


def test_rows_and_keep_sets(soup):
    model, x = soup
    full = model.bag_raw_scores(x)
    picked = model.bag_raw_scores(x, rows=[3, 3, 0])
    assert np.array_equal(picked, full[:, [3, 3, 0]])
    assert model.bag_raw_scores(x, rows=[]).shape == (N_BAGS, 0)
    # Supports are sets: order and repeats of ids do not matter.
    assert np.array_equal(model.bag_raw_scores(x, keep=[[1, 0, 1]]), model.bag_raw_scores(x, keep=[[0, 1]]))


def test_bank_jsons(soup, groups):
    model, x = soup
    texts = model.bag_bank_jsons(x, groups[1])
    assert type(texts) is list and len(texts) == N_BAGS
    banks = [json.loads(t) for t in texts]
    assert all(" " not in t for t in texts)
    pairs = sorted(groups[1])
    for bank in banks:
        assert list(bank) == ["f0", "tables", "merged_grids", "w", "factored"]
        assert bank["factored"] == []
        assert all(sorted(t["u"]) in pairs for t in bank["tables"])
    empty = [json.loads(t) for t in model.bag_bank_jsons(x, [])]
    assert all(b["tables"] == [] and b["factored"] == [] for b in empty)
    # The intercepts are those of the bags' banks.
    scores = model.bag_raw_scores(x, keep=[], rows=[0])
    assert [b["f0"] for b in empty] == list(scores[:, 0])


def test_out_of_bag_evidence(soup, groups):
    model, x = soup
    full_sum, f0_sum, group_sums, counts = model.bag_oob_group_raw(x, groups)
    n = len(x)
    assert [a.dtype for a in (full_sum, f0_sum, group_sums, counts)] == [np.float64] * 3 + [np.uint32]
    assert full_sum.shape == f0_sum.shape == counts.shape == (n,) and group_sums.shape == (2, n)

    mask = model.bag_in_bag_mask()
    assert np.array_equal(counts, (~mask).sum(axis=0))
    seen = counts > 0
    assert seen.sum() > n // 2 and not seen.all()
    assert (full_sum[~seen] == 0).all() and (group_sums[:, ~seen] == 0).all()

    # Additivity: the intercepts plus every group make the full bank, and any
    # prefix of groups is the out-of-bag mean of the bank cut to it.
    c = counts[seen]
    np.testing.assert_allclose((f0_sum + group_sums.sum(axis=0))[seen] / c, full_sum[seen] / c, rtol=1e-9, atol=1e-9)
    cut = model.bag_raw_scores(x, keep=groups[0])
    oob_mean = np.where(~mask, cut, 0.0).sum(axis=0)[seen] / c
    np.testing.assert_allclose((f0_sum + group_sums[0])[seen] / c, oob_mean, rtol=1e-9, atol=1e-9)

    lean = model.bag_oob_group_raw(x, groups, with_full=False)
    assert (lean[0] == 0).all()
    for a, b in zip(lean[1:], (f0_sum, group_sums, counts)):
        assert np.array_equal(a, b)

    bare = model.bag_oob_group_raw(x, [])
    assert bare[2].shape == (0, 0)
    assert np.array_equal(bare[1], f0_sum) and np.array_equal(bare[3], counts)


def test_same_results_for_any_n_jobs(soup, groups):
    model, x = soup
    runs = []
    for n_jobs in (None, 1, 3):
        runs.append((
            model.bag_raw_scores(x, n_jobs=n_jobs).tobytes(),
            model.bag_score_variance(x, n_jobs=n_jobs)[0].tobytes(),
            [a.tobytes() for a in model.bag_oob_group_raw(x, groups, n_jobs=n_jobs)],
            model.bag_bank_jsons(x, groups[0], n_jobs=n_jobs),
        ))
    assert runs[1] == runs[0] and runs[2] == runs[0]


def test_models_without_bag_data(soup):
    bagged, x = soup
    _, y, _ = planted(None, n=300, seed=2)
    single = native._Booster(n_trees=5, seed=1, max_interaction_order=2).fit(x, y)
    one_bag = native._Booster(n_trees=5, seed=1, max_interaction_order=2, n_bags=1).fit(x, y)
    loaded = native._Model.from_bytes(bagged.to_bytes())
    messages = {
        "bag_bank_jsons": "invalid input: per-bag banks need the outer-bag soup's runtime bag partition "
                          "(single fit or deserialized model?)",
        "bag_raw_scores": "invalid input: per-bag raw scores need the outer-bag soup's runtime bag partition "
                          "(single fit or deserialized model?)",
        "bag_score_variance": "invalid input: bag noise needs the outer-bag soup's runtime bag partition",
        "bag_oob_group_raw": "invalid input: out-of-bag evidence needs the outer-bag soup's runtime bag partition "
                             "(single fit or deserialized model?)",
    }
    for model in (single, one_bag, loaded):
        for name, text in messages.items():
            with pytest.raises(V) as info:
                getattr(model, name)(x, [])
            assert str(info.value) == text, name


def test_correction_soups():
    model, x = soup_fit(cell_refit_base=1.0)
    for name, text in {
        "bag_bank_jsons": "invalid input: per-bag banks cannot attribute a §G1 cell correction to a bag",
        "bag_raw_scores": "invalid input: per-bag raw scores cannot attribute a §G1 cell correction to a bag",
    }.items():
        with pytest.raises(V) as info:
            getattr(model, name)(x, [])
        assert str(info.value) == text, name
    variance, n_bags = model.bag_score_variance(x)
    assert n_bags == N_BAGS and (variance >= 0).all()
    full_sum, _, _, counts = model.bag_oob_group_raw(x, [])
    assert (full_sum[counts > 0] != 0).any()


def test_argument_errors(soup):
    model, x = soup
    x64 = x.astype(np.float64)
    short = x[:-1]
    narrow = np.ascontiguousarray(x[:, :2])
    joint = ("invalid config: Joint reference measure is a v1.5 fork; v1 supports "
             "ProductMarginals/ExposureMarginals/Uniform")
    jobs = "invalid config: n_jobs must be >= 1 when set"
    cases = [
        ("bag_bank_jsons", (x64, []), {}, TypeError, "x"),
        ("bag_bank_jsons", (x,), {}, TypeError, "keep"),
        ("bag_bank_jsons", (x, "01"), {}, TypeError, "keep"),
        ("bag_bank_jsons", (x, [[-1]]), {}, OverflowError, "keep"),
        ("bag_bank_jsons", (x, []), {"n_jobs": -1}, OverflowError, "n_jobs"),
        ("bag_bank_jsons", (x, []), {"n_jobs": 0}, V, jobs),
        # The rows are binned before n_jobs is looked at.
        ("bag_bank_jsons", (narrow, []), {"n_jobs": 0}, V, "shape mismatch: x has 2 columns, model has 3 features"),
        ("bag_bank_jsons", (x, []), {"ref_measure": "joint"}, V, joint),
        ("bag_bank_jsons", (x, []), {"ref_measure": "nope"}, V, "invalid config: unknown reference measure `nope`"),
        ("bag_raw_scores", (x,), {"rows": [0, len(x)]}, V, f"invalid input: score_banks_rows row {len(x)} escapes "
                                                            f"{len(x)} rows"),
        ("bag_raw_scores", (x,), {"rows": [-1]}, OverflowError, "rows"),
        ("bag_raw_scores", (x,), {"rows": "0"}, TypeError, "rows"),
        ("bag_raw_scores", (x,), {"keep": [[0.5]]}, TypeError, "keep"),
        # The serving methods look at n_jobs before binning.
        ("bag_raw_scores", (narrow,), {"n_jobs": 0}, V, jobs),
        ("bag_score_variance", (narrow,), {"n_jobs": 0}, V, jobs),
        ("bag_score_variance", (x,), {"laplace": "a"}, TypeError, "laplace"),
        ("bag_score_variance", (x,), {"ref_measure": "joint"}, V, joint),
        ("bag_score_variance", (x,), {"weight": np.ones(len(x), np.float64)}, TypeError, "weight"),
        ("bag_oob_group_raw", (x,), {}, TypeError, "groups"),
        ("bag_oob_group_raw", (x, [[0]]), {}, TypeError, "groups"),
        ("bag_oob_group_raw", (x, []), {"with_full": 1}, TypeError, "with_full"),
        ("bag_oob_group_raw", (x, []), {"n_jobs": 0}, V, jobs),
        ("bag_oob_group_raw", (short, []), {}, V, "shape mismatch: out-of-bag evidence must be scored on the FIT "
                                                  f"design: bag 0 membership covers {len(x)} rows but serve has "
                                                  f"{len(x) - 1}"),
        ("bag_oob_group_raw", (x, [[[0]]]), {"ref_measure": "joint"}, V, joint),
    ]
    for name, args, kwargs, exc, text in cases:
        with pytest.raises(exc) as info:
            getattr(model, name)(*args, **kwargs)
        if exc is V:
            assert str(info.value) == text, (name, kwargs)
        else:
            assert text in str(info.value), (name, kwargs)


def test_mass_arrays_only_under_exposure_marginals(soup):
    model, x = soup
    w = np.ones(len(x), np.float32)
    e = np.ones(len(x) - 1, np.float32)
    # Ignored, not even compared, under any other measure.
    assert np.array_equal(model.bag_raw_scores(x, weight=w, exposure=e), model.bag_raw_scores(x))
    with pytest.raises(V) as info:
        model.bag_raw_scores(x, ref_measure="exposure", weight=w, exposure=e)
    assert str(info.value) == f"shape mismatch: weight len {len(x)} != exposure len {len(x) - 1}"
    mass = np.linspace(0.5, 2.0, len(x)).astype(np.float32)
    under = model.bag_score_variance(x, ref_measure="exposure", weight=mass)[0]
    assert (under >= 0).all()
    assert not np.array_equal(model.bag_raw_scores(x, ref_measure="exposure", weight=mass),
                              model.bag_raw_scores(x, ref_measure="exposure"))


def test_permuted_fit_design_is_accepted(soup):
    model, x = soup
    flipped = np.ascontiguousarray(x[::-1])
    sums = model.bag_oob_group_raw(flipped, [])
    assert sums[3].shape == (len(x),)
    assert np.array_equal(sums[3], model.bag_oob_group_raw(x, [])[3])  # counts follow position, not the rows


def test_categorical_soup():
    rng = np.random.default_rng(5)
    n = 300
    x = rng.normal(size=(n, 2)).astype(np.float32)
    # More levels than bins: a target statistic whose levels share bins, so
    # the fit records the rows' training-time bins.
    codes = rng.integers(0, 40, size=n)
    levels = [f"c{i}" for i in codes]
    y = (x[:, 0] + 0.05 * codes + 0.1 * rng.normal(size=n)).astype(np.float32)
    model = native._Booster(n_trees=10, learning_rate=0.3, seed=3, n_bags=3, bag_subsample=0.6,
                            max_bin=8, max_interaction_order=2).fit(x, y, cat_x=[levels])
    supports = model.table_supports(x, cat_x=[levels])
    full_sum, f0_sum, group_sums, counts = model.bag_oob_group_raw(x, [supports], cat_x=[levels])
    assert np.array_equal(counts, (~model.bag_in_bag_mask()).sum(axis=0))
    seen = counts > 0
    np.testing.assert_allclose((f0_sum + group_sums[0])[seen], full_sum[seen], rtol=1e-9, atol=1e-9)
    with pytest.raises(V) as info:
        model.bag_oob_group_raw(x, [])
    assert str(info.value) == ("invalid input: model was fit with 1 native categorical column(s); pass cat_x with "
                               "the raw category labels")
