"""The tree and ensemble classes of rudivir.ml: constructors and their errors,
parameters, printable forms, documentation, fitting, the fitted slot and the
isolation forest's labels."""

import inspect
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

from rudivir import ml

BOXED_REGRESSORS = ["DecisionTreeRegressor", "RandomForestRegressor", "ExtraTreesRegressor", "BaggingRegressor",
                    "VotingRegressor", "StackingRegressor"]
CLASSIFIERS = ["DecisionTreeClassifier", "RandomForestClassifier", "ExtraTreesClassifier", "BaggingClassifier",
               "VotingClassifier", "StackingClassifier"]
CONCRETE = ["RandomForestClassifier", "ExtraTreesClassifier", "VotingClassifier", "StackingClassifier"]


def regression_data(rows=60, cols=3, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, cols))
    return x, x[:, 0] * 3.0 - x[:, 1] + rng.normal(scale=0.1, size=rows)


def class_data(rows=60, cols=3, seed=0):
    x, y = regression_data(rows, cols, seed)
    return x, (y > np.median(y)).astype(np.float64)


# ---- texts ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, text, params",
    [
        (lambda: ml.DecisionTreeRegressor(), "DecisionTreeRegressor(unfitted)", {"max_depth": None, "min_samples_split": 2}),
        (lambda: ml.DecisionTreeRegressor(None, 2), "DecisionTreeRegressor(unfitted)",
         {"max_depth": None, "min_samples_split": 2}),
        (lambda: ml.DecisionTreeClassifier(max_depth=3, min_samples_split=5), "DecisionTreeClassifier(unfitted)",
         {"max_depth": 3}),
        (lambda: ml.DecisionTreeClassifier(max_depth=True), "DecisionTreeClassifier(unfitted)", {"max_depth": 1}),
        (lambda: ml.RandomForestRegressor(n_estimators=10), "RandomForestRegressor(unfitted)",
         {"n_estimators": 10, "oob_score": False}),
        (lambda: ml.RandomForestClassifier(), "RandomForestClassifier(n_estimators=100, unfitted)",
         {"n_estimators": 100, "oob_score": False}),
        (lambda: ml.ExtraTreesRegressor(), "ExtraTreesRegressor(unfitted)", {"n_estimators": 100}),
        (lambda: ml.ExtraTreesClassifier(n_estimators=7), "ExtraTreesClassifier(n_estimators=7, unfitted)",
         {"n_estimators": 7}),
        (lambda: ml.BaggingRegressor(), "BaggingRegressor(unfitted)",
         {"max_features": 1.0, "max_samples": 1.0, "n_estimators": 10}),
        (lambda: ml.BaggingClassifier(3, 0.5, 0.25), "BaggingClassifier(unfitted)",
         {"max_features": 0.25, "max_samples": 0.5, "n_estimators": 3}),
        (lambda: ml.VotingClassifier(), "VotingClassifier(n_estimators=3, unfitted)", {"n_estimators": 3}),
        (lambda: ml.VotingClassifier([(None, 2)]), "VotingClassifier(n_estimators=1, unfitted)", {"n_estimators": 1}),
        (lambda: ml.VotingRegressor(), "VotingRegressor(unfitted)", {"n_estimators": 3}),
        (lambda: ml.StackingClassifier(cv=1), "StackingClassifier(cv=1, unfitted)",
         {"cv": 1, "n_estimators": 2, "passthrough": False}),
        (lambda: ml.StackingRegressor(), "StackingRegressor(unfitted)",
         {"cv": 5, "n_estimators": 2, "passthrough": False}),
        (lambda: ml.StackingRegressor([(1, 2), (2, 2), (None, 3)], (2, 2), 3, True), "StackingRegressor(unfitted)",
         {"cv": 3, "n_estimators": 3, "passthrough": True}),
        (lambda: ml.IsolationForest(), "IsolationForest(n_estimators=100, contamination=0.1, unfitted)",
         {"contamination": 0.1, "n_estimators": 100}),
        (lambda: ml.IsolationForest(5, 1.0), "IsolationForest(n_estimators=5, contamination=1, unfitted)",
         {"contamination": 1.0, "n_estimators": 5}),
    ],
)
def test_reprs_and_parameters(make, text, params):
    estimator = make()
    assert repr(estimator) == text
    got = estimator.get_params()
    assert got == params and list(got) == list(params)
    assert [type(v) for v in got.values()] == [type(v) for v in params.values()]


