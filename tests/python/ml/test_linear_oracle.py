"""The linear-model classes against scikit-learn's predictions (the classes
expose no coefficients): least squares including rank-deficient and wide
designs, ridge, RidgeCV's choice of alpha, elastic net and lasso, logistic
regression, the GLMs and Bayesian ridge."""

import numpy as np
import pytest

import rudivir.ml as ml
from oracle import peer_eval

SETUP = ["import sklearn.linear_model as lm"]


def problem(rows, cols, seed, noise=0.3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, cols))
    w = rng.normal(size=cols)
    y = x @ w + 1.5 + noise * rng.normal(size=rows)
    xt = rng.normal(size=(17, cols))
    return x, y, xt


def ours(name, x, y, xt, **kwargs):
    model = getattr(ml, name)(**kwargs)
    model.fit(x, y)
    return model.predict(xt)


def rank_deficient():
    x, y, xt = problem(30, 4, 1)
    x = np.column_stack([x, x[:, 1]])  # a duplicated column: rank d - 1 after centring
    xt = np.column_stack([xt, xt[:, 1]])
    return x, y, xt


def wide():
    return problem(8, 20, 2)


def test_least_squares_and_ridge():
    cases = {
        "ols": problem(50, 5, 0),
        "ols_rank": rank_deficient(),
        "ols_wide": wide(),
        "ols_no_intercept": problem(40, 3, 3),
    }
    expressions = {
        "ols": "lm.LinearRegression().fit(x_ols, y_ols).predict(t_ols)",
        "ols_rank": "lm.LinearRegression().fit(x_ols_rank, y_ols_rank).predict(t_ols_rank)",
        "ols_wide": "lm.LinearRegression().fit(x_ols_wide, y_ols_wide).predict(t_ols_wide)",
        "ols_no_intercept": "lm.LinearRegression(fit_intercept=False).fit(x_ols_no_intercept, "
                            "y_ols_no_intercept).predict(t_ols_no_intercept)",
        "ridge": "lm.Ridge(alpha=2.5, solver='svd').fit(x_ols, y_ols).predict(t_ols)",
        "ridge_wide": "lm.Ridge(alpha=0.5, solver='svd').fit(x_ols_wide, y_ols_wide).predict(t_ols_wide)",
        "ridge_rank_zero": "lm.Ridge(alpha=0.0, solver='svd').fit(x_ols_rank, y_ols_rank).predict(t_ols_rank)",
        "ridge_no_intercept": "lm.Ridge(alpha=1.0, solver='svd', fit_intercept=False).fit(x_ols_no_intercept, "
                              "y_ols_no_intercept).predict(t_ols_no_intercept)",
        "ridgecv": "lm.RidgeCV(alphas=[0.01, 0.3, 3.0, 30.0], fit_intercept=False).fit(x_ols, y_ols).predict(t_ols)",
        "ridgecv_alpha": "float(lm.RidgeCV(alphas=[0.01, 0.3, 3.0, 30.0], fit_intercept=False)"
                         ".fit(x_ols, y_ols).alpha_)",
    }
    data = {}
    for key, (x, y, xt) in cases.items():
        data.update({f"x_{key}": x, f"y_{key}": y, f"t_{key}": xt})
    peer = peer_eval(expressions, setup=SETUP, **data)

    for key, (x, y, xt) in cases.items():
        got = ours("LinearRegression", x, y, xt, fit_intercept=key != "ols_no_intercept")
        assert np.all(np.isfinite(got))
        np.testing.assert_allclose(got, peer[key], rtol=1e-9, atol=1e-9, err_msg=key)

    x, y, xt = cases["ols"]
    np.testing.assert_allclose(ours("Ridge", x, y, xt, alpha=2.5), peer["ridge"], rtol=1e-8)
    np.testing.assert_allclose(ours("Ridge", *cases["ols_wide"], alpha=0.5), peer["ridge_wide"], rtol=1e-8)
    # alpha 0 on a rank-deficient design: the minimum-norm solution, never NaN
    zero = ours("Ridge", *cases["ols_rank"], alpha=0.0)
    assert np.all(np.isfinite(zero))
    np.testing.assert_allclose(zero, peer["ridge_rank_zero"], rtol=1e-8, atol=1e-8)
    np.testing.assert_allclose(ours("Ridge", *cases["ols_no_intercept"], alpha=1.0, fit_intercept=False),
                               peer["ridge_no_intercept"], rtol=1e-8)

    # RidgeCV picks the peer's alpha: its predictions are those of a Ridge with it
    cv = ours("RidgeCV", x, y, xt, alphas=[0.01, 0.3, 3.0, 30.0], fit_intercept=False)
    np.testing.assert_allclose(cv, peer["ridgecv"], rtol=1e-8)
    chosen = ours("Ridge", x, y, xt, alpha=peer["ridgecv_alpha"], fit_intercept=False)
    np.testing.assert_allclose(cv, chosen, rtol=1e-10)


