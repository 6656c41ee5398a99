"""The kernel SVC against scikit-learn's where both solve the same problem: an
explicit gamma, the same C and tol 1e-3 on both sides. Binary machines agree on
at least 99.5% of the labels (training rows and fresh ones) for the linear, rbf
and poly kernels; with three or more classes, one machine per pair of classes
as the peer does, on at least 99% of iris, wine and digits."""

import numpy as np
import pytest

from oracle import peer_eval
from rudivir import ml

BINARY = [("linear", 0.0, 1.0), ("rbf", 0.2, 1.0), ("rbf", 0.05, 10.0), ("poly", 0.1, 0.5)]


@pytest.fixture(scope="module")
def binary_case():
    rng = np.random.default_rng(17)
    x = rng.normal(size=(400, 5))
    y = (x[:, 0] + 0.8 * x[:, 1] - 0.5 * x[:, 2] ** 2 + 0.4 * rng.normal(size=400) > 0).astype(np.float64)
    probe = np.vstack([x, rng.normal(size=(1000, 5))])
    expressions = {
        f"{kernel}-{gamma}-{c}": f"SVC(C={c}, kernel='{kernel}', gamma={gamma}, degree=3, coef0=0.0, tol=1e-3)"
                                 f".fit(x, y).predict(probe)"
        for kernel, gamma, c in BINARY
    }
    peer = peer_eval(expressions, setup=["from sklearn.svm import SVC"], x=x, y=y, probe=probe)
    return x, y, probe, peer


@pytest.mark.parametrize("kernel, gamma, c", BINARY)
def test_binary_svc_labels_match_the_peer(binary_case, kernel, gamma, c):
    x, y, probe, peer = binary_case
    model = ml.SVC(c=c, kernel=kernel, gamma=gamma)
    model.fit(x, y)
    same = model.predict(probe) == np.asarray(peer[f"{kernel}-{gamma}-{c}"])
    assert same[: len(x)].mean() >= 0.995 and same[len(x):].mean() >= 0.995


@pytest.fixture(scope="module")
def multi_class_sets():
    setup = ["from sklearn import datasets", "from sklearn.svm import SVC",
             "def scaled(d):\n    return (d - d.mean(0)) / np.where(d.std(0) > 0, d.std(0), 1.0)",
             "sets = {'iris': datasets.load_iris(), 'wine': datasets.load_wine(), 'digits': datasets.load_digits()}",
             "xs = {k: scaled(v.data.astype(np.float64)) for k, v in sets.items()}",
             "ys = {k: v.target.astype(np.float64) for k, v in sets.items()}"]
    expressions = {}
    for name, gamma in [("iris", 0.25), ("wine", 0.05), ("digits", 0.01)]:
        expressions[name + "_x"] = f"xs['{name}']"
        expressions[name + "_y"] = f"ys['{name}']"
        expressions[name + "_peer"] = f"SVC(C=1.0, kernel='rbf', gamma={gamma}, tol=1e-3).fit(xs['{name}'], " \
                                      f"ys['{name}']).predict(xs['{name}'])"
    return peer_eval(expressions, setup=setup)


@pytest.mark.parametrize("name, gamma", [("iris", 0.25), ("wine", 0.05), ("digits", 0.01)])
def test_multi_class_svc_labels_match_the_peer(multi_class_sets, name, gamma):
    x = np.asarray(multi_class_sets[name + "_x"])
    y = np.asarray(multi_class_sets[name + "_y"])
    model = ml.SVC(c=1.0, kernel="rbf", gamma=gamma)
    model.fit(x, y)
    ours = model.predict(x)
    assert set(np.unique(ours)) <= set(np.unique(y))
    assert (ours == np.asarray(multi_class_sets[name + "_peer"])).mean() >= 0.99
