"""Eight threads on one object at once, for the tree, forest, bagging, voting and
stacking classes (boxed and concrete): the threads refit the shared object on one
of two targets now and then and predict, score and repr it meanwhile; every
prediction must equal that of a lone fit on one of the two. For an isolation
forest one thread refits it while the others read its labels and scores. Not a pytest module: run it against a ThreadSanitizer build of
the extension (the report goes to stderr; the exit status is 66 when
ThreadSanitizer reported a race, 1 when a check failed):

    RUDIVIR_BUILD_DIR=build-tsan RUDIVIR_BUILD_TARGET=_rudivir scripts/build -DRUDIVIR_TSAN=ON
    TSAN_OPTIONS="suppressions=scripts/tsan.supp exitcode=66 history_size=7" RUDIVIR_ML_THREADS=8 \\
      LD_PRELOAD=$(gcc -print-file-name=libtsan.so) PYTHONPATH=build-tsan/python \\
      /usr/bin/python3 tests/python/ml/tsan_trees.py
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from thread_checks import hammer_one_object, transform_lanes  # noqa: E402

from rudivir import ml  # noqa: E402

ROUNDS = 3


def main():
    rng = np.random.default_rng(9)
    # Enough rows that a single tree's predictions are cut into chunks for the pool.
    x = rng.normal(size=(6000, 8))
    labels = (x[:, 0] + 0.5 * x[:, 1] > 0).astype(np.float64)
    labels_b = (x[:, 2] > 0.3).astype(np.float64)
    target = x[:, 0] - 0.5 * x[:, 1] + 0.1 * rng.normal(size=len(x))
    target_b = x[:, 3] * x[:, 4]
    cases = [
        (lambda: ml.DecisionTreeClassifier(max_depth=8), labels, labels_b),
        (lambda: ml.DecisionTreeRegressor(max_depth=8), target, target_b),
        (lambda: ml.RandomForestClassifier(n_estimators=12, max_depth=6, random_state=1), labels, labels_b),
        (lambda: ml.RandomForestRegressor(n_estimators=12, max_depth=6, random_state=1), target, target_b),
        (lambda: ml.ExtraTreesClassifier(n_estimators=12, max_depth=6, random_state=2), labels, labels_b),
        (lambda: ml.ExtraTreesRegressor(n_estimators=12, max_depth=6, random_state=2), target, target_b),
    ]
    # The ensembles of trees fit many models per refit: fewer rows keep the run short.
    few = slice(0, 1500)
    small = [
        (lambda: ml.BaggingClassifier(6, 0.8, 0.75, max_depth=6, random_state=3), labels, labels_b),
        (lambda: ml.BaggingRegressor(6, 0.8, 0.75, max_depth=6, random_state=3), target, target_b),
        (lambda: ml.VotingClassifier([(4, 2), (6, 2), (None, 5)]), labels, labels_b),
        (lambda: ml.VotingRegressor([(4, 2), (6, 2), (None, 5)]), target, target_b),
        (lambda: ml.StackingClassifier(cv=3), labels, labels_b),
        (lambda: ml.StackingRegressor(cv=3), target, target_b),
    ]
    failures = []
    for make, a, b in cases:
        try:
            hammer_one_object(make, x, {"a": a, "b": b}, ROUNDS)
        except AssertionError as exc:
            failures.append(f"{type(make()).__name__}: {exc}")
    for make, a, b in small:
        try:
            hammer_one_object(make, x[few], {"a": a[few], "b": b[few]}, ROUNDS)
        except AssertionError as exc:
            failures.append(f"{type(make()).__name__}: {exc}")
    forest = ml.IsolationForest(20, 0.1, max_samples=256, random_state=4)
    failures += transform_lanes(
        [(forest, x, lambda m, d: m.predict(d)), (forest, x, lambda m, d: m.score_samples(d))], 8, ROUNDS
    )
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
