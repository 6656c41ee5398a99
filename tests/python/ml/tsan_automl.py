"""Two AutoMl searches at once from two threads over 8 pool threads, repeated;
the seeded, deterministic candidates must rank the same in every round. Not a
pytest module: run it against a ThreadSanitizer build of the extension (the
report goes to stderr; the exit status is 66 when ThreadSanitizer reported a
race):

    RUDIVIR_BUILD_DIR=build-tsan RUDIVIR_BUILD_TARGET=_rudivir scripts/build -DRUDIVIR_TSAN=ON
    TSAN_OPTIONS="suppressions=scripts/tsan.supp exitcode=66 history_size=7" RUDIVIR_ML_THREADS=8 \\
      LD_PRELOAD=$(gcc -print-file-name=libtsan.so) PYTHONPATH=build-tsan/python \\
      /usr/bin/python3 tests/python/ml/tsan_automl.py
"""

import sys
import threading

import numpy as np

from rudivir.ml import AutoMl

ROUNDS = 3


def deterministic(result):
    return [(r["estimator_name"], r["best_params"], r["best_score"]) for r in result["rankings"]
            if "Forest" not in r["estimator_name"]]


def main():
    rng = np.random.default_rng(8)
    y = np.repeat([0.0, 1.0], 60)
    cx = rng.normal(size=(120, 4)) + y[:, None]
    rx = rng.normal(size=(120, 4))
    ry = rx @ np.array([1.0, 2.0, -1.0, 0.5]) + rng.normal(scale=0.2, size=120)
    config = {"random_state": 4}
    expected = {"c": deterministic(AutoMl.classify(cx, y, config)),
                "r": deterministic(AutoMl.regress(rx, ry, config))}
    failures = []

    def run(key):
        for _ in range(ROUNDS):
            got = deterministic(AutoMl.classify(cx, y, config) if key == "c" else AutoMl.regress(rx, ry, config))
            if got != expected[key]:
                failures.append(key)

    threads = [threading.Thread(target=run, args=(k,)) for k in ("c", "r")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        print("rankings changed:", failures, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
