"""What the Python ML benchmarks against the peers share: each side (rudivir,
scikit-learn, xgboost) runs one program in a fresh interpreter with the same
thread count, the peers through scripts/ml-peers run, and answers with a JSON
object of row name -> value; the table puts the sides next to each other.

A side program reads its arguments from sys.argv: the side name, the thread
count, a JSON object of settings and the path of the data file; it starts with
SIDE_PRELUDE (timing helpers, `out`, the loaded data) and ends with
SIDE_EPILOGUE (the BLAS it runs on, the JSON answer)."""

import argparse
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "scripts", "ml-peers")
PYTHON = "/usr/bin/python3"

# Writes the quality data sets (the peer's bundled copies) to an .npz file: a
# fixed 70/30 split (stratified for the classification sets, seed 0), and each
# set standardised on its training part when asked.
_DATASETS = r"""
import json, sys
import numpy as np
from sklearn import datasets
from sklearn.model_selection import train_test_split
names, standardise = json.loads(sys.argv[2]), sys.argv[3] == "1"
out = {}
for name in names:
    x, y = getattr(datasets, "load_" + name)(return_X_y=True)
    strat = None if name == "diabetes" else y
    xa, xb, ya, yb = train_test_split(x.astype(np.float64), y.astype(np.float64), test_size=0.3,
                                      random_state=0, stratify=strat)
    if standardise:
        mean, std = xa.mean(0), xa.std(0)
        std[std == 0] = 1.0
        xa, xb = (xa - mean) / std, (xb - mean) / std
    out.update({name + "_xa": xa, name + "_xb": xb, name + "_ya": ya, name + "_yb": yb})
    out[name + "_x"], out[name + "_y"] = x.astype(np.float64), y.astype(np.float64)
np.savez(sys.argv[1], **out)
"""

SIDE_PRELUDE = r"""
import json, sys, time
import numpy as np
side, threads, settings, data_file = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3]), sys.argv[4]
data = np.load(data_file)
out = {}

def best(fn, repeats=3):
    '''The fastest of `repeats` runs of fn, in seconds.'''
    fastest = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        fastest = min(fastest, time.perf_counter() - start)
    return fastest

def one_row_us(predict, x, calls=200):
    '''Microseconds of one predict of the single row x.'''
    return best(lambda: [predict(x) for _ in range(calls)]) / calls * 1e6

def repeats_for(n):
    return 3 if n <= 10_000 else 1

def split(name):
    return (data[name + s] for s in ("_xa", "_xb", "_ya", "_yb"))

def accuracy(p, y):
    return float(np.mean(np.abs(np.asarray(p, dtype=np.float64) - y) < 1e-10))

def r2(p, y):
    p = np.asarray(p, dtype=np.float64)
    return float(1.0 - ((y - p) ** 2).sum() / ((y - y.mean()) ** 2).sum())
"""

SIDE_EPILOGUE = r"""
if side == "rudivir":
    out["blas"] = "Eigen (built in)"
else:
    from threadpoolctl import threadpool_info
    out["blas"] = ",".join(sorted({i.get("internal_api", "?") for i in threadpool_info()})) or "none"
json.dump(out, sys.stdout)
"""


def options(quick_help):
    """--threads (default: every CPU) and --quick (a shorter run, as quick_help says)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--quick", action="store_true", help=quick_help)
    return parser.parse_args()


def environment(threads):
    env = dict(os.environ)
    for var in ("RUDIVIR_ML_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[var] = str(threads)
    return env


def _run(args, env):
    done = subprocess.run(args, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        sys.exit(f"{' '.join(args[:3])} failed:\n{done.stderr}")
    return done.stdout


def run_sides(program, sides, threads, settings, datasets, standardise=False):
    """Runs SIDE_PRELUDE + program + SIDE_EPILOGUE once per side, each in a fresh
    interpreter (every side but rudivir through the peer script); returns side -> rows."""
    env = environment(threads)
    code = SIDE_PRELUDE + program + SIDE_EPILOGUE
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data.npz")
        _run([PEERS, "run", "--", PYTHON, "-c", _DATASETS, data, json.dumps(datasets), "1" if standardise else "0"],
             env)
        results = {}
        for side in sides:
            args = [PYTHON, "-c", code, side, str(threads), json.dumps(settings), data]
            if side != "rudivir":
                args = [PEERS, "run", "--"] + args
            results[side] = json.loads(_run(args, env))
    return results


def print_table(results, threads):
    """One line per row of the rudivir side: its value, each peer's and, for times,
    the peer / rudivir ratio (quality rows: the difference, rudivir minus peer)."""
    sides = list(results)
    ours = results["rudivir"]
    print(f"threads: {threads}, load average: {os.getloadavg()[0]:.1f}")
    for side in sides:
        print(f"  {side} on {results[side].get('blas', '?')}")
    header = f"{'row':60}" + "".join(f" {s:>12}" for s in sides) + "".join(f" {s + ' /':>10}" for s in sides[1:])
    print(header)
    for key, value in ours.items():
        if key == "blas":
            continue
        cells = [results[s].get(key) for s in sides]
        quality = key.startswith("quality") or key.endswith("(count)")
        line = f"{key:60}" + "".join(f" {'-':>12}" if c is None else f" {c:12.4f}" if quality else f" {c:12.6f}"
                                    for c in cells)
        for c in cells[1:]:
            if c is None or not isinstance(c, (int, float)) or value != value:
                line += f" {'-':>10}"
            elif quality:
                line += f" {value - c:+10.4f}"
            else:
                line += f" {c / value:9.1f}x" if value > 0 else f" {'-':>10}"
        print(line)
