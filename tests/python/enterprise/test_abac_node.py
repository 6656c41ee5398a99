"""The built-in attribute-based access node, run inside workflows from Python."""

import pytest

from rudivir._rudivir import NodeRegistry, Runtime, WorkflowBuilder

POLICIES = [
    {"id": "allow-eng", "effect": "allow", "action": "read",
     "subject_conditions": [{"attribute": "dept", "operator": "equals", "value": "eng"}]},
    {"id": "deny-secret", "effect": "deny", "action": "*",
     "resource_conditions": [{"attribute": "level", "operator": "greater_than_or_equal", "value": 3}]},
]


@pytest.fixture(scope="module")
def registry():
    return NodeRegistry()


def run(registry, config):
    b = WorkflowBuilder()
    b.add_node("ABACPermissionEvaluatorNode", "abac", config)
    return Runtime(registry).execute(b.build(registry))["results"]["abac"]


def test_registered_as_builtin(registry):
    assert registry.has_type("ABACPermissionEvaluatorNode") is True
    assert "ABACPermissionEvaluatorNode" in registry.list_types()


@pytest.mark.parametrize("strategy, subject, level, want", [
    ("first_applicable", {"dept": "eng"}, 5,
     {"allowed": True, "effect": "Allow", "matched_policy": "allow-eng",
      "reason": "policy 'allow-eng' matched with effect Allow"}),
    ("deny_override", {"dept": "eng"}, 5,
     {"allowed": False, "effect": "Deny", "matched_policy": "deny-secret",
      "reason": "deny override: policy 'deny-secret' denied access"}),
    ("deny_override", {"dept": "eng"}, 1,
     {"allowed": True, "effect": "Allow", "matched_policy": "allow-eng",
      "reason": "allowed: no deny policies matched"}),
    ("first_applicable", {"dept": "ops"}, 1,
     {"allowed": False, "effect": "Deny", "reason": "no applicable ABAC policy found, denied by default"}),
])
def test_decisions(registry, strategy, subject, level, want):
    config = {"strategy": strategy, "subject": subject, "resource": {"level": level}, "action": "read",
              "policies": POLICIES}
    assert run(registry, config) == want


def test_malformed_policy_denies(registry):
    out = run(registry, {"subject": {}, "resource": {}, "action": "read", "policies": [{"effect": "allow"}]})
    assert out == {"allowed": False, "effect": "Deny",
                   "reason": "invalid input 'policies[].id': expected String, got missing or non-string"}


def test_wired_node_keeps_its_strategy(registry):
    """With its request wired in, the node still reads its combining strategy from its configuration."""
    b = WorkflowBuilder()
    b.add_node("NoOpNode", "src")
    b.add_node("ABACPermissionEvaluatorNode", "abac", {"strategy": "deny_override", "action": "read",
                                                       "policies": POLICIES})
    for name in ["subject", "resource"]:
        b.connect("src", name, "abac", name)
    out = Runtime(registry).execute(b.build(registry), {"subject": {"dept": "eng"},
                                                        "resource": {"level": 5}})["results"]["abac"]
    assert (out["effect"], out["matched_policy"]) == ("Deny", "deny-secret")
