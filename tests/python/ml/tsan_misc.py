"""Eight threads on one GaussianMixture and one BernoulliRBM at once: each thread
refits the shared object and predicts or transforms with it. Not a pytest module:
run it against a ThreadSanitizer build of the extension (the report goes to
stderr; the exit status is 66 when ThreadSanitizer reported a race):

    RUDIVIR_BUILD_DIR=build-tsan RUDIVIR_BUILD_TARGET=_rudivir scripts/build -DRUDIVIR_TSAN=ON
    TSAN_OPTIONS="suppressions=scripts/tsan.supp exitcode=66" \\
      LD_PRELOAD=$(gcc -print-file-name=libtsan.so) PYTHONPATH=build-tsan/python \\
      /usr/bin/python3 tests/python/ml/tsan_misc.py
"""

import sys
import threading

import numpy as np

from rudivir import ml

THREADS = 8
ROUNDS = 4


def main():
    rng = np.random.default_rng(4)
    x = np.vstack([c + rng.normal(size=(400, 3)) for c in (0.0, 5.0, 10.0)])
    v = rng.random((300, 8))
    cases = [
        (ml.GaussianMixture(n_components=3, random_state=0), x, lambda m, d: m.predict(d)),
        (ml.BernoulliRBM(n_components=6, n_iter=2, random_state=0), v, lambda m, d: m.transform(d)),
    ]
    failures = []
    for model, data, apply in cases:
        model.fit(data)
        expected = apply(model, data)

        def work(i, model=model, data=data, apply=apply, expected=expected):
            for r in range(ROUNDS):
                try:
                    if (i + r) % 3 == 0:
                        model.fit(data)
                    if not np.array_equal(apply(model, data), expected):
                        failures.append(f"{type(model).__name__}: a result differs from the lone fit's")
                except Exception as exc:
                    failures.append(f"{type(model).__name__}: {exc!r}")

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
