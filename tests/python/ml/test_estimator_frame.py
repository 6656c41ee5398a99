"""The estimator class frame, through the test hooks' probe classes: keyword
kinds, array arguments, fitting and the fitted slot, scoring, parameters, repr,
type objects and threads."""

import inspect
import threading
import time
import weakref

import numpy as np
import pytest

import _rudivir_testhooks as hooks
import rudivir.ml as ml

ProbeRegressor = hooks.ProbeRegressor
ProbeClassifier = hooks.ProbeClassifier
ProbeScaler = hooks.ProbeScaler


def data(rows=30, cols=4, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, cols))
    y = x.sum(axis=1) * 2.0 + rng.normal(size=rows)
    return x, y


# ---- constructor keywords ---------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, error, message, note",
    [
        ({"C": 1.0}, TypeError, "ProbeRegressor.__new__() got an unexpected keyword argument 'C'", None),
        ({"min_rows": -1}, OverflowError, "can't convert negative int to unsigned", "min_rows"),
        ({"min_rows": 2**64}, OverflowError, "out of range integral type conversion attempted", "min_rows"),
        ({"min_rows": 2.5}, TypeError, "'float' object cannot be interpreted as an integer", "min_rows"),
        ({"check_columns": 1}, TypeError, "'int' object is not an instance of 'bool'", "check_columns"),
        ({"offsets": "abc"}, TypeError, "Can't extract `str` to `Vec`", "offsets"),
        ({"offsets": {1.0}}, TypeError, "'set' object is not an instance of 'Sequence'", "offsets"),
        ({"weight": "x"}, TypeError, "must be real number, not str", "weight"),
        ({"weight": None}, TypeError, "must be real number, not NoneType", "weight"),
        ({"mode": 3}, TypeError, "'int' object is not an instance of 'str'", "mode"),
        ({"mode": "Mean"}, ValueError, "unknown mode: 'Mean' \u2014 use mean, zero", None),
    ],
)
def test_keyword_kinds_refuse_with_the_interpreters_wording(kwargs, error, message, note):
    with pytest.raises(error) as info:
        ProbeRegressor(**kwargs)
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)


def test_binding_errors_name_the_constructor():
    with pytest.raises(TypeError) as info:
        ProbeRegressor(0.0, 1, True, "mean", None, None, 7)
    assert str(info.value) == "ProbeRegressor.__new__() takes 6 positional arguments but 7 given"
    with pytest.raises(TypeError) as info:
        ProbeRegressor(0.5, weight=0.5)
    assert str(info.value) == "ProbeRegressor.__new__() got multiple values for argument 'weight'"


def test_keyword_kinds_accept_what_they_should():
    class Index:
        def __index__(self):
            return 3

    class Real:
        def __float__(self):
            return 0.25

    p = ProbeRegressor(weight=Real(), min_rows=Index(), check_columns=np.bool_(False), random_state=True,
                       offsets=(1, 2.5))
    assert p.get_params() == {"check_columns": False, "min_rows": 3, "mode": "mean", "random_state": 1,
                              "weight": 0.25}
    ProbeRegressor(min_rows=2**64 - 1)
    # None and an omitted optional keyword make the same object.
    assert ProbeRegressor(random_state=None).get_params() == ProbeRegressor().get_params()


def test_get_params_is_sorted_with_none_for_an_absent_value():
    params = ProbeRegressor(weight=1.5, mode="zero").get_params()
    assert list(params) == sorted(params)
    assert params == {"check_columns": True, "min_rows": 1, "mode": "zero", "random_state": None, "weight": 1.5}
    with pytest.raises(TypeError) as info:
        ProbeRegressor().get_params(1)
    assert str(info.value) == "ProbeRegressor.get_params() takes 0 positional arguments but 1 given"


