"""The preprocessing classes of rudivir.ml and train_test_split: worked values,
constructor words, not-fitted and dimension errors, the fitted slot kept by a
failed fit, reprs and parameters, threads and the pool's thread count."""

import inspect
import math
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

from rudivir import ml

NAN = float("nan")


def col(*values):
    return np.array(values, dtype=np.float64).reshape(-1, 1)


def fitted(cls, x, *args, **kwargs):
    obj = cls(*args, **kwargs)
    obj.fit(x)
    return obj


# ---- train_test_split ------------------------------------------------------------


@pytest.mark.parametrize(
    "n, kwargs, train, test",
    [
        (10, {}, 8, 2),
        (10, {"test_size": 0.01}, 9, 1),
        (2, {"test_size": 0.9}, 1, 1),
    ],
)
def test_split_sizes(n, kwargs, train, test):
    x = np.arange(2.0 * n).reshape(n, 2)
    parts = ml.train_test_split(x, np.arange(float(n)), random_state=3, **kwargs)
    assert isinstance(parts, tuple) and len(parts) == 4
    x_train, x_test, y_train, y_test = parts
    assert (x_train.shape, x_test.shape, y_train.shape, y_test.shape) == ((train, 2), (test, 2), (train,), (test,))
    # Rows and labels travel together, and every row lands in exactly one part.
    np.testing.assert_array_equal(x_train[:, 0], 2 * y_train)
    np.testing.assert_array_equal(x_test[:, 0], 2 * y_test)
    assert sorted(np.concatenate([y_train, y_test])) == list(range(n))


def test_split_order_and_seeds():
    x = np.arange(20.0).reshape(10, 2)
    y = np.arange(10.0)
    x_train, x_test, y_train, y_test = ml.train_test_split(x, y, shuffle=False, random_state=5)
    np.testing.assert_array_equal(x_train, x[:8])
    np.testing.assert_array_equal(x_test, x[8:])
    np.testing.assert_array_equal(y_test, [8.0, 9.0])
    first = ml.train_test_split(x, y, random_state=7)
    again = ml.train_test_split(x=x, y=y, test_size=0.2, random_state=7, shuffle=True)
    for a, b in zip(first, again):
        np.testing.assert_array_equal(a, b)
    # Results are new arrays: writing one leaves the input alone.
    first[0][:] = -1.0
    assert x.min() == 0.0


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"test_size": 1.0}, RuntimeError, "invalid parameter `test_size`: must be in (0, 1), got 1"),
        ({"test_size": 0}, RuntimeError, "invalid parameter `test_size`: must be in (0, 1), got 0"),
        ({"test_size": NAN}, RuntimeError, "invalid parameter `test_size`: must be in (0, 1), got NaN"),
        ({"random_state": -1}, OverflowError, None),
        ({"random_state": 2**64}, OverflowError, None),
        ({"random_state": 1.5}, TypeError, None),
        ({"shuffle": 1}, TypeError, None),
        ({"test_size": "0.2"}, TypeError, None),
    ],
)
def test_split_refusals(kwargs, exc, text):
    with pytest.raises(exc) as info:
        ml.train_test_split(np.zeros((10, 2)), np.zeros(10), **kwargs)
    if text is not None:
        assert str(info.value) == text


def test_split_refuses_bad_arrays():
    with pytest.raises(RuntimeError, match="^dimension mismatch: expected 10 samples in X, got 9 samples in y$"):
        ml.train_test_split(np.zeros((10, 2)), np.zeros(9))
    with pytest.raises(RuntimeError, match="^invalid input: X has 0 samples$"):
        ml.train_test_split(np.zeros((0, 2)), np.zeros(0))
    with pytest.raises(TypeError):
        ml.train_test_split([[1.0]], np.zeros(1))
    with pytest.raises(TypeError):
        ml.train_test_split(np.zeros((2, 2)), np.zeros((2, 1)))
    with pytest.raises(TypeError):
        ml.train_test_split(np.zeros((2, 2), dtype=np.int64), np.zeros(2))


