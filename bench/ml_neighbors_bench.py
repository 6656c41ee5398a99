"""Nearest neighbours and univariate feature selection from Python against
scikit-learn, in the same run.

Each side runs in a fresh interpreter (the peer through scripts/ml-peers run)
with the same thread count (RUDIVIR_ML_THREADS, OMP_NUM_THREADS,
OPENBLAS_NUM_THREADS and the peer's n_jobs); each side names its BLAS. Rows:
  - fit and predict of KNeighborsClassifier/Regressor (k = 5) and
    RadiusNeighborsClassifier/Regressor at n = 10^3, 10^4, 10^5 training rows
    of width 8 (this engine's k-d tree) and 32 (its exhaustive scan), 10^4
    query rows near the training rows; the peer uses algorithm="auto";
  - a one-row predict of the fitted n = 10^3 models: microseconds;
  - NearestCentroid fit and predict at n = 10^4 to 10^6, width 20;
  - f_classif, f_regression, chi2 and SelectKBest(k=10) fit at n = 10^3 to
    10^6, width 100.
  Targets: at least 2x the peer from 10^4, 5x at 10^3 and for the one-row
  predict, never slower.
  - quality: accuracy (R^2 for the regressors) on iris, wine, breast_cancer
    and diabetes (70/30 split, seed 0) equal to the peer's, and the columns
    SelectKBest(k=10) picks on breast_cancer.

    PYTHONPATH=build/python /usr/bin/python3 bench/ml_neighbors_bench.py [--threads 8] [--quick]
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
from sklearn.model_selection import train_test_split
out = {}
for name in ("iris", "wine", "breast_cancer", "diabetes"):
    x, y = getattr(datasets, "load_" + name)(return_X_y=True)
    xa, xb, ya, yb = train_test_split(x.astype(np.float64), y.astype(np.float64), test_size=0.3, random_state=0)
    out.update({name + "_xa": xa, name + "_xb": xb, name + "_ya": ya, name + "_yb": yb})
np.savez(sys.argv[1], **out)
"""

