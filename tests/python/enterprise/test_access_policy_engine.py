"""PolicyEngine from Python: policy dicts, request contexts, decisions and versions."""

import json
import re

import pytest

import rudivir
from rudivir._rudivir import PolicyEngine

ADMIN = {"user": {"user_id": "alice", "roles": ["admin"], "attributes": {}}, "resource": "users",
         "action": "write", "environment": {}}
RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")


def rbac_policy(pid="p", version=None, **extra):
    policy = {"id": pid, "name": "P", "rules": [{"type": "rbac", "role": "admin", "resource": "users",
                                                 "action": "write"}], **extra}
    if version:
        policy["version"] = version
    return policy


def test_docstring_example():
    doc = PolicyEngine.__doc__
    example = "\n".join(line[4:] for line in doc.split("Example:\n", 1)[1].splitlines())
    namespace = {}
    exec(compile(example, "<docstring>", "exec"), namespace)
    assert namespace["result"] == "allow"
    assert doc.startswith("Unified policy engine combining RBAC, ABAC, and custom expression rules.")
    assert rudivir.PolicyEngine is PolicyEngine


def test_defaults_read_back():
    engine = PolicyEngine()
    assert repr(engine) == "PolicyEngine(policies=0)"
    engine.add_policy({"id": "p", "name": "P"})
    policy = engine.get_policy("p")
    assert list(policy) == ["id", "version", "name", "combine", "rules", "created_at", "updated_at"]
    assert (policy["version"], policy["combine"], policy["rules"]) == ("1.0", "all_must_pass", [])
    assert RFC3339.match(policy["created_at"]) and policy["created_at"] == policy["updated_at"]
    assert engine.get_policy("missing") is None
    assert repr(engine) == "PolicyEngine(policies=1)"
    # The dict form goes back in.
    engine.reload_policy("p", dict(policy, description="d", combine="majority_pass"))
    again = engine.get_policy("p")
    assert again["description"] == "d" and again["combine"] == "majority_pass"


def test_rules_read_back_in_order():
    engine = PolicyEngine()
    rules = [{"type": "abac", "attribute": "dept", "value": ["a", 1], "resource": "docs"},
             {"type": "custom", "expression": "user.id == \"alice\""},
             {"type": "rbac", "role": "admin", "resource": "users", "action": "write", "extra": 1}]
    engine.add_policy({"id": "p", "name": "P", "rules": rules, "unknown": True})
    got = engine.get_policy("p")["rules"]
    assert got[0] == rules[0] and got[1] == rules[1]
    assert got[2] == {"type": "rbac", "role": "admin", "resource": "users", "action": "write"}


@pytest.mark.parametrize(
    "policy, error, message",
    [
        ([], TypeError, "policy must be a dict"),
        ({"name": "P"}, KeyError, "policy dict missing 'id'"),
        ({"id": "p", "rules": 5}, KeyError, "policy dict missing 'name'"),
        ({"id": "p", "name": "P", "combine": "ALL_MUST_PASS"}, ValueError,
         "combine must be 'all_must_pass', 'any_must_pass', or 'majority_pass', got \"ALL_MUST_PASS\""),
        ({"id": "p", "name": "P", "rules": ({"type": "custom", "expression": "x"},)}, TypeError,
         "rules must be a list"),
        ({"id": "p", "name": "P", "rules": [1]}, TypeError, "each rule must be a dict"),
        ({"id": "p", "name": "P", "rules": [{}]}, KeyError, "rule dict missing 'type'"),
        ({"id": "p", "name": "P", "rules": [{"type": "RBAC"}]}, ValueError,
         "rule type must be 'rbac', 'abac', or 'custom', got \"RBAC\""),
        ({"id": "p", "name": "P", "rules": [{"type": "custom"}]}, KeyError, "custom rule missing 'expression'"),
        ({"id": "p", "name": "P", "rules": [{"type": "rbac", "role": "admin", "action": "read"}]}, KeyError,
         "rbac rule missing 'resource'"),
        ({"id": "p", "name": "P", "rules": [{"type": "abac", "attribute": "a", "resource": "r"}]}, KeyError,
         "abac rule missing 'value'"),
        ({"id": "p", "name": "P", "version": None}, TypeError, "'None' is not an instance of 'str'"),
        ({"id": "p", "name": "P", "rules": [{"type": "custom", "expression": ""}]}, ValueError,
         "Policy expression error: policy 'p' has invalid expression: Policy expression error: "
         "expression must not be empty"),
    ],
)
def test_policy_document_errors(policy, error, message):
    engine = PolicyEngine()
    with pytest.raises(error) as info:
        engine.add_policy(policy)
    assert info.value.args == (message,)
    assert engine.list_policies() == []


