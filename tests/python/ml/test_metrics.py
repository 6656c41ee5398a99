import math

import numpy as np
import pytest

from rudivir import (
    balanced_accuracy_score,
    cohen_kappa_score,
    explained_variance_score,
    jaccard_score,
    matthews_corrcoef,
    mean_squared_log_error,
    median_absolute_error,
    r2_score,
)

from oracle import peer_eval

PAIR_FUNCTIONS = [
    median_absolute_error,
    explained_variance_score,
    r2_score,
    mean_squared_log_error,
    matthews_corrcoef,
    cohen_kappa_score,
    jaccard_score,
    balanced_accuracy_score,
]


def a(*values):
    return np.array(values, dtype=np.float64)


def test_regression_values():
    t, p = a(3, -0.5, 2, 7), a(2.5, 0.0, 2, 8)
    assert r2_score(t, p) == 0.9486081370449679
    assert explained_variance_score(t, p) == 0.9571734475374732
    assert median_absolute_error(t, p) == 0.5
    assert mean_squared_log_error(a(3, 5, 2.5, 7), a(2.5, 5, 4, 8)) == 0.03973012298459379
    assert type(r2_score(t, p)) is float
    # Constant targets give 0.0, also for a perfect prediction.
    assert r2_score(a(2, 2), a(2, 2)) == 0.0
    assert explained_variance_score(a(4), a(1)) == 0.0


def test_classification_values():
    t, p = a(0, 1, 2, 2, 1), a(0, 2, 2, 2, 1)
    assert matthews_corrcoef(t, p) == pytest.approx(11 / math.sqrt(224), rel=1e-15)
    assert cohen_kappa_score(t, p) == pytest.approx(0.6875, rel=1e-15)
    assert balanced_accuracy_score(t, p) == pytest.approx(2.5 / 3, rel=1e-15)
    assert balanced_accuracy_score(t, p, adjusted=True) == pytest.approx(0.75, rel=1e-15)
    assert balanced_accuracy_score(a(0, 0, 1, 1), a(0, 2, 1, 1), True) == pytest.approx(0.625, rel=1e-15)
    assert jaccard_score(a(1, 1, 0, 0), a(1, 0, 1, 0)) == pytest.approx(1 / 3)
    one = a(1, 1, 1)
    assert (matthews_corrcoef(one, one), cohen_kappa_score(one, one), jaccard_score(one, one)) == (0.0, 1.0, 1.0)


def test_keywords_and_binding_errors():
    t, p = a(1, 2, 3), a(1, 2, 4)
    assert r2_score(y_pred=p, y_true=t) == r2_score(t, p)
    assert balanced_accuracy_score(y_true=t, y_pred=p, adjusted=False) == balanced_accuracy_score(t, p)
    with pytest.raises(TypeError):
        r2_score(t)
    with pytest.raises(TypeError):
        r2_score(t, p, p)
    with pytest.raises(TypeError):
        r2_score(t, y=p)


class Tagged(np.ndarray):
    pass


WANT = "{}: expected a 1-dimensional float64 numpy.ndarray, got "
CONVERT = " (convert with .astype(numpy.float64))"


@pytest.mark.parametrize("fn", PAIR_FUNCTIONS, ids=lambda f: f.__name__)
@pytest.mark.parametrize(
    "bad, text",
    [
        ([1.0, 2.0], "'list' object is not an instance of 'ndarray'"),
        (None, "'None' is not an instance of 'ndarray'"),
        # arrays: what was expected and what came, never converted
        (np.array([1, 2], dtype=np.int64), WANT + "a 1-dimensional int64 ndarray" + CONVERT),
        (np.array([1, 2], dtype=np.float32), WANT + "a 1-dimensional float32 ndarray" + CONVERT),
        (np.array([True, False]), WANT + "a 1-dimensional bool ndarray" + CONVERT),
        (np.ones((2, 1)), WANT + "a 2-dimensional float64 ndarray"),
        (np.ones((2, 1), dtype=np.int32), WANT + "a 2-dimensional int32 ndarray" + CONVERT),
        (np.array(1.0), WANT + "a 0-dimensional float64 ndarray"),
        (np.ones((1,) * 8), WANT + "an 8-dimensional float64 ndarray"),
        (np.arange(2).view(Tagged), WANT + "a 1-dimensional int64 Tagged" + CONVERT),
        (np.array([1, 2], dtype=">f8"),
         WANT + "a 1-dimensional >f8 ndarray (not in native byte order; convert with .astype(numpy.float64))"),
        # no hint where astype would drop part of the value or cannot read it
        (np.array([1 + 2j]), WANT + "a 1-dimensional complex128 ndarray"),
        (np.array(["a"]), WANT + "a 1-dimensional <U1 ndarray"),
    ],
    ids=["list", "none", "int64", "float32", "bool", "2d", "2d-int32", "0d", "8d", "subclass", "swapped", "complex",
         "str"],
)
def test_arrays_only_float64_vectors(fn, bad, text):
    good = a(1, 0)
    with pytest.raises(TypeError) as info:
        fn(bad, good)
    assert str(info.value) == text.format("y_true")
    assert info.value.__notes__ == ["while processing 'y_true'"]
    with pytest.raises(TypeError) as info:
        fn(good, bad)
    assert str(info.value) == text.format("y_pred")
    assert info.value.__notes__ == ["while processing 'y_pred'"]


