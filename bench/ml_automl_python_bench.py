"""AutoMl from Python against a scikit-learn loop over the same candidates.

Each side runs in a fresh interpreter (the peer through scripts/ml-peers run)
with the same thread count (RUDIVIR_ML_THREADS for ours; OMP/OpenBLAS threads
and n_jobs=-1 for the peer, whose BLAS is named in the header). The peer runs,
for each candidate of the list in order, GridSearchCV(n_jobs=-1) over the same
grid with our shuffled fold indices as its cv (refit on), scores as ours.
Rows: AutoMl.classify on breast_cancer, AutoMl.regress on diabetes and on
10^4 x 20 synthetic rows: best wall-clock seconds of a few runs (target: the
peer at least 3x slower at every size); quality: the best candidate's name
(checked where the peer's top two differ by more than 0.01) and best score
(target within 0.02).

    PYTHONPATH=build/python /usr/bin/python3 bench/ml_automl_python_bench.py [--threads 8] [--repeats 3]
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
bx, by = datasets.load_breast_cancer(return_X_y=True)
dx, dy = datasets.load_diabetes(return_X_y=True)
rng = np.random.default_rng(0)
sx = rng.normal(size=(10_000, 20))
sy = sx @ rng.normal(size=20) + np.sin(sx[:, 0]) + rng.normal(scale=0.5, size=10_000)
np.savez(sys.argv[1], bx=bx.astype(np.float64), by=by.astype(np.float64), dx=dx, dy=dy, sx=sx, sy=sy)
"""

SIDE = r"""
import json, sys
import numpy as np
side, data_file, repeats, folds_file = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
sys.path.insert(0, sys.argv[5])
from python_bench_timing import best_of
data = np.load(data_file)
cases = {"classify breast_cancer": ("classify", data["bx"], data["by"]),
         "regress diabetes": ("regress", data["dx"], data["dy"]),
         "regress synthetic 10^4 x 20": ("regress", data["sx"], data["sy"])}
out = {"times": {}, "best": {}}
if side == "rudivir":
    from rudivir.ml import AutoMl
    out["blas"] = "Eigen (built in)"
    folds = {}
    from rudivir import ml
    for key, (task, x, y) in cases.items():
        folds[key] = [(list(map(int, tr)), list(map(int, te)))
                      for tr, te in ml.KFold(5, shuffle=True, random_state=0).split(len(y))]
        result = {}
        def run():
            result["r"] = getattr(AutoMl, task)(x, y, {"random_state": 0})
        out["times"][key] = best_of(repeats, run)
        out["best"][key] = [(r["estimator_name"], r["best_score"]) for r in result["r"]["rankings"]]
    json.dump(folds, open(folds_file, "w"))
else:
    import threadpoolctl, warnings
    warnings.filterwarnings("ignore")
    from sklearn import linear_model, tree, ensemble, neighbors, naive_bayes
    from sklearn.model_selection import GridSearchCV
    out["blas"] = ", ".join(sorted({i.get("internal_api", "?") + " " + i.get("version", "") for i in
                                    threadpoolctl.threadpool_info() if i.get("user_api") == "blas"}))
    if not out["blas"]:  # a BLAS threadpoolctl does not know: name NumPy's build-time one
        libs = np.__config__.get_info("blas_opt_info").get("libraries", [])
        out["blas"] = "lib" + "/".join(sorted(set(libs))) + " (NumPy's build, not thread-controlled)" if libs else "none"
    forest = {"max_depth": [5, 10], "n_estimators": [50, 100]}
    lists = {
        "classify": [("LogisticRegression", linear_model.LogisticRegression(), {"C": [0.01, 0.1, 1.0, 10.0]}),
                     ("DecisionTreeClassifier", tree.DecisionTreeClassifier(), {"max_depth": [3, 5, 10, 20]}),
                     ("RandomForestClassifier", ensemble.RandomForestClassifier(), forest),
                     ("KNeighborsClassifier", neighbors.KNeighborsClassifier(), {"n_neighbors": [3, 5, 7]}),
                     ("GaussianNB", naive_bayes.GaussianNB(), {})],
        "regress": [("LinearRegression", linear_model.LinearRegression(), {}),
                    ("Ridge", linear_model.Ridge(), {"alpha": [0.01, 0.1, 1.0, 10.0]}),
                    ("ElasticNet", linear_model.ElasticNet(), {"alpha": [0.01, 0.1, 1.0], "l1_ratio": [0.1, 0.5, 0.9]}),
                    ("DecisionTreeRegressor", tree.DecisionTreeRegressor(), {"max_depth": [3, 5, 10, 20]}),
                    ("RandomForestRegressor", ensemble.RandomForestRegressor(max_features="sqrt"), forest),
                    ("KNeighborsRegressor", neighbors.KNeighborsRegressor(), {"n_neighbors": [3, 5, 7]})],
    }
    folds = json.load(open(folds_file))
    for key, (task, x, y) in cases.items():
        scoring = "accuracy" if task == "classify" else "r2"
        result = {}
        def run():
            ranked = []
            for name, est, grid in lists[task]:
                g = GridSearchCV(est, grid, cv=folds[key], scoring=scoring, n_jobs=-1, refit=True).fit(x, y)
                ranked.append((name, float(g.best_score_)))
            result["r"] = sorted(ranked, key=lambda r: -r[1])
        out["times"][key] = best_of(repeats, run)
        out["best"][key] = result["r"]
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
    parser.add_argument("--repeats", type=int, default=3)
    opts = parser.parse_args()
    threads = str(opts.threads)
    env = dict(os.environ, RUDIVIR_ML_THREADS=threads, OMP_NUM_THREADS=threads, OPENBLAS_NUM_THREADS=threads,
               MKL_NUM_THREADS=threads)
    with tempfile.TemporaryDirectory() as tmp:
        data, folds = os.path.join(tmp, "data.npz"), os.path.join(tmp, "folds.json")
        run([PEERS, "run", "--", PYTHON, "-c", DATASETS, data], env)
        sides = {}
        for side in ("rudivir", "sklearn"):  # ours first: it writes the folds
            args = [PYTHON, "-c", SIDE, side, data, str(opts.repeats), folds, os.path.join(ROOT, "bench")]
            if side == "sklearn":
                args = [PEERS, "run", "--"] + args
            sides[side] = json.loads(run(args, env))
    ours, peer = sides["rudivir"], sides["sklearn"]
    print(f"threads {opts.threads}, load {os.getloadavg()[0]:.1f}; BLAS: ours {ours['blas']}, peer {peer['blas']}")
    print(f"{'row':40} {'rudivir s':>10} {'sklearn s':>10} {'ratio':>7}")
    for key, ours_s in ours["times"].items():
        print(f"{key:40} {ours_s:10.3f} {peer['times'][key]:10.3f} {peer['times'][key] / ours_s:6.1f}x")
    print(f"{'quality':40} {'rudivir best':>28} {'sklearn best':>28}")
    for key, ranked in ours["best"].items():
        mine, theirs = ranked[0], peer["best"][key][0]
        clear = peer["best"][key][0][1] - peer["best"][key][1][1] > 0.01
        same = "same" if mine[0] == theirs[0] else ("DIFFERENT" if clear else "close call")
        print(f"{key:40} {mine[0]:>20} {mine[1]:7.4f} {theirs[0]:>20} {theirs[1]:7.4f}  {same}, "
              f"score {mine[1] - theirs[1]:+.4f}")


if __name__ == "__main__":
    main()
