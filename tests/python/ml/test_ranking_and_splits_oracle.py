"""Ranking metrics and splitters against scikit-learn (through the test hooks,
as no public function exposes them yet)."""

import numpy as np
import pytest

import _rudivir_testhooks as hooks
from oracle import peer_eval


def test_ranking_worked_values():
    assert hooks.ml_roc_auc_score(np.array([0.0, 0, 1, 1]), np.array([0.1, 0.4, 0.35, 0.8])) == 0.75
    assert hooks.ml_average_precision_score(np.array([0.0, 1]), np.array([0.9, 0.1])) == 0.5
    with pytest.raises(RuntimeError, match="^invalid input: ROC curve requires both positive and negative samples$"):
        hooks.ml_roc_auc_score(np.array([1.0, 1]), np.array([0.1, 0.2]))


KFOLD_CASES = [(10, 3), (7, 7), (23, 5), (100, 2)]
# Windows that all fit (the peer refuses the others, which leave folds out here).
SERIES_CASES = [(10, 3, None, None), (10, 3, 3, None), (10, 4, None, 2), (50, 4, None, None), (50, 4, 7, 5),
                (13, 12, None, 1)]


@pytest.fixture(scope="module")
def peer():
    rng = np.random.default_rng(5)
    n = 400
    y = rng.integers(0, 2, n).astype(np.float64)
    tied = np.round(y * 0.3 + rng.random(n), 2)  # many ties: one ROC point per run
    distinct = y * 0.3 + rng.random(n)  # precision-recall points are per sample, untied
    expressions = {
        "auc": "metrics.roc_auc_score(y, tied)",
        "curve": "metrics.roc_curve(y, tied, drop_intermediate=False)",
        "ap": "metrics.average_precision_score(y, distinct)",
    }
    for n_, k in KFOLD_CASES:
        expressions[f"kfold {n_} {k}"] = (
            f"[(tr.tolist(), te.tolist()) for tr, te in model_selection.KFold({k}).split(np.zeros({n_}))]")
    for n_, k, max_train, test_size in SERIES_CASES:
        expressions[f"series {n_} {k} {max_train} {test_size}"] = (
            f"[(tr.tolist(), te.tolist()) for tr, te in model_selection.TimeSeriesSplit("
            f"{k}, max_train_size={max_train}, test_size={test_size}).split(np.zeros({n_}))]")
    values = peer_eval(expressions, y=y, tied=tied, distinct=distinct)
    values["data"] = (y, tied, distinct)
    return values


def test_ranking_against_sklearn(peer):
    y, tied, distinct = peer["data"]
    assert hooks.ml_roc_auc_score(y, tied) == pytest.approx(peer["auc"], rel=1e-12)
    assert hooks.ml_average_precision_score(y, distinct) == pytest.approx(peer["ap"], rel=1e-12)
    fpr, tpr, thresholds = hooks.ml_roc_curve(y, tied, 1.0)
    np.testing.assert_allclose(fpr, peer["curve"][0], rtol=1e-12)
    np.testing.assert_allclose(tpr, peer["curve"][1], rtol=1e-12)
    # The first threshold differs by design (+inf here, max + 1 there).
    np.testing.assert_array_equal(thresholds[1:], peer["curve"][2][1:])


@pytest.mark.parametrize("n, k", KFOLD_CASES)
def test_kfold_against_sklearn(peer, n, k):
    assert [tuple(f) for f in hooks.ml_kfold_split(n, k)] == [tuple(f) for f in peer[f"kfold {n} {k}"]]


@pytest.mark.parametrize("n, k, max_train, test_size", SERIES_CASES)
def test_time_series_split_against_sklearn(peer, n, k, max_train, test_size):
    ours = hooks.ml_time_series_split(n, k, max_train, test_size)
    theirs = peer[f"series {n} {k} {max_train} {test_size}"]
    assert [tuple(f) for f in ours] == [tuple(f) for f in theirs]
