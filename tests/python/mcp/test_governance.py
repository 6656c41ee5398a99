import threading

import pytest

import rudivir._rudivir as r
from rudivir.mcp import McpGovernanceConfig as ConfigFromPackage


def test_policy_values_and_checks():
    assert r.McpToolPolicy("t").to_dict() == {"tool_name": "t"}
    p = r.McpToolPolicy("t", allowed_args=["b", "a", "b"], max_cost=2, rate_limit=3, requires_approval=True)
    assert p.to_dict() == {"allowed_args": ["a", "b"], "max_cost": 2.0, "rate_limit": 3, "requires_approval": True,
                           "tool_name": "t"}
    assert r.McpToolPolicy.from_dict(p.to_dict()).to_dict() == p.to_dict()
    assert p.tool_name == "t" and p.requires_approval is True
    for kwargs, message in [
        ({"tool_name": ""}, "tool_name must not be empty"),
        ({"tool_name": "", "max_cost": -1}, "tool_name must not be empty"),
        ({"tool_name": "t", "max_cost": float("nan")}, "max_cost must be finite, got NaN"),
        ({"tool_name": "t", "max_cost": -1}, "max_cost must be non-negative, got -1.0"),
        ({"tool_name": "t", "max_cost": -1e16}, "max_cost must be non-negative, got -1e16"),
        ({"tool_name": "t", "rate_limit": 0}, "rate_limit must be >= 1, got 0"),
    ]:
        with pytest.raises(ValueError) as failed:
            r.McpToolPolicy(**kwargs)
        assert str(failed.value) == message
    r.McpToolPolicy("t", max_cost=-0.0)
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError):
            r.McpToolPolicy("t", rate_limit=bad)
    for bad in ("ab", {"a"}):
        with pytest.raises(TypeError):
            r.McpToolPolicy("t", allowed_args=bad)
    with pytest.raises(ValueError, match="tool_name"):
        r.McpToolPolicy.from_dict({})
    with pytest.raises(ValueError):
        r.McpToolPolicy.from_dict({"tool_name": "t", "allowed_args": None})
    assert r.McpToolPolicy.from_dict({"tool_name": "t", "extra": 1}).to_dict() == {"tool_name": "t"}
    with pytest.raises(TypeError):
        r.McpToolPolicy.from_dict([("tool_name", "t")])
    with pytest.raises(ValueError, match="^max_cost must be non-negative, got -1.0$"):
        r.McpToolPolicy.from_dict({"tool_name": "t", "max_cost": -1})


def test_config_values():
    assert r.McpGovernanceConfig.__module__ == "rudivir.mcp" and ConfigFromPackage is r.McpGovernanceConfig
    d = r.McpGovernanceConfig().to_dict()
    assert d == {"audit_enabled": True, "caller_allow_list": {}, "default_policy": "DENY",
                 "max_audit_entries": 10000, "tool_policies": {}}
    assert list(d) == ["audit_enabled", "caller_allow_list", "default_policy", "max_audit_entries", "tool_policies"]
    assert r.McpGovernanceConfig(tenant_grants={"t1": ["b", "a", "a"]}).to_dict()["tenant_grants"] == {"t1": ["a", "b"]}
    with pytest.raises(ValueError, match="^default_policy must be 'DENY' or 'ALLOW', got 'allow'$"):
        r.McpGovernanceConfig("allow")
    with pytest.raises(ValueError, match="^max_audit_entries must be >= 1$"):
        r.McpGovernanceConfig(max_audit_entries=0)
    one = r.McpToolPolicy("t", description="first")
    two = r.McpToolPolicy("t", description="second")
    assert r.McpGovernanceConfig(tool_policies=[one, two]).to_dict()["tool_policies"] == {
        "t": {"description": "second", "tool_name": "t"}}
    assert len(r.McpGovernanceConfig(tool_policies=[one, one]).to_dict()["tool_policies"]) == 1
    with pytest.raises(TypeError):
        r.McpGovernanceConfig(caller_allow_list={"a": "t"})
    with pytest.raises(TypeError):
        r.McpGovernanceConfig(tool_policies=["t"])


