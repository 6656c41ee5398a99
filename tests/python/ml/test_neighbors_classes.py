"""The nearest-neighbour and nearest-centroid classes: construction, printable
forms, parameters, fit/predict/score and their errors."""

import numpy as np
import pytest

from rudivir import ml

K_CLASSES = [ml.KNeighborsClassifier, ml.KNeighborsRegressor]
RADIUS_CLASSES = [ml.RadiusNeighborsClassifier, ml.RadiusNeighborsRegressor]
ALL = K_CLASSES + RADIUS_CLASSES + [ml.NearestCentroid]


def col(*values):
    return np.array(values, dtype=np.float64).reshape(-1, 1)


@pytest.mark.parametrize("make, text, params", [
    (lambda: ml.KNeighborsClassifier(), "KNeighborsClassifier(n_neighbors=5, unfitted)", {"n_neighbors": 5}),
    (lambda: ml.KNeighborsRegressor(n_neighbors=3), "KNeighborsRegressor(n_neighbors=3, unfitted)", {"n_neighbors": 3}),
    (lambda: ml.RadiusNeighborsRegressor(), "RadiusNeighborsRegressor(radius=1, unfitted)", {"radius": 1.0}),
    (lambda: ml.RadiusNeighborsRegressor(0.25), "RadiusNeighborsRegressor(radius=0.25, unfitted)", {"radius": 0.25}),
    (lambda: ml.RadiusNeighborsClassifier(radius=1e-7), "RadiusNeighborsClassifier(radius=0.0000001, unfitted)",
     {"radius": 1e-7}),
    (lambda: ml.NearestCentroid(), "NearestCentroid(unfitted)", {"shrink_threshold": None}),
    (lambda: ml.NearestCentroid(0.5), "NearestCentroid(unfitted)", {"shrink_threshold": 0.5}),
    (lambda: ml.KNeighborsClassifier(True), "KNeighborsClassifier(n_neighbors=1, unfitted)", {"n_neighbors": 1}),
])
def test_printable_forms_and_parameters(make, text, params):
    model = make()
    assert repr(model) == text and str(model) == text
    got = model.get_params()
    assert got == params and [type(v) for v in got.values()] == [type(v) for v in params.values()]


def test_docstrings():
    assert ml.KNeighborsClassifier.__doc__ == (
        "K-Nearest Neighbors classifier.\n\nArgs:\n    n_neighbors: Number of neighbors (default 5).")
    assert ml.KNeighborsClassifier.__text_signature__ == "(n_neighbors=5)"
    assert ml.RadiusNeighborsRegressor.__doc__ == (
        "Radius Neighbors regressor.\n\nArgs:\n    radius: Search radius (default 1.0).")
    assert ml.NearestCentroid.__doc__ == (
        "Nearest Centroid classifier.\n\nArgs:\n"
        "    shrink_threshold: Optional centroid shrinkage threshold (None = no shrinkage).")
    assert ml.NearestCentroid.__text_signature__ == "(shrink_threshold=None)"
    for cls in ALL:
        assert cls.fit.__text_signature__ == "($self, x, y)"
        assert cls.predict.__text_signature__ == "($self, x)"


@pytest.mark.parametrize("make, error", [
    (lambda: ml.KNeighborsClassifier(-1), OverflowError),
    (lambda: ml.KNeighborsRegressor(2 ** 64), OverflowError),
    (lambda: ml.KNeighborsClassifier(2.5), TypeError),
    (lambda: ml.KNeighborsClassifier(None), TypeError),
    (lambda: ml.RadiusNeighborsClassifier("1"), TypeError),
    (lambda: ml.RadiusNeighborsRegressor(radius=None), TypeError),
    (lambda: ml.NearestCentroid("0.5"), TypeError),
])
def test_conversion_errors_carry_the_parameter_note(make, error):
    with pytest.raises(error) as raised:
        make()
    name = {ml.KNeighborsClassifier: "n_neighbors", ml.KNeighborsRegressor: "n_neighbors",
            ml.RadiusNeighborsClassifier: "radius", ml.RadiusNeighborsRegressor: "radius",
            ml.NearestCentroid: "shrink_threshold"}
    assert any(note in raised.value.__notes__ for note in (f"while processing '{n}'" for n in name.values()))