FOREST_ARGS = ("\n\nArgs:\n    n_estimators: Number of trees (default 100).\n"
               "    max_depth: Maximum depth per tree (None = unlimited).\n"
               "    min_samples_split: Minimum samples to split (default 2).\n"
               "    random_state: Random seed (None = non-deterministic).")
VOTING_ARGS = ("\n\nArgs:\n    estimators: List of (max_depth, min_samples_split) tuples for base trees.\n"
               "    weights: Optional per-estimator weights (None = equal).")
STACKING_ARGS = ("\n\nArgs:\n    estimators: List of (max_depth, min_samples_split) tuples for base trees.\n"
                 "    final_estimator: (max_depth, min_samples_split) tuple for the meta-learner.\n"
                 "    cv: Number of cross-validation folds (default 5).\n"
                 "    passthrough: Include original features alongside meta-features (default False).")
TREE_ARGS = ("\n\nArgs:\n    max_depth: Maximum depth (None = unlimited).\n"
             "    min_samples_split: Minimum samples to split a node (default 2).")
FOREST_SIG = "(n_estimators=100, max_depth=None, min_samples_split=2, random_state=None)"
BAGGING_SIG = "(n_estimators=10, max_samples=1.0, max_features=1.0, max_depth=None, random_state=None)"
STACKING_SIG = "(estimators=None, final_estimator=None, cv=5, passthrough=False)"


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("DecisionTreeRegressor", "(max_depth=None, min_samples_split=2)", "Decision tree regressor." + TREE_ARGS),
        ("DecisionTreeClassifier", "(max_depth=None, min_samples_split=2)", "Decision tree classifier." + TREE_ARGS),
        ("RandomForestRegressor", FOREST_SIG, "Random forest regressor." + FOREST_ARGS),
        ("RandomForestClassifier", FOREST_SIG, "Random forest classifier." + FOREST_ARGS),
        ("ExtraTreesRegressor", FOREST_SIG, "Extra-Trees regressor." + FOREST_ARGS),
        ("ExtraTreesClassifier", FOREST_SIG, "Extra-Trees classifier." + FOREST_ARGS),
        ("BaggingRegressor", BAGGING_SIG,
         "Args:\n    n_estimators: Number of base estimators (default 10).\n"
         "    max_samples: Fraction of samples per bootstrap (default 1.0).\n"
         "    max_features: Fraction of features per estimator (default 1.0).\n"
         "    max_depth: Max tree depth (None = unlimited).\n"
         "    random_state: Random seed (None = non-deterministic)."),
        ("BaggingClassifier", BAGGING_SIG, ""),
        ("VotingClassifier", "(estimators=None, weights=None)",
         "Voting classifier: combines predictions from multiple tree configs via majority vote." + VOTING_ARGS),
        ("VotingRegressor", "(estimators=None, weights=None)",
         "Voting regressor: averages predictions from multiple tree configs." + VOTING_ARGS),
        ("StackingClassifier", STACKING_SIG,
         "Stacking classifier: combines base decision tree classifiers via a meta-learner." + STACKING_ARGS),
        ("StackingRegressor", STACKING_SIG,
         "Stacking regressor: combines base decision tree regressors via a meta-learner." + STACKING_ARGS),
        ("IsolationForest", "(n_estimators=100, contamination=0.1, max_samples=None, random_state=None)",
         "Isolation Forest for anomaly detection.\n\nArgs:\n"
         "    n_estimators: Number of isolation trees (default 100).\n"
         "    contamination: Expected proportion of outliers (default 0.1).\n"
         "    max_samples: Number of samples per tree (None = min(256, n_samples)).\n"
         "    random_state: Random seed (None = non-deterministic)."),
    ],
)
def test_class_documentation(name, signature, doc):
    cls = getattr(ml, name)
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == doc
    assert cls.__module__ == "rudivir.ml"


