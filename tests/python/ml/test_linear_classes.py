"""The linear-model classes of rudivir.ml: constructors and their keyword kinds,
parameter dicts, reprs and docstrings, the engine's errors as Python sees them,
fitted state across failing fits, and determinism."""

import inspect

import numpy as np
import pytest

import rudivir.ml as ml

REGRESSORS = [
    "LinearRegression", "Ridge", "RidgeCV", "Lasso", "ElasticNet", "SGDRegressor", "BayesianRidge",
    "ARDRegression", "HuberRegressor", "RANSACRegressor", "TheilSenRegressor", "TweedieRegressor",
    "PoissonRegressor", "GammaRegressor",
]
CLASSIFIERS = ["RidgeClassifier", "LogisticRegression", "SGDClassifier", "Perceptron"]
ALL = REGRESSORS + CLASSIFIERS


def regression(rows=40, cols=3, seed=0, positive=False):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, cols))
    y = x @ np.arange(1.0, cols + 1.0) + 0.5 + 0.1 * rng.normal(size=rows)
    if positive:
        y = np.exp(0.3 * x @ np.ones(cols)) + 0.1
    return x, y


def classification(rows=60, cols=3, seed=0, classes=2):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, cols))
    y = (np.arange(rows) % classes).astype(np.float64)
    x[:, 0] += 2.0 * y
    return x, y


def data_for(name):
    if name in CLASSIFIERS:
        return classification()
    return regression(positive=name in ("PoissonRegressor", "GammaRegressor"))


# ---- parameters, reprs, docstrings ------------------------------------------------


