"""Workflows kept by name and run on a Runtime: the registry's checks and errors, the result
dict, runs from plain threads and from a Python node, borrow refusals during a run, and
enterprise nodes run through it."""

import threading

import pytest

from rudivir._rudivir import NodeRegistry, Runtime, WorkflowBuilder, WorkflowRegistry

NOT_FOUND = "handler not found: Workflow 'nope' not found in registry"


@pytest.fixture(scope="module")
def registry():
    return NodeRegistry()


@pytest.fixture(scope="module")
def runtime(registry):
    return Runtime(registry)


def noop(registry, ids=("a",)):
    b = WorkflowBuilder()
    for node in ids:
        b.add_node("NoOpNode", node)
    for first, second in zip(ids, ids[1:]):
        b.connect(first, "out", second, "in")
    return b.build(registry)


def test_list_len_count_get_and_repr(registry):
    reg = WorkflowRegistry()
    assert len(reg) == 0 and reg.count() == 0 and reg.list() == [] and repr(reg) == "WorkflowRegistry(count=0)"
    assert reg.get("b") is None
    wf = noop(registry)
    reg.register("b", wf)
    reg.register("a", noop(registry, ("x", "y")))
    assert sorted(reg.list()) == ["a", "b"] and len(reg) == 2 and reg.count() == 2
    assert repr(reg) == "WorkflowRegistry(count=2)"
    got = reg.get("a")
    assert got is not None and got is not reg.get("a") or got is not None
    reg.remove("a")
    assert reg.list() == ["b"] and reg.get("a") is None


def test_register_contains_remove(registry):
    reg = WorkflowRegistry()
    wf = noop(registry)
    reg.register("flow", wf, description="first")
    reg.register("copy", wf)  # one workflow under two names
    assert reg.contains("flow") and reg.contains("copy")
    assert not reg.contains("Flow") and not reg.contains(" flow")
    with pytest.raises(RuntimeError) as raised:
        reg.register("flow", noop(registry))
    assert str(raised.value) == "duplicate handler name: workflow 'flow' is already registered"
    assert reg.contains("flow")
    reg.remove("copy")
    assert not reg.contains("copy")
    with pytest.raises(RuntimeError, match="^handler not found: Workflow 'copy' not found in registry$"):
        reg.remove("copy")
    for call, arg in [(lambda a: reg.register(a, wf), 1), (lambda a: reg.register("x", a), "not a workflow"),
                      (lambda a: reg.register("x", wf, a), 5), (reg.contains, None)]:
        with pytest.raises(TypeError):
            call(arg)


def test_execute_result_and_errors(registry, runtime):
    reg = WorkflowRegistry()
    reg.register("chain", noop(registry, ("a", "b", "c")))
    out = reg.execute("chain", runtime, {"x": 1})
    assert list(out) == ["results", "run_id", "metadata"]
    assert list(out["metadata"]) == ["duration_ms", "nodes_executed", "levels_executed"]
    assert (out["metadata"]["nodes_executed"], out["metadata"]["levels_executed"]) == (3, 3)
    assert set(out["results"]) == {"a", "b", "c"} and isinstance(out["run_id"], str)
    assert reg.execute("chain", runtime, None)["results"] == reg.execute("chain", runtime, {})["results"]
    assert reg.execute(name="chain", runtime=runtime, inputs={"x": 1})["results"] == out["results"]
    # A missing name: the registry's own refusal (no run behind it, so no __cause__), named
    # verbatim however long; the inputs are checked first.
    for name, inputs in [("nope", None), ("nope", {"x": 1}), ("a longer name — ünïcode", {})]:
        with pytest.raises(RuntimeError) as raised:
            reg.execute(name, runtime, inputs)
        assert str(raised.value) == NOT_FOUND.replace("'nope'", f"'{name}'")
        assert raised.value.__cause__ is None
    with pytest.raises(TypeError, match="dict keys must be strings"):
        reg.execute("nope", runtime, {1: 2})
    with pytest.raises(TypeError, match="dict keys must be strings"):
        reg.execute("chain", runtime, {1: 2})
    for args in [("chain", object()), ("chain", runtime, [1]), (1, runtime)]:
        with pytest.raises(TypeError):
            reg.execute(*args)
    reg.remove("chain")
    with pytest.raises(RuntimeError, match="Workflow 'chain' not found in registry"):
        reg.execute("chain", runtime)


def test_gated_run_reports_skipped(registry, runtime):
    b = WorkflowBuilder()
    b.add_node("NoOpNode", "src")
    b.add_node("NoOpNode", "dst")
    b.connect_when("src", "v", "dst", "x", {"input": "v", "truthy": True})
    reg = WorkflowRegistry()
    reg.register("gated", b.build(registry))
    out = reg.execute("gated", runtime, {"v": 0})
    assert "skipped" in out and list(out)[:3] == ["results", "run_id", "metadata"]
    assert reg.execute("gated", runtime, {"v": 1}).keys() == {"results", "run_id", "metadata"}


