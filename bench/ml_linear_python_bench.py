"""The linear-model classes of rudivir.ml against scikit-learn's, as a user
runs them: fit and predict at n = 10^3 to 10^5 rows (10^6 with --max-n
1000000), width 20 (50 for LinearRegression and Ridge), and a one-row predict.
The "@epochs" rows run the SGD classes with the peer held to the same number of
epochs as ours (see CASES).

Each side runs in a fresh interpreter per class and size (the peer through
scripts/ml-peers run), with the same thread count for both
(RUDIVIR_ML_THREADS, OMP_NUM_THREADS and OPENBLAS_NUM_THREADS set alike), and
names its BLAS. Targets: at least 2x the peer from 10^4 rows up, at least 5x at
10^3 rows and for a one-row predict, never slower.

Quality rows: diabetes (first 342 rows to fit, the last 100 to score) R² of
each regressor next to the peer's (within 1e-9 for LinearRegression and Ridge,
0.02 for the others), and breast_cancer (first 400 rows to fit, standardised
with their means and deviations) accuracy of the classifiers (within 0.01 for
LogisticRegression, 0.03 for the others). The peer's datasets reach our side
through a temporary .npz file.

    PYTHONPATH=build/python /usr/bin/python3 bench/ml_linear_python_bench.py [--threads 8] [--max-n 1000000]
        [--only Ridge,PoissonRegressor] [--no-quality]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

from ml_frame_python_bench import build_blas

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "scripts", "ml-peers")
PYTHON = "/usr/bin/python3"

# class, its width, our keywords, the peer's constructor (n: rows fitted), kind
CASES = [
    ("LinearRegression", 50, "{}", "lm.LinearRegression()", "reg"),
    ("Ridge", 50, "{'alpha': 1.0}", "lm.Ridge(alpha=1.0)", "reg"),
    ("Lasso", 20, "{'alpha': 0.01 * n}", "lm.Lasso(alpha=0.01)", "reg"),
    ("ElasticNet", 20, "{'alpha': 0.01 * n, 'l1_ratio': 0.5}", "lm.ElasticNet(alpha=0.01, l1_ratio=0.5)", "reg"),
    ("BayesianRidge", 20, "{}", "lm.BayesianRidge()", "reg"),
    ("HuberRegressor", 20, "{}", "lm.HuberRegressor()", "reg"),
    ("SGDRegressor", 20, "{}", "lm.SGDRegressor(random_state=42)", "reg"),
    ("PoissonRegressor", 20, "{}", "lm.PoissonRegressor()", "count"),
    ("LogisticRegression", 20, "{}", "lm.LogisticRegression()", "clf"),
    ("RidgeClassifier", 20, "{}", "lm.RidgeClassifier()", "clf"),
    ("SGDClassifier", 20, "{}", "lm.SGDClassifier(random_state=42)", "clf"),
    ("Perceptron", 20, "{}", "lm.Perceptron(random_state=42)", "clf"),
    # Our SGD fits stop only when the mean epoch loss falls below tol, so on these
    # data they run every one of the max_iter epochs, where the peer stops once the
    # loss has not improved for five epochs. These rows give the peer the same
    # epochs (tol=None: all max_iter of them), so the work on both sides is equal.
    ("SGDRegressor@epochs", 20, "{}", "lm.SGDRegressor(random_state=42, tol=None)", "reg"),
    ("SGDClassifier@epochs", 20, "{}", "lm.SGDClassifier(random_state=42, tol=None)", "clf"),
    ("Perceptron@epochs", 20, "{}", "lm.Perceptron(random_state=42, tol=None)", "clf"),
]

SIDE = r"""
import json, sys, time
import numpy as np
side, name, width, ours_kw, peer_ctor, kind, n = sys.argv[1:8]
width, n = int(width), int(n)
if side == "rudivir":
    import rudivir.ml as ml
    blas = sys.argv[8] or "Eigen"
    make = lambda: getattr(ml, name.split("@")[0])(**eval(ours_kw, {"n": n}))
else:
    import sklearn.linear_model as lm
    import threadpoolctl
    make = lambda: eval(peer_ctor, {"lm": lm, "n": n})
    blas = ", ".join(sorted({i.get("internal_api", "?") for i in threadpoolctl.threadpool_info()})) or "none"

rng = np.random.default_rng(n + width)
x = rng.normal(size=(n, width))
signal = x @ rng.normal(size=width) / np.sqrt(width)
if kind == "reg":
    y = signal + 0.3 * rng.normal(size=n)
elif kind == "count":
    y = rng.poisson(np.exp(0.3 * signal)).astype(np.float64)
else:
    y = (signal + 0.3 * rng.normal(size=n) > 0).astype(np.float64)

def best(fn, repeats):
    out = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        out = min(out, time.perf_counter() - start)
    return out

repeats = 5 if n <= 10_000 else 2
model = make()
fit_s = best(lambda: model.fit(x, y), repeats)
predict_s = best(lambda: model.predict(x), repeats)
one = x[:1].copy()
calls = 2000
one_s = best(lambda: [model.predict(one) for _ in range(calls)], 5) / calls
json.dump({"blas": blas, "fit": fit_s, "predict": predict_s, "one": one_s}, sys.stdout)
"""

QUALITY = r"""
import json, sys
import numpy as np
side, path = sys.argv[1], sys.argv[2]
if side == "dump":
    from sklearn.datasets import load_breast_cancer, load_diabetes
    d, b = load_diabetes(), load_breast_cancer()
    np.savez(path, dx=d.data, dy=d.target, bx=b.data, by=b.target.astype(np.float64))
    sys.exit(0)
