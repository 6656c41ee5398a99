"""Orchestration governance against Python peers measured in the same run: budget
admission from 8 threads against python3-limits (its in-memory fixed-window limiter)
and against a counter behind threading.Lock; the same admission behind a std::mutex as
the lock-based baseline; accountability assignment and audit append and copy in
absolute terms.

    ./scripts/build -DRUDIVIR_BUILD_BENCH=ON
    /usr/bin/python3 bench/morvel_agents_governance_bench.py [build/bench/morvel_agents_governance_bench]
"""
import json
import subprocess
import sys
import threading
import time

from limits import RateLimitItemPerDay
from limits.storage import MemoryStorage
from limits.strategies import FixedWindowRateLimiter

binary = sys.argv[1] if len(sys.argv) > 1 else "build/bench/morvel_agents_governance_bench"

THREADS, PER_THREAD = 8, 20_000


def threaded(work):
    workers = [threading.Thread(target=work) for _ in range(THREADS)]
    start = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return THREADS * PER_THREAD / (time.perf_counter() - start)


def limits_peer():
    limiter = FixedWindowRateLimiter(MemoryStorage())
    item = RateLimitItemPerDay(10**12)

    def work():
        for _ in range(PER_THREAD):
            limiter.hit(item, "financial")

    return threaded(work)


def lock_counter_peer():
    lock = threading.Lock()
    state = {"allocated": 10**18, "consumed": 0, "events": []}

    def work():
        for _ in range(PER_THREAD):
            with lock:
                if state["consumed"] + 1 <= state["allocated"]:
                    state["consumed"] += 1
                    state["events"].append(("financial", 1))

    return threaded(work)


def main():
    ours = json.loads(subprocess.run([binary, "--benchmark_format=json"], check=True, capture_output=True,
                                     text=True).stdout)
    # Repeated benchmarks report their median.
    ours = {b["run_name"].split("/iterations")[0].split("/real_time")[0]: b["items_per_second"]
            for b in ours["benchmarks"] if b.get("aggregate_name", "median") == "median"}
    cas = ours["budget_admission/threads:8"]
    rows = [
        ("budget_admission/threads:8", "std::mutex tracker", ours["budget_admission_mutex/threads:8"], "1x"),
        ("budget_admission/threads:8", "python3-limits", limits_peer(), "20x"),
        ("budget_admission/threads:8", "threading.Lock counter", lock_counter_peer(), "20x"),
    ]
    print(f"{'benchmark':<30}{'peer':<26}{'rudivir/s':>14}{'peer/s':>14}{'ratio':>9}{'target':>8}")
    for name, peer_name, peer, target in rows:
        print(f"{name:<30}{peer_name:<26}{cas:>14,.1f}{peer:>14,.1f}{cas / peer:>8.1f}x{target:>8}")
    for name in ("accountability_assign", "audit_append", "audit_copy/10000"):
        print(f"{name:<30}{'(absolute, items/s)':<26}{ours[name]:>14,.1f}")


if __name__ == "__main__":
    main()
