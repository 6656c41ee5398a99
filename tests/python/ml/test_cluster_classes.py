"""The clustering classes of rudivir.ml: constructors, parameters, printable
forms, documentation, refused settings and inputs, fitting, the fitted slot and
the labels of small fixtures."""

import inspect
import math

import numpy as np
import pytest

from rudivir import ml

NAN_TEXT = "invalid input: input contains NaN — preprocess with imputation or removal"
INF_TEXT = "invalid input: input contains Inf — scale or clip extreme values"

LABEL_CLASSES = ["DBSCAN", "HDBSCAN", "OPTICS", "AgglomerativeClustering", "Birch", "AffinityPropagation",
                 "SpectralClustering", "MeanShift"]
ALL_CLASSES = ["KMeans", "MiniBatchKMeans"] + LABEL_CLASSES


def blobs(seed=0, per=10):
    rng = np.random.default_rng(seed)
    centres = np.array([[0.0, 0.0], [10.0, 10.0], [-10.0, 10.0]])
    return np.vstack([c + rng.normal(scale=0.3, size=(per, 2)) for c in centres])


def fitting(name):
    """A configuration of each class that fits the three blobs."""
    return {
        "KMeans": lambda: ml.KMeans(n_clusters=3, random_state=0),
        "MiniBatchKMeans": lambda: ml.MiniBatchKMeans(n_clusters=3, random_state=0),
        "DBSCAN": lambda: ml.DBSCAN(eps=2.0, min_samples=3),
        "HDBSCAN": lambda: ml.HDBSCAN(min_cluster_size=3),
        "OPTICS": lambda: ml.OPTICS(min_samples=3),
        "AgglomerativeClustering": lambda: ml.AgglomerativeClustering(n_clusters=3),
        "Birch": lambda: ml.Birch(threshold=2.0, n_clusters=3),
        "AffinityPropagation": lambda: ml.AffinityPropagation(),
        "SpectralClustering": lambda: ml.SpectralClustering(n_clusters=3, gamma=0.1, random_state=0),
        "MeanShift": lambda: ml.MeanShift(bandwidth=3.0),
    }[name]()


# ---- texts ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, text, params",
    [
        (lambda: ml.KMeans(), "KMeans(n_clusters=8, unfitted)", [("max_iter", 300), ("n_clusters", 8)]),
        (lambda: ml.MiniBatchKMeans(), "MiniBatchKMeans(n_clusters=8, unfitted)",
         [("batch_size", 100), ("max_iter", 100), ("n_clusters", 8)]),
        (lambda: ml.DBSCAN(), "DBSCAN(eps=0.5, min_samples=5, unfitted)", [("eps", 0.5), ("min_samples", 5)]),
        (lambda: ml.DBSCAN(eps=1.0), "DBSCAN(eps=1, min_samples=5, unfitted)", [("eps", 1.0), ("min_samples", 5)]),
        (lambda: ml.HDBSCAN(), "HDBSCAN(min_cluster_size=5, unfitted)",
         [("cluster_selection_epsilon", 0.0), ("min_cluster_size", 5), ("min_samples", None)]),
        (lambda: ml.HDBSCAN(min_samples=3), "HDBSCAN(min_cluster_size=5, unfitted)",
         [("cluster_selection_epsilon", 0.0), ("min_cluster_size", 5), ("min_samples", 3)]),
        (lambda: ml.OPTICS(max_eps=2.0, xi=0.5), "OPTICS(min_samples=5, unfitted)",
         [("max_eps", 2.0), ("min_samples", 5), ("xi", 0.5)]),
        (lambda: ml.AgglomerativeClustering(), "AgglomerativeClustering(n_clusters=2, unfitted)", [("n_clusters", 2)]),
        (lambda: ml.Birch(), "Birch(threshold=0.5, unfitted)",
         [("branching_factor", 50), ("n_clusters", None), ("threshold", 0.5)]),
        (lambda: ml.Birch(threshold=2.0, n_clusters=3), "Birch(threshold=2, unfitted)",
         [("branching_factor", 50), ("n_clusters", 3), ("threshold", 2.0)]),
        (lambda: ml.AffinityPropagation(), "AffinityPropagation(damping=0.5, unfitted)",
         [("convergence_iter", 15), ("damping", 0.5), ("max_iter", 200), ("preference", None)]),
        (lambda: ml.AffinityPropagation(damping=0.9, preference=-50.0), "AffinityPropagation(damping=0.9, unfitted)",
         [("convergence_iter", 15), ("damping", 0.9), ("max_iter", 200), ("preference", -50.0)]),
        (lambda: ml.SpectralClustering(n_clusters=3), "SpectralClustering(n_clusters=3, unfitted)",
         [("gamma", 1.0), ("n_clusters", 3), ("n_neighbors", 10)]),
        (lambda: ml.MeanShift(), "MeanShift(unfitted)", [("bandwidth", None), ("max_iter", 300)]),
    ],
)
def test_repr_and_params(make, text, params):
    estimator = make()
    assert repr(estimator) == text
    got = estimator.get_params()
    assert list(got.items()) == params
    assert [type(v) for v in got.values()] == [type(v) for _, v in params]


