"""Eight threads transforming one fitted preprocessing object of each class at once
(one of them refitting it meanwhile). Not a pytest module: run it against a
ThreadSanitizer build of the extension (the report goes to stderr; the exit status
is 66 when ThreadSanitizer reported a race):

    RUDIVIR_BUILD_DIR=build-tsan RUDIVIR_BUILD_TARGET=_rudivir scripts/build -DRUDIVIR_TSAN=ON
    TSAN_OPTIONS="suppressions=scripts/tsan.supp exitcode=66" \\
      LD_PRELOAD=$(gcc -print-file-name=libtsan.so) PYTHONPATH=build-tsan/python \\
      /usr/bin/python3 tests/python/ml/tsan_preprocessing.py
"""

import sys
import threading

import numpy as np

from rudivir import ml

THREADS = 8
ROUNDS = 6


def cases():
    rng = np.random.default_rng(3)
    x = rng.lognormal(size=(300, 6))
    holes = x.copy()
    holes[rng.random(holes.shape) < 0.1] = np.nan
    cats = rng.integers(0, 5, size=(300, 3)).astype(np.float64)
    labels = cats[:, 0].copy()
    return [
        (ml.StandardScaler(), x), (ml.MinMaxScaler(), x), (ml.RobustScaler(), x), (ml.MaxAbsScaler(), x),
        (ml.Normalizer(), x), (ml.Binarizer(1.0), x), (ml.PolynomialFeatures(2), x), (ml.PowerTransformer(), x),
        (ml.QuantileTransformer(n_quantiles=100), x), (ml.OneHotEncoder(), cats), (ml.OrdinalEncoder(), cats),
        (ml.LabelEncoder(), labels), (ml.LabelBinarizer(), labels), (ml.SimpleImputer(), holes),
        (ml.KNNImputer(3), holes), (ml.IterativeImputer(max_iter=3), holes),
    ]  # fmt: skip


def main():
    failures = []
    for obj, data in cases():
        obj.fit(data)
        want = obj.transform(data)
        barrier = threading.Barrier(THREADS)

        def lane(i, obj=obj, data=data, want=want, barrier=barrier):
            barrier.wait()
            try:
                for _ in range(ROUNDS):
                    if i == 0:
                        obj.fit(data)
                    elif not np.array_equal(obj.transform(data), want, equal_nan=True):
                        failures.append(f"{type(obj).__name__}: transform changed")
            except Exception as e:  # noqa: BLE001
                failures.append(f"{type(obj).__name__}: {e!r}")

        threads = [threading.Thread(target=lane, args=(i,)) for i in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