# ---- arrays -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "x, message",
    [
        ([[1.0, 2.0]], "'list' object is not an instance of 'ndarray'"),
        (np.ones((3, 2), dtype=np.float32), "x: expected a 2-dimensional float64 numpy.ndarray, got a 2-dimensional "
                                            "float32 ndarray (convert with .astype(numpy.float64))"),
        (np.ones((3, 2), dtype=np.int64), "x: expected a 2-dimensional float64 numpy.ndarray, got a 2-dimensional "
                                          "int64 ndarray (convert with .astype(numpy.float64))"),
        (np.ones(3), "x: expected a 2-dimensional float64 numpy.ndarray, got a 1-dimensional float64 ndarray"),
        (None, "'NoneType' object is not an instance of 'ndarray'"),
    ],
)
def test_x_is_refused_before_y_and_before_the_fit_state(x, message):
    p = ProbeRegressor()
    for call in (lambda: p.fit(x, "not y"), lambda: p.predict(x), lambda: p.score(x, None)):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message
        assert info.value.__notes__ == ["while processing 'x'"]
    with pytest.raises(TypeError) as info:
        p.fit(np.ones((3, 2)), [1.0, 2.0, 3.0])
    assert info.value.__notes__ == ["while processing 'y'"]
    assert repr(p) == "ProbeRegressor(unfitted)"


@pytest.mark.parametrize("y, got", [
    (np.arange(3), "a 1-dimensional int64 ndarray (convert with .astype(numpy.float64))"),
    (np.ones((3, 1)), "a 2-dimensional float64 ndarray"),
])
def test_a_wrong_y_array_is_named_with_what_came(y, got):
    p = ProbeRegressor()
    for call in (lambda: p.fit(np.ones((3, 2)), y), lambda: p.score(np.ones((3, 2)), y)):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == "y: expected a 1-dimensional float64 numpy.ndarray, got " + got
        assert info.value.__notes__ == ["while processing 'y'"]
    assert repr(p) == "ProbeRegressor(unfitted)"


def test_the_library_classes_tell_what_array_came():
    cases = [
        (lambda: ml.LinearRegression().fit(np.ones((4, 2)), np.arange(4)), "y",
         "y: expected a 1-dimensional float64 numpy.ndarray, got a 1-dimensional int64 ndarray (convert with "
         ".astype(numpy.float64))"),
        (lambda: ml.KMeans(2).fit(np.ones(4)), "x",
         "x: expected a 2-dimensional float64 numpy.ndarray, got a 1-dimensional float64 ndarray"),
        (lambda: ml.StandardScaler().fit(np.ones((3, 2), dtype=np.float32)), "x",
         "x: expected a 2-dimensional float64 numpy.ndarray, got a 2-dimensional float32 ndarray (convert with "
         ".astype(numpy.float64))"),
        # not an array: the interpreter's own wording stays
        (lambda: ml.LogisticRegression().fit(np.ones((4, 2)), [0, 1, 0, 1]), "y",
         "'list' object is not an instance of 'ndarray'"),
    ]
    for call, name, message in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message
        assert info.value.__notes__ == [f"while processing '{name}'"]


def test_none_reads_as_none_for_the_unsupervised_shape():
    with pytest.raises(TypeError) as info:
        ProbeScaler().fit(None)
    assert str(info.value) == "'None' is not an instance of 'ndarray'"
    with pytest.raises(TypeError) as info:
        ProbeScaler().fit(X=np.ones((2, 2)))
    assert str(info.value) == "ProbeScaler.fit() got an unexpected keyword argument 'X'"


def layouts(x):
    wide = np.zeros((x.shape[0], 2 * x.shape[1]))
    wide[:, ::2] = x
    record = np.zeros(x.shape[0], dtype=[("a", "f8", (x.shape[1],)), ("b", "i1")])
    record["a"] = x
    return {
        "fortran": np.asfortranarray(x),
        "column slice": wide[:, ::2],
        "reversed": x[::-1][::-1],
        "reversed rows": np.ascontiguousarray(x[::-1])[::-1],
        "reversed columns": np.ascontiguousarray(x[:, ::-1])[:, ::-1],
        "packed field": record["a"],
    }