def test_optics_default_max_eps_is_infinite():
    assert ml.OPTICS().get_params()["max_eps"] == math.inf


@pytest.mark.parametrize(
    "cls, signature",
    [
        (ml.KMeans, "(n_clusters=8, max_iter=300, n_init=10, random_state=None)"),
        (ml.MiniBatchKMeans, "(n_clusters=8, batch_size=100, max_iter=100, random_state=None)"),
        (ml.DBSCAN, "(eps=0.5, min_samples=5)"),
        (ml.HDBSCAN, "(min_cluster_size=5, min_samples=None, cluster_selection_epsilon=0.0)"),
        (ml.OPTICS, "(min_samples=5, max_eps=..., xi=0.05)"),
        (ml.AgglomerativeClustering, "(n_clusters=2)"),
        (ml.Birch, "(threshold=0.5, branching_factor=50, n_clusters=None)"),
        (ml.AffinityPropagation, "(damping=0.5, max_iter=200, convergence_iter=15, preference=None)"),
        (ml.SpectralClustering, "(n_clusters=8, gamma=1.0, random_state=None)"),
        (ml.MeanShift, "(bandwidth=None, max_iter=300)"),
    ],
)
def test_signatures(cls, signature):
    assert cls.__text_signature__ == signature
    assert cls.__module__ == "rudivir.ml"
    assert str(inspect.signature(cls.fit)) == "(self, /, x)"
    assert str(inspect.signature(cls.fit_predict)) == "(self, /, x)"
    assert str(inspect.signature(cls.get_params)) == "(self, /)"


def test_docstrings():
    assert ml.KMeans.__doc__.splitlines() == [
        "KMeans clustering.", "", "Args:", "    n_clusters: Number of clusters (default 8).",
        "    max_iter: Maximum iterations (default 300).", "    n_init: Number of initializations (default 10).",
        "    random_state: Random seed (None = non-deterministic)."]
    assert ml.MiniBatchKMeans.__doc__.splitlines()[0] == "Mini-Batch KMeans clustering."
    assert ml.KMeans.fit.__doc__ == ("Fit KMeans to data (unsupervised).\n\nArgs:\n"
                                     "    X: Input data, shape (n_samples, n_features).")
    assert ml.KMeans.predict.__doc__.endswith("numpy.ndarray of cluster labels (int), shape (n_samples,).")
    assert ml.KMeans.fit_predict.__doc__ == "Convenience: fit and predict in one call."
    assert ml.KMeans.inertia_.__doc__ == "Return the inertia (sum of squared distances to closest centroid)."
    assert ml.KMeans.cluster_centers_.__doc__ == "Return cluster centers as a 2D numpy array."
    assert ml.KMeans.labels_.__doc__ == "Return cluster labels for training data."
    assert not ml.MiniBatchKMeans.fit.__doc__
    assert ml.MiniBatchKMeans.inertia_.__doc__ is None
    for name in LABEL_CLASSES:
        cls = getattr(ml, name)
        assert cls.__doc__ == "", name
        assert not cls.fit.__doc__ and cls.labels_.__doc__ is None
        assert not hasattr(cls, "predict")


# ---- construction ------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, keyword, error",
    [
        (lambda: ml.KMeans(n_clusters=-1), "n_clusters", OverflowError),
        (lambda: ml.MiniBatchKMeans(batch_size=-1), "batch_size", OverflowError),
        (lambda: ml.KMeans(n_init=1.5), "n_init", TypeError),
        (lambda: ml.DBSCAN(min_samples=-1), "min_samples", OverflowError),
        (lambda: ml.HDBSCAN(min_samples=-2), "min_samples", OverflowError),
        (lambda: ml.OPTICS(max_eps=None), "max_eps", TypeError),
        (lambda: ml.AgglomerativeClustering(n_clusters=None), "n_clusters", TypeError),
        (lambda: ml.AgglomerativeClustering(n_clusters=-1), "n_clusters", OverflowError),
        (lambda: ml.AffinityPropagation(max_iter=-1), "max_iter", OverflowError),
        (lambda: ml.MeanShift(max_iter=-1), "max_iter", OverflowError),
    ],
)
def test_construction_refusals(make, keyword, error):
    with pytest.raises(error) as info:
        make()
    assert info.value.__notes__ == [f"while processing '{keyword}'"]


