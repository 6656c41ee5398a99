"""The covariance classes and the data explorer from Python against scikit-learn,
pandas and scipy, in the same run.

Each side runs in a fresh interpreter (the peer through scripts/ml-peers run) with
the same thread count (RUDIVIR_ML_THREADS, OMP_NUM_THREADS, OPENBLAS_NUM_THREADS);
both sides name their BLAS. Rows:
  - EmpiricalCovariance and LedoitWolf fit at n = 10^3 to 10^6 rows of 20
    features; MinCovDet (seed 0) to 10^5 rows of 10 features; GraphicalLasso
    (alpha 0.05) on 1000 x 30;
  - data_profile and DataExplorer.profile against pandas describe, corr, nunique
    and duplicated plus scipy skew and kurtosis, at n = 10^3 to 10^6 x 20;
  - targets: at least 2x the peer from 10^4 and 5x at 10^3, never slower;
  - quality on wine: LedoitWolf shrinkage within 0.01 of the peer's; MinCovDet
    support overlapping the peer's raw support by at least 90%.

    PYTHONPATH=build/python /usr/bin/python3 bench/ml_covariance_explorer_python_bench.py [--threads 8] [--quick]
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
wine_x, _ = datasets.load_wine(return_X_y=True)
np.save(sys.argv[1], wine_x.astype(np.float64))
"""

SIDE = r"""
import json, os, sys
import numpy as np
side, sizes, mcd_sizes, wine_file, support_file = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3]), sys.argv[4], sys.argv[5]
sys.path.insert(0, sys.argv[6])
from python_bench_timing import best_of
if side == "rudivir":
    from rudivir import ml
    emp, lw = ml.EmpiricalCovariance, ml.LedoitWolf
    mcd = lambda: ml.MinCovDet(random_state=0)
    glasso = lambda: ml.GraphicalLasso(alpha=0.05)
    explorer = ml.DataExplorer()
    profile = lambda x: ml.data_profile(x)
    explore = lambda x: explorer.profile(x)
    support_of = lambda model, x: None
    blas = "Eigen"
else:
    import pandas as pd
    import scipy.stats as stats
    from sklearn.covariance import EmpiricalCovariance as emp, LedoitWolf as lw, MinCovDet, GraphicalLasso
    mcd = lambda: MinCovDet(random_state=0)
    glasso = lambda: GraphicalLasso(alpha=0.05)
    def profile(x):
        frame = pd.DataFrame(x)
        return (frame.describe(), frame.corr(), frame.nunique(), frame.duplicated().sum(),
                stats.skew(x, axis=0), stats.kurtosis(x, axis=0, bias=True))
    explore = profile
    with open("/proc/self/maps") as maps:
        loaded = {os.path.basename(line.split()[-1]) for line in maps if ("blas" in line.lower() or "lapack" in line.lower()) and ".cpython-" not in line}
    blas = ",".join(sorted(loaded)) or "unknown"

rng = np.random.default_rng(5)
out = {"blas": blas}
for n in sizes:
    x = rng.normal(size=(n, 20))
    repeats = 3 if n <= 100_000 else 1
    out[f"EmpiricalCovariance fit n={n}"] = best_of(repeats, lambda: emp().fit(x))
    out[f"LedoitWolf fit n={n}"] = best_of(repeats, lambda: lw().fit(x))
    out[f"data_profile n={n}"] = best_of(repeats, lambda: profile(x))
    out[f"DataExplorer.profile n={n}"] = best_of(repeats, lambda: explore(x))
for n in mcd_sizes:
    x = rng.normal(size=(n, 10))
    out[f"MinCovDet fit n={n} p=10"] = best_of(1 if n > 10_000 else 2, lambda: mcd().fit(x))
x = rng.normal(size=(1000, 30))
out["GraphicalLasso fit 1000 x 30"] = best_of(2, lambda: glasso().fit(x))

wine = np.load(wine_file)
wine = (wine - wine.mean(0)) / wine.std(0)
model = lw()
model.fit(wine)
out["quality LedoitWolf wine shrinkage"] = float(model.shrinkage_)
if side == "sklearn":
    np.save(support_file, mcd().fit(wine).raw_support_)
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
    sizes = [1_000, 10_000] if opts.quick else [1_000, 10_000, 100_000, 1_000_000]
    mcd_sizes = [1_000, 10_000] if opts.quick else [1_000, 10_000, 100_000]
    env = dict(os.environ)
    for var in ("RUDIVIR_ML_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
        env[var] = str(opts.threads)
    with tempfile.TemporaryDirectory() as tmp:
        wine = os.path.join(tmp, "wine.npy")
        support = os.path.join(tmp, "support.npy")
        run([PEERS, "run", "--", PYTHON, "-c", DATASETS, wine], env)
        sides = {}
        for side in ("rudivir", "sklearn"):
            args = [PYTHON, "-c", SIDE, side, json.dumps(sizes), json.dumps(mcd_sizes), wine, support,
                    os.path.join(ROOT, "bench")]
            if side == "sklearn":
                args = [PEERS, "run", "--"] + args
            sides[side] = json.loads(run(args, env))
        # The support overlap: our MinCovDet on the same standardised wine.
        import numpy as np
        from rudivir import ml

        x = np.load(wine)
        x = (x - x.mean(0)) / x.std(0)
        peer_support = np.load(support)
        ours_model = ml.MinCovDet(random_state=0)
        ours_model.fit(x)
        # Our support: the rows within the largest Mahalanobis distance of the chosen subset.
        d = np.einsum("ij,jk,ik->i", x - ours_model.location_, ours_model.precision_, x - ours_model.location_)
        h = int(peer_support.sum())
        ours_support = np.zeros(len(x), dtype=bool)
        ours_support[np.argsort(d, kind="stable")[:h]] = True
    ours, peer = sides["rudivir"], sides["sklearn"]
    overlap = float((ours_support & peer_support).sum() / max(peer_support.sum(), 1))
    ours["quality MinCovDet wine support overlap"] = overlap
    peer["quality MinCovDet wine support overlap"] = 1.0
    print(f"threads: {opts.threads}, load average: {os.getloadavg()[0]:.1f}, "
          f"BLAS: rudivir {ours.pop('blas')}, sklearn {peer.pop('blas')}")
    print(f"{'row':52} {'rudivir':>12} {'peer':>12} {'ratio':>8}")
    for key in ours:
        a, b = ours[key], peer[key]
        if key.startswith("quality"):
            print(f"{key:52} {a:12.4f} {b:12.4f} {a - b:+8.4f}")
        else:
            print(f"{key:52} {a:12.6f} {b:12.6f} {b / a:7.1f}x")


if __name__ == "__main__":
    main()
