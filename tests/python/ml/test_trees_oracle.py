"""Single decision trees against scikit-learn's at depths 1 to 8.

The data are continuous and tie-free: every feature value is distinct and the
features carry clearly different weight, and there are enough rows that even
depth-8 nodes hold dozens of them, so no two columns offer the same best gain
and both implementations pick the same splits at the same midpoints. Where the
peer and this engine may still part is a tie in a small node, resolved by each
one's own column order; the agreement asked for is 99% of the predictions,
on the training rows and on fresh rows."""

import numpy as np
import pytest

from oracle import peer_eval
from rudivir import ml

DEPTHS = range(1, 9)


@pytest.fixture(scope="module")
def case():
    rng = np.random.default_rng(7)
    rows, cols = 20000, 5
    x = rng.random((rows, cols))
    weights = np.array([5.0, 3.0, 1.7, 0.9, 0.4])
    target = np.sin(3.0 * x) @ weights + rng.normal(scale=0.05, size=rows)
    labels = np.digitize(target, np.quantile(target, [0.33, 0.66])).astype(np.float64)
    fresh = rng.random((2000, cols))
    setup = ["from sklearn.tree import DecisionTreeRegressor as R, DecisionTreeClassifier as C",
             "probe = np.vstack([x, fresh])"]
    expressions = {}
    for depth in DEPTHS:
        expressions[f"regressor{depth}"] = f"R(max_depth={depth}, random_state=0).fit(x, target).predict(probe)"
        expressions[f"classifier{depth}"] = f"C(max_depth={depth}, random_state=0).fit(x, labels).predict(probe)"
    peer = peer_eval(expressions, setup=setup, x=x, target=target, labels=labels, fresh=fresh)
    return x, target, labels, np.vstack([x, fresh]), peer


@pytest.mark.parametrize("depth", DEPTHS)
def test_regression_tree_matches_the_peer(case, depth):
    x, target, _, probe, peer = case
    tree = ml.DecisionTreeRegressor(max_depth=depth)
    tree.fit(x, target)
    same = np.isclose(tree.predict(probe), peer[f"regressor{depth}"], rtol=1e-9, atol=1e-12)
    assert same[: len(x)].mean() >= 0.99 and same[len(x):].mean() >= 0.99


@pytest.mark.parametrize("depth", DEPTHS)
def test_classification_tree_matches_the_peer(case, depth):
    x, _, labels, probe, peer = case
    tree = ml.DecisionTreeClassifier(max_depth=depth)
    tree.fit(x, labels)
    same = tree.predict(probe) == np.asarray(peer[f"classifier{depth}"])
    assert same[: len(x)].mean() >= 0.99 and same[len(x):].mean() >= 0.99
