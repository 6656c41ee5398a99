"""Eight threads on one boosting object at once: one thread refits the shared
object while the other seven predict with it, for each boosting class. Not a
pytest module: run it against a ThreadSanitizer build of the extension (the
report goes to stderr; the exit status is 66 when ThreadSanitizer reported a
race):

    RUDIVIR_BUILD_DIR=build-tsan RUDIVIR_BUILD_TARGET=_rudivir scripts/build -DRUDIVIR_TSAN=ON
    TSAN_OPTIONS="suppressions=scripts/tsan.supp exitcode=66 history_size=7" RUDIVIR_ML_THREADS=8 \\
      LD_PRELOAD=$(gcc -print-file-name=libtsan.so) PYTHONPATH=build-tsan/python \\
      /usr/bin/python3 tests/python/ml/tsan_boosting.py
"""

import sys
import threading

import numpy as np

from rudivir import ml

THREADS = 8
ROUNDS = 3


def main():
    rng = np.random.default_rng(11)
    # Enough rows that the predictions run on the pool.
    x = rng.normal(size=(3000, 6))
    x[rng.random(size=x.shape) < 0.02] = np.nan
    clean = np.nan_to_num(x)
    target = 2.0 * clean[:, 0] + np.sin(clean[:, 1]) + 0.1 * rng.normal(size=len(x))
    labels = np.digitize(target, [-1.0, 1.0]).astype(np.float64)
    # The histogram trees hand a step to the pool only when it is big enough: wide
    # rows, so that the root's histograms and the deeper levels' searches go there.
    wide = rng.normal(size=(4000, 20))
    wide[rng.random(size=wide.shape) < 0.02] = np.nan
    wide_target = 2.0 * np.nan_to_num(wide[:, 0]) + np.sin(np.nan_to_num(wide[:, 1])) + 0.1 * rng.normal(size=len(wide))
    wide_labels = np.digitize(wide_target, [-1.0, 1.0]).astype(np.float64)
    # (model, x, y, whether a refit gives the same predictions)
    cases = [
        (ml.HistGradientBoostingRegressor(20, 0.1, 6, 255), x, target, True),
        (ml.HistGradientBoostingRegressor(10, 0.1, 6, 255), wide, wide_target, True),
        (ml.HistGradientBoostingClassifier(10, 0.1, 5, 255), x, labels, True),
        (ml.HistGradientBoostingClassifier(5, 0.1, 6, 255), wide, wide_labels, True),
        (ml.GradientBoostingRegressor(20, 0.1, 3), clean, target, True),
        (ml.GradientBoostingClassifier(8, 0.1, 3), clean, labels, True),
        (ml.DartRegressor(15, 0.1, 3, 0.2), clean, target, False),
        (ml.AdaBoostRegressor(10, random_state=0), clean, target, True),
        (ml.AdaBoostClassifier(10, random_state=0), clean, labels, True),
    ]
    failures = []
    for model, data, y, repeatable in cases:
        model.fit(data, y)
        expected = np.asarray(model.predict(data))

        def work(i, model=model, data=data, y=y, expected=expected, repeatable=repeatable):
            name = type(model).__name__
            for _ in range(ROUNDS):
                try:
                    if i == 0:
                        model.fit(data, y)
                        continue
                    got = np.asarray(model.predict(data))
                    if got.shape != expected.shape:
                        failures.append(f"{name}: a prediction has shape {got.shape}")
                    elif repeatable and not np.array_equal(got, expected):
                        failures.append(f"{name}: a result differs from the lone fit's")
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