def test_isolation_forest_method_documentation():
    docs = {
        "fit": "Fit on data (unsupervised).",
        "score_samples": "Return anomaly scores (more negative = more anomalous).",
        "decision_function": "Return the decision function (raw anomaly scores).",
        "predict": "Predict anomaly labels: -1.0 for anomalies, 1.0 for normal.",
        "fit_predict": "Convenience: fit and predict in one call.",
    }
    for method, doc in docs.items():
        assert getattr(ml.IsolationForest, method).__doc__ == doc
        assert str(inspect.signature(getattr(ml.IsolationForest, method))) == "(self, /, x)"
    assert not hasattr(ml.IsolationForest, "score")


def test_every_class_is_registered_and_in_the_inventory():
    names = BOXED_REGRESSORS + CLASSIFIERS + ["IsolationForest"]
    for name in names:
        assert name in ml.__all__
    inventory = ml.list_estimators()
    for name in names:
        assert name in inventory, name


# ---- constructor errors -------------------------------------------------------------


@pytest.mark.parametrize(
    "make, error, message, note",
    [
        (lambda: ml.DecisionTreeRegressor(min_samples_split=None), TypeError,
         "'NoneType' object cannot be interpreted as an integer", "min_samples_split"),
        (lambda: ml.DecisionTreeClassifier(max_depth=-1), OverflowError, "can't convert negative int to unsigned",
         "max_depth"),
        (lambda: ml.DecisionTreeRegressor(-1, None), OverflowError, "can't convert negative int to unsigned",
         "max_depth"),
        (lambda: ml.RandomForestClassifier(n_estimators=None), TypeError,
         "'NoneType' object cannot be interpreted as an integer", "n_estimators"),
        (lambda: ml.ExtraTreesRegressor(random_state=-1), OverflowError, "can't convert negative int to unsigned",
         "random_state"),
        (lambda: ml.RandomForestRegressor(n_estimators=2**64), OverflowError,
         "out of range integral type conversion attempted", "n_estimators"),
        (lambda: ml.BaggingRegressor(n_estimators=2.5), TypeError,
         "'float' object cannot be interpreted as an integer", "n_estimators"),
        (lambda: ml.BaggingClassifier(max_samples=None), TypeError, "must be real number, not NoneType",
         "max_samples"),
        (lambda: ml.BaggingRegressor(random_state=-1), OverflowError, "can't convert negative int to unsigned",
         "random_state"),
        (lambda: ml.VotingRegressor(estimators=[[3, 2]]), TypeError, "'list' object is not an instance of 'tuple'",
         "estimators"),
        (lambda: ml.VotingRegressor(estimators=[(3, 2, 1)]), ValueError,
         "expected tuple of length 2, but got tuple of length 3", "estimators"),
        (lambda: ml.VotingClassifier(estimators="ab"), TypeError, "Can't extract `str` to `Vec`", "estimators"),
        (lambda: ml.VotingClassifier(estimators={(1, 2)}), TypeError,
         "'set' object is not an instance of 'Sequence'", "estimators"),
        (lambda: ml.VotingRegressor(estimators=[(-1, 2)]), OverflowError, "can't convert negative int to unsigned",
         "estimators"),
        (lambda: ml.VotingRegressor(estimators=[(2.5, 2)]), TypeError,
         "'float' object cannot be interpreted as an integer", "estimators"),
        (lambda: ml.VotingRegressor(estimators=[(2, None)]), TypeError,
         "'NoneType' object cannot be interpreted as an integer", "estimators"),
        (lambda: ml.VotingRegressor(weights="ab"), TypeError, "Can't extract `str` to `Vec`", "weights"),
        (lambda: ml.StackingRegressor(final_estimator=[3, 2]), TypeError,
         "'list' object is not an instance of 'tuple'", "final_estimator"),
        (lambda: ml.StackingClassifier(final_estimator=(3,)), ValueError,
         "expected tuple of length 2, but got tuple of length 1", "final_estimator"),
        (lambda: ml.StackingClassifier(passthrough=1), TypeError, "'int' object is not an instance of 'bool'",
         "passthrough"),
        (lambda: ml.StackingRegressor(passthrough=None), TypeError, "'None' is not an instance of 'bool'",
         "passthrough"),
        (lambda: ml.StackingClassifier(cv=None), TypeError, "'NoneType' object cannot be interpreted as an integer",
         "cv"),
        (lambda: ml.IsolationForest(contamination=None), TypeError, "must be real number, not NoneType",
         "contamination"),
        (lambda: ml.IsolationForest(n_estimators=None), TypeError,
         "'NoneType' object cannot be interpreted as an integer", "n_estimators"),
        (lambda: ml.IsolationForest(max_samples=-1), OverflowError, "can't convert negative int to unsigned",
         "max_samples"),
        (lambda: ml.RandomForestClassifier(criterion="gini"), TypeError,
         "RandomForestClassifier.__new__() got an unexpected keyword argument 'criterion'", None),
    ],
)
def test_constructor_errors(make, error, message, note):
    with pytest.raises(error) as raised:
        make()
    assert str(raised.value) == message
    if note is not None:
        assert raised.value.__notes__ == [f"while processing '{note}'"]


