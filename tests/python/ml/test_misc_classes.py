"""GaussianMixture and BernoulliRBM: constructors, parameters, printable forms,
refused settings and inputs, the fitted slot, results that do not depend on the
engine's thread count, and eight Python threads sharing one object."""

import threading

import numpy as np
import pytest

from rudivir import ml

from thread_checks import run_with_engine_threads

NAN_TEXT = "invalid input: input contains NaN — preprocess with imputation or removal"
INF_TEXT = "invalid input: input contains Inf — scale or clip extreme values"


def blobs(seed=0, per=30, dims=2):
    rng = np.random.default_rng(seed)
    centres = [np.full(dims, 0.0), np.full(dims, 10.0), np.concatenate([[-10.0], np.full(dims - 1, 10.0)])]
    return np.vstack([c + rng.normal(scale=0.5, size=(per, dims)) for c in centres])


def unit_data(rows=40, cols=6, seed=1):
    return np.random.default_rng(seed).random((rows, cols))


def test_defaults_repr_and_params():
    gmm = ml.GaussianMixture()
    assert repr(gmm) == "GaussianMixture(n_components=3, unfitted)"
    params = gmm.get_params()
    assert list(params) == ["max_iter", "n_components", "tol"]
    assert params == {"max_iter": 100, "n_components": 3, "tol": 0.001}
    assert isinstance(params["max_iter"], int) and isinstance(params["tol"], float)
    rbm = ml.BernoulliRBM()
    assert repr(rbm) == "BernoulliRBM(n_components=256, unfitted)"
    assert list(rbm.get_params()) == ["batch_size", "learning_rate", "n_components", "n_iter"]
    assert rbm.get_params() == {"batch_size": 10, "learning_rate": 0.1, "n_components": 256, "n_iter": 10}
    assert ml.GaussianMixture.__doc__.startswith("Gaussian Mixture Model.")
    assert ml.BernoulliRBM.__doc__.startswith("Bernoulli Restricted Boltzmann Machine.")
    for name in ["fit", "fit_predict", "predict", "get_params"]:
        assert hasattr(gmm, name)
    for name in ["fit", "transform", "fit_transform", "get_params"]:
        assert hasattr(rbm, name)
    assert not hasattr(gmm, "set_params") and not hasattr(rbm, "set_params")


@pytest.mark.parametrize("word", ["Full", " full", "auto", ""])
def test_unknown_covariance_type(word):
    with pytest.raises(ValueError) as info:
        ml.GaussianMixture(covariance_type=word)
    assert str(info.value) == (f"Unknown covariance_type '{word}': expected 'full', 'tied', 'diag', or 'spherical'")


def test_covariance_type_is_checked_after_every_conversion():
    with pytest.raises(TypeError):
        ml.GaussianMixture(covariance_type="auto", random_state="seed")
    for word in ["full", "tied", "diag", "spherical"]:
        assert ml.GaussianMixture(3, word).get_params()["n_components"] == 3


def test_gaussian_mixture_fit_predict_and_slot():
    x = blobs()
    gmm = ml.GaussianMixture(n_components=3, random_state=0)
    with pytest.raises(RuntimeError, match="^GaussianMixture is not fitted yet -- call fit\\(\\) first$"):
        gmm.predict(x)
    assert gmm.fit(x) is None
    assert repr(gmm) == "GaussianMixture(n_components=3, fitted)"
    labels = gmm.predict(x)
    assert labels.dtype == np.float64 and labels.shape == (90,)
    assert set(labels) <= {0.0, 1.0, 2.0}
    again = ml.GaussianMixture(n_components=3, random_state=0).fit_predict(x)
    np.testing.assert_array_equal(again, labels)
    assert np.all(ml.GaussianMixture(n_components=1).fit_predict(x) == 0.0)
    # Bad input keeps the fitted model.
    bad = x.copy()
    bad[3, 1] = np.nan
    with pytest.raises(RuntimeError, match=f"^{NAN_TEXT}$"):
        gmm.fit(bad)
    bad[3, 1] = np.inf
    with pytest.raises(RuntimeError, match=f"^{INF_TEXT}$"):
        gmm.fit_predict(bad)
    with pytest.raises(TypeError):
        gmm.fit(x.astype(np.int64))
    with pytest.raises(TypeError):
        gmm.predict(x[:, 0])
    with pytest.raises(RuntimeError) as info:
        gmm.predict(x[:, :1])
    assert str(info.value) == "dimension mismatch: expected 2 features, got 1 features"
    np.testing.assert_array_equal(gmm.predict(x), labels)


