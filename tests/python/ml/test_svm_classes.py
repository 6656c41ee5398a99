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


# ---- the one-class machine -----------------------------------------------------------


def blob(rows=60, cols=2, seed=0):
    return np.random.default_rng(seed).normal(size=(rows, cols))


def test_one_class_surface():
    cls = ml.OneClassSVM
    assert cls.__text_signature__ == '(nu=0.5, kernel="rbf", gamma=None)'
    assert cls.__doc__ == ("One-Class SVM for novelty/anomaly detection.\n\nArgs:\n"
                           "    nu: Upper bound on fraction of outliers (default 0.5, must be in (0, 1]).\n"
                           + KERNEL_LINES)
    assert cls.__module__ == "rudivir.ml"
    assert [getattr(cls, m).__doc__ for m in ["fit", "predict", "score", "get_params"]] == [None] * 4
    for args, kwargs, nu in [((), {}, 0.5), ((0.25, "linear", 0.3), {}, 0.25), ((), {"nu": 2, "gamma": None}, 2.0)]:
        params = cls(*args, **kwargs).get_params()
        assert list(params.items()) == [("coef0", 0.0), ("degree", 3), ("max_iter", 10000), ("nu", nu),
                                        ("tol", 0.001)]
        assert [type(v) for v in params.values()] == [float, int, int, float, float]
    model = cls(kernel="poly", gamma=0.5)
    assert repr(model) == "OneClassSVM(unfitted)"
    model.fit(blob(), np.empty(0))
    assert repr(model) == "OneClassSVM(fitted)"
    assert model.get_params()["nu"] == 0.5


@pytest.mark.parametrize(
    "kwargs, error, message, note",
    [
        ({"kernel": "RBF"}, ValueError, UNKNOWN.format("RBF"), None),
        ({"kernel": "rbf "}, ValueError, UNKNOWN.format("rbf "), None),
        ({"kernel": "RBF", "gamma": "x"}, TypeError, "must be real number, not str", "gamma"),
        ({"nu": None}, TypeError, "must be real number, not NoneType", "nu"),
        ({"kernel": b"rbf"}, TypeError, "'bytes' object is not an instance of 'str'", "kernel"),
        ({"c": 1.0}, TypeError, "OneClassSVM.__new__() got an unexpected keyword argument 'c'", None),
        ({"degree": 3}, TypeError, "OneClassSVM.__new__() got an unexpected keyword argument 'degree'", None),
    ],
)
def test_one_class_constructor_errors(kwargs, error, message, note):
    with pytest.raises(error) as info:
        ml.OneClassSVM(**kwargs)
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)


@pytest.mark.parametrize(
    "kwargs, x, message",
    [
        ({"nu": 2.0}, blob(), "invalid parameter `nu`: must be in (0.0, 1.0]"),
        ({"nu": 0.0}, blob(), "invalid parameter `nu`: must be in (0.0, 1.0]"),
        ({"nu": -0.5}, blob(), "invalid parameter `nu`: must be in (0.0, 1.0]"),
        ({"nu": float("nan")}, blob(), "invalid parameter `nu`: must be in (0.0, 1.0]"),
        ({"gamma": -1.0}, blob(), "invalid parameter `gamma`: must be >= 0, got -1"),
        ({"gamma": float("nan")}, blob(), "invalid parameter `gamma`: must not be NaN"),
        ({"gamma": float("inf")}, blob(), "invalid parameter `gamma`: must not be Inf"),
        ({}, np.empty((0, 2)), "invalid input: OneClassSVM requires at least 1 sample"),
        ({"nu": 2.0}, np.array([[0.0, np.nan]]),
         "invalid input: input contains NaN \u2014 preprocess with imputation or removal"),
        ({}, np.array([[np.inf, 0.0]]), "invalid input: input contains Inf \u2014 scale or clip extreme values"),
    ],
)
def test_one_class_fit_errors_keep_the_object_unfitted(kwargs, x, message):
    model = ml.OneClassSVM(**kwargs)
    with pytest.raises(RuntimeError) as info:
        model.fit(x, np.zeros(len(x)))
    assert str(info.value) == message
    assert repr(model) == "OneClassSVM(unfitted)"


