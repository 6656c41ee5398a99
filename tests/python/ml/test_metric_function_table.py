"""The metric functions of rudivir.ml over two float64 vectors: worked values,
the input checks, text signatures and the agreement with scikit-learn."""

import inspect
import math

import numpy as np
import pytest

import rudivir.ml as ml

from oracle import peer_eval


def a(*values):
    return np.array(values, dtype=np.float64)


# name, second argument, first docstring line after the signature, checks the targets
FUNCTIONS = [
    ("accuracy_score", "y_pred", "Accuracy: fraction of correct predictions.", True),
    ("precision_score", "y_pred", "Precision: tp / (tp + fp).", False),
    ("recall_score", "y_pred", "Recall: tp / (tp + fn).", False),
    ("f1_score", "y_pred", "F1 score: harmonic mean of precision and recall.", False),
    ("r2_score", "y_pred", "R^2 (coefficient of determination) score.", True),
    ("mean_squared_error", "y_pred", "Mean squared error.", True),
    ("mean_absolute_error", "y_pred", "Mean absolute error.", True),
    ("root_mean_squared_error", "y_pred", "Root mean squared error (RMSE).", True),
    ("median_absolute_error", "y_pred", "Median absolute error.", True),
    ("explained_variance_score", "y_pred", "Explained variance score.", True),
    ("max_error", "y_pred", "Max absolute error between true and predicted values.", True),
    ("mean_absolute_percentage_error", "y_pred", "Mean absolute percentage error.", True),
    ("mean_squared_log_error", "y_pred", "Mean squared log error.", True),
    ("confusion_matrix", "y_pred", "Confusion matrix for classification.", True),
    ("matthews_corrcoef", "y_pred", "Matthews correlation coefficient (MCC).", True),
    ("cohen_kappa_score", "y_pred", "Cohen's Kappa score.", True),
    ("log_loss", "y_prob", "Log loss (cross-entropy loss).", True),
    ("hamming_loss", "y_pred", "Hamming loss: fraction of labels that are incorrectly predicted.", True),
    ("jaccard_score", "y_pred", "Jaccard similarity score (binary average by default).", True),
    ("hinge_loss", "y_decision", "Hinge loss (for SVM decision functions).", True),
    ("brier_score_loss", "y_prob", "Brier score loss for probability calibration.", True),
    ("zero_one_loss", "y_pred", "Zero-one loss: fraction of misclassifications.", True),
    ("roc_auc_score", "y_score", "ROC AUC score for binary classification.", None),
    ("average_precision_score", "y_score", "Average precision score (area under precision-recall curve).", None),
]


@pytest.mark.parametrize("name, second, first_line, checked", FUNCTIONS)
def test_signature_docstring_and_keywords(name, second, first_line, checked):
    fn = getattr(ml, name)
    assert fn.__text_signature__ == f"(y_true, {second})"
    assert fn.__doc__.splitlines()[0] == first_line
    assert list(inspect.signature(fn).parameters) == ["y_true", second]
    t, p = a(0, 1, 1, 0), a(0, 1, 0, 0)
    by_position = fn(t, p)
    by_keyword = fn(y_true=t, **{second: p})
    assert np.array_equal(by_position, by_keyword)
    with pytest.raises(TypeError):
        fn(t, [0.0, 1.0, 0.0, 0.0])
    with pytest.raises(TypeError):
        fn(t.astype(np.int64), p)
    with pytest.raises(TypeError):
        fn(t)


@pytest.mark.parametrize("name, second, first_line, checked", FUNCTIONS)
def test_input_checks(name, second, first_line, checked):
    fn = getattr(ml, name)
    if checked is None:  # the ranking metrics' own texts
        with pytest.raises(RuntimeError, match="^invalid input: input arrays are empty$"):
            fn(a(), a())
        with pytest.raises(RuntimeError) as info:
            fn(a(1, 0, 1), a(0.5, 0.5))
        assert str(info.value) == "dimension mismatch: expected y_true has 3 elements, got y_score has 2 elements"
    elif checked:
        with pytest.raises(RuntimeError) as info:
            fn(a(), a())
        assert str(info.value) == "invalid input: y_true is empty"
        with pytest.raises(RuntimeError) as info:
            fn(a(1, 0, 1), a(1, 0))
        assert str(info.value) == "dimension mismatch: expected y_true has 3 elements, got y_pred has 2 elements"
    else:  # the binary counts never raise for data reasons
        assert fn(a(), a()) == 0.0
        assert fn(a(1, 0, 1), a(1, 1)) == fn(a(1, 0), a(1, 1))


