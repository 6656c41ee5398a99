"""FastICA and factor analysis against scikit-learn (through scripts/ml-peers, a
black-box oracle), where the results agree up to the methods' freedoms: sources
recovered up to order, sign and scale, loadings up to a rotation of their span."""

import numpy as np
import pytest

from rudivir import ml

from oracle import peer_eval

SETUP = ["import sklearn.datasets as datasets", "import sklearn.decomposition as dec"]


def mixture():
    t = np.linspace(0, 80, 4000)
    sources = np.c_[np.sin(2 * t), np.sign(np.sin(3 * t)), 2 * (t % 1) - 1]
    mixing = np.array([[1.0, 1.0, 1.0], [0.5, 2.0, 1.0], [1.5, 1.0, 2.0]])
    return sources, sources @ mixing.T


def best_correlations(sources, estimated):
    k = sources.shape[1]
    c = np.corrcoef(sources.T, estimated.T)[:k, k:]
    return np.abs(c).max(axis=1)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_fastica_recovers_the_sources_as_the_peer_does(seed):
    sources, x = mixture()
    ours = ml.FastICA(random_state=seed).fit_transform(x)
    peer = peer_eval({"s": "dec.FastICA(whiten='unit-variance', random_state=%d).fit_transform(x)" % seed},
                     setup=SETUP, x=x)  # fmt: skip
    theirs = np.array(peer["s"])
    assert (best_correlations(sources, theirs) >= 0.999).all()
    assert (best_correlations(sources, ours) >= 0.999).all()


# With ten or more factors on digits the peer stops after about twenty iterations
# at tol 1e-6 while the EM here climbs on, and the spans part (0.2-0.3 rad).
def largest_principal_angle(a, b):
    qa, _ = np.linalg.qr(a.T)
    qb, _ = np.linalg.qr(b.T)
    s = np.linalg.svd(qa.T @ qb, compute_uv=False)
    return float(np.arccos(np.clip(s.min(), -1.0, 1.0)))


@pytest.mark.parametrize("name, k", [("iris", 2), ("iris", 3), ("digits", 2), ("digits", 5)])
def test_factor_analysis_spans_the_peer_loadings(name, k):
    peer = peer_eval({"x": f"datasets.load_{name}().data",
                      "w": f"dec.FactorAnalysis(n_components={k}, tol=1e-6).fit(datasets.load_{name}().data).components_"},
                     setup=SETUP)  # fmt: skip
    x = np.array(peer["x"])
    m = ml.FactorAnalysis(k, max_iter=10000, tol=1e-6)
    m.fit(x)
    assert m.components_.shape == (k, x.shape[1])
    assert largest_principal_angle(m.components_, np.array(peer["w"])) <= 0.05
