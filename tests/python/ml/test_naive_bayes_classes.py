"""The naive Bayes and label-propagation classes: docstrings, keywords and their
conversions, parameters, printable forms, engine refusals and the fitted slot."""

import re

import numpy as np
import pytest

from rudivir import ml

from thread_checks import run_with_engine_threads

NOT_FITTED_SCORE = re.escape("Estimator is not fitted yet -- call fit() first")

ALL = ["GaussianNB", "BernoulliNB", "MultinomialNB", "LabelPropagation", "LabelSpreading"]


def blobs(seed=0, per=15, dims=3, k=3):
    rng = np.random.default_rng(seed)
    x = np.vstack([c * 5.0 + rng.normal(size=(per, dims)) for c in range(k)])
    y = np.repeat(np.arange(k, dtype=np.float64), per)
    return x, y


def counts(seed=1, n=60, dims=6):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 3, size=n).astype(np.float64)
    rates = np.array([[4, 1, 1, 0.5, 2, 1], [1, 4, 1, 2, 0.5, 1], [1, 1, 4, 1, 1, 3]])
    x = rng.poisson(rates[y.astype(int)]).astype(np.float64)
    return x, y


def test_docstrings():
    for name, signature in [("GaussianNB", "(var_smoothing=1e-9)"), ("BernoulliNB", "(alpha=1.0, binarize=0.0)"),
                            ("MultinomialNB", "(alpha=1.0)")]:
        cls = getattr(ml, name)
        assert cls.__text_signature__ == signature
        assert cls.__doc__ in ("", None)  # the signature alone
    assert ml.LabelPropagation.__text_signature__ == "(n_neighbors=7, max_iter=30, tol=1e-3, gamma=20.0)"
    assert ml.LabelPropagation.__doc__.split("\n") == [
        "Semi-supervised label propagation.", "", "Args:",
        "    n_neighbors: k-NN graph neighbors (default 7).",
        "    max_iter: Max propagation iterations (default 30).",
        "    tol: Convergence tolerance (default 1e-3).",
        "    gamma: RBF bandwidth (default 20.0)."]
    assert ml.LabelSpreading.__text_signature__ == "(n_neighbors=7, max_iter=30, tol=1e-3, gamma=20.0, alpha=0.2)"
    assert ml.LabelSpreading.__doc__.split("\n") == [
        "Semi-supervised label spreading (with clamping).", "", "Args:",
        "    n_neighbors: k-NN graph neighbors (default 7).",
        "    max_iter: Max iterations (default 30).",
        "    tol: Convergence tolerance (default 1e-3).",
        "    gamma: RBF bandwidth (default 20.0).",
        "    alpha: Clamping factor (default 0.2)."]


def test_get_params_and_conversions():
    g = ml.GaussianNB().get_params()
    assert g == {"var_smoothing": 1e-9} and isinstance(g["var_smoothing"], float)
    assert ml.GaussianNB(var_smoothing=True).get_params() == {"var_smoothing": 1.0}
    assert ml.BernoulliNB(0.5, 0.25).get_params() == {"alpha": 0.5}
    assert ml.MultinomialNB(alpha=3).get_params() == {"alpha": 3.0}
    lp = ml.LabelPropagation().get_params()
    assert list(lp) == ["gamma", "max_iter", "n_neighbors", "tol"]
    assert lp == {"gamma": 20.0, "max_iter": 30, "n_neighbors": 7, "tol": 0.001}
    assert isinstance(lp["max_iter"], int) and isinstance(lp["n_neighbors"], int)
    ls = ml.LabelSpreading(3, 5, 0.01, 2, 0.0).get_params()
    assert list(ls) == ["alpha", "gamma", "max_iter", "n_neighbors", "tol"]
    assert ls == {"alpha": 0.0, "gamma": 2.0, "max_iter": 5, "n_neighbors": 3, "tol": 0.01}
    assert list(ml.LabelSpreading().get_params().values())[0] == 0.2