def test_unfitted_predict_and_score_name_the_class():
    for cls in ALL:
        model = cls()
        for call in (lambda: model.predict(col(1)), lambda: model.score(col(1), np.zeros(1))):
            with pytest.raises(RuntimeError, match=rf"^{cls.__name__} is not fitted yet -- call fit\(\) first$"):
                call()


def test_engine_errors_and_the_regressor_only_count_check():
    x, y = col(0, 1, 2, 3, 4), np.arange(5.0)
    with pytest.raises(RuntimeError) as raised:
        ml.KNeighborsRegressor(10).fit(x, y)
    assert str(raised.value) == "invalid parameter `n_neighbors`: must be <= n_samples (5), got 10"
    classifier = ml.KNeighborsClassifier(10)
    assert classifier.fit(x, y) is None
    for radius, shown in [(0, "0"), (-1.5, "-1.5"), (float("nan"), "NaN")]:
        model = ml.RadiusNeighborsClassifier(radius)
        with pytest.raises(RuntimeError, match=rf"^invalid parameter `radius`: must be positive, got {shown}$"):
            model.fit(x, y)
    radius = ml.RadiusNeighborsRegressor(0.5)
    radius.fit(x, y)
    with pytest.raises(RuntimeError, match=r"^invalid input: no neighbors found within radius 0.5 for sample 2$"):
        radius.predict(col(0.1, 3.9, 40))
    fitted = ml.KNeighborsRegressor(2)
    fitted.fit(np.zeros((3, 3)), np.zeros(3))
    for call in (lambda: fitted.predict(np.zeros((1, 2))), lambda: fitted.score(np.zeros((1, 2)), np.zeros(1))):
        with pytest.raises(RuntimeError, match=r"^dimension mismatch: expected 3 features, got 2 features$"):
            call()


def test_predictions_scores_and_model_replacement():
    x = col(0, 2, 10)
    centroid = ml.NearestCentroid()
    centroid.fit(x, np.array([0.0, 0.0, 1.0]))
    assert centroid.predict(col(5.5, 9)).tolist() == [0.0, 1.0]
    assert repr(centroid) == "NearestCentroid(fitted)"
    shrunk = ml.NearestCentroid(shrink_threshold=0.5)
    shrunk.fit(x, np.array([0.0, 0.0, 1.0]))
    assert shrunk.predict(col(5.4, 5.6)).tolist() == [0.0, 1.0]  # centroids 1.5 and 9.5
    labels = ml.KNeighborsClassifier(2)
    labels.fit(col(0, 0.1), np.array([1.5, 1.0]))
    assert labels.predict(col(0)).tolist() == [1.0]
    assert labels.score(col(0, 0), np.array([1.0 + 1e-11, 2.0])) == 0.5
    assert np.isnan(labels.score(np.zeros((0, 1)), np.zeros(0)))
    regressor = ml.KNeighborsRegressor(1)
    regressor.fit(col(0, 1), np.array([3.0, 3.0]))
    assert regressor.score(col(0, 1), np.array([3.0, 3.0])) == 0.0
    assert regressor.score(np.zeros((0, 1)), np.zeros(0)) == 0.0
    # A failed refit keeps the model; a successful one replaces it; the data is copied.
    train = col(0, 1, 2)
    regressor.fit(train, np.array([0.0, 10.0, 20.0]))
    with pytest.raises(RuntimeError, match="NaN"):
        regressor.fit(col(float("nan")), np.zeros(1))
    assert regressor.predict(col(1.1)).tolist() == [10.0]
    assert repr(regressor) == "KNeighborsRegressor(n_neighbors=1, fitted)"
    train[:] = 100.0
    assert regressor.predict(col(1.1)).tolist() == [10.0]
    regressor.fit(col(5), np.array([7.0]))
    assert regressor.predict(col(0)).tolist() == [7.0]


def test_every_class_is_final_and_without_extras():
    for cls in ALL:
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        assert not hasattr(cls(), "__dict__")
        assert cls.__module__ == "rudivir.ml"
