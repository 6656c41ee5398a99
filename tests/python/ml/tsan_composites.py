"""Eight threads transforming one fitted column transformer, feature union and
pipeline at once, with a fit of a fresh column transformer (its entries on the
engine's pool) beside them. Not a pytest module: run it against a
ThreadSanitizer build of the extension (the report goes to stderr; the exit
status is 66 when ThreadSanitizer reported a race):

    RUDIVIR_BUILD_DIR=build-tsan RUDIVIR_BUILD_TARGET=_rudivir scripts/build -DRUDIVIR_TSAN=ON -DRUDIVIR_WERROR=OFF
    TSAN_OPTIONS="suppressions=scripts/tsan.supp exitcode=66 history_size=7" RUDIVIR_ML_THREADS=8 \\
      LD_PRELOAD=$(gcc -print-file-name=libtsan.so) PYTHONPATH=build-tsan/python \\
      /usr/bin/python3 tests/python/ml/tsan_composites.py
"""

import sys
import threading

import numpy as np

from rudivir import ml

THREADS = 8
ROUNDS = 10


def column_transformer():
    return ml.ColumnTransformer(
        [(f"s{k}", ml.StandardScaler(), [3 * k, 3 * k + 1, 3 * k + 2]) for k in range(4)], remainder="passthrough"
    )


def main():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(400, 14)) * 3 + 1
    y = x @ rng.normal(size=14)
    ct = column_transformer()
    fu = ml.FeatureUnion([("a", ml.StandardScaler()), ("b", ml.StandardScaler(with_std=False))])
    pipe = ml.Pipeline([("s", ml.StandardScaler()), ("lr", ml.LinearRegression())])
    want = {"ct": ct.fit_transform(x), "fu": fu.fit_transform(x)}
    pipe.fit(x, y)
    want["pipe"] = pipe.predict(x)
    barrier = threading.Barrier(THREADS)
    failures = []

    def lane(i):
        barrier.wait()
        try:
            for _ in range(ROUNDS):
                if i == 0:
                    if not np.array_equal(column_transformer().fit_transform(x), want["ct"]):
                        failures.append("a fresh fit differs")
                    continue
                got = {"ct": ct.transform(x), "fu": fu.transform(x), "pipe": pipe.predict(x)}
                for key, value in got.items():
                    if not np.array_equal(value, want[key]):
                        failures.append(f"{key}: transform changed")
        except Exception as e:  # noqa: BLE001
            failures.append(repr(e))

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
