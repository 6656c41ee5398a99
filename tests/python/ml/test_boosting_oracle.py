"""Gradient boosting regression against scikit-learn's with the squared-error
criterion: the same stage count (at most 10), depth (at most 3) and learning
rate on tie-free data give at least 99% of the predictions within 1e-9, on the
training rows and on fresh ones. Ties in small nodes, resolved by each side's
own column order, are what the remaining 1% allows for."""

import numpy as np
import pytest

from oracle import peer_eval
from rudivir import ml

CASES = [(1, 1, 0.1), (5, 2, 0.1), (10, 3, 0.1), (10, 3, 0.5), (7, 2, 1.0), (10, 1, 0.05), (0, 3, 0.1)]


def key(stages, depth, rate):
    return f"s{stages}_d{depth}_r{rate}"


@pytest.fixture(scope="module")
def case():
    rng = np.random.default_rng(23)
    rows, cols = 3000, 4
    x = rng.random((rows, cols))
    y = np.sin(4.0 * x) @ np.array([4.0, 2.5, 1.3, 0.6]) + rng.normal(scale=0.05, size=rows)
    probe = np.vstack([x, rng.random((1000, cols))])
    expressions = {
        key(s, d, r): f"R(n_estimators={s}, max_depth={d}, learning_rate={r}, criterion='squared_error', "
                      f"random_state=0).fit(x, y).predict(probe)"
        for s, d, r in CASES if s > 0
    }
    peer = peer_eval(expressions, setup=["from sklearn.ensemble import GradientBoostingRegressor as R"],
                     x=x, y=y, probe=probe)
    return x, y, probe, peer


@pytest.mark.parametrize("stages, depth, rate", CASES)
def test_gradient_boosting_regressor_matches_the_peer(case, stages, depth, rate):
    x, y, probe, peer = case
    model = ml.GradientBoostingRegressor(n_estimators=stages, learning_rate=rate, max_depth=depth)
    model.fit(x, y)
    ours = model.predict(probe)
    if stages == 0:  # no stage: every row predicts the mean, as the peer's initial estimate
        np.testing.assert_allclose(ours, np.full(len(probe), y.mean()), rtol=0, atol=1e-12)
        return
    close = np.abs(ours - np.asarray(peer[key(stages, depth, rate)])) <= 1e-9
    assert close[: len(x)].mean() >= 0.99 and close[len(x):].mean() >= 0.99