def test_one_class_not_fitted_texts_and_a_failed_refit():
    model = ml.OneClassSVM(nu=0.2)
    x = blob()
    with pytest.raises(RuntimeError) as info:
        model.predict(x)
    assert str(info.value) == "OneClassSVM is not fitted yet -- call fit() first"
    with pytest.raises(RuntimeError) as info:
        model.score(x, np.ones(len(x)))
    assert str(info.value) == "Estimator is not fitted yet -- call fit() first"
    with pytest.raises(TypeError):
        model.fit(x)  # y is required, though never read
    model.fit(x, np.ones(len(x)))
    before = model.predict(x)
    bad = x[:, :1].copy()
    bad[0, 0] = np.nan
    with pytest.raises(RuntimeError, match="^invalid input: input contains NaN"):
        model.fit(bad, np.ones(len(x)))
    assert repr(model) == "OneClassSVM(fitted)"
    assert np.array_equal(model.predict(x), before)
    with pytest.raises(RuntimeError) as info:
        model.predict(np.zeros((3, 3)))
    assert str(info.value) == "dimension mismatch: expected 2 features, got 3 features"


def test_one_class_ignores_y_and_scores_against_it():
    x = blob(rows=80, seed=2)
    probe = blob(rows=50, seed=3) * 2.0
    predictions = []
    for y in [np.empty(0), np.ones(3), np.arange(200.0), np.full(80, np.nan)]:
        model = ml.OneClassSVM(nu=0.3, gamma=0.5)
        model.fit(x, y)
        predictions.append(model.predict(probe))
    assert all(np.array_equal(p, predictions[0]) for p in predictions)
    labels = predictions[0]
    assert set(labels) <= {-1.0, 1.0} and labels.dtype == np.float64 and labels.shape == (50,)
    model = ml.OneClassSVM(nu=0.3, gamma=0.5)
    model.fit(x, np.empty(0))
    assert np.isnan(model.score(probe, np.empty(0)))
    assert model.score(probe, labels) == 1.0
    # the share over len(y), comparing only the first min(len(labels), len(y)) positions
    assert model.score(probe, np.concatenate([labels, labels])) == 0.5
    flipped = labels.copy()
    flipped[:10] *= -1.0
    assert model.score(probe, flipped) == pytest.approx(0.8)


def reference_one_class(x, nu, gamma, tol=1e-3):
    """The one-class pair solver written out plainly (rbf kernel): alpha, rho. The
    stop is tol on coefficients summing to nu·n, tol·u on these; j is i's partner
    of the largest second-order gain."""
    n = len(x)
    k = np.exp(-gamma * ((x[:, None, :] - x[None, :, :]) ** 2).sum(-1))
    u = 1.0 / (nu * n)
    start = max(int(np.floor(nu * n)), 1)
    alpha = np.zeros(n)
    alpha[: min(start, n)] = u
    if start < n and alpha.sum() < 1.0:
        alpha[start] = min(1.0 - alpha.sum(), u)
    if abs(alpha.sum() - 1.0) > 1e-12:
        alpha = np.minimum(alpha / alpha.sum(), u)
    grad = k @ alpha
    for _ in range(10000):
        lower, upper = np.flatnonzero(alpha > 1e-12), np.flatnonzero(alpha < u - 1e-12)
        if len(lower) == 0 or len(upper) == 0:
            break
        i, j = lower[np.argmax(grad[lower])], upper[np.argmin(grad[upper])]
        if grad[i] - grad[j] < tol * u:
            break
        partners = upper[grad[upper] < grad[i]]
        curvature = np.maximum(k[i, i] + k[partners, partners] - 2.0 * k[i, partners], 1e-12)
        j = partners[np.argmax((grad[i] - grad[partners]) ** 2 / curvature)]
        eta = k[i, i] + k[j, j] - 2.0 * k[i, j]
        step = max(min((grad[i] - grad[j]) / eta if eta > 1e-12 else tol, alpha[i], u - alpha[j]), 0.0)
        if step >= 1e-14:
            alpha[i] -= step
            alpha[j] += step
            grad -= step * k[i] + -step * k[j]
    free = (alpha > 1e-7) & (alpha < u - 1e-7)
    if free.any():
        return alpha, grad[free].mean()
    above, below = grad[alpha > 1e-10], grad[alpha < u - 1e-10]
    ends = ([above.max()] if len(above) else []) + ([below.min()] if len(below) else [])
    return alpha, (sum(ends) / len(ends) if ends else 0.0)


