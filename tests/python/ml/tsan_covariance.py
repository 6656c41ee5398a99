"""Eight threads on one LedoitWolf, one MinCovDet and one GraphicalLasso at once:
each thread refits the shared object and reads its arrays. Not a pytest module:
run it against a ThreadSanitizer build of the extension (the report goes to
stderr; the exit status is 66 when ThreadSanitizer reported a race):

    RUDIVIR_BUILD_DIR=build-tsan RUDIVIR_BUILD_TARGET=_rudivir scripts/build -DRUDIVIR_TSAN=ON
    TSAN_OPTIONS="suppressions=scripts/tsan.supp exitcode=66 history_size=7" RUDIVIR_ML_THREADS=8 \\
      LD_PRELOAD=$(gcc -print-file-name=libtsan.so) PYTHONPATH=build-tsan/python \\
      /usr/bin/python3 tests/python/ml/tsan_covariance.py
"""

import sys
import threading

import numpy as np

from rudivir import ml

THREADS = 8
ROUNDS = 4


def hammer(model, x):
    """Refits and reads one shared object from THREADS threads; returns the failures."""
    model.fit(x)
    expected = model.covariance_
    failures = []

    def work(i):
        for r in range(ROUNDS):
            try:
                if (i + r) % 3 == 0:
                    model.fit(x)
                got = model.covariance_
                model.precision_
                repr(model)
                if not np.array_equal(got, expected):
                    failures.append(f"{type(model).__name__}: covariance changed")
            except Exception as error:  # noqa: BLE001 - reported below
                failures.append(f"{type(model).__name__}: {error!r}")

    threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return failures


def main():
    x = np.random.default_rng(3).normal(size=(400, 6))
    failures = []
    for model in (ml.LedoitWolf(), ml.MinCovDet(random_state=0), ml.GraphicalLasso()):
        failures += hammer(model, x)
    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
