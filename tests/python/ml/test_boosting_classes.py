"""The boosting classes of rudivir.ml: gradient boosting, DART, histogram
gradient boosting and AdaBoost. Constructors and their errors, parameters,
printable forms, documentation, fitting and repeatability."""

import os
import subprocess
import sys
import threading

import numpy as np
import pytest

from rudivir import ml

REGRESSORS = ["GradientBoostingRegressor", "DartRegressor", "HistGradientBoostingRegressor", "AdaBoostRegressor"]
CLASSIFIERS = ["GradientBoostingClassifier", "HistGradientBoostingClassifier", "AdaBoostClassifier"]
ALL = REGRESSORS + CLASSIFIERS


def regression_data(rows=80, cols=3, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, cols))
    return x, x[:, 0] * 3.0 - x[:, 1] + rng.normal(scale=0.1, size=rows)


def class_data(rows=80, cols=3, seed=0):
    x, y = regression_data(rows, cols, seed)
    return x, (y > np.median(y)).astype(np.float64)


def data_for(name):
    return class_data() if name in CLASSIFIERS else regression_data()


GRADIENT_ARGS = ("\n\nArgs:\n    n_estimators: Number of boosting stages (default 100).\n"
                 "    learning_rate: Shrinkage factor (default 0.1).\n"
                 "    max_depth: Maximum depth per tree (default 3).")
HIST_ARGS = ("\n\nArgs:\n    max_iter: Number of boosting iterations (default 100).\n"
             "    learning_rate: Shrinkage factor (default 0.1).\n"
             "    max_depth: Maximum tree depth (default 6).\n"
             "    max_bins: Maximum number of histogram bins (default 255).")


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("GradientBoostingClassifier", "(n_estimators=100, learning_rate=0.1, max_depth=3)",
         "Gradient Boosting Classifier." + GRADIENT_ARGS),
        ("GradientBoostingRegressor", "(n_estimators=100, learning_rate=0.1, max_depth=3)",
         "Gradient Boosting Regressor." + GRADIENT_ARGS),
        ("DartRegressor", "(n_estimators=100, learning_rate=0.1, max_depth=3, drop_rate=0.1)",
         "DART (Dropouts meet Multiple Additive Regression Trees) regressor." + GRADIENT_ARGS
         + "\n    drop_rate: Fraction of trees to drop per iteration (default 0.1)."),
        ("HistGradientBoostingClassifier", "(max_iter=100, learning_rate=0.1, max_depth=6, max_bins=255)",
         "Histogram-based Gradient Boosting Classifier (LightGBM-style)." + HIST_ARGS),
        ("HistGradientBoostingRegressor", "(max_iter=100, learning_rate=0.1, max_depth=6, max_bins=255)",
         "Histogram-based Gradient Boosting Regressor (LightGBM-style)." + HIST_ARGS),
        ("AdaBoostClassifier", "(n_estimators=50, learning_rate=1.0, max_depth=1, random_state=None)", None),
        ("AdaBoostRegressor", "(n_estimators=50, learning_rate=1.0, max_depth=3, random_state=None)", None),
    ],
)
def test_class_documentation(name, signature, doc):
    cls = getattr(ml, name)
    assert cls.__text_signature__ == signature
    if doc is None:
        assert cls.__doc__ in (None, "")
    else:
        assert cls.__doc__ == doc
    assert cls.__module__ == "rudivir.ml"
    assert name in ml.__all__


@pytest.mark.parametrize(
    "make, params",
    [
        (lambda: ml.GradientBoostingRegressor(), {"learning_rate": 0.1, "max_depth": 3, "n_estimators": 100}),
        (lambda: ml.GradientBoostingClassifier(), {"learning_rate": 0.1, "max_depth": 3, "n_estimators": 100}),
        (lambda: ml.GradientBoostingClassifier(200, 0.05, 4), {"learning_rate": 0.05, "max_depth": 4, "n_estimators": 200}),
        (lambda: ml.GradientBoostingClassifier(n_estimators=200, learning_rate=0.05, max_depth=4),
         {"learning_rate": 0.05, "max_depth": 4, "n_estimators": 200}),
        (lambda: ml.GradientBoostingClassifier(learning_rate=-1), {"learning_rate": -1.0, "max_depth": 3, "n_estimators": 100}),
        (lambda: ml.DartRegressor(), {"drop_rate": 0.1, "learning_rate": 0.1, "max_depth": 3, "n_estimators": 100,
                                      "skip_drop": 0.5}),
        (lambda: ml.DartRegressor(drop_rate=1.5), {"drop_rate": 1.5, "learning_rate": 0.1, "max_depth": 3,
                                                   "n_estimators": 100, "skip_drop": 0.5}),
        (lambda: ml.HistGradientBoostingRegressor(), {"learning_rate": 0.1, "max_bins": 255, "max_iter": 100}),
        (lambda: ml.HistGradientBoostingClassifier(max_depth=2, max_bins=0), {"learning_rate": 0.1, "max_bins": 0,
                                                                               "max_iter": 100}),
        (lambda: ml.HistGradientBoostingRegressor(np.int64(7), True), {"learning_rate": 1.0, "max_bins": 255, "max_iter": 7}),
        (lambda: ml.AdaBoostClassifier(), {"learning_rate": 1.0, "n_estimators": 50}),
        (lambda: ml.AdaBoostRegressor(random_state=2**64 - 1), {"learning_rate": 1.0, "n_estimators": 50}),
        (lambda: ml.AdaBoostRegressor(0, 0.0, 0, None), {"learning_rate": 0.0, "n_estimators": 0}),
    ],
)
def test_get_params(make, params):
    got = make().get_params()
    assert got == params
    assert list(got) == list(params)
    for key, value in params.items():
        assert type(got[key]) is type(value)


