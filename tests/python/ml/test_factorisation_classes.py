"""FastICA, NMF, LatentDirichletAllocation, DictionaryLearning, FactorAnalysis and
TSNE of rudivir.ml: printable forms, parameters, texts of refused inputs, the
fitted slot across failures, and the small cases each method must meet."""

import numpy as np
import pytest

from rudivir import ml

NAN_TEXT = "invalid input: input contains NaN — preprocess with imputation or removal"


def data(n=30, d=4, seed=0):
    rng = np.random.default_rng(seed)
    return np.abs(rng.normal(size=(n, d))) * np.arange(d, 0, -1)


@pytest.mark.parametrize(
    "make, text, params",
    [
        (lambda: ml.FastICA(), "FastICA(unfitted)", [("max_iter", 200), ("tol", 0.0001)]),
        (lambda: ml.FastICA(3, 50, 0.5, 7), "FastICA(unfitted)", [("max_iter", 50), ("n_components", 3), ("tol", 0.5)]),
        (lambda: ml.NMF(), "NMF(n_components=2, unfitted)", [("max_iter", 200), ("n_components", 2), ("tol", 0.0001)]),
        (lambda: ml.LatentDirichletAllocation(), "LatentDirichletAllocation(n_components=10, unfitted)",
         [("doc_topic_prior", None), ("learning_decay", 0.7), ("max_iter", 10), ("n_components", 10),
          ("topic_word_prior", None)]),
        (lambda: ml.DictionaryLearning(3), "DictionaryLearning(n_components=3, unfitted)",
         [("alpha", 1.0), ("max_iter", 1000), ("n_components", 3), ("tol", 1e-08)]),
        (lambda: ml.FactorAnalysis(), "FactorAnalysis(n_components=2, unfitted)",
         [("max_iter", 1000), ("n_components", 2), ("tol", 0.01)]),
        (lambda: ml.TSNE(), "TSNE(n_components=2, unfitted)",
         [("learning_rate", 200.0), ("n_components", 2), ("n_iter", 1000), ("perplexity", 30.0), ("theta", 0.5)]),
    ],
)  # fmt: skip
def test_repr_and_params(make, text, params):
    m = make()
    assert repr(m) == text
    got = m.get_params()
    assert list(got.items()) == params
    assert all(type(v) is type(e) for (_, v), (_, e) in zip(got.items(), params))


def test_signatures_and_documentation():
    expected = {
        ml.FastICA: ("(n_components=None, max_iter=200, tol=1e-4, random_state=None)",
                     "FastICA — Independent Component Analysis."),
        ml.NMF: ("(n_components=2, max_iter=200, tol=1e-4, random_state=None)", "Non-negative Matrix Factorization."),
        ml.LatentDirichletAllocation: ("(n_components=10, max_iter=10, random_state=None)",
                                       "Latent Dirichlet Allocation (topic modeling)."),
        ml.DictionaryLearning: ("(n_components=2, alpha=1.0, max_iter=1000, random_state=None)",
                                "Dictionary Learning — learns a sparse dictionary of atoms."),
        ml.FactorAnalysis: ("(n_components=2, max_iter=1000, tol=1e-2)",
                            "Factor Analysis — latent factor model with EM algorithm.\n"),
        ml.TSNE: ("(n_components=2, perplexity=30.0, learning_rate=200.0, n_iter=1000, random_state=None)", None),
    }  # fmt: skip
    for cls, (signature, first) in expected.items():
        assert cls.__text_signature__ == signature
        if first:
            assert cls.__doc__.startswith(first)
    assert "random_state: Random seed (None = non-deterministic)." in ml.FastICA.__doc__
    assert "Note: t-SNE is fit-only (no separate transform on new data)." in ml.TSNE.__doc__
    assert "tol: Convergence tolerance (default 1e-2)." in ml.FactorAnalysis.__doc__
    assert not hasattr(ml.TSNE(), "transform")
    assert not hasattr(ml.FastICA(), "components_")


TRANSFORMERS = {
    "FastICA": lambda: ml.FastICA(random_state=0),
    "NMF": lambda: ml.NMF(random_state=0),
    "LatentDirichletAllocation": lambda: ml.LatentDirichletAllocation(3, random_state=0),
    "DictionaryLearning": lambda: ml.DictionaryLearning(random_state=0, max_iter=50),
    "FactorAnalysis": lambda: ml.FactorAnalysis(),
}