def test_none_and_omitted_are_the_same():
    assert ml.HDBSCAN(min_samples=None).get_params() == ml.HDBSCAN().get_params()
    assert ml.Birch(n_clusters=None).get_params() == ml.Birch().get_params()
    assert ml.AffinityPropagation(preference=None).get_params() == ml.AffinityPropagation().get_params()
    assert ml.KMeans(4, 10, 2, 7).get_params() == {"max_iter": 10, "n_clusters": 4}


# ---- not fitted ------------------------------------------------------------------


@pytest.mark.parametrize("name", ALL_CLASSES)
def test_not_fitted_texts(name):
    estimator = getattr(ml, name)()
    with pytest.raises(RuntimeError) as info:
        estimator.labels_
    assert str(info.value) == f"{name} is not fitted yet"
    if name in ("KMeans", "MiniBatchKMeans"):
        for prop in ("cluster_centers_", "inertia_"):
            with pytest.raises(RuntimeError, match=f"^{name} is not fitted yet$"):
                getattr(estimator, prop)
        with pytest.raises(RuntimeError) as info:
            estimator.predict(np.zeros((1, 2)))
        assert str(info.value) == f"{name} is not fitted yet -- call fit() first"


# ---- refused settings and inputs ----------------------------------------------------

ROWS6 = np.array([[0.0, 0.0], [0.1, 0.0], [0.0, 0.1], [5.0, 5.0], [5.1, 5.0], [5.0, 5.1]])


@pytest.mark.parametrize(
    "make, x, text",
    [
        (lambda: ml.KMeans(), np.zeros((5, 2)), "invalid parameter `n_clusters`: must be in [1, 5], got 8"),
        (lambda: ml.KMeans(), np.zeros((0, 2)), "invalid parameter `n_clusters`: must be in [1, 0], got 8"),
        (lambda: ml.KMeans(n_clusters=2, n_init=0), ROWS6, "invalid input: KMeans failed to produce any result"),
        (lambda: ml.MiniBatchKMeans(), np.zeros((5, 2)), "invalid parameter `n_clusters`: must be in [1, 5], got 8"),
        (lambda: ml.DBSCAN(eps=0.0), ROWS6, "invalid parameter `eps`: must be > 0"),
        (lambda: ml.DBSCAN(min_samples=0), ROWS6, "invalid parameter `min_samples`: must be >= 1"),
        (lambda: ml.HDBSCAN(min_cluster_size=1), ROWS6, "invalid parameter `min_cluster_size`: must be >= 2"),
        (lambda: ml.HDBSCAN(min_samples=0), ROWS6, "invalid parameter `min_samples`: must be >= 1"),
        (lambda: ml.HDBSCAN(cluster_selection_epsilon=-0.1), ROWS6,
         "invalid parameter `cluster_selection_epsilon`: must be >= 0.0"),
        (lambda: ml.OPTICS(min_samples=0), ROWS6, "invalid parameter `min_samples`: must be >= 1"),
        (lambda: ml.OPTICS(max_eps=0.0), ROWS6, "invalid parameter `max_eps`: must be > 0 or INFINITY"),
        (lambda: ml.OPTICS(xi=0.0), ROWS6, "invalid parameter `xi`: must be in (0, 1)"),
        (lambda: ml.OPTICS(xi=1.0), ROWS6, "invalid parameter `xi`: must be in (0, 1)"),
        (lambda: ml.AgglomerativeClustering(), np.zeros((1, 2)),
         "invalid parameter `n_clusters`: must be in [1, 1], got 2"),
        (lambda: ml.AgglomerativeClustering(), np.zeros((0, 2)),
         "invalid parameter `n_clusters`: must be in [1, 0], got 2"),
        (lambda: ml.AgglomerativeClustering(n_clusters=0), ROWS6,
         "invalid parameter `n_clusters`: must be in [1, 6], got 0"),
        (lambda: ml.Birch(threshold=0.0), ROWS6, "invalid parameter `threshold`: must be > 0"),
        (lambda: ml.Birch(branching_factor=1), ROWS6, "invalid parameter `branching_factor`: must be >= 2"),
        (lambda: ml.AffinityPropagation(damping=1.0), ROWS6, "invalid parameter `damping`: must be in [0.5, 1.0)"),
        (lambda: ml.AffinityPropagation(damping=0.4), ROWS6, "invalid parameter `damping`: must be in [0.5, 1.0)"),
        (lambda: ml.AffinityPropagation(max_iter=0), ROWS6, "invalid parameter `max_iter`: must be >= 1"),
        (lambda: ml.SpectralClustering(), np.zeros((5, 2)),
         "invalid parameter `n_clusters`: must be in [1, 5], got 8"),
        (lambda: ml.SpectralClustering(n_clusters=0), np.zeros((5, 2)),
         "invalid parameter `n_clusters`: must be in [1, 5], got 0"),
        (lambda: ml.SpectralClustering(n_clusters=2, gamma=0.0), ROWS6, "invalid parameter `gamma`: must be > 0"),
        (lambda: ml.MeanShift(), np.zeros((0, 2)), "invalid input: input data must have at least 1 sample"),
        (lambda: ml.MeanShift(bandwidth=0.0), ROWS6, "invalid parameter `bandwidth`: must be > 0"),
    ],
)
def test_refused_fits_leave_the_object_unfitted(make, x, text):
    estimator = make()
    before = repr(estimator)
    for call in (estimator.fit, estimator.fit_predict):
        with pytest.raises(RuntimeError) as info:
            call(x)
        assert str(info.value) == text
    assert repr(estimator) == before and before.endswith("unfitted)")