@pytest.mark.parametrize("rows, cols, nu, gamma, seed",
                         [(30, 2, 0.5, None, 0), (60, 3, 0.1, 2.0, 1), (45, 1, 0.9, 0.3, 2), (4, 2, 1.0, None, 3),
                          (1, 2, 0.5, None, 4), (25, 4, 0.05, None, 5)])
def test_one_class_labels_match_the_plain_solver(rows, cols, nu, gamma, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, cols))
    probe = np.vstack([x, 2.0 * rng.normal(size=(200, cols))])
    g = gamma if gamma is not None else 1.0 / cols
    model = ml.OneClassSVM(nu=nu, gamma=gamma)
    tol = model.get_params()["tol"]
    model.fit(x, np.empty(0))
    labels = model.predict(probe)
    # Both solvers stop once the gradient gap is below tol·u, so their decision values may
    # part by about that much (twice: each side's error), and a row nearer the boundary
    # takes either label, whichever last bits the processor's vector kernels leave. The
    # verdict must not hang on those bits: the labels must agree with the plain solver's,
    # run on x and on x one unit in the last place away, on every row outside the margin.
    margin = 2.0 * tol / (nu * rows)
    nudge = np.random.default_rng(99)
    for shifted in [x] + [np.nextafter(x, np.where(nudge.random(x.shape) < 0.5, -np.inf, np.inf)) for _ in range(4)]:
        alpha, rho = reference_one_class(shifted, nu, g, tol)
        support = alpha > 1e-7
        kernel = np.exp(-g * ((probe[:, None, :] - shifted[None, support, :]) ** 2).sum(-1))
        decision = kernel @ alpha[support] - rho
        clear = np.abs(decision) > margin
        assert clear.mean() > 0.75
        assert np.array_equal(labels[clear], np.where(decision[clear] >= 0, 1.0, -1.0))
    # far rows lie outside the learned support, except where every row is a support vector
    if nu < 1.0 and rows > 1:
        assert np.array_equal(model.predict(np.full((2, cols), 25.0) * [[1.0], [-1.0]]), [-1.0, -1.0])


def test_one_class_flags_about_a_share_nu_as_the_reference_library_does():
    # 200 normal rows, nu 0.1: the rows the reference library flags. Its stop of
    # 0.001 on coefficients summing to nu·n, judged on these summing to 1, was 20
    # times looser and flagged 20.5% of the rows.
    x = np.random.default_rng(4).normal(size=(200, 2))
    peer = np.ones(200)
    peer[[7, 14, 36, 41, 61, 68, 87, 92, 102, 110, 119, 133, 137, 143, 146, 158, 177, 183, 185, 194, 196]] = -1.0
    model = ml.OneClassSVM(nu=0.1)
    model.fit(x, np.empty(0))
    labels = model.predict(x)
    assert 0.08 <= np.mean(labels < 0) <= 0.13
    assert np.mean(labels == peer) >= 0.95


def test_one_class_edges_of_its_input():
    model = ml.OneClassSVM()
    model.fit(np.empty((5, 0)), np.empty(0))
    assert np.array_equal(model.predict(np.empty((2, 0))), [1.0, 1.0])
    # one training row is its own support vector: its decision value is exactly 0, labelled 1.0
    single = ml.OneClassSVM(nu=0.5)
    single.fit(np.array([[1.5, -2.0]]), np.empty(0))
    assert np.array_equal(single.predict(np.array([[1.5, -2.0], [9.0, 9.0]])), [1.0, -1.0])
