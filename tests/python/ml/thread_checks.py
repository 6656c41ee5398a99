"""Shared checks of the estimator classes under threads: one program run with a
given engine thread count, and eight Python threads refitting and predicting
one object."""

import os
import subprocess
import sys
import threading

import numpy as np


def run_with_engine_threads(program, threads):
    """The output lines of `program` run in a fresh interpreter with RUDIVIR_ML_THREADS set."""
    env = dict(os.environ, RUDIVIR_ML_THREADS=str(threads))
    done = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def hammer_one_object(make, x, targets, rounds):
    """Eight threads refit one object of `make()` on targets["a"] or targets["b"] and
    predict on x; every prediction must equal that of a lone object fitted on one of
    the two. Returns the shared object."""
    reference = {}
    for key, target in targets.items():
        m = make()
        m.fit(x, target)
        reference[key] = m.predict(x)
    shared = make()
    shared.fit(x, targets["a"])
    failures = []

    def work(k):
        try:
            for i in range(rounds):
                if (i + k) % 3 == 0:
                    shared.fit(x, targets["a"] if (i + k) % 2 == 0 else targets["b"])
                p = shared.predict(x)
                if not (np.array_equal(p, reference["a"]) or np.array_equal(p, reference["b"])):
                    failures.append("torn prediction")
                shared.score(x, targets["a"])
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
    return shared


def _transform(obj, data):
    return obj.transform(data)


def transform_lanes(cases, threads=8, rounds=6):
    """For each (fitted-able object, data) or (object, data, read): `threads` threads
    at once, the first refitting the object on data and the others reading it with
    read(object, data) (by default its transform of data), each result to equal the
    one before the threads started. Returns the failures as texts."""
    failures = []
    for obj, data, *rest in cases:
        read = rest[0] if rest else _transform
        obj.fit(data)
        want = read(obj, data)
        barrier = threading.Barrier(threads)

        def lane(i, obj=obj, data=data, want=want, barrier=barrier, read=read):
            barrier.wait()
            try:
                for _ in range(rounds):
                    if i == 0:
                        obj.fit(data)
                    elif not np.array_equal(read(obj, data), want, equal_nan=True):
                        failures.append(f"{type(obj).__name__}: a result changed")
            except Exception as e:  # noqa: BLE001
                failures.append(f"{type(obj).__name__}: {e!r}")

        lanes = [threading.Thread(target=lane, args=(i,)) for i in range(threads)]
        for t in lanes:
            t.start()
        for t in lanes:
            t.join()
    return failures