def test_every_layout_gives_the_contiguous_copys_result():
    x, y = data()
    expected = ProbeRegressor(weight=0.5, offsets=[1.0, -1.0, 0.5, 2.0])
    expected.fit(x, y)
    reference = expected.predict(x)
    scaler = ProbeScaler()
    scaler.fit(x)
    for name, view in layouts(x).items():
        p = ProbeRegressor(weight=0.5, offsets=[1.0, -1.0, 0.5, 2.0])
        p.fit(view, y[::-1][::-1])
        np.testing.assert_array_equal(p.predict(view), reference, err_msg=name)
        np.testing.assert_array_equal(p.predict(x), reference, err_msg=name)
        s = ProbeScaler()
        s.fit(view)
        np.testing.assert_array_equal(s.mean_, scaler.mean_, err_msg=name)
        np.testing.assert_array_equal(s.transform(view), scaler.transform(x), err_msg=name)


# ---- fitting, predicting, scoring -------------------------------------------------


def test_not_fitted_texts_and_the_fit_state():
    p = ProbeRegressor()
    x, y = data()
    with pytest.raises(RuntimeError) as info:
        p.predict(x)
    assert str(info.value) == "ProbeRegressor is not fitted yet -- call fit() first"
    with pytest.raises(RuntimeError) as info:
        p.score(x, y)
    assert str(info.value) == "Estimator is not fitted yet -- call fit() first"
    assert repr(p) == str(p) == "ProbeRegressor(unfitted)"
    assert p.fit(x, y) is None
    assert repr(p) == "ProbeRegressor(fitted)"
    np.testing.assert_allclose(p.predict(x), np.full(len(y), y.mean()))

    s = ProbeScaler()
    with pytest.raises(RuntimeError) as info:
        s.mean_
    assert str(info.value) == "ProbeScaler is not fitted yet"
    with pytest.raises(RuntimeError) as info:
        s.transform(x)
    assert str(info.value) == "ProbeScaler is not fitted yet -- call fit() first"
    assert s.fit(x) is None
    assert s.mean_.dtype == np.float64
    with pytest.raises(AttributeError):
        s.mean_ = np.zeros(4)


def test_a_failed_refit_keeps_the_first_model():
    x, y = data()
    p = ProbeRegressor()
    p.fit(x, y)
    first = p.predict(x)
    bad = x.copy()
    bad[3, 1] = np.nan
    with pytest.raises(RuntimeError) as info:
        p.fit(bad, y)
    assert str(info.value) == "invalid input: input contains NaN \u2014 preprocess with imputation or removal"
    assert repr(p) == "ProbeRegressor(fitted)"
    np.testing.assert_array_equal(p.predict(x), first)
    # Engine errors of every kind arrive as RuntimeError with their display text.
    with pytest.raises(RuntimeError) as info:
        p.predict(x[:, :3])
    assert str(info.value) == "dimension mismatch: expected 4 features, got 3 features"
    with pytest.raises(RuntimeError) as info:
        ProbeRegressor(min_rows=0, offsets=[1.0]).fit(x, y)
    assert str(info.value) == "invalid parameter `offsets`: expected 4 values, got 1"
    s = ProbeScaler()
    s.fit(x)
    means = s.mean_
    with pytest.raises(RuntimeError):
        s.fit(bad)
    np.testing.assert_array_equal(s.mean_, means)


def test_regressor_scores():
    x, y = data()
    p = ProbeRegressor()
    p.fit(x, y)
    # A constant y scores exactly 0.0, even when every prediction equals it.
    c = np.full(len(y), 3.0)
    p.fit(x, c)
    assert p.score(x, c) == 0.0
    # Predictions of the mean: 1 - SSres/SStot = 0 up to rounding; a shorter y pairs
    # with the first predictions.
    p.fit(x, y)
    assert abs(p.score(x, y)) < 1e-12
    short = y[:10]
    pred = p.predict(x)[:10]
    expected = 1 - ((short - pred) ** 2).sum() / ((short - short.mean()) ** 2).sum()
    assert p.score(x, short) == pytest.approx(expected, rel=1e-12)


