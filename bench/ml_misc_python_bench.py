"""GaussianMixture and BernoulliRBM from Python against scikit-learn, in the same run.

Each side runs in a fresh interpreter (the peer through scripts/ml-peers run) with
the same thread count (RUDIVIR_ML_THREADS, OMP_NUM_THREADS, OPENBLAS_NUM_THREADS);
both sides name their BLAS. Rows:
  - GaussianMixture, full covariances, k 5, d 10, tol 0 (100 EM iterations; the
    peer with init_params="random_from_data"): fit and predict at n = 10^3 to
    10^6, and a one-row predict; target at least 2x the peer from 10^4 and 5x at
    10^3 and for one row;
  - BernoulliRBM 64 -> 256, batch 10, 10 epochs: fit and transform at 10^3 to
    10^5; target 5x throughout;
  - GaussianNB, MultinomialNB (Poisson counts), BernoulliNB (binarize 0): fit
    and predict at n = 10^3 to 10^5 (10^6 without --quick) x 20, and a one-row
    predict; LabelPropagation and LabelSpreading (7 neighbours, 30 iterations,
    10% of the labels kept; the peer with kernel="knn") at 10^3 to 10^4 (10^5
    without --quick) x 20; targets at least 2x the peer from 10^4 and 5x at
    10^3 and for one row;
  - quality: GaussianMixture on iris, mean adjusted Rand index over seeds 0..9
    (within 0.05 of the peer); BernoulliRBM on digits scaled to [0, 1]: the
    peer's LogisticRegression on each side's features (70/30 split, seed 0),
    within 0.03; naive Bayes training accuracy on iris, wine, breast_cancer and
    digits (within 0.005); LabelSpreading on digits with 10% of the labels kept,
    accuracy on the rest (within 0.03).

    PYTHONPATH=build/python /usr/bin/python3 bench/ml_misc_python_bench.py [--threads 8] [--quick]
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
iris_x, iris_y = datasets.load_iris(return_X_y=True)
digits_x, digits_y = datasets.load_digits(return_X_y=True)
wine_x, wine_y = datasets.load_wine(return_X_y=True)
cancer_x, cancer_y = datasets.load_breast_cancer(return_X_y=True)
np.savez(sys.argv[1], iris_x=iris_x.astype(np.float64), iris_y=iris_y.astype(np.float64),
         digits_x=(digits_x / 16.0).astype(np.float64), digits_y=digits_y.astype(np.float64),
         wine_x=wine_x.astype(np.float64), wine_y=wine_y.astype(np.float64),
         breast_cancer_x=cancer_x.astype(np.float64), breast_cancer_y=cancer_y.astype(np.float64))
"""