def test_tree_spec_accepts_tuple_subclasses_and_none_depth():
    from collections import namedtuple

    Spec = namedtuple("Spec", "depth split")
    x, y = regression_data()
    deep = ml.VotingRegressor(estimators=[Spec(None, 2)])
    deep.fit(x, y)
    single = ml.DecisionTreeRegressor()
    single.fit(x, y)
    assert np.array_equal(deep.predict(x), single.predict(x))


# ---- fitting and predicting ---------------------------------------------------------


def test_classifier_labels_truncate_and_come_back_as_floats():
    tree = ml.DecisionTreeClassifier()
    tree.fit(np.array([[0.0], [1.0]]), np.array([0.5, 2.5]))
    out = tree.predict(np.array([[0.0], [1.0]]))
    assert out.dtype == np.float64 and out.tolist() == [0.0, 2.0]


@pytest.mark.parametrize("name", CLASSIFIERS + BOXED_REGRESSORS)
def test_fits_predict_and_score(name):
    regressor = name in BOXED_REGRESSORS
    x, y = regression_data() if regressor else class_data()
    kwargs = {"random_state": 3} if "Forest" in name or "Extra" in name or "Bagging" in name else {}
    estimator = getattr(ml, name)(**kwargs)
    assert estimator.fit(x, y) is None
    assert repr(estimator).endswith(", fitted)") or repr(estimator) == f"{name}(fitted)"
    predicted = estimator.predict(x)
    assert predicted.shape == (len(x),) and predicted.dtype == np.float64
    score = estimator.score(x, y)
    if regressor:
        residual = ((y - predicted) ** 2).sum()
        assert score == pytest.approx(1.0 - residual / ((y - y.mean()) ** 2).sum())
        assert score > 0.5
    else:
        assert set(np.unique(predicted)) <= {0.0, 1.0}
        assert score == pytest.approx(np.mean(np.abs(predicted - y) < 1e-10))
        assert score > 0.7


@pytest.mark.parametrize("name", ["RandomForestRegressor", "RandomForestClassifier", "ExtraTreesRegressor",
                                  "ExtraTreesClassifier", "BaggingRegressor", "BaggingClassifier"])
def test_same_random_state_same_model(name):
    x, y = class_data(rows=80, cols=5, seed=4)
    first = getattr(ml, name)(n_estimators=15, random_state=11)
    second = getattr(ml, name)(n_estimators=15, random_state=11)
    first.fit(x, y)
    second.fit(x, y)
    probe = np.random.default_rng(9).normal(size=(50, 5))
    assert first.predict(probe).tobytes() == second.predict(probe).tobytes()


