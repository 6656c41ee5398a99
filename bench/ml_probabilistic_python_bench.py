"""Discriminants, Gaussian processes, perceptrons, isotonic regression,
calibration, PLS and the multi-class wrappers from Python against scikit-learn.

Each side runs in a fresh interpreter (the peer through scripts/ml-peers run) with
the same thread count (RUDIVIR_ML_THREADS, OMP_NUM_THREADS, OPENBLAS_NUM_THREADS);
both sides name their BLAS. Rows (20 features):
  - LDA, QDA, PLS (2 components), isotonic (one column), calibration (one
    column of decision values, cv 1): fit and predict at n = 10^3 to 10^5 (10^6
    without --quick), and a one-row predict; target at least 2x the peer from
    10^4, 5x at 10^3 and for one row;
  - MLPClassifier [64], max_iter 20 (the loss still falls): fit and predict;
  - GaussianProcessRegressor, RBF, n 500 to 2000 (4000 without --quick): predict
    (target 2x); fit is reported only (golden-section tuning evaluates the
    likelihood far more often than the peer's gradient optimiser);
  - OneVsOneClassifier(LogisticRegression()), 10 classes: fit and predict;
  - quality with equal parameters: LDA/QDA on iris and wine, MLP on digits,
    GPR on diabetes (scaled, alpha 0.1, R²), isotonic on diabetes bmi (R²),
    calibration on breast_cancer (a NumPy score, cv 1, equal labels),
    OneVsRest(Ridge) on iris and wine (equal), OneVsOne(LogisticRegression) on wine.

    PYTHONPATH=build/python /usr/bin/python3 bench/ml_probabilistic_python_bench.py [--threads 8] [--quick]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "scripts", "ml-peers")
PYTHON = "/usr/bin/python3"

DATASETS = r"""
import sys
import numpy as np
from sklearn import datasets
out = {}
for name in ("iris", "wine", "digits", "diabetes", "breast_cancer"):
    x, y = getattr(datasets, "load_" + name)(return_X_y=True)
    out[name + "_x"], out[name + "_y"] = x.astype(np.float64), y.astype(np.float64)
np.savez(sys.argv[1], **out)
"""

SIDE = r"""
import json, sys
import numpy as np
side, sizes, gp_sizes, data_file = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3]), sys.argv[4]
sys.path.insert(0, sys.argv[5])
from python_bench_timing import best_of
if side == "rudivir":
    from rudivir import ml
    M = dict(lda=ml.LinearDiscriminantAnalysis, qda=ml.QuadraticDiscriminantAnalysis,
             pls=lambda: ml.PLSRegression(n_components=2), iso=ml.IsotonicRegression,
             cal=lambda: ml.CalibratedClassifierCV(cv=1),
             mlp=lambda: ml.MLPClassifier(hidden_layer_sizes=[64], max_iter=20, random_state=0),
             mlp_q=lambda: ml.MLPClassifier(hidden_layer_sizes=[64], random_state=0),
             gpr=lambda a=1e-10: ml.GaussianProcessRegressor(alpha=a, n_restarts_optimizer=0, random_state=0),
             ovo=lambda: ml.OneVsOneClassifier(ml.LogisticRegression()),
             ovr_ridge=lambda: ml.OneVsRestClassifier(ml.Ridge()))
    blas = "Eigen"
