"""The discriminant, Gaussian-process, perceptron, isotonic, calibration and
cross-decomposition classes: docstrings, keyword conversions and their order,
option words, parameters, printable forms, engine refusals and the fitted slot."""

import re

import numpy as np
import pytest

from rudivir import ml

from thread_checks import run_with_engine_threads

NOT_FITTED_SCORE = re.escape("Estimator is not fitted yet -- call fit() first")


def blobs(seed=0, per=20, dims=3, k=3):
    rng = np.random.default_rng(seed)
    x = np.vstack([c * 4.0 + rng.normal(size=(per, dims)) for c in range(k)])
    y = np.repeat(np.arange(k, dtype=np.float64), per)
    return x, y


def regression(seed=0, n=60, dims=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, dims))
    return x, x @ np.arange(1.0, dims + 1.0) + 0.1 * rng.normal(size=n)


SIGNATURES = [
    ("LinearDiscriminantAnalysis", "LinearDiscriminantAnalysis(n_components=None, shrinkage=None)",
     "Linear Discriminant Analysis classifier."),
    ("QuadraticDiscriminantAnalysis", "QuadraticDiscriminantAnalysis(reg_param=0.0)",
     "Quadratic Discriminant Analysis classifier."),
    ("GaussianProcessRegressor",
     'GaussianProcessRegressor(kernel="rbf", alpha=1e-10, n_restarts_optimizer=5, random_state=None)',
     "Gaussian Process Regressor."),
    ("MLPClassifier",
     'MLPClassifier(hidden_layer_sizes=None, activation="relu", solver="adam", alpha=1e-4, '
     "learning_rate_init=0.001, max_iter=200, random_state=None)", "Multi-Layer Perceptron classifier."),
    ("MLPRegressor",
     'MLPRegressor(hidden_layer_sizes=None, activation="relu", solver="adam", alpha=1e-4, '
     "learning_rate_init=0.001, max_iter=200, random_state=None)", "Multi-Layer Perceptron regressor."),
    ("IsotonicRegression", 'IsotonicRegression(increasing=True, out_of_bounds="clip")', "Isotonic (monotonic) regression."),
    ("CalibratedClassifierCV", 'CalibratedClassifierCV(method="sigmoid", cv=5)',
     "Probability calibration with cross-validation."),
    ("PLSRegression", "PLSRegression(n_components=2, max_iter=500, tol=1e-6, scale=True)",
     "Partial Least Squares Regression."),
    ("CCA", "CCA(n_components=2, max_iter=500, tol=1e-6)", "Canonical Correlation Analysis."),
]


@pytest.mark.parametrize("name,first,summary", SIGNATURES)
def test_docstrings_and_printable_forms(name, first, summary):
    cls = getattr(ml, name)
    assert name + cls.__text_signature__ == first
    lines = cls.__doc__.split("\n")
    assert lines[:3] == [summary, "", "Args:"]
    assert len(lines) > 3 and all(line.startswith("    ") for line in lines[3:])
    assert repr(cls()) == f"{name}(unfitted)"