@pytest.mark.parametrize(
    "make, error, message, note",
    [
        (lambda: ml.GradientBoostingRegressor(n_estimators=-1), OverflowError, None, "n_estimators"),
        (lambda: ml.GradientBoostingRegressor(n_estimators=2**64), OverflowError, None, "n_estimators"),
        (lambda: ml.GradientBoostingClassifier(max_depth=2.5), TypeError, None, "max_depth"),
        (lambda: ml.GradientBoostingClassifier(learning_rate="a"), TypeError, None, "learning_rate"),
        (lambda: ml.GradientBoostingRegressor(learning_rate=None), TypeError, None, "learning_rate"),
        (lambda: ml.DartRegressor(drop_rate=None), TypeError, None, "drop_rate"),
        (lambda: ml.HistGradientBoostingRegressor(max_bins=256), OverflowError,
         "out of range integral type conversion attempted", "max_bins"),
        (lambda: ml.HistGradientBoostingClassifier(max_bins=-1), OverflowError,
         "out of range integral type conversion attempted", "max_bins"),
        (lambda: ml.HistGradientBoostingRegressor(max_bins=2**70), OverflowError, None, "max_bins"),
        (lambda: ml.HistGradientBoostingRegressor(max_bins=8.0), TypeError, None, "max_bins"),
        (lambda: ml.HistGradientBoostingRegressor(max_bins=None), TypeError, None, "max_bins"),
        (lambda: ml.HistGradientBoostingRegressor(max_iter=-5), OverflowError, None, "max_iter"),
        (lambda: ml.AdaBoostClassifier(random_state=-1), OverflowError, None, "random_state"),
        (lambda: ml.AdaBoostRegressor(random_state=1.5), TypeError, None, "random_state"),
        (lambda: ml.AdaBoostRegressor(learning_rate=None), TypeError, None, "learning_rate"),
        (lambda: ml.AdaBoostClassifier(max_depth=1.0), TypeError, None, "max_depth"),
    ],
)
def test_constructor_errors(make, error, message, note):
    with pytest.raises(error) as raised:
        make()
    if message is not None:
        assert str(raised.value) == message
    assert raised.value.__notes__ == [f"while processing '{note}'"]


def test_max_bins_at_the_ends_of_its_range():
    assert ml.HistGradientBoostingRegressor(max_bins=255).get_params()["max_bins"] == 255
    assert ml.HistGradientBoostingRegressor(max_bins=0).get_params()["max_bins"] == 0


@pytest.mark.parametrize("name", ALL)
def test_repr_and_not_fitted_texts(name):
    x, y = data_for(name)
    model = getattr(ml, name)()
    assert repr(model) == f"{name}(unfitted)"
    with pytest.raises(RuntimeError, match=rf"^{name} is not fitted yet -- call fit\(\) first$"):
        model.predict(x)
    with pytest.raises(RuntimeError, match=r"^Estimator is not fitted yet -- call fit\(\) first$"):
        model.score(x, y)
    kwargs = {"random_state": 3} if name.startswith("AdaBoost") else {}
    model = getattr(ml, name)(10, **kwargs)
    assert model.fit(x, y) is None
    assert repr(model) == f"{name}(fitted)"
    predicted = model.predict(x)
    assert predicted.shape == (len(y),)
    with pytest.raises(RuntimeError, match="^dimension mismatch: expected 3 features, got 2 features$"):
        model.predict(x[:, :2])
    with pytest.raises(RuntimeError, match="^dimension mismatch: expected 3 features, got 4 features$"):
        model.predict(np.hstack([x, x[:, :1]]))
    # the failed predicts keep the model
    np.testing.assert_array_equal(model.predict(x), predicted)
    score = model.score(x, y)
    if name in CLASSIFIERS:
        assert score == np.mean(np.abs(predicted - y) <= 1e-10)
        assert set(np.unique(predicted)) <= {0.0, 1.0}
    else:
        assert score == pytest.approx(1.0 - np.sum((y - predicted) ** 2) / np.sum((y - y.mean()) ** 2))
        # DART draws its dropouts from fresh entropy here (the class takes no seed): ten stages with
        # dropped trees score from about 0.37 to 0.85 over thousands of fits, so it is only asked
        # to beat the mean
        assert score > (0.0 if name == "DartRegressor" else 0.5)


