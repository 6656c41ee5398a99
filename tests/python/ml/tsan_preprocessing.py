"""Eight threads transforming one fitted preprocessing object of each class at once
(one of them refitting it meanwhile). Not a pytest module: run it against a
ThreadSanitizer build of the extension (the report goes to stderr; the exit status
is 66 when ThreadSanitizer reported a race):

    RUDIVIR_BUILD_DIR=build-tsan RUDIVIR_BUILD_TARGET=_rudivir scripts/build -DRUDIVIR_TSAN=ON
    TSAN_OPTIONS="suppressions=scripts/tsan.supp exitcode=66 history_size=7" RUDIVIR_ML_THREADS=8 \\
      LD_PRELOAD=$(gcc -print-file-name=libtsan.so) PYTHONPATH=build-tsan/python \\
      /usr/bin/python3 tests/python/ml/tsan_preprocessing.py
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from thread_checks import transform_lanes  # noqa: E402

from rudivir import ml  # noqa: E402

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
    failures = transform_lanes(cases(), THREADS, ROUNDS)
    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
