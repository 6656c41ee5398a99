"""Eight threads transforming one fitted text object of each class at once (one of
them refitting it meanwhile). Not a pytest module: run it against a ThreadSanitizer
build of the extension as tsan_preprocessing.py describes, with this file's name."""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from thread_checks import transform_lanes  # noqa: E402

from rudivir import ml  # noqa: E402

THREADS = 8
ROUNDS = 4


def cases():
    corpus = [" ".join(f"w{(i * 7 + k * k) % 61}" for k in range(15)) + " \u03a3\u039f\u03a6\u039f\u03a3"
              for i in range(700)]
    counts = np.random.default_rng(5).poisson(0.7, size=(500, 40)).astype(np.float64)
    return [
        (ml.CountVectorizer(ngram_range_max=2), corpus), (ml.TfidfVectorizer(), corpus),
        (ml.HashingVectorizer(n_features=512), corpus), (ml.TfidfTransformer(), counts),
    ]  # fmt: skip


def main():
    failures = transform_lanes(cases(), THREADS, ROUNDS)
    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