# ---- scalers ---------------------------------------------------------------------


def test_standard_scaler_worked_values_and_properties():
    s = ml.StandardScaler()
    assert s.fit(col(1, 3)) is None
    np.testing.assert_array_equal(s.mean_, [2.0])
    np.testing.assert_array_equal(s.scale_, [1.0])
    np.testing.assert_array_equal(s.transform(col(1, 3)), [[-1.0], [1.0]])
    np.testing.assert_array_equal(ml.StandardScaler().fit_transform(col(1, 3)), [[-1.0], [1.0]])
    # The statistics are kept whatever the flags say; a constant column scales by 1.
    quiet = fitted(ml.StandardScaler, np.array([[1.0, 5.0], [3.0, 5.0]]), with_mean=False)
    np.testing.assert_array_equal(quiet.mean_, [2.0, 5.0])
    np.testing.assert_array_equal(quiet.scale_, [1.0, 1.0])
    np.testing.assert_array_equal(quiet.transform(np.array([[1.0, 5.0]])), [[1.0, 5.0]])
    assert s.get_params() == {"with_mean": True, "with_std": True}
    assert ml.StandardScaler(with_std=False).get_params() == {"with_mean": True, "with_std": False}


@pytest.mark.parametrize(
    "cls, x, given, expected",
    [
        (ml.RobustScaler, col(1, 2, 3, 4), col(2.5, 4), [[0.0], [1.5 / 1.5]]),
        (ml.MinMaxScaler, col(0, 5, 10), col(20), [[2.0]]),
        (ml.MaxAbsScaler, col(-4, 2), col(1, -8), [[0.25], [-2.0]]),
        (ml.Normalizer, col(1), np.array([[3.0, -4.0]]), [[0.6, -0.8]]),
    ],
)
def test_scaler_worked_values(cls, x, given, expected):
    s = fitted(cls, x)
    np.testing.assert_allclose(s.transform(given), expected, rtol=0, atol=1e-15)
    np.testing.assert_allclose(cls().fit_transform(x), fitted(cls, x).transform(x), rtol=0, atol=0)


def test_robust_scaler_center_and_scale():
    # median 2.5, interquartile range 3.25 - 1.75 = 1.5
    s = fitted(ml.RobustScaler, col(1, 2, 3, 4))
    np.testing.assert_array_equal(s.transform(col(2.5, 4.0)), [[0.0], [1.0]])
    inverted = fitted(ml.RobustScaler, col(1, 2, 3, 4), quantile_range_low=75.0, quantile_range_high=25.0)
    np.testing.assert_array_equal(inverted.transform(col(4.0)), [[-1.0]])
    zeros = fitted(ml.RobustScaler, col(0, 0, 0))
    np.testing.assert_array_equal(zeros.transform(col(0, 2)), [[0.0], [2.0]])


def test_min_max_ranges():
    flipped = fitted(ml.MinMaxScaler, col(0, 5, 10), 1.0, 0.0)
    np.testing.assert_array_equal(flipped.transform(col(0, 10)), [[1.0], [0.0]])
    constant = fitted(ml.MinMaxScaler, col(3, 3), feature_range_min=-2.0)
    np.testing.assert_array_equal(constant.transform(col(3)), [[-2.0]])
    assert ml.MinMaxScaler(-1, 1).get_params() == {"feature_range_max": 1.0, "feature_range_min": -1.0}
    params = ml.MinMaxScaler(-1, 1).get_params()
    assert all(type(v) is float for v in params.values())


def test_robust_scaler_params_in_byte_order():
    params = ml.RobustScaler().get_params()
    assert list(params) == ["quantile_range_high", "quantile_range_low", "with_centering", "with_scaling"]
    assert list(params.values()) == [75.0, 25.0, True, True]


