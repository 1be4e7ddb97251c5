"""`_MultiClassModel.prune_to_tables` on tiny three-class data."""

import json

import numpy as np
import pytest

import norva._norva as native

V = native.NorvaValueError
LABELS = ["low", "mid", "high"]


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.default_rng(8)
    n = 240
    x = rng.normal(size=(n, 3)).astype(np.float32)
    score = x[:, 0] + 0.6 * (x[:, 1] > 0.3) * (x[:, 2] > 0) + 0.3 * rng.normal(size=n)
    y = np.digitize(score, [-0.4, 0.6]).astype(np.float32)
    model = native._Booster(n_trees=8, learning_rate=0.3, seed=3, max_interaction_order=2).fit_multiclass(
        x, y, 3, LABELS
    )
    labels = y.astype(np.uint32)
    w = np.linspace(0.5, 1.5, n).astype(np.float32)
    return model, x, labels, w


def sel(n):
    return list(range(1, n, 3))


def test_signature_doc_and_place():
    method = native._MultiClassModel.prune_to_tables
    assert method.__text_signature__ == (
        "($self, x, labels, weight, sel_rows, ref_measure=None, laplace=1.0, measure_floor=0.001, se_rule=0.0, "
        "lambda_boxes=0.0, n_folds=5, cat_x=None, n_jobs=None)"
    )
    assert method.__doc__.endswith(
        "Prune the K per-class banks into a tables-only [`PyMultiClassTableModel`] with a shared\n"
        "keep-set selected on held-out softmax cross-entropy deviance. `labels` are class indices; the\n"
        "caller carves `sel_rows` (held out from the fit). Returns `(model, prune_report_json)`."
    )
    names = [n for n in vars(native._MultiClassModel) if not n.startswith("__")]
    order = ["mc_supports", "to_tables", "band_tables", "mc_apply_keepset", "tables", "prune_to_tables", "to_json",
             "to_bytes"]
    assert [n for n in names if n in order] == order


def test_returns_a_table_model_with_one_shared_keep_set(fitted):
    model, x, labels, w = fitted
    before = model.to_bytes()
    result = model.prune_to_tables(x, labels, w, sel(len(x)), n_folds=3, se_rule=1.0)
    assert isinstance(result, tuple) and len(result) == 2
    tables, text = result
    assert isinstance(tables, native._MultiClassTableModel)
    assert tables.class_labels == LABELS
    report = json.loads(text)
    assert list(report) == ["kept", "dropped", "effective_order", "path", "table_scores", "delta_vs_full"]
    assert list(report["path"][0]) == ["n_tables", "n_boxes", "n_tables_by_arity", "dropped", "mean_deviance", "se"]
    assert list(report["table_scores"][0]) == ["u", "order", "mean_gain", "se_gain", "variance", "sticky", "selected"]
    candidates = [s["u"] for s in report["table_scores"]]
    assert candidates == sorted(candidates)
    assert sorted(report["kept"] + report["dropped"]) == sorted(candidates)
    assert report["path"][0]["dropped"] is None
    for a, b in zip(report["path"], report["path"][1:]):
        assert b["n_tables"] == a["n_tables"] - 1
    # Main effects are sticky: the walk ends with them.
    mains = [u for u in candidates if len(u) == 1]
    assert report["path"][-1]["n_tables"] == len(mains)
    assert all(u in report["kept"] for u in mains)
    assert any(len(u) == 2 for u in candidates)
    # Pruned probabilities still sum to one and follow the labels.
    proba = tables.predict_proba(x)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, atol=1e-5)
    assert (proba.argmax(axis=1) == labels).mean() > 0.6
    # The boosted model is unchanged; a second call gives a new object.
    assert model.to_bytes() == before
    again, again_text = model.prune_to_tables(x, labels, w, sel(len(x)), n_folds=3, se_rule=1.0)
    assert again is not tables and again_text == text