def test_classifier_scores():
    x = np.zeros((4, 1))
    y = np.array([1.0, 1.0, 1.0, 1.0])
    c = ProbeClassifier(check_columns=False)
    c.fit(x, y)
    assert c.score(x, y) == 1.0
    assert c.score(x, np.array([1.0, 1.0 + 5e-11, 1.0 + 1e-10 * 1.5, 0.0])) == 0.5
    assert c.score(x, np.array([1.0, 1.0])) == 1.0  # the count over the length of y
    assert np.isnan(c.score(x, np.array([])))


# ---- repr, type objects -----------------------------------------------------------


@pytest.mark.parametrize("scale, text", [(1.0, "1"), (0.0001, "0.0001"), (float("nan"), "NaN"),
                                         (float("inf"), "inf"), (-0.5, "-0.5"), (1e21, "1" + "0" * 21)])
def test_repr_pieces_print_floats_plainly(scale, text):
    s = ProbeScaler(scale=scale)
    assert repr(s) == f"ProbeScaler(scale={text}, unfitted)"
    s.fit(np.ones((2, 2)))
    assert repr(s) == f"ProbeScaler(scale={text}, fitted)"


def test_type_objects():
    for cls in (ProbeRegressor, ProbeClassifier, ProbeScaler):
        assert cls.__module__ == "rudivir.ml"
        assert cls.__qualname__ == cls.__name__
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        obj = cls()
        assert not hasattr(obj, "__dict__")
        with pytest.raises(AttributeError):
            obj.extra = 1
        with pytest.raises(TypeError):
            weakref.ref(obj)
    assert ProbeRegressor.__text_signature__ == (
        "(weight=0.0, min_rows=1, check_columns=True, mode='mean', random_state=None, offsets=None)")
    assert ProbeRegressor.__doc__.startswith("A test regressor")
    assert ProbeRegressor.fit.__text_signature__ == "($self, x, y)"
    assert str(inspect.signature(ProbeRegressor)) == (
        "(weight=0.0, min_rows=1, check_columns=True, mode='mean', random_state=None, offsets=None)")
    assert ProbeRegressor.predict.__text_signature__ == "($self, x)"
    assert ProbeRegressor.get_params.__text_signature__ == "($self)"
    assert not hasattr(ProbeScaler, "score")
    assert repr(ProbeRegressor) == "<class 'rudivir.ml.ProbeRegressor'>"


# ---- threads ----------------------------------------------------------------------


def test_threads_fitting_and_predicting_one_object_never_see_a_torn_model():
    # Each y is constant, so a model predicts one value everywhere; a torn model
    # (or one fitted on a mix of inputs) would predict several.
    rows = 2000
    x = np.random.default_rng(1).normal(size=(rows, 5))
    p = ProbeRegressor()
    p.fit(x, np.zeros(rows))
    errors = []

    def work(k):
        try:
            for i in range(40):
                if i % 4 == 0:
                    p.fit(x, np.full(rows, float(k * 100 + i)))
                else:
                    pred = p.predict(x)
                    if not (pred == pred[0]).all():
                        errors.append("torn")
                    assert repr(p) == "ProbeRegressor(fitted)"
                    p.get_params()
        except Exception as e:  # noqa: BLE001
            errors.append(repr(e))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_fit_and_predict_release_the_interpreter_lock():
    # The other thread gives the lock back at once (it sleeps after each tick),
    # and with a switch interval this long the main thread is never made to drop
    # it: a tick during the loop happened while C code had released it, inside
    # fit or predict. (The same loop over sum(range(...)) sees no tick.)
    import sys

    x = np.random.default_rng(2).normal(size=(200_000, 20))
    y = np.ones(len(x))
    p = ProbeRegressor()
    ticks = []
    started = threading.Event()
    done = threading.Event()

    def ticker():
        started.set()
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.0001)

    interval = sys.getswitchinterval()
    t = threading.Thread(target=ticker)
    t.start()
    started.wait()
    sys.setswitchinterval(100.0)
    try:
        before = len(ticks)
        for _ in range(3):
            p.fit(x, y)
            p.predict(x)
        during = len(ticks) - before
    finally:
        sys.setswitchinterval(interval)
        done.set()
        t.join()
    assert during > 0