SIDE = r"""
import json, sys
import numpy as np
side, sizes, gmm_sizes, data_file, features_file = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3]), sys.argv[4], sys.argv[5]
sys.path.insert(0, sys.argv[6])
nb_sizes, graph_sizes = json.loads(sys.argv[7]), json.loads(sys.argv[8])
from python_bench_timing import best_of
if side == "rudivir":
    from rudivir import ml
    gmm = lambda seed=0, k=5: ml.GaussianMixture(n_components=k, covariance_type="full", tol=0.0, random_state=seed)
    iris_gmm = lambda seed: ml.GaussianMixture(n_components=3, covariance_type="full", random_state=seed)
    rbm = lambda: ml.BernoulliRBM(n_components=256, learning_rate=0.1, batch_size=10, n_iter=10, random_state=0)
    nb = dict(GaussianNB=ml.GaussianNB, MultinomialNB=ml.MultinomialNB, BernoulliNB=lambda: ml.BernoulliNB(binarize=0.0))
    graph = dict(LabelPropagation=lambda: ml.LabelPropagation(n_neighbors=7, max_iter=30),
                 LabelSpreading=lambda: ml.LabelSpreading(n_neighbors=7, max_iter=30, alpha=0.2))
    blas = "Eigen"
else:
    from sklearn.mixture import GaussianMixture
    from sklearn.neural_network import BernoulliRBM
    gmm = lambda seed=0, k=5: GaussianMixture(n_components=k, covariance_type="full", tol=0.0,
                                              init_params="random_from_data", random_state=seed)
    iris_gmm = lambda seed: GaussianMixture(n_components=3, covariance_type="full", init_params="random_from_data",
                                            random_state=seed)
    rbm = lambda: BernoulliRBM(n_components=256, learning_rate=0.1, batch_size=10, n_iter=10, random_state=0)
    from sklearn.naive_bayes import GaussianNB, MultinomialNB, BernoulliNB
    from sklearn.semi_supervised import LabelPropagation, LabelSpreading
    nb = dict(GaussianNB=GaussianNB, MultinomialNB=MultinomialNB, BernoulliNB=lambda: BernoulliNB(binarize=0.0))
    graph = dict(LabelPropagation=lambda: LabelPropagation(kernel="knn", n_neighbors=7, max_iter=30),
                 LabelSpreading=lambda: LabelSpreading(kernel="knn", n_neighbors=7, max_iter=30, alpha=0.2))
    import os as _os
    # The BLAS libraries the peer's process has loaded, by file name.
    with open("/proc/self/maps") as maps:
        loaded = {_os.path.basename(line.split()[-1]) for line in maps if ("blas" in line.lower() or "lapack" in line.lower()) and ".cpython-" not in line}
    blas = ",".join(sorted(loaded)) or "unknown"

rng = np.random.default_rng(7)
out = {"blas": blas}
for n in gmm_sizes:
    x = np.vstack([rng.normal(loc=2.0 * c, size=(n // 5, 10)) for c in range(5)])
    model = gmm()
    repeats = 3 if n <= 10_000 else 1
    out[f"GaussianMixture fit n={n}"] = best_of(repeats, lambda: model.fit(x))
    # Predictions take about a millisecond or less here: more tries, so one
    # scheduler hiccup on a loaded machine does not decide the row.
    out[f"GaussianMixture predict n={n}"] = best_of(10 if n <= 10_000 else 1, lambda: model.predict(x))
    if n == gmm_sizes[0]:
        one = x[:1].copy()
        out["GaussianMixture predict 1 row (us)"] = best_of(3, lambda: [model.predict(one) for _ in range(200)]) / 200 * 1e6
for n in sizes:
    v = rng.random((n, 64))
    model = rbm()
    repeats = 2 if n <= 10_000 else 1
    out[f"BernoulliRBM fit n={n}"] = best_of(repeats, lambda: model.fit(v))
    out[f"BernoulliRBM transform n={n}"] = best_of(10 if n <= 10_000 else 1, lambda: model.transform(v))

import warnings
warnings.filterwarnings("ignore")  # the peer's label graphs warn when 30 iterations do not converge
for n in nb_sizes:
    x = rng.normal(size=(n, 20))
    labels = (x[:, :3].sum(axis=1) > 0).astype(float) + (x[:, 3] > 0.5)
    counts = rng.poisson(np.where(labels[:, None] > 0, 2.0, 1.0) + np.arange(20) / 10.0).astype(float)
    repeats = 3 if n <= 10_000 else 1
    for name, make in nb.items():
        data = counts if name == "MultinomialNB" else x
        model = make()
        out[f"{name} fit n={n}"] = best_of(repeats, lambda: model.fit(data, labels))
        out[f"{name} predict n={n}"] = best_of(repeats, lambda: model.predict(data))
        if n == nb_sizes[0]:
            one = data[:1].copy()
            out[f"{name} predict 1 row (us)"] = best_of(3, lambda: [model.predict(one) for _ in range(200)]) / 200 * 1e6
for n in graph_sizes:
    x = rng.normal(size=(n, 20))
    labels = (x[:, :3].sum(axis=1) > 0).astype(float) + (x[:, 3] > 0.5)
    partial = np.where(np.random.default_rng(1).random(n) < 0.1, labels, -1.0)
    repeats = 2 if n <= 10_000 else 1
    for name, make in graph.items():
        model = make()
        out[f"{name} fit n={n}"] = best_of(repeats, lambda: model.fit(x, partial))
        out[f"{name} predict n={n}"] = best_of(repeats, lambda: model.predict(x))

def adjusted_rand(a, b):
    _, ai = np.unique(a, return_inverse=True)
    _, bi = np.unique(b, return_inverse=True)
    table = np.zeros((ai.max() + 1, bi.max() + 1))
    np.add.at(table, (ai, bi), 1)
    pairs = lambda v: (v * (v - 1) / 2).sum()
    index, rows, cols, total = pairs(table), pairs(table.sum(1)), pairs(table.sum(0)), len(a) * (len(a) - 1) / 2
    expected = rows * cols / total
    return float((index - expected) / (0.5 * (rows + cols) - expected))

data = np.load(data_file)
scores = [adjusted_rand(iris_gmm(seed).fit_predict(data["iris_x"]), data["iris_y"]) for seed in range(10)]
out["quality GaussianMixture iris mean ARI"] = float(np.mean(scores))
for name in ("iris", "wine", "breast_cancer", "digits"):
    for model_name, make in nb.items():
        model = make()
        model.fit(data[name + "_x"], data[name + "_y"])
        out[f"quality {model_name} {name} accuracy"] = float(np.mean(model.predict(data[name + "_x"]) == data[name + "_y"]))
kept = np.random.default_rng(0).random(len(data["digits_y"])) < 0.1
spread = graph["LabelSpreading"]()
spread.fit(data["digits_x"], np.where(kept, data["digits_y"], -1.0))
out["quality LabelSpreading digits 10% labelled"] = float(
    np.mean(spread.predict(data["digits_x"][~kept]) == data["digits_y"][~kept]))
features = rbm().fit_transform(data["digits_x"])
out["quality BernoulliRBM features in [0, 1]"] = float(features.min() >= 0 and features.max() <= 1)
np.save(features_file, features)
json.dump(out, sys.stdout)
"""

