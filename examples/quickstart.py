"""Quickstart: build a small workflow of built-in nodes with a branch, run it, and round-trip
its JSON definition.

    PYTHONPATH=build/python /usr/bin/python3 examples/quickstart.py
"""

import json

import rudivir


def build(registry: rudivir.NodeRegistry) -> rudivir.Workflow:
    b = rudivir.WorkflowBuilder()
    # Price an order (quantity a times unit price b) and route it by customer tier.
    b.add_node("MathOperationsNode", "price", {"operation": "multiply"})
    b.add_node("SwitchNode", "route", {"cases": {"gold": "priority", "basic": "standard"},
                                       "default_branch": "standard"})
    b.add_node("NoOpNode", "priority_queue")
    b.add_node("NoOpNode", "standard_queue")
    # Only the branch the switch matched runs; the other is listed under "skipped".
    b.connect_when("route", "matched", "priority_queue", "order", {"input": "matched", "equals": "priority"})
    b.connect_when("route", "matched", "standard_queue", "order", {"input": "matched", "equals": "standard"})
    return b.build(registry)


def main() -> None:
    registry = rudivir.NodeRegistry()
    workflow = build(registry)
    runtime = rudivir.Runtime(registry)
    print(workflow)

    for tier in ("gold", "basic"):
        result = runtime.execute(workflow, {"a": 3, "b": 12.5, "condition": tier})
        ran = sorted(node for node in result["results"] if not node.startswith("__gate__"))
        print(f"tier={tier}: price={result['results']['price']['result']}, "
              f"ran={ran}, skipped={sorted(result.get('skipped', {}))}")

    # The JSON round trip: definition text -> builder -> an equal workflow.
    text = workflow.to_json()
    rebuilt = rudivir.WorkflowBuilder.from_json(text).build(registry)
    assert json.loads(rebuilt.to_json()) == json.loads(text)
    print(f"JSON round trip: {len(text)} bytes, {rebuilt.node_count()} nodes, identical definition")


if __name__ == "__main__":
    main()
