"""The trust directory's Python classes against pure-Python peers, one run each.

Compares StrictEnforcer.check and ShadowEnforcer.evaluate with a Python enforcer
(sets, compiled fnmatch patterns, a lock for the session cost), intersect_constraints
of 100 envelopes with a Python fold over their JSON forms, and analyze_constraints of
100,000 check records with a Python count of the triggered dimensions. Prints the
milliseconds of both sides and the ratio (above 1: the engine is ahead); exits 1 when
a ratio is below 3.

    PYTHONPATH=build/python /usr/bin/python3 bench/trust_directory_python_bench.py
"""

import fnmatch
import json
import re
import sys
import threading
import time

from rudivir._rudivir import (
    CheckRecord,
    ConstraintEnvelope,
    ShadowEnforcer,
    StrictEnforcer,
    analyze_constraints,
    intersect_constraints,
)

CHECKS = 200_000
RECORDS = 100_000
ENVELOPES = 100


class PyEnforcer:
    def __init__(self, blocked, patterns, max_session):
        self.blocked = set(blocked)
        self.patterns = [re.compile(fnmatch.translate(p)) for p in patterns]
        self.max_session = max_session
        self.cost = 0.0
        self.lock = threading.Lock()

    def check(self, action, resource_path=None, estimated_cost=None):
        if action in self.blocked:
            return "blocked"
        if resource_path is not None:
            for p in self.patterns:
                if p.match(resource_path):
                    return "blocked"
        cost = estimated_cost or 0.0
        with self.lock:
            if self.cost + cost > self.max_session:
                return "blocked"
            if cost > 0:
                self.cost += cost
        return "auto_approved"


class PyShadow:
    def __init__(self, production, candidate):
        self.production, self.candidate = production, candidate
        self.records = []
        self.lock = threading.Lock()

    def evaluate(self, action, resource_path=None):
        p = self.production.check(action, resource_path)
        c = self.candidate.check(action, resource_path)
        with self.lock:
            self.records.append((action, p, c, p != c))
            if len(self.records) > 10_000:
                self.records.pop(0)
        return p


def timed(fn):
    start = time.perf_counter()
    fn()
    return (time.perf_counter() - start) * 1000


def envelope(blocked, patterns):
    e = ConstraintEnvelope()
    e.set_blocked_actions(blocked)
    e.set_blocked_patterns(patterns)
    e.set_max_cost_per_session(1e12)
    return e


def py_fold(docs):
    out = json.loads(json.dumps(docs[0]))
    for d in docs[1:]:
        op = out["operational"]
        op["blocked_actions"] = sorted(set(op["blocked_actions"]) | set(d["operational"]["blocked_actions"]))
        da = out["data_access"]
        da["blocked_patterns"] = sorted(set(da["blocked_patterns"]) | set(d["data_access"]["blocked_patterns"]))
        limits = [x for x in (out["financial"]["max_cost_per_session"], d["financial"]["max_cost_per_session"])
                  if x is not None]
        out["financial"]["max_cost_per_session"] = min(limits) if limits else None
    return out


def main():
    blocked = [f"act-{i}" for i in range(50)]
    patterns = ["*.key", "secret/**", "*.pem", "private/*"]
    actions = [f"act-{i % 80}" for i in range(CHECKS)]
    paths = [f"data/file-{i % 97}.txt" for i in range(CHECKS)]
    rows = []

    native = StrictEnforcer(envelope(blocked, patterns))
    peer = PyEnforcer(blocked, patterns, 1e12)
    rows.append(("StrictEnforcer.check",
                 timed(lambda: [native.check(a, p, None, 1.0) for a, p in zip(actions, paths)]),
                 timed(lambda: [peer.check(a, p, 1.0) for a, p in zip(actions, paths)])))

    shadow = ShadowEnforcer(envelope(blocked, patterns), envelope(blocked[:25], patterns))
    py_shadow = PyShadow(PyEnforcer(blocked, patterns, 1e12), PyEnforcer(blocked[:25], patterns, 1e12))
    rows.append(("ShadowEnforcer.evaluate",
                 timed(lambda: [shadow.evaluate(a, p) for a, p in zip(actions, paths)]),
                 timed(lambda: [py_shadow.evaluate(a, p) for a, p in zip(actions, paths)])))

    envs = [envelope([f"x-{i}", f"y-{i % 7}"], [f"*.{i}"]) for i in range(ENVELOPES)]
    docs = [json.loads(e.to_json()) for e in envs]
    rows.append(("intersect_constraints(100)",
                 timed(lambda: [intersect_constraints(envs) for _ in range(50)]),
                 timed(lambda: [py_fold(docs) for _ in range(50)])))

    dims = ["operational", "financial", None, "data_access"]
    records = [CheckRecord(f"a{i % 30}", "blocked" if i % 3 else "auto_approved", dims[i % 4]) for i in range(RECORDS)]
    plain = [(r.action, r.verdict, r.dimension_triggered) for r in records]

    def py_analyze():
        counts = {}
        for _, verdict, dim in plain:
            if dim is not None and verdict != "auto_approved":
                counts[dim] = counts.get(dim, 0) + 1
        return {d: c / len(plain) for d, c in counts.items()}

    base = envelope(blocked, patterns)
    rows.append(("analyze_constraints(100000)",
                 timed(lambda: [analyze_constraints(base, records) for _ in range(5)]),
                 timed(lambda: [py_analyze() for _ in range(5)])))

    ok = True
    for name, engine_ms, peer_ms in rows:
        ratio = peer_ms / engine_ms if engine_ms else float("inf")
        ok &= ratio >= 3
        print(f"{name:32} engine {engine_ms:9.1f} ms   python {peer_ms:9.1f} ms   ratio {ratio:6.2f}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
