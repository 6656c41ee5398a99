"""The ML engine classes from Python against what a user would write with
scikit-learn, scipy, NumPy and joblib, each side in a fresh interpreter (the peer
through scripts/ml-peers run), best seconds of a few runs, both sides on the same
thread count (--threads, default every CPU: our pool, the peer's BLAS threads and
GridSearchCV's single-threaded workers):

  - InferenceServer.predict, cache hit and miss, at 1, 10^3 and 10^5 rows x 20, vs
    LinearRegression.predict behind a dict keyed by blake2b(x.tobytes())
    (targets: hit >= 3x at 1 row and >= 2x at 10^5; miss >= 5x at 1 row, >= 1x at 10^5);
    calls shorter than the timer's own cost are timed in runs of consecutive calls
    (the same input for a hit, distinct inputs for a miss) and reported per call;
  - ModelRegistry (a directory) register + get of an artifact carrying the matrix's
    bytes vs joblib.dump/load of the matrix, the peer writing a temporary file,
    fsyncing it and replacing the target as the registry does (>= 2x at 10^3 x 20;
    the registry returns the bytes as a list of ints, so it runs to 10^5 rows);
  - FeatureStore (a directory) save + load vs numpy.save/load, the peer fsyncing
    and replacing too (>= 2x at 10^3 x 20, >= 1x at 10^6 x 20);
  - DriftMonitor.check at 10^5 x 20 vs a NumPy PSI and scipy's ks_2samp per column (>= 5x);
  - MlEngine.evaluate_classification at 10^6 vs sklearn.metrics' confusion matrix,
    per-class scores, ROC curve and AUC (>= 5x);
  - MlWorkflow.run (Ridge, 8 alphas, cv 5, 5,000 x 20) vs GridSearchCV(n_jobs=-1)
    on the same folds (>= 2x, the same alpha).

    PYTHONPATH=build/python /usr/bin/python3 bench/ml_engine_python_bench.py [--quick] [--threads N]
"""

import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "scripts", "ml-peers")
PYTHON = "/usr/bin/python3"