@pytest.mark.parametrize("where", [0, 2, 5, 8])
def test_a_nan_difference_anywhere_gives_nan(where):
    # The median and the maximum answer NaN as the mean-based metrics do,
    # wherever the NaN sits (before or after the largest difference, in any
    # of the four lanes of the maximum).
    t = a(0, 0, 0, 0, 0, 9, 0, 0, 0)
    p = a(1, 2, 3, 1, 2, 0, 1, 2, 3)
    p[where] = np.nan
    for name in ("median_absolute_error", "max_error", "mean_absolute_error", "mean_squared_error"):
        assert math.isnan(getattr(ml, name)(t, p)), name
        assert math.isnan(getattr(ml, name)(p, t)), name
    assert ml.max_error(t, a(1, 2, 3, 1, 2, 0, 1, 2, 3)) == 9.0


def test_worked_values():
    t, p = a(1, 0, 1), a(1.00000000001, 0, 0)
    assert ml.accuracy_score(t, p) == 2 / 3
    assert ml.zero_one_loss(t, p) == 1 / 3
    assert ml.hamming_loss(t, p) == ml.zero_one_loss(t, p)
    assert ml.precision_score(a(1, 1), a(0, 0)) == 0.0
    assert ml.precision_score(a(1, 0, 1), a(1, 1, 0)) == 0.5
    assert ml.recall_score(a(1, 0, 1), a(1, 1, 0)) == 0.5
    assert ml.f1_score(a(1, 0, 1), a(1, 1, 0)) == 0.5
    assert ml.mean_absolute_percentage_error(a(0, 2), a(1, 1)) == 0.25
    assert ml.hinge_loss(a(0, 1), a(-1, 1)) == 0.0
    assert ml.log_loss(a(1), a(0)) == pytest.approx(34.538776394910684, rel=1e-12)
    assert math.isfinite(ml.log_loss(a(0, 1), a(1, 0)))
    assert ml.max_error(a(3, 1, 4), a(3, 1, 4)) == 0.0
    assert ml.brier_score_loss(a(1, 0), a(0.75, 0.25)) == 0.0625
    assert ml.mean_squared_error(a(3, -0.5, 2, 7), a(2.5, 0, 2, 8)) == 0.375
    assert ml.root_mean_squared_error(a(3, -0.5, 2, 7), a(2.5, 0, 2, 8)) == math.sqrt(0.375)
    assert ml.mean_absolute_error(a(3, -0.5, 2, 7), a(2.5, 0, 2, 8)) == 0.5
    for name, _, _, _ in FUNCTIONS:
        if name != "confusion_matrix":
            assert type(getattr(ml, name)(a(0, 1, 1), a(0, 1, 0.25))) is float


def test_confusion_matrix_shape_and_counts():
    m = ml.confusion_matrix(a(0, 1, 2), a(0, 2, 2))
    assert m.shape == (3, 3) and m.dtype == np.float64 and m.flags["C_CONTIGUOUS"]
    expected = np.zeros((3, 3))
    expected[0, 0] = expected[1, 2] = expected[2, 2] = 1.0
    assert np.array_equal(m, expected)
    # Labels of y_pred alone join the list; reversed views are read in place.
    assert np.array_equal(ml.confusion_matrix(a(1, 1, 1)[::-1], a(1, 3, 1)), [[2.0, 1.0], [0.0, 0.0]])
    with pytest.raises(RuntimeError, match="^invalid input: confusion matrix of 20000 labels is too large"):
        labels = np.arange(20000, dtype=np.float64)
        ml.confusion_matrix(labels, labels)


