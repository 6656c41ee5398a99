"""The support vector machine classes of rudivir.ml: constructors and their
keyword kinds, parameter dicts, reprs and docstrings, the engine's errors as
Python sees them, and fitted state across failing fits."""

import numpy as np
import pytest

import rudivir.ml as ml

EM = "\u2014"
KERNEL_LINES = ('    kernel: Kernel type ("rbf", "linear", "poly", "sigmoid", default "rbf").\n'
                "    gamma: Kernel coefficient (None = 1/n_features).")
C_LINE = "    c: Regularization parameter (default 1.0).\n"
CLASSIFIERS = ["SVC", "NuSVC", "LinearSVC"]
REGRESSORS = ["SVR", "NuSVR", "LinearSVR"]


def classification(rows=40, cols=3, seed=0, classes=2):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, cols))
    y = (np.arange(rows) % classes).astype(np.float64)
    x[:, 0] += 3.0 * y
    return x, y


def regression(rows=40, cols=3, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, cols))
    return x, x @ np.arange(1.0, cols + 1.0) + 0.1 * rng.normal(size=rows)


def data_for(name, **kw):
    return classification(**kw) if name in CLASSIFIERS else regression(**kw)


# ---- signatures, docstrings, parameters, reprs ---------------------------------------


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("SVC", '(c=1.0, kernel="rbf", gamma=None, degree=3, coef0=0.0)',
         "C-Support Vector Classification (kernel SVM).\n\nArgs:\n" + C_LINE + KERNEL_LINES
         + "\n    degree: Polynomial kernel degree (default 3).\n"
         "    coef0: Independent term in poly/sigmoid kernels (default 0.0)."),
        ("NuSVC", '(nu=0.5, kernel="rbf", gamma=None)',
         "Nu-Support Vector Classification.\n\nArgs:\n"
         "    nu: Upper bound on fraction of margin errors (default 0.5, must be in (0, 1]).\n" + KERNEL_LINES),
        ("SVR", '(c=1.0, epsilon=0.1, kernel="rbf", gamma=None)',
         "Epsilon-Support Vector Regression (kernel SVR).\n\nArgs:\n" + C_LINE
         + "    epsilon: Epsilon in the epsilon-insensitive loss (default 0.1).\n" + KERNEL_LINES),
        ("NuSVR", '(nu=0.5, c=1.0, kernel="rbf", gamma=None)',
         "Nu-Support Vector Regression.\n\nArgs:\n"
         "    nu: Upper bound on fraction of support vectors (default 0.5, must be in (0, 1]).\n" + C_LINE
         + KERNEL_LINES),
        ("LinearSVC", "(c=1.0, max_iter=1000)",
         "Fast linear SVC (no kernel, coordinate descent on primal).\n\nArgs:\n" + C_LINE
         + "    max_iter: Maximum iterations (default 1000)."),
        ("LinearSVR", "(c=1.0, epsilon=0.0, max_iter=1000)",
         "Fast linear SVR (no kernel, subgradient descent on primal).\n\nArgs:\n" + C_LINE
         + "    epsilon: Epsilon in the epsilon-insensitive loss (default 0.0).\n"
         "    max_iter: Maximum iterations (default 1000)."),
    ],
)
def test_docstrings_and_signatures(name, signature, doc):
    cls = getattr(ml, name)
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == doc
    assert cls.__module__ == "rudivir.ml"


