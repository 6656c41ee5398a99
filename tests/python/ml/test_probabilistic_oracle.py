"""Results equal to the peer's: PLS regression predictions and one-vs-rest over
a ridge regressor (it predicts regressor bases by value too)."""

import numpy as np

from rudivir import ml

from oracle import peer_eval


def test_pls_regression_predictions():
    rng = np.random.default_rng(11)
    x = rng.normal(size=(80, 5)) * np.array([1.0, 3.0, 0.5, 2.0, 1.0])
    y = x @ np.array([1.0, -0.5, 2.0, 0.0, 0.3]) + 0.2 * rng.normal(size=80)
    probe = rng.normal(size=(20, 5))
    ours = {}
    for k, scale in ((1, True), (2, True), (3, False)):
        model = ml.PLSRegression(n_components=k, scale=scale)
        model.fit(x, y)
        ours[f"k{k}"] = model.predict(probe)
    peer = peer_eval(
        {f"k{k}": f"sklearn.cross_decomposition.PLSRegression(n_components={k}, scale={s}).fit(x, y)"
                  f".predict(probe).ravel()" for k, s in ((1, True), (2, True), (3, False))},
        setup=["import sklearn.cross_decomposition"], x=x, y=y, probe=probe)
    for key, values in ours.items():
        np.testing.assert_allclose(values, peer[key], rtol=0, atol=1e-8, err_msg=key)


def test_one_vs_rest_ridge_labels():
    rng = np.random.default_rng(12)
    x = np.vstack([c + rng.normal(scale=1.2, size=(40, 4)) for c in ([0, 0, 0, 0], [2, 1, 0, 1], [0, 2, 2, 0], [1, 0, 2, 2])])
    y = np.repeat([0.0, 1.0, 2.0, 3.0], 40)
    probe = rng.normal(scale=1.5, size=(60, 4)) + 1.0
    model = ml.OneVsRestClassifier(ml.Ridge())
    model.fit(x, y)
    peer = peer_eval({"labels": "OneVsRestClassifier(Ridge()).fit(x, y).predict(probe)"},
                     setup=["from sklearn.multiclass import OneVsRestClassifier",
                            "from sklearn.linear_model import Ridge"], x=x, y=y, probe=probe)
    np.testing.assert_array_equal(model.predict(probe), peer["labels"])
