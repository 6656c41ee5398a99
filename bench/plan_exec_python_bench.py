"""The plan-execution classes against plain-Python peers doing the same work:

- split_envelope / validate_split of 100 children against the same checks and arithmetic
  over dataclasses (target 5x);
- 100,000 EnvelopeTracker.record_consumption calls against a Python tracker guarded by a
  threading.Lock (target 3x);
- JSON round trips of a 1,000-node Plan and of 10,000 MessageEnvelopes against pydantic
  1.10 models of the same records (target 3x);
- ScopeProjection.permits on 100,000 keys against wcmatch's fnmatch (target 5x);
- Plan.validate of 10,000 nodes against graphlib plus the same checks in Python (target 10x).

    PYTHONPATH=build/python /usr/bin/python3 bench/plan_exec_python_bench.py [--repeat R]
"""

import argparse
import dataclasses
import graphlib
import json
import math
import threading
import uuid
from typing import Dict, List, Optional

import pydantic
import wcmatch.fnmatch as wcfn
from python_bench_timing import best_of
from rudivir._rudivir import (
    AgentSpec,
    AllocationRequest,
    ConstraintEnvelope,
    CostEntry,
    EnvelopeTracker,
    MessageEnvelope,
    Plan,
    PlanEdge,
    PlanGradient,
    PlanNode,
    ScopeProjection,
    split_envelope,
    validate_split,
)

AGENT = str(uuid.uuid4())


def report(name, ours, peer, target):
    ratio = peer / ours
    print(f"{name:44s} ours {ours * 1e3:9.2f} ms  peer {peer * 1e3:9.2f} ms  {ratio:6.1f}x (target {target}x)")


# ---- split ------------------------------------------------------------------------------


@dataclasses.dataclass
class PyRequest:
    child_id: str
    financial_ratio: float
    temporal_ratio: float


@dataclasses.dataclass
class PyEnvelope:
    max_cost_per_session: Optional[float]
    max_cost_per_action: Optional[float]
    max_session_hours: Optional[float]
    blocked_actions: List[str]


def py_split(parent, requests, reserve):
    if not requests:
        raise ValueError("at least one allocation is required")
    if not math.isfinite(reserve) or reserve < 0 or reserve > 1:
        raise ValueError(f"reserve percentage is invalid: {reserve}")
    for r in requests:
        for dim, ratio in (("financial", r.financial_ratio), ("temporal", r.temporal_ratio)):
            if not math.isfinite(ratio):
                raise ValueError(f"non-finite ratio for child {r.child_id}, dimension {dim}: {ratio}")
            if ratio < 0:
                raise ValueError(f"negative ratio for child {r.child_id}, dimension {dim}: {ratio}")
    for dim, attr in (("financial", "financial_ratio"), ("temporal", "temporal_ratio")):
        total = 0.0
        for r in requests:
            total += getattr(r, attr)
        if reserve + total > 1.0:
            raise ValueError(f"ratio sum exceeds 1.0 for dimension {dim}: total = {reserve + total}")
    return [
        PyEnvelope(
            None if parent.max_cost_per_session is None else parent.max_cost_per_session * r.financial_ratio,
            parent.max_cost_per_action,
            None if parent.max_session_hours is None else parent.max_session_hours * r.temporal_ratio,
            list(parent.blocked_actions),
        )
        for r in requests
    ]


def bench_split(repeat):
    env = ConstraintEnvelope()
    env.set_max_cost_per_session(100.0)
    env.set_max_session_hours(8.0)
    requests = [AllocationRequest(f"c{i}", 0.009, 0.009) for i in range(100)]
    py_parent = PyEnvelope(100.0, None, 8.0, ["deploy"])
    py_requests = [PyRequest(f"c{i}", 0.009, 0.009) for i in range(100)]

    def ours():
        for _ in range(100):
            validate_split(env, requests, 0.05)
            split_envelope(env, requests, 0.05)

    def peer():
        for _ in range(100):
            py_split(py_parent, py_requests, 0.05)
            py_split(py_parent, py_requests, 0.05)

    report("split/validate 100 children (x100)", best_of(repeat, ours), best_of(repeat, peer), 5)