@pytest.mark.parametrize("name", ALL_CLASSES)
def test_failed_fit_keeps_the_earlier_model(name):
    estimator = fitting(name)
    x = blobs()
    labels = estimator.fit_predict(x)
    for bad, text in ((np.nan, NAN_TEXT), (np.inf, INF_TEXT)):
        broken = x.copy()
        broken[3, 1] = bad
        with pytest.raises(RuntimeError) as info:
            estimator.fit(broken)
        assert str(info.value) == text
        np.testing.assert_array_equal(estimator.labels_, labels)
    with pytest.raises(TypeError):
        estimator.fit(x.astype(np.float32))
    np.testing.assert_array_equal(estimator.labels_, labels)
    assert repr(estimator).endswith(", fitted)") or repr(estimator) == "MeanShift(fitted)"


# ---- fitting ---------------------------------------------------------------------


def same_partition(a, b):
    pairs = {}
    for u, v in zip(a, b):
        if pairs.setdefault(u, v) != v:
            return False
    return len(set(pairs.values())) == len(pairs)


def refines(a, b):
    """Every cluster of a (noise aside) lies within one group of b."""
    pairs = {}
    return all(pairs.setdefault(u, v) == v for u, v in zip(a, b) if u != -1.0)


@pytest.mark.parametrize("name", ALL_CLASSES)
def test_fit_predict_finds_the_blobs(name):
    x = blobs()
    truth = np.repeat([0.0, 1.0, 2.0], 10)
    estimator = fitting(name)
    assert estimator.fit(x) is None
    assert repr(estimator).endswith("fitted)") and "unfitted" not in repr(estimator)
    labels = estimator.fit_predict(x)
    assert labels.dtype == np.float64 and labels.shape == (30,)
    assert np.all(labels == np.round(labels))
    if name in ("OPTICS", "HDBSCAN"):
        assert refines(labels, truth) and labels.max() >= 2.0, labels
    else:
        assert same_partition(labels, truth), labels
    stored = estimator.labels_
    np.testing.assert_array_equal(stored, labels)
    assert stored is not labels
    stored[:] = 99.0
    np.testing.assert_array_equal(estimator.labels_, labels)


