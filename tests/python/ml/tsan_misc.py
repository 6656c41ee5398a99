"""Eight threads on one object at once (a GaussianMixture, a BernoulliRBM, the
boxed discriminant, naive Bayes, Gaussian-process, perceptron, isotonic and
calibration classes, the estimator-object PLSRegression, CCA, LabelPropagation and
LabelSpreading, and OneVsRestClassifier and OneVsOneClassifier over a native and
over a registered Python base): each thread refits the shared object and predicts
or transforms with it. Not a pytest module:
run it against a ThreadSanitizer build of the extension (the report goes to
stderr; the exit status is 66 when ThreadSanitizer reported a race):

    RUDIVIR_BUILD_DIR=build-tsan RUDIVIR_BUILD_TARGET=_rudivir scripts/build -DRUDIVIR_TSAN=ON
    TSAN_OPTIONS="suppressions=scripts/tsan.supp exitcode=66 history_size=7" RUDIVIR_ML_THREADS=8 \\
      LD_PRELOAD=$(gcc -print-file-name=libtsan.so) PYTHONPATH=build-tsan/python \\
      /usr/bin/python3 tests/python/ml/tsan_misc.py
"""

import sys
import threading

import numpy as np

from rudivir import ml


class NearestMean:
    """A Python base: 1.0 for rows nearer the mean of the rows labelled 1.0 in its
    last fit than to the mean of the others."""

    def fit(self, X, y):
        self.ones = X[y == 1.0].mean(axis=0)
        self.zeros = X[y != 1.0].mean(axis=0)
        return self

    def predict(self, X):
        near = np.linalg.norm(X - self.ones, axis=1) < np.linalg.norm(X - self.zeros, axis=1)
        return near.astype(np.float64)

THREADS = 8
ROUNDS = 4


def main():
    rng = np.random.default_rng(4)
    x = np.vstack([c + rng.normal(size=(400, 3)) for c in (0.0, 5.0, 10.0)])
    v = rng.random((300, 8))
    labels = np.repeat([0.0, 1.0, 2.0], 400)
    target = x @ np.array([1.0, -2.0, 0.5])
    counts = rng.poisson(1.0 + labels[:, None] * np.array([0.5, 1.0, 2.0])).astype(float)
    partial = np.where(np.arange(len(labels)) % 10 == 0, labels, -1.0)
    two = (labels > 0).astype(float)
    # The Gaussian process optimises on a small design; isotonic and calibration read one column.
    gx, gy = x[::20], target[::20]
    column = x[:, :1] - 5.0
    ml.register_estimator(NearestMean)
    cases = [
        (ml.GaussianMixture(n_components=3, random_state=0), x, None, lambda m, d: m.predict(d)),
        (ml.BernoulliRBM(n_components=6, n_iter=2, random_state=0), v, None, lambda m, d: m.transform(d)),
        (ml.LinearDiscriminantAnalysis(), x, labels, lambda m, d: m.predict(d)),
        (ml.PLSRegression(n_components=2), x, target, lambda m, d: m.predict(d)),
        (ml.OneVsOneClassifier(ml.LogisticRegression()), x, labels, lambda m, d: m.predict(d)),
        (ml.GaussianNB(), x, labels, lambda m, d: m.predict(d)),
        (ml.MultinomialNB(), counts, labels, lambda m, d: m.predict(d)),
        (ml.BernoulliNB(binarize=5.0), x, labels, lambda m, d: m.predict(d)),
        (ml.LabelPropagation(), x, partial, lambda m, d: m.predict(d)),
        (ml.LabelSpreading(), x, partial, lambda m, d: m.predict(d)),
        (ml.QuadraticDiscriminantAnalysis(), x, labels, lambda m, d: m.predict(d)),
        (ml.GaussianProcessRegressor(n_restarts_optimizer=2, random_state=0), gx, gy, lambda m, d: m.predict(d)),
        (ml.Perceptron(), x, labels, lambda m, d: m.predict(d)),
        (ml.IsotonicRegression(), column, target, lambda m, d: m.predict(d)),
        (ml.CalibratedClassifierCV(cv=3), column, two, lambda m, d: m.predict(d)),
        (ml.CCA(n_components=2), x, target, lambda m, d: m.predict(d)),
        (ml.OneVsRestClassifier(ml.DecisionTreeClassifier(max_depth=3)), x, labels, lambda m, d: m.predict(d)),
        (ml.OneVsRestClassifier(NearestMean()), x, labels, lambda m, d: m.predict(d)),
        (ml.OneVsOneClassifier(NearestMean()), x[::4], labels[::4], lambda m, d: m.predict(d)),
    ]
    failures = []
    for model, data, y, apply in cases:
        refit = (lambda m=model, d=data: m.fit(d)) if y is None else (lambda m=model, d=data, t=y: m.fit(d, t))
        refit()
        expected = apply(model, data)

        def work(i, model=model, data=data, apply=apply, expected=expected, refit=refit):
            for r in range(ROUNDS):
                try:
                    if (i + r) % 3 == 0:
                        refit()
                    if not np.array_equal(apply(model, data), expected):
                        failures.append(f"{type(model).__name__}: a result differs from the lone fit's")
                except Exception as exc:
                    failures.append(f"{type(model).__name__}: {exc!r}")

        threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    ml.unregister_py_estimator(NearestMean)
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