# ---- tracker ----------------------------------------------------------------------------


class PyTracker:
    def __init__(self, limit, flag, hold):
        self.lock = threading.Lock()
        self.limit, self.flag, self.hold = limit, flag, hold
        self.consumed = 0
        self.history = []
        self.floor = None

    def record(self, entry):
        if entry["dimension"] not in ("financial", "operational", "temporal"):
            raise ValueError("unknown depletable dimension: " + entry["dimension"])
        with self.lock:
            if entry["dimension"] != "financial":
                self.history.append(entry)
                return ("Approved", "AutoApproved")
            if self.consumed + entry["cost"] > self.limit:
                return ("Blocked", "would exceed financial budget: usage would be %.4f"
                        % ((self.consumed + entry["cost"]) / self.limit))
            self.consumed += entry["cost"]
            self.history.append(dict(entry))
            u = self.consumed / self.limit
            zone = "Blocked" if u >= 1 else "Held" if u >= self.hold else "Flagged" if u >= self.flag else "AutoApproved"
            self.floor = zone
            if zone == "Held":
                return ("Held", str(uuid.uuid4()))
            return ("Approved", zone)


def bench_tracker(repeat):
    n = 100_000
    entry = CostEntry("llm_call", "financial", 1, AGENT)
    py_entry = {"action": "llm_call", "dimension": "financial", "cost": 1, "agent": AGENT}

    def ours():
        env = ConstraintEnvelope()
        env.set_max_cost_per_session(1.0)
        t = EnvelopeTracker(env, PlanGradient())
        for _ in range(n):
            t.record_consumption(entry)

    def peer():
        t = PyTracker(1_000_000, 0.8, 0.95)
        for _ in range(n):
            t.record(py_entry)

    report("record_consumption x100,000", best_of(repeat, ours), best_of(repeat, peer), 3)


# ---- JSON round trips -----------------------------------------------------------------------


class PdSpec(pydantic.BaseModel):
    spec_id: str
    name: str
    description: str
    capabilities: List[str]
    tool_ids: List[str]
    envelope: dict


class PdNode(pydantic.BaseModel):
    node_id: str
    agent_spec: PdSpec
    input_mapping: Dict[str, dict]
    state: object
    instance_id: Optional[uuid.UUID]
    optional: bool
    retry_count: int


class PdEdge(pydantic.BaseModel):
    from_: str = pydantic.Field(alias="from")
    to: str
    edge_type: str


class PdPlan(pydantic.BaseModel):
    plan_id: uuid.UUID
    name: str
    envelope: dict
    gradient: dict
    nodes: Dict[str, PdNode]
    edges: List[PdEdge]
    state: object
    created_at: str
    modified_at: str
    suspension: Optional[dict]


class PdSnapshot(pydantic.BaseModel):
    financial_spent: float
    actions_executed: int
    elapsed_seconds: float
    messages_sent: int


class PdStatus(pydantic.BaseModel):
    progress_pct: Optional[float]
    phase: str
    resource_usage: PdSnapshot


class PdMessage(pydantic.BaseModel):
    message_id: uuid.UUID
    from_: uuid.UUID = pydantic.Field(alias="from")
    to: uuid.UUID
    payload: Dict[str, PdStatus]
    sent_at: str


def bench_json(repeat):
    spec = AgentSpec("worker", "Worker")
    plan = Plan("big")
    for i in range(1000):
        plan.add_node(PlanNode(f"n{i:04d}", spec))
    for i in range(999):
        plan.add_edge(PlanEdge.data(f"n{i:04d}", f"n{i + 1:04d}"))
    text = plan.to_json()
    pd_plan = PdPlan.parse_raw(text)

    def ours_plan():
        Plan.from_json(plan.to_json())

    def peer_plan():
        PdPlan.parse_raw(pd_plan.json(by_alias=True))

    report("1,000-node Plan JSON round trip", best_of(repeat, ours_plan), best_of(repeat, peer_plan), 3)

    a, b = str(uuid.uuid4()), str(uuid.uuid4())
    messages = [MessageEnvelope.status(a, b, "working", i / 10_000) for i in range(10_000)]
    texts = [m.to_json() for m in messages]
    pd_messages = [PdMessage.parse_raw(t) for t in texts]

    def ours_messages():
        for m in messages:
            MessageEnvelope.from_json(m.to_json())

    def peer_messages():
        for m in pd_messages:
            PdMessage.parse_raw(m.json(by_alias=True))

    report("10,000 MessageEnvelope JSON round trips", best_of(repeat, ours_messages), best_of(repeat, peer_messages), 3)