def test_elastic_net_and_lasso_take_the_peers_alpha_over_n():
    x, y, xt = problem(60, 6, 4)
    x = np.column_stack([x, np.full(60, 3.0)])  # constant after centring: its weight stays 0
    xt = np.column_stack([xt, np.full(17, -5.0)])
    n = x.shape[0]
    peer = peer_eval(
        {
            "enet": f"lm.ElasticNet(alpha={4.0 / n!r}, l1_ratio=0.3, tol=1e-10, max_iter=100000).fit(x, y).predict(t)",
            "lasso": f"lm.Lasso(alpha={6.0 / n!r}, tol=1e-10, max_iter=100000).fit(x, y).predict(t)",
        },
        setup=SETUP, x=x, y=y, t=xt,
    )
    np.testing.assert_allclose(ours("ElasticNet", x, y, xt, alpha=4.0, l1_ratio=0.3, max_iter=100000),
                               peer["enet"], rtol=1e-3)
    np.testing.assert_allclose(ours("Lasso", x, y, xt, alpha=6.0, max_iter=100000), peer["lasso"], rtol=1e-3)
    # the constant column does not move the predictions
    shifted = xt.copy()
    shifted[:, -1] = 100.0
    np.testing.assert_allclose(ours("Lasso", x, y, shifted, alpha=6.0, max_iter=100000),
                               ours("Lasso", x, y, xt, alpha=6.0, max_iter=100000), rtol=1e-12)


def test_logistic_labels_agree_with_the_peer():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(400, 4))
    logits = x @ np.array([1.5, -2.0, 0.5, 0.0])
    y2 = (logits + 0.5 * rng.normal(size=400) > 0).astype(np.float64)
    y3 = np.digitize(logits + 0.5 * rng.normal(size=400), [-1.0, 1.0]).astype(np.float64)
    xt = rng.normal(size=(1000, 4))
    peer = peer_eval(
        {
            "binary": "lm.LogisticRegression(C=0.5, tol=1e-10, max_iter=10000).fit(x, y2).predict(t)",
            "three": "lm.LogisticRegression(C=2.0, tol=1e-10, max_iter=10000).fit(x, y3).predict(t)",
        },
        setup=SETUP, x=x, y2=y2, y3=y3, t=xt,
    )
    binary = ours("LogisticRegression", x, y2, xt, c=0.5, max_iter=1000)
    three = ours("LogisticRegression", x, y3, xt, c=2.0, max_iter=1000)
    assert np.mean(binary == np.asarray(peer["binary"])) >= 0.995
    assert np.mean(three == np.asarray(peer["three"])) >= 0.995
    assert set(np.unique(three)) == {0.0, 1.0, 2.0}


def test_glms_and_bayesian_ridge():
    rng = np.random.default_rng(6)
    x = rng.normal(size=(200, 3)) * 0.5
    mu = np.exp(x @ np.array([0.4, -0.3, 0.2]) + 0.5)
    counts = rng.poisson(mu).astype(np.float64)
    positive = rng.gamma(2.0, mu / 2.0)
    xt = rng.normal(size=(20, 3)) * 0.5
    xb, yb, tb = problem(80, 5, 7)
    peer = peer_eval(
        {
            "poisson": "lm.PoissonRegressor(alpha=0.1, tol=1e-10, max_iter=10000).fit(x, counts).predict(t)",
            "gamma": "lm.GammaRegressor(alpha=0.1, tol=1e-10, max_iter=10000).fit(x, positive).predict(t)",
            "tweedie": "lm.TweedieRegressor(power=1.5, alpha=0.1, link='log', tol=1e-10, max_iter=10000)"
                       ".fit(x, positive).predict(t)",
            "bayes": "lm.BayesianRidge(tol=1e-8).fit(xb, yb).predict(tb)",
        },
        setup=SETUP, x=x, counts=counts, positive=positive, t=xt, xb=xb, yb=yb, tb=tb,
    )
    np.testing.assert_allclose(ours("PoissonRegressor", x, counts, xt, alpha=0.1, max_iter=1000), peer["poisson"],
                               rtol=1e-3)
    np.testing.assert_allclose(ours("GammaRegressor", x, positive, xt, alpha=0.1, max_iter=1000), peer["gamma"],
                               rtol=1e-3)
    np.testing.assert_allclose(ours("TweedieRegressor", x, positive, xt, power=1.5, alpha=0.1, max_iter=1000),
                               peer["tweedie"], rtol=1e-3)
    np.testing.assert_allclose(ours("BayesianRidge", xb, yb, tb, tol=1e-8), peer["bayes"], rtol=1e-6)