@pytest.mark.parametrize(
    "norm, expected", [("max", [0.75, -1.0]), ("l1", [3 / 7, -4 / 7]), ("l2", [0.6, -0.8])]
)
def test_normalizer_norms(norm, expected):
    n = fitted(ml.Normalizer, np.zeros((1, 1)), norm=norm)
    out = n.transform(np.array([[3.0, -4.0], [0.0, 0.0], [NAN, 1.0]]))
    np.testing.assert_allclose(out[0], expected, rtol=1e-15)
    np.testing.assert_array_equal(out[1], [0.0, 0.0])  # zero norm: unchanged
    assert math.isnan(out[2][0]) and out[2][1] == 1.0  # NaN norm: unchanged


# ---- constructor words -----------------------------------------------------------


@pytest.mark.parametrize(
    "cls, kwargs, text",
    [
        (ml.Normalizer, {"norm": "L2"}, "Unknown norm: 'L2'. Use 'l1', 'l2', or 'max'."),
        (ml.PowerTransformer, {"method": "Box-Cox"}, "Unknown method: 'Box-Cox'. Use 'yeo-johnson' or 'box-cox'."),
        (
            ml.QuantileTransformer,
            {"output_distribution": "gaussian"},
            "Unknown output_distribution: 'gaussian'. Use 'uniform' or 'normal'.",
        ),
        (
            ml.SimpleImputer,
            {"strategy": "Mean"},
            "Unknown strategy: 'Mean'. Use 'mean', 'median', 'most_frequent', or 'constant'.",
        ),
    ],
)
def test_unknown_words(cls, kwargs, text):
    with pytest.raises(ValueError) as info:
        cls(**kwargs)
    assert str(info.value) == text


@pytest.mark.parametrize(
    "make",
    [
        lambda: ml.StandardScaler(with_mean=1),
        lambda: ml.Normalizer(norm=2),
        lambda: ml.PolynomialFeatures(degree=-1),
        lambda: ml.PolynomialFeatures(degree=2.0),
        lambda: ml.KNNImputer(n_neighbors=-1),
        lambda: ml.OneHotEncoder(1),
        lambda: ml.LabelEncoder(sparse=True),
        lambda: ml.MaxAbsScaler(0),
    ],
)
def test_bad_constructor_arguments(make):
    with pytest.raises((TypeError, OverflowError)):
        make()


# ---- not fitted, dimension checks, failed fits -----------------------------------

ALL_X_CLASSES = [
    ml.StandardScaler, ml.MinMaxScaler, ml.RobustScaler, ml.MaxAbsScaler, ml.Normalizer,
    ml.OneHotEncoder, ml.OrdinalEncoder, ml.SimpleImputer, ml.KNNImputer, ml.IterativeImputer,
    ml.Binarizer, ml.PolynomialFeatures, ml.PowerTransformer, ml.QuantileTransformer,
]  # fmt: skip


@pytest.mark.parametrize("cls", ALL_X_CLASSES + [ml.LabelEncoder, ml.LabelBinarizer])
def test_not_fitted_and_repr(cls):
    obj = cls()
    name = cls.__name__
    arg = np.zeros(2) if cls in (ml.LabelEncoder, ml.LabelBinarizer) else np.zeros((2, 2))
    with pytest.raises(RuntimeError) as info:
        obj.transform(arg)
    assert str(info.value) == f"{name} is not fitted yet -- call fit() first"
    assert repr(obj).startswith(name + "(") and repr(obj).endswith("unfitted)")
    assert cls.__module__ == "rudivir.ml"
    assert cls.__doc__.startswith(name + ":")


@pytest.mark.parametrize(
    "target, signature, summary",
    [
        (ml.Normalizer, '(norm="l2")', "Normalizer: normalizes samples individually to unit norm."),
        (ml.PowerTransformer, '(method="yeo-johnson", standardize=True)',
         "PowerTransformer: makes data more Gaussian-like."),
        (ml.QuantileTransformer, '(n_quantiles=1000, output_distribution="uniform")',
         "QuantileTransformer: transforms features to follow a uniform or normal distribution."),
        (ml.SimpleImputer, '(strategy="mean", fill_value=0.0)',
         "SimpleImputer: replaces missing values using a strategy."),
        (ml.train_test_split, "(x, y, test_size=0.2, random_state=None, shuffle=True)",
         "Split arrays into random train and test subsets."),
    ],
)  # fmt: skip
def test_signatures_quote_words_in_double_quotes(target, signature, summary):
    assert target.__text_signature__ == signature
    assert target.__doc__.splitlines()[0] == summary
    # inspect reads the words back as str defaults
    words = [p.default for p in inspect.signature(target).parameters.values() if isinstance(p.default, str)]
    assert words == [w for w in ("l2", "yeo-johnson", "uniform", "mean") if f'"{w}"' in signature]


