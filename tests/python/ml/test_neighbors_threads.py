"""The neighbour classes and threads: eight Python threads refitting and
predicting one object see whole models, and predictions do not depend on the
engine's thread count."""

import numpy as np
import pytest

from rudivir import ml
from thread_checks import hammer_one_object, run_with_engine_threads

_PROGRAM = r"""
import hashlib
import numpy as np
from rudivir import ml

rng = np.random.default_rng(3)
for p in (6, 24):
    x = rng.normal(size=(4000, p))
    y = np.floor(rng.normal(size=4000) * 2)
    q = rng.normal(size=(3000, p))
    for model in (ml.KNeighborsClassifier(7), ml.KNeighborsRegressor(7), ml.RadiusNeighborsRegressor(12.0),
                  ml.RadiusNeighborsClassifier(12.0), ml.NearestCentroid(0.1)):
        model.fit(x, y)
        print(p, repr(model), hashlib.sha256(model.predict(q).tobytes()).hexdigest())
    s = ml.SelectKBest("f_regression", 3)
    s.fit(x, y)
    print(p, hashlib.sha256(s.scores_.tobytes() + s.pvalues_.tobytes()).hexdigest())
"""


def test_predictions_do_not_depend_on_the_engine_thread_count():
    assert run_with_engine_threads(_PROGRAM, 1) == run_with_engine_threads(_PROGRAM, 8)


@pytest.mark.parametrize("make", [lambda: ml.KNeighborsClassifier(3), lambda: ml.KNeighborsRegressor(4),
                                  lambda: ml.RadiusNeighborsRegressor(3.0), lambda: ml.NearestCentroid()])
def test_eight_threads_share_one_object(make):
    rng = np.random.default_rng(8)
    x = rng.normal(size=(600, 5))
    targets = {"a": np.floor(rng.normal(size=600) * 2), "b": np.floor(rng.normal(size=600) * 3)}
    shared = hammer_one_object(make, x, targets, rounds=30)
    assert repr(shared).endswith("fitted)")