else:
    from sklearn.discriminant_analysis import LinearDiscriminantAnalysis, QuadraticDiscriminantAnalysis
    from sklearn.cross_decomposition import PLSRegression
    from sklearn.isotonic import IsotonicRegression
    from sklearn.neural_network import MLPClassifier
    from sklearn.gaussian_process import GaussianProcessRegressor
    from sklearn.gaussian_process.kernels import RBF
    from sklearn.multiclass import OneVsOneClassifier, OneVsRestClassifier
    from sklearn.linear_model import LogisticRegression, Ridge

    class Cal:  # Platt scaling on one column of decision values, no folds
        def fit(self, s, y):
            self.m = LogisticRegression(C=1e10).fit(s, y)
            return self
        def predict(self, s):
            return (self.m.predict_proba(s)[:, 1] >= 0.5).astype(float)

    class Iso(IsotonicRegression):
        def fit(self, x, y):
            return super().fit(x[:, 0], y)
        def predict(self, x):
            return super().predict(x[:, 0])

    M = dict(lda=LinearDiscriminantAnalysis, qda=QuadraticDiscriminantAnalysis,
             pls=lambda: PLSRegression(n_components=2), iso=lambda: Iso(out_of_bounds="clip"), cal=Cal,
             mlp=lambda: MLPClassifier(hidden_layer_sizes=(64,), max_iter=20, random_state=0),
             mlp_q=lambda: MLPClassifier(hidden_layer_sizes=(64,), random_state=0),
             gpr=lambda a=1e-10: GaussianProcessRegressor(RBF(1.0), alpha=a, n_restarts_optimizer=0, random_state=0),
             ovo=lambda: OneVsOneClassifier(LogisticRegression()),
             ovr_ridge=lambda: OneVsRestClassifier(Ridge()))
    import os as _os
    with open("/proc/self/maps") as maps:
        loaded = {_os.path.basename(line.split()[-1]) for line in maps if ("blas" in line.lower() or "lapack" in line.lower()) and ".cpython-" not in line}
    blas = ",".join(sorted(loaded)) or "unknown"

import warnings
warnings.filterwarnings("ignore")
rng = np.random.default_rng(7)
out = {"blas": blas}

def timed(label, make, x, y, n, one=True, repeats=None):
    model = make()
    if repeats is None:
        repeats = 3 if n <= 10_000 else 1
    out[f"{label} fit n={n}"] = best_of(repeats, lambda: model.fit(x, y))
    # Predictions take well under a millisecond here: more tries, so one scheduler
    # hiccup on a loaded machine does not decide the row.
    out[f"{label} predict n={n}"] = best_of(10 if n <= 10_000 else 1, lambda: model.predict(x))
    if one and n == sizes[0]:
        row = x[:1].copy()
        out[f"{label} predict 1 row (us)"] = best_of(3, lambda: [model.predict(row) for _ in range(200)]) / 200 * 1e6

for n in sizes:
    x = rng.normal(size=(n, 20))
    labels = (x[:, :3].sum(axis=1) > 0).astype(float) + (x[:, 3] > 0.5)
    target = x @ rng.normal(size=20) + 0.1 * rng.normal(size=n)
    column = x[:, :1].copy()
    binary = (column[:, 0] + 0.5 * rng.normal(size=n) > 0).astype(float)
    timed("LDA", M["lda"], x, labels, n)
    timed("QDA", M["qda"], x, labels, n)
    timed("PLSRegression", M["pls"], x, target, n)
    timed("IsotonicRegression", M["iso"], column, target, n)
    timed("CalibratedClassifierCV", M["cal"], column, binary, n)
    if n <= 100_000:
        timed("MLPClassifier max_iter 20", M["mlp"], x, labels, n, one=False)
        ten = np.floor((x[:, 0] + 3.0) * 10.0 / 6.0).clip(0, 9)
        timed("OneVsOne(LogisticRegression) 10 classes", M["ovo"], x, ten, n, one=False)
for n in gp_sizes:
    x = rng.normal(size=(n, 5))
    y = np.sin(x[:, 0]) + 0.1 * rng.normal(size=n)
    # A fit at 2000 rows and more takes seconds on either side: one run is enough.
    timed("GaussianProcessRegressor", lambda: M["gpr"](0.01), x, y, n, one=False, repeats=3 if n <= 1000 else 1)

d = np.load(data_file)
def score_of(make, x, y, xt=None, yt=None):
    m = make()
    m.fit(x, y)
    p = m.predict(x if xt is None else xt)
    t = y if yt is None else yt
    return float(np.mean(np.abs(p - t) < 1e-10))
def r2(p, t):
    return float(1 - ((t - p) ** 2).sum() / ((t - t.mean()) ** 2).sum())
