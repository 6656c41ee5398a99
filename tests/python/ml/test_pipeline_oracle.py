"""Pipeline, ColumnTransformer and FeatureUnion against scikit-learn's composites
over the same scalers and least squares, and the scaled-ridge pipeline on the
diabetes data."""

import numpy as np

import rudivir.ml as ml
from oracle import peer_eval

SETUP = [
    "import sklearn.pipeline as pl",
    "import sklearn.compose as co",
    "import sklearn.preprocessing as pp",
    "import sklearn.linear_model as lm",
]


def problem(seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(60, 5)) * [1.0, 10.0, 0.1, 3.0, 50.0] + [0.0, 5.0, -2.0, 1.0, 100.0]
    y = x @ rng.normal(size=5) + 4.0 + 0.1 * rng.normal(size=60)
    xt = rng.normal(size=(9, 5)) * 5
    return x, y, xt


def test_pipeline_and_composites_agree_with_the_peer():
    x, y, xt = problem(1)
    peer = peer_eval(
        {
            "pipe": "pl.Pipeline([('s', pp.StandardScaler()), ('lr', lm.LinearRegression())]).fit(x, y).predict(xt)",
            "pipe_t": "pl.Pipeline([('s', pp.StandardScaler(with_mean=False))]).fit(x).transform(xt)",
            "ct": "co.ColumnTransformer([('a', pp.StandardScaler(), [3, 0]), ('b', pp.StandardScaler(with_std=False),"
            " [1, 3])], remainder='passthrough').fit(x).transform(xt)",
            "ct_fit": "co.ColumnTransformer([('a', pp.StandardScaler(), [3, 0]), ('b', pp.StandardScaler(with_std=False),"
            " [1, 3])], remainder='passthrough').fit_transform(x)",
            "fu": "pl.FeatureUnion([('a', pp.StandardScaler()), ('b', pp.StandardScaler(with_mean=False))])"
            ".fit(x).transform(xt)",
            "ct_lr": "pl.Pipeline([('ct', co.ColumnTransformer([('a', pp.StandardScaler(), [0, 1, 2])],"
            " remainder='passthrough')), ('lr', lm.LinearRegression())]).fit(x, y).predict(xt)",
        },
        setup=SETUP,
        x=x,
        y=y,
        xt=xt,
    )
    pipe = ml.Pipeline([("s", ml.StandardScaler()), ("lr", ml.LinearRegression())])
    pipe.fit(x, y)
    np.testing.assert_allclose(pipe.predict(xt), peer["pipe"], rtol=0, atol=1e-10)

    pipe_t = ml.Pipeline([("s", ml.StandardScaler(with_mean=False))])
    pipe_t.fit(x)
    np.testing.assert_allclose(pipe_t.transform(xt), peer["pipe_t"], rtol=0, atol=1e-10)

    ct = ml.ColumnTransformer(
        [("a", ml.StandardScaler(), [3, 0]), ("b", ml.StandardScaler(with_std=False), [1, 3])], remainder="passthrough"
    )
    np.testing.assert_allclose(ct.fit_transform(x), peer["ct_fit"], rtol=0, atol=1e-10)
    np.testing.assert_allclose(ct.transform(xt), peer["ct"], rtol=0, atol=1e-10)

    fu = ml.FeatureUnion([("a", ml.StandardScaler()), ("b", ml.StandardScaler(with_mean=False))])
    fu.fit_transform(x)
    np.testing.assert_allclose(fu.transform(xt), peer["fu"], rtol=0, atol=1e-10)

    # a column transformer's output feeding least squares, the way the peer chains them
    ct = ml.ColumnTransformer([("a", ml.StandardScaler(), [0, 1, 2])], remainder="passthrough")
    lr = ml.LinearRegression()
    lr.fit(ct.fit_transform(x), y)
    np.testing.assert_allclose(lr.predict(ct.transform(xt)), peer["ct_lr"], rtol=0, atol=1e-10)


def test_scaled_ridge_on_diabetes_scores_as_the_peer():
    peer = peer_eval(
        {
            "x": "data.data",
            "y": "data.target",
            "r2": "pl.Pipeline([('s', pp.StandardScaler()), ('r', lm.Ridge())]).fit(data.data, data.target)"
            ".score(data.data, data.target)",
        },
        setup=SETUP + ["from sklearn.datasets import load_diabetes", "data = load_diabetes()"],
    )
    x = np.asarray(peer["x"], dtype=np.float64)
    y = np.asarray(peer["y"], dtype=np.float64)
    pipe = ml.Pipeline([("s", ml.StandardScaler()), ("r", ml.Ridge())])
    pipe.fit(x, y)
    r2 = ml.r2_score(y, pipe.predict(x))
    assert abs(r2 - peer["r2"]) <= 1e-10, (r2, peer["r2"])