def test_get_params():
    assert ml.LinearDiscriminantAnalysis().get_params() == {}
    both = ml.LinearDiscriminantAnalysis(1, 0.5).get_params()
    assert both == {"n_components": 1, "shrinkage": 0.5} and isinstance(both["n_components"], int)
    assert ml.QuadraticDiscriminantAnalysis(reg_param=-0.5).get_params() == {"reg_param": -0.5}
    gpr = ml.GaussianProcessRegressor().get_params()
    assert list(gpr) == ["alpha", "n_restarts_optimizer", "optimize_hyperparameters"]
    assert gpr == {"alpha": 1e-10, "n_restarts_optimizer": 5, "optimize_hyperparameters": True}
    for cls in (ml.MLPClassifier, ml.MLPRegressor):
        params = cls(hidden_layer_sizes=[3], solver="sgd").get_params()
        assert list(params) == ["alpha", "learning_rate_init", "max_iter", "tol"]
        assert params == {"alpha": 0.0001, "learning_rate_init": 0.001, "max_iter": 200, "tol": 0.0001}
    assert ml.IsotonicRegression(out_of_bounds="nan").get_params() == {"increasing": True}
    assert ml.CalibratedClassifierCV().get_params() == {"cv": 5, "method": "sigmoid"}
    assert ml.CalibratedClassifierCV("isotonic").get_params() == {"cv": 5, "method": "isotonic"}
    pls = ml.PLSRegression().get_params()
    assert list(pls) == ["max_iter", "n_components", "scale", "tol"]
    assert pls == {"max_iter": 500, "n_components": 2, "scale": True, "tol": 1e-06}
    assert ml.PLSRegression(scale=False).get_params()["scale"] is False
    assert ml.CCA().get_params() == {"max_iter": 500, "n_components": 2, "tol": 1e-06}


def note_of(info):
    return getattr(info.value, "__notes__", [])


# (call, exception, text fragment or None, the keyword the note names or None)
REFUSALS = [
    (lambda: ml.IsotonicRegression(out_of_bounds="Clip"), ValueError,
     "Unknown out_of_bounds 'Clip': expected 'clip', 'nan', or 'error'", None),
    (lambda: ml.IsotonicRegression(increasing=1), TypeError, None, "increasing"),
    (lambda: ml.CalibratedClassifierCV(method="platt"), ValueError,
     "Unknown method 'platt': expected 'sigmoid' or 'isotonic'", None),
    (lambda: ml.CalibratedClassifierCV(method="platt", cv=-1), OverflowError, None, "cv"),
    (lambda: ml.CalibratedClassifierCV(method=None), TypeError, None, "method"),
    (lambda: ml.LinearDiscriminantAnalysis(shrinkage="auto"), TypeError, None, "shrinkage"),
    (lambda: ml.LinearDiscriminantAnalysis(n_components=-1), OverflowError, None, "n_components"),
    (lambda: ml.LinearDiscriminantAnalysis(n_components=2.0), TypeError, None, "n_components"),
    (lambda: ml.QuadraticDiscriminantAnalysis(reg_param=None), TypeError, None, "reg_param"),
    (lambda: ml.GaussianProcessRegressor(kernel="RBF"), ValueError,
     "Unknown kernel 'RBF': expected 'rbf', 'matern', 'white', or 'constant'", None),
    (lambda: ml.GaussianProcessRegressor(kernel=None), TypeError, None, "kernel"),
    (lambda: ml.GaussianProcessRegressor(n_restarts_optimizer=-1), OverflowError, None, "n_restarts_optimizer"),
    (lambda: ml.GaussianProcessRegressor(kernel="RBF", random_state="x"), TypeError, None, "random_state"),
    (lambda: ml.MLPClassifier(hidden_layer_sizes="100"), TypeError, "Can't extract `str` to `Vec`",
     "hidden_layer_sizes"),
    (lambda: ml.MLPClassifier(hidden_layer_sizes=100), TypeError, None, "hidden_layer_sizes"),
    (lambda: ml.MLPRegressor(hidden_layer_sizes=[64, -1]), OverflowError, None, "hidden_layer_sizes"),
    (lambda: ml.MLPRegressor(activation="ReLU"), ValueError,
     "Unknown activation 'ReLU': expected 'relu', 'tanh', or 'logistic'", None),
    (lambda: ml.MLPRegressor(activation="sigmoid", solver="lbfgs"), ValueError, "Unknown activation 'sigmoid'", None),
    (lambda: ml.MLPClassifier(solver="lbfgs"), ValueError, "Unknown solver 'lbfgs': expected 'adam' or 'sgd'", None),
    (lambda: ml.PLSRegression(scale=1), TypeError, None, "scale"),
]