@pytest.mark.parametrize("name", CONCRETE)
def test_concrete_not_fitted_messages_name_the_class(name):
    estimator = getattr(ml, name)()
    x = np.zeros((3, 2))
    for call in (lambda: estimator.predict(x), lambda: estimator.score(x, np.zeros(3))):
        with pytest.raises(RuntimeError, match=f"^{name} is not fitted yet -- call fit\\(\\) first$"):
            call()


@pytest.mark.parametrize("name", ["RandomForestRegressor", "VotingRegressor", "StackingRegressor", "BaggingRegressor",
                                  "BaggingClassifier", "DecisionTreeClassifier"])
def test_boxed_not_fitted_messages(name):
    estimator = getattr(ml, name)()
    x = np.zeros((3, 2))
    with pytest.raises(RuntimeError, match=f"^{name} is not fitted yet -- call fit\\(\\) first$"):
        estimator.predict(x)
    with pytest.raises(RuntimeError, match="^Estimator is not fitted yet -- call fit\\(\\) first$"):
        estimator.score(x, np.zeros(3))


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: ml.VotingClassifier(estimators=[]), "invalid input: VotingClassifier requires at least one estimator"),
        (lambda: ml.VotingRegressor(estimators=[]), "invalid input: VotingRegressor requires at least one estimator"),
        (lambda: ml.VotingRegressor(weights=[1.0, 2.0]),
         "invalid input: weights length (2) must match estimators length (3)"),
        (lambda: ml.StackingClassifier(estimators=[]),
         "invalid input: StackingClassifier requires at least one base estimator"),
        (lambda: ml.StackingRegressor(estimators=[], cv=1),
         "invalid input: StackingRegressor requires at least one base estimator"),
        (lambda: ml.StackingClassifier(cv=1), "invalid parameter `cv`: must be >= 2"),
        (lambda: ml.StackingRegressor(cv=0), "invalid parameter `cv`: must be >= 2"),
        (lambda: ml.BaggingRegressor(max_samples=0.0),
         "invalid input: bagged tree 0 failed: invalid input: X has 0 samples"),
    ],
)
def test_fit_errors(make, message):
    x, y = class_data(rows=12)
    with pytest.raises(RuntimeError) as raised:
        make().fit(x, y)
    assert str(raised.value) == message


@pytest.mark.parametrize("name", ["StackingClassifier", "StackingRegressor"])
def test_stacking_on_one_row(name):
    with pytest.raises(RuntimeError, match=f"^invalid input: {name} requires at least 2 samples$"):
        getattr(ml, name)().fit(np.array([[1.0, 2.0]]), np.array([1.0]))


@pytest.mark.parametrize("name", CONCRETE + ["DecisionTreeRegressor", "BaggingClassifier", "VotingRegressor"])
def test_failing_fit_keeps_the_model(name):
    x, y = class_data()
    estimator = getattr(ml, name)()
    estimator.fit(x, y)
    before = estimator.predict(x)
    with pytest.raises(RuntimeError):
        estimator.fit(x, y[:-1])
    assert "fitted" in repr(estimator) and "unfitted" not in repr(estimator)
    assert np.array_equal(estimator.predict(x), before)


@pytest.mark.parametrize("name", ["DecisionTreeClassifier", "ExtraTreesClassifier", "VotingClassifier",
                                  "StackingClassifier", "BaggingRegressor"])
def test_predict_width_is_checked(name):
    x, y = class_data(cols=3)
    estimator = getattr(ml, name)()
    estimator.fit(x, y)
    for width in (2, 4):
        with pytest.raises(RuntimeError, match=f"^dimension mismatch: expected 3 features, got {width} features$"):
            estimator.predict(np.zeros((2, width)))


