"""Helpers of the engine classes' tests: one piece of work on several Python
threads at once, and a Python-defined estimator."""

import threading

import numpy as np


def run_threads(work, count=8, timeout=120):
    """Calls work(i) for i in range(count), each on its own thread; returns what
    the calls raised, once every thread has finished (a hang fails the test)."""
    errors = []

    def body(i):
        try:
            work(i)
        except Exception as e:  # handed to the caller
            errors.append(e)
    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    assert not any(t.is_alive() for t in threads), "a thread did not finish (deadlock?)"
    return errors


class ScaledMean:
    """A Python-defined regressor: the mean of y times `scale` for every row."""

    def __init__(self, scale=1.0):
        self.scale = scale

    def fit(self, X, y):
        self.mean = float(np.mean(y))
        return self

    def predict(self, X):
        return np.full(X.shape[0], self.mean * self.scale)

    def get_params(self):
        return {"scale": self.scale}

    def set_params(self, **params):
        for key, value in params.items():
            setattr(self, key, value)
        return self
