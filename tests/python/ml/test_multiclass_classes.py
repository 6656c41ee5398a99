"""OneVsRestClassifier and OneVsOneClassifier: construction through estimator
extraction, fit errors, not-fitted texts, regressor bases, registered Python bases
(each class or pair fits its own deep copy) and what stays unchanged."""

import threading

import numpy as np
import pytest

from rudivir import ml


def three_classes(seed=0, per=15):
    rng = np.random.default_rng(seed)
    x = np.vstack([np.array(c) + rng.normal(size=(per, 2)) for c in ((0.0, 0.0), (10.0, 0.0), (0.0, 10.0))])
    return x, np.repeat([0.0, 1.0, 2.0], per)


@pytest.fixture
def registered():
    classes = []

    def register(cls):
        classes.append(cls)
        return ml.register_estimator(cls)

    yield register
    for cls in classes:
        ml.unregister_py_estimator(cls)


class MyHead:
    """A nearest-mean rule: 1.0 for rows nearer the mean of the rows labelled 1.0
    in its last fit than to the mean of the others, else 0.0."""

    fits = 0

    def fit(self, X, y):
        MyHead.fits += 1
        self.ones = X[y == 1.0].mean(axis=0)
        self.zeros = X[y != 1.0].mean(axis=0)
        return self

    def predict(self, X):
        near = np.linalg.norm(X - self.ones, axis=1) < np.linalg.norm(X - self.zeros, axis=1)
        return near.astype(np.float64)


@pytest.mark.parametrize("cls", [ml.OneVsRestClassifier, ml.OneVsOneClassifier])
def test_construction_and_texts(cls):
    name = cls.__name__
    assert cls.__text_signature__ == "(estimator)"
    doc = cls.__doc__.split("\n")
    assert doc[1:3] == ["", "Args:"] and doc[0].endswith("multiclass strategy wrapping a binary estimator.")
    assert doc[3].startswith("    estimator: A supervised estimator to clone per class")
    with pytest.raises(TypeError, match="missing"):
        cls()
    for bad in (ml.VotingClassifier(), object()):
        with pytest.raises(TypeError) as info:
            cls(bad)
        assert str(info.value).startswith("Pipeline final estimator must be a built-in supervised estimator")
        assert not getattr(info.value, "__notes__", [])
    model = cls(estimator=ml.DecisionTreeRegressor())
    assert repr(model) == f"{name}(unfitted)"
    assert not hasattr(model, "get_params")
    x, y = three_classes()
    with pytest.raises(RuntimeError) as info:
        model.predict(x)
    assert str(info.value) == f"{name} is not fitted yet -- call fit() first"
    with pytest.raises(RuntimeError) as info:
        model.score(x, y)
    assert str(info.value) == f"{name} is not fitted yet"
    with pytest.raises(RuntimeError) as info:
        model.fit(x[:5], y[:4])
    assert str(info.value) == "dimension mismatch: expected 5 samples, got 4 labels"
    with pytest.raises(RuntimeError) as info:
        model.fit(x, np.ones(len(y)))
    assert str(info.value) == "invalid input: need at least 2 classes for multi-class classification"
    assert model.fit(x, y) is None
    assert repr(model) == f"{name}(fitted)"
    np.testing.assert_array_equal(model.predict(x), y)
    assert model.score(x, y) == 1.0
    assert np.isnan(model.score(x, np.array([])))
    # A failed fit keeps the model.
    with pytest.raises(RuntimeError):
        model.fit(x, np.ones(len(y)))
    np.testing.assert_array_equal(model.predict(x), y)


def test_built_in_base_and_arrays_stay_unchanged():
    x, y = three_classes(1)
    x_before, y_before = x.copy(), y.copy()
    tree = ml.DecisionTreeClassifier(max_depth=1)
    wrapper = ml.OneVsRestClassifier(tree)
    tree.fit(x, (y == 2.0).astype(float))  # fitting the passed object does not reach the wrapper
    wrapper.fit(x, y)
    predicted = wrapper.predict(x)
    tree.fit(x, (y == 0.0).astype(float))
    np.testing.assert_array_equal(wrapper.predict(x), predicted)
    fresh = ml.DecisionTreeClassifier(max_depth=1)
    ml.OneVsRestClassifier(fresh).fit(x, y)
    assert repr(fresh).endswith("unfitted)")
    np.testing.assert_array_equal(x, x_before)
    np.testing.assert_array_equal(y, y_before)


def test_python_base_gets_a_copy_per_class_and_pair(registered):
    registered(MyHead)
    x, y = three_classes(2)
    head = MyHead()
    for cls, fits in ((ml.OneVsRestClassifier, 3), (ml.OneVsOneClassifier, 3)):
        MyHead.fits = 0
        model = cls(head)
        model.fit(x, y)
        assert MyHead.fits == fits
        # Shared clones would give every row the class of the last fit.
        assert model.score(x, y) > 0.9, cls
    assert not hasattr(head, "ones")


def test_python_base_faults(registered):
    class Uncopyable:
        def fit(self, X, y):
            return self

        def predict(self, X):
            return np.zeros(len(X))

        def __deepcopy__(self, memo):
            raise RuntimeError("no copies here")

    class NoSelf:
        def fit(self, X, y):
            return None

        def predict(self, X):
            return np.zeros(len(X))

    registered(Uncopyable)
    registered(NoSelf)
    x, y = three_classes(3)
    with pytest.raises(RuntimeError) as info:
        ml.OneVsRestClassifier(Uncopyable()).fit(x, y)
    assert str(info.value) == "invalid input: Uncopyable could not be copied: no copies here"
    with pytest.raises(RuntimeError) as info:
        ml.OneVsOneClassifier(NoSelf()).fit(x, y)
    assert str(info.value) == (
        "invalid input: NoSelf.fit() must return an object with a predict() method (sklearn returns self)")


def test_a_base_may_call_back_into_its_wrapper(registered):
    class Peeking(MyHead):
        wrapper = None

        def fit(self, X, y):
            repr(Peeking.wrapper)  # reads the wrapper's slot while it fits
            return super().fit(X, y)

    registered(Peeking)
    x, y = three_classes(4)
    Peeking.wrapper = ml.OneVsOneClassifier(Peeking())
    done = []
    t = threading.Thread(target=lambda: (Peeking.wrapper.fit(x, y), done.append(1)))
    t.start()
    t.join(60)
    assert done == [1]
    assert Peeking.wrapper.predict(x).shape == (len(x),)


def test_eight_threads_share_one_wrapper():
    x, y = three_classes(5, per=40)
    model = ml.OneVsOneClassifier(ml.LogisticRegression())
    model.fit(x, y)
    expected = model.predict(x)
    failures = []

    def work(i):
        try:
            for r in range(3):
                if (i + r) % 3 == 0:
                    model.fit(x, y)
                np.testing.assert_array_equal(model.predict(x), expected)
        except Exception as exc:  # noqa: BLE001 - reported below
            failures.append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