@pytest.mark.parametrize(
    "name, kwargs, params",
    [
        ("LinearRegression", {}, {"fit_intercept": True}),
        ("Ridge", {}, {"alpha": 1.0, "fit_intercept": True}),
        ("Ridge", {"alpha": True}, {"alpha": 1.0, "fit_intercept": True}),
        ("RidgeCV", {"alphas": [0.5, 2.0]}, {"fit_intercept": True}),
        ("RidgeClassifier", {"fit_intercept": np.bool_(False)}, {"alpha": 1.0, "fit_intercept": False}),
        ("Lasso", {"max_iter": 5}, {"alpha": 1.0, "fit_intercept": True, "l1_ratio": 1.0}),
        ("ElasticNet", {}, {"alpha": 1.0, "fit_intercept": True, "l1_ratio": 0.5}),
        ("PoissonRegressor", {}, {"alpha": 1.0, "fit_intercept": True}),
        ("GammaRegressor", {"alpha": 2}, {"alpha": 2.0, "fit_intercept": True}),
        ("TweedieRegressor", {}, {"alpha": 1.0, "fit_intercept": True, "max_iter": 100, "power": 0.0}),
        ("LogisticRegression", {"c": 2}, {"C": 2.0, "fit_intercept": True, "l1_ratio": 0.5, "max_iter": 100,
                                          "tol": 0.0001}),
        ("SGDClassifier", {}, {"alpha": 0.0001, "eta0": 0.01, "fit_intercept": True, "l1_ratio": 0.15,
                               "max_iter": 1000, "tol": 0.001}),
        ("SGDClassifier", {"loss": "log_loss", "penalty": "elasticnet"},
         {"alpha": 0.0001, "eta0": 0.01, "fit_intercept": True, "l1_ratio": 0.15, "max_iter": 1000, "tol": 0.001}),
        ("SGDRegressor", {}, {"alpha": 0.0001, "eta0": 0.01, "fit_intercept": True, "max_iter": 1000, "tol": 0.001}),
        ("Perceptron", {}, {"eta0": 1.0, "fit_intercept": True, "max_iter": 1000, "tol": 0.001}),
        ("BayesianRidge", {"tol": 1}, {"fit_intercept": True, "max_iter": 300, "tol": 1.0}),
        ("ARDRegression", {}, {"fit_intercept": True, "max_iter": 300, "tol": 0.001}),
        ("HuberRegressor", {}, {"alpha": 0.0001, "epsilon": 1.35, "fit_intercept": True, "max_iter": 100}),
        ("RANSACRegressor", {}, {"fit_intercept": True, "max_trials": 100}),
        ("TheilSenRegressor", {}, {"fit_intercept": True, "max_subpopulation": 10000}),
    ],
)
def test_get_params_reports_the_engine_keys_in_byte_order(name, kwargs, params):
    got = getattr(ml, name)(**kwargs).get_params()
    assert got == params
    assert list(got) == list(params)
    assert [type(v) for v in got.values()] == [type(v) for v in params.values()]


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("LinearRegression", "(fit_intercept=True)",
         "Ordinary Least Squares linear regression.\n\nArgs:\n"
         "    fit_intercept: Whether to calculate the intercept (default True).\n\nExample:\n"
         "    >>> model = LinearRegression()\n    >>> model.fit(X_train, y_train)\n"
         "    >>> predictions = model.predict(X_test)\n    >>> score = model.score(X_test, y_test)"),
        ("Ridge", "(alpha=1.0, fit_intercept=True)",
         "Ridge regression (L2-regularized linear regression).\n\nArgs:\n"
         "    alpha: Regularization strength (default 1.0).\n"
         "    fit_intercept: Whether to fit an intercept (default True)."),
        ("RidgeCV", "(alphas=None, fit_intercept=True)",
         "Ridge regression with built-in leave-one-out cross-validation for alpha.\n\nArgs:\n"
         "    alphas: List of alpha values to try (default [0.1, 1.0, 10.0]).\n"
         "    fit_intercept: Whether to fit an intercept (default True)."),
        ("ElasticNet", "(alpha=1.0, l1_ratio=0.5, fit_intercept=True, max_iter=1000)",
         "ElasticNet regression (L1 + L2 regularization).\n\nArgs:\n"
         "    alpha: Regularization strength (default 1.0).\n"
         "    l1_ratio: L1/L2 mixing (1.0 = Lasso, 0.0 = Ridge, default 0.5).\n"
         "    fit_intercept: Whether to fit an intercept (default True).\n"
         "    max_iter: Maximum iterations (default 1000)."),
        ("TweedieRegressor", "(power=0.0, alpha=1.0, fit_intercept=True, max_iter=100)",
         "Tweedie regressor (GLM with parameterized power: 0=Gaussian, 1=Poisson, 2=Gamma).\n\nArgs:\n"
         "    power: Tweedie power (default 0.0).\n    alpha: Regularization strength (default 1.0).\n"
         "    fit_intercept: Whether to fit an intercept (default True).\n"
         "    max_iter: Maximum iterations (default 100)."),
        ("SGDClassifier", '(loss="hinge", penalty="l2", alpha=1e-4, max_iter=1000, fit_intercept=True)',
         "Stochastic Gradient Descent classifier.\n\nArgs:\n"
         '    loss: Loss function ("hinge", "log_loss", "modified_huber", "squared_hinge", "perceptron").\n'
         '    penalty: Regularization ("l1", "l2", "elasticnet", "none").\n'
         "    alpha: Regularization strength (default 0.0001).\n    max_iter: Maximum epochs (default 1000).\n"
         "    fit_intercept: Whether to fit an intercept (default True)."),
        ("LogisticRegression", "(c=1.0, max_iter=100, fit_intercept=True)",
         "Logistic regression classifier.\n\nArgs:\n    C: Inverse of regularization strength (default 1.0).\n"
         "    max_iter: Maximum iterations (default 100).\n"
         "    fit_intercept: Whether to fit an intercept (default True)."),
        ("BayesianRidge", "(max_iter=300, tol=1e-3, fit_intercept=True)",
         "Bayesian Ridge regression with evidence maximization.\n\nArgs:\n"
         "    max_iter: Maximum iterations (default 300).\n    tol: Convergence tolerance (default 0.001).\n"
         "    fit_intercept: Whether to fit an intercept (default True)."),
        ("HuberRegressor", "(epsilon=1.35, alpha=1e-4, max_iter=100, fit_intercept=True)",
         "Huber regressor: robust to outliers via Huber loss.\n\nArgs:\n"
         "    epsilon: Threshold between squared and linear loss (default 1.35).\n"
         "    alpha: Regularization strength (default 0.0001).\n    max_iter: Maximum iterations (default 100).\n"
         "    fit_intercept: Whether to fit an intercept (default True)."),
        ("TheilSenRegressor", "(max_subpopulation=10000, fit_intercept=True)",
         "Theil-Sen regressor: median of pairwise slopes (high breakdown point).\n\nArgs:\n"
         "    max_subpopulation: Maximum subsamples to consider (default 10000).\n"
         "    fit_intercept: Whether to fit an intercept (default True)."),
    ],
)
def test_class_docstrings_and_signatures(name, signature, doc):
    cls = getattr(ml, name)
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == doc
    assert cls.__module__ == "rudivir.ml"


