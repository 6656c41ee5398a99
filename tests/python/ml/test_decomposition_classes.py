"""The decomposition and kernel-approximation classes of rudivir.ml: printable
forms, parameters, refused settings and inputs, the fitted slot, and the
relations between fit, transform, fit_transform and inverse_transform."""

import numpy as np
import pytest

from rudivir import ml

NAN_TEXT = "invalid input: input contains NaN — preprocess with imputation or removal"
CLASSES = ["PCA", "IncrementalPCA", "KernelPCA", "TruncatedSVD", "SparsePCA", "RBFSampler", "Nystroem"]


def data(n=30, d=4, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, d)) * np.arange(d, 0, -1)


def seeded(name):
    return {
        "PCA": lambda: ml.PCA(),
        "IncrementalPCA": lambda: ml.IncrementalPCA(),
        "KernelPCA": lambda: ml.KernelPCA(),
        "TruncatedSVD": lambda: ml.TruncatedSVD(random_state=0),
        "SparsePCA": lambda: ml.SparsePCA(random_state=0),
        "RBFSampler": lambda: ml.RBFSampler(random_state=0),
        "Nystroem": lambda: ml.Nystroem(random_state=0),
    }[name]()


@pytest.mark.parametrize(
    "make, text, params",
    [
        (lambda: ml.PCA(), "PCA(n_components=2, unfitted)", [("n_components", 2)]),
        (lambda: ml.IncrementalPCA(3, 10, True), "IncrementalPCA(n_components=3, unfitted)",
         [("n_components", 3), ("whiten", True)]),
        (lambda: ml.KernelPCA(kernel="poly", gamma=0.5), "KernelPCA(n_components=2, unfitted)",
         [("n_components", 2)]),
        (lambda: ml.TruncatedSVD(), "TruncatedSVD(n_components=2, unfitted)",
         [("n_components", 2), ("n_iter", 5), ("n_oversamples", 10)]),
        (lambda: ml.SparsePCA(), "SparsePCA(n_components=2, unfitted)",
         [("alpha", 1.0), ("max_iter", 1000), ("n_components", 2), ("tol", 1e-08)]),
        (lambda: ml.RBFSampler(), "RBFSampler(n_components=100, unfitted)", [("gamma", 1.0), ("n_components", 100)]),
        (lambda: ml.Nystroem(n_components=7), "Nystroem(n_components=7, unfitted)", [("n_components", 7)]),
    ],
)  # fmt: skip
def test_repr_and_params(make, text, params):
    m = make()
    assert repr(m) == text
    got = m.get_params()
    assert list(got.items()) == params
    assert all(type(v) is type(e) for (_, v), (_, e) in zip(got.items(), params))


def test_signatures_and_kernel_names():
    assert ml.PCA.__text_signature__ == "(n_components=2)"
    assert ml.KernelPCA.__text_signature__ == '(n_components=2, kernel="rbf", gamma=0.0)'
    assert ml.KernelPCA.__doc__.startswith("Kernel PCA — nonlinear dimensionality reduction via the kernel trick.")
    with pytest.raises(ValueError) as refused:
        ml.KernelPCA(kernel="RBF")
    assert str(refused.value) == "Unknown kernel: 'RBF'. Use 'rbf', 'linear', 'poly', 'sigmoid', or 'cosine'."
    for kernel in ["rbf", "linear", "poly", "sigmoid", "cosine"]:
        assert ml.KernelPCA(kernel=kernel).fit_transform(data()).shape == (30, 2)


@pytest.mark.parametrize("name", CLASSES)
def test_unfitted_and_bad_inputs(name):
    m = seeded(name)
    x = data()
    with pytest.raises(RuntimeError) as unfitted:
        m.transform(x)
    assert str(unfitted.value) == f"{name} is not fitted yet -- call fit() first"
    for bad in [x.tolist(), x.astype(np.float32), x[:, 0], x.astype(np.int64)]:
        with pytest.raises(TypeError):
            m.fit(bad)
    assert repr(m).endswith("unfitted)")
    holes = x.copy()
    holes[3, 1] = np.nan
    with pytest.raises(RuntimeError) as nan:
        m.fit(holes)
    assert str(nan.value) == NAN_TEXT
    assert m.fit(x) is None
    assert repr(m).endswith(", fitted)")
    out = m.transform(x)
    # A failing refit keeps the earlier model.
    with pytest.raises(RuntimeError):
        m.fit(holes)
    np.testing.assert_array_equal(m.transform(x), out)
    # Layout does not matter: a Fortran-ordered copy and a strided view read the same.
    np.testing.assert_allclose(m.transform(np.asfortranarray(x)), out, rtol=0, atol=1e-12)
    wide = np.zeros((30, 8))
    wide[:, ::2] = x
    np.testing.assert_allclose(m.transform(wide[:, ::2]), out, rtol=0, atol=1e-12)
    with pytest.raises(RuntimeError) as mismatch:
        m.transform(x[:, :3])
    assert str(mismatch.value) == "dimension mismatch: expected 4 features, got 3 features"


