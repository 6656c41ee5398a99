"""Trees and ensembles from Python against scikit-learn, in the same run.

Each side runs in a fresh interpreter (the peer through scripts/ml-peers run)
with the same thread count (RUDIVIR_ML_THREADS, OMP_NUM_THREADS and the peer's
n_jobs). Rows, at width 20 and 100 trees per ensemble:
  - fit and predict of DecisionTreeRegressor, RandomForestRegressor,
    RandomForestClassifier, ExtraTreesRegressor and ExtraTreesClassifier at
    n = 10^3, 10^4, 10^5, and
    of IsolationForest up to 10^6: best seconds of a few runs, target at least
    2x the peer from 10^4 and 5x at 10^3 (each predict call reads new rows
    of the same size, not the training rows);
  - a one-row predict of the fitted forest: microseconds, target 5x;
  - quality: accuracy on iris, wine, breast_cancer and digits (stratified
    70/30 split, seed 0) for a single tree and a random forest, R^2 on
    diabetes, ROC AUC of the isolation forest on breast_cancer (malignant =
    anomaly). Targets: within 0.03 (tree), 0.02 (ensembles), 0.05 (R^2), 0.03 (AUC).
    Beside them the peer's tree held to our tie rule (its mean over 20 seeds);
    the peer's forests draw ceil(sqrt(p)) candidate columns per split, as ours;
  - quality where few columns carry the signal: 2*10^4 training rows of 20
    standard-normal columns, y = 2 sin x0 + x1 x2 + x3^2 / 2 + 0.1 (x4 + ... + x9)
    + noise, 10^4 held-out rows: R^2 of a depth-15 tree and of the forest
    regressors (20 trees, depth 15), accuracy on y > median of a depth-15 tree
    and of the forest classifiers (20 trees); forests must beat the tree.

    PYTHONPATH=build/python /usr/bin/python3 bench/ml_trees_python_bench.py [--threads 8] [--quick]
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

# Writes the quality data sets (from the peer's bundled copies) to an .npz file.
DATASETS = r"""
import sys
import numpy as np
from sklearn import datasets
from sklearn.model_selection import train_test_split
out = {}
for name in ("iris", "wine", "breast_cancer", "digits", "diabetes"):
    x, y = getattr(datasets, "load_" + name)(return_X_y=True)
    strat = None if name == "diabetes" else y
    xa, xb, ya, yb = train_test_split(x.astype(np.float64), y.astype(np.float64), test_size=0.3,
                                      random_state=0, stratify=strat)
    out.update({name + "_xa": xa, name + "_xb": xb, name + "_ya": ya, name + "_yb": yb})
x, y = datasets.load_breast_cancer(return_X_y=True)
out["bc_x"] = x.astype(np.float64)
out["bc_anomaly"] = (y == 0).astype(np.float64)
np.savez(sys.argv[1], **out)
"""

SIDE = r"""
import json, sys
import numpy as np
side, threads, sizes, forest_sizes, data_file = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3]), json.loads(sys.argv[4]), sys.argv[5]
if side == "rudivir":
    from rudivir import ml
    makers = {
        "DecisionTreeRegressor": lambda: ml.DecisionTreeRegressor(),
        "RandomForestRegressor": lambda: ml.RandomForestRegressor(n_estimators=100, random_state=0),
        "RandomForestClassifier": lambda: ml.RandomForestClassifier(n_estimators=100, random_state=0),
        "ExtraTreesRegressor": lambda: ml.ExtraTreesRegressor(n_estimators=100, random_state=0),
        "ExtraTreesClassifier": lambda: ml.ExtraTreesClassifier(n_estimators=100, random_state=0),
        "IsolationForest": lambda: ml.IsolationForest(n_estimators=100, random_state=0),
        "tree": lambda: ml.DecisionTreeClassifier(),
        "forest": lambda: ml.RandomForestClassifier(n_estimators=100, random_state=0),
        "forest_r": lambda: ml.RandomForestRegressor(n_estimators=100, random_state=0),
    }
    few_makers = {
        "DecisionTreeRegressor": lambda: ml.DecisionTreeRegressor(max_depth=15),
        "RandomForestRegressor": lambda: ml.RandomForestRegressor(n_estimators=20, max_depth=15, random_state=0),
        "ExtraTreesRegressor": lambda: ml.ExtraTreesRegressor(n_estimators=20, max_depth=15, random_state=0),
        "DecisionTreeClassifier": lambda: ml.DecisionTreeClassifier(max_depth=15),
        "RandomForestClassifier": lambda: ml.RandomForestClassifier(n_estimators=20, random_state=0),
        "ExtraTreesClassifier": lambda: ml.ExtraTreesClassifier(n_estimators=20, random_state=0),
    }