def test_method_docstrings():
    lr, ridge, logistic = ml.LinearRegression, ml.Ridge, ml.LogisticRegression
    assert lr.fit.__doc__ == ("Fit the model on training data.\n\nArgs:\n"
                              "    X: Training features, shape (n_samples, n_features).\n"
                              "    y: Target values, shape (n_samples,).")
    assert lr.predict.__doc__.startswith("Predict target values for input data.\n\nArgs:\n")
    assert lr.score.__doc__.endswith("Returns:\n    R^2 score (float).")
    assert lr.get_params.__doc__ == "Get hyperparameters as a dict."
    assert ridge.fit.__doc__ == "Fit the model on training data."
    assert ridge.predict.__doc__ == "Predict target values."
    assert ridge.score.__doc__ == "Return R^2 score."
    assert ridge.get_params.__doc__ in (None, "")
    assert logistic.score.__doc__ == "Return accuracy score for classifiers."
    assert logistic.fit.__doc__ in (None, "")
    assert str(inspect.signature(lr.fit)) == "(self, /, x, y)"
    for name in ["Lasso", "RidgeCV", "SGDRegressor", "GammaRegressor"]:
        for method in ["fit", "predict", "score", "get_params"]:
            assert getattr(getattr(ml, name), method).__doc__ in (None, "")
    assert [m for m in ["fit", "predict", "score", "get_params"] if hasattr(lr, m)] == [
        "fit", "predict", "score", "get_params"]


@pytest.mark.parametrize("name", ALL)
def test_repr_and_fitted_state_survive_a_failing_fit(name):
    cls = getattr(ml, name)
    model = cls()
    assert repr(model) == f"{name}(unfitted)"
    x, y = data_for(name)
    model.fit(x, y)
    assert repr(model) == f"{name}(fitted)"
    first = model.predict(x)
    assert first.shape == (x.shape[0],) and first.dtype == np.float64
    bad = x.copy()
    bad[3, 1] = np.nan
    for args in [(bad, y), (x[:0], y[:0]), (x, y[:-1]), (x.astype(np.float32), y), (x[0], y)]:
        with pytest.raises((RuntimeError, TypeError)):
            model.fit(*args)
    with pytest.raises(RuntimeError, match=f"dimension mismatch: expected {x.shape[1]} features, got 1 features"):
        model.predict(x[:, :1])
    assert repr(model) == f"{name}(fitted)"
    np.testing.assert_array_equal(model.predict(x), first)


@pytest.mark.parametrize("name", ALL)
def test_not_fitted_texts(name):
    model = getattr(ml, name)()
    x, y = data_for(name)
    with pytest.raises(RuntimeError) as info:
        model.predict(x)
    assert str(info.value) == f"{name} is not fitted yet -- call fit() first"
    with pytest.raises(RuntimeError) as info:
        model.score(x, y)
    expected = "LinearRegression" if name == "LinearRegression" else "Estimator"
    assert str(info.value) == f"{expected} is not fitted yet -- call fit() first"