@pytest.mark.parametrize(
    "make, x, text",
    [
        (lambda: ml.PCA(), data(1), "invalid input: PCA requires at least 2 samples"),
        (lambda: ml.PCA(5), data(10), "invalid parameter `n_components`: must be <= n_features (4), got 5"),
        (lambda: ml.IncrementalPCA(), data(1), "invalid input: IncrementalPCA requires at least 2 samples"),
        (lambda: ml.IncrementalPCA(batch_size=0), data(), "invalid parameter `batch_size`: must be >= 1"),
        (lambda: ml.KernelPCA(), data(1), "invalid input: KernelPCA requires at least 2 samples"),
        (lambda: ml.KernelPCA(5), data(4), "invalid parameter `n_components`: must be <= n_samples (4), got 5"),
        (lambda: ml.KernelPCA(gamma=float("nan")), data(), "invalid parameter `gamma`: must not be NaN"),
        (lambda: ml.TruncatedSVD(4), data(3, 10),
         "invalid parameter `n_components`: must be <= min(n_samples, n_features) = 3, got 4"),
        (lambda: ml.TruncatedSVD(0), data(), "invalid parameter `n_components`: must be >= 1"),
        (lambda: ml.SparsePCA(alpha=float("nan")), data(), "invalid parameter `alpha`: must not be NaN"),
        (lambda: ml.SparsePCA(), data(0), "invalid input: X has 0 samples"),
        (lambda: ml.RBFSampler(gamma=-1.0), data(), "invalid parameter `gamma`: must be > 0"),
        (lambda: ml.RBFSampler(gamma=float("nan")), data(), "invalid parameter `gamma`: must be > 0"),
        (lambda: ml.RBFSampler(n_components=0, gamma=-1.0), data(), "invalid parameter `n_components`: must be >= 1"),
        (lambda: ml.Nystroem(0), data(), "invalid parameter `n_components`: must be >= 1"),
    ],
)  # fmt: skip
def test_engine_refusals(make, x, text):
    m = make()
    for call in (m.fit, m.fit_transform):
        with pytest.raises(RuntimeError) as refused:
            call(x)
        assert str(refused.value) == text
    assert repr(m).endswith("unfitted)")


def test_pca_surface():
    x = data(40)
    pca = ml.PCA(4)
    for prop in ["components_", "explained_variance_", "explained_variance_ratio_"]:
        with pytest.raises(RuntimeError) as unfitted:
            getattr(pca, prop)
        assert str(unfitted.value) == "PCA is not fitted yet"
    with pytest.raises(RuntimeError) as unfitted:
        pca.inverse_transform(x)
    assert str(unfitted.value) == "PCA is not fitted yet -- call fit() first"
    z = pca.fit_transform(x)
    np.testing.assert_array_equal(z, ml.PCA(4).fit(x) or pca.transform(x))
    assert pca.components_.shape == (4, 4)
    assert abs(pca.explained_variance_ratio_.sum() - 1.0) < 1e-12
    np.testing.assert_allclose(pca.inverse_transform(z), x, atol=1e-10)
    two = ml.PCA(2)
    two.fit(x)
    with pytest.raises(RuntimeError) as mismatch:
        two.inverse_transform(x[:, :3])
    assert str(mismatch.value) == "dimension mismatch: expected 2 features, got 3 features"
    empty = ml.PCA(0)
    empty.fit(data(10))
    assert empty.components_.shape == (0, 4)
    assert empty.transform(data(10)).shape == (10, 0)