@pytest.mark.parametrize("name", list(TRANSFORMERS))
def test_fitted_slot_and_inputs(name):
    m = TRANSFORMERS[name]()
    x = data()
    with pytest.raises(RuntimeError) as unfitted:
        m.transform(x)
    assert str(unfitted.value) == f"{name} is not fitted yet -- call fit() first"
    if name != "FastICA":
        with pytest.raises(RuntimeError) as short:
            m.components_
        assert str(short.value) == f"{name} is not fitted yet"
    for bad in [x.tolist(), x.astype(np.float32), x[:, 0]]:
        with pytest.raises(TypeError):
            m.fit(bad)
    holes = x.copy()
    holes[3, 1] = np.nan
    with pytest.raises(RuntimeError) as nan:
        m.fit(holes)
    assert str(nan.value) == NAN_TEXT
    assert repr(m).endswith("unfitted)")
    assert m.fit(x) is None
    assert repr(m).endswith("fitted)") and not repr(m).endswith("unfitted)")
    out = m.transform(x)
    # fit_transform is fit, then transform of the same matrix.
    fresh = TRANSFORMERS[name]()
    np.testing.assert_allclose(fresh.fit_transform(x), out, rtol=0, atol=1e-12)
    if name != "FastICA":
        components = m.components_
        assert components.shape[1] == 4
        assert components.shape[0] == m.get_params()["n_components"] if "n_components" in m.get_params() else True
    # A failing refit and a wrong dtype change nothing.
    with pytest.raises(RuntimeError):
        m.fit(holes)
    with pytest.raises(TypeError):
        m.fit(x.astype(np.float32))
    np.testing.assert_array_equal(m.transform(x), out)
    if name != "FastICA":
        np.testing.assert_array_equal(m.components_, components)
    with pytest.raises(RuntimeError) as mismatch:
        m.transform(x[:, :3])
    assert str(mismatch.value) == "dimension mismatch: expected 4 features, got 3 features"


def test_fastica_texts_and_whitening():
    x = data(50, 3)
    with pytest.raises(RuntimeError) as one:
        ml.FastICA().fit(x[:1])
    assert str(one.value) == "invalid input: FastICA requires at least 2 samples"
    with pytest.raises(RuntimeError) as many:
        ml.FastICA(5).fit(x)
    assert str(many.value) == "invalid parameter `n_components`: must be <= n_features (3), got 5"
    # The training transform is white (divisor n − 1), also from the start alone.
    for iterations in [0, 200]:
        z = ml.FastICA(max_iter=iterations, random_state=4).fit_transform(x)
        np.testing.assert_allclose(np.cov(z, rowvar=False), np.eye(3), rtol=0, atol=1e-10)
    # transform refuses a non-finite row as the fit does, naming the row.
    m = ml.FastICA(random_state=1)
    m.fit(x)
    with pytest.raises(RuntimeError) as refused:
        m.transform(np.full((2, 3), np.nan))
    assert str(refused.value) == "invalid input: input contains NaN \u2014 preprocess with imputation or removal (row 0)"
    a, b = ml.FastICA(random_state=3), ml.FastICA(random_state=3)
    np.testing.assert_array_equal(a.fit_transform(x), b.fit_transform(x))


def test_lda_texts_and_rows():
    x = np.floor(data(20, 4) * 3)
    with pytest.raises(RuntimeError) as negative:
        ml.LatentDirichletAllocation(2).fit(-x)
    assert str(negative.value) == (
        "invalid input: negative values in LDA input (document-term matrix) — this is not supported")
    with pytest.raises(RuntimeError) as empty:
        ml.LatentDirichletAllocation(2).fit(np.zeros((0, 4)))
    assert str(empty.value) == "invalid input: X has 0 samples"
    m = ml.LatentDirichletAllocation(3, random_state=2)
    with pytest.raises(RuntimeError) as unfitted:
        m.components_
    assert str(unfitted.value) == "LatentDirichletAllocation is not fitted yet"
    m.fit(x)
    for bad, text in [(-1.0, "negative values in LDA transform input — this is not supported"),
                      (np.nan, "input contains NaN — preprocess with imputation or removal (row 1)"),
                      (np.inf, "input contains Inf — scale or clip extreme values (row 1)")]:
        y = x[:2].copy()
        y[1, 0] = bad
        with pytest.raises(RuntimeError) as refused:
            m.transform(y)
        assert str(refused.value) == "invalid input: " + text
    with pytest.raises(RuntimeError) as mismatch:
        m.transform(x[:, :3])
    assert str(mismatch.value) == "dimension mismatch: expected 4 features, got 3 features"
    zero = m.transform(np.zeros((1, 4)))
    np.testing.assert_allclose(zero, np.full((1, 3), 1 / 3), rtol=0, atol=1e-15)
    np.testing.assert_allclose(m.transform(x).sum(axis=1), 1.0, rtol=0, atol=1e-12)
    np.testing.assert_allclose(m.components_.sum(axis=1), 1.0, rtol=0, atol=1e-12)
    assert m.components_.shape == (3, 4)


