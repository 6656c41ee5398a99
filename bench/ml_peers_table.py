"""What the ML peer benchmarks share: running our Google Benchmark program and
the peer's timing code, each in a fresh process, and printing the table of median
times with the ratio peer / ours."""

import json
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "scripts", "ml-peers")

# Timing helpers the peer side starts with.
PEER_PRELUDE = r"""
import json, sys, time
def best(fn, seconds=1.0):
    times = []
    start = time.perf_counter()
    while not times or (time.perf_counter() - start < seconds and len(times) < 50):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    times.sort()
    return times[len(times) // 2] * 1e3

out = {"rows": {}}
"""

# Run after the peer's code, once its libraries (and so its BLAS) are loaded.
PEER_EPILOGUE = r"""
import os
from threadpoolctl import threadpool_info
# threadpoolctl names the thread pools it can steer (OpenBLAS, MKL, OpenMP), not a
# plain reference BLAS, so the BLAS libraries mapped into the process are named too.
pools = ",".join(sorted({i.get("internal_api", "?") for i in threadpool_info()}))
with open("/proc/self/maps") as maps:
    mapped = {os.path.realpath(f) for f in maps.read().split()
              if f.startswith("/") and os.path.basename(f).startswith("lib") and "blas" in os.path.basename(f)}
out["blas"] = "; ".join(filter(None, [pools, ", ".join(sorted(mapped))])) or "unknown"
json.dump(out, sys.stdout)
"""


def ours(program, parts, env=None):
    """Median times of `program`, keyed by the benchmark name without its BM_
    prefix and its first `parts` arguments, and the BLAS its labels name."""
    result = subprocess.run([program, "--benchmark_format=json", "--benchmark_min_time=1"],
                            check=True, capture_output=True, text=True, env=env)
    report = json.loads(result.stdout)
    rows, blas = {}, "?"
    for b in report["benchmarks"]:
        fields = b["name"].split("/")[: parts + 1]
        rows["/".join([fields[0][3:]] + fields[1:])] = b["real_time"]
        blas = b.get("label", blas)
    return blas, rows


def peers(code):
    """Runs PEER_PRELUDE + code (which fills out["rows"]) through scripts/ml-peers."""
    result = subprocess.run([PEERS, "run", "--", "/usr/bin/python3", "-c",
                             PEER_PRELUDE + code + PEER_EPILOGUE],
                            check=True, capture_output=True, text=True)
    report = json.loads(result.stdout)
    return report["blas"], report["rows"]


def print_table(mine, theirs):
    our_blas, our_rows = mine
    peer_blas, peer_rows = theirs
    print("ours on %s, peers on %s" % (our_blas, peer_blas))
    print("%-36s %12s %12s %8s" % ("row", "ours ms", "peer ms", "ratio"))
    for key in sorted(our_rows):
        if key in peer_rows:
            print("%-36s %12.3f %12.3f %8.2f" % (key, our_rows[key], peer_rows[key], peer_rows[key] / our_rows[key]))