SIDE = r"""
import atexit, hashlib, json, os, shutil, sys, tempfile, time
import numpy as np
side, quick, threads = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3])
rng = np.random.default_rng(0)
out = {}
reps = 3 if quick else 7

def best(f, n=reps):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)

def per_call(f, calls, n=reps):
    # Best of n runs of `calls` consecutive calls, per call.
    def run():
        for _ in range(calls):
            f()
    return best(run, n) / calls

def calls_for(rows):
    return max(1, 1000 // rows)

def durable_replace(path, write):
    tmp = path + ".tmp"
    with open(tmp, "wb") as fh:
        write(fh)
        fh.flush()
        os.fsync(fh.fileno())
    os.replace(tmp, path)
    d = os.open(os.path.dirname(path), os.O_RDONLY)
    os.fsync(d)
    os.close(d)

train_x = rng.normal(size=(1000, 20))
train_y = train_x @ rng.normal(size=20)
alphas = [0.001, 0.01, 0.1, 1.0, 3.0, 10.0, 100.0, 1000.0]
wx = rng.normal(size=(5000, 20))
wy = wx @ rng.normal(size=20) + rng.normal(size=5000)
folds = [(np.setdiff1d(np.arange(5000), np.arange(i * 1000, (i + 1) * 1000)), np.arange(i * 1000, (i + 1) * 1000))
         for i in range(5)]

if side == "rudivir":
    import rudivir.ml as ml
    server = ml.InferenceServer({"max_models": 1})
    server.load_model("m", ml.LinearRegression(), train_x, train_y)
    for rows in (1, 1000, 100000):
        x = rng.normal(size=(rows, 20))
        server.predict("m", x)
        calls = calls_for(rows)
        out[f"predict hit {rows}"] = per_call(lambda: server.predict("m", x), calls, reps * 5)
        misses = [rng.normal(size=(rows, 20)) for _ in range(reps * 5 * calls)]
        it = iter(misses)
        out[f"predict miss {rows}"] = per_call(lambda: server.predict("m", next(it)), calls, reps * 5)
    tmp = tempfile.mkdtemp()
    atexit.register(shutil.rmtree, tmp, True)
    reg = ml.ModelRegistry(os.path.join(tmp, "reg"))
    for rows in (1000, 100000):
        x = rng.normal(size=(rows, 20))
        art = {"algorithm_name": "LinearRegression", "version": 1,
               "metadata": {"n_samples": rows, "n_features": 20, "fit_time_secs": 0.0}, "model_bytes": x.tobytes()}
        out[f"registry {rows}"] = best(lambda: reg.get("m", reg.register("m", art)))
    store = ml.FeatureStore(os.path.join(tmp, "fs"))
    names = [f"f{i}" for i in range(20)]
    for rows in (1000, 1000000):
        x = rng.normal(size=(rows, 20))
        out[f"features {rows}"] = best(lambda: store.load("s", store.save("s", x, names)))
    ref, cur = rng.normal(size=(100000, 20)), rng.normal(0.1, 1.0, size=(100000, 20))
    mon = ml.DriftMonitor(ref, names, {"window_size": 1})
    out["drift 100000"] = best(lambda: mon.check(cur))
    yt = (rng.random(1000000) < 0.4).astype(float)
    scores = np.clip(yt * 0.3 + rng.random(1000000) * 0.7, 0, 1)
    yp = (scores > 0.5).astype(float)
    engine = ml.MlEngine()
    out["evaluate 1000000"] = best(lambda: engine.evaluate_classification(yt, yp, [0.0, 1.0], y_scores=scores))
    wf = engine.workflow(ml.Ridge(), {"alpha": alphas}, scoring="r2", cv=5, cv_shuffle=False)
    result = {}
    out["workflow 5000"] = best(lambda: result.update(wf.run(wx, wy, engine)))
    out["alpha"] = result["best_params"]["alpha"]
else:
    import joblib
    import scipy.stats
    import sklearn.metrics as metrics
    from sklearn.linear_model import LinearRegression, Ridge
    from sklearn.model_selection import GridSearchCV
    model = LinearRegression().fit(train_x, train_y)
    for rows in (1, 1000, 100000):
        cache = {}
        def predict(x):
            key = hashlib.blake2b(x.tobytes()).digest()
            hit = cache.get(key)
            if hit is None:
                hit = cache[key] = model.predict(x)
            return hit
        x = rng.normal(size=(rows, 20))
        predict(x)
        calls = calls_for(rows)
        out[f"predict hit {rows}"] = per_call(lambda: predict(x), calls, reps * 5)
        misses = [rng.normal(size=(rows, 20)) for _ in range(reps * 5 * calls)]
        it = iter(misses)
        out[f"predict miss {rows}"] = per_call(lambda: predict(next(it)), calls, reps * 5)
    tmp = tempfile.mkdtemp()
    atexit.register(shutil.rmtree, tmp, True)
    counter = [0]
    def joblib_round(x):
        counter[0] += 1
        path = os.path.join(tmp, f"m{counter[0]}.joblib")
        durable_replace(path, lambda fh: joblib.dump(x, fh))
        return joblib.load(path)
    for rows in (1000, 100000):
        x = rng.normal(size=(rows, 20))
        out[f"registry {rows}"] = best(lambda: joblib_round(x))
    def numpy_round(x):
        counter[0] += 1
        path = os.path.join(tmp, f"f{counter[0]}.npy")
        durable_replace(path, lambda fh: np.save(fh, x))
        return np.load(path)
    for rows in (1000, 1000000):
        x = rng.normal(size=(rows, 20))
        out[f"features {rows}"] = best(lambda: numpy_round(x))
    ref, cur = rng.normal(size=(100000, 20)), rng.normal(0.1, 1.0, size=(100000, 20))
    def drift():
        res = []
        for j in range(20):
            edges = np.linspace(ref[:, j].min(), ref[:, j].max(), 11)
            r = np.maximum(np.histogram(ref[:, j], edges)[0] / len(ref), 1e-10)
            c = np.maximum(np.histogram(np.clip(cur[:, j], edges[0], edges[-1]), edges)[0] / len(cur), 1e-10)
            res.append((float(np.sum((c - r) * np.log(c / r))), scipy.stats.ks_2samp(ref[:, j], cur[:, j])))
        return res
    out["drift 100000"] = best(drift)
    yt = (rng.random(1000000) < 0.4).astype(float)
    scores = np.clip(yt * 0.3 + rng.random(1000000) * 0.7, 0, 1)
    yp = (scores > 0.5).astype(float)
    def evaluate():
        metrics.confusion_matrix(yt, yp, labels=[0.0, 1.0])
        metrics.precision_recall_fscore_support(yt, yp, labels=[0.0, 1.0], zero_division=0)
        metrics.precision_recall_fscore_support(yt, yp, average="macro", zero_division=0)
        metrics.precision_recall_fscore_support(yt, yp, average="weighted", zero_division=0)
        metrics.accuracy_score(yt, yp)
        fpr, tpr, _ = metrics.roc_curve(yt, scores, drop_intermediate=False)
        metrics.auc(fpr, tpr)
    out["evaluate 1000000"] = best(evaluate)
    search = {}
    def grid():
        # Worker processes of one thread each, as many as the threads allowed.
        with joblib.parallel_backend("loky", inner_max_num_threads=1):
            g = GridSearchCV(Ridge(), {"alpha": alphas}, cv=folds, scoring="r2", n_jobs=threads).fit(wx, wy)
        search["alpha"] = g.best_params_["alpha"]
    out["workflow 5000"] = best(grid)
    out["alpha"] = search["alpha"]
print(json.dumps(out))
"""

TARGETS = {"predict hit 1": 3, "predict hit 100000": 2, "predict miss 1": 5, "predict miss 100000": 1,
           "registry 1000": 2, "features 1000": 2, "features 1000000": 1, "drift 100000": 5,
           "evaluate 1000000": 5, "workflow 5000": 2}


def run(args, env):
    done = subprocess.run(args, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        sys.exit(done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    opts = parser.parse_args()
    quick = "1" if opts.quick else "0"
    threads = str(opts.threads)
    ours = run([PYTHON, "-c", SIDE, "rudivir", quick, threads], dict(os.environ, RUDIVIR_ML_THREADS=threads))
    peer_env = dict(os.environ, OMP_NUM_THREADS=threads, OPENBLAS_NUM_THREADS=threads, MKL_NUM_THREADS=threads)
    peer = run([PEERS, "run", "--", PYTHON, "-c", SIDE, "peer", quick, threads], peer_env)
    print(f"threads: {threads}")
    print(f"{'case':<22}{'rudivir s':>12}{'peer s':>12}{'speed-up':>10}{'target':>8}")
    for case in ours:
        if case == "alpha":
            continue
        ratio = peer[case] / ours[case] if ours[case] > 0 else float("inf")
        target = TARGETS.get(case)
        mark = "" if target is None else (f"{target}x" + (" ok" if ratio >= target else " MISS"))
        print(f"{case:<22}{ours[case]:>12.3g}{peer[case]:>12.3g}{ratio:>9.1f}x{mark:>10}")
    print(f"best alpha: rudivir {ours['alpha']}, GridSearchCV {peer['alpha']}")


if __name__ == "__main__":
    main()