@pytest.mark.parametrize(
    "kwargs, rows, text",
    [
        ({}, 2, "invalid parameter `n_components`: must be <= n_samples (2), got 3"),
        ({"n_components": 0}, 2, "invalid parameter `n_components`: must be >= 1"),
        ({"n_components": 1}, 0, "invalid parameter `n_components`: must be <= n_samples (0), got 1"),
    ],
)
def test_gaussian_mixture_refusals(kwargs, rows, text):
    gmm = ml.GaussianMixture(**kwargs)
    with pytest.raises(RuntimeError) as info:
        gmm.fit(np.ones((rows, 2)))
    assert str(info.value) == text
    assert repr(gmm).endswith("unfitted)")


def test_rbm_fit_transform_and_slot():
    x = unit_data()
    rbm = ml.BernoulliRBM(n_components=8, n_iter=3, random_state=4)
    with pytest.raises(RuntimeError, match="^BernoulliRBM is not fitted yet -- call fit\\(\\) first$"):
        rbm.transform(x)
    assert rbm.fit(x) is None
    assert repr(rbm) == "BernoulliRBM(n_components=8, fitted)"
    hidden = rbm.transform(x)
    assert hidden.shape == (40, 8) and hidden.dtype == np.float64
    assert np.all((hidden >= 0) & (hidden <= 1))
    assert np.all((rbm.transform(x * 1000 - 500) >= 0))
    twin = ml.BernoulliRBM(n_components=8, n_iter=3, random_state=4)
    np.testing.assert_array_equal(twin.fit_transform(x), hidden)
    unseeded = [ml.BernoulliRBM(n_components=8, n_iter=3).fit_transform(x) for _ in range(2)]
    assert not np.array_equal(unseeded[0], unseeded[1])
    with pytest.raises(RuntimeError) as info:
        rbm.transform(x[:, :5])
    assert str(info.value) == "dimension mismatch: expected 6 features, got 5 features"
    bad = x.copy()
    bad[0, 0] = np.nan
    with pytest.raises(RuntimeError, match=f"^{NAN_TEXT}$"):
        rbm.fit(bad)
    with pytest.raises(TypeError):
        rbm.fit_transform(x.astype(np.float32))
    np.testing.assert_array_equal(rbm.transform(x), hidden)
    # No training: the initial weights give probabilities near one half.
    assert np.allclose(ml.BernoulliRBM(n_components=4, n_iter=0, random_state=1).fit_transform(x), 0.5, atol=0.05)


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"n_components": 0, "batch_size": 0}, "invalid parameter `n_components`: must be >= 1"),
        ({"batch_size": 0}, "invalid parameter `batch_size`: must be >= 1"),
        ({"learning_rate": float("nan")}, "invalid parameter `learning_rate`: must not be NaN"),
    ],
)
def test_rbm_refusals(kwargs, text):
    with pytest.raises(RuntimeError) as info:
        ml.BernoulliRBM(**kwargs).fit(unit_data())
    assert str(info.value) == text


PROGRAM = """
import numpy as np
from rudivir import ml
rng = np.random.default_rng(5)
x = np.vstack([c + rng.normal(size=(3000, 4)) for c in (0.0, 4.0, 8.0)])
gmm = ml.GaussianMixture(n_components=3, max_iter=15, tol=0.0, random_state=2)
print(gmm.fit_predict(x).tobytes().hex())
rbm = ml.BernoulliRBM(n_components=16, n_iter=2, random_state=3)
print(rbm.fit_transform(rng.random((2000, 12))).tobytes().hex())
"""


def test_results_do_not_depend_on_the_engine_thread_count():
    assert run_with_engine_threads(PROGRAM, 1) == run_with_engine_threads(PROGRAM, 8)


@pytest.mark.parametrize("kind", ["gmm", "rbm"])
def test_eight_threads_share_one_object(kind):
    if kind == "gmm":
        data = {"a": blobs(1), "b": blobs(2)}
        make = lambda: ml.GaussianMixture(n_components=3, random_state=0)
        apply = lambda m, x: m.predict(x)
    else:
        data = {"a": unit_data(seed=1), "b": unit_data(seed=2)}
        make = lambda: ml.BernoulliRBM(n_components=5, n_iter=2, random_state=0)
        apply = lambda m, x: m.transform(x)
    probe = data["a"]
    expected = []
    for x in data.values():
        m = make()
        m.fit(x)
        expected.append(apply(m, probe))
    shared = make()
    shared.fit(data["a"])
    failures = []

    def work(i):
        for r in range(10):
            try:
                shared.fit(data["a" if (i + r) % 2 else "b"])
                got = apply(shared, probe)
                if not any(np.array_equal(got, e) for e in expected):
                    failures.append("torn result")
            except Exception as exc:  # pragma: no cover - reported below
                failures.append(repr(exc))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