# ---- constructor errors -----------------------------------------------------------


EM = "\u2014"


@pytest.mark.parametrize(
    "name, kwargs, error, message, note",
    [
        ("LogisticRegression", {"C": 1.0}, TypeError,
         "LogisticRegression.__new__() got an unexpected keyword argument 'C'", None),
        ("SGDClassifier", {"loss": "log"}, ValueError,
         f"unknown loss: 'log' {EM} use hinge, log_loss, modified_huber, squared_hinge, perceptron", None),
        ("SGDClassifier", {"loss": "Hinge"}, ValueError,
         f"unknown loss: 'Hinge' {EM} use hinge, log_loss, modified_huber, squared_hinge, perceptron", None),
        ("SGDClassifier", {"loss": "squared_error"}, ValueError,
         f"unknown loss: 'squared_error' {EM} use hinge, log_loss, modified_huber, squared_hinge, perceptron", None),
        ("SGDRegressor", {"loss": "hinge"}, ValueError,
         f"unknown loss: 'hinge' {EM} use squared_error, huber, epsilon_insensitive", None),
        ("SGDRegressor", {"penalty": "L2"}, ValueError, f"unknown penalty: 'L2' {EM} use l1, l2, elasticnet, none",
         None),
        ("SGDClassifier", {"penalty": "None"}, ValueError,
         f"unknown penalty: 'None' {EM} use l1, l2, elasticnet, none", None),
        ("SGDClassifier", {"penalty": None}, TypeError, "'None' is not an instance of 'str'", "penalty"),
        # conversion errors before the loss, the loss before the penalty
        ("SGDClassifier", {"loss": "x", "penalty": "y"}, ValueError,
         f"unknown loss: 'x' {EM} use hinge, log_loss, modified_huber, squared_hinge, perceptron", None),
        ("SGDClassifier", {"loss": "x", "fit_intercept": "yes"}, TypeError,
         "'str' object is not an instance of 'bool'", "fit_intercept"),
        ("SGDRegressor", {"max_iter": -1}, OverflowError, "can't convert negative int to unsigned", "max_iter"),
        ("Lasso", {"max_iter": 10.0}, TypeError, "'float' object cannot be interpreted as an integer", "max_iter"),
        ("PoissonRegressor", {"max_iter": -5}, OverflowError, "can't convert negative int to unsigned", "max_iter"),
        ("LinearRegression", {"fit_intercept": 1}, TypeError, "'int' object is not an instance of 'bool'",
         "fit_intercept"),
        ("RidgeCV", {"alphas": "abc"}, TypeError, "Can't extract `str` to `Vec`", "alphas"),
        ("RidgeCV", {"alphas": 3}, TypeError, "'int' object is not an instance of 'Sequence'", "alphas"),
        ("LogisticRegression", {"c": "x"}, TypeError, "must be real number, not str", "c"),
        ("BayesianRidge", {"tol": "x"}, TypeError, "must be real number, not str", "tol"),
        ("ARDRegression", {"max_iter": -5}, OverflowError, "can't convert negative int to unsigned", "max_iter"),
        ("RANSACRegressor", {"max_trials": -1}, OverflowError, "can't convert negative int to unsigned",
         "max_trials"),
        ("TheilSenRegressor", {"max_subpopulation": "x"}, TypeError,
         "'str' object cannot be interpreted as an integer", "max_subpopulation"),
    ],
)
def test_constructor_errors(name, kwargs, error, message, note):
    with pytest.raises(error) as info:
        getattr(ml, name)(**kwargs)
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)


