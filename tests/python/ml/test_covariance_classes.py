"""The covariance classes: fitted arrays, parameters, refusals and the kept state."""

import numpy as np
import pytest

from rudivir import ml

from oracle import peer_eval

SMALL = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 0.0]])


def test_empirical_covariance_centred_and_not():
    model = ml.EmpiricalCovariance()
    assert model.fit(SMALL) is None
    np.testing.assert_allclose(model.location_, [3, 2], atol=1e-12)
    np.testing.assert_allclose(model.covariance_, [[4, -2], [-2, 4]], atol=1e-12)
    np.testing.assert_allclose(model.precision_ @ model.covariance_, np.eye(2), atol=1e-12)
    centred = ml.EmpiricalCovariance(assume_centered=True)
    centred.fit(SMALL)
    np.testing.assert_array_equal(centred.location_, [0, 0])
    np.testing.assert_allclose(centred.covariance_, [[17.5, 7], [7, 10]], atol=1e-12)


@pytest.mark.parametrize(
    "make, props",
    [
        (ml.EmpiricalCovariance, ["location_", "covariance_", "precision_"]),
        (ml.LedoitWolf, ["location_", "covariance_", "precision_", "shrinkage_"]),
        (ml.MinCovDet, ["location_", "covariance_", "precision_"]),
        (ml.GraphicalLasso, ["covariance_", "precision_", "n_iter_"]),
    ],
)
def test_unfitted_properties_and_repr(make, props):
    model = make()
    name = type(model).__name__
    assert repr(model) == f"{name}(unfitted)"
    for prop in props:
        with pytest.raises(RuntimeError) as info:
            getattr(model, prop)
        assert str(info.value) == f"{name} is not fitted yet"
    model.fit(SMALL)
    assert repr(model) == f"{name}(fitted)"
    for prop in props:
        getattr(model, prop)
    if make is ml.GraphicalLasso:
        assert not hasattr(model, "location_")


def test_parameters():
    assert ml.LedoitWolf().get_params() == {"assume_centered": False, "block_size": 1000}
    assert ml.LedoitWolf(block_size=3).get_params()["block_size"] == 3
    assert ml.EmpiricalCovariance().get_params() == {"assume_centered": False}
    assert ml.MinCovDet(support_fraction=0.4, random_state=3).get_params() == {"assume_centered": False}
    assert ml.GraphicalLasso().get_params() == {
        "alpha": 0.01,
        "assume_centered": False,
        "max_iter": 100,
        "tol": 1e-4,
    }


@pytest.mark.parametrize(
    "model, x, message",
    [
        (ml.EmpiricalCovariance(), SMALL[:1], "invalid input: EmpiricalCovariance requires at least 2 samples"),
        (ml.LedoitWolf(), SMALL[:1], "invalid input: LedoitWolf requires at least 2 samples"),
        (ml.GraphicalLasso(), SMALL[:1], "invalid input: GraphicalLasso requires at least 2 samples"),
        (ml.GraphicalLasso(alpha=-1.0), SMALL, "invalid parameter `alpha`: must be >= 0"),
        (ml.GraphicalLasso(tol=float("nan")), SMALL, "invalid parameter `tol`: must not be NaN"),
        (ml.MinCovDet(), np.ones((2, 3)), "invalid input: MinCovDet requires n_samples (2) >= n_features + 1 (4)"),
        (ml.MinCovDet(support_fraction=0.4), SMALL, "invalid parameter `support_fraction`: must be in [0.5, 1.0]"),
        (ml.LedoitWolf(), np.array([[np.nan, 1.0], [1.0, 2.0]]),
         "invalid input: input contains NaN — preprocess with imputation or removal"),
        (ml.EmpiricalCovariance(), np.array([[np.inf, 1.0], [1.0, 2.0]]),
         "invalid input: input contains Inf — scale or clip extreme values"),
    ],
)
def test_refusals_keep_the_earlier_fit(model, x, message):
    good = np.array([[0.0, 1.0], [2.0, 0.5], [1.0, 3.0], [4.0, 4.5]])
    refused_settings = message.startswith("invalid parameter")
    if not refused_settings:
        model.fit(good)
        before = model.covariance_
    with pytest.raises(RuntimeError) as info:
        model.fit(x)
    assert str(info.value) == message
    if refused_settings:
        with pytest.raises(RuntimeError, match="is not fitted yet"):
            model.covariance_
    else:
        np.testing.assert_array_equal(model.covariance_, before)


def test_x_must_be_a_float_matrix():
    with pytest.raises(TypeError):
        ml.LedoitWolf().fit([[1.0, 2.0], [3.0, 4.0]])
    with pytest.raises(TypeError):
        ml.LedoitWolf().fit(np.ones(3))


def test_graphical_lasso_and_min_cov_det_edges():
    x = np.random.default_rng(2).normal(size=(40, 3))
    zero = ml.GraphicalLasso(alpha=0.0)
    zero.fit(x)
    assert zero.n_iter_ == 0
    np.testing.assert_allclose(zero.covariance_, np.cov(x, rowvar=False), atol=1e-12)
    none = ml.GraphicalLasso(alpha=0.5, max_iter=0)
    none.fit(x)
    np.testing.assert_allclose(none.covariance_, np.cov(x, rowvar=False) + 0.5 * np.eye(3), atol=1e-12)
    np.testing.assert_array_equal(none.precision_, np.eye(3))
    a = ml.MinCovDet(random_state=5)
    b = ml.MinCovDet(random_state=5)
    a.fit(x)
    b.fit(x)
    np.testing.assert_array_equal(a.covariance_, b.covariance_)
    full = ml.MinCovDet(support_fraction=1.0, random_state=1)
    full.fit(x)
    np.testing.assert_allclose(full.covariance_, np.cov(x, rowvar=False) + 1e-10 * np.eye(3), atol=1e-12)


def test_ledoit_wolf_full_shrinkage_and_block_size():
    model = ml.LedoitWolf()
    model.fit(np.array([[1.0, 0.0], [-1.0, 0.0], [0.0, 1.0], [0.0, -1.0]]))
    assert model.shrinkage_ == 1.0
    x = np.random.default_rng(1).normal(size=(60, 4))
    a, b = ml.LedoitWolf(block_size=1), ml.LedoitWolf(block_size=1000)
    a.fit(x)
    b.fit(x)
    np.testing.assert_array_equal(a.covariance_, b.covariance_)


def test_against_the_peer():
    x = np.random.default_rng(7).normal(size=(80, 4)) @ np.array(
        [[1, 0.3, 0, 0], [0, 1, 0.5, 0], [0, 0, 1, 0.2], [0, 0, 0, 1.0]]
    )
    emp = ml.EmpiricalCovariance()
    emp.fit(x)
    lw = ml.LedoitWolf()
    lw.fit(x)
    peer = peer_eval(
        {
            "emp": "sklearn.covariance.EmpiricalCovariance().fit(x).covariance_",
            "loc": "sklearn.covariance.EmpiricalCovariance().fit(x).location_",
            "shrink": "sklearn.covariance.LedoitWolf().fit(x).shrinkage_",
        },
        setup=["import sklearn.covariance"],
        x=x,
    )
    n = x.shape[0]
    np.testing.assert_allclose(emp.covariance_, np.array(peer["emp"]) * n / (n - 1), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(emp.location_, peer["loc"], rtol=1e-12, atol=1e-12)
    # The peer divides by n; the shrinkage stays close.
    assert abs(lw.shrinkage_ - peer["shrink"]) < 0.01


def test_threads_on_one_object():
    from tsan_covariance import main

    assert main() == 0