@pytest.mark.parametrize("call,exc,text,keyword", REFUSALS)
def test_constructor_refusals(call, exc, text, keyword):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if text is not None:
        assert text in str(info.value)
    if keyword is None:
        assert not note_of(info)
    else:
        assert note_of(info) == [f"while processing '{keyword}'"]


def test_layer_sizes_forms_build_the_same_network():
    x, y = regression(2, n=40)
    outputs = []
    for sizes in (None, [100], (100,), np.array([100])):
        model = ml.MLPRegressor(hidden_layer_sizes=sizes, max_iter=3, random_state=1)
        model.fit(x, y)
        outputs.append(model.predict(x))
    for out in outputs[1:]:
        np.testing.assert_array_equal(out, outputs[0])


FIT_REFUSALS = [
    (lambda: ml.MLPRegressor(hidden_layer_sizes=[]),
     "invalid parameter `hidden_layer_sizes`: must have at least one hidden layer"),
    (lambda: ml.MLPRegressor(hidden_layer_sizes=[10, 0]), "invalid parameter `hidden_layer_sizes`: layer 1 has size 0"),
    (lambda: ml.MLPClassifier(learning_rate_init=0), "invalid parameter `learning_rate_init`: must be > 0"),
    (lambda: ml.GaussianProcessRegressor(alpha=-1.0), "invalid parameter `alpha`: must be >= 0"),
]


@pytest.mark.parametrize("make,text", FIT_REFUSALS)
def test_fit_refusals(make, text):
    x, y = regression(3, n=12)
    model = make()
    with pytest.raises(RuntimeError) as info:
        model.fit(x, y)
    assert str(info.value).startswith(text)
    assert repr(model).endswith("(unfitted)")


def test_single_class_refusals():
    x, _ = blobs(1)
    y = np.zeros(len(x))
    for model, text in [(ml.LinearDiscriminantAnalysis(), "invalid input: LDA requires at least 2 classes"),
                        (ml.QuadraticDiscriminantAnalysis(), "invalid input: QDA requires at least 2 classes"),
                        (ml.MLPClassifier(max_iter=2), "invalid input: MLPClassifier requires at least 2 classes")]:
        with pytest.raises(RuntimeError, match=text):
            model.fit(x, y)
    ml.MLPRegressor(hidden_layer_sizes=[4], max_iter=2).fit(x, y)


def test_isotonic_bounds_and_direction():
    x = np.array([[0.0], [1.0], [2.0], [3.0]])
    y = np.array([0.0, 2.0, 1.0, 3.0])
    model = ml.IsotonicRegression(out_of_bounds="error")
    model.fit(x, y)
    with pytest.raises(RuntimeError) as info:
        model.predict(np.array([[5.0]]))
    assert str(info.value) == "invalid input: input 5 is outside training range [0, 3]"
    nan_model = ml.IsotonicRegression(out_of_bounds="nan")
    nan_model.fit(x, y)
    assert np.isnan(nan_model.predict(np.array([[5.0]]))[0])
    clip = ml.IsotonicRegression()
    clip.fit(x, y)
    assert clip.predict(np.array([[5.0]]))[0] == clip.predict(np.array([[3.0]]))[0] == 3.0
    down = ml.IsotonicRegression(increasing=False)
    down.fit(x, y)
    assert np.all(np.diff(down.predict(x)) <= 0)
    with pytest.raises(RuntimeError) as info:
        clip.fit(np.ones((4, 2)), y)
    assert str(info.value) == "dimension mismatch: expected 1 feature (1-D isotonic regression), got 2 features"
    with pytest.raises(RuntimeError, match="dimension mismatch: expected x has 4 samples, got y has 3 samples"):
        clip.fit(x, y[:3])


