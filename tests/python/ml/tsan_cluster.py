"""Eight threads on each fitted clustering object at once: one thread refits it
on the same rows while the other seven predict with it or read its labels, and
every result must equal the lone fit's. The fits run their parallel parts (the
k-means starts and assignment blocks, the neighbourhood and distance tasks) on
the engine's pool while the readers run. Not a pytest module: run it against a
ThreadSanitizer build of the extension (the report goes to stderr; the exit
status is 66 when ThreadSanitizer reported a race):

    RUDIVIR_BUILD_DIR=build-tsan RUDIVIR_BUILD_TARGET=_rudivir scripts/build -DRUDIVIR_TSAN=ON
    TSAN_OPTIONS="suppressions=scripts/tsan.supp exitcode=66 history_size=7" RUDIVIR_ML_THREADS=8 \\
      LD_PRELOAD=$(gcc -print-file-name=libtsan.so) PYTHONPATH=build-tsan/python \\
      /usr/bin/python3 tests/python/ml/tsan_cluster.py
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from thread_checks import transform_lanes  # noqa: E402

from rudivir import ml  # noqa: E402

THREADS = 8
ROUNDS = 3


def labels(model, _data):
    return np.asarray(model.labels_)


def predicted(model, data):
    return np.asarray(model.predict(data))


def main():
    rng = np.random.default_rng(6)
    centres = rng.normal(scale=6.0, size=(4, 5))
    x = np.vstack([c + rng.normal(size=(120, 5)) for c in centres])
    big = np.vstack([c + rng.normal(size=(3000, 5)) for c in centres])
    cases = [
        (ml.KMeans(n_clusters=4, random_state=0), big, predicted),
        (ml.MiniBatchKMeans(n_clusters=4, random_state=0), x, predicted),
        (ml.DBSCAN(eps=1.5, min_samples=5), x, labels),
        (ml.OPTICS(min_samples=5), x, labels),
        (ml.HDBSCAN(min_cluster_size=5), x, labels),
        (ml.Birch(threshold=1.0, n_clusters=4), x, labels),
        (ml.AgglomerativeClustering(n_clusters=4), x, labels),
        (ml.AffinityPropagation(damping=0.9), x, labels),
        (ml.SpectralClustering(n_clusters=4, gamma=0.05, random_state=0), x, labels),
        (ml.MeanShift(), x, labels),
    ]
    failures = transform_lanes(cases, THREADS, ROUNDS)
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