def test_positional_arguments_follow_the_signature():
    assert ml.LogisticRegression(2.0).get_params()["C"] == 2.0
    assert ml.ElasticNet(0.5, 0.25, False).get_params() == {"alpha": 0.5, "fit_intercept": False, "l1_ratio": 0.25}
    assert ml.RidgeCV((1, 2)).get_params() == {"fit_intercept": True}
    x, y = regression()
    for alphas in [None, (1, 2)]:
        explicit, default = ml.RidgeCV(alphas), ml.RidgeCV()
        explicit.fit(x, y)
        default.fit(x, y)
        assert np.array_equal(explicit.predict(x), default.predict(x)) == (alphas is None)
    with pytest.raises(TypeError, match=r"Ridge.__new__\(\) takes 2 positional arguments but 3 given"):
        ml.Ridge(1.0, True, 3)


# ---- engine errors through fit ----------------------------------------------------


NAN = float("nan")


@pytest.mark.parametrize(
    "name, kwargs, kind, message",
    [
        ("Ridge", {"alpha": -1.0}, "regression", "invalid parameter `alpha`: must be >= 0, got -1"),
        ("Ridge", {"alpha": NAN}, "regression", "invalid parameter `alpha`: must not be NaN"),
        ("Ridge", {"alpha": float("inf")}, "regression", "invalid parameter `alpha`: must not be Inf"),
        ("RidgeCV", {"alphas": []}, "regression", "invalid parameter `alphas`: must have at least one alpha"),
        ("ElasticNet", {"l1_ratio": 2}, "regression", "invalid parameter `l1_ratio`: must be <= 1, got 2"),
        ("Lasso", {"alpha": -1}, "regression", "invalid parameter `alpha`: must be >= 0, got -1"),
        ("RidgeClassifier", {}, "one class", "invalid input: y must contain at least 2 classes"),
        ("SGDClassifier", {}, "one class", "invalid input: y must contain at least 2 classes"),
        ("Perceptron", {}, "one class", "invalid input: y must contain at least 2 classes"),
        ("LogisticRegression", {}, "one class", "invalid input: y must contain at least 2 classes"),
        ("SGDClassifier", {"alpha": 0.0}, "classes", "invalid parameter `alpha`: must be > 0"),
        ("SGDClassifier", {"alpha": NAN}, "classes", "invalid parameter `alpha`: must be > 0"),
        ("PoissonRegressor", {}, "negative", "invalid input: y must be non-negative for Poisson/Gamma/Tweedie "
                                             "with power >= 1"),
        ("TweedieRegressor", {"power": 1.5}, "negative", "invalid input: y must be non-negative for "
                                                         "Poisson/Gamma/Tweedie with power >= 1"),
        ("LogisticRegression", {"c": 0.0}, "nan x", "invalid parameter `C`: must be > 0"),
        ("LogisticRegression", {"c": -1}, "nan x", "invalid parameter `C`: must be > 0"),
        ("LogisticRegression", {"c": NAN}, "nan x", "invalid parameter `C`: must be > 0"),
        ("LogisticRegression", {"max_iter": 0}, "nan x", "invalid parameter `max_iter`: must be > 0"),
        ("HuberRegressor", {"epsilon": 1.0}, "regression", "invalid parameter `epsilon`: must be > 1.0"),
        ("HuberRegressor", {"epsilon": NAN}, "regression", "invalid parameter `epsilon`: must be > 1.0"),
        ("HuberRegressor", {"epsilon": 0.5}, "nan x",
         f"invalid input: input contains NaN {EM} preprocess with imputation or removal"),
        ("TheilSenRegressor", {}, "one row", "invalid input: TheilSen requires at least 2 samples"),
        ("TheilSenRegressor", {}, "no rows", "invalid input: X has 0 samples"),
        ("LinearRegression", {}, "inf x", f"invalid input: input contains Inf {EM} scale or clip extreme values"),
        ("BayesianRidge", {}, "inf x", f"invalid input: input contains Inf {EM} scale or clip extreme values"),
        ("ElasticNet", {}, "short y", "dimension mismatch: expected X has 40 samples, got y has 39 samples"),
    ],
)
def test_fit_errors_carry_the_engine_texts_and_leave_the_object_unfitted(name, kwargs, kind, message):
    x, y = regression()
    if kind == "one class":
        y = np.ones_like(y)
    elif kind == "classes":
        y = (np.arange(len(y)) % 2).astype(np.float64)
    elif kind == "negative":
        y = y - y.max() - 1.0
    elif kind == "nan x":
        x[0, 0] = np.nan
    elif kind == "inf x":
        x[1, 2] = np.inf
    elif kind == "one row":
        x, y = x[:1], y[:1]
    elif kind == "no rows":
        x, y = x[:0], y[:0]
    elif kind == "short y":
        y = y[:-1]
    model = getattr(ml, name)(**kwargs)
    with pytest.raises(RuntimeError) as info:
        model.fit(x, y)
    assert str(info.value) == message
    assert repr(model) == f"{name}(unfitted)"