SIDE = r"""
import json, sys
import numpy as np
side, threads, sizes, wide_sizes, data_file = (sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3]),
                                               json.loads(sys.argv[4]), sys.argv[5])
sys.path.insert(0, sys.argv[6])
from python_bench_timing import best_of
if side == "rudivir":
    from rudivir import ml
    blas = "none (own loops)"
    makers = {
        "KNeighborsClassifier": lambda: ml.KNeighborsClassifier(5),
        "KNeighborsRegressor": lambda: ml.KNeighborsRegressor(5),
        "RadiusNeighborsClassifier": lambda r: ml.RadiusNeighborsClassifier(r),
        "RadiusNeighborsRegressor": lambda r: ml.RadiusNeighborsRegressor(r),
        "NearestCentroid": lambda: ml.NearestCentroid(),
    }
    def scorer(func, k):
        s = ml.SelectKBest(func, k)
        return lambda x, y: s.fit(x, y)
    def picked(func, k, x, y):
        s = ml.SelectKBest(func, k); s.fit(x, y)
        return [j for j in range(x.shape[1]) if any(np.array_equal(s.transform(x)[:, i], x[:, j]) for i in range(k))]
else:
    from sklearn import neighbors as nb, feature_selection as fs
    import threadpoolctl
    blas = ", ".join(sorted({i.get("internal_api", "?") for i in threadpoolctl.threadpool_info()})) or "none"
    j = threads
    makers = {
        "KNeighborsClassifier": lambda: nb.KNeighborsClassifier(5, n_jobs=j),
        "KNeighborsRegressor": lambda: nb.KNeighborsRegressor(5, n_jobs=j),
        "RadiusNeighborsClassifier": lambda r: nb.RadiusNeighborsClassifier(radius=r, n_jobs=j),
        "RadiusNeighborsRegressor": lambda r: nb.RadiusNeighborsRegressor(radius=r, n_jobs=j),
        "NearestCentroid": lambda: nb.NearestCentroid(),
    }
    def scorer(func, k):
        f = getattr(fs, func)
        if k is None:
            return lambda x, y: f(x, y)
        s = fs.SelectKBest(f, k=k)
        return lambda x, y: s.fit(x, y)
    def picked(func, k, x, y):
        return [int(c) for c in fs.SelectKBest(getattr(fs, func), k=k).fit(x, y).get_support(indices=True)]
if side == "rudivir":
    _select = scorer
    scorer = lambda func, k: _select(func, k if k is not None else 1)

rng = np.random.default_rng(3)
out = {"blas": blas}
for width, radius in ((8, 1.0), (32, 2.0)):
    for n in sizes:
        x = rng.normal(size=(n, width))
        y = np.floor(x[:, 0] * 2 + rng.normal(scale=0.3, size=n))
        q = x[rng.integers(0, n, size=10_000)] + rng.normal(scale=0.05, size=(10_000, width))
        repeats = 3 if n <= 10_000 else 1
        for name in ("KNeighborsClassifier", "KNeighborsRegressor", "RadiusNeighborsClassifier",
                     "RadiusNeighborsRegressor"):
            model = makers[name](radius) if name.startswith("Radius") else makers[name]()
            # Fits are cheap next to the predicts: every size takes the best of three.
            out[f"{name} fit n={n} p={width}"] = best_of(3, lambda: model.fit(x, y))
            out[f"{name} predict 10^4 n={n} p={width}"] = best_of(repeats, lambda: model.predict(q))
            if n == sizes[0]:
                one = q[:1].copy()
                out[f"{name} predict 1 row p={width} (us)"] = best_of(3, lambda: [model.predict(one) for _ in range(200)]) / 200 * 1e6

for n in wide_sizes["centroid"]:
    x = rng.normal(size=(n, 20))
    y = np.floor(rng.random(n) * 10)
    m = makers["NearestCentroid"]()
    repeats = 3 if n <= 100_000 else 1
    out[f"NearestCentroid fit n={n}"] = best_of(repeats, lambda: m.fit(x, y))
    out[f"NearestCentroid predict n={n}"] = best_of(repeats, lambda: m.predict(x))

for n in wide_sizes["scores"]:
    x = rng.random(size=(n, 100))
    y = np.floor(x[:, 0] * 3 + rng.random(n))
    repeats = 3 if n <= 100_000 else 1
    for func in ("f_classif", "f_regression", "chi2"):
        out[f"{func} n={n}"] = best_of(repeats, lambda: scorer(func, None)(x, y))
    out[f"SelectKBest(f_classif, 10) fit n={n}"] = best_of(repeats, lambda: scorer("f_classif", 10)(x, y))

data = np.load(data_file)
for name in ("iris", "wine", "breast_cancer", "diabetes"):
    xa, xb, ya, yb = (data[name + s] for s in ("_xa", "_xb", "_ya", "_yb"))
    kinds = ["KNeighborsRegressor"] if name == "diabetes" else ["KNeighborsClassifier", "NearestCentroid"]
    for kind in kinds:
        m = makers[kind](); m.fit(xa, ya)
        out[f"quality {kind} {name}"] = float(m.score(xb, yb))
x = np.vstack([data["breast_cancer_xa"], data["breast_cancer_xb"]])
y = np.concatenate([data["breast_cancer_ya"], data["breast_cancer_yb"]])
out["quality SelectKBest columns breast_cancer"] = picked("f_classif", 10, x, y)
json.dump(out, sys.stdout)
"""


def run(args, env):
    done = subprocess.run(args, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        sys.exit(f"{args[0]} failed:\n{done.stderr}")
    return done.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--quick", action="store_true", help="sizes up to 10^4 (10^5 for the wide rows) only")
    opts = parser.parse_args()
    sizes = [1_000, 10_000] if opts.quick else [1_000, 10_000, 100_000]
    wide = {"centroid": [10_000, 100_000] if opts.quick else [10_000, 100_000, 1_000_000],
            "scores": [1_000, 10_000, 100_000] if opts.quick else [1_000, 10_000, 100_000, 1_000_000]}
    env = dict(os.environ)
    for var in ("RUDIVIR_ML_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
        env[var] = str(opts.threads)
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data.npz")
        run([PEERS, "run", "--", PYTHON, "-c", DATASETS, data], env)
        sides = {}
        for side in ("rudivir", "sklearn"):
            args = [PYTHON, "-c", SIDE, side, str(opts.threads), json.dumps(sizes), json.dumps(wide), data,
                    os.path.join(ROOT, "bench")]
            if side == "sklearn":
                args = [PEERS, "run", "--"] + args
            sides[side] = json.loads(run(args, env))
    ours, peer = sides["rudivir"], sides["sklearn"]
    print(f"threads: {opts.threads}, load average: {os.getloadavg()[0]:.1f}")
    print(f"BLAS: rudivir {ours.pop('blas')}; sklearn {peer.pop('blas')}")
    print(f"{'row':58} {'rudivir':>12} {'sklearn':>12} {'ratio':>8}")
    for key in ours:
        a, b = ours[key], peer[key]
        if key.startswith("quality"):
            if isinstance(a, list):
                print(f"{key:58} {'same' if a == b else f'{a} vs {b}'}")
            else:
                print(f"{key:58} {a:12.4f} {b:12.4f} {a - b:+8.4f}")
        else:
            print(f"{key:58} {a:12.6f} {b:12.6f} {b / a:7.1f}x")


if __name__ == "__main__":
    main()
