"""Threads folding batches into one IncrementalPCA while others transform with it,
threads refitting and transforming one object of each other decomposition
class, and threads refitting one TSNE (its gradient runs in row blocks on the
pool) while others read its embedding. Not a pytest module: run it against a ThreadSanitizer build of the
extension (the report goes to stderr; the exit status is 66 when ThreadSanitizer
reported a race):

    RUDIVIR_BUILD_DIR=build-tsan RUDIVIR_BUILD_TARGET=_rudivir scripts/build -DRUDIVIR_TSAN=ON
    TSAN_OPTIONS="suppressions=scripts/tsan.supp exitcode=66 history_size=7" RUDIVIR_ML_THREADS=8 \\
      LD_PRELOAD=$(gcc -print-file-name=libtsan.so) PYTHONPATH=build-tsan/python \\
      /usr/bin/python3 tests/python/ml/tsan_decomposition.py
"""

import sys
import threading

import numpy as np

from rudivir import ml

THREADS = 8
ROUNDS = 6


def main():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(300, 6))
    failures = []

    shared = ml.IncrementalPCA(3)
    shared.partial_fit(x)
    barrier = threading.Barrier(THREADS)

    def lane(i):
        barrier.wait()
        try:
            for r in range(ROUNDS):
                if i % 2 == 0:
                    shared.partial_fit(x[(r * 37) % 250 :][:50])
                elif shared.transform(x).shape != (300, 3):
                    failures.append("IncrementalPCA: torn transform")
        except Exception as e:  # noqa: BLE001
            failures.append(f"IncrementalPCA: {e!r}")

    threads = [threading.Thread(target=lane, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    for obj in [ml.PCA(3), ml.KernelPCA(3), ml.TruncatedSVD(3, random_state=0), ml.SparsePCA(2, random_state=0),
                ml.RBFSampler(random_state=0), ml.Nystroem(random_state=0), ml.FastICA(random_state=0),
                ml.NMF(2, random_state=0), ml.LatentDirichletAllocation(3, random_state=0),
                ml.DictionaryLearning(2, max_iter=20, random_state=0), ml.FactorAnalysis(2)]:  # fmt: skip
        if isinstance(obj, (ml.NMF, ml.LatentDirichletAllocation)):
            x = np.abs(x)
        obj.fit(x)
        want = obj.transform(x)
        barrier = threading.Barrier(THREADS)

        def refit_lane(i, obj=obj, want=want, barrier=barrier):
            barrier.wait()
            try:
                for _ in range(ROUNDS):
                    if i == 0:
                        obj.fit(x)
                    else:
                        got = obj.transform(x)
                        if not np.array_equal(got, want):
                            failures.append(f"{type(obj).__name__}: transform changed")
            except Exception as e:  # noqa: BLE001
                failures.append(f"{type(obj).__name__}: {e!r}")

        threads = [threading.Thread(target=refit_lane, args=(i,)) for i in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    tsne = ml.TSNE(perplexity=10.0, n_iter=120, random_state=0)
    small = x[:160]
    want = tsne.fit_transform(small)
    barrier = threading.Barrier(THREADS)

    def tsne_lane(i):
        barrier.wait()
        try:
            for _ in range(2):
                if i % 4 == 0:
                    tsne.fit(small)
                elif not np.array_equal(tsne.embedding_, want):
                    failures.append("TSNE: embedding changed")
                repr(tsne)
        except Exception as e:  # noqa: BLE001
            failures.append(f"TSNE: {e!r}")

    threads = [threading.Thread(target=tsne_lane, args=(i,)) for i in range(THREADS)]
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