else:
    from sklearn import tree, ensemble
    j = threads
    makers = {
        "DecisionTreeRegressor": lambda: tree.DecisionTreeRegressor(random_state=0),
        "RandomForestRegressor": lambda: ensemble.RandomForestRegressor(n_estimators=100, max_features="sqrt", random_state=0, n_jobs=j),
        "RandomForestClassifier": lambda: ensemble.RandomForestClassifier(n_estimators=100, random_state=0, n_jobs=j),
        "ExtraTreesRegressor": lambda: ensemble.ExtraTreesRegressor(n_estimators=100, max_features="sqrt", random_state=0, n_jobs=j),
        "ExtraTreesClassifier": lambda: ensemble.ExtraTreesClassifier(n_estimators=100, random_state=0, n_jobs=j),
        "IsolationForest": lambda: ensemble.IsolationForest(n_estimators=100, random_state=0, n_jobs=j),
        "tree": lambda: tree.DecisionTreeClassifier(random_state=0),
        "forest": lambda: ensemble.RandomForestClassifier(n_estimators=100, random_state=0, n_jobs=j),
        "forest_r": lambda: ensemble.RandomForestRegressor(n_estimators=100, max_features="sqrt", random_state=0, n_jobs=j),
    }
    few_makers = {
        "DecisionTreeRegressor": lambda: tree.DecisionTreeRegressor(max_depth=15, random_state=0),
        "RandomForestRegressor": lambda: ensemble.RandomForestRegressor(n_estimators=20, max_depth=15, max_features="sqrt", random_state=0, n_jobs=j),
        "ExtraTreesRegressor": lambda: ensemble.ExtraTreesRegressor(n_estimators=20, max_depth=15, max_features="sqrt", random_state=0, n_jobs=j),
        "DecisionTreeClassifier": lambda: tree.DecisionTreeClassifier(max_depth=15, random_state=0),
        "RandomForestClassifier": lambda: ensemble.RandomForestClassifier(n_estimators=20, random_state=0, n_jobs=j),
        "ExtraTreesClassifier": lambda: ensemble.ExtraTreesClassifier(n_estimators=20, random_state=0, n_jobs=j),
    }

sys.path.insert(0, sys.argv[6])
from python_bench_timing import best_of
best = lambda fn, repeats: best_of(repeats, fn)

rng = np.random.default_rng(3)
unseen = np.random.default_rng(4)
out = {}
for name in ("DecisionTreeRegressor", "RandomForestRegressor", "RandomForestClassifier", "ExtraTreesRegressor",
             "ExtraTreesClassifier", "IsolationForest"):
    for n in (forest_sizes if name == "IsolationForest" else sizes):
        x = rng.normal(size=(n, 20))
        y = x[:, 0] * 2.0 + np.sin(x[:, 1]) + rng.normal(scale=0.1, size=n)
        if name.endswith("Classifier"):
            y = (y > 0).astype(np.float64)
        model = makers[name]()
        repeats = 3 if n <= 10_000 else 1
        fit = (lambda: model.fit(x)) if name == "IsolationForest" else (lambda: model.fit(x, y))
        out[f"{name} fit n={n}"] = best(fit, repeats)
        # Predicts read rows the model has not seen, new ones on every call, as a served model
        # does: the same rows again would let the branch predictor learn each row's path. A
        # predict of 10^3 rows lasts tens of microseconds, so it takes the best of more calls;
        # a larger one the best of three, as one call lets a moment's load decide the row.
        calls = 30 if n <= 1_000 else 3
        fresh = iter([unseen.normal(size=(n, 20)) for _ in range(calls)])
        out[f"{name} predict n={n}"] = best(lambda: model.predict(next(fresh)), calls)
        if n == sizes[0] and name == "RandomForestClassifier":
            one = x[:1].copy()
            out["RandomForestClassifier predict 1 row (us)"] = best(lambda: [model.predict(one) for _ in range(200)], 3) / 200 * 1e6

data = np.load(data_file)
def accuracy(p, y):
    return float(np.mean(np.abs(np.asarray(p) - y) < 1e-10))
