"""A 100 MB model artifact: ours (save_artifact / load_artifact) against pickle
with flush, fsync and os.replace (the write a careful Python user makes), each
side in a fresh process, files on the same disk.

    python3 bench/ml_core_artifact_peer.py [path/to/ml_core_artifact_bench] [dir]

The C++ program is build/bench/ml_core_artifact_bench (-DRUDIVIR_BUILD_BENCH=ON);
the files go to dir (default: the build tree, which is on disk where /tmp may not
be). Target: never slower.
"""

import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PEER_SIDE = r"""
import json, os, pickle, sys, tempfile, time
directory = sys.argv[1]
payload = os.urandom(100 << 20)
record = {"algorithm_name": "RandomForestRegressor", "version": 1,
          "metadata": {"n_samples": 1000000, "n_features": 50, "fit_time_secs": 12.5, "n_iterations": 100,
                       "feature_importances": [0.02] * 50, "feature_names": None},
          "model_bytes": payload}
target = os.path.join(directory, "pickle_artifact_bench.pkl")

def save():
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=".tmp")
    with os.fdopen(fd, "wb") as f:
        pickle.dump(record, f, protocol=pickle.HIGHEST_PROTOCOL)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, target)
    dfd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)

def load():
    with open(target, "rb") as f:
        return pickle.load(f)

def median(fn, runs=9):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    times.sort()
    return times[len(times) // 2] * 1e3

out = {"save_artifact_100mb": median(save), "load_artifact_100mb": median(load)}
os.remove(target)
json.dump(out, sys.stdout)
"""


def ours(program, directory):
    env = dict(os.environ, RUDIVIR_ARTIFACT_BENCH_DIR=directory)
    result = subprocess.run([program, "--benchmark_format=json", "--benchmark_repetitions=9",
                             "--benchmark_report_aggregates_only=true"],
                            check=True, capture_output=True, text=True, env=env)
    rows = {}
    for b in json.loads(result.stdout)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            rows[b["run_name"][3:].split("/")[0]] = b["real_time"]
    return rows


def peer(directory):
    result = subprocess.run([sys.executable, "-c", PEER_SIDE, directory], check=True, capture_output=True, text=True)
    return json.loads(result.stdout)


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bench", "ml_core_artifact_bench")
    base = sys.argv[2] if len(sys.argv) > 2 else os.path.dirname(os.path.dirname(os.path.abspath(program)))
    with tempfile.TemporaryDirectory(dir=base) as directory:
        our_rows = ours(program, directory)
        peer_rows = peer(directory)
    print("%-24s %12s %12s %8s" % ("row (median)", "ours ms", "pickle ms", "ratio"))
    for key in sorted(our_rows):
        if key in peer_rows:
            print("%-24s %12.1f %12.1f %8.2f" % (key, our_rows[key], peer_rows[key], peer_rows[key] / our_rows[key]))


if __name__ == "__main__":
    main()