def test_random_forest_ignores_extra_columns_but_refuses_fewer():
    x, y = class_data(cols=3)
    forest = ml.RandomForestClassifier(n_estimators=10, random_state=0)
    forest.fit(x, y)
    wider = np.hstack([x, np.full((len(x), 2), 99.0)])
    assert np.array_equal(forest.predict(wider), forest.predict(x))
    with pytest.raises(RuntimeError, match="^dimension mismatch: expected 3 features, got 2 features$"):
        forest.predict(x[:, :2])


def test_classifier_score_walks_the_shorter_and_divides_by_len_y():
    x, y = class_data()
    voting = ml.VotingClassifier()
    voting.fit(x, y)
    predicted = voting.predict(x)
    short = y[:10]
    assert voting.score(x, short) == np.mean(np.abs(predicted[:10] - short) < 1e-10)
    assert np.isnan(voting.score(x, np.array([])))


def test_voting_regressor_zero_weights_give_nan():
    x, y = regression_data()
    voting = ml.VotingRegressor(weights=[0.0, 0.0, 0.0])
    voting.fit(x, y)
    assert np.isnan(voting.predict(x)).all()


def test_bagging_feature_fraction_zero_still_uses_one_column():
    x, y = regression_data()
    bag = ml.BaggingRegressor(n_estimators=3, max_features=0.0, max_samples=2.0, random_state=1)
    bag.fit(x, y)
    assert np.isfinite(bag.predict(x)).all()


def test_second_fit_replaces_the_model():
    x, y = class_data()
    stack = ml.StackingClassifier()
    stack.fit(x, y)
    stack.fit(x, 1.0 - y)
    flipped = ml.StackingClassifier()
    flipped.fit(x, 1.0 - y)
    assert np.array_equal(stack.predict(x), flipped.predict(x))


# ---- isolation forest ---------------------------------------------------------------


def test_isolation_forest_labels_and_scores():
    x = np.random.default_rng(0).normal(size=(100, 3))
    forest = ml.IsolationForest(contamination=0.1, random_state=1)
    labels = forest.fit_predict(x)
    scores = forest.score_samples(x)
    assert len(np.unique(scores)) == 100
    assert (labels == -1.0).sum() == 11
    assert set(np.unique(labels)) == {-1.0, 1.0}
    assert np.array_equal(forest.decision_function(x), scores)
    assert np.array_equal(forest.predict(x), labels)
    assert ((scores >= -1.0) & (scores < 0.0)).all()
    again = ml.IsolationForest(contamination=0.1, random_state=1)
    again.fit(x)
    assert again.score_samples(x).tobytes() == scores.tobytes()


@pytest.mark.parametrize("contamination, anomalies", [(1.0, 10), (5.0, 10), (0.0, 1), (-1.0, 1), (0.1, 2)])
def test_isolation_forest_contamination_extremes(contamination, anomalies):
    x = np.random.default_rng(2).normal(size=(10, 2))
    labels = ml.IsolationForest(contamination=contamination, random_state=0).fit_predict(x)
    assert (labels == -1.0).sum() == anomalies


@pytest.mark.parametrize(
    "x, message",
    [
        (np.zeros((0, 2)), "invalid input: X has 0 samples"),
        (np.zeros((3, 0)), "invalid input: X has 0 features"),
        (np.array([[1.0, np.nan]]), "invalid input: input contains NaN \u2014 preprocess with imputation or removal"),
        (np.array([[1.0, np.inf]]), "invalid input: input contains Inf \u2014 scale or clip extreme values"),
    ],
)
def test_isolation_forest_fit_errors_keep_the_forest(x, message):
    train = np.random.default_rng(3).normal(size=(20, 2))
    forest = ml.IsolationForest(n_estimators=10, random_state=0)
    forest.fit(train)
    before = forest.score_samples(train)
    for call in (forest.fit, forest.fit_predict):
        with pytest.raises(RuntimeError) as raised:
            call(x)
        assert str(raised.value) == message
    assert forest.score_samples(train).tobytes() == before.tobytes()