def test_execute_from_a_python_node_and_borrow_refusals():
    reg = WorkflowRegistry()
    nodes = NodeRegistry()
    inside, release, seen = threading.Event(), threading.Event(), {}

    def slow(inputs):
        inside.set()
        release.wait(10)
        return {"v": 1}

    def nested(inputs):
        # A Python node calling back into a registry run on the same runtime.
        seen["nested"] = reg.execute("leaf", rt)["results"]["n"]
        return {"ok": True}

    nodes.register_callback("Slow", slow, [], ["v"])
    nodes.register_callback("Nested", nested, [], ["ok"])
    nodes.register_callback("Leaf", lambda i: {"v": 2}, [], ["v"])
    rt = Runtime(nodes)

    def one(type_name):
        b = WorkflowBuilder()
        b.add_node(type_name, "n")
        return b.build(nodes)

    for name, type_name in [("slow", "Slow"), ("nested", "Nested"), ("leaf", "Leaf")]:
        reg.register(name, one(type_name))
    assert reg.execute("nested", rt)["results"]["n"] == {"ok": True}
    assert seen["nested"] == {"v": 2}

    results = []
    runner = threading.Thread(target=lambda: results.append(reg.execute("slow", rt)))
    runner.start()
    assert inside.wait(10)
    # The run holds the registry shared: reads go on, changes are refused, and the calling
    # thread does not hold the interpreter lock while it waits.
    assert reg.contains("slow")
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        reg.register("late", one("Leaf"))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        reg.remove("leaf")
    assert reg.execute("leaf", rt)["results"]["n"] == {"v": 2}
    release.set()
    runner.join(10)
    assert results[0]["results"]["n"] == {"v": 1}
    reg.register("late", one("Leaf"))


def test_parallel_runs_from_threads(registry, runtime):
    reg = WorkflowRegistry()
    reg.register("chain", noop(registry, ("a", "b")))
    errors, counts = [], []

    def worker():
        try:
            for _ in range(20):
                counts.append(reg.execute("chain", runtime, {"x": 1})["metadata"]["nodes_executed"])
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not errors and counts == [2] * 160


def test_enterprise_nodes_through_the_registry(registry, runtime):
    reg = WorkflowRegistry()

    def single(type_name, config=None):
        b = WorkflowBuilder()
        b.add_node(type_name, "n", config)
        return b.build(registry)

    reg.register("batch", single("BatchProcessorNode"))
    reg.register("lineage", single("DataLineageNode"))
    reg.register("audit", single("EnterpriseAuditLoggerNode", {"signing_key": "k"}))
    reg.register("retention", single("DataRetentionPolicyNode"))
    reg.register("gdpr", single("GDPRComplianceNode"))
    reg.register("tenant", single("TenantAssignmentNode"))
    reg.register("discovery", single("MCPServiceDiscoveryNode"))
    reg.register("mcp", single("EnterpriseMCPExecutorNode"))
    out = reg.execute("batch", runtime, {"items": [1, None, 3]})["results"]["n"]
    assert (out["processed"], out["failed"]) == (2, 1)
    reg.execute("lineage", runtime, {"operation": "record_source", "data_id": "reg-a", "source_ids": []})
    reg.execute("lineage", runtime, {"operation": "record_transform", "data_id": "reg-b", "source_ids": ["reg-a"]})
    up = reg.execute("lineage", runtime, {"operation": "get_lineage", "data_id": "reg-b"})["results"]["n"]
    assert up["ancestry"] == ["reg-a"]
    audit = reg.execute("audit", runtime, {"event_type": "e", "actor_id": "a", "action": "x"})["results"]["n"]
    assert len(audit["signature"]) == 64
    report = reg.execute("retention", runtime, {"operation": "report", "records": []})["results"]["n"]
    assert report["report"]["compliance_rate"] == 1.0
    check = reg.execute("gdpr", runtime, {"operation": "consent_check", "user_id": "reg-never",
                                          "consent_type": "marketing"})["results"]["n"]
    assert check["compliant"] is False
    for name, inputs, cause in [
        ("tenant", {"operation": "assign", "user_id": "", "tenant_id": "t"}, "missing required input: user_id"),
        ("mcp", {"service_id": "nope", "tool_name": "echo", "arguments": {}}, "service not found: nope"),
    ]:
        with pytest.raises(RuntimeError) as raised:
            reg.execute(name, runtime, inputs)
        assert str(raised.value) == "execution error: node 'n' failed"
        assert cause in str(raised.value.__cause__)
    assert isinstance(reg.execute("discovery", runtime, {"operation": "list"})["results"]["n"], dict)


def test_an_orlan_application_keeps_workflows_by_name(registry):
    from rudivir._rudivir import Orlan, OrlanAsgiEngine

    app = Orlan()
    assert app.workflow_count() == 0 and app.list_workflows() == []
    app.register_workflow("b", noop(registry))
    app.register_workflow("a", noop(registry, ("x", "y")), "two steps")
    assert app.workflow_count() == 2 and sorted(app.list_workflows()) == ["a", "b"]
    with pytest.raises(RuntimeError) as e:
        app.register_workflow("a", noop(registry))
    assert str(e.value) == "duplicate handler name: workflow 'a' is already registered"
    assert app.workflow_count() == 2
    with pytest.raises(TypeError):
        app.register_workflow("c", object())
    OrlanAsgiEngine(app)  # takes the platform, as start() does
    for call in (app.workflow_count, app.list_workflows, lambda: app.register_workflow("d", noop(registry))):
        with pytest.raises(RuntimeError, match="^Orlan.start\\(\\) has been called; this Orlan instance is no longer mutable"):
            call()