# ---- permits ------------------------------------------------------------------------------


def bench_permits(repeat):
    allow, deny = ["user.*", "config.{a,b}.*", "log/*/err"], ["user.password", "config.a.secret"]
    projection = ScopeProjection(allow, deny)
    keys = [f"user.k{i}" if i % 3 == 0 else f"config.a.k{i}" if i % 3 == 1 else f"other.{i}" for i in range(100_000)]
    flags = wcfn.BRACE | wcfn.DOTMATCH

    def ours():
        permits = projection.permits
        for k in keys:
            permits(k)

    def peer():
        match = wcfn.fnmatch
        for k in keys:
            match(k, allow, flags=flags, exclude=deny)

    report("permits on 100,000 keys", best_of(repeat, ours), best_of(repeat, peer), 5)


# ---- validate -----------------------------------------------------------------------------


def py_validate(nodes, edges, inputs):
    findings = []
    if not nodes:
        return ["[INV-PLAN-05] plan must have at least one node"]
    for f, t, _ in edges:
        if f == t:
            findings.append(f"[INV-PLAN-01] self-edge detected: {f} -> {t}")
    for f, t, _ in edges:
        if f not in nodes:
            findings.append(f"[INV-PLAN-02] edge references non-existent source node: {f}")
        if t not in nodes:
            findings.append(f"[INV-PLAN-02] edge references non-existent target node: {t}")
    dependency = {(f, t) for f, t, kind in edges if kind != "CoStart"}
    for node, mapping in inputs.items():
        for key, source in mapping.items():
            if source not in nodes:
                findings.append(f"[INV-PLAN-02] node {node} input_mapping '{key}' references non-existent source node")
            elif (source, node) not in dependency:
                findings.append(f"[INV-PLAN-02] node {node} input_mapping '{key}' has no Data/CompletionDependency edge")
    sorter = graphlib.TopologicalSorter({n: set() for n in nodes})
    for f, t, _ in edges:
        if f in nodes and t in nodes:
            sorter.add(t, f)
    try:
        tuple(sorter.static_order())
    except graphlib.CycleError:
        findings.append("[INV-PLAN-01] cycle detected in plan DAG")
    targets = {t for f, t in dependency}
    sources = {f for f, t in dependency}
    if all(n in targets for n in nodes):
        findings.append("[INV-PLAN-03] no root node found")
    if all(n in sources for n in nodes):
        findings.append("[INV-PLAN-04] no leaf node found")
    return findings


def bench_validate(repeat):
    spec = AgentSpec("worker", "Worker")
    plan = Plan("big")
    ids = [f"n{i:05d}" for i in range(10_000)]
    for node_id in ids:
        plan.add_node(PlanNode(node_id, spec))
    edges = []
    for i in range(1, len(ids)):
        plan.add_edge(PlanEdge.data(ids[i // 2], ids[i]))
        edges.append((ids[i // 2], ids[i], "DataDependency"))
    node_set = set(ids)
    assert Plan.validate(plan) == [] and py_validate(node_set, edges, {}) == []

    report("Plan.validate of 10,000 nodes", best_of(repeat, lambda: Plan.validate(plan)),
           best_of(repeat, lambda: py_validate(node_set, edges, {})), 10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    bench_split(args.repeat)
    bench_tracker(args.repeat)
    bench_json(args.repeat)
    bench_permits(args.repeat)
    bench_validate(args.repeat)


if __name__ == "__main__":
    main()
