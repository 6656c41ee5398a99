"""Model selection of rudivir.ml against scikit-learn, in the same run.

Each side runs in a fresh interpreter (the peer through scripts/ml-peers run, so
scikit-learn is never importable beside rudivir) with the same thread count
(RUDIVIR_ML_THREADS for ours, the BLAS and OpenMP variables for both), on the
same seeded data. Rows:

- GridSearchCV(Ridge(), 3 alphas, cv=5) and cross_val_score(Ridge(), cv=5) at
  10^4 and 10^5 rows of 50 features; the peer with n_jobs=1 and n_jobs=-1
  (targets: at least 2x);
- the four splitters over 10^6 samples (ours returns the lists, the peer's
  folds are listed), and beside them the least any such list costs: the 10^6
  ints made and freed;
- the 17 metric functions at 10^3 to 10^6 samples (targets: 5x at 10^3, 2x
  above);
- quality: the Ridge alpha grid on the diabetes data with the same folds on
  both sides: the same best alpha, best scores within 1e-8.

Times are the median of repeated calls, in milliseconds.

    PYTHONPATH=build/python /usr/bin/python3 bench/ml_selection_python_bench.py [--threads 4] [--quick]
"""

import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "scripts", "ml-peers")
PYTHON = "/usr/bin/python3"

# name, data kind, the peer's call when it is not sklearn.metrics.<name>
METRICS = [
    ("accuracy_score", "classes", None),
    ("precision_score", "binary", None),
    ("recall_score", "binary", None),
    ("f1_score", "binary", None),
    ("mean_squared_error", "regression", None),
    ("mean_absolute_error", "regression", None),
    ("root_mean_squared_error", "regression", "lambda t, p: metrics.mean_squared_error(t, p, squared=False)"),
    ("max_error", "regression", None),
    ("mean_absolute_percentage_error", "regression", None),
    ("confusion_matrix", "classes", None),
    ("log_loss", "probability", None),
    ("hamming_loss", "classes", None),
    ("hinge_loss", "decision", None),
    ("brier_score_loss", "probability", None),
    ("zero_one_loss", "classes", None),
    ("roc_auc_score", "probability", None),
    ("average_precision_score", "probability", None),
]

SIDE = r"""
import json, sys, time
import numpy as np
side, config = sys.argv[1], json.loads(sys.argv[2])
ours = side == "rudivir"
if ours:
    import rudivir.ml as ml
else:
    import sklearn
    import sklearn.metrics as metrics
    import sklearn.model_selection as ms
    import sklearn.linear_model as lm
    from sklearn.datasets import load_diabetes

def timed(fn, seconds=1.5, most=30):
    fn()
    times = []
    start = time.perf_counter()
    while not times or (time.perf_counter() - start < seconds and len(times) < most):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    times.sort()
    return times[len(times) // 2] * 1e3

def metric_data(kind, n):
    rng = np.random.default_rng(12345)
    if kind == "regression":
        t = rng.normal(3.0, 1.0, size=n)
        return t, t + rng.normal(size=n) * 0.3
    if kind == "classes":
        t = rng.integers(0, 5, n).astype(np.float64)
        return t, np.where(rng.random(n) < 0.7, t, rng.integers(0, 5, n)).astype(np.float64)
    t = rng.integers(0, 2, n).astype(np.float64)
    if kind == "binary":
        return t, np.where(rng.random(n) < 0.8, t, 1 - t)
    if kind == "probability":
        return t, np.clip(t * 0.4 + rng.random(n) * 0.6, 0.001, 0.999)
    return t, (t * 2 - 1) * rng.random(n) * 2 - 0.3

rows = {}
for name, kind, peer_call in config["metrics"]:
    fn = getattr(ml, name) if ours else (eval(peer_call) if peer_call else getattr(metrics, name))
    for n in config["metric_sizes"]:
        t, p = metric_data(kind, n)
        rows[f"metric {name}/{n}"] = timed(lambda: fn(t, p), seconds=0.4, most=200)

n = 10 ** 6
y_labels = np.random.default_rng(1).integers(0, 4, n).astype(np.float64)
groups = np.random.default_rng(2).integers(0, 1000, n)
if ours:
    group_list = groups.tolist()
    splits = {
        "KFold": lambda: ml.KFold(5).split(n),
        "StratifiedKFold": lambda: ml.StratifiedKFold(5).split(y_labels),
        "GroupKFold": lambda: ml.GroupKFold(5).split(n, group_list),
        "TimeSeriesSplit": lambda: ml.TimeSeriesSplit(5).split(n),
    }
else:
    x0 = np.zeros((n, 1))
    splits = {
        "KFold": lambda: list(ms.KFold(5).split(x0)),
        "StratifiedKFold": lambda: list(ms.StratifiedKFold(5).split(x0, y_labels)),
        "GroupKFold": lambda: list(ms.GroupKFold(5).split(x0, groups=groups)),
        "TimeSeriesSplit": lambda: list(ms.TimeSeriesSplit(5).split(x0)),
    }
for name, fn in splits.items():
    rows[f"split {name}/1000000"] = timed(fn, seconds=2.0, most=10)
if ours:
    # What any list of the 10^6 sample ints costs at least: the ints made and
    # freed, in one list (the splitters' lists also hold them n_splits times).
    rows["floor: 10^6 ints made and freed"] = timed(lambda: list(range(n)), seconds=2.0, most=10)

alphas = [0.1, 1.0, 10.0]
for rows_n in config["search_sizes"]:
    rng = np.random.default_rng(7)
    x = rng.normal(size=(rows_n, 50))
    y = x @ rng.normal(size=50) + rng.normal(size=rows_n)
    if ours:
        rows[f"GridSearchCV/{rows_n}"] = timed(
            lambda: ml.GridSearchCV(ml.Ridge(), {"alpha": alphas}, cv=5).fit(x, y), seconds=3.0, most=10)
        rows[f"cross_val_score/{rows_n}"] = timed(
            lambda: ml.cross_val_score(ml.Ridge(), x, y, cv=5, scoring="r2"), seconds=3.0, most=10)
    else:
        for jobs in (1, -1):
            rows[f"GridSearchCV/{rows_n} n_jobs={jobs}"] = timed(
                lambda: ms.GridSearchCV(lm.Ridge(), {"alpha": alphas}, cv=5, n_jobs=jobs).fit(x, y),
                seconds=3.0, most=10)
            folds = ms.KFold(5, shuffle=True, random_state=0)
            rows[f"cross_val_score/{rows_n} n_jobs={jobs}"] = timed(
                lambda: ms.cross_val_score(lm.Ridge(), x, y, cv=folds, scoring="r2", n_jobs=jobs),
                seconds=3.0, most=10)

quality = {}
if not ours:
    d = load_diabetes()
    quality["x"] = d.data.tolist()
    quality["y"] = d.target.tolist()
    folds = config.get("diabetes_folds")
    if folds:
        g = ms.GridSearchCV(lm.Ridge(), {"alpha": config["diabetes_alphas"]}, cv=folds, scoring="r2").fit(
            d.data, d.target)
        quality["best_alpha"] = g.best_params_["alpha"]
        quality["best_score"] = g.best_score_
else:
    data = config.get("diabetes")
    if data:
        x, y = np.array(data["x"]), np.array(data["y"])
        g = ml.GridSearchCV(ml.Ridge(), {"alpha": config["diabetes_alphas"]}, cv=5, scoring="r2")
        g.fit(x, y)
        quality["best_alpha"] = g.best_params_["alpha"]
        quality["best_score"] = g.best_score_
        quality["folds"] = [[list(tr), list(te)] for tr, te in ml.KFold(5).split(len(y))]

out = {"rows": rows, "quality": quality}
if not ours:
    from threadpoolctl import threadpool_info
    out["blas"] = ",".join(sorted({i.get("internal_api", "?") for i in threadpool_info()})) or "unknown"
else:
    out["blas"] = "Eigen (no BLAS)"
json.dump(out, sys.stdout)
"""

