"""The governed-orchestration classes against plain-Python peers doing the same work:

- OrchZelkEngine.run_task with a trivial delegate, against json.dumps, the call, json.loads
  and a threading.Lock budget, no governance (target 0.5x on one thread, 1x on 8);
- OrchGovernanceBudgetTracker and OrchAccountabilityTracker from 8 threads, against
  classes guarded by a threading.Lock (target 1.5x);
- 10,000 OrchAuditTrail records and per-agent queries, against a list and a lock (target 2x).

    PYTHONPATH=build/python /usr/bin/python3 bench/governed_orchestration_python_bench.py [--repeat R]
"""

import argparse
import json
import pathlib
import threading
import uuid

from python_bench_timing import best_of
from rudivir import _rudivir as r

ORG = (pathlib.Path(__file__).resolve().parent.parent / "tests/python/governed_orchestration/org_simple.yaml").read_text()
ANSWER = '{"outputs": {"ok": 1}, "cost_usd": 0.0, "success": true}'
results = []


def report(name, ours, peer, target):
    ratio = peer / ours
    results.append((name, ratio, target))
    print(f"{name:56s} ours {ours * 1e3:9.2f} ms  peer {peer * 1e3:9.2f} ms  {ratio:6.2f}x (target {target}x)")


def threaded(n, fn):
    threads = [threading.Thread(target=fn) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


# ---- run_task -----------------------------------------------------------------------------

class PlainEngine:
    def __init__(self, budget):
        self.lock = threading.Lock()
        self.left = budget

    def run_task(self, role, task, inputs, delegate):
        text = delegate(task, json.dumps(inputs, sort_keys=True, separators=(",", ":")))
        result = json.loads(text)
        cost = result["cost_usd"]
        if cost > 0:
            with self.lock:
                if cost <= self.left:
                    self.left -= cost
        return result


def bench_run_task(repeat):
    engine = r.OrchZelkEngine.simple(ORG, r.OrchZelkEngineConfig(budget_usd=1e6))
    plain = PlainEngine(1e6)
    delegate = lambda task, inputs: ANSWER  # noqa: E731
    inputs = {"b": 1, "a": [1, 2, 3]}
    calls = 200

    def loop(e):
        return lambda: [e.run_task("D1-R1", "t1", inputs, delegate) for _ in range(calls)]

    report(f"run_task x{calls}, 1 thread", best_of(repeat, loop(engine)), best_of(repeat, loop(plain)), 0.5)
    report(f"run_task x{calls}, 8 threads", best_of(repeat, lambda: threaded(8, loop(engine))),
           best_of(repeat, lambda: threaded(8, loop(plain))), 1)


# ---- tracker and accountability from 8 threads ---------------------------------------------------

class LockedTracker:
    def __init__(self, budget):
        self.lock = threading.Lock()
        self.allocated = round(budget * 1_000_000)
        self.consumed = 0
        self.events = []

    def record_consumption(self, dimension, amount, agent_id=None):
        micros = round(amount * 1_000_000)
        with self.lock:
            if self.consumed + micros > self.allocated:
                return False
            self.consumed += micros
            self.events.append((dimension, micros, agent_id))
            return True


class LockedAccountability:
    def __init__(self):
        self.lock = threading.Lock()
        self.assignments = {}
        self.records = []

    def assign(self, address, agent_id):
        with self.lock:
            agents = self.assignments.setdefault(address, [])
            if agent_id not in agents:
                agents.append(agent_id)
                agents.sort()

    def lookup(self, address):
        with self.lock:
            return list(self.assignments.get(address, []))


def bench_components(repeat):
    n = 2_000

    def spend(t):
        return lambda: [t.record_consumption("financial", 0.000001) for _ in range(n)]

    report(f"budget consumption x{n}, 8 threads",
           best_of(repeat, lambda: threaded(8, spend(r.OrchGovernanceBudgetTracker(1e6)))),
           best_of(repeat, lambda: threaded(8, spend(LockedTracker(1e6)))), 1.5)
    agents = [str(uuid.uuid4()) for _ in range(64)]

    def assign(t):
        def work():
            for i in range(n):
                address = f"D{i % 16 + 1}-R1"
                t.assign(address, agents[i % 64])
                t.lookup(address)
        return work

    report(f"accountability assign+lookup x{n}, 8 threads",
           best_of(repeat, lambda: threaded(8, assign(r.OrchAccountabilityTracker()))),
           best_of(repeat, lambda: threaded(8, assign(LockedAccountability()))), 1.5)


# ---- the audit trail ----------------------------------------------------------------------------------

class ListTrail:
    def __init__(self):
        self.lock = threading.Lock()
        self.items = []

    def record(self, event_type, action, context_json="{}", agent_id=None):
        item = (str(uuid.uuid4()), event_type, action, json.loads(context_json), agent_id)
        with self.lock:
            self.items.append(item)
        return item

    def records_for_agent(self, agent_id):
        with self.lock:
            return [i for i in self.items if i[4] == agent_id]


def bench_audit(repeat):
    agents = [str(uuid.uuid4()) for _ in range(10)]
    kind = r.OrchAuditEventType("agent_spawned")

    def fill(trail, event_type):
        def work():
            for i in range(10_000):
                trail.record(event_type, "spawn", '{"i": 1}', agents[i % 10])
            for a in agents:
                trail.records_for_agent(a)
        return work

    report("audit 10,000 records + per-agent queries", best_of(repeat, lambda: fill(r.OrchAuditTrail(), kind)()),
           best_of(repeat, lambda: fill(ListTrail(), "agent_spawned")()), 2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    bench_run_task(args.repeat)
    bench_components(args.repeat)
    bench_audit(args.repeat)
    missed = [name for name, ratio, target in results if ratio < target]
    print("all targets met" if not missed else "targets missed: " + ", ".join(missed))


if __name__ == "__main__":
    main()
