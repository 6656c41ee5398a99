"""A 1,000-node plan read from JSON against json.loads plus pydantic 1.10 models of the
same shape (Debian python3-pydantic), and validation with dependency levels of a
10,000-node plan against python3-toposort, in the same run.

    ./scripts/build -DRUDIVIR_BUILD_BENCH=ON
    /usr/bin/python3 bench/morvel_plan_bench.py [build/bench/morvel_plan_bench]
"""
import json
import subprocess
import sys
from datetime import datetime
from typing import Any, Dict, List, Optional, Union
from uuid import UUID

from pydantic import BaseModel, conint
from toposort import toposort

from python_bench_timing import rate

binary = sys.argv[1] if len(sys.argv) > 1 else "build/bench/morvel_plan_bench"


class Envelope(BaseModel):
    operational: dict
    data_access: dict
    financial: dict
    temporal: dict
    communication: dict
    signed_by: Optional[str]
    signed_at: Optional[datetime]


class AgentSpec(BaseModel):
    spec_id: str
    name: str
    description: str
    capabilities: List[str]
    tool_ids: List[str]
    envelope: Envelope
    max_lifetime: Optional[float]
    max_children: Optional[conint(ge=0)]
    max_depth: Optional[conint(ge=0)]
    required_context_keys: List[str] = []
    produced_context_keys: List[str] = []
    metadata: Dict[str, Any] = {}


class NodeOutput(BaseModel):
    source_node: str
    output_key: str


class PlanNode(BaseModel):
    node_id: str
    agent_spec: AgentSpec
    input_mapping: Dict[str, NodeOutput]
    state: Union[str, Dict[str, Any]]
    instance_id: Optional[UUID]
    optional: bool
    retry_count: conint(ge=0)


class PlanEdge(BaseModel):
    from_: str
    to: str
    edge_type: str

    class Config:
        fields = {"from_": "from"}


class Timeout(BaseModel):
    secs: conint(ge=0)
    nanos: conint(ge=0)


class Gradient(BaseModel):
    retry_budget: conint(ge=0)
    after_retry_exhaustion: str
    resolution_timeout: Timeout
    optional_node_failure: str
    budget_flag_threshold: float
    budget_hold_threshold: float
    dimension_thresholds: Dict[str, Dict[str, float]]


class Plan(BaseModel):
    plan_id: UUID
    name: str
    envelope: Envelope
    gradient: Gradient
    nodes: Dict[str, PlanNode]
    edges: List[PlanEdge]
    state: Union[str, Dict[str, Any]]
    created_at: datetime
    modified_at: datetime
    suspension: Optional[dict]



def main():
    plan1000, plan10000 = subprocess.run([binary, "--documents"], check=True, capture_output=True,
                                         text=True).stdout.split("\n")[:2]
    ours = json.loads(subprocess.run([binary, "--benchmark_format=json"], check=True, capture_output=True,
                                     text=True).stdout)
    ours = {b["name"]: b["items_per_second"] for b in ours["benchmarks"]}

    big = json.loads(plan10000)

    def levels():
        graph = {node: set() for node in big["nodes"]}
        for edge in big["edges"]:
            if edge["to"] in graph and edge["from"] in graph:
                graph[edge["to"]].add(edge["from"])
        return list(toposort(graph))

    peers = {
        "from_text/plan1000": ("json.loads + pydantic", rate(lambda: Plan.parse_obj(json.loads(plan1000)))),
        "validate_levels/plan10000": ("toposort", rate(levels)),
    }
    print(f"{'benchmark':<28}{'peer':<24}{'rudivir/s':>12}{'peer/s':>12}{'ratio':>8}")
    for name, (peer_name, peer) in peers.items():
        print(f"{name:<28}{peer_name:<24}{ours[name]:>12,.1f}{peer:>12,.1f}{ours[name] / peer:>7.1f}x")


if __name__ == "__main__":
    main()