data = np.load(path)
dx, dy, bx, by = data["dx"], data["dy"], data["bx"], data["by"]
dxt, dyt, dxs, dys = dx[:342], dy[:342], dx[342:], dy[342:]
mean, std = bx[:400].mean(axis=0), bx[:400].std(axis=0)
bz = (bx - mean) / std
bxt, byt, bxs, bys = bz[:400], by[:400], bz[400:], by[400:]
n = 342
if side == "rudivir":
    import rudivir.ml as ml
    regs = {"LinearRegression": ml.LinearRegression(), "Ridge": ml.Ridge(alpha=1.0),
            "Lasso": ml.Lasso(alpha=0.1 * n), "ElasticNet": ml.ElasticNet(alpha=0.01 * n, l1_ratio=0.5),
            "BayesianRidge": ml.BayesianRidge(), "HuberRegressor": ml.HuberRegressor(),
            "SGDRegressor": ml.SGDRegressor()}
    clfs = {"LogisticRegression": ml.LogisticRegression(), "RidgeClassifier": ml.RidgeClassifier(),
            "SGDClassifier": ml.SGDClassifier(), "Perceptron": ml.Perceptron()}
else:
    import sklearn.linear_model as lm
    regs = {"LinearRegression": lm.LinearRegression(), "Ridge": lm.Ridge(alpha=1.0),
            "Lasso": lm.Lasso(alpha=0.1), "ElasticNet": lm.ElasticNet(alpha=0.01, l1_ratio=0.5),
            "BayesianRidge": lm.BayesianRidge(), "HuberRegressor": lm.HuberRegressor(max_iter=1000),
            "SGDRegressor": lm.SGDRegressor(random_state=42)}
    clfs = {"LogisticRegression": lm.LogisticRegression(), "RidgeClassifier": lm.RidgeClassifier(),
            "SGDClassifier": lm.SGDClassifier(random_state=42), "Perceptron": lm.Perceptron(random_state=42)}
out = {}
for name, m in regs.items():
    m.fit(dxt, dyt)
    out["diabetes R2 " + name] = float(m.score(dxs, dys))
for name, m in clfs.items():
    m.fit(bxt, byt)
    out["breast_cancer accuracy " + name] = float(np.mean(m.predict(bxs) == bys))
json.dump(out, sys.stdout)
"""

QUALITY_TOLERANCE = {"LinearRegression": 1e-9, "Ridge": 1e-9, "LogisticRegression": 0.01}


def run(args, peer, threads):
    env = dict(os.environ)
    for var in ("RUDIVIR_ML_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
        env[var] = str(threads)
    args = [PYTHON, "-c"] + args
    if peer:
        args = [PEERS, "run", "--"] + args
    done = subprocess.run(args, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        sys.exit(f"{' '.join(args[:6])} failed:\n{done.stderr}")
    return done.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--max-n", type=int, default=100_000)
    parser.add_argument("--only", default="", help="comma-separated class names to time (default: all)")
    parser.add_argument("--no-quality", action="store_true", help="skip the quality rows")
    options = parser.parse_args()
    only = {name for name in options.only.split(",") if name}
    threads = options.threads
    if subprocess.run([PEERS, "check"]).returncode != 0:
        sys.exit("the ML peers are not unpacked: run scripts/ml-peers fetch")
    sizes = [n for n in (1_000, 10_000, 100_000, 1_000_000) if n <= options.max_n]
    blas = {}
    print(f"{threads} threads; load average {os.getloadavg()[0]:.1f}")
    print(f"{'class':<20}{'n':>9}{'fit ours':>11}{'peer':>11}{'x':>7}{'predict':>11}{'peer':>11}{'x':>7}"
          f"{'1-row us':>10}{'peer':>9}{'x':>7}")
    for name, width, ours_kw, peer_ctor, kind in CASES:
        if only and name not in only and name.split("@")[0] not in only:
            continue
        for n in sizes:
            common = [SIDE, name, str(width), ours_kw, peer_ctor, kind, str(n)]
            a = json.loads(run(common[:1] + ["rudivir"] + common[1:] + [build_blas()], False, threads))
            b = json.loads(run(common[:1] + ["sklearn"] + common[1:] + [""], True, threads))
            blas["rudivir"], blas["scikit-learn"] = a["blas"], b["blas"]
            print(f"{name:<20}{n:>9}{a['fit'] * 1e3:>9.2f}ms{b['fit'] * 1e3:>9.2f}ms{b['fit'] / a['fit']:>6.1f}x"
                  f"{a['predict'] * 1e3:>9.3f}ms{b['predict'] * 1e3:>9.3f}ms{b['predict'] / a['predict']:>6.1f}x"
                  f"{a['one'] * 1e6:>10.2f}{b['one'] * 1e6:>9.2f}{b['one'] / a['one']:>6.1f}x", flush=True)
    print(f"BLAS: rudivir {blas.get('rudivir')}, scikit-learn {blas.get('scikit-learn')}")
    if options.no_quality:
        return

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "datasets.npz")
        run([QUALITY, "dump", path], True, threads)
        ours = json.loads(run([QUALITY, "rudivir", path], False, threads))
        peer = json.loads(run([QUALITY, "sklearn", path], True, threads))
    print(f"{'quality row':<45}{'rudivir':>12}{'sklearn':>12}{'within':>9}")
    for key, a in ours.items():
        b = peer[key]
        cls = key.split()[-1]
        limit = QUALITY_TOLERANCE.get(cls, 0.02 if key.startswith("diabetes") else 0.03)
        verdict = "yes" if abs(a - b) <= limit else "NO"
        print(f"{key:<45}{a:>12.6f}{b:>12.6f}{verdict:>5} {limit:g}")


if __name__ == "__main__":
    main()