# (call, exception, the keyword the note names)
REFUSALS = [
    (lambda: ml.BernoulliNB(binarize=None), TypeError, "binarize"),
    (lambda: ml.GaussianNB(var_smoothing="1e-9"), TypeError, "var_smoothing"),
    (lambda: ml.MultinomialNB(alpha=10 ** 400), OverflowError, "alpha"),
    (lambda: ml.BernoulliNB("x", None), TypeError, "alpha"),
    (lambda: ml.LabelPropagation(n_neighbors=-1), OverflowError, "n_neighbors"),
    (lambda: ml.LabelSpreading(alpha=None), TypeError, "alpha"),
    (lambda: ml.LabelPropagation(max_iter=2.0), TypeError, "max_iter"),
]


@pytest.mark.parametrize("call,exc,keyword", REFUSALS)
def test_constructor_refusals(call, exc, keyword):
    with pytest.raises(exc) as info:
        call()
    assert getattr(info.value, "__notes__", []) == [f"while processing '{keyword}'"]


def test_binding_errors():
    with pytest.raises(TypeError, match="unexpected keyword argument 'binarise'"):
        ml.BernoulliNB(binarise=0.5)
    with pytest.raises(TypeError):
        ml.MultinomialNB(1.0, 2.0)


@pytest.mark.parametrize("name", ALL)
def test_unfitted_and_fitted_slot(name):
    model = getattr(ml, name)()
    assert repr(model) == f"{name}(unfitted)"
    x, y = blobs()
    with pytest.raises(RuntimeError, match=re.escape(f"{name} is not fitted yet -- call fit() first")):
        model.predict(x)
    with pytest.raises(RuntimeError, match=NOT_FITTED_SCORE):
        model.score(x, y)
    assert model.fit(x, y) is None
    assert repr(model) == f"{name}(fitted)"
    before = model.predict(x)
    score = model.score(x, y)
    assert isinstance(score, float)
    # Separated blobs: the Gaussian model and the fully labelled graph get them all.
    assert score == 1.0 or name in ("BernoulliNB", "MultinomialNB")
    # A failing fit keeps the earlier model.
    with pytest.raises(RuntimeError, match="dimension mismatch"):
        model.fit(x, y[:-1])
    np.testing.assert_array_equal(model.predict(x), before)
    with pytest.raises(RuntimeError, match=re.escape("expected 3 features, got 2 features")):
        model.predict(x[:, :2])


def test_naive_bayes_engine_refusals_at_fit():
    x, y = counts()
    bad = ml.MultinomialNB(alpha=-1.0)  # accepted when made
    with pytest.raises(RuntimeError, match=re.escape("invalid parameter `alpha`: must be >= 0")):
        bad.fit(x, y)
    for cls in (ml.GaussianNB, ml.BernoulliNB, ml.MultinomialNB):
        with pytest.raises(RuntimeError, match="dimension mismatch"):
            cls().fit(x, y[:10])
    # Negative and odd values are stored unchanged.
    ml.GaussianNB(var_smoothing=-1.0)
    ml.BernoulliNB(alpha=-2.0, binarize=float("nan"))


def test_bernoulli_threshold_applies():
    # With the threshold at 2.5 only the large values count; at 0 every positive one does.
    x = np.array([[1.0, 3.0], [1.0, 3.0], [3.0, 1.0], [3.0, 1.0]])
    y = np.array([0.0, 0.0, 1.0, 1.0])
    high = ml.BernoulliNB(binarize=2.5)
    high.fit(x, y)
    np.testing.assert_array_equal(high.predict(x), y)
    low = ml.BernoulliNB()
    low.fit(x, y)
    # Every binarised row is [1, 1]: both classes score alike and the smaller label wins.
    np.testing.assert_array_equal(low.predict(x), [0.0, 0.0, 0.0, 0.0])


def test_multinomial_learns_counts():
    x, y = counts(n=300)
    model = ml.MultinomialNB()
    model.fit(x, y)
    assert model.score(x, y) > 0.8


def partly_labelled(seed=2, per=12):
    x, y = blobs(seed=seed, per=per, k=2)
    y = np.where(y == 1.0, 2.0, 0.0)  # classes 0 and 2
    partial = np.full_like(y, -1.0)
    partial[[0, 1, per, per + 1]] = y[[0, 1, per, per + 1]]
    return x, y, partial