for name in ("iris", "wine", "breast_cancer", "digits"):
    xa, xb, ya, yb = (data[name + s] for s in ("_xa", "_xb", "_ya", "_yb"))
    for kind in ("tree", "forest"):
        m = makers[kind](); m.fit(xa, ya)
        out[f"quality {kind} accuracy {name}"] = accuracy(m.predict(xb), yb)
    # The same rows against the peer held to our tie rule: a tree takes the
    # first of equally good splits where the peer's takes a random one (so its
    # mean over seeds). Our side repeats its value.
    if side == "rudivir":
        out[f"quality tree accuracy {name} (peer: mean of 20 seeds)"] = out[f"quality tree accuracy {name}"]
    else:
        out[f"quality tree accuracy {name} (peer: mean of 20 seeds)"] = float(np.mean([
            accuracy(tree.DecisionTreeClassifier(random_state=s).fit(xa, ya).predict(xb), yb) for s in range(20)]))
xa, xb, ya, yb = (data["diabetes" + s] for s in ("_xa", "_xb", "_ya", "_yb"))
m = makers["forest_r"](); m.fit(xa, ya)
p = np.asarray(m.predict(xb))
out["quality forest R2 diabetes"] = float(1 - ((yb - p) ** 2).sum() / ((yb - yb.mean()) ** 2).sum())
few = np.random.default_rng(5)
def few_columns(n):
    x = few.normal(size=(n, 20))
    y = 2 * np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + 0.5 * x[:, 3] ** 2 + 0.1 * x[:, 4:10].sum(axis=1)
    return x, y + few.normal(scale=0.3, size=n)
(fxa, fya), (fxb, fyb) = few_columns(20_000), few_columns(10_000)
median = np.median(fya)
fca, fcb = (fya > median).astype(np.float64), (fyb > median).astype(np.float64)
for name in ("DecisionTreeRegressor", "RandomForestRegressor", "ExtraTreesRegressor"):
    m = few_makers[name](); m.fit(fxa, fya)
    p = np.asarray(m.predict(fxb))
    out[f"quality few columns R2 {name}"] = float(1 - ((fyb - p) ** 2).sum() / ((fyb - fyb.mean()) ** 2).sum())
for name in ("DecisionTreeClassifier", "RandomForestClassifier", "ExtraTreesClassifier"):
    m = few_makers[name](); m.fit(fxa, fca)
    out[f"quality few columns accuracy {name}"] = accuracy(m.predict(fxb), fcb)
iso = makers["IsolationForest"](); iso.fit(data["bc_x"])
s = -np.asarray(iso.score_samples(data["bc_x"]))
pos, neg = s[data["bc_anomaly"] == 1], s[data["bc_anomaly"] == 0]
out["quality isolation ROC AUC breast_cancer"] = float(((pos[:, None] > neg[None, :]).mean()
                                                         + 0.5 * (pos[:, None] == neg[None, :]).mean()))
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
    parser.add_argument("--quick", action="store_true", help="sizes up to 10^4 only")
    opts = parser.parse_args()
    sizes = [1_000, 10_000] if opts.quick else [1_000, 10_000, 100_000]
    forest_sizes = sizes if opts.quick else sizes + [1_000_000]
    env = dict(os.environ)
    for var in ("RUDIVIR_ML_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
        env[var] = str(opts.threads)
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data.npz")
        run([PEERS, "run", "--", PYTHON, "-c", DATASETS, data], env)
        sides = {}
        for side in ("rudivir", "sklearn"):
            args = [PYTHON, "-c", SIDE, side, str(opts.threads), json.dumps(sizes), json.dumps(forest_sizes), data,
                    os.path.join(ROOT, "bench")]
            if side == "sklearn":
                args = [PEERS, "run", "--"] + args
            sides[side] = json.loads(run(args, env))
    ours, peer = sides["rudivir"], sides["sklearn"]
    print(f"threads: {opts.threads}, load average: {os.getloadavg()[0]:.1f}")
    print(f"{'row':58} {'rudivir':>12} {'sklearn':>12} {'ratio':>8}")
    for key in ours:
        a, b = ours[key], peer[key]
        if key.startswith("quality"):
            print(f"{key:58} {a:12.4f} {b:12.4f} {a - b:+8.4f}")
        else:
            print(f"{key:58} {a:12.6f} {b:12.6f} {b / a:7.1f}x")


if __name__ == "__main__":
    main()
