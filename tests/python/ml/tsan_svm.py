"""Eight threads on one object at once, for every support vector machine class
(SVC with two and with three classes, NuSVC, SVR, NuSVR, OneClassSVM, LinearSVC,
LinearSVR) and for a composite holding one (OneVsRestClassifier over NuSVC):
each thread refits the shared object now and then and predicts with it, and
every prediction must equal the lone fit's. Not a pytest module: run it against
a ThreadSanitizer build of the extension (the report goes to stderr; the exit
status is 66 when ThreadSanitizer reported a race):

    RUDIVIR_BUILD_DIR=build-tsan RUDIVIR_BUILD_TARGET=_rudivir scripts/build -DRUDIVIR_TSAN=ON
    TSAN_OPTIONS="suppressions=scripts/tsan.supp exitcode=66" RUDIVIR_ML_THREADS=8 \\
      LD_PRELOAD=$(gcc -print-file-name=libtsan.so) PYTHONPATH=build-tsan/python \\
      /usr/bin/python3 tests/python/ml/tsan_svm.py
"""

import sys
import threading

import numpy as np

from rudivir import ml

THREADS = 8
ROUNDS = 4


def main():
    rng = np.random.default_rng(6)
    # Wide enough that kernel rows and predictions go to the pool.
    x = np.vstack([c + rng.normal(size=(150, 20)) for c in (0.0, 1.5, 3.0)])
    three = np.repeat([0.0, 1.0, 2.0], 150)
    two = (three > 0).astype(np.float64)
    target = x[:, 0] - 0.5 * x[:, 1] + 0.1 * rng.normal(size=len(x))
    cases = [
        (ml.SVC(c=1.0, kernel="rbf", gamma=0.05), two),
        (ml.SVC(c=1.0, kernel="poly", gamma=0.05, degree=2), three),
        (ml.NuSVC(nu=0.3, kernel="rbf", gamma=0.05), two),
        (ml.SVR(c=1.0, epsilon=0.1, kernel="linear"), target),
        (ml.NuSVR(nu=0.5, c=1.0, kernel="linear"), target),
        (ml.OneClassSVM(nu=0.2, kernel="rbf", gamma=0.05), two),
        (ml.LinearSVC(c=1.0), three),
        (ml.LinearSVR(c=1.0), target),
        (ml.OneVsRestClassifier(ml.NuSVC(nu=0.3, kernel="rbf", gamma=0.05)), three),
    ]
    failures = []
    for model, y in cases:
        name = type(model).__name__
        model.fit(x, y)
        expected = model.predict(x)

        def work(i, model=model, y=y, expected=expected, name=name):
            for r in range(ROUNDS):
                try:
                    if (i + r) % 3 == 0:
                        model.fit(x, y)
                    if not np.array_equal(model.predict(x), expected):
                        failures.append(f"{name}: a prediction differs from the lone fit's")
                    if not np.array_equal(model.predict(x[i : i + 1]), expected[i : i + 1]):
                        failures.append(f"{name}: a one-row prediction differs from the lone fit's")
                except Exception as exc:
                    failures.append(f"{name}: {exc!r}")

        threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