def test_reprs():
    assert repr(ml.Binarizer()) == "Binarizer(threshold=0, unfitted)"
    assert repr(fitted(ml.Binarizer, np.zeros((1, 1)), 2.5)) == "Binarizer(threshold=2.5, fitted)"
    assert repr(ml.Binarizer(1e-7)) == "Binarizer(threshold=0.0000001, unfitted)"
    assert repr(ml.PolynomialFeatures()) == "PolynomialFeatures(degree=2, unfitted)"
    assert repr(ml.QuantileTransformer()) == "QuantileTransformer(n_quantiles=1000, unfitted)"
    assert repr(ml.PowerTransformer(standardize=False)) == "PowerTransformer(unfitted)"
    assert repr(ml.KNNImputer()) == "KNNImputer(n_neighbors=5, unfitted)"
    assert repr(ml.RobustScaler(with_scaling=False)) == "RobustScaler(unfitted)"
    assert repr(fitted(ml.MaxAbsScaler, col(1))) == "MaxAbsScaler(fitted)"
    with pytest.raises(RuntimeError, match="^StandardScaler is not fitted yet$"):
        ml.StandardScaler().mean_
    with pytest.raises(RuntimeError, match="^StandardScaler is not fitted yet$"):
        ml.StandardScaler().scale_


@pytest.mark.parametrize(
    "cls",
    [ml.StandardScaler, ml.MinMaxScaler, ml.RobustScaler, ml.MaxAbsScaler, ml.PolynomialFeatures,
     ml.PowerTransformer, ml.QuantileTransformer, ml.OneHotEncoder, ml.OrdinalEncoder, ml.SimpleImputer,
     ml.KNNImputer],
)  # fmt: skip
def test_dimension_mismatch(cls):
    obj = fitted(cls, np.arange(12.0).reshape(4, 3) + 1.0, **({"n_neighbors": 2} if cls is ml.KNNImputer else {}))
    with pytest.raises(RuntimeError) as info:
        obj.transform(np.ones((2, 2)))
    assert str(info.value) == "dimension mismatch: expected 3 features, got 2 features"


def test_iterative_imputer_dimension_mismatch():
    obj = fitted(ml.IterativeImputer, np.arange(16.0).reshape(4, 4))
    with pytest.raises(RuntimeError, match="^dimension mismatch: expected 4 features, got 3 features$"):
        obj.transform(np.ones((2, 3)))


# A first fit on good data, then a fit on bad data: the error is raised and the
# first model still answers.
BAD_REFITS = [
    (ml.StandardScaler, {}, "input contains NaN"),
    (ml.MinMaxScaler, {}, "input contains NaN"),
    (ml.RobustScaler, {}, "input contains NaN"),
    (ml.MaxAbsScaler, {}, "input contains NaN"),
    (ml.PowerTransformer, {}, "input contains NaN"),
    (ml.QuantileTransformer, {}, "input contains NaN"),
    (ml.OneHotEncoder, {}, "OneHotEncoder does not support NaN or Inf values"),
]


@pytest.mark.parametrize("cls, kwargs, text", BAD_REFITS)
def test_failed_fit_keeps_the_first(cls, kwargs, text):
    good = np.array([[1.0, 2.0], [3.0, 5.0], [2.0, 9.0]])
    obj = fitted(cls, good, **kwargs)
    before = obj.transform(good)
    bad = good.copy()
    bad[1, 1] = NAN
    with pytest.raises(RuntimeError) as info:
        obj.fit(bad)
    assert text in str(info.value)
    for wrong in ([[1.0, 2.0]], np.zeros(2), good.astype(np.float32)):
        with pytest.raises(TypeError):
            obj.fit(wrong)
    np.testing.assert_array_equal(obj.transform(good), before)
    if hasattr(obj, "fit_transform"):
        with pytest.raises(RuntimeError):
            obj.fit_transform(bad)
        np.testing.assert_array_equal(obj.transform(good), before)


