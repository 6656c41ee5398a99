"""Clustering against scikit-learn where both compute the same result: DBSCAN
labels equal the peer's on iris, standardised wine and blobs; Ward partitions
equal the peer's Ward clustering (adjusted Rand index 1.0) on tie-free data; and
a k-means fit on separated blobs is a Lloyd fixed point, which the peer's
k-means started from our centres returns unchanged."""

import numpy as np
import pytest

from oracle import peer_eval
from rudivir import ml

SETUP = [
    "from sklearn import datasets, cluster",
    "iris = datasets.load_iris().data.astype(np.float64)",
    "w = datasets.load_wine().data.astype(np.float64)",
    "wine = (w - w.mean(0)) / w.std(0)",
    "blobs = datasets.make_blobs(n_samples=400, centers=4, cluster_std=0.8, random_state=3)[0]",
]
DBSCAN_CASES = [("iris", 0.5, 5), ("iris", 0.3, 3), ("wine", 2.0, 5), ("wine", 2.5, 10), ("blobs", 0.5, 5),
                ("blobs", 1.0, 1)]


@pytest.fixture(scope="module")
def data_sets():
    expressions = {name: name for name in ("iris", "wine", "blobs")}
    for name, eps, min_samples in DBSCAN_CASES:
        expressions[f"dbscan_{name}_{eps}_{min_samples}"] = \
            f"cluster.DBSCAN(eps={eps}, min_samples={min_samples}).fit_predict({name})"
    return peer_eval(expressions, setup=SETUP)


@pytest.mark.parametrize("name, eps, min_samples", DBSCAN_CASES)
def test_dbscan_labels_equal_the_peer(data_sets, name, eps, min_samples):
    x = np.asarray(data_sets[name])
    peer = np.asarray(data_sets[f"dbscan_{name}_{eps}_{min_samples}"], dtype=np.float64)
    ours = ml.DBSCAN(eps=eps, min_samples=min_samples).fit_predict(x)
    assert np.array_equal(ours, peer)


@pytest.mark.parametrize("rows, cols, clusters, seed", [(60, 2, 3, 0), (150, 4, 5, 1), (300, 3, 8, 2), (40, 1, 2, 3)])
def test_ward_partitions_equal_the_peer(rows, cols, clusters, seed):
    x = np.random.default_rng(seed).random((rows, cols)) * 10.0  # continuous: no tied distances
    ours = ml.AgglomerativeClustering(n_clusters=clusters).fit_predict(x)
    peer = peer_eval({"ari": f"metrics.adjusted_rand_score(ours, cluster.AgglomerativeClustering("
                             f"n_clusters={clusters}, linkage='ward').fit_predict(x))"}, setup=SETUP, x=x, ours=ours)
    assert peer["ari"] == pytest.approx(1.0, abs=1e-12)
    assert len(np.unique(ours)) == clusters


@pytest.mark.parametrize("k, seed", [(3, 0), (4, 1), (6, 2)])
def test_kmeans_ends_at_a_lloyd_fixed_point(k, seed):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-20.0, 20.0, size=(k, 3))
    x = np.vstack([c + rng.normal(scale=0.5, size=(50, 3)) for c in centres])
    model = ml.KMeans(n_clusters=k, random_state=seed)
    labels = model.fit_predict(x)
    ours = model.cluster_centers_
    truth = np.repeat(np.arange(k, dtype=np.float64), 50)
    peer = peer_eval({"centres": "m.cluster_centers_", "labels": "m.labels_",
                      "ari": "metrics.adjusted_rand_score(truth, labels)"},
                     setup=SETUP + [f"m = cluster.KMeans(n_clusters={k}, init=c, n_init=1).fit(x)"], x=x, c=ours,
                     truth=truth, labels=labels)
    np.testing.assert_allclose(np.asarray(peer["centres"]), ours, rtol=0, atol=1e-12)
    assert np.array_equal(np.asarray(peer["labels"], dtype=np.float64), labels)
    assert peer["ari"] == pytest.approx(1.0)  # every blob is one cluster