def test_nmf_and_dictionary_short_texts():
    for cls in [ml.NMF, ml.DictionaryLearning]:
        with pytest.raises(RuntimeError) as unfitted:
            cls().components_
        assert str(unfitted.value) == f"{cls.__name__} is not fitted yet"
    x = data(20, 5)
    assert ml.NMF(3, random_state=1).fit_transform(x).shape == (20, 3)
    d = ml.DictionaryLearning(3, alpha=0.1, max_iter=30, random_state=1)
    d.fit(x)
    assert d.components_.shape == (3, 5)


def test_factor_analysis_texts_and_model():
    x = data(40, 3)
    with pytest.raises(RuntimeError) as one:
        ml.FactorAnalysis().fit(x[:1])
    assert str(one.value) == "invalid input: FactorAnalysis requires at least 2 samples"
    with pytest.raises(RuntimeError) as many:
        ml.FactorAnalysis(5).fit(x)
    assert str(many.value) == "invalid parameter `n_components`: must be <= n_features (3), got 5"
    m = ml.FactorAnalysis(2)
    with pytest.raises(RuntimeError) as short:
        m.components_
    assert str(short.value) == "FactorAnalysis is not fitted yet"
    wide = data(40, 4, seed=2)
    m.fit(wide)
    assert m.components_.shape == (2, 4)
    holes = wide.copy()
    holes[0, 0] = np.nan
    before = m.transform(wide)
    with pytest.raises(RuntimeError):
        m.fit(holes)
    np.testing.assert_array_equal(m.transform(wide), before)
    with pytest.raises(RuntimeError) as mismatch:
        m.transform(wide[:, :3])
    assert str(mismatch.value) == "dimension mismatch: expected 4 features, got 3 features"


def test_tsne_texts_and_embedding():
    x = data(10, 3)
    cases = [
        (ml.TSNE(), x, "invalid parameter `perplexity`: perplexity (30) must be less than n_samples (10)"),
        (ml.TSNE(perplexity=0.0), x, "invalid parameter `perplexity`: must be positive"),
        (ml.TSNE(perplexity=float("nan")), x, "invalid parameter `perplexity`: must be positive"),
        (ml.TSNE(0, perplexity=5), x, "invalid parameter `n_components`: must be >= 1"),
        (ml.TSNE(perplexity=5, learning_rate=float("nan")), x, "invalid parameter `learning_rate`: must not be NaN"),
        (ml.TSNE(perplexity=5, learning_rate=0.0), x, "invalid parameter `learning_rate`: must be positive"),
        (ml.TSNE(perplexity=5, learning_rate=-200.0), x, "invalid parameter `learning_rate`: must be positive"),
        (ml.TSNE(perplexity=0.5), x[:1], "invalid input: t-SNE requires at least 2 samples"),
    ]
    for m, rows, text in cases:
        with pytest.raises(RuntimeError) as refused:
            m.fit(rows)
        assert str(refused.value) == text
        with pytest.raises(RuntimeError) as unfitted:
            m.embedding_
        assert str(unfitted.value) == "TSNE is not fitted yet"
        with pytest.raises(RuntimeError):
            m.kl_divergence_
    start = ml.TSNE(perplexity=5, n_iter=0, random_state=1)
    assert start.fit(x) is None
    assert start.kl_divergence_ == 0.0 and type(start.kl_divergence_) is float
    e = start.embedding_
    assert e.shape == (10, 2) and (e >= 0).all() and (e < 1e-4).all()
    assert ml.TSNE(perplexity=9.5, n_iter=5, random_state=1).fit_transform(x).shape == (10, 2)
    m = ml.TSNE(perplexity=5, n_iter=100, random_state=3)
    out = m.fit_transform(x)
    np.testing.assert_array_equal(out, m.embedding_)
    out[0, 0] = 99.0
    assert m.embedding_[0, 0] != 99.0
    np.testing.assert_allclose(m.embedding_.mean(axis=0), 0.0, rtol=0, atol=1e-12)
    again = ml.TSNE(perplexity=5, n_iter=100, random_state=3).fit_transform(x)
    np.testing.assert_array_equal(again, m.embedding_)
    free = [ml.TSNE(perplexity=5, n_iter=10).fit_transform(x) for _ in range(2)]
    assert not np.array_equal(free[0], free[1])
    assert repr(m) == "TSNE(n_components=2, fitted)"


def test_tsne_refuses_a_dense_affinity_matrix_it_cannot_hold():
    # 10^6 rows need an 8 TB n×n buffer: refused before any work, model unchanged.
    m = ml.TSNE(perplexity=5, n_iter=0)
    with pytest.raises(MemoryError):
        m.fit(np.zeros((10**6, 1)))
    assert repr(m) == "TSNE(n_components=2, unfitted)"
