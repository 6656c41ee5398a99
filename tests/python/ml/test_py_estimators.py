"""The registry of Python-defined estimator classes, estimator extraction and
the adapter that lets the engine fit a user's Python estimator."""

import numpy as np
import pytest

import _rudivir_testhooks as hooks
import rudivir.ml as ml
from rudivir import _rudivir

hooks.ml_register_probes()

X = np.arange(12, dtype=np.float64).reshape(6, 2)
Y = np.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0])


@pytest.fixture
def registered():
    classes = []

    def register(cls):
        classes.append(cls)
        return ml.register_estimator(cls)

    yield register
    for cls in classes:
        ml.unregister_py_estimator(cls)


class MeanHead:
    """fit returns self; predict gives the mean of y for every row."""

    def __init__(self, alpha=1.0):
        self.alpha = alpha
        self.seen = None

    def fit(self, X, y):
        self.seen = (X.copy(), y.copy())
        self.mean = float(y.mean())
        return self

    def predict(self, X):
        return np.full(X.shape[0], self.mean * self.alpha)

    def get_params(self):
        return {"alpha": self.alpha}


def test_registration_rules(registered):
    with pytest.raises(TypeError) as info:
        ml.register_estimator(MeanHead())
    assert str(info.value) == "register_estimator: argument must be a class"
    with pytest.raises(TypeError) as info:
        ml.register_estimator(type("NoFit", (), {"predict": lambda self, X: X}))
    assert str(info.value) == "register_estimator: class must define a fit(self, X, y=None) method"
    with pytest.raises(TypeError) as info:
        ml.register_estimator(type("NoHead", (), {"fit": lambda self, X, y=None: self}))
    assert str(info.value) == "register_estimator: class must define predict(self, X) and/or transform(self, X)"
    with pytest.raises(TypeError) as info:
        ml.unregister_py_estimator(1)
    assert str(info.value) == "unregister_estimator: argument must be a class"
    # Presence is all that is checked: a non-callable fit is accepted.
    assert registered(type("OddFit", (), {"fit": 3, "predict": 4})).__name__ == "OddFit"

    before = len(_rudivir.registered_estimator_ids())
    assert registered(MeanHead) is MeanHead
    assert registered(MeanHead) is MeanHead
    ids = _rudivir.registered_estimator_ids()
    assert ids.count(id(MeanHead)) == 1 and len(ids) == before + 1
    assert ml.unregister_py_estimator(MeanHead) is True
    assert ml.unregister_py_estimator(MeanHead) is False
    assert id(MeanHead) not in _rudivir.registered_estimator_ids()
    assert ml.register_estimator is _rudivir.register_py_estimator


def test_the_registry_keeps_a_registered_class_alive():
    import gc
    import weakref

    cls = type("Temporary", (), {"fit": lambda self, X, y: self, "predict": lambda self, X: np.zeros(len(X))})
    ml.register_estimator(cls)
    ref = weakref.ref(cls)
    key = id(cls)
    del cls
    gc.collect()
    # Still registered under its id, and that id is still this class.
    assert ref() is not None and key in _rudivir.registered_estimator_ids()
    assert ml.unregister_py_estimator(ref()) is True
    gc.collect()
    assert ref() is None


def test_extraction_accepts_registered_classes_and_their_subclasses(registered):
    class Child(MeanHead):
        pass

    with pytest.raises(TypeError) as info:
        hooks.ml_extract_fit_predict(Child(), X, Y, X)
    assert str(info.value) == (
        "Pipeline final estimator must be a built-in supervised estimator or a class registered via "
        "`rudivir.ml.register_estimator`. Got 'Child'. Register a custom class with: "
        "`rudivir.ml.register_estimator(Child)` \u2014 the class must define fit(self, X, y) and predict(self, X).")
    registered(MeanHead)
    np.testing.assert_array_equal(hooks.ml_extract_fit_predict(Child(), X, Y, X[:2]), [3.5, 3.5])
    ml.unregister_py_estimator(MeanHead)
    with pytest.raises(TypeError):
        hooks.ml_extract_fit_predict(Child(), X, Y, X)
    registered(Child)
    assert hooks.ml_extract_flags(Child()) == (True, True)