# The peer's logistic regression on each side's RBM features.
QUALITY = r"""
import json, sys
import numpy as np
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
y = np.load(sys.argv[1])["digits_y"]
out = {}
for side, path in zip(("rudivir", "sklearn"), sys.argv[2:4]):
    f = np.load(path)
    fa, fb, ya, yb = train_test_split(f, y, test_size=0.3, random_state=0, stratify=y)
    out[side] = float(LogisticRegression(max_iter=2000).fit(fa, ya).score(fb, yb))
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
    gmm_sizes = sizes if opts.quick else sizes + [1_000_000]
    nb_sizes = [1_000, 10_000] if opts.quick else [1_000, 10_000, 100_000, 1_000_000]
    graph_sizes = [1_000, 10_000] if opts.quick else [1_000, 10_000, 100_000]
    env = dict(os.environ)
    for var in ("RUDIVIR_ML_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
        env[var] = str(opts.threads)
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data.npz")
        run([PEERS, "run", "--", PYTHON, "-c", DATASETS, data], env)
        sides, features = {}, {}
        for side in ("rudivir", "sklearn"):
            features[side] = os.path.join(tmp, side + "_features.npy")
            args = [PYTHON, "-c", SIDE, side, json.dumps(sizes), json.dumps(gmm_sizes), data, features[side],
                    os.path.join(ROOT, "bench"), json.dumps(nb_sizes), json.dumps(graph_sizes)]
            if side == "sklearn":
                args = [PEERS, "run", "--"] + args
            sides[side] = json.loads(run(args, env))
        logistic = json.loads(run([PEERS, "run", "--", PYTHON, "-c", QUALITY, data, features["rudivir"],
                                   features["sklearn"]], env))
    ours, peer = sides["rudivir"], sides["sklearn"]
    ours["quality BernoulliRBM digits logistic accuracy"] = logistic["rudivir"]
    peer["quality BernoulliRBM digits logistic accuracy"] = logistic["sklearn"]
    print(f"threads: {opts.threads}, load average: {os.getloadavg()[0]:.1f}, "
          f"BLAS: rudivir {ours.pop('blas')}, sklearn {peer.pop('blas')}")
    print(f"{'row':52} {'rudivir':>12} {'sklearn':>12} {'ratio':>8}")
    for key in ours:
        a, b = ours[key], peer[key]
        if key.startswith("quality"):
            print(f"{key:52} {a:12.4f} {b:12.4f} {a - b:+8.4f}")
        else:
            print(f"{key:52} {a:12.6f} {b:12.6f} {b / a:7.1f}x")


if __name__ == "__main__":
    main()
