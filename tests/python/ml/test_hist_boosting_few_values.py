"""Histogram boosting on columns of a few distinct values (flags, one-hot
columns, small codes): each value gets a bin of its own, so a target decided by
such a column is learnt as well as a decision tree learns it, NaN included; and
on diabetes the regressor's R^2 stays within 0.03 of scikit-learn's."""

import numpy as np
import pytest

from oracle import peer_eval
from rudivir import ml


def r2(y, p):
    return 1.0 - ((y - p) ** 2).sum() / ((y - y.mean()) ** 2).sum()


def decided_by_codes(levels, seed, missing=False):
    """Column 0 holds `levels` codes (and NaN when asked) that fix y alone, in no
    order; three noise columns beside it."""
    rng = np.random.default_rng(seed)
    n = 1200
    codes = rng.integers(0, levels, size=n).astype(np.float64)
    effect = rng.permutation(levels + 1).astype(np.float64) * 2.0 - levels
    y = effect[codes.astype(np.int64)]
    if missing:
        gone = rng.random(n) < 0.15
        codes[gone] = np.nan
        y[gone] = effect[levels]
    x = np.column_stack([codes * 3.0 + 1.0, rng.normal(size=(n, 3))])
    return x, y


@pytest.mark.parametrize("levels, missing", [(2, False), (3, False), (4, False), (8, False), (2, True), (5, True)])
def test_regressor_learns_a_target_decided_by_few_values(levels, missing):
    x, y = decided_by_codes(levels, seed=levels, missing=missing)
    tree = ml.DecisionTreeRegressor()
    tree.fit(np.nan_to_num(x, nan=-100.0), y)
    reference = r2(y, tree.predict(np.nan_to_num(x, nan=-100.0)))
    assert reference > 0.999
    model = ml.HistGradientBoostingRegressor()
    model.fit(x, y)
    assert r2(y, model.predict(x)) >= reference - 0.001


@pytest.mark.parametrize("levels", [2, 3, 6])
def test_classifier_learns_labels_decided_by_few_values(levels):
    x, y = decided_by_codes(levels, seed=10 + levels)
    labels = (y > np.unique(y).mean()).astype(np.float64)  # codes on both sides
    model = ml.HistGradientBoostingClassifier()
    model.fit(x, labels)
    assert np.mean(model.predict(x) == labels) == 1.0


def test_regressor_on_diabetes_is_near_the_peer():
    data = peer_eval(
        {"split": "model_selection.train_test_split(*datasets.load_diabetes(return_X_y=True), test_size=0.3, "
                  "random_state=0)",
         "peer": "r2(ensemble.HistGradientBoostingRegressor(max_iter=100, learning_rate=0.1, max_depth=6, "
                 "max_bins=255, max_leaf_nodes=None, early_stopping=False))"},
        # One thread: the peer's OpenMP pool would spin against the other tests' work.
        setup=["from threadpoolctl import threadpool_limits", "threadpool_limits(1)",
               "from sklearn import datasets, ensemble",
               "xa, xb, ya, yb = model_selection.train_test_split(*datasets.load_diabetes(return_X_y=True), "
               "test_size=0.3, random_state=0)",
               "r2 = lambda m: metrics.r2_score(yb, m.fit(xa, ya).predict(xb))"])
    xa, xb, ya, yb = (np.asarray(part, dtype=np.float64) for part in data["split"])
    model = ml.HistGradientBoostingRegressor(max_iter=100, learning_rate=0.1, max_depth=6, max_bins=255)
    model.fit(xa, ya)
    assert r2(yb, model.predict(xb)) >= data["peer"] - 0.03
