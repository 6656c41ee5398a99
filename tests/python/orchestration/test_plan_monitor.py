"""The plan monitor: configuration, construction under the governance posture, runs with a
Python node callable on the mock client and on a real client against the provider double."""

import json
import threading

import pytest

from orch_scripts import plan_script, subtask
from rudivir import _rudivir as r

hooks = pytest.importorskip("_rudivir_testhooks")


@pytest.fixture(scope="module", autouse=True)
def recorded():
    hooks.record_target_governance()


def mock(*answers):
    return r.LlmClient.mock(list(answers))


def run(answers, execute, config=None, objective="do it", keys=()):
    return r.OrchPlanMonitor(mock(*answers), config).run(objective, list(keys), execute)


# ---- configuration and construction ------------------------------------------------------

def test_config():
    assert repr(r.OrchMonitorConfig()) == "OrchMonitorConfig(max_recovery_cycles=3, budget_reserve_pct=0.05)"
    assert repr(r.OrchMonitorConfig(0, 1.0)) == "OrchMonitorConfig(max_recovery_cycles=0, budget_reserve_pct=1)"
    assert r.OrchMonitorConfig(budget_reserve_pct=-3.0).budget_reserve_pct == -3.0
    with pytest.raises(OverflowError):
        r.OrchMonitorConfig(max_recovery_cycles=-1)
    with pytest.raises(OverflowError):
        r.OrchMonitorConfig(max_recovery_cycles=2**32)


def test_construction_checks():
    client = mock()
    assert repr(r.OrchPlanMonitor(client)) == "OrchPlanMonitor(max_recovery_cycles=3)"
    assert repr(r.OrchPlanMonitor(client, r.OrchMonitorConfig(7))) == "OrchPlanMonitor(max_recovery_cycles=7)"
    g = hooks.TargetGovernance()
    for kwargs in ({"governance": g}, {"role_address": "D1-R1"}):
        with pytest.raises(ValueError, match=r"^governance and role_address must be provided together \(or both omitted\)$"):
            r.OrchPlanMonitor(client, **kwargs)
    r.OrchPlanMonitor(client, governance=g, role_address="")
    for name, kwargs in (("llm_client", {"llm_client": object()}), ("config", {"llm_client": client, "config": 3}),
                         ("governance", {"llm_client": client, "governance": object(), "role_address": "x"}),
                         ("role_address", {"llm_client": client, "governance": g, "role_address": 1}),
                         ("ungoverned", {"llm_client": client, "ungoverned": 1})):
        with pytest.raises(TypeError) as e:
            r.OrchPlanMonitor(**kwargs)
        assert e.value.__notes__ == [f"while processing '{name}'"]


def test_posture_on_a_real_client(double, posture_required, clean_provider_env):
    real = r.LlmClient(ungoverned=True)
    with pytest.raises(ValueError) as e:
        r.OrchPlanMonitor(real)
    text = str(e.value)
    assert text.startswith("A bare un-governed real-egress client was constructed while the RUDIVIR_GOVERNANCE_REQUIRED\n")
    assert "(OrchPlanMonitor(...))" in text and text.endswith("latency/cost-sensitive path out of governance.")
    with pytest.raises(ValueError):
        r.OrchPlanMonitor(real, ungoverned=False)
    r.OrchPlanMonitor(real, ungoverned=True)
    r.OrchPlanMonitor(real, governance=hooks.TargetGovernance(), role_address="D1-R1")
    r.OrchPlanMonitor(mock())


# ---- runs on the mock client ---------------------------------------------------------------