def test_zero_row_fits():
    for cls in (ml.StandardScaler, ml.MinMaxScaler, ml.PowerTransformer):
        with pytest.raises(RuntimeError, match="^invalid input: X has 0 samples$"):
            cls().fit(np.zeros((0, 2)))
    # MaxAbs and Robust keep their finite rule.
    np.testing.assert_array_equal(fitted(ml.MaxAbsScaler, np.zeros((0, 1))).transform(col(3)), [[3.0]])
    np.testing.assert_array_equal(fitted(ml.RobustScaler, np.zeros((0, 1))).transform(col(3)), [[3.0]])


def test_layouts_are_read_in_place():
    x = np.asfortranarray(np.array([[1.0, 10.0], [3.0, 30.0], [5.0, 50.0]]))
    strided = np.array([[1.0, 0.0, 10.0], [3.0, 0.0, 30.0], [5.0, 0.0, 50.0]])[:, ::2]
    reversed_rows = np.array([[5.0, 50.0], [3.0, 30.0], [1.0, 10.0]])[::-1]
    want = fitted(ml.StandardScaler, np.ascontiguousarray(x)).transform(x)
    for layout in (x, strided, reversed_rows):
        np.testing.assert_array_equal(fitted(ml.StandardScaler, layout).transform(layout), want)


# ---- feature transforms ----------------------------------------------------------


def test_polynomial_features():
    p = fitted(ml.PolynomialFeatures, np.array([[2.0, 3.0]]), 2)
    np.testing.assert_array_equal(p.transform(np.array([[2.0, 3.0]])), [[1, 2, 6, 4, 3, 9]])
    no_bias = fitted(ml.PolynomialFeatures, np.zeros((1, 2)), include_bias=False)
    np.testing.assert_array_equal(no_bias.transform(np.array([[2.0, 3.0]])), [[2, 6, 4, 3, 9]])
    linear = fitted(ml.PolynomialFeatures, np.zeros((1, 2)), 1)
    np.testing.assert_array_equal(linear.transform(np.array([[2.0, 3.0]])), [[1, 2, 3]])
    pairs = fitted(ml.PolynomialFeatures, np.zeros((1, 3)), 2, interaction_only=True)
    np.testing.assert_array_equal(pairs.transform(np.array([[2.0, 3.0, 5.0]])), [[1, 2, 6, 10, 3, 15, 5]])
    zero = ml.PolynomialFeatures(0)
    with pytest.raises(RuntimeError, match="^invalid parameter `degree`: must be >= 1$"):
        zero.fit(np.zeros((1, 2)))
    with pytest.raises(RuntimeError) as info:
        ml.PolynomialFeatures(20).fit(np.zeros((1, 50)))
    assert str(info.value).startswith("invalid parameter `degree`: expands 50 features to ")
    assert str(info.value).endswith(" output columns (limit 1048576)")


def test_polynomial_output_too_large_is_a_memory_error():
    p = fitted(ml.PolynomialFeatures, np.zeros((1, 1000)), 2)  # 501501 columns
    huge_rows = np.lib.stride_tricks.as_strided(np.zeros(1000), shape=(2**45, 1000), strides=(0, 8))
    with pytest.raises(MemoryError):
        p.transform(huge_rows)


def test_binarizer():
    b = fitted(ml.Binarizer, np.zeros((3, 7)), 0.5)
    np.testing.assert_array_equal(b.transform(np.array([[0.5, 0.6, NAN, -1.0]])), [[0, 1, 0, 0]])


