"""Classifier fits whose labels another Python thread keeps changing while the
fit runs without the interpreter lock: each fit reads the labels once into what
it derives its classes and class codes from, so the race may change the model
but never reaches memory outside the engine's buffers (the old double reading
crashed the process or wrote past a heap buffer)."""

import pytest

from thread_checks import run_with_engine_threads

_PROGRAM = r"""
import threading
import numpy as np
from rudivir import ml

rng = np.random.default_rng(5)
x = rng.normal(size=(3000, 3))
y = (np.arange(3000) % 3).astype(float)
flipped = 1500  # label 0, flipped to a far label no other row has
stop = threading.Event()

def flip():
    while not stop.is_set():
        y[flipped] = 1e15
        y[flipped] = 0.0

writer = threading.Thread(target=flip)
writer.start()
try:
    for _ in range(ROUNDS):
        model = MAKE
        model.fit(x, y)
        assert set(np.unique(model.predict(x[:20]))) <= {0.0, 1.0, 2.0, 1e15}
finally:
    stop.set()
    writer.join()
print("ok")
"""


@pytest.mark.parametrize("make, rounds", [
    ("ml.KNeighborsClassifier(3)", 60),
    ("ml.RadiusNeighborsClassifier(3.0)", 60),
    ("ml.NearestCentroid()", 60),
    ("ml.GradientBoostingClassifier(n_estimators=1, max_depth=1)", 60),
    ("ml.HistGradientBoostingClassifier(max_iter=1, max_depth=2)", 60),
    ("ml.ExtraTreesClassifier(n_estimators=2, max_depth=3)", 60),
])
def test_a_label_flipped_during_the_fit_stays_inside_the_engine(make, rounds):
    program = _PROGRAM.replace("MAKE", make).replace("ROUNDS", str(rounds))
    assert run_with_engine_threads(program, 4) == ["ok"]
