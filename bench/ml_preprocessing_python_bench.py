"""The preprocessing classes of rudivir.ml against sklearn.preprocessing and
sklearn.impute, in the same run.

Each side runs in a fresh interpreter (the peer through scripts/ml-peers run, so
scikit-learn is never importable beside rudivir) with the same thread count
(RUDIVIR_ML_THREADS for ours; OMP/OpenBLAS threads for the peer, whose BLAS is
named), on the same seeded data: n x 20 at 10^3 to 10^6 rows (PowerTransformer
at 10^4 x 50, QuantileTransformer at 10^5 x 50, KNNImputer at 10^4 x 20;
PolynomialFeatures stops at 10^5, whose degree-2 output at 10^6 rows would take
1.8 GB). Each fit, transform and one-row transform is timed as the best of
several repeats of a batch of about 50 ms. Quality: on diabetes with 10% of the values removed, the RMSE
of KNN and iterative imputation on the removed values; wine standardised on
both sides.

Target: at least 2x from 10^4 rows, 5x at 10^3 and for one-row transforms,
never slower; imputation RMSE within 5% of the peer's; scaled wine equal to 1e-12.

    PYTHONPATH=build/python /usr/bin/python3 bench/ml_preprocessing_python_bench.py [--sizes 1000,10000] [--threads 4] \
        [--classes KNNImputer,PowerTransformer]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "scripts", "ml-peers")
PYTHON = "/usr/bin/python3"

# name, our constructor, the peer's constructor, data kind, (rows, cols) override
CLASSES = [
    ("StandardScaler", "ml.StandardScaler()", "pre.StandardScaler()", "dense", None),
    ("MinMaxScaler", "ml.MinMaxScaler()", "pre.MinMaxScaler()", "dense", None),
    ("RobustScaler", "ml.RobustScaler()", "pre.RobustScaler()", "dense", None),
    ("MaxAbsScaler", "ml.MaxAbsScaler()", "pre.MaxAbsScaler()", "dense", None),
    ("Normalizer", "ml.Normalizer()", "pre.Normalizer()", "dense", None),
    ("Binarizer", "ml.Binarizer(0.5)", "pre.Binarizer(threshold=0.5)", "dense", None),
    ("PolynomialFeatures", "ml.PolynomialFeatures(2)", "pre.PolynomialFeatures(2)", "dense", 100_000),
    ("PowerTransformer", "ml.PowerTransformer()", "pre.PowerTransformer()", "dense", (10_000, 50)),
    ("QuantileTransformer", "ml.QuantileTransformer()", "pre.QuantileTransformer()", "dense", (100_000, 50)),
    ("OrdinalEncoder", "ml.OrdinalEncoder()", "pre.OrdinalEncoder()", "cats", None),
    ("OneHotEncoder", "ml.OneHotEncoder()", "pre.OneHotEncoder(sparse_output=False)", "cats", None),
    ("LabelEncoder", "ml.LabelEncoder()", "pre.LabelEncoder()", "labels", None),
    ("LabelBinarizer", "ml.LabelBinarizer()", "pre.LabelBinarizer()", "labels", None),
    ("SimpleImputer", "ml.SimpleImputer()", "impute.SimpleImputer()", "holes", None),
    ("KNNImputer", "ml.KNNImputer()", "impute.KNNImputer()", "holes", (10_000, 20)),
    ("IterativeImputer", "ml.IterativeImputer()",
     "impute.IterativeImputer(estimator=Ridge(alpha=1e-8), imputation_order='roman', skip_complete=True)",
     "holes", 100_000),
]  # fmt: skip

SIDE = r"""
import json, sys, time
import numpy as np
side, plan, quality_file = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
if side == "rudivir":
    import rudivir.ml as ml
    blas = "Eigen (built in)"
else:
    import sklearn.preprocessing as pre
    from sklearn.experimental import enable_iterative_imputer
    import sklearn.impute as impute
    from sklearn.linear_model import Ridge
    import threadpoolctl
    blas = ", ".join(sorted({i.get("internal_api", "?") + " " + i.get("version", "") for i in
                            threadpoolctl.threadpool_info() if i.get("user_api") == "blas"})) or "none"

def data(kind, n, d):
    rng = np.random.default_rng(12345)
    if kind == "dense":
        return rng.lognormal(size=(n, d))
    if kind == "cats":
        return rng.integers(0, 8, size=(n, d)).astype(np.float64)
    if kind == "labels":
        return rng.integers(0, 8, size=n).astype(np.float64)
    x = rng.normal(size=(n, d)) + rng.normal(size=(n, 1))
    x[rng.random(x.shape) < 0.1] = np.nan
    return x

def best(fn):
    # One call sizes the batch (about 50 ms); slow calls are timed once or twice.
    start = time.perf_counter()
    fn()
    first = time.perf_counter() - start
    calls = max(1, min(1000, int(0.05 / max(first, 1e-9))))
    repeats = 5 if first < 0.2 else (2 if first < 2.0 else 1)
    out = first
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        out = min(out, (time.perf_counter() - start) / calls)
    return out * 1e6