@pytest.mark.parametrize(
    "name, args, kwargs, params",
    [
        ("SVC", (), {}, {"C": 1.0, "coef0": 0.0, "degree": 3, "max_iter": 10000, "tol": 0.001}),
        ("SVC", (2.0, "poly", 0.5, 4, 1.5), {}, {"C": 2.0, "coef0": 1.5, "degree": 4, "max_iter": 10000,
                                                "tol": 0.001}),
        ("SVC", (), {"degree": 4294967295, "c": 3}, {"C": 3.0, "coef0": 0.0, "degree": 4294967295,
                                                    "max_iter": 10000, "tol": 0.001}),
        ("NuSVC", (), {}, {"coef0": 0.0, "degree": 3, "max_iter": 10000, "nu": 0.5, "tol": 0.001}),
        ("NuSVC", (0.25, "linear"), {}, {"coef0": 0.0, "degree": 3, "max_iter": 10000, "nu": 0.25, "tol": 0.001}),
        ("SVR", (), {}, {"C": 1.0, "coef0": 0.0, "degree": 3, "epsilon": 0.1, "max_iter": 10000, "tol": 0.001}),
        ("NuSVR", (0.3, 2.0), {}, {"C": 2.0, "coef0": 0.0, "degree": 3, "max_iter": 10000, "nu": 0.3,
                                  "tol": 0.001}),
        ("LinearSVC", (), {}, {"C": 1.0, "max_iter": 1000, "tol": 0.0001}),
        ("LinearSVC", (0.5, 7), {}, {"C": 0.5, "max_iter": 7, "tol": 0.0001}),
        ("LinearSVR", (), {}, {"C": 1.0, "epsilon": 0.0, "max_iter": 1000, "tol": 0.0001}),
    ],
)
def test_get_params_in_key_order(name, args, kwargs, params):
    got = getattr(ml, name)(*args, **kwargs).get_params()
    assert got == params
    assert list(got) == list(params)
    assert [type(v) for v in got.values()] == [type(v) for v in params.values()]


def test_repr_follows_the_fit_state():
    for name in CLASSIFIERS + REGRESSORS:
        model = getattr(ml, name)()
        assert repr(model) == f"{name}(unfitted)"
        model.fit(*data_for(name))
        assert repr(model) == f"{name}(fitted)"


# ---- constructor errors -----------------------------------------------------------

UNKNOWN = "unknown kernel: '{}' " + EM + " use rbf, linear, poly, sigmoid"


@pytest.mark.parametrize(
    "name, kwargs, error, message, note",
    [
        ("SVC", {"kernel": "RBF"}, ValueError, UNKNOWN.format("RBF"), None),
        ("SVC", {"kernel": " rbf"}, ValueError, UNKNOWN.format(" rbf"), None),
        ("NuSVR", {"kernel": "gauss"}, ValueError, UNKNOWN.format("gauss"), None),
        ("SVR", {"kernel": ""}, ValueError, UNKNOWN.format(""), None),
        # a later keyword's conversion error comes before the kernel word
        ("SVC", {"kernel": "RBF", "coef0": "x"}, TypeError, "must be real number, not str", "coef0"),
        ("SVR", {"kernel": "RBF", "gamma": "x"}, TypeError, "must be real number, not str", "gamma"),
        ("NuSVC", {"kernel": None}, TypeError, "'None' is not an instance of 'str'", "kernel"),
        ("SVC", {"kernel": 1}, TypeError, "'int' object is not an instance of 'str'", "kernel"),
        ("SVC", {"degree": -1}, OverflowError, "out of range integral type conversion attempted", "degree"),
        ("SVC", {"degree": 4294967296}, OverflowError, "out of range integral type conversion attempted", "degree"),
        ("SVC", {"degree": 2**70}, OverflowError, "out of range integral type conversion attempted", "degree"),
        ("SVC", {"degree": 3.0}, TypeError, "'float' object cannot be interpreted as an integer", "degree"),
        ("LinearSVC", {"max_iter": -1}, OverflowError, "can't convert negative int to unsigned", "max_iter"),
        ("LinearSVR", {"epsilon": "x"}, TypeError, "must be real number, not str", "epsilon"),
        ("NuSVC", {"c": 1.0}, TypeError, "NuSVC.__new__() got an unexpected keyword argument 'c'", None),
        ("SVC", {"C": 1.0}, TypeError, "SVC.__new__() got an unexpected keyword argument 'C'", None),
    ],
)
def test_constructor_errors(name, kwargs, error, message, note):
    with pytest.raises(error) as info:
        getattr(ml, name)(**kwargs)
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)