def test_enforcer_ladder_and_audit():
    deny = r.McpGovernanceEnforcer(r.McpGovernanceConfig())
    blocked = deny.check_tool_call({"tool_name": "x"})
    assert (blocked["level"], blocked["allowed"], blocked["policy_snapshot"]) == ("blocked", False, None)
    assert blocked["reason"] == "tool is not registered — default-deny policy (Layer 1.5)"
    allow = r.McpGovernanceEnforcer(r.McpGovernanceConfig("ALLOW")).check_tool_call({"tool_name": "x"})
    assert allow["level"] == "auto_approved" and allow["metadata"] == {"policy_coverage": "not_configured"}
    costly = r.McpGovernanceEnforcer(r.McpGovernanceConfig(tool_policies=[r.McpToolPolicy("t", max_cost=10.0)]))
    flagged = costly.check_tool_call({"tool_name": "t", "cost_estimate": 10.0,
                                      "timestamp": "2024-01-01T12:00:00+02:00"})
    assert flagged["level"] == "flagged" and flagged["reason"] == "cost_estimate $10.00 is within 20% of max_cost $10.00"
    assert flagged["timestamp"] == "2024-01-01T10:00:00+00:00" and flagged["policy_snapshot"]["max_cost"] == 10.0
    assert costly.audit_entries()[-1]["timestamp"] == "2024-01-01T10:00:00Z"
    half = costly.check_tool_call({"tool_name": "t", "timestamp": "2024-01-01T10:00:01.5Z"})
    assert half["timestamp"] == "2024-01-01T10:00:01.500+00:00"
    # No estimate under a ceiling: refused rather than waved through.
    assert (half["level"], half["allowed"]) == ("blocked", False)
    assert half["reason"] == "cost_estimate not supplied for a tool with max_cost — fail-closed (Layer 3)"
    for bad in ({}, {"tool_name": "t", "timestamp": "noon"}):
        with pytest.raises(ValueError, match="^invalid ctx_dict: "):
            costly.check_tool_call(bad)
    with pytest.raises(TypeError):
        costly.check_tool_call([])
    with pytest.raises(ValueError):
        costly.check_tool_call({"tool_name": "t", "cost_estimate": float("inf")})

    ring = r.McpGovernanceEnforcer(r.McpGovernanceConfig("ALLOW", max_audit_entries=2))
    for name in ("a", "b", "c"):
        ring.check_tool_call({"tool_name": name, "args": {"y": 1, "x": 2}, "metadata": {"tenant_id": "t1"}})
    assert ring.audit_len() == 2 and [e["tool_name"] for e in ring.audit_entries()] == ["b", "c"]
    assert ring.audit_entries()[0]["metadata"] == {"args_keys": ["x", "y"], "tenant_id": "t1"}
    # Integers past the signed 64-bit range stay integers in the audit copy.
    ring.check_tool_call({"tool_name": "d", "metadata": {"big": 2**64 - 1, "low": -2**63}})
    entry = ring.audit_entries()[-1]["metadata"]
    assert entry == {"args_keys": [], "big": 2**64 - 1, "low": -2**63} and type(entry["big"]) is int
    quiet = r.McpGovernanceEnforcer(r.McpGovernanceConfig("ALLOW", audit_enabled=False))
    quiet.check_tool_call({"tool_name": "a"})
    assert quiet.audit_len() == 0


def test_middleware():
    calls = []

    def handler(name, args):
        calls.append((name, args))
        if args and args.get("boom"):
            raise RuntimeError("secret detail")
        if args and args.get("nan"):
            return float("nan")
        if args and args.get("set"):
            return {1}
        return {"n": (1, 2), "big": 2**64 - 1}

    config = r.McpGovernanceConfig(tool_policies=[r.McpToolPolicy("t"), r.McpToolPolicy("held", requires_approval=True)])
    enforcer = r.McpGovernanceEnforcer(config)
    guard = r.McpGovernanceMiddleware(enforcer, handler)
    ok = guard.invoke("t", {"a": 1, "big": 2**64 - 1})
    assert calls[-1] == ("t", {"a": 1, "big": 2**64 - 1})
    assert ok["executed"] is True and ok["tool_error"] is None and ok["tool_result"] == {"n": [1, 2], "big": 2**64 - 1}
    assert enforcer.audit_len() == 1
    raised = guard.invoke("t", {"boom": True})
    assert (raised["executed"], raised["tool_error"], raised["tool_result"]) == (False, "handler_raised", None)
    nan = guard.invoke("t", {"nan": True})
    assert nan["executed"] is True and nan["tool_result"] is None
    with pytest.raises(TypeError):
        guard.invoke("t", {"set": True})
    before = len(calls)
    for name in ("x", "held"):
        refused = guard.invoke(name, {"a": 1})
        assert refused["executed"] is False and refused["tool_error"] is None and refused["tool_result"] is None
    assert len(calls) == before
    assert guard.invoke("held")["decision"]["level"] == "held"
    with pytest.raises(TypeError):
        guard.invoke("t", agent_id=None)
    with pytest.raises(TypeError):
        guard.invoke("t", [1])
    del enforcer
    assert guard.invoke("t")["executed"] is True


def test_bound_to_the_creating_thread():
    enforcer = r.McpGovernanceEnforcer(r.McpGovernanceConfig("ALLOW"))
    caught = []

    def other():
        try:
            enforcer.check_tool_call({"tool_name": "x"})
        except BaseException as e:  # noqa: BLE001
            caught.append(e)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert str(caught[0]) == "McpGovernanceEnforcer is unsendable, but sent to another thread"
    assert not isinstance(caught[0], Exception) and enforcer.audit_len() == 0