make = {name: (ours if side == "rudivir" else theirs) for name, ours, theirs, _, _ in plan["classes"]}
out = {"blas": blas, "times": {}}
for name, _, _, kind, n, d in plan["runs"]:
    x = data(kind, n, d)
    obj = eval(make[name])
    fit_us = best(lambda: obj.fit(x))
    transform_us = best(lambda: obj.transform(x))
    one = x[:1]
    one_us = best(lambda: obj.transform(one))
    out["times"][f"{name}/{n}x{d}"] = [fit_us, transform_us, one_us]

q = np.load(quality_file)
truth, holes, mask, wine = q["truth"], q["holes"], q["mask"], q["wine"]
def rmse(filled):
    return float(np.sqrt(np.mean((filled[mask] - truth[mask]) ** 2)))
if side == "rudivir":
    knn = ml.KNNImputer(); knn.fit(holes)
    it = ml.IterativeImputer(); it.fit(holes)
    scaled = ml.StandardScaler().fit_transform(wine)
else:
    knn = impute.KNNImputer().fit(holes)
    it = impute.IterativeImputer(estimator=Ridge(alpha=1e-8), imputation_order="roman", skip_complete=True).fit(holes)
    scaled = pre.StandardScaler().fit_transform(wine)
out["knn_rmse"] = rmse(knn.transform(holes))
out["iterative_rmse"] = rmse(it.transform(holes))
out["wine"] = scaled.tolist()
json.dump(out, sys.stdout)
"""

PEER_DATA = r"""
import sys, numpy as np
from sklearn.datasets import load_diabetes, load_wine
truth = load_diabetes().data
rng = np.random.default_rng(7)
mask = rng.random(truth.shape) < 0.1
holes = truth.copy(); holes[mask] = np.nan
np.savez(sys.argv[1], truth=truth, holes=holes, mask=mask, wine=load_wine().data)
"""


def run(args, threads, peer):
    env = dict(os.environ, RUDIVIR_ML_THREADS=str(threads), OMP_NUM_THREADS=str(threads),
               OPENBLAS_NUM_THREADS=str(threads), MKL_NUM_THREADS=str(threads))
    if peer:
        args = [PEERS, "run", "--"] + args
    done = subprocess.run(args, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        sys.exit(f"side failed:\n{done.stderr}")
    return done.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1000,10000,100000,1000000")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--classes", default="", help="comma-separated class names (default: all)")
    opts = parser.parse_args()
    sizes = [int(s) for s in opts.sizes.split(",")]
    if subprocess.run([PEERS, "check"]).returncode != 0:
        sys.exit("the ML peers are not unpacked: run scripts/ml-peers fetch")
    chosen = set(filter(None, opts.classes.split(",")))
    runs = []
    for name, _, _, kind, size in CLASSES:
        if chosen and name not in chosen:
            continue
        if isinstance(size, tuple):
            runs.append((name, "", "", kind, size[0], size[1]))
            continue
        for n in sizes:
            if size is None or n <= size:
                runs.append((name, "", "", kind, n, 20))
    plan = json.dumps({"classes": CLASSES, "runs": runs})
    with tempfile.TemporaryDirectory() as tmp:
        quality = os.path.join(tmp, "quality.npz")
        run([PYTHON, "-c", PEER_DATA, quality], opts.threads, True)
        ours = json.loads(run([PYTHON, "-c", SIDE, "rudivir", plan, quality], opts.threads, False))
        peer = json.loads(run([PYTHON, "-c", SIDE, "sklearn", plan, quality], opts.threads, True))
    print(f"threads {opts.threads}, load {os.getloadavg()[0]:.1f}; BLAS: ours {ours['blas']}, peer {peer['blas']}")
    print(f"{'class':<21}{'shape':>13}{'fit us':>12}{'x':>7}{'transform us':>14}{'x':>7}{'1-row us':>10}{'x':>7}")
    lowest = float("inf")
    for key, (fit, transform, one) in ours["times"].items():
        theirs = peer["times"][key]
        ratios = [theirs[i] / v for i, v in enumerate((fit, transform, one))]
        lowest = min(lowest, *ratios)
        name, shape = key.split("/")
        print(f"{name:<21}{shape:>13}{fit:>12.1f}{ratios[0]:>6.1f}x{transform:>14.1f}{ratios[1]:>6.1f}x"
              f"{one:>10.2f}{ratios[2]:>6.1f}x")
    print(f"lowest speed-up: {lowest:.1f}x")
    for what in ("knn_rmse", "iterative_rmse"):
        a, b = ours[what], peer[what]
        print(f"diabetes {what}: ours {a:.6g}, peer {b:.6g} ({(a / b - 1) * 100:+.2f}%)")
    diff = float(np.max(np.abs(np.asarray(ours["wine"]) - np.asarray(peer["wine"]))))
    print(f"scaled wine: largest difference {diff:.3g}")


if __name__ == "__main__":
    main()