def test_ranking_failures_reach_python():
    with pytest.raises(RuntimeError, match="ROC curve requires both positive and negative samples"):
        ml.roc_auc_score(a(1, 1), a(0.1, 0.2))
    with pytest.raises(RuntimeError, match="precision-recall curve requires positive samples"):
        ml.average_precision_score(a(0, 0), a(0.1, 0.2))


def sk_call(name, second="p"):
    return f"metrics.{name}(t, {second})"


def test_against_sklearn():
    rng = np.random.default_rng(11)
    n = 500
    labels = rng.integers(0, 3, n).astype(np.float64)
    guesses = np.where(rng.random(n) < 0.7, labels, rng.integers(0, 3, n)).astype(np.float64)
    binary = rng.integers(0, 2, n).astype(np.float64)
    binary_guess = np.where(rng.random(n) < 0.8, binary, 1 - binary)
    prob = np.clip(binary * 0.4 + rng.random(n) * 0.6, 0.01, 0.99)
    decision = (binary * 2 - 1) * rng.random(n) * 2 - 0.3
    target = rng.normal(3.0, 2.0, n)
    predicted = target + rng.normal(0.0, 0.7, n)
    expressions = {
        "accuracy_score": "metrics.accuracy_score(c, cg)",
        "zero_one_loss": "metrics.zero_one_loss(c, cg)",
        "hamming_loss": "metrics.hamming_loss(c, cg)",
        "confusion_matrix": "metrics.confusion_matrix(c, cg)",
        "precision_score": "metrics.precision_score(b, bg)",
        "recall_score": "metrics.recall_score(b, bg)",
        "f1_score": "metrics.f1_score(b, bg)",
        "log_loss": "metrics.log_loss(b, q)",
        "hinge_loss": "metrics.hinge_loss(b, d)",
        "brier_score_loss": "metrics.brier_score_loss(b, q)",
        "roc_auc_score": "metrics.roc_auc_score(b, q)",
        "average_precision_score": "metrics.average_precision_score(b, q)",
        "mean_squared_error": "metrics.mean_squared_error(t, p)",
        "root_mean_squared_error": "metrics.mean_squared_error(t, p, squared=False)",
        "mean_absolute_error": "metrics.mean_absolute_error(t, p)",
        "mean_absolute_percentage_error": "metrics.mean_absolute_percentage_error(t, p)",
        "max_error": "metrics.max_error(t, p)",
    }
    want = peer_eval(expressions, c=labels, cg=guesses, b=binary, bg=binary_guess, q=prob, d=decision, t=target,
                     p=predicted)
    ours = {
        "accuracy_score": ml.accuracy_score(labels, guesses),
        "zero_one_loss": ml.zero_one_loss(labels, guesses),
        "hamming_loss": ml.hamming_loss(labels, guesses),
        "confusion_matrix": ml.confusion_matrix(labels, guesses).tolist(),
        "precision_score": ml.precision_score(binary, binary_guess),
        "recall_score": ml.recall_score(binary, binary_guess),
        "f1_score": ml.f1_score(binary, binary_guess),
        "log_loss": ml.log_loss(binary, prob),
        "hinge_loss": ml.hinge_loss(binary, decision),
        "brier_score_loss": ml.brier_score_loss(binary, prob),
        "roc_auc_score": ml.roc_auc_score(binary, prob),
        "average_precision_score": ml.average_precision_score(binary, prob),
        "mean_squared_error": ml.mean_squared_error(target, predicted),
        "root_mean_squared_error": ml.root_mean_squared_error(target, predicted),
        "mean_absolute_error": ml.mean_absolute_error(target, predicted),
        "mean_absolute_percentage_error": ml.mean_absolute_percentage_error(target, predicted),
        "max_error": ml.max_error(target, predicted),
    }
    assert len(ours) == 17
    for name, value in ours.items():
        assert np.allclose(value, want[name], rtol=1e-10, atol=1e-12), name
