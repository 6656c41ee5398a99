"""The support vector machine classes and threads: the same bits whatever the
engine's thread count, and eight Python threads fitting and predicting one
object."""

import os
import subprocess
import sys
import threading

import numpy as np

import rudivir.ml as ml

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
]
for name, kwargs, target in cases:
    model = getattr(ml, name)(**kwargs)
    model.fit(x, target)
    print(name, hashlib.sha256(model.predict(x).tobytes()).hexdigest())
"""


def _run(threads):
    env = dict(os.environ, RUDIVIR_ML_THREADS=str(threads))
    done = subprocess.run([sys.executable, "-c", _PROGRAM], env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_predictions_have_the_same_bits_with_one_and_eight_threads():
    one, eight = _run(1), _run(8)
    assert len(one) == 7
    assert one == eight


def test_eight_threads_on_one_object_see_whole_models():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(200, 4))
    ya = (x[:, 0] > 0).astype(np.float64)
    yb = (x[:, 1] > 0).astype(np.float64)
    reference = {}
    for key, target in (("a", ya), ("b", yb)):
        m = ml.SVC(kernel="linear")
        m.fit(x, target)
        reference[key] = m.predict(x)
    shared = ml.SVC(kernel="linear")
    shared.fit(x, ya)
    failures = []

    def work(k):
        try:
            for i in range(12):
                if (i + k) % 3 == 0:
                    shared.fit(x, ya if (i + k) % 2 == 0 else yb)
                p = shared.predict(x)
                if not (np.array_equal(p, reference["a"]) or np.array_equal(p, reference["b"])):
                    failures.append("torn prediction")
                shared.score(x, ya)
                shared.get_params()
                repr(shared)
        except Exception as exc:  # noqa: BLE001 - reported below
            failures.append(repr(exc))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert repr(shared) == "SVC(fitted)"
