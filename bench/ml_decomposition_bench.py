"""The decomposition and kernel-approximation classes of rudivir.ml against
sklearn.decomposition and sklearn.kernel_approximation, in the same run.

Each side runs in a fresh interpreter (the peer through scripts/ml-peers run, so
scikit-learn is never importable beside rudivir) with the same thread count
(RUDIVIR_ML_THREADS for ours; OMP/OpenBLAS threads for the peer, whose BLAS is
named), on the same seeded data. Rows: PCA at n x 100 with the exact solver
(k 50, the largest k our automatic rule keeps exact at 100 columns; the peer
with svd_solver="full") and the randomized one (k 10), with transforms of 1 and
10^5 rows; IncrementalPCA (k 10, batches of 1000) and TruncatedSVD (k 10) at
n x 100, and TruncatedSVD with its default k 2 at 10^3 x 20; KernelPCA (k 5) at n x 20 against the peer's default solver and
"dense"; RBFSampler and Nystroem (100 components) at n x 20; SparsePCA (k 5,
20 iterations) at n x 20. Each fit and transform is the best of several repeats
of a batch of about 50 ms. Quality: PCA's explained variance ratios on digits
(k 40) and iris against the peer's, and the kernel error ‖K − ZZᵀ‖ / ‖K‖ of
RBFSampler and Nystroem on digits scaled to [0, 1] with gamma 1/64.

Target: at least 2x from 10^4 rows, 5x at 10^3 and for one-row transforms,
never slower; kernel errors within 20% of the peer's.

    PYTHONPATH=build/python /usr/bin/python3 bench/ml_decomposition_bench.py [--sizes 1000,10000] [--threads 4] \
        [--rows PCA-full,Nystroem]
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

# row, our constructor, the peer's, columns, the sizes it runs at
ROWS = [
    ("PCA-full", "ml.PCA(50)", "dec.PCA(50, svd_solver='full')", 100, (10**3, 10**4, 10**5)),
    ("PCA-randomized", "ml.PCA(10)", "dec.PCA(10, svd_solver='randomized')", 100, (10**3, 10**4, 10**5, 10**6)),
    ("IncrementalPCA", "ml.IncrementalPCA(10, batch_size=1000)", "dec.IncrementalPCA(10, batch_size=1000)", 100,
     (10**4, 10**5, 10**6)),
    ("TruncatedSVD", "ml.TruncatedSVD(10, random_state=0)", "dec.TruncatedSVD(10, random_state=0)", 100,
     (10**4, 10**5, 10**6)),
    ("TruncatedSVD-narrow", "ml.TruncatedSVD(random_state=0)", "dec.TruncatedSVD(random_state=0)", 20, (10**3,)),
    ("KernelPCA", "ml.KernelPCA(5)", "dec.KernelPCA(5, kernel='rbf')", 20, (1000, 2000, 5000)),
    ("KernelPCA-dense", "ml.KernelPCA(5)", "dec.KernelPCA(5, kernel='rbf', eigen_solver='dense')", 20,
     (1000, 2000, 5000)),
    ("RBFSampler", "ml.RBFSampler(random_state=0)", "ka.RBFSampler(random_state=0)", 20, (10**4, 10**5, 10**6)),
    ("Nystroem", "ml.Nystroem(random_state=0)", "ka.Nystroem(random_state=0)", 20, (10**4, 10**5, 10**6)),
    ("SparsePCA", "ml.SparsePCA(5, max_iter=20, random_state=0)", "dec.SparsePCA(5, max_iter=20, random_state=0)",
     20, (10**3, 10**4)),
]  # fmt: skip

SIDE = r"""
import json, sys, time
import numpy as np
side, plan = sys.argv[1], json.loads(sys.argv[2])
if side == "rudivir":
    import rudivir.ml as ml
    blas = "Eigen (built in)"
else:
    import sklearn.decomposition as dec
    import sklearn.kernel_approximation as ka
    import threadpoolctl
    blas = ", ".join(sorted({i.get("internal_api", "?") + " " + i.get("version", "") for i in
                            threadpoolctl.threadpool_info() if i.get("user_api") == "blas"})) or "none"

def data(n, d):
    rng = np.random.default_rng(12345)
    return rng.normal(size=(n, d)) * np.linspace(3.0, 0.1, d) + rng.normal(size=d)

def best(fn):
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
    return out * 1e3