def test_every_kernel_word_fits():
    x, y = classification()
    for kernel in ["linear", "rbf", "poly", "sigmoid"]:
        model = ml.SVC(kernel=kernel, gamma=0.1)
        model.fit(x, y)
        assert model.predict(x).shape == (len(y),)


# ---- fit errors --------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, kwargs, message",
    [
        ("NuSVC", {"nu": 1.5}, "invalid parameter `nu`: must be in (0, 1]"),
        ("NuSVC", {"nu": 0.0}, "invalid parameter `nu`: must be in (0, 1]"),
        ("NuSVC", {"nu": float("nan")}, "invalid parameter `nu`: must be in (0, 1]"),
        ("NuSVR", {"nu": 0.0, "c": -1.0}, "invalid parameter `nu`: must be in (0, 1]"),
        ("SVR", {"c": -1.0}, "invalid parameter `C`: must be > 0"),
        ("SVC", {"c": 0.0}, "invalid parameter `C`: must be > 0"),
        ("NuSVR", {"c": float("nan")}, "invalid parameter `C`: must be > 0"),
        ("LinearSVC", {"c": -2.0}, "invalid parameter `C`: must be > 0"),
        ("LinearSVR", {"c": 0.0}, "invalid parameter `C`: must be > 0"),
        ("SVR", {"epsilon": -0.01}, "invalid parameter `epsilon`: must be >= 0"),
        ("LinearSVR", {"epsilon": float("nan")}, "invalid parameter `epsilon`: must be >= 0"),
        ("SVC", {"gamma": -1.0}, "invalid parameter `gamma`: must be >= 0, got -1"),
    ],
)
def test_parameter_ranges_are_judged_at_fit(name, kwargs, message):
    model = getattr(ml, name)(**kwargs)
    with pytest.raises(RuntimeError) as info:
        model.fit(*data_for(name))
    assert str(info.value) == message
    assert repr(model) == f"{name}(unfitted)"


def test_class_count_rules():
    x, _ = classification(rows=30)
    one = np.zeros(30)
    for name in CLASSIFIERS:
        with pytest.raises(RuntimeError, match=rf"^invalid input: {name} requires at least 2 classes$"):
            getattr(ml, name)().fit(x, one)
    three = (np.arange(30) % 3).astype(np.float64)
    with pytest.raises(RuntimeError) as info:
        ml.NuSVC().fit(x, three)
    assert str(info.value) == ("invalid input: NuSVC supports binary classification only (found 3 classes). "
                               "Use OneVsRestClassifier(NuSVC) for multi-class.")
    x3, y3 = classification(rows=60, classes=3)
    x3[:, 1] += 3.0 * (y3 == 1)  # each class apart from the other two, so one-vs-rest separates too
    for name in ["SVC", "LinearSVC"]:
        model = getattr(ml, name)()
        model.fit(x3, y3)
        assert set(model.predict(x3)) <= {0.0, 1.0, 2.0}
        assert model.score(x3, y3) > 0.8


def test_nu_feasibility():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(10, 2))
    y = np.array([0.0] * 7 + [1.0] * 3)
    x[7:, 0] += 3.0
    with pytest.raises(RuntimeError) as info:
        ml.NuSVC(nu=0.61).fit(x, y)
    assert str(info.value) == "invalid parameter `nu`: nu=0.61 is infeasible for this data (max feasible nu=0.6000)"
    with pytest.raises(RuntimeError, match=r"nu=0\.9 is infeasible .*max feasible nu=0\.6000\)$"):
        ml.NuSVC(nu=0.9).fit(x, y)
    ml.NuSVC(nu=0.6).fit(x, y)
    # nu 1.0 is feasible with two classes of equal size
    xe, ye = classification(rows=10)
    ml.NuSVC(nu=1.0).fit(xe, ye)