for name in ("iris", "wine"):
    out[f"quality LDA {name}"] = score_of(M["lda"], d[name + "_x"], d[name + "_y"])
    out[f"quality QDA {name}"] = score_of(M["qda"], d[name + "_x"], d[name + "_y"])
    out[f"quality OneVsRest(Ridge) {name}"] = score_of(M["ovr_ridge"], d[name + "_x"], d[name + "_y"])
wx = (d["wine_x"] - d["wine_x"].mean(0)) / d["wine_x"].std(0)
out["quality OneVsOne(LogisticRegression) wine"] = score_of(M["ovo"], wx, d["wine_y"])
dx = d["digits_x"] / 16.0
perm = np.random.default_rng(0).permutation(len(dx))
tr, te = perm[: len(dx) * 7 // 10], perm[len(dx) * 7 // 10 :]
out["quality MLP digits"] = score_of(M["mlp_q"], dx[tr], d["digits_y"][tr], dx[te], d["digits_y"][te])
gx = (d["diabetes_x"] - d["diabetes_x"].mean(0)) / d["diabetes_x"].std(0)
gy = (d["diabetes_y"] - d["diabetes_y"].mean()) / d["diabetes_y"].std()
m = M["gpr"](0.1); m.fit(gx[tr[tr < len(gx)]], gy[tr[tr < len(gx)]])
held = te[te < len(gx)]
out["quality GPR diabetes R2"] = r2(m.predict(gx[held]), gy[held])
bmi = d["diabetes_x"][:, 2:3].copy()
m = M["iso"](); m.fit(bmi, d["diabetes_y"])
out["quality isotonic diabetes bmi R2"] = r2(m.predict(bmi), d["diabetes_y"])
bc = (d["breast_cancer_x"] - d["breast_cancer_x"].mean(0)) / d["breast_cancer_x"].std(0)
score = (bc @ np.linspace(-1, 1, bc.shape[1]))[:, None]
m = M["cal"](); m.fit(score, d["breast_cancer_y"])
np.save(sys.argv[6], m.predict(score))
json.dump(out, sys.stdout)
"""


def run(args, env):
    done = subprocess.run(args, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        sys.exit(f"{args[0]} failed:\n{done.stderr}")
    return done.stdout


def main():
    import numpy as np

    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--quick", action="store_true", help="sizes up to 10^4 only")
    opts = parser.parse_args()
    sizes = [1_000, 10_000] if opts.quick else [1_000, 10_000, 100_000, 1_000_000]
    gp_sizes = [500, 1000] if opts.quick else [500, 1000, 2000, 4000]
    env = dict(os.environ)
    for var in ("RUDIVIR_ML_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
        env[var] = str(opts.threads)
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data.npz")
        run([PEERS, "run", "--", PYTHON, "-c", DATASETS, data], env)
        sides, labels = {}, {}
        for side in ("rudivir", "sklearn"):
            labels[side] = os.path.join(tmp, side + "_calibrated.npy")
            args = [PYTHON, "-c", SIDE, side, json.dumps(sizes), json.dumps(gp_sizes), data,
                    os.path.join(ROOT, "bench"), labels[side]]
            if side == "sklearn":
                args = [PEERS, "run", "--"] + args
            sides[side] = json.loads(run(args, env))
        equal = float(np.array_equal(np.load(labels["rudivir"]), np.load(labels["sklearn"])))
    ours, peer = sides["rudivir"], sides["sklearn"]
    ours["quality calibration breast_cancer labels equal"] = equal
    peer["quality calibration breast_cancer labels equal"] = 1.0
    print(f"threads: {opts.threads}, load average: {os.getloadavg()[0]:.1f}, "
          f"BLAS: rudivir {ours.pop('blas')}, sklearn {peer.pop('blas')}")
    print(f"{'row':56} {'rudivir':>12} {'sklearn':>12} {'ratio':>8}")
    for key in ours:
        a, b = ours[key], peer[key]
        if key.startswith("quality"):
            print(f"{key:56} {a:12.4f} {b:12.4f} {a - b:+8.4f}")
        else:
            print(f"{key:56} {a:12.6f} {b:12.6f} {b / a:7.1f}x")


if __name__ == "__main__":
    main()
