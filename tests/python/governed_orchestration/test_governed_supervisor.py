"""The governed supervisor, the governance hooks bundle with the plan monitor's governance
attachment, and the MCP tool bridge."""

import json
import threading

import pytest

from rudivir import _rudivir as r

hooks = pytest.importorskip("_rudivir_testhooks")

A = "6f9619ff-8b86-4011-b42d-00cf4fc964ff"


def components(**overrides):
    lifecycle = r.OrchAgentLifecycleManager()
    parts = dict(lifecycle=lifecycle, accountability=r.OrchAccountabilityTracker(),
                 clearance=r.OrchClearanceEnforcer(), cascade=r.OrchCascadeManager(lifecycle),
                 bypass=r.OrchBypassManager(), vacancy=r.OrchVacancyManager(),
                 dereliction=r.OrchDerelictionDetector(), budget=r.OrchGovernanceBudgetTracker(10.0),
                 audit=r.OrchAuditTrail(), transport=r.OrchMessageTransport())
    parts.update(overrides)
    return parts


def chat(content):
    return 200, {"choices": [{"message": {"content": content}, "finish_reason": "stop"}],
                 "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}


# The model's answers for a plan of one node: the decomposition, then the composition.
ONE_NODE = [json.dumps({"subtasks": [{"description": "one", "capabilities": [], "complexity": 0.2,
                                      "dependencies": [], "required_context_keys": []}]}),
            json.dumps({"name": "plan", "edges": []})]


# ---- configuration and results --------------------------------------------------------------------

def test_a_new_supervisor():
    s = r.OrchGovernedSupervisor("gpt-4o", 10)
    assert repr(s) == "OrchGovernedSupervisor(model='gpt-4o', budget=10)"
    c = s.config()
    assert (c.model, c.budget_usd, c.max_agents, c.max_recovery_cycles) == ("gpt-4o", 10.0, 50, 3)
    assert repr(c) == "OrchSupervisorConfig(model='gpt-4o', budget=10, max_agents=50)"
    snap = s.governance_snapshot()
    assert snap.budget_remaining_pct == 100.0
    assert (snap.held_actions_count, snap.active_agents_count, snap.cascade_events_count) == (0, 0, 0)
    res = s.build_result("{}")
    assert repr(res) == "OrchSupervisorResult(agents_spawned=0, budget_remaining=100.0%)"
    assert (res.audit_record_count, res.cascade_event_count, res.dereliction_warning_count, res.bypass_approvals) == \
        (0, 0, 0, 0)
    assert s.build_result('{"b": 1, "a": 2}').output == '{"a":2,"b":1}'
    assert s.build_result("[1, 2]").output == "[1,2]"
    with pytest.raises(ValueError, match="^invalid JSON: "):
        s.build_result("not json")


@pytest.mark.parametrize("budget", [0.0, float("nan"), -1.0, float("inf")])
def test_unusable_budgets_report_nothing_left(budget):
    assert r.OrchGovernedSupervisor("m", budget).governance_snapshot().budget_remaining_pct == 0.0


def test_setters():
    s = r.OrchGovernedSupervisor("m", 1)
    assert s.with_clearance("TOP_SECRET") is None
    with pytest.raises(ValueError, match=r"^unknown clearance level: 'internal'$"):
        s.with_clearance("internal")
    s.with_max_agents(0)
    assert s.config().max_agents == 0
    for bad in (-1, 2 ** 32):
        with pytest.raises(OverflowError):
            s.with_max_recovery_cycles(bad)
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        s.with_max_recovery_cycles(2 ** 32)
    s.with_max_recovery_cycles(2 ** 32 - 1)
    assert s.config().max_recovery_cycles == 2 ** 32 - 1
    with pytest.raises(TypeError):
        s.with_outbound_governance(object(), "D1-R1")


def test_supervisor_config_checks():
    with pytest.raises(ValueError, match=r"^budget_usd must be finite \(not NaN or Inf\)$"):
        r.OrchSupervisorConfig("m", float("inf"), "nolevel")  # finiteness before the level
    with pytest.raises(ValueError, match=r"^unknown clearance level: 'internal'$"):
        r.OrchSupervisorConfig("m", 1.0, "internal")
    assert r.OrchSupervisorConfig("m", -5.0).budget_usd == -5.0
    with pytest.raises(TypeError):
        r.OrchSupervisorResult()


# ---- runs ---------------------------------------------------------------------------------------------

def test_a_completed_run_outputs_the_results():
    s = r.OrchGovernedSupervisor("m", 10)
    res = s.run(r.LlmClient.mock(ONE_NODE), "do it", [], lambda n, spec: '{"ok": 1}')
    assert json.loads(res.output) == {"node-0": {"ok": 1}}
    assert res.agents_spawned == 1 and res.audit_record_count > 0


def test_a_raising_executor_never_escapes():
    s = r.OrchGovernedSupervisor("m", 10)
    s.with_max_recovery_cycles(0)

    def boom(n, spec):
        raise KeyError("nope")

    for execute in (boom, lambda n, spec: 42):
        try:
            res = s.run(r.LlmClient.mock(ONE_NODE), "do it", [], execute)
        except RuntimeError as e:
            assert str(e).startswith("orchestration failed: ")
            continue
        out = json.loads(res.output)
        assert list(out) == ["error", "outcome", "recovery_cycles", "success"] and out["success"] is False
        assert out["outcome"]["status"] in ("failed", "refused", "held", "undetermined")


def test_run_argument_checks():
    s = r.OrchGovernedSupervisor("m", 10)
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        s.run(r.LlmClient.mock([]), "x", "keys", lambda n, spec: "")
    with pytest.raises(TypeError):
        s.run(object(), "x", [], lambda n, spec: "")
    with pytest.raises(TypeError):
        s.run(r.LlmClient.mock([]), "x", [], lambda n, spec: "", ungoverned=1)


def test_a_setter_during_a_run_is_refused():
    s = r.OrchGovernedSupervisor("m", 10)
    started, release, seen = threading.Event(), threading.Event(), []

    def execute(n, spec):
        started.set()
        release.wait(10)
        return "{}"

    t = threading.Thread(target=lambda: s.run(r.LlmClient.mock(ONE_NODE), "x", [], execute))
    t.start()
    assert started.wait(10)
    try:
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            s.with_max_agents(3)
        seen.append(s.governance_snapshot().active_agents_count)  # readers still pass
    finally:
        release.set()
        t.join()
    assert seen == [1]


def test_a_blank_outbound_role_refuses_before_any_call(org_json):
    s = r.OrchGovernedSupervisor("m", 1)
    s.with_outbound_governance(r.ZelkGovernanceEngine(org_json), "  ")  # not checked when set
    calls = []
    with pytest.raises(ValueError, match="^role_address must be a non-empty D/T/R address when governance is provided$"):
        s.run(r.LlmClient.mock(ONE_NODE), "x", [], lambda n, spec: calls.append(n) or "{}")
    assert calls == []


def test_outbound_governance_on_a_real_client(double, clean_provider_env, org_yaml, org_json):
    clean_provider_env.setenv("RUDIVIR_LLM_PROVIDER", "openai")
    double.queue(*[chat(a) for a in ONE_NODE])
    granting = hooks.orch_make("governance_engine", yaml=org_yaml)
    s = r.OrchGovernedSupervisor("m", 10)
    s.with_outbound_governance(granting, "D1-R1")
    res = s.run(r.LlmClient(ungoverned=True), "count the cats", ["inventory"], lambda n, spec: '"done"')
    assert json.loads(res.output) == {"node-0": "done"}
    assert len(double.requests) == 2 and b"count the cats" in double.requests[0]["body"]

    before = len(double.requests)
    refusing = r.OrchGovernedSupervisor("m", 10)
    refusing.with_outbound_governance(r.ZelkGovernanceEngine(org_json), "D1-R1")
    with pytest.raises(RuntimeError, match="^orchestration failed: .*blocked by governance"):
        refusing.run(r.LlmClient(ungoverned=True), "count the cats", [], lambda n, spec: "")
    assert len(double.requests) == before


def test_the_posture_needs_governance_or_an_opt_out(double, clean_provider_env, posture_required, org_yaml):
    clean_provider_env.setenv("RUDIVIR_LLM_PROVIDER", "openai")
    s = r.OrchGovernedSupervisor("m", 10)
    with pytest.raises(ValueError) as info:
        s.run(r.LlmClient(ungoverned=True), "x", [], lambda n, spec: "")
    assert "OrchGovernedSupervisor.run(...)" in str(info.value)
    assert double.requests == []
    double.queue(*[chat(a) for a in ONE_NODE])
    s.run(r.LlmClient(ungoverned=True), "x", [], lambda n, spec: "{}", ungoverned=True)
    double.queue(*[chat(a) for a in ONE_NODE])
    s.with_outbound_governance(hooks.orch_make("governance_engine", yaml=org_yaml), "D1-R1")
    s.run(r.LlmClient(ungoverned=True), "x", [], lambda n, spec: "{}")
    assert len(double.requests) == 4


# ---- governance hooks ------------------------------------------------------------------------------

def test_hooks_bundle():
    parts = components()
    h = r.OrchGovernanceHooks(**parts)
    assert repr(h) == "OrchGovernanceHooks(clearance=restricted, address_prefix='D1-R1')"
    r.OrchGovernanceHooks(*parts.values())
    assert parts["clearance"].agent_count() == 2  # one root agent per composition
    monitor = r.OrchPlanMonitor(r.LlmClient.mock(ONE_NODE))
    assert monitor.with_governance(h) is None
    assert parts["clearance"].agent_count() == 3
    res = monitor.run("x", [], lambda n, spec: "{}")
    assert res.success
    assert parts["audit"].len() > 0 and parts["lifecycle"].count_total() == 1  # the caller's objects saw the run
    with pytest.raises(TypeError):
        monitor.with_governance(object())


def test_a_wrong_component_is_named():
    parts = components()
    with pytest.raises(TypeError) as info:
        r.OrchGovernanceHooks(**dict(parts, budget=r.OrchAuditTrail()))
    assert str(info.value) == "'OrchAuditTrail' object is not an instance of 'OrchGovernanceBudgetTracker'"
    assert info.value.__notes__ == ["while processing 'budget'"]
    assert parts["clearance"].agent_count() == 0
    with pytest.raises(TypeError):
        r.OrchGovernanceHooks(*list(parts.values())[:9])


def test_with_governance_during_a_run_is_refused():
    monitor = r.OrchPlanMonitor(r.LlmClient.mock(ONE_NODE))
    h = r.OrchGovernanceHooks(**components())
    started, release = threading.Event(), threading.Event()

    def execute(n, spec):
        started.set()
        release.wait(10)
        return "{}"

    t = threading.Thread(target=lambda: monitor.run("x", [], execute))
    t.start()
    assert started.wait(10)
    try:
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            monitor.with_governance(h)
    finally:
        release.set()
        t.join()


# ---- the MCP tool bridge -------------------------------------------------------------------------------

def ctx(level="public", spending=0.0):
    return r.OrchAgentContext(level, spending)


def test_default_deny_and_reserved_names():
    b = r.OrchZelkMcpBridge()
    v = b.evaluate_tool_call("x", "{}", ctx())
    assert (v.severity, v.is_allowed, v.reason, v.tool_name) == (3, False, "tool is not registered (default-deny)", "x")
    assert str(v) == "BLOCKED: tool 'x': tool is not registered (default-deny)"
    assert repr(v) == "OrchMcpVerdict(BLOCKED: tool 'x': tool is not registered (default-deny))"
    b.register_tool_policy("emergency_bypass", "public")
    held = b.evaluate_tool_call("emergency_bypass", "{}", ctx())
    assert (held.severity, held.reason) == (2, "action 'emergency_bypass' is never-delegated and requires human review")
    assert repr(b) == "OrchZelkMcpBridge(tools=1)"


def test_widening_re_registrations_are_refused():
    b = r.OrchZelkMcpBridge()
    b.register_tool_policy("t", "Secret")
    with pytest.raises(ValueError) as info:
        b.register_tool_policy("t", "public")
    assert str(info.value) == ("governance: re-registration of tool 't' would lower the clearance requirement from "
                               "'secret' to 'public' (a widening \u2014 privilege escalation); unregister the tool "
                               "first to loosen its policy")
    assert b.unregister_tool_policy("t") and not b.unregister_tool_policy("t")
    b.register_tool_policy("t", "public", 100)
    with pytest.raises(ValueError) as info:
        b.register_tool_policy("t", "public")
    assert str(info.value) == ("governance: re-registration of tool 't' would loosen the financial limit (from "
                               "Some(100.0) to None USD \u2014 a widening); unregister the tool first to loosen its "
                               "policy")
    b.register_tool_policy("t", "public", 50)
    with pytest.raises(ValueError, match="loosen the financial limit"):
        b.register_tool_policy("t", "public", float("nan"))
    assert b.registered_tool_count() == 1


def test_evaluation():
    b = r.OrchZelkMcpBridge()
    b.register_tool_policy("t", "public")
    ok = b.evaluate_tool_call("t", "[1]", ctx())
    assert (ok.severity, ok.reason, str(ok)) == (0, None, "AUTO_APPROVED: tool 't' within all limits")
    b.register_tool_policy("pay", "restricted", 100.0)
    assert b.evaluate_tool_call("pay", '{"amount": 10}', ctx("public")).severity == 3
    assert b.evaluate_tool_call("pay", '{"amount": 85}', ctx("restricted")).severity == 1
    held = b.evaluate_tool_call("pay", '{"amount": 10}', ctx("restricted", 95.0))
    assert held.severity == 2
    # A negative daily spending is accepted by the context and blocked by the bridge.
    negative = b.evaluate_tool_call("pay", '{"amount": 10}', ctx("restricted", -1.0))
    assert negative.severity == 3 and not negative.is_allowed
    assert negative.reason == "tool argument carries a negative financial value, so the spending limit cannot be " \
        "evaluated"
    b.register_tool_policy("odd", "public", float("inf"))
    assert b.evaluate_tool_call("odd", "{}", ctx()).severity == 3
    with pytest.raises(ValueError, match="^invalid JSON args: "):
        b.evaluate_tool_call("t", "not json", ctx())
    with pytest.raises(TypeError):
        b.evaluate_tool_call("t", "{}", {"clearance": "public"})
    with pytest.raises(ValueError, match=r"^unknown classification level: 'admin'$"):
        b.register_tool_policy("t2", "admin")


def test_tool_policies():
    assert repr(r.OrchToolPolicy("top_secret", 2.5)) == "OrchToolPolicy(clearance=TopSecret, limit=Some(2.5))"
    assert r.OrchToolPolicy("public").financial_limit_usd is None
    assert repr(r.OrchToolPolicy("PUBLIC", 1e16)) == "OrchToolPolicy(clearance=Public, limit=Some(1e16))"
    with pytest.raises(ValueError, match=r"^unknown classification level: 'admin'$"):
        r.OrchToolPolicy("admin")