def test_a_transform_only_class_is_refused_as_an_estimator(registered):
    class T:
        def fit(self, X, y=None):
            return self

        def transform(self, X):
            return X

    registered(T)
    with pytest.raises(TypeError) as info:
        hooks.ml_extract_fit_predict(T(), X, Y, X)
    assert str(info.value).startswith(
        "Pipeline final estimator must be a built-in supervised estimator or a class registered via "
        "`rudivir.ml.register_estimator`. Got 'T'. ")


def test_built_in_classes_extract_as_unfitted_copies():
    p = hooks.ProbeRegressor(weight=0.5)
    p.fit(X, Y)
    before = p.predict(X)
    assert hooks.ml_extract_params(p) == p.get_params()
    # Fitted on other data through the extracted copy: the object keeps its model.
    other = hooks.ml_extract_fit_predict(p, X, Y * 10, X)
    np.testing.assert_array_equal(p.predict(X), before)
    assert not np.array_equal(other, before)
    assert hooks.ml_extract_flags(p) == (True, False)
    assert hooks.ml_extract_flags(hooks.ProbeClassifier()) == (False, False)
    assert hooks.ml_extract_set_params(p, {"weight": 2.0})["weight"] == 2.0
    assert p.get_params()["weight"] == 0.5


def test_adapter_fit_results(registered):
    @registered
    class MyHead:
        def fit(self, X, y):
            return None

        def predict(self, X):
            return X[:, 0]

    with pytest.raises(RuntimeError) as info:
        hooks.ml_extract_fit_predict(MyHead(), X, Y, X)
    assert str(info.value) == (
        "invalid input: MyHead.fit() must return an object with a predict() method (sklearn returns self)")

    MyHead.fit = lambda self, X, y: (_ for _ in ()).throw(ValueError("bad"))
    with pytest.raises(RuntimeError) as info:
        hooks.ml_extract_fit_predict(MyHead(), X, Y, X)
    assert str(info.value) == "invalid input: MyHead.fit() raised: bad"

    # fit may return another object; its predict is used.
    class Fitted:
        def predict(self, X):
            return [7] * len(X)  # a list of ints is converted

    MyHead.fit = lambda self, X, y: Fitted()
    np.testing.assert_array_equal(hooks.ml_extract_fit_predict(MyHead(), X, Y, X[:3]), [7.0, 7.0, 7.0])

    Fitted.predict = lambda self, X: np.ones((len(X), 2))
    with pytest.raises(RuntimeError) as info:
        hooks.ml_extract_fit_predict(MyHead(), X, Y, X)
    assert str(info.value) == (
        "invalid input: MyHead.predict() must return a 1-D numpy.ndarray (n_samples,) of float64: expected 1-D array")

    Fitted.predict = lambda self, X: 1 / 0
    with pytest.raises(RuntimeError) as info:
        hooks.ml_extract_fit_predict(MyHead(), X, Y, X)
    assert str(info.value) == "invalid input: MyHead.predict() raised: division by zero"


def test_the_users_fit_sees_copies(registered):
    class Vandal(MeanHead):
        def fit(self, X, y):
            assert X.flags.writeable and y.flags.writeable and X.flags.owndata
            X[:] = -1.0
            y[:] = -1.0
            return super().fit(X, y)

    registered(Vandal)
    x = X.copy()
    y = Y.copy()
    v = Vandal()
    hooks.ml_extract_fit_predict(v, x, y, x)
    np.testing.assert_array_equal(x, X)
    np.testing.assert_array_equal(y, Y)

    # The copy keeps a Fortran-ordered input's order.
    class Order(MeanHead):
        def fit(self, X, y):
            assert X.flags.f_contiguous and not X.flags.c_contiguous
            return super().fit(X, y)

    registered(Order)
    hooks.ml_extract_fit_predict(Order(), np.asfortranarray(X), Y, X)


