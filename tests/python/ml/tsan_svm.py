"""Eight threads on one object at once, for every support vector machine class
(each a boxed estimator: SVC with two and with three classes, NuSVC, SVR, NuSVR,
OneClassSVM, LinearSVC, LinearSVR): the threads refit the shared object on one
of two targets now and then and predict, score and repr it meanwhile; every
prediction must equal that of a lone fit on one of the two. Not a pytest module: run it against a ThreadSanitizer
build of the extension (the report goes to stderr; the exit status is 66 when
ThreadSanitizer reported a race, 1 when a check failed):

    RUDIVIR_BUILD_DIR=build-tsan RUDIVIR_BUILD_TARGET=_rudivir scripts/build -DRUDIVIR_TSAN=ON
    TSAN_OPTIONS="suppressions=scripts/tsan.supp exitcode=66 history_size=7" RUDIVIR_ML_THREADS=8 \\
      LD_PRELOAD=$(gcc -print-file-name=libtsan.so) PYTHONPATH=build-tsan/python \\
      /usr/bin/python3 tests/python/ml/tsan_svm.py
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from thread_checks import hammer_one_object  # noqa: E402

from rudivir import ml  # noqa: E402

ROUNDS = 4


def main():
    rng = np.random.default_rng(6)
    # Wide enough that kernel rows and predictions go to the pool.
    x = np.vstack([c + rng.normal(size=(150, 20)) for c in (0.0, 1.5, 3.0)])
    three = np.repeat([0.0, 1.0, 2.0], 150)
    three_b = 2.0 - three
    two, two_b = (three > 0).astype(np.float64), (three > 1).astype(np.float64)
    # The regressors' sweeps cost rows squared per sweep: every fifth row.
    few = x[::5]
    target = few[:, 0] - 0.5 * few[:, 1] + 0.1 * rng.normal(size=len(few))
    target_b = few[:, 2] + 0.1 * rng.normal(size=len(few))
    cases = [
        (lambda: ml.SVC(c=1.0, kernel="rbf", gamma=0.05), x, two, two_b),
        (lambda: ml.SVC(c=1.0, kernel="poly", gamma=0.05, degree=2), x, three, three_b),
        (lambda: ml.NuSVC(nu=0.3, kernel="rbf", gamma=0.05), x, two, two_b),
        (lambda: ml.SVR(c=1.0, epsilon=0.1, kernel="rbf", gamma=0.05), few, target, target_b),
        (lambda: ml.NuSVR(nu=0.5, c=1.0, kernel="linear"), few, target, target_b),
        (lambda: ml.OneClassSVM(nu=0.2, kernel="rbf", gamma=0.05), x, two, two_b),
        (lambda: ml.LinearSVC(c=1.0), x, three, three_b),
        (lambda: ml.LinearSVR(c=1.0), few, target, target_b),
    ]
    failures = []
    for make, data, a, b in cases:
        try:
            hammer_one_object(make, data, {"a": a, "b": b}, ROUNDS)
        except AssertionError as exc:
            failures.append(f"{type(make()).__name__}: {exc}")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
