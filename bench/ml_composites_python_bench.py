"""Pipeline and ColumnTransformer of rudivir.ml against sklearn.pipeline and
sklearn.compose, in the same run.

Each side runs in a fresh interpreter (the peer through scripts/ml-peers run, so
scikit-learn is never importable beside rudivir) with the same thread count
(RUDIVIR_ML_THREADS for ours; OMP/OpenBLAS threads for the peer, whose BLAS is
named), on the same seeded data, n x 20 at n = 10^3, 10^4, 10^5:
  - Pipeline(StandardScaler, LinearRegression): fit (a new pipeline each time:
    ours fit once) and predict, and a one-row predict;
  - a 4-entry ColumnTransformer (a StandardScaler on each 5-column block):
    fit_transform (a new object each time) and transform, and a one-row transform.
Each is timed as the best of several repeats of a batch of about 50 ms.
Quality: Pipeline(StandardScaler(), Ridge()) on diabetes, R^2 on the training data.

Target: at least 2x from 10^4 rows, 5x at 10^3 and for one-row calls; R^2
within 1e-10 of the peer's.

    PYTHONPATH=build/python /usr/bin/python3 bench/ml_composites_python_bench.py [--sizes 1000,10000] [--threads 4]

bench/ml_text_composites_python_bench.py runs these rows after the text rows.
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

SIDE = r"""
import json, sys, time
import numpy as np
side, sizes, quality_file = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
if side == "rudivir":
    import rudivir.ml as ml
    blas = "Eigen (built in)"
    def pipeline():
        return ml.Pipeline([("scaler", ml.StandardScaler()), ("lr", ml.LinearRegression())])
    def column_transformer():
        return ml.ColumnTransformer([(f"s{k}", ml.StandardScaler(), list(range(5 * k, 5 * k + 5))) for k in range(4)])
    def ridge_pipeline():
        return ml.Pipeline([("scaler", ml.StandardScaler()), ("ridge", ml.Ridge())])
    def r2(y, p):
        return ml.r2_score(y, p)
else:
    from sklearn.pipeline import Pipeline
    from sklearn.compose import ColumnTransformer
    from sklearn.preprocessing import StandardScaler
    from sklearn.linear_model import LinearRegression, Ridge
    from sklearn.metrics import r2_score as r2
    import threadpoolctl
    blas = ", ".join(sorted({i.get("internal_api", "?") + " " + i.get("version", "") for i in
                            threadpoolctl.threadpool_info() if i.get("user_api") == "blas"})) or "none"
    def pipeline():
        return Pipeline([("scaler", StandardScaler()), ("lr", LinearRegression())])
    def column_transformer():
        return ColumnTransformer([(f"s{k}", StandardScaler(), list(range(5 * k, 5 * k + 5))) for k in range(4)])
    def ridge_pipeline():
        return Pipeline([("scaler", StandardScaler()), ("ridge", Ridge())])

sys.path.insert(0, sys.argv[4])
from python_bench_timing import batched_micros as best

out = {"blas": blas, "times": {}}
for n in sizes:
    rng = np.random.default_rng(12345)
    x = rng.normal(size=(n, 20)) * rng.uniform(0.5, 20.0, size=20) + rng.normal(size=20) * 10
    y = x @ rng.normal(size=20) + rng.normal(size=n)
    one = x[:1].copy()
    fitted = pipeline()
    fitted.fit(x, y)
    out["times"][f"Pipeline(StandardScaler, LinearRegression)/{n}x20"] = [
        best(lambda: pipeline().fit(x, y)), best(lambda: fitted.predict(x)), best(lambda: fitted.predict(one))]
    ct = column_transformer()
    ct.fit_transform(x)
    out["times"][f"ColumnTransformer(4 x StandardScaler)/{n}x20"] = [
        best(lambda: column_transformer().fit_transform(x)), best(lambda: ct.transform(x)), best(lambda: ct.transform(one))]

q = np.load(quality_file)
model = ridge_pipeline()
model.fit(q["x"], q["y"])
out["r2"] = float(r2(q["y"], model.predict(q["x"])))
json.dump(out, sys.stdout)
"""

PEER_DATA = r"""
import sys, numpy as np
from sklearn.datasets import load_diabetes
d = load_diabetes()
np.savez(sys.argv[1], x=d.data.astype(np.float64), y=d.target.astype(np.float64))
"""


def run(args, env):
    done = subprocess.run(args, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        sys.exit(f"{args[0]} failed:\n{done.stderr}")
    return done.stdout


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    opts = parser.parse_args(argv)
    sizes = [int(s) for s in opts.sizes.split(",")]
    threads = str(opts.threads)
    env = dict(os.environ, RUDIVIR_ML_THREADS=threads, OMP_NUM_THREADS=threads, OPENBLAS_NUM_THREADS=threads,
               MKL_NUM_THREADS=threads)
    with tempfile.TemporaryDirectory() as tmp:
        quality = os.path.join(tmp, "diabetes.npz")
        run([PEERS, "run", "--", PYTHON, "-c", PEER_DATA, quality], env)
        bench_dir = os.path.join(ROOT, "bench")
        ours = json.loads(run([PYTHON, "-c", SIDE, "rudivir", json.dumps(sizes), quality, bench_dir], env))
        peer = json.loads(
            run([PEERS, "run", "--", PYTHON, "-c", SIDE, "sklearn", json.dumps(sizes), quality, bench_dir], env))
    print(f"threads {opts.threads}, load {os.getloadavg()[0]:.1f}; BLAS: ours {ours['blas']}, peer {peer['blas']}")
    print(f"{'row (microseconds)':56} {'fit':>22} {'predict/transform':>22} {'one row':>22}")
    for key, mine in ours["times"].items():
        theirs = peer["times"][key]
        cells = [f"{a:9.1f} {b / a:6.1f}x" for a, b in zip(mine, theirs)]
        print(f"{key:56} " + " ".join(f"{c:>22}" for c in cells))
    delta = ours["r2"] - peer["r2"]
    print(f"quality: diabetes Pipeline(StandardScaler(), Ridge()) R^2 {ours['r2']:.12f} vs {peer['r2']:.12f} "
          f"(difference {delta:+.1e}, target within 1e-10)")


if __name__ == "__main__":
    main()
