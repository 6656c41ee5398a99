"""The orchestration-planning classes against plain-Python peers doing the same work:

- OrchPlanMonitor.run on the mock client, 50 chained nodes, against a loop of the same steps
  in Python (json.loads of the answers, graphlib.TopologicalSorter, one call per node,
  json.dumps of the events) (target 1x);
- OrchComposedPlan JSON round trips of a 1,000-node plan, and 10,000 OrchCallerEventWire
  round trips, against python3-pydantic 1.10 models (target 5x);
- OrchConversationHistory (add, compact) against a collections.deque version (target 2x).

    PYTHONPATH=build/python /usr/bin/python3 bench/orchestration_python_bench.py [--repeat R]
"""

import argparse
import collections
import graphlib
import json
from typing import List, Literal, Optional, Union

import pydantic

from python_bench_timing import best_of
from rudivir import _rudivir as r

results = []


def report(name, ours, peer, target):
    ratio = peer / ours
    results.append((name, ratio, target))
    print(f"{name:48s} ours {ours * 1e3:9.2f} ms  peer {peer * 1e3:9.2f} ms  {ratio:6.1f}x (target {target}x)")


# ---- the monitor's run -------------------------------------------------------------------

def plan_answers(n):
    subtasks = [{"description": f"step {i}", "capabilities": [], "complexity": 0.2,
                 "dependencies": [i - 1] if i else [], "required_context_keys": []} for i in range(n)]
    return [json.dumps({"subtasks": subtasks}), json.dumps({"name": "bench", "edges": []})]


def python_run(answers, execute):
    events = [{"type": "decomposition_started", "objective": "goal"}]
    subtasks = json.loads(answers[0])["subtasks"]
    events.append({"type": "subtasks_produced", "count": len(subtasks)})
    json.loads(answers[1])
    graph = graphlib.TopologicalSorter({f"node-{i}": {f"node-{d}" for d in s["dependencies"]}
                                        for i, s in enumerate(subtasks)})
    results_by_node = {}
    for node in graph.static_order():
        events.append({"type": "node_started", "node_id": node})
        text = execute(node, None)
        try:
            results_by_node[node] = json.loads(text)
        except ValueError:
            results_by_node[node] = {"result": text}
        events.append({"type": "node_completed", "node_id": node})
    events.append({"type": "plan_completed", "results": results_by_node})
    return json.dumps(events, separators=(",", ":"))


def bench_run(repeat):
    answers = plan_answers(50)
    execute = lambda node, spec: '{"ok": true}'  # noqa: E731

    def ours():
        result = r.OrchPlanMonitor(r.LlmClient.mock(answers)).run("goal", [], execute)
        assert result.success
        result.events_json()

    report("OrchPlanMonitor.run, 50 nodes", best_of(repeat, ours), best_of(repeat, lambda: python_run(answers, execute)), 1)


# ---- JSON round trips --------------------------------------------------------------------

class Node(pydantic.BaseModel):
    node_id: str
    subtask_index: int
    description: str
    optional: bool


class Edge(pydantic.BaseModel):
    from_: str = pydantic.Field(alias="from")
    to: str
    edge_type: Literal["data_dependency", "completion_dependency"]


class Plan(pydantic.BaseModel):
    name: str
    nodes: List[Node]
    edges: List[Edge]


class TextDelta(pydantic.BaseModel):
    type: Literal["text_delta"]
    text: str


class ToolCallStart(pydantic.BaseModel):
    type: Literal["tool_call_start"]
    name: str
    id: str
    arguments: dict


class IterationStart(pydantic.BaseModel):
    type: Literal["iteration_start"]
    iteration: int


class Error(pydantic.BaseModel):
    type: Literal["error"]
    message: str
    code: Optional[str]


class Event(pydantic.BaseModel):
    __root__: Union[TextDelta, ToolCallStart, IterationStart, Error] = pydantic.Field(discriminator="type")


def bench_json(repeat):
    nodes = [r.OrchComposedNode(f"node-{i}", i, f"step {i}", i % 7 == 0) for i in range(1000)]
    edges = [r.OrchComposedEdge(f"node-{i}", f"node-{i + 1}", "completion" if i % 2 else "data") for i in range(999)]
    text = r.OrchComposedPlan("big", nodes, edges).to_json()

    def peer_plan():
        Plan.parse_raw(text).json(by_alias=True)

    report("OrchComposedPlan round trip, 1,000 nodes", best_of(repeat, lambda: r.OrchComposedPlan.from_json(text).to_json()),
           best_of(repeat, peer_plan), 5)

    events = [r.OrchCallerEventWire.text_delta(f"chunk {i}").to_json() if i % 4 == 0 else
              r.OrchCallerEventWire.tool_call_start("search", f"c{i}", '{"q": "cats", "k": 3}').to_json() if i % 4 == 1 else
              r.OrchCallerEventWire.iteration_start(i).to_json() if i % 4 == 2 else
              r.OrchCallerEventWire.error("boom", None).to_json() for i in range(10000)]

    def ours_events():
        for e in events:
            r.OrchCallerEventWire.from_json(e).to_json()

    def peer_events():
        for e in events:
            Event.parse_raw(e).json()

    report("OrchCallerEventWire round trips, 10,000", best_of(repeat, ours_events), best_of(repeat, peer_events), 5)


# ---- history -----------------------------------------------------------------------------

class DequeHistory:
    def __init__(self, max_verbatim=50, max_tool=10000):
        self.turns = collections.deque()
        self.summary = None
        self.max_verbatim, self.max_tool = max_verbatim, max_tool

    def add_turn(self, role, content):
        role = role.lower()
        if role not in ("system", "user", "assistant", "tool"):
            raise ValueError(f"unknown role: '{role}'")
        data = content.encode()
        if role == "tool" and len(data) > self.max_tool:
            content = data[:self.max_tool].decode(errors="ignore") + "... [truncated]"
        self.turns.append((role, content, len(content.encode()) // 4))

    def compact(self):
        if len(self.turns) <= self.max_verbatim:
            return
        lines = []
        while len(self.turns) > self.max_verbatim:
            role, content, _ = self.turns.popleft()
            lines.append(f"{role}: {content}")
        text = "\n".join(lines)
        self.summary = text if self.summary is None else self.summary + "\n" + text


def bench_history(repeat):
    long = "x" * 12000

    def drive(h):
        for i in range(2000):
            h.add_turn("tool" if i % 10 == 0 else "user", long if i % 10 == 0 else f"turn {i}")
            if i % 100 == 99:
                h.compact()

    report("OrchConversationHistory, 2,000 turns", best_of(repeat, lambda: drive(r.OrchConversationHistory())),
           best_of(repeat, lambda: drive(DequeHistory())), 2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    bench_run(args.repeat)
    bench_json(args.repeat)
    bench_history(args.repeat)
    below = [name for name, ratio, target in results if ratio < target]
    print("below target: " + (", ".join(below) if below else "none"))


if __name__ == "__main__":
    main()