@pytest.mark.parametrize(
    "make, x, labels",
    [
        (lambda: ml.DBSCAN(eps=1.0, min_samples=1), [[0.0], [10.0], [20.0]], [0, 1, 2]),
        (lambda: ml.DBSCAN(eps=1.0, min_samples=2), [[0.0], [0.5], [20.0]], [0, 0, -1]),
        (lambda: ml.AgglomerativeClustering(), [[0.0], [1.0], [10.0]], [1, 1, 0]),
        (lambda: ml.Birch(branching_factor=2), [[0.0], [20.0], [10.0]], [0, 2, 1]),
        (lambda: ml.AffinityPropagation(), [[0.0], [1.0]], [-1, -1]),
        (lambda: ml.AffinityPropagation(), [[3.0]], [0]),
        (lambda: ml.MeanShift(), [[0.0], [1.0], [10.0]], [0, 0, 1]),
        (lambda: ml.MeanShift(), [[4.0, 2.0]], [0]),
        (lambda: ml.OPTICS(), [[0.0], [1.0], [2.0]], [-1, -1, -1]),
        (lambda: ml.HDBSCAN(), [[0.0], [1.0], [2.0]], [-1, -1, -1]),
        (lambda: ml.OPTICS(), np.zeros((0, 2)), []),
        (lambda: ml.Birch(), np.zeros((0, 2)), []),
        (lambda: ml.AffinityPropagation(), np.zeros((0, 2)), []),
    ],
)
def test_small_fixtures(make, x, labels):
    estimator = make()
    got = estimator.fit_predict(np.asarray(x, dtype=np.float64))
    assert got.dtype == np.float64
    assert got.tolist() == [float(v) for v in labels]
    assert estimator.labels_.tolist() == [float(v) for v in labels]


def test_kmeans_model():
    x = blobs()
    a, b = ml.KMeans(n_clusters=3, random_state=5), ml.KMeans(n_clusters=3, random_state=5)
    a.fit(x)
    b.fit(x)
    np.testing.assert_array_equal(a.cluster_centers_, b.cluster_centers_)
    np.testing.assert_array_equal(a.labels_, b.labels_)
    assert a.inertia_ == b.inertia_ and isinstance(a.inertia_, float)
    centres = a.cluster_centers_
    assert centres.shape == (3, 2) and centres.dtype == np.float64
    centres[:] = 0.0
    assert not np.all(a.cluster_centers_ == 0.0)
    centres = a.cluster_centers_
    labels = a.labels_.astype(int)
    expected = sum(float(np.sum((x[i] - centres[labels[i]]) ** 2)) for i in range(len(x)))
    assert a.inertia_ == pytest.approx(expected, rel=1e-12)
    # New rows go to their nearest centre; a row halfway between two goes to the lower index.
    np.testing.assert_array_equal(a.predict(centres + 0.01), [0.0, 1.0, 2.0])
    tied = ml.KMeans(n_clusters=2, random_state=0)
    tied.fit(np.array([[0.0], [0.0], [2.0], [2.0]]))
    order = tied.cluster_centers_[:, 0]
    assert tied.predict(np.array([[1.0]])).tolist() == [0.0] and sorted(order) == [0.0, 2.0]
    with pytest.raises(RuntimeError) as info:
        a.predict(np.zeros((1, 3)))
    assert str(info.value) == "dimension mismatch: expected 2 features, got 3 features"


def test_minibatch_model():
    x = blobs()
    a = ml.MiniBatchKMeans(n_clusters=3, batch_size=10, random_state=1)
    b = ml.MiniBatchKMeans(n_clusters=3, batch_size=10, random_state=1)
    np.testing.assert_array_equal(a.fit_predict(x), b.fit_predict(x))
    assert a.cluster_centers_.shape == (3, 2)
    np.testing.assert_array_equal(a.predict(x), a.labels_)
    with pytest.raises(RuntimeError, match="^dimension mismatch: expected 2 features, got 1 features$"):
        a.predict(np.zeros((2, 1)))


def test_spectral_same_seed_same_labels():
    x = blobs(seed=3)
    a = ml.SpectralClustering(n_clusters=3, gamma=0.1, random_state=11).fit_predict(x)
    b = ml.SpectralClustering(n_clusters=3, gamma=0.1, random_state=11).fit_predict(x)
    np.testing.assert_array_equal(a, b)


def test_agglomerative_uses_every_label():
    x = np.arange(10, dtype=np.float64).reshape(10, 1) ** 2
    labels = ml.AgglomerativeClustering(n_clusters=3).fit_predict(x)
    assert sorted(set(labels.tolist())) == [0.0, 1.0, 2.0]


def test_hdbscan_fewer_rows_than_min_cluster_size():
    assert ml.HDBSCAN(min_cluster_size=5).fit_predict(ROWS6[:4]).tolist() == [-1.0] * 4


def test_argument_binding():
    estimator = ml.DBSCAN()
    assert estimator.fit(x=ROWS6) is None
    with pytest.raises(TypeError):
        estimator.fit()
    with pytest.raises(TypeError):
        estimator.fit(ROWS6[0])
    with pytest.raises(TypeError):
        estimator.get_params(1)
