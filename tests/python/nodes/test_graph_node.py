"""The graph database node as a Python caller runs it: one graph per registry, kept across
workflow runs, with creation, linking, matching, MATCH queries and deletion."""

import uuid

from node_helpers import error_of, run_one


def test_graph_lives_across_runs(registry, runtime):
    label = f"L{uuid.uuid4().hex[:10]}"
    graph = lambda **inputs: run_one(registry, runtime, "GraphDatabaseNode", None, inputs)

    made = [graph(operation="create_node", labels=[label, 7], properties={"name": name, "age": age})
            for name, age in [("ann", 30), ("bob", 30.0), ("cid", "30")]]
    ids = [m["node_id"] for m in made]
    assert all(m["success"] is True and m["count"] == 1 and m["result"] is None for m in made)
    assert [int(i.removeprefix("node_")) for i in ids] == sorted(int(i.removeprefix("node_")) for i in ids)

    assert graph(operation="create_relationship", from_id=ids[0], to_id=ids[1], relationship_type="KNOWS",
                 properties={"since": 2020}) == {"result": True, "success": True, "count": 1}

    found = graph(operation="match", labels=[label, "ignored"], filter={"age": 30})
    assert found["count"] == 1
    assert found["result"] == [{"id": ids[0], "labels": [label], "properties": {"name": "ann", "age": 30}}]
    # Query filters are always text, so only the String 30 matches.
    found = graph(operation="query", query=f"match (p:{label} {{age: '30'}}) RETURN p")
    assert [n["id"] for n in found["result"]] == [ids[2]]

    assert graph(operation="delete_node", node_id=ids[0])["result"] is True
    # The last node moved into the freed position.
    assert [n["id"] for n in graph(operation="match", labels=[label])["result"]] == [ids[2], ids[1]]
    assert graph(operation="create_relationship", from_id=ids[1], to_id=ids[2],
                 relationship_type="")["success"] is True

    cases = [
        ({"operation": "delete_node", "node_id": ids[0]}, f"node execution failed: node not found: {ids[0]}"),
        ({"operation": "create_relationship", "from_id": ids[0], "to_id": "x", "relationship_type": "T"},
         f"node execution failed: source node not found: {ids[0]}"),
        ({"operation": "query", "query": "MATCH (n)"}, "node execution failed: unsupported query syntax: MATCH (n)"),
        ({"operation": "create_node"}, "missing required input: labels"),
        ({"operation": "match", "labels": []}, "missing required input: labels"),
    ]
    for inputs, message in cases:
        assert error_of(registry, runtime, "GraphDatabaseNode", None, inputs) == message
    assert "Query" in error_of(registry, runtime, "GraphDatabaseNode", None, {"operation": "Query"})
    for i in ids[1:]:
        assert graph(operation="delete_node", node_id=i)["success"] is True
    assert graph(operation="match", labels=[label]) == {"result": [], "success": True, "count": 0}