def test_incremental_partial_fit():
    x = data(10, 3)
    ipca = ml.IncrementalPCA()
    assert ipca.partial_fit(x) is None
    first = ipca.transform(x)
    whole = ml.IncrementalPCA()
    whole.fit(x)
    np.testing.assert_array_equal(first, whole.transform(x))
    with pytest.raises(RuntimeError) as mismatch:
        ipca.partial_fit(data(5, 4))
    assert str(mismatch.value) == "dimension mismatch: expected 3 features, got 4 features"
    np.testing.assert_array_equal(ipca.transform(x), first)
    assert ipca.partial_fit(np.zeros((0, 3))) is None
    np.testing.assert_array_equal(ipca.transform(x), first)
    ipca.partial_fit(data(12, 3, seed=1))
    assert not np.array_equal(ipca.transform(x), first)
    for prop in ["components_", "explained_variance_"]:
        assert not hasattr(ipca, prop)


def test_whitened_batches_have_unit_variance():
    x = data(4000, 3, seed=2)
    ipca = ml.IncrementalPCA(3, batch_size=1000, whiten=True)
    z = ipca.fit_transform(x)
    np.testing.assert_allclose(z.var(axis=0, ddof=1), np.ones(3), rtol=1e-9)
    streamed = ml.IncrementalPCA(3, whiten=True)
    for start in range(0, 4000, 500):
        streamed.partial_fit(x[start : start + 500])
    np.testing.assert_allclose(streamed.transform(x).var(axis=0, ddof=1), np.ones(3), rtol=1e-9)


def test_kernel_pca_training_projection_and_empty():
    x = data(25)
    k = ml.KernelPCA(3)
    z = k.fit_transform(x)
    np.testing.assert_allclose(k.transform(x), z, atol=1e-9)
    assert not hasattr(k, "components_")
    assert ml.KernelPCA(0).fit_transform(x).shape == (25, 0)


def test_sampler_widths_and_seeds():
    x = data(30)
    assert ml.Nystroem().fit_transform(x).shape == (30, 30)
    assert ml.Nystroem().fit_transform(data(500)).shape == (500, 100)
    np.testing.assert_array_equal(ml.Nystroem(random_state=3).fit_transform(x),
                                  ml.Nystroem(random_state=3).fit_transform(x))
    r = ml.RBFSampler(n_components=10, random_state=1)
    r.fit(np.zeros((0, 4)))
    z = r.transform(x)
    assert z.shape == (30, 10)
    assert np.abs(z).max() <= np.sqrt(0.2) + 1e-15
    np.testing.assert_array_equal(z, ml.RBFSampler(n_components=10, random_state=1).fit_transform(x))


@pytest.mark.parametrize("rows", [0, 1, 255, 257, 1000])
@pytest.mark.parametrize("layout", ["C", "F", "strided"])
def test_sampler_transform_matches_fit_transform_across_row_blocks(rows, layout):
    x = data(rows, 5, seed=rows)
    fitted = ml.RBFSampler(n_components=37, gamma=0.3, random_state=4)
    expected = fitted.fit_transform(x)
    if layout == "F":
        x = np.asfortranarray(x)
    elif layout == "strided":
        wide = np.zeros((rows, 10))
        wide[:, ::2] = x
        x = wide[:, ::2]
    z = fitted.transform(x)
    assert z.shape == (rows, 37) and z.flags.c_contiguous
    np.testing.assert_array_equal(z, expected)
    assert np.all(np.abs(z) <= np.sqrt(2.0 / 37) + 1e-15)


def test_truncated_svd_and_sparse_pca_components():
    x = data(20) + 50.0
    t = ml.TruncatedSVD(random_state=0)
    with pytest.raises(RuntimeError) as unfitted:
        t.components_
    assert str(unfitted.value) == "TruncatedSVD is not fitted yet"
    z = t.fit_transform(x)
    np.testing.assert_allclose(z, x @ t.components_.T, atol=1e-10)
    s = ml.SparsePCA(random_state=0)
    with pytest.raises(RuntimeError) as unfitted:
        s.components_
    assert str(unfitted.value) == "SparsePCA is not fitted yet"
    s.fit(data(20))
    assert s.components_.shape == (2, 4)
    np.testing.assert_array_equal(s.fit_transform(data(20)), s.transform(data(20)))