def test_power_transformer():
    with pytest.raises(RuntimeError, match="^invalid input: Box-Cox requires strictly positive values$"):
        ml.PowerTransformer(method="box-cox").fit(col(0, 1, 2))
    x = np.array([[0.0, -3.0], [0.0, 1.0], [0.0, 2.5], [0.0, 7.0]])
    yj = fitted(ml.PowerTransformer, x)
    out = yj.transform(x)
    np.testing.assert_array_equal(out[:, 0], 0.0)  # a column of zeros stays zero
    assert abs(out[:, 1].mean()) < 1e-12 and abs(out[:, 1].std() - 1.0) < 1e-12
    # Without standardize the output is the bare transform: positive stays positive.
    bare = fitted(ml.PowerTransformer, col(-1.0, 1.0, 2.0), standardize=False).transform(col(-1.0, 0.0, 2.0))
    assert bare[0, 0] < 0.0 and bare[1, 0] == 0.0 and bare[2, 0] > 0.0


def test_quantile_transformer():
    x = col(1, 2, 3, 4, 5)
    q = fitted(ml.QuantileTransformer, x)
    np.testing.assert_allclose(q.transform(col(0, 1, 3, 5, 9)), [[0.0], [0.0], [0.5], [1.0], [1.0]], atol=1e-15)
    empty_u = fitted(ml.QuantileTransformer, x, n_quantiles=0)
    empty_n = fitted(ml.QuantileTransformer, x, n_quantiles=0, output_distribution="normal")
    np.testing.assert_array_equal(empty_u.transform(col(7)), [[0.5]])
    np.testing.assert_array_equal(empty_n.transform(col(7)), [[0.0]])
    normal = fitted(ml.QuantileTransformer, x, output_distribution="normal")
    out = normal.transform(col(3, 5))
    assert abs(out[0, 0]) < 1e-9 and 5.0 < out[1, 0] < 5.3


# ---- encoders --------------------------------------------------------------------


def test_ordinal_encoder():
    e = fitted(ml.OrdinalEncoder, col(3, 1, 3, 2))
    np.testing.assert_array_equal(e.transform(col(3, 1, 3, 2)), [[2], [0], [2], [1]])
    np.testing.assert_array_equal(e.transform(col(1.9)), [[0]])
    with pytest.raises(RuntimeError, match="^invalid input: unknown category 0 in feature 0$"):
        e.transform(col(0.5))
    np.testing.assert_array_equal(e.transform(col(3)), [[2]])  # the failure changed nothing
    nan = fitted(ml.OrdinalEncoder, col(NAN, 4))
    np.testing.assert_array_equal(nan.transform(col(0, NAN, 4)), [[0], [0], [1]])


def test_one_hot_encoder():
    e = fitted(ml.OneHotEncoder, np.array([[0.0, 5.0], [1.0, 7.0], [0.0, 9.0]]))
    np.testing.assert_array_equal(e.transform(np.array([[1.0, 7.0]])), [[0, 1, 0, 1, 0]])
    with pytest.raises(RuntimeError, match="^invalid input: OneHotEncoder does not support NaN or Inf values$"):
        ml.OneHotEncoder().fit(col(1, NAN))
    # transform refuses what the fit refuses, naming the row.
    for bad in (NAN, np.inf):
        with pytest.raises(RuntimeError,
                           match=r"^invalid input: OneHotEncoder does not support NaN or Inf values \(row 1\)$"):
            e.transform(np.array([[1.0, 7.0], [bad, 9.0]]))
    with pytest.raises(RuntimeError, match="^invalid input: unknown category 8 in feature 1$"):
        e.transform(np.array([[1.0, 8.0]]))
    empty = fitted(ml.OneHotEncoder, np.zeros((0, 1)))
    assert empty.transform(np.zeros((0, 1))).shape == (0, 0)


