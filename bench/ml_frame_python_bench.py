"""The ML class frame's own cost: the test hooks' ProbeRegressor (a mean-of-y
estimator on the frame) against sklearn.dummy.DummyRegressor, in the same run.

Each side runs in a fresh interpreter (the peer through scripts/ml-peers run),
with the same thread count for both (RUDIVIR_ML_THREADS, OMP_NUM_THREADS and
OPENBLAS_NUM_THREADS set alike), and names its BLAS. Rows:
  - predict on 1x20, get_params(), fit on 100x20: microseconds per call, target
    a speed-up of at least 5x;
  - predict on 10^4x20 given as C-ordered, Fortran-ordered, sliced and reversed
    arrays: equal times, and tracemalloc seeing only the result;
  - 8 threads predicting 10^5x20 against one thread: throughput ratio, target
    at least 3x.
There is no quality row: the probe is not a real estimator.

    PYTHONPATH=build/python /usr/bin/python3 bench/ml_frame_python_bench.py [--threads 8]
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
import json, sys, threading, time, tracemalloc
import numpy as np
side, threads = sys.argv[1], int(sys.argv[2])
if side == "rudivir":
    import _rudivir_testhooks as hooks
    make = lambda: hooks.ProbeRegressor()
    blas = "Eigen" if not sys.argv[3] else sys.argv[3]
else:
    from sklearn.dummy import DummyRegressor
    import threadpoolctl
    make = lambda: DummyRegressor()
    infos = threadpoolctl.threadpool_info()
    blas = ", ".join(sorted({i.get("internal_api", "?") for i in infos})) or "none"

def best_us(fn, calls, repeats=7):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - start) / calls)
    return best * 1e6

rng = np.random.default_rng(7)
x100 = rng.normal(size=(100, 20))
y100 = rng.normal(size=100)
model = make()
model.fit(x100, y100)
one = x100[:1].copy()
out = {"blas": blas}
out["predict 1x20"] = best_us(lambda: model.predict(one), 20000)
out["get_params()"] = best_us(model.get_params, 20000)
out["fit 100x20"] = best_us(lambda: model.fit(x100, y100), 5000)

big = rng.normal(size=(10_000, 20))
wide = np.zeros((10_000, 40))
wide[:, ::2] = big
layouts = {"C": big, "F": np.asfortranarray(big), "sliced": wide[:, ::2],
           "reversed": np.ascontiguousarray(big[::-1])[::-1]}
for name, x in layouts.items():
    out[f"predict 10^4x20 {name}"] = best_us(lambda: model.predict(x), 200)
    tracemalloc.start()
    model.predict(x)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    out[f"peak bytes {name}"] = peak

x5 = rng.normal(size=(100_000, 20))
def throughput(n_threads, calls=20):
    def work():
        for _ in range(calls):
            model.predict(x5)
    best = float("inf")
    for _ in range(3):
        ts = [threading.Thread(target=work) for _ in range(n_threads)]
        start = time.perf_counter()
        for t in ts: t.start()
        for t in ts: t.join()
        best = min(best, time.perf_counter() - start)
    return n_threads * calls / best
single = throughput(1)
out["predict 10^5x20 calls/s, 1 thread"] = single
out[f"predict 10^5x20 calls/s, {threads} threads"] = throughput(threads)
out["thread scaling"] = out[f"predict 10^5x20 calls/s, {threads} threads"] / single
json.dump(out, sys.stdout)
"""


def build_blas():
    cache = os.path.join(ROOT, os.environ.get("RUDIVIR_BUILD_DIR", "build"), "CMakeCache.txt")
    try:
        with open(cache, encoding="utf-8") as f:
            for line in f:
                if line.startswith("RUDIVIR_ML_BLAS:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return ""


def run_side(side, threads):
    env = dict(os.environ)
    for var in ("RUDIVIR_ML_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
        env[var] = str(threads)
    args = [PYTHON, "-c", SIDE, side, str(threads), build_blas()]
    if side == "sklearn":
        args = [PEERS, "run", "--"] + args
    done = subprocess.run(args, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        sys.exit(f"{side} side failed:\n{done.stderr}")
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=8)
    threads = parser.parse_args().threads
    if subprocess.run([PEERS, "check"]).returncode != 0:
        sys.exit("the ML peers are not unpacked: run scripts/ml-peers fetch")
    ours = run_side("rudivir", threads)
    peer = run_side("sklearn", threads)
    print(f"BLAS: rudivir {ours.pop('blas')}, scikit-learn {peer.pop('blas')}; {threads} threads; "
          f"load average {os.getloadavg()[0]:.1f}")
    # The probe reads every value of x (a finiteness check and row sums) where
    # DummyRegressor reads only its length: the large-input rows compare each side
    # with itself (layouts against C order, threads against one thread).
    print(f"{'row':<40}{'rudivir':>14}{'sklearn':>14}{'ratio':>9}")
    for key, a in ours.items():
        b = peer[key]
        if key.startswith("peak bytes"):
            print(f"{key:<40}{a:>14.0f}{b:>14.0f}")
        elif key.startswith("predict 10^4x20"):
            c = ours["predict 10^4x20 C"]
            print(f"{key + ' (us)':<40}{a:>14.2f}{b:>14.2f}{a / c:>8.2f}x of C")
        elif "calls/s" in key or key == "thread scaling":
            print(f"{key:<40}{a:>14.2f}{b:>14.2f}")
        else:
            print(f"{key + ' (us)':<40}{a:>14.2f}{b:>14.2f}{b / a:>8.1f}x")


if __name__ == "__main__":
    main()