DIABETES_ALPHAS = [0.0001, 0.001, 0.01, 0.03, 0.1, 0.3, 1.0, 3.0, 10.0]


def run_side(side, config, threads):
    env = dict(os.environ)
    for key in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "RUDIVIR_ML_THREADS"):
        env[key] = str(threads)
    args = [PYTHON, "-c", SIDE, side, json.dumps(config)]
    if side == "sklearn":
        args = [PEERS, "run", "--"] + args
    done = subprocess.run(args, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        sys.exit(f"{side} side failed:\n{done.stderr}")
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--quick", action="store_true", help="10^3 and 10^4 metrics, 10^4 searches only")
    args = parser.parse_args()
    if subprocess.run([PEERS, "check"]).returncode != 0:
        sys.exit("the ML peers are not unpacked: run scripts/ml-peers fetch")
    config = {
        "metrics": METRICS,
        "metric_sizes": [1000, 10000] if args.quick else [1000, 10000, 100000, 1000000],
        "search_sizes": [10000] if args.quick else [10000, 100000],
        "diabetes_alphas": DIABETES_ALPHAS,
    }
    # The diabetes data come from the peer's package; our folds go back to it.
    first_peer = run_side("sklearn", dict(config, metrics=[], metric_sizes=[], search_sizes=[]), args.threads)
    ours = run_side("rudivir", dict(config, diabetes=first_peer["quality"]), args.threads)
    peer = run_side("sklearn", dict(config, diabetes_folds=ours["quality"]["folds"]), args.threads)
    print(f"threads {args.threads}; ours on {ours['blas']}, peer on {peer['blas']}")
    print(f"{'row':<44}{'ours ms':>12}{'peer ms':>12}{'speed-up':>10}")
    for key, mine in ours["rows"].items():
        matches = [k for k in peer["rows"] if k == key or k.startswith(key + " ")]
        if not matches:
            print(f"{key:<44}{mine:>12.4f}{'-':>12}{'-':>10}")
        for peer_key in matches:
            theirs = peer["rows"][peer_key]
            print(f"{peer_key:<44}{mine:>12.4f}{theirs:>12.4f}{theirs / mine:>9.1f}x")
    q_ours, q_peer = ours["quality"], peer["quality"]
    same = q_ours["best_alpha"] == q_peer["best_alpha"]
    gap = abs(q_ours["best_score"] - q_peer["best_score"])
    print(f"diabetes Ridge grid: best alpha ours {q_ours['best_alpha']} peer {q_peer['best_alpha']} "
          f"({'same' if same else 'DIFFERENT'}); best score ours {q_ours['best_score']:.12f} "
          f"peer {q_peer['best_score']:.12f} (gap {gap:.2e}, {'within' if gap <= 1e-8 else 'OUTSIDE'} 1e-8)")


if __name__ == "__main__":
    main()