def test_one_hot_codes_are_whole_rows_and_too_large_a_result_is_a_memory_error():
    rng = np.random.default_rng(3)
    x = rng.integers(-3, 5, size=(9000, 4)).astype(np.float64)
    e = fitted(ml.OneHotEncoder, x)
    for _ in range(3):  # fresh result arrays may reuse freed memory holding other values
        np.full((9000, 32), 7.0)
        codes = e.transform(x)
        assert codes.shape == (9000, 32)
        np.testing.assert_array_equal(codes.sum(axis=1), 4.0)
        np.testing.assert_array_equal(np.unique(codes), [0.0, 1.0])
        np.testing.assert_array_equal(codes[np.arange(9000), (x[:, 2] + 3).astype(int) + 16], 1.0)
    wide = fitted(ml.OneHotEncoder, np.arange(1000.0).reshape(-1, 1))
    huge_rows = np.lib.stride_tricks.as_strided(np.zeros(1), shape=(2**55, 1), strides=(0, 8))
    with pytest.raises(MemoryError):
        wide.transform(huge_rows)


def test_label_encoder():
    e = ml.LabelEncoder()
    e.fit(np.array([10.0, 20.0, 10.0]))
    np.testing.assert_array_equal(e.transform(np.array([20.0])), [1.0])
    np.testing.assert_array_equal(e.inverse_transform(np.array([1.0, 0.0])), [20.0, 10.0])
    np.testing.assert_array_equal(e.inverse_transform(np.array([-1.0])), [10.0])
    with pytest.raises(RuntimeError, match="^invalid input: encoded value 2 out of range — only 2 classes known$"):
        e.inverse_transform(np.array([2.0]))
    with pytest.raises(RuntimeError, match="^invalid input: unknown label 30 — was not seen during fit$"):
        e.transform(np.array([30.0]))
    with pytest.raises(RuntimeError, match="^invalid input: y has 0 samples$"):
        e.fit(np.zeros(0))
    np.testing.assert_array_equal(e.transform(np.array([10.0])), [0.0])  # still the first fit
    with pytest.raises(TypeError):
        e.fit(np.zeros((2, 1)))
    with pytest.raises(RuntimeError, match="^LabelEncoder is not fitted yet -- call fit\\(\\) first$"):
        ml.LabelEncoder().inverse_transform(np.zeros(1))


def test_label_binarizer():
    b = ml.LabelBinarizer()
    b.fit(np.array([0.0, 1.0]))
    np.testing.assert_array_equal(b.transform(np.array([1.0, 0.0, 1.0])), [[1], [0], [1]])
    b.fit(np.array([4.0]))
    np.testing.assert_array_equal(b.transform(np.array([4.0, 4.0])), [[1], [1]])
    b.fit(np.array([1.0, 2.0, 3.0]))
    np.testing.assert_array_equal(b.transform(np.array([3.0, 1.0])), [[0, 0, 1], [1, 0, 0]])
    with pytest.raises(RuntimeError, match="^invalid input: y has 0 samples$"):
        b.fit(np.zeros(0))


# ---- imputers --------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, x, filled",
    [
        ({}, col(1, NAN, 3), 2.0),
        ({"strategy": "median"}, col(1, NAN, 3, 10), 3.0),
        ({"strategy": "most_frequent"}, col(2, NAN, 1, 2, 1), 1.0),
        ({"strategy": "constant", "fill_value": 7.5}, col(NAN, NAN), 7.5),
    ],
)
def test_simple_imputer(kwargs, x, filled):
    imp = fitted(ml.SimpleImputer, x, **kwargs)
    out = imp.transform(x)
    assert (out[np.isnan(x)] == filled).all()
    np.testing.assert_array_equal(out[~np.isnan(x)], x[~np.isnan(x)])


def test_simple_imputer_all_missing():
    with pytest.raises(RuntimeError, match="^invalid input: all values in feature 1 are missing$"):
        ml.SimpleImputer().fit(np.array([[1.0, NAN], [2.0, NAN]]))
    whole = np.array([[1.0, 2.0], [3.0, 4.0]])
    np.testing.assert_array_equal(fitted(ml.SimpleImputer, whole).transform(whole), whole)


