"""The linear-model classes and threads: the same bits whatever the engine's
thread count, and eight Python threads fitting and predicting one object."""

import numpy as np

import rudivir.ml as ml
from thread_checks import hammer_one_object, run_with_engine_threads

_PROGRAM = r"""
import hashlib
import numpy as np
import rudivir.ml as ml

rng = np.random.default_rng(11)
x = rng.normal(size=(4000, 12))
y = x @ rng.normal(size=12) + rng.normal(size=4000)
labels = np.digitize(y, [-1.0, 1.0]).astype(np.float64)
positive = np.exp(0.1 * y)
cases = [
    ("LinearRegression", {}, y), ("Ridge", {}, y), ("RidgeCV", {}, y), ("Lasso", {"alpha": 50.0}, y),
    ("ElasticNet", {}, y), ("RidgeClassifier", {}, labels), ("LogisticRegression", {}, labels),
    ("SGDClassifier", {"max_iter": 20}, labels), ("SGDRegressor", {"max_iter": 20}, y),
    ("Perceptron", {"max_iter": 20}, labels), ("BayesianRidge", {}, y), ("ARDRegression", {}, y),
    ("HuberRegressor", {}, y), ("RANSACRegressor", {}, y), ("TheilSenRegressor", {"max_subpopulation": 300}, y),
    ("TweedieRegressor", {}, y), ("PoissonRegressor", {}, positive), ("GammaRegressor", {}, positive),
]
for name, kwargs, target in cases:
    model = getattr(ml, name)(**kwargs)
    model.fit(x, target)
    print(name, hashlib.sha256(model.predict(x).tobytes()).hexdigest())
"""


def test_predictions_have_the_same_bits_with_one_and_eight_threads():
    one, eight = run_with_engine_threads(_PROGRAM, 1), run_with_engine_threads(_PROGRAM, 8)
    assert len(one) == 18
    assert one == eight


def test_eight_threads_on_one_object_see_whole_models():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(300, 5))
    ya = x @ np.arange(1.0, 6.0)
    yb = -ya + 4.0
    shared = hammer_one_object(lambda: ml.Ridge(alpha=0.1), x, {"a": ya, "b": yb}, rounds=40)
    assert repr(shared) == "Ridge(fitted)"