@pytest.mark.parametrize(
    "context, error, message",
    [
        ("x", TypeError, "context must be a dict"),
        ({}, KeyError, "context missing 'user'"),
        ({"user": []}, TypeError, "context['user'] must be a dict"),
        ({"user": {}}, KeyError, "user dict missing 'user_id'"),
        ({"user": {"user_id": "u", "roles": "admin"}, "resource": "r", "action": "a"}, TypeError,
         "Can't extract `str` to `Vec`"),
        ({"user": {"user_id": "u", "attributes": []}}, TypeError, "user['attributes'] must be a dict"),
        ({"user": {"user_id": "u"}, "action": "read"}, KeyError, "context missing 'resource'"),
        ({"user": {"user_id": "u"}, "resource": "r"}, KeyError, "context missing 'action'"),
        ({"user": {"user_id": "u"}, "resource": "r", "action": "a", "environment": None}, TypeError,
         "context['environment'] must be a dict"),
    ],
)
def test_context_errors(context, error, message):
    engine = PolicyEngine()
    engine.add_policy(rbac_policy())
    with pytest.raises(error) as info:
        engine.evaluate_all(context)
    assert info.value.args == (message,)


def test_decisions():
    engine = PolicyEngine()
    assert engine.evaluate_all(ADMIN) == {"deny": "no policies configured", "no_decision": "no_policies_configured"}
    assert engine.evaluate("p", ADMIN) == {"deny": "policy not found: p", "no_decision": "policy_not_found"}
    engine.add_policy({"id": "empty", "name": "E"})
    assert engine.evaluate_all(ADMIN) == {
        "deny": "policy has no rules, so it evaluated nothing: empty", "no_decision": "policy_has_no_rules"
    }
    engine.remove_policy("empty")
    engine.add_policy(rbac_policy())
    assert engine.evaluate_all(ADMIN) == "allow"
    # A context without environment, roles and attributes is accepted.
    denied = engine.evaluate("p", {"user": {"user_id": "bob"}, "resource": "users", "action": "write"})
    assert list(denied) == ["deny"]
    engine.add_policy({"id": "c", "name": "C", "rules": [{"type": "custom", "expression": "env.region == \"eu\""}]})
    assert engine.evaluate("c", dict(ADMIN, environment={"region": "eu"})) == "allow"
    assert list(engine.evaluate("c", ADMIN)) == ["deny"]


def test_versions_and_reload():
    engine = PolicyEngine()
    engine.add_policy(rbac_policy())
    with pytest.raises(ValueError) as info:
        engine.add_policy(rbac_policy(version="9"))
    assert str(info.value) == "Policy already exists: p"
    assert engine.get_policy("p")["version"] == "1.0"
    engine.reload_policy("p", rbac_policy(version="2.0"))
    engine.reload_policy("p", rbac_policy(version="3.0"))
    assert engine.policy_versions("p") == ["1.0", "2.0"]
    assert engine.policy_versions("unknown") == []
    engine.rollback_policy("p", "1.0")
    assert engine.get_policy("p")["version"] == "1.0"
    with pytest.raises(ValueError, match="^Policy version not found"):
        engine.rollback_policy("p", "7.7")
    with pytest.raises(ValueError, match="^Policy not found: q$"):
        engine.rollback_policy("q", "1.0")
    engine.remove_policy("p")
    assert engine.policy_versions("p") == []
    with pytest.raises(KeyError) as info:
        engine.remove_policy("p")
    assert info.value.args == ("Policy not found: p",)
    with pytest.raises(ValueError, match="^Policy not found: p$"):
        engine.reload_policy("p", rbac_policy())


def test_reload_under_another_id_keeps_the_new_id():
    engine = PolicyEngine()
    engine.add_policy(rbac_policy("a"))
    engine.reload_policy("a", rbac_policy("b"))
    assert engine.get_policy("a")["id"] == "b"
    assert engine.get_policy("b") is None
    assert engine.list_policies() == ["b"]
    assert repr(engine) == "PolicyEngine(policies=1)"


def test_load_from_json():
    engine = PolicyEngine()
    record = {"id": "j", "version": "1.0", "name": "J", "rules": [{"type": "custom", "expression": "true"}],
              "combination": "any_must_pass", "created_at": "2025-01-31T12:00:00Z",
              "updated_at": "2025-01-31T12:00:00.5Z"}
    engine.load_from_json(json.dumps(record))
    got = engine.get_policy("j")
    assert got["combine"] == "any_must_pass" and got["created_at"] == "2025-01-31T12:00:00+00:00"
    assert got["updated_at"] == "2025-01-31T12:00:00.500+00:00"
    for broken in (dict(record, id="k", combine="all_must_pass", combination=None),
                   {k: v for k, v in record.items() if k != "created_at"}):
        broken.pop("combination") if broken.get("combination") is None else None
        with pytest.raises(ValueError, match="^Policy definition error: invalid JSON: "):
            engine.load_from_json(json.dumps(broken))
    with pytest.raises(ValueError, match="^Policy already exists: j$"):
        engine.load_from_json(json.dumps(record))