def test_input_errors_and_dimension_mismatch():
    for name in CLASSIFIERS + REGRESSORS:
        model = getattr(ml, name)()
        x, y = data_for(name)
        with pytest.raises(RuntimeError, match=rf"^{name} is not fitted yet -- call fit\(\) first$"):
            model.predict(x)
        with pytest.raises(RuntimeError, match=r"^Estimator is not fitted yet -- call fit\(\) first$"):
            model.score(x, y)
        bad = x.copy()
        bad[0, 0] = np.nan
        with pytest.raises(RuntimeError, match="^invalid input: input contains NaN"):
            model.fit(bad, y)
        bad[0, 0] = np.inf
        with pytest.raises(RuntimeError, match="^invalid input: input contains Inf"):
            model.fit(bad, y)
        with pytest.raises(RuntimeError, match="^invalid input: X has 0 samples$"):
            model.fit(np.empty((0, 3)), np.empty(0))
        with pytest.raises(RuntimeError, match="^dimension mismatch: expected X has 40 samples, got y has 39"):
            model.fit(x, y[:-1])
        model.fit(x, y)
        with pytest.raises(RuntimeError) as info:
            model.predict(x[:, :2])
        assert str(info.value) == "dimension mismatch: expected 3 features, got 2 features"


def test_a_failed_refit_keeps_the_old_model():
    for name in CLASSIFIERS + REGRESSORS:
        model = getattr(ml, name)()
        x, y = data_for(name)
        model.fit(x, y)
        before = model.predict(x)
        bad = x[:, :2].copy()
        bad[3, 1] = np.nan
        with pytest.raises(RuntimeError, match="^invalid input: input contains NaN"):
            model.fit(bad, y)
        assert repr(model) == f"{name}(fitted)"
        assert np.array_equal(model.predict(x), before)
        with pytest.raises(RuntimeError, match="^dimension mismatch: expected 3 features, got 2 features$"):
            model.predict(x[:, :2])


# ---- fitting -----------------------------------------------------------------------


def test_unset_gamma_follows_the_width_of_each_fit():
    x4, y = classification(cols=4)
    x2 = x4[:, :2].copy()
    for width, x in [(4, x4), (2, x2)]:
        implicit, explicit = ml.SVC(), ml.SVC(gamma=1.0 / width)
        implicit.fit(x, y)
        explicit.fit(x, y)
        probe = np.random.default_rng(5).normal(size=(25, width))
        assert np.array_equal(implicit.predict(probe), explicit.predict(probe))
    # the unset gamma is never stored in the parameters
    assert "gamma" not in ml.SVC().get_params()


def test_scores_and_labels():
    x, y = classification()
    labels = np.where(y > 0, 5.0, 2.0)
    svc = ml.SVC(kernel="linear")
    svc.fit(x, labels)
    pred = svc.predict(x)
    assert set(pred) <= {2.0, 5.0}
    assert svc.score(x, labels) == pytest.approx(np.mean(np.abs(pred - labels) <= 1e-10))
    xr, yr = regression()
    svr = ml.SVR(kernel="linear", epsilon=0.0)
    svr.fit(xr, yr)
    p = svr.predict(xr)
    r2 = 1.0 - np.sum((yr - p) ** 2) / np.sum((yr - yr.mean()) ** 2)
    assert svr.score(xr, yr) == pytest.approx(r2, abs=1e-12)
    assert r2 > 0.9
    for name in ["NuSVR", "LinearSVR"]:
        model = getattr(ml, name)()
        model.fit(xr, yr)
        assert 0.0 < model.score(xr, yr) < 1.0


def test_refits_are_deterministic():
    for name in CLASSIFIERS + REGRESSORS:
        x, y = data_for(name)
        a, b = getattr(ml, name)(), getattr(ml, name)()
        a.fit(x, y)
        b.fit(x, y)
        assert np.array_equal(a.predict(x), b.predict(x))