out = {"blas": blas, "times": {}}
for row, ours, theirs, d, n in plan["runs"]:
    x = data(n, d)
    obj = eval(ours if side == "rudivir" else theirs)
    fit_ms = best(lambda: obj.fit(x))
    block = x[:100000]
    one = x[:1]
    out["times"][f"{row}/{n}x{d}"] = [fit_ms, best(lambda: obj.transform(block)), best(lambda: obj.transform(one))]

with open(sys.argv[3]) as f:
    q = json.load(f)
digits, iris = np.array(q["digits"]), np.array(q["iris"])
quality = {}
for name, x, k in (("digits", digits, 40), ("iris", iris, 3)):
    m = ml.PCA(k) if side == "rudivir" else dec.PCA(k, svd_solver="full")
    m.fit(x)
    quality[f"pca_ratio_{name}"] = list(m.explained_variance_ratio_)
scaled = digits / 16.0
d2 = (scaled ** 2).sum(1)[:, None] + (scaled ** 2).sum(1)[None, :] - 2 * scaled @ scaled.T
kernel = np.exp(-np.maximum(d2, 0) / 64.0)
for name in ("RBFSampler", "Nystroem"):
    if side == "rudivir":
        m = ml.RBFSampler(gamma=1 / 64, random_state=0) if name == "RBFSampler" else ml.Nystroem(random_state=0)
    else:
        m = ka.RBFSampler(gamma=1 / 64, random_state=0) if name == "RBFSampler" else ka.Nystroem(random_state=0)
    z = m.fit_transform(scaled)
    quality[f"kernel_error_{name}"] = float(np.linalg.norm(kernel - z @ z.T) / np.linalg.norm(kernel))
out["quality"] = quality
json.dump(out, sys.stdout)
"""

PEER_DATA = r"""
import json, sys
from sklearn.datasets import load_digits, load_iris
json.dump({"digits": load_digits().data.tolist(), "iris": load_iris().data.tolist()}, sys.stdout)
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
    parser.add_argument("--sizes", default="", help="comma-separated row counts (default: each row's own)")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--rows", default="", help="comma-separated row names (default: all)")
    opts = parser.parse_args()
    if subprocess.run([PEERS, "check"]).returncode != 0:
        sys.exit("the ML peers are not unpacked: run scripts/ml-peers fetch")
    chosen = set(filter(None, opts.rows.split(",")))
    limit = set(int(s) for s in opts.sizes.split(",")) if opts.sizes else None
    runs = [(row, ours, theirs, d, n) for row, ours, theirs, d, sizes in ROWS for n in sizes
            if (not chosen or row in chosen) and (limit is None or n in limit)]
    plan = json.dumps({"runs": runs})
    with tempfile.TemporaryDirectory() as tmp:
        sets = os.path.join(tmp, "sets.json")
        with open(sets, "w") as f:
            f.write(run([PYTHON, "-c", PEER_DATA], opts.threads, True))
        ours = json.loads(run([PYTHON, "-c", SIDE, "rudivir", plan, sets], opts.threads, False))
        peer = json.loads(run([PYTHON, "-c", SIDE, "sklearn", plan, sets], opts.threads, True))
    print(f"threads {opts.threads}, load {os.getloadavg()[0]:.1f}; BLAS: ours {ours['blas']}, peer {peer['blas']}")
    print(f"{'row':<17}{'shape':>13}{'fit ms':>11}{'x':>7}{'transform ms':>14}{'x':>7}{'1-row ms':>10}{'x':>7}")
    lowest = float("inf")
    for key, (fit, transform, one) in ours["times"].items():
        theirs = peer["times"][key]
        ratios = [theirs[i] / v for i, v in enumerate((fit, transform, one))]
        lowest = min(lowest, *ratios)
        row, shape = key.split("/")
        print(f"{row:<17}{shape:>13}{fit:>11.3f}{ratios[0]:>6.1f}x{transform:>14.3f}{ratios[1]:>6.1f}x"
              f"{one:>10.4f}{ratios[2]:>6.1f}x")
    print(f"lowest speed-up: {lowest:.2f}x")
    q, p = ours["quality"], peer["quality"]
    for name in ("digits", "iris"):
        a, b = q[f"pca_ratio_{name}"], p[f"pca_ratio_{name}"]
        worst = max(abs(x / y - 1) for x, y in zip(a, b))
        print(f"PCA ratios on {name}: largest relative difference {worst:.2e}")
    for name in ("RBFSampler", "Nystroem"):
        a, b = q[f"kernel_error_{name}"], p[f"kernel_error_{name}"]
        print(f"{name} kernel error on digits: ours {a:.4f}, peer {b:.4f} ({(a / b - 1) * 100:+.1f}%)")


if __name__ == "__main__":
    main()
