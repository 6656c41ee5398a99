"""The support vector machine classes and threads: the same bits whatever the
engine's thread count, and eight Python threads fitting and predicting one
object."""

import numpy as np

import rudivir.ml as ml
from thread_checks import hammer_one_object, run_with_engine_threads

_PROGRAM = r"""
import hashlib
import numpy as np
import rudivir.ml as ml

rng = np.random.default_rng(11)
x = rng.normal(size=(300, 8))
y = x @ rng.normal(size=8) + 0.3 * rng.normal(size=300)
binary = (y > 0).astype(np.float64)
labels = np.digitize(y, [-1.0, 1.0]).astype(np.float64)
cases = [
    ("SVC", {}, binary), ("SVC", {"kernel": "poly", "gamma": 0.2}, labels), ("NuSVC", {"nu": 0.3}, binary),
    ("SVR", {"kernel": "linear"}, y), ("NuSVR", {}, y), ("LinearSVC", {}, labels), ("LinearSVR", {}, y),
    ("OneClassSVM", {"nu": 0.2}, y),
]
for name, kwargs, target in cases:
    model = getattr(ml, name)(**kwargs)
    model.fit(x, target)
    print(name, hashlib.sha256(model.predict(x).tobytes()).hexdigest())
"""


def test_predictions_have_the_same_bits_with_one_and_eight_threads():
    one, eight = run_with_engine_threads(_PROGRAM, 1), run_with_engine_threads(_PROGRAM, 8)
    assert len(one) == 8
    assert one == eight


def test_eight_threads_on_one_object_see_whole_models():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(200, 4))
    ya = (x[:, 0] > 0).astype(np.float64)
    yb = (x[:, 1] > 0).astype(np.float64)
    shared = hammer_one_object(lambda: ml.SVC(kernel="linear"), x, {"a": ya, "b": yb}, rounds=12)
    assert repr(shared) == "SVC(fitted)"