@pytest.mark.parametrize("cls", [ml.LabelPropagation, ml.LabelSpreading])
def test_label_propagation_spreads_few_labels(cls):
    x, y, partial = partly_labelled()
    model = cls(gamma=0.5)
    model.fit(x, partial)
    labels = model.predict(x)
    assert set(labels.tolist()) <= {0.0, 2.0}
    assert model.score(x, y) == 1.0


@pytest.mark.parametrize("cls", [ml.LabelPropagation, ml.LabelSpreading])
def test_label_propagation_refusals(cls):
    rng = np.random.default_rng(3)
    x10 = rng.normal(size=(10, 2))
    cases = [
        (x10, np.full(10, -1.0), "invalid input: no labeled samples found (all y == -1)"),
        (x10, np.zeros(9), "dimension mismatch: expected X has 10 samples, got y has 9 samples"),
        (x10[:7], np.zeros(7), "invalid parameter `n_neighbors`: must be < n_samples (7), got 7"),
        (x10[:0], np.zeros(0), "invalid input: X has 0 samples"),
    ]
    for x, y, text in cases:
        with pytest.raises(RuntimeError, match=re.escape(text)):
            cls().fit(x, y)
    with pytest.raises(RuntimeError, match=re.escape("invalid parameter `n_neighbors`: must be >= 1")):
        cls(n_neighbors=0).fit(x10, np.zeros(10))
    cls().fit(rng.normal(size=(8, 2)), np.zeros(8))  # eight rows pass the neighbour check
    # A failing refit (too many neighbours for the new rows) keeps the model.
    model = cls()
    model.fit(x10, np.r_[np.zeros(5), np.ones(5)])
    before = model.predict(x10)
    with pytest.raises(RuntimeError, match="n_neighbors"):
        model.fit(x10[:5], np.zeros(5))
    np.testing.assert_array_equal(model.predict(x10), before)
    with pytest.raises(TypeError):
        model.fit(x10, np.zeros(10, dtype=np.int64))
    with pytest.raises(TypeError):
        model.fit(x10, np.zeros((10, 1)))


def test_label_spreading_alpha_range():
    x, y, partial = partly_labelled()
    for alpha in (0.0, 1.0):
        ml.LabelSpreading(alpha=alpha).fit(x, partial)
    for alpha in (1.5, -0.1, float("nan")):
        with pytest.raises(RuntimeError, match=re.escape("invalid parameter `alpha`: must be in [0, 1]")):
            ml.LabelSpreading(alpha=alpha).fit(x, partial)


def test_registry_places_the_entries():
    from rudivir import _rudivir

    names = _rudivir.list_estimators()
    assert len(names) == 62
    block = names[names.index("KNeighborsClassifier") + 1:names.index("GammaRegressor")]
    assert block[:4] == ["LabelSpreading", "LabelPropagation", "CCA", "MultinomialNB"]
    assert block[-2:] == ["BernoulliNB", "GaussianNB"] and len(block) == 15


def test_fits_ignore_engine_threads():
    # Enough rows for the graph's distance rows to be split over the arena.
    program = """
import numpy as np
from rudivir import ml
rng = np.random.default_rng(5)
x = np.vstack([rng.normal(size=(600, 4)), 3.0 + rng.normal(size=(600, 4))])
y = np.where(rng.random(1200) < 0.1, np.repeat([0.0, 1.0], 600), -1.0)
counts = rng.poisson(2.0, size=(1200, 4)).astype(np.float64)
for m, xs in ((ml.LabelPropagation(gamma=0.5), x), (ml.LabelSpreading(gamma=0.5), x), (ml.GaussianNB(), x),
              (ml.MultinomialNB(), counts), (ml.BernoulliNB(binarize=2.0), counts)):
    m.fit(xs, y if isinstance(m, (ml.LabelPropagation, ml.LabelSpreading)) else np.maximum(y, 0.0))
    print(m.predict(xs).tobytes().hex())
"""
    assert run_with_engine_threads(program, 1) == run_with_engine_threads(program, 8)
