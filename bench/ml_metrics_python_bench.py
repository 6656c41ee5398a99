"""The eight metric functions of rudivir against sklearn.metrics, in the same run.

Each side runs in a fresh interpreter (the peer through scripts/ml-peers run, so
scikit-learn is never importable beside rudivir), on the same seeded data at
10^3, 10^4, 10^5 and 10^6 samples; a call is timed as the best of several
repeats of a batch. The table gives microseconds per call and our speed-up
(target: at least 5x at 10^3 and 2x above, never slower).

    PYTHONPATH=build/python /usr/bin/python3 bench/ml_metrics_python_bench.py [--sizes 1000,10000]
"""

import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "scripts", "ml-peers")
PYTHON = "/usr/bin/python3"

METRICS = [
    ("median_absolute_error", "regression"),
    ("explained_variance_score", "regression"),
    ("r2_score", "regression"),
    ("mean_squared_log_error", "positive"),
    ("matthews_corrcoef", "classes"),
    ("cohen_kappa_score", "classes"),
    ("jaccard_score", "binary"),
    ("balanced_accuracy_score", "classes"),
]

# Runs in the side's own process: times every metric at every size, prints JSON.
SIDE = r"""
import json, sys, time
import numpy as np
side, sizes, names = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
if side == "rudivir":
    import rudivir as lib
else:
    import sklearn.metrics as lib

def data(kind, n):
    rng = np.random.default_rng(12345)
    if kind == "regression":
        t = rng.normal(size=n)
        return t, t + rng.normal(size=n) * 0.3
    if kind == "positive":
        t = np.abs(rng.normal(size=n))
        return t, np.abs(t + rng.normal(size=n) * 0.3)
    if kind == "classes":
        t = rng.integers(0, 5, n).astype(np.float64)
        return t, np.where(rng.random(n) < 0.7, t, rng.integers(0, 5, n)).astype(np.float64)
    t = rng.integers(0, 2, n).astype(np.float64)
    return t, np.where(rng.random(n) < 0.8, t, 1 - t)

out = {}
for name, kind in names:
    fn = getattr(lib, name)
    for n in sizes:
        t, p = data(kind, n)
        value = fn(t, p)
        calls = max(1, 200_000 // n)
        best = float("inf")
        for _ in range(5):
            start = time.perf_counter()
            for _ in range(calls):
                fn(t, p)
            best = min(best, (time.perf_counter() - start) / calls)
        out[f"{name}/{n}"] = {"us": best * 1e6, "value": float(value)}
json.dump(out, sys.stdout)
"""


def run_side(side, sizes):
    args = [PYTHON, "-c", SIDE, side, json.dumps(sizes), json.dumps(METRICS)]
    if side == "sklearn":
        args = [PEERS, "run", "--"] + args
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{side} side failed:\n{done.stderr}")
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1000,10000,100000,1000000")
    sizes = [int(s) for s in parser.parse_args().sizes.split(",")]
    if subprocess.run([PEERS, "check"]).returncode != 0:
        sys.exit("the ML peers are not unpacked: run scripts/ml-peers fetch")
    ours = run_side("rudivir", sizes)
    peer = run_side("sklearn", sizes)
    print(f"{'metric':<26}{'n':>9}{'rudivir us':>13}{'sklearn us':>13}{'speed-up':>10}  value agrees")
    worst = {}
    for name, _ in METRICS:
        for n in sizes:
            key = f"{name}/{n}"
            a, b = ours[key], peer[key]
            ratio = b["us"] / a["us"]
            agrees = abs(a["value"] - b["value"]) <= 1e-9 * max(1.0, abs(b["value"]))
            print(f"{name:<26}{n:>9}{a['us']:>13.2f}{b['us']:>13.2f}{ratio:>9.1f}x  {'yes' if agrees else 'NO'}")
            worst[n] = min(worst.get(n, ratio), ratio)
    print("lowest speed-up per size: " + ", ".join(f"{n}: {r:.1f}x" for n, r in sorted(worst.items())))


if __name__ == "__main__":
    main()