@pytest.mark.parametrize(
    "make",
    [
        lambda: ml.GradientBoostingRegressor(20),
        lambda: ml.GradientBoostingClassifier(20),
        lambda: ml.HistGradientBoostingRegressor(20),
        lambda: ml.HistGradientBoostingClassifier(20),
        lambda: ml.AdaBoostRegressor(10, random_state=7),
        lambda: ml.AdaBoostClassifier(10, random_state=7),
    ],
)
def test_repeatable_fits(make):
    x, y = regression_data(120)
    if "Classifier" in repr(make()):
        y = (y > 0).astype(np.float64)
    first, second = make(), make()
    first.fit(x, y)
    second.fit(x, y)
    np.testing.assert_array_equal(first.predict(x), second.predict(x))


def test_unseeded_dart_and_adaboost_fit_and_may_differ():
    x, y = regression_data(120)
    for make in [lambda: ml.DartRegressor(30, drop_rate=0.5), lambda: ml.AdaBoostRegressor(10)]:
        runs = []
        for _ in range(4):
            model = make()
            model.fit(x, y)
            runs.append(model.predict(x).tobytes())
        assert len(set(runs)) > 1


def test_zero_rounds():
    x = np.arange(8.0).reshape(4, 2)
    for model in [ml.GradientBoostingRegressor(n_estimators=0), ml.DartRegressor(n_estimators=0)]:
        model.fit(x, np.array([1.0, 2.0, 3.0, 6.0]))
        np.testing.assert_array_equal(model.predict(x), [3.0] * 4)
    ada = ml.AdaBoostRegressor(n_estimators=0)
    ada.fit(x, np.array([1.0, 2.0, 3.0, 6.0]))
    np.testing.assert_array_equal(ada.predict(x), [0.0] * 4)
    gbc = ml.GradientBoostingClassifier(n_estimators=0)
    gbc.fit(x[:3], np.array([3.7, 3.2, 5.0]))
    np.testing.assert_array_equal(gbc.predict(x[:3]), [3.0] * 3)


def test_one_bin_grows_only_leaves():
    x, y = regression_data(100)
    model = ml.HistGradientBoostingRegressor(max_bins=1)
    model.fit(x, y)
    assert len(set(model.predict(x).tolist())) == 1


def test_classifier_labels_are_truncated_integers():
    x, y = regression_data(100)
    labels = np.where(y > 0, 2.7, -1.4)
    for model in [ml.GradientBoostingClassifier(10), ml.HistGradientBoostingClassifier(10)]:
        model.fit(x, labels)
        assert set(np.unique(model.predict(x))) <= {2.0, -1.0}


def test_adaboost_needs_two_classes_and_keeps_its_state():
    x, _ = class_data()
    fresh = ml.AdaBoostClassifier()
    with pytest.raises(RuntimeError, match="^invalid input: AdaBoost requires at least 2 classes$"):
        fresh.fit(x, np.ones(len(x)))
    assert repr(fresh) == "AdaBoostClassifier(unfitted)"
    x, y = class_data()
    fitted = ml.AdaBoostClassifier(5, random_state=1)
    fitted.fit(x, y)
    before = fitted.predict(x)
    with pytest.raises(RuntimeError, match="at least 2 classes"):
        fitted.fit(x, np.zeros(len(x)))
    assert repr(fitted) == "AdaBoostClassifier(fitted)"
    np.testing.assert_array_equal(fitted.predict(x), before)
    assert set(np.unique(before)) <= set(np.unique(y))


def test_bad_learning_rate_is_refused_at_fit():
    x, y = regression_data()
    for make in [ml.GradientBoostingRegressor, ml.HistGradientBoostingRegressor, ml.AdaBoostClassifier]:
        model = make(learning_rate=float("nan"))
        with pytest.raises(RuntimeError, match="learning_rate"):
            model.fit(x, (y > 0).astype(np.float64))
        assert "unfitted" in repr(model)


@pytest.mark.parametrize("rate", [-0.1, 1.5, float("nan")])
def test_dart_drop_rate_outside_zero_one_is_refused_at_fit(rate):
    x, y = regression_data()
    model = ml.DartRegressor(n_estimators=5, drop_rate=rate)
    with pytest.raises(RuntimeError) as refused:
        model.fit(x, y)
    assert str(refused.value) == f"invalid parameter `drop_rate`: must be in [0, 1], got {'NaN' if rate != rate else rate}"
    assert "unfitted" in repr(model)
    for edge in (0.0, 1.0):
        ml.DartRegressor(n_estimators=5, drop_rate=edge).fit(x, y)