def test_knn_imputer():
    train = np.array([[0.0, 0.0], [1.0, 1.0], [2.0, NAN]])
    imp = fitted(ml.KNNImputer, train, 2)
    np.testing.assert_array_equal(imp.transform(np.array([[1.9, NAN]])), [[1.9, 1.0]])
    # No shared coordinate with any training row: the NaN stays.
    out = imp.transform(np.array([[NAN, NAN]]))
    assert np.isnan(out).all()
    with pytest.raises(RuntimeError, match="^invalid parameter `n_neighbors`: must be >= 1$"):
        ml.KNNImputer(0).fit(train)
    with pytest.raises(RuntimeError, match=r"^invalid parameter `n_neighbors`: must be <= n_samples \(3\), got 5$"):
        ml.KNNImputer(5).fit(train)


def test_iterative_imputer():
    x = np.array([[1.0, 2.0], [2.0, 4.0], [3.0, 6.0], [4.0, NAN]])
    imp = fitted(ml.IterativeImputer, x, max_iter=2, tol=0.0)
    out = imp.transform(x)
    assert abs(out[3, 1] - 8.0) < 1e-6
    np.testing.assert_array_equal(out[:3], x[:3])
    means = fitted(ml.IterativeImputer, x, max_iter=0).transform(x)
    assert means[3, 1] == 4.0
    whole = np.arange(6.0).reshape(3, 2)
    np.testing.assert_array_equal(fitted(ml.IterativeImputer, whole).transform(whole), whole)
    with pytest.raises(RuntimeError, match="^invalid input: all values in feature 1 are missing$"):
        ml.IterativeImputer().fit(np.array([[1.0, NAN], [2.0, NAN]]))
    with pytest.raises(RuntimeError, match="^invalid input: all values in feature 0 are missing$"):
        ml.IterativeImputer().fit(np.zeros((0, 2)))
    with pytest.raises(RuntimeError, match="^invalid input: input contains Inf — scale or clip extreme values$"):
        ml.IterativeImputer().fit(np.array([[1.0, NAN], [math.inf, 2.0], [3.0, 4.0]]))


# ---- threads ---------------------------------------------------------------------


@pytest.mark.parametrize("cls", [ml.StandardScaler, ml.QuantileTransformer, ml.KNNImputer, ml.PowerTransformer])
def test_threads_transforming_while_one_refits(cls):
    rng = np.random.default_rng(4)
    x = rng.normal(size=(400, 6))
    x[::7, 2] = NAN if cls is ml.KNNImputer else x[::7, 2]
    obj = fitted(cls, x)
    want = obj.transform(x)
    errors = []

    def work(k):
        try:
            for i in range(10):
                if k == 0:
                    obj.fit(x)  # the same data: every snapshot transforms alike
                else:
                    np.testing.assert_array_equal(obj.transform(x), want)
        except Exception as e:  # noqa: BLE001
            errors.append(repr(e))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


_POOL_SCRIPT = r"""
import sys, numpy as np
from rudivir import ml
rng = np.random.default_rng(11)
x = rng.lognormal(size=(3000, 12))
holes = x.copy(); holes[rng.random(holes.shape) < 0.1] = np.nan
outs = []
for cls, data, kw in [(ml.RobustScaler, x, {}), (ml.PowerTransformer, x, {}),
                      (ml.PowerTransformer, x, {"method": "box-cox"}), (ml.QuantileTransformer, x, {}),
                      (ml.Normalizer, x, {}), (ml.KNNImputer, holes, {}), (ml.IterativeImputer, holes, {}),
                      (ml.SimpleImputer, holes, {"strategy": "median"})]:
    o = cls(**kw); o.fit(data); outs.append(o.transform(data))
np.save(sys.argv[1], np.concatenate([o.ravel() for o in outs]))
"""


def test_results_do_not_depend_on_the_pool_size(tmp_path):
    results = []
    for threads in ("1", "8"):
        out = tmp_path / f"out{threads}.npy"
        env = dict(os.environ, RUDIVIR_ML_THREADS=threads)
        subprocess.run([sys.executable, "-c", _POOL_SCRIPT, str(out)], env=env, check=True)
        results.append(np.load(out))
    assert results[0].tobytes() == results[1].tobytes()