def test_what_the_engine_lets_through():
    x, y = regression()
    # power below 1 takes negative targets; power 0.5 fits them too
    for power in [0.0, 0.5]:
        ml.TweedieRegressor(power=power).fit(x, y - 100.0)
    # a zero target passes the Gamma check
    xp, yp = regression(positive=True)
    yp[0] = 0.0
    ml.GammaRegressor().fit(xp, yp)
    # the Bayesian fits judge no parameter
    ml.BayesianRidge(max_iter=0).fit(x, y)
    ml.ARDRegression(tol=-1.0).fit(x, y)
    # SGDRegressor fits a constant y; Perceptron keeps working with alpha 0
    ml.SGDRegressor().fit(x, np.ones_like(y))
    xc, yc = classification()
    ml.Perceptron().fit(xc, yc)
    ml.HuberRegressor(epsilon=1.0000001).fit(x, y)


def test_glm_predictions_are_clamped_exponentials():
    x, y = regression(positive=True)
    fitted = ml.TweedieRegressor(power=0.0)
    assert fitted.fit(x, y) is None
    assert np.all(fitted.predict(x) > 0.0)
    far = np.full((2, x.shape[1]), 1e6)
    far[1] *= -1.0
    p = fitted.predict(far)
    assert set(p.tolist()) <= {np.exp(30.0), np.exp(-30.0)} and p[0] != p[1]
    # max_iter 0: no iteration, every prediction exp(0) = 1
    still = ml.PoissonRegressor(max_iter=0)
    still.fit(x, y)
    np.testing.assert_array_equal(still.predict(x), np.ones(x.shape[0]))


def test_scores():
    x, y = regression()
    exact = x @ np.array([1.0, -2.0, 0.5]) + 3.0
    model = ml.LinearRegression()
    model.fit(x, exact)
    assert model.score(x, exact) == pytest.approx(1.0, abs=1e-12)
    assert model.score(x, np.full_like(exact, 2.0)) == 0.0
    xc, yc = classification(classes=3)
    for name in ["RidgeClassifier", "LogisticRegression", "SGDClassifier", "Perceptron"]:
        clf = getattr(ml, name)()
        clf.fit(xc, yc)
        p = clf.predict(xc)
        assert set(np.unique(p)) <= {0.0, 1.0, 2.0}
        assert clf.score(xc, yc) == pytest.approx(float(np.mean(np.abs(p - yc) < 1e-10)))


@pytest.mark.parametrize("name", ["SGDClassifier", "SGDRegressor", "Perceptron", "RANSACRegressor",
                                  "TheilSenRegressor"])
def test_seeded_estimators_repeat_their_fits(name):
    x, y = data_for(name)
    a, b = getattr(ml, name)(), getattr(ml, name)()
    a.fit(x, y)
    b.fit(x, y)
    np.testing.assert_array_equal(a.predict(x), b.predict(x))


