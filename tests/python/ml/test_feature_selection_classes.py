"""SelectKBest and RFE: construction, printable forms, fit, transform and the
fitted scores."""

import numpy as np
import pytest

from rudivir import ml


def ranked(rng, rows=40):
    """Five columns whose f_regression scores rank 4, 1, 5, 2, 3 (column 2 best)."""
    y = rng.normal(size=rows)
    noise = [0.6, 3.0, 0.2, 1.5, 1.0]
    wiggle = rng.normal(size=(rows, 5))
    return y[:, None] + wiggle * np.array(noise), y


def test_construction_and_printable_forms():
    assert repr(ml.SelectKBest()) == "SelectKBest(k=10, unfitted)"
    assert repr(ml.SelectKBest(k=0)) == "SelectKBest(k=0, unfitted)"
    assert repr(ml.SelectKBest("chi2", 3)) == "SelectKBest(k=3, unfitted)"
    with pytest.raises(ValueError) as raised:
        ml.SelectKBest("F_CLASSIF")
    assert str(raised.value) == "Unknown score_func: 'F_CLASSIF'. Use 'f_classif', 'f_regression', or 'chi2'."
    assert not hasattr(ml.SelectKBest(), "get_params")
    assert ml.SelectKBest.__text_signature__ == '(score_func="f_classif", k=10)'
    assert ml.SelectKBest.__doc__.startswith("Select K features with the highest scores.")
    assert repr(ml.RFE(3, 0)) == "RFE(n_features_to_select=3, step=1, unfitted)"
    assert repr(ml.RFE(n_features_to_select=2, step=4)) == "RFE(n_features_to_select=2, step=4, unfitted)"
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'n_features_to_select'"):
        ml.RFE()
    for name in ("fit", "transform", "support_", "get_params"):
        assert not hasattr(ml.RFE(3), name)
    doc = ml.RFE.__doc__
    assert "Note: RFE requires an importance function which cannot be passed from Python." in doc
    assert "For Python usage, SelectKBest is the recommended alternative." in doc


def test_fit_transform_and_the_fitted_scores():
    rng = np.random.default_rng(4)
    x, y = ranked(rng)
    selector = ml.SelectKBest("f_regression", k=2)
    for prop in ("scores_", "pvalues_"):
        with pytest.raises(RuntimeError, match=r"^SelectKBest is not fitted yet$"):
            getattr(selector, prop)
    with pytest.raises(RuntimeError, match=r"^SelectKBest is not fitted yet -- call fit\(\) first$"):
        selector.transform(x)
    assert selector.fit(x, y) is None
    assert selector.scores_.shape == (5,) and selector.pvalues_.shape == (5,)
    order = np.argsort(-selector.scores_, kind="stable")
    best = sorted(order[:2].tolist())
    np.testing.assert_array_equal(selector.transform(x), x[:, best])
    wide = np.hstack([x, x])
    np.testing.assert_array_equal(selector.transform(wide), wide[:, best])
    with pytest.raises(RuntimeError, match=r"^dimension mismatch: expected 5 features, got 4 features$"):
        selector.transform(x[:, :4])
    assert repr(selector) == "SelectKBest(k=2, fitted)"


@pytest.mark.parametrize("make, x, y, text", [
    (lambda: ml.SelectKBest(k=0), np.ones((4, 5)), np.array([0.0, 0, 1, 1]), "invalid parameter `k`: must be >= 1"),
    (lambda: ml.SelectKBest(k=6), np.ones((4, 5)), np.array([0.0, 0, 1, 1]),
     "invalid parameter `k`: must be <= n_features (5), got 6"),
    (lambda: ml.SelectKBest(k=1), np.ones((2, 5)), np.array([1.2, 1.7]),
     "invalid input: f_classif requires at least 2 classes"),
    (lambda: ml.SelectKBest("f_regression", 1), np.ones((2, 5)), np.array([1.0, 2.0]),
     "invalid input: f_regression requires at least 3 samples"),
    (lambda: ml.SelectKBest("chi2", 1), -np.ones((2, 5)), np.array([0.0, 1.0]),
     "invalid input: negative values in chi2 input \u2014 this is not supported"),
    # A NaN or infinite target is refused as the regressors refuse it, not scored all NaN.
    (lambda: ml.SelectKBest("f_regression", 1), ranked(np.random.default_rng(2))[0],
     np.where(np.arange(40) == 7, np.nan, ranked(np.random.default_rng(2))[1]),
     "invalid input: target contains NaN \u2014 preprocess with imputation or removal"),
    (lambda: ml.SelectKBest("f_regression", 1), ranked(np.random.default_rng(2))[0],
     np.where(np.arange(40) == 39, -np.inf, ranked(np.random.default_rng(2))[1]),
     "invalid input: target contains Inf \u2014 scale or clip extreme values"),
])
def test_fit_errors_keep_the_old_selection(make, x, y, text):
    selector = make()
    with pytest.raises(RuntimeError) as raised:
        selector.fit(x, y)
    assert str(raised.value) == text
    assert repr(selector).endswith("unfitted)")
    good = ml.SelectKBest("f_regression", 1)
    good.fit(*ranked(np.random.default_rng(1)))
    with pytest.raises(RuntimeError):
        good.fit(np.ones((2, 5)), np.array([1.0, 2.0]))
    assert good.scores_.shape == (5,)


def test_f_classif_without_spread_is_infinite():
    selector = ml.SelectKBest(k=1)
    selector.fit(np.array([[1.0, 3.0], [1, 3], [5, 3], [5, 3]]), np.array([0.0, 0, 1, 1]))
    assert selector.scores_.tolist() == [float("inf"), 0.0]
    assert selector.pvalues_.tolist() == [0.0, 1.0]