def test_adapter_parameters(registered):
    registered(MeanHead)
    head = MeanHead(alpha=2.0)
    assert hooks.ml_extract_params(head) == {"alpha": 2.0}
    # Without set_params: a shallow copy gets the attributes; the instance is untouched.
    assert hooks.ml_extract_set_params(head, {"alpha": 3.0}) == {"alpha": 3.0}
    assert head.alpha == 2.0

    class Odd(MeanHead):
        def get_params(self):
            return {1: 2, "a": 1}

    class Listy(MeanHead):
        def get_params(self):
            return {"a": [1], "b": True, "c": "x", "d": None, "e": 2**70, "f": np.bool_(False)}

    class Own(MeanHead):
        def set_params(self, **params):
            return Own(alpha=params["alpha"] * 10)

    for cls in (Odd, Listy, Own):
        registered(cls)
    assert hooks.ml_extract_params(Odd()) == {}
    assert hooks.ml_extract_params(Listy()) == {"b": True, "c": "x", "d": None, "e": float(2**70), "f": False}
    assert hooks.ml_extract_set_params(Own(), {"alpha": 1.5}) == {"alpha": 15.0}


def test_clones_share_the_instance_and_threads_take_the_lock(registered):
    registered(MeanHead)
    head = MeanHead()
    hooks.ml_extract_clone_fit(head, X, Y)
    assert head.mean == 3.5
    np.testing.assert_array_equal(hooks.ml_extract_fit_predict_on_thread(head, X, Y * 2, X[:1]), [7.0])


def test_inventory_functions():
    names = ml.list_estimators()
    assert isinstance(names, list) and len(names) == ml.estimator_count()
    assert all(isinstance(n, str) for n in names)


def test_a_registered_transformer_as_a_pipeline_step(registered):
    @registered
    class Doubler:
        def fit(self, X, y=None):
            self.saw_y = y is not None
            return self

        def transform(self, X):
            return (X * 2).tolist() if self.saw_y else X * 2

    first, second, unfitted, refit = hooks.ml_py_transformer_steps(Doubler(), X, None)
    np.testing.assert_array_equal(first, X * 2)
    np.testing.assert_array_equal(second, X * 2)
    assert unfitted == "this Doubler instance is not fitted yet \u2014 call fit() first"
    assert refit == "invalid input: Doubler is already fitted \u2014 create a new instance to refit"
    # A list of lists is converted; a 1-D result is refused.
    np.testing.assert_array_equal(hooks.ml_py_transformer_steps(Doubler(), X, Y)[0], X * 2)
    Doubler.transform = lambda self, X: X[:, 0]
    with pytest.raises(RuntimeError) as info:
        hooks.ml_py_transformer_steps(Doubler(), X, None)
    assert str(info.value) == ("invalid input: Doubler.transform() must return a 2-D numpy.ndarray "
                               "(n_samples, n_features) of float64: expected 2-D array")
    Doubler.fit = lambda self, X, y=None: None
    with pytest.raises(RuntimeError) as info:
        hooks.ml_py_transformer_steps(Doubler(), X, None)
    assert str(info.value) == (
        "invalid input: Doubler.fit() must return an object with a transform() method (sklearn returns self)")
    # A predict-only class is no transformer.
    registered(MeanHead)
    with pytest.raises(TypeError):
        hooks.ml_py_transformer_steps(MeanHead(), X, None)


def test_eight_threads_register_extract_and_unregister_at_once():
    import threading

    classes = [type(f"Head{i}", (MeanHead,), {}) for i in range(8)]
    errors = []

    def work(cls):
        try:
            for _ in range(50):
                assert ml.register_estimator(cls) is cls
                np.testing.assert_array_equal(hooks.ml_extract_fit_predict(cls(), X, Y, X[:1]), [3.5])
                assert ml.unregister_py_estimator(cls) is True
                assert ml.unregister_py_estimator(cls) is False
        except Exception as e:  # noqa: BLE001
            errors.append(repr(e))

    threads = [threading.Thread(target=work, args=(cls,)) for cls in classes]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert not set(map(id, classes)) & set(_rudivir.registered_estimator_ids())