def test_isolation_forest_zero_trees_is_refused():
    with pytest.raises(RuntimeError, match="^invalid parameter `n_estimators`: must be >= 1$"):
        ml.IsolationForest(n_estimators=0).fit(np.ones((4, 2)))


def test_isolation_forest_before_fit_and_width():
    forest = ml.IsolationForest()
    for method in ("score_samples", "decision_function", "predict"):
        with pytest.raises(RuntimeError, match="^IsolationForest is not fitted yet -- call fit\\(\\) first$"):
            getattr(forest, method)(np.zeros((2, 3)))
    forest.fit(np.random.default_rng(1).normal(size=(30, 3)))
    for method in ("score_samples", "decision_function", "predict"):
        with pytest.raises(RuntimeError, match="^dimension mismatch: expected 3 features, got 2 features$"):
            getattr(forest, method)(np.zeros((2, 2)))
    with pytest.raises(TypeError):
        forest.fit(None)


def test_isolation_forest_large_max_samples_uses_all_rows():
    x = np.random.default_rng(5).normal(size=(100, 2))
    forest = ml.IsolationForest(n_estimators=20, max_samples=1000, random_state=0)
    forest.fit(x)
    assert np.isfinite(forest.score_samples(x)).all()


# ---- threads ------------------------------------------------------------------------

_THREADS_SCRIPT = r"""
import sys
import numpy as np
from rudivir import ml
rng = np.random.default_rng(8)
x = rng.normal(size=(300, 6))
y = (x[:, 0] + x[:, 1] > 0).astype(np.float64)
out = []
for make in (lambda: ml.RandomForestClassifier(n_estimators=20, random_state=5),
             lambda: ml.ExtraTreesRegressor(n_estimators=20, random_state=5),
             lambda: ml.BaggingClassifier(n_estimators=20, random_state=5)):
    e = make(); e.fit(x, y); out.append(e.predict(x).tobytes().hex())
f = ml.IsolationForest(n_estimators=30, random_state=5); f.fit(x)
out.append(f.score_samples(x).tobytes().hex())
# Nodes large enough to search their candidate columns, and to partition the
# columns, on several threads.
x = rng.normal(size=(20000, 8))
y = x[:, 0] * x[:, 1] + np.sin(x[:, 2]) + rng.normal(scale=0.1, size=20000)
labels = (y > 0).astype(np.float64)
for name in ("RandomForestRegressor", "RandomForestClassifier", "ExtraTreesRegressor", "ExtraTreesClassifier"):
    e = getattr(ml, name)(n_estimators=4, random_state=5)
    e.fit(x, labels if name.endswith("Classifier") else y)
    out.append(e.predict(x).tobytes().hex())
sys.stdout.write("\n".join(out))
"""


def test_results_do_not_depend_on_the_thread_count():
    runs = []
    for threads in ("1", "8"):
        # The child imports the same build of the package as this process.
        package_root = os.path.dirname(os.path.dirname(os.path.dirname(ml.__file__)))
        path = os.pathsep.join(p for p in (package_root, os.environ.get("PYTHONPATH")) if p)
        env = dict(os.environ, RUDIVIR_ML_THREADS=threads, PYTHONPATH=path)
        runs.append(subprocess.run([sys.executable, "-c", _THREADS_SCRIPT], env=env, check=True,
                                   capture_output=True, text=True).stdout)
    assert runs[0] == runs[1] and runs[0]


@pytest.mark.parametrize("name", ["RandomForestClassifier", "IsolationForest", "BaggingRegressor"])
def test_one_object_from_eight_threads(name):
    x, y = class_data(rows=80)
    estimator = getattr(ml, name)(n_estimators=8, random_state=2)
    errors = []

    def work():
        try:
            for _ in range(5):
                if name == "IsolationForest":
                    estimator.fit(x)
                    estimator.score_samples(x)
                else:
                    estimator.fit(x, y)
                    estimator.predict(x)
                repr(estimator)
        except Exception as exc:  # noqa: BLE001 - collected for the assertion
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