def test_robust_edge_cases():
    # RANSAC's threshold from y 1, 1, 1, 100: the median absolute deviation from
    # the median 1, that is 0 (floored at 1e-10). Only a line through two of the
    # 1s is met by a third row, so the refit is the constant 1, not the
    # least-squares line through all four.
    x = np.array([[0.0], [1.0], [2.0], [3.0]])
    y = np.array([1.0, 1.0, 1.0, 100.0])
    ransac = ml.RANSACRegressor()
    ransac.fit(x, y)
    probe = np.array([[10.0]])
    np.testing.assert_allclose(ransac.predict(probe), [1.0], atol=1e-12)
    # duplicated rows give no slope for Theil-Sen
    theil = ml.TheilSenRegressor()
    with pytest.raises(RuntimeError) as info:
        theil.fit(np.zeros((5, 1)), np.arange(5.0))
    assert str(info.value) == "convergence failed after 0 iterations: TheilSen could not compute any slopes"
    with pytest.raises(RuntimeError) as info:
        ml.RANSACRegressor(max_trials=0).fit(x, y)
    assert str(info.value) == "convergence failed after 0 iterations: RANSAC could not find a valid consensus set"


def test_classes_sort_with_nan_last_and_ties_go_to_the_later_class():
    x, y = classification(classes=2)
    y_nan = y.copy()
    y_nan[y == 1.0] = np.nan
    model = ml.LogisticRegression()
    model.fit(x, y_nan)
    labels = model.predict(x)
    assert np.all((labels == 0.0) | np.isnan(labels))
    # a model that cannot tell the classes apart (no columns carry signal, no
    # intercept) predicts the later class
    flat = ml.LogisticRegression(fit_intercept=False)
    flat.fit(np.zeros((4, 1)), np.array([0.0, 1.0, 0.0, 1.0]))
    np.testing.assert_array_equal(flat.predict(np.zeros((2, 1))), [1.0, 1.0])


# ---- extraction and the engine inventory -----------------------------------------


def test_inventory_lists_the_linear_names():
    names = ml.list_estimators()
    for name in ["LinearRegression", "RidgeCV", "RidgeClassifier", "ElasticNet", "LogisticRegression",
                 "SGDClassifier", "SGDRegressor", "Perceptron", "BayesianRidge", "ARDRegression",
                 "HuberRegressor", "Ridge", "RANSACRegressor", "TheilSenRegressor", "TweedieRegressor",
                 "PoissonRegressor", "GammaRegressor"]:
        assert name in names
    for name in ALL:
        assert name in ml.__all__


def test_extracted_estimators_fit_and_take_parameters_as_the_engine_does():
    import _rudivir_testhooks as hooks

    x, y = regression()
    for name in ["LinearRegression", "Ridge", "Lasso", "HuberRegressor"]:
        model = getattr(ml, name)()
        model.fit(x, y)
        np.testing.assert_array_equal(hooks.ml_extract_fit_predict_on_thread(getattr(ml, name)(), x, y, x),
                                      model.predict(x))
    assert hooks.ml_extract_flags(ml.Ridge()) == (True, False)
    assert hooks.ml_extract_flags(ml.LogisticRegression())[0] is False
    # a value of another kind leaves the field as it was; set_params never validates
    assert hooks.ml_extract_set_params(ml.Ridge(), {"alpha": 3, "fit_intercept": False}) == {
        "alpha": 1.0, "fit_intercept": False}
    assert hooks.ml_extract_set_params(ml.Ridge(), {"alpha": -3.0}) == {"alpha": -3.0, "fit_intercept": True}
    # the lasso is an elastic net: set_params can move its l1_ratio
    assert hooks.ml_extract_set_params(ml.Lasso(), {"l1_ratio": 0.25})["l1_ratio"] == 0.25
    # a negative count clamps to 0, so the fit's own rule for 0 applies
    assert hooks.ml_extract_set_params(ml.TweedieRegressor(), {"max_iter": -3})["max_iter"] == 0
    assert hooks.ml_extract_set_params(ml.LogisticRegression(), {"C": 0.5, "tol": 0.1})["C"] == 0.5
    # the object itself keeps its parameters
    ridge = ml.Ridge()
    hooks.ml_extract_set_params(ridge, {"alpha": 9.0})
    assert ridge.get_params()["alpha"] == 1.0