def test_adjusted_must_be_bool():
    t = a(1, 0)
    with pytest.raises(TypeError) as info:
        balanced_accuracy_score(t, t, 1)
    assert info.value.__notes__ == ["while processing 'adjusted'"]
    # The arrays are converted first.
    with pytest.raises(TypeError) as info:
        balanced_accuracy_score([1.0], t, 1)
    assert info.value.__notes__ == ["while processing 'y_true'"]
    assert balanced_accuracy_score(t, t, np.True_) == 1.0


@pytest.mark.parametrize("fn", PAIR_FUNCTIONS, ids=lambda f: f.__name__)
def test_engine_errors_are_runtime_errors(fn):
    with pytest.raises(RuntimeError) as info:
        fn(a(1, 0, 1, 1), a(1, 0, 1))
    assert str(info.value) == "dimension mismatch: expected y_true has 4 elements, got y_pred has 3 elements"
    with pytest.raises(RuntimeError) as info:
        fn(a(), a())
    assert str(info.value) == "invalid input: y_true is empty"


def test_squared_log_error_refusals():
    with pytest.raises(RuntimeError, match="^invalid input: mean_squared_log_error requires non-negative y_pred values$"):
        mean_squared_log_error(a(1, -1), a(-1, 1))
    with pytest.raises(RuntimeError, match="^invalid input: mean_squared_log_error requires non-negative y_true values$"):
        mean_squared_log_error(a(-1), a(-1))


class Tagged(np.ndarray):
    pass


@pytest.mark.parametrize("fn", PAIR_FUNCTIONS, ids=lambda f: f.__name__)
def test_views_are_read_in_place(fn):
    rng = np.random.default_rng(7)
    base_t = rng.integers(0, 3, 41).astype(np.float64)
    base_p = rng.integers(0, 3, 41).astype(np.float64)
    expected = fn(base_t[::-1].copy(), base_p[::-1].copy())
    assert fn(base_t[::-1], base_p[::-1]) == expected
    assert fn(base_t[1::3], base_p[::-3][::-1]) == fn(base_t[1::3].copy(), base_p[::-3][::-1].copy())
    # A column of a Fortran-ordered matrix and a subclass instance.
    matrix = np.asfortranarray(np.stack([base_t, base_p], axis=1))
    assert fn(matrix[:, 0], matrix[:, 1].view(Tagged)) == fn(base_t, base_p)
    # Strides that are not whole elements (a record field) are copied once.
    record = np.zeros(41, dtype=[("t", "f8"), ("flag", "i1")])
    record["t"] = base_t
    assert fn(record["t"], base_p) == fn(base_t, base_p)
    before = base_t.copy()
    fn(base_t, base_p)
    assert np.array_equal(base_t, before)


def test_read_only_arrays_and_concurrent_threads():
    import threading

    t = np.linspace(0, 1, 200_001)
    p = t[::-1].copy()
    t.flags.writeable = False
    expected = r2_score(t, p)
    results = []

    def work():
        for _ in range(5):
            results.append(r2_score(t, p))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert results == [expected] * 20


def test_against_sklearn():
    rng = np.random.default_rng(42)
    n = 300
    yt = rng.normal(size=n) * 3 + 1
    yp = yt + rng.normal(size=n)
    pos_t = np.abs(yt)
    pos_p = np.abs(yp)
    ct = rng.integers(0, 4, n).astype(np.float64)
    cp = np.where(rng.random(n) < 0.6, ct, rng.integers(0, 4, n)).astype(np.float64)
    bt = rng.integers(0, 2, n).astype(np.float64)
    bp = np.where(rng.random(n) < 0.7, bt, 1 - bt)
    peer = peer_eval(
        {
            "median": "metrics.median_absolute_error(yt, yp)",
            "ev": "metrics.explained_variance_score(yt, yp)",
            "r2": "metrics.r2_score(yt, yp)",
            "msle": "metrics.mean_squared_log_error(pos_t, pos_p)",
            "mcc": "metrics.matthews_corrcoef(ct, cp)",
            "kappa": "metrics.cohen_kappa_score(ct, cp)",
            "jaccard": "metrics.jaccard_score(bt, bp)",
            "balanced": "metrics.balanced_accuracy_score(ct, cp)",
            "balanced_adj": "metrics.balanced_accuracy_score(ct, cp, adjusted=True)",
        },
        yt=yt, yp=yp, pos_t=pos_t, pos_p=pos_p, ct=ct, cp=cp, bt=bt, bp=bp,
    )
    ours = {
        "median": median_absolute_error(yt, yp),
        "ev": explained_variance_score(yt, yp),
        "r2": r2_score(yt, yp),
        "msle": mean_squared_log_error(pos_t, pos_p),
        "mcc": matthews_corrcoef(ct, cp),
        "kappa": cohen_kappa_score(ct, cp),
        "jaccard": jaccard_score(bt, bp),
        "balanced": balanced_accuracy_score(ct, cp),
        "balanced_adj": balanced_accuracy_score(ct, cp, adjusted=True),
    }
    for name, value in ours.items():
        assert value == pytest.approx(peer[name], rel=1e-12, abs=1e-15), name