@pytest.mark.parametrize(
    "make, change, expected",
    [
        (ml.GradientBoostingClassifier, {"max_depth": 5}, {"learning_rate": 0.1, "max_depth": 5, "n_estimators": 100}),
        (ml.GradientBoostingRegressor, {"max_depth": 5}, {"learning_rate": 0.1, "max_depth": 3, "n_estimators": 100}),
        (ml.GradientBoostingRegressor, {"n_estimators": 2.0}, {"learning_rate": 0.1, "max_depth": 3, "n_estimators": 100}),
        (ml.GradientBoostingClassifier, {"n_estimators": 2.0}, {"learning_rate": 0.1, "max_depth": 3, "n_estimators": 100}),
        (ml.DartRegressor, {"skip_drop": 1.0, "drop_rate": 0.0}, {"drop_rate": 0.0, "learning_rate": 0.1, "max_depth": 3,
                                                                  "n_estimators": 100, "skip_drop": 1.0}),
        (ml.HistGradientBoostingRegressor, {"max_bins": 300}, {"learning_rate": 0.1, "max_bins": 44, "max_iter": 100}),
        (ml.HistGradientBoostingClassifier, {"max_bins": 256}, {"learning_rate": 0.1, "max_bins": 0, "max_iter": 100}),
        (ml.HistGradientBoostingRegressor, {"max_depth": 2}, {"learning_rate": 0.1, "max_bins": 255, "max_iter": 100}),
        (ml.HistGradientBoostingRegressor, {"max_iter": -3}, {"learning_rate": 0.1, "max_bins": 255, "max_iter": 0}),
    ],
)
def test_set_params_through_extraction(make, change, expected):
    hooks = pytest.importorskip("_rudivir_testhooks")
    assert hooks.ml_extract_set_params(make(), change) == expected


# The AdaBoost pair is not among the classes extraction accepts.
@pytest.mark.parametrize("name", [n for n in ALL if not n.startswith("AdaBoost")])
def test_extracted_estimator_fits_as_the_class_does(name):
    hooks = pytest.importorskip("_rudivir_testhooks")
    x, y = data_for(name)
    model = getattr(ml, name)(5)
    model.fit(x, y)
    assert hooks.ml_extract_flags(getattr(ml, name)(5))[0] is (name in REGRESSORS)
    if name != "DartRegressor":
        np.testing.assert_array_equal(hooks.ml_extract_fit_predict_on_thread(getattr(ml, name)(5), x, y, x),
                                      model.predict(x))


_THREADS_SCRIPT = """
import numpy as np
from rudivir import ml
rng = np.random.default_rng(4)
x = rng.normal(size=(300, 6))
y = x[:, 0] * 2.0 - x[:, 3] + rng.normal(scale=0.2, size=300)
labels = (y > 0).astype(np.float64)
for make, target in [(lambda: ml.GradientBoostingRegressor(20), y), (lambda: ml.GradientBoostingClassifier(20), labels),
                     (lambda: ml.HistGradientBoostingRegressor(20), y),
                     (lambda: ml.HistGradientBoostingClassifier(20), labels),
                     (lambda: ml.AdaBoostRegressor(10, random_state=9), y),
                     (lambda: ml.AdaBoostClassifier(10, random_state=9), labels)]:
    model = make()
    model.fit(x, target)
    print(model.predict(x).tobytes().hex())
"""


def test_same_bits_with_one_and_eight_threads():
    runs = []
    for threads in ["1", "8"]:
        package_root = os.path.dirname(os.path.dirname(os.path.dirname(ml.__file__)))
        path = os.pathsep.join(p for p in (package_root, os.environ.get("PYTHONPATH")) if p)
        env = dict(os.environ, RUDIVIR_ML_THREADS=threads, PYTHONPATH=path)
        runs.append(subprocess.run([sys.executable, "-c", _THREADS_SCRIPT], env=env, check=True,
                                   capture_output=True, text=True).stdout)
    assert runs[0] == runs[1] and runs[0].count("\n") == 6


@pytest.mark.parametrize("name", ["HistGradientBoostingClassifier", "AdaBoostRegressor", "DartRegressor"])
def test_one_object_from_eight_threads(name):
    x, y = data_for(name)
    model = getattr(ml, name)(5)
    errors = []

    def work():
        try:
            for _ in range(5):
                model.fit(x, y)
                model.predict(x)
                repr(model)
        except Exception as exc:  # noqa: BLE001 - collected for the assertion
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert repr(model) == f"{name}(fitted)"