def test_results_do_not_depend_on_n_jobs(fitted):
    model, x, labels, w = fitted
    runs = [model.prune_to_tables(x, labels, w, sel(len(x)), n_folds=4, n_jobs=n) for n in (None, 1, 3)]
    first_bytes, first_text = runs[0][0].to_bytes(), runs[0][1]
    for tables, text in runs[1:]:
        assert tables.to_bytes() == first_bytes
        assert text == first_text


def test_measures(fitted):
    model, x, labels, w = fitted
    exposure, _ = model.prune_to_tables(x, labels, w, sel(len(x)), ref_measure="Exposure-Marginals", n_folds=0)
    uniform, _ = model.prune_to_tables(x, labels, w, sel(len(x)), ref_measure="uniform", n_folds=0)
    assert exposure.to_bytes() != uniform.to_bytes()
    with pytest.raises(V, match="^invalid config: Joint reference measure is a v1.5 fork"):
        model.prune_to_tables(x, labels, w, sel(len(x)), ref_measure="joint")
    with pytest.raises(V, match="^invalid config: unknown reference measure `nope`$"):
        model.prune_to_tables(x, labels, w, sel(len(x)), ref_measure="nope")


@pytest.mark.parametrize(
    "bad, message",
    [
        # sel(n) holds rows 1, 4, 7, ...: the first bad one in that order is named.
        ({7: np.nan, 4: -1.0}, r"weight\[4\] must be finite and >= 0, got -1"),
        ({10: np.inf}, r"weight\[10\] must be finite and >= 0, got inf"),
        ({7: np.nan}, r"weight\[7\] must be finite and >= 0, got NaN"),
        ({0: np.nan, 2: -5.0}, None),  # rows outside the selection are not read
    ],
)
def test_selection_weights_must_be_finite_and_non_negative(fitted, bad, message):
    model, x, labels, w = fitted
    w = w.copy()
    for row, value in bad.items():
        w[row] = value
    if message is None:
        model.prune_to_tables(x, labels, w, sel(len(x)), n_folds=2)
        return
    with pytest.raises(V, match=f"^invalid input: prune_multiclass_to_tables: {message}$"):
        model.prune_to_tables(x, labels, w, sel(len(x)), n_folds=2)


def test_refusals(fitted):
    model, x, labels, w = fitted
    n = len(x)
    with pytest.raises(V, match="^invalid input: prune_multiclass_to_tables requires a non-empty held-out selection set$"):
        model.prune_to_tables(x, labels, w, [])
    with pytest.raises(V, match=f"^invalid input: selection row {n} out of labels range$"):
        model.prune_to_tables(x, labels, w, [0, n])
    with pytest.raises(V, match=f"^invalid input: selection row {n - 1} out of w range$"):
        model.prune_to_tables(x, labels, w[:-1], [0, n - 1])
    bad = labels.copy()
    bad[5] = 3
    with pytest.raises(V, match=r"^invalid input: labels\[5\] = 3 is not below the class count 3$"):
        model.prune_to_tables(x, bad, w, sel(n))
    with pytest.raises(V, match="^invalid config: n_jobs must be >= 1 when set$"):
        model.prune_to_tables(x, labels, w, sel(n), n_jobs=0)
    with pytest.raises(TypeError):
        model.prune_to_tables(x, labels.astype(np.int64), w, sel(n))
    with pytest.raises(TypeError):
        model.prune_to_tables(x, labels.astype(np.float32), w, sel(n))
    with pytest.raises(ValueError, match="^labels must be contiguous: "):
        model.prune_to_tables(x, np.repeat(labels, 2)[::2], w, sel(n))
    with pytest.raises(ValueError, match="^weight must be contiguous: "):
        model.prune_to_tables(x, labels, np.repeat(w, 2)[::2], sel(n))
    with pytest.raises(TypeError):
        model.prune_to_tables(x, labels, w, "0,1")
    with pytest.raises(OverflowError):
        model.prune_to_tables(x, labels, w, sel(n), n_folds=-1)