def test_run_argument_conversions():
    monitor = r.OrchPlanMonitor(mock())
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`") as e:
        monitor.run("x", "abc", lambda *a: "")
    assert e.value.__notes__ == ["while processing 'context_keys'"]
    with pytest.raises(TypeError) as e:
        monitor.run(1, [], lambda *a: "")
    assert e.value.__notes__ == ["while processing 'objective'"]


@pytest.mark.parametrize("answer, output", [
    ("plain text", {"result": "plain text"}),
    ('{"a": 1}', {"a": 1}),
])
def test_node_outputs(answer, output):
    calls = []

    def execute(node_id, spec):
        calls.append((node_id, spec))
        return answer

    res = run(plan_script(subtask("one")), execute)
    assert calls == [("node-0", None)]
    assert res.success and res.error is None and res.recovery_cycles == 0
    assert repr(res) == f"OrchMonitorResult(success=true, events={res.event_count}, recovery_cycles=0)"
    outcome = json.loads(res.outcome_json())
    assert outcome == {"completed_nodes": 1, "results": {"node-0": output}, "skipped_nodes": 0, "status": "completed"}
    events = json.loads(res.events_json())
    assert len(events) == res.event_count
    assert all(list(e)[0] == "type" for e in events)
    assert [e["type"] for e in events][:4] == ["decomposition_started", "subtasks_produced", "specs_designed",
                                               "plan_composed"]
    assert events[0] == {"type": "decomposition_started", "objective": "do it"}
    assert events[-1] == {"type": "plan_completed", "results": {"node-0": output}}


@pytest.mark.parametrize("execute, error", [
    (lambda node_id, spec: 5, "Python callback must return a string result"),
    (lambda node_id, spec: {}["k"], "Python callback failed: KeyError: 'k'"),
])
def test_failing_callables_fail_the_node(execute, error):
    res = run(plan_script(subtask("one")), execute, r.OrchMonitorConfig(0))
    assert not res.success
    failed = [e for e in json.loads(res.events_json()) if e["type"] == "node_failed"]
    assert failed == [{"type": "node_failed", "node_id": "node-0", "error": error}]
    assert res.outcome_json() == '{"reason":"max recovery cycles (0) exceeded for node \'node-0\'","status":"failed"}'
    assert res.error == "max recovery cycles (0) exceeded for node 'node-0'"
    assert "success=false" in repr(res)


def test_planning_errors_raise():
    with pytest.raises(RuntimeError, match="^orchestration failed: structured output parsing failed after 0 retries: "
                                           "subtasks array is empty$"):
        run(['{"subtasks": []}'], lambda *a: "")
    with pytest.raises(RuntimeError, match="^orchestration failed: .*objective cannot be empty"):
        run([], lambda *a: "", objective="")


def test_spawned_nodes_get_their_spec():
    design = {"name": "csv-agent", "description": "parses", "capabilities": ["csv"], "tool_ids": ["t"]}
    specs = []
    res = run(plan_script(subtask("parse", 0.9, ["csv"]), designs=[design]),
              lambda node_id, spec: specs.append(spec) or "{}")
    assert res.success
    spec = r.OrchDesignedAgentSpec.from_json(specs[0])
    assert (spec.name, spec.capabilities, spec.tool_ids, spec.is_novel) == ("csv-agent", ["csv"], ["t"], True)


def test_concurrent_runs_of_one_monitor():
    # One answer serves both stages, so the runs may take the mock's answers in any order.
    both = json.dumps({"subtasks": [subtask("one")], "name": "p", "edges": []})
    monitor = r.OrchPlanMonitor(r.LlmClient.mock([], default_response=both))
    results, errors = [], []

    def worker():
        try:
            results.append(monitor.run("goal", ["k"], lambda n, s: "ok"))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(results) == 8
    assert all(res.success for res in results)


# ---- a real client against the provider double ----------------------------------------------

def chat(content):
    return 200, {"choices": [{"message": {"content": content}, "finish_reason": "stop"}],
                 "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}


def test_real_client_requests(double, clean_provider_env):
    clean_provider_env.setenv("RUDIVIR_LLM_PROVIDER", "openai")
    design = {"name": "a", "description": "d", "capabilities": ["x"], "tool_ids": []}
    double.queue(*[chat(a) for a in plan_script(subtask("one", 0.9, ["x"]), designs=[design])])
    specs = []
    monitor = r.OrchPlanMonitor(r.LlmClient(ungoverned=True), ungoverned=True)
    res = monitor.run("count the cats", ["inventory", "region"], lambda n, s: specs.append(s) or "done")
    assert res.success
    first = json.loads(double.requests[0]["body"])
    prompt = json.dumps(first["messages"])
    assert "count the cats" in prompt and "inventory" in prompt and "region" in prompt
    assert r.OrchDesignedAgentSpec.from_json(specs[0]).name == "a"


def test_governance_refusal_sends_nothing(double, clean_provider_env):
    clean_provider_env.setenv("RUDIVIR_LLM_PROVIDER", "openai")
    # The stand-in engine refuses the planning stages' calls, which name no model.
    g = hooks.TargetGovernance([""])
    for role in ("D1-R1", ""):
        monitor = r.OrchPlanMonitor(r.LlmClient(ungoverned=True), governance=g, role_address=role)
        with pytest.raises(RuntimeError, match="^orchestration failed: "):
            monitor.run("x", [], lambda n, s: "")
    assert double.requests == []
    assert g.roles == ["D1-R1"]  # a blank role is never handed to the engine


@pytest.mark.parametrize("org", [
    {"org_id": "test", "name": "Test", "departments": []},
    {"org_id": "o1", "name": "One", "departments": [
        {"id": "d1", "name": "Dept", "head_role_id": "r1", "roles": [{"id": "r1", "name": "Role"}]}]},
])
def test_a_role_without_llm_call_is_refused_before_egress(double, clean_provider_env, org):
    clean_provider_env.setenv("RUDIVIR_LLM_PROVIDER", "openai")
    engine = r.ZelkGovernanceEngine(json.dumps(org))
    monitor = r.OrchPlanMonitor(r.LlmClient(ungoverned=True), governance=engine, role_address="D1-R1")
    with pytest.raises(RuntimeError, match="^orchestration failed: .*blocked by governance"):
        monitor.run("count the cats", ["inventory"], lambda n, s: "")
    assert double.requests == []