def test_calibration_texts_and_labels():
    rng = np.random.default_rng(5)
    s = rng.normal(size=(200, 1))
    y = (s[:, 0] + 0.5 * rng.normal(size=200) > 0).astype(np.float64)
    model = ml.CalibratedClassifierCV(cv=3)
    with pytest.raises(RuntimeError, match=NOT_FITTED_SCORE):
        model.score(s, y)
    with pytest.raises(RuntimeError, match=re.escape("CalibratedClassifierCV is not fitted yet -- call fit() first")):
        model.predict(s)
    model.fit(s, y)
    labels = model.predict(s)
    assert set(np.unique(labels)) <= {0.0, 1.0}
    assert model.score(s, y) > 0.7
    for call in (lambda: model.fit(np.ones((200, 2)), y), lambda: model.predict(np.ones((3, 2)))):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == "dimension mismatch: expected 1 feature (decision function values), got 2 features"
    with pytest.raises(RuntimeError) as info:
        model.fit(np.ones((4, 2)), y[:5])
    assert str(info.value) == "dimension mismatch: expected X has 4 samples, got y has 5 samples"
    assert repr(model) == "CalibratedClassifierCV(fitted)"
    # The refused fits kept the earlier model.
    np.testing.assert_array_equal(model.predict(s), labels)


def test_cross_decomposition_refusals_and_slot():
    x, y = regression(7, dims=3)
    for cls, name in ((ml.PLSRegression, "PLSRegression"), (ml.CCA, "CCA")):
        model = cls()
        with pytest.raises(RuntimeError) as info:
            model.predict(x)
        assert str(info.value) == f"{name} is not fitted yet -- call fit() first"
        with pytest.raises(RuntimeError, match=NOT_FITTED_SCORE):
            model.score(x, y)
        with pytest.raises(RuntimeError, match="expected X has 5 samples, got y has 4 samples"):
            model.fit(x[:5], y[:4])
        with pytest.raises(RuntimeError, match=r"`n_components`: must be <= n_features \(2\), got 3"):
            cls(n_components=3).fit(x[:, :2], y)
        with pytest.raises(RuntimeError, match="`n_components`: must be >= 1"):
            cls(n_components=0).fit(x, y)
        assert model.fit(x, y) is None
        before = model.predict(x)
        bad = x.copy()
        bad[0, 0] = np.nan
        with pytest.raises(RuntimeError, match="input contains NaN"):
            model.fit(bad, y)
        np.testing.assert_array_equal(model.predict(x), before)
        with pytest.raises(RuntimeError, match="dimension mismatch: expected 3 features, got 2 features"):
            model.predict(x[:, :2])
        assert model.score(x, np.full(len(y), 2.0)) == 0.0
        assert repr(model) == f"{name}(fitted)"
        with pytest.raises(TypeError):
            model.fit(x, y.reshape(-1, 1))


def test_quality_on_easy_problems():
    x, y = blobs(3)
    for model in (ml.LinearDiscriminantAnalysis(), ml.QuadraticDiscriminantAnalysis(),
                  ml.MLPClassifier(hidden_layer_sizes=[16], learning_rate_init=0.01, random_state=0)):
        model.fit(x, y)
        assert model.score(x, y) > 0.95, model
    xr, yr = regression(4)
    for model in (ml.GaussianProcessRegressor(alpha=0.01, n_restarts_optimizer=0, random_state=0),
                  ml.PLSRegression(n_components=3)):
        model.fit(xr, yr)
        assert model.score(xr, yr) > 0.95, model


def test_seeded_fits_repeat_and_ignore_engine_threads():
    program = """
import numpy as np
from rudivir import ml
rng = np.random.default_rng(9)
x = rng.normal(size=(80, 3))
y = np.sin(x[:, 0]) + x[:, 1]
for m in (ml.GaussianProcessRegressor(n_restarts_optimizer=2, random_state=4),
          ml.MLPRegressor(hidden_layer_sizes=[8], max_iter=30, random_state=4),
          ml.OneVsOneClassifier(ml.LogisticRegression())):
    m.fit(x, np.round(y) if isinstance(m, ml.OneVsOneClassifier) else y)
    print(m.predict(x).tobytes().hex())
"""
    assert run_with_engine_threads(program, 1) == run_with_engine_threads(program, 8)
