"""Roles, users, the policy builder and RbacEvaluator from Python."""

import inspect

import pytest

from rudivir._rudivir import (
    AbacEvaluator,
    AbacPolicy,
    AccessDecision,
    Permission,
    RbacEvaluator,
    RbacPolicy,
    Role,
    User,
    app_admin_role,
    app_operator_role,
)


def test_value_reprs():
    assert repr(Permission("", "")) == 'Permission("", "")'
    assert repr(Permission("a\"b", "x\ny")) == 'Permission("a\\"b", "x\\ny")'
    assert repr(Permission.global_wildcard()) == 'Permission("*", "*")'
    role = Role("admin")
    assert repr(role) == 'Role("admin", permissions=0, inherits=0)'
    p = Permission("x", "y")
    role2 = role.with_permission(p).with_permission(Permission("x", "y")).inherits("viewer").inherits("viewer")
    assert repr(role2) == 'Role("admin", permissions=1, inherits=2)'
    assert repr(role) == 'Role("admin", permissions=0, inherits=0)'  # unchanged receiver
    assert repr(User(user_id="u").with_role("a").with_role("a")) == 'User("u", roles=2)'
    assert role2.name == "admin" and User("u").user_id == "u"


def test_constructor_type_errors_name_the_argument():
    with pytest.raises(TypeError) as info:
        User(5)
    assert str(info.value) == "'int' object is not an instance of 'str'"
    assert info.value.__notes__ == ["while processing 'user_id'"]
    with pytest.raises(TypeError) as info:
        Role("r").with_permission("users:read")
    assert str(info.value) == "'str' object is not an instance of 'Permission'"
    assert info.value.__notes__ == ["while processing 'permission'"]
    for cls in (RbacPolicy, AccessDecision):
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize(
    "pattern, resource, action, expected",
    [
        (("docs:*", "read"), "docs:", "read", False),
        (("docs:*", "read"), "docs:x", "read", True),
        (("docs:*", "read"), "docs:*", "read", True),
        (("docs:*", "read"), "docsx", "read", False),
        (("*", "*"), "", "", True),
        (("a*", "read"), "ab", "read", False),
        ((":*", "r"), ":", "r", False),
        ((":*", "r"), ":x", "r", True),
    ],
)
def test_permission_matching(pattern, resource, action, expected):
    assert Permission(*pattern).matches(resource, action) is expected


def test_wildcard_permission():
    p = Permission.wildcard("users")
    assert p.matches("users", "delete") and not p.matches("users:1", "delete")


def test_builders_are_single_use():
    builder = RbacPolicy.builder()
    role_builder = builder.role("admin")
    assert repr(builder) == "RbacPolicyBuilder(consumed)"
    assert repr(role_builder) == "RoleBuilder(active)"
    next_builder = role_builder.global_wildcard()
    assert repr(role_builder) == "RoleBuilder(consumed)"
    with pytest.raises(RuntimeError, match="^RoleBuilder already consumed$"):
        role_builder.done()
    with pytest.raises(RuntimeError, match="^RbacPolicyBuilder already consumed$"):
        builder.build()
    parent = next_builder.done()
    parent.add_role(Role("viewer").with_permission(Permission("docs", "read")))
    assert repr(parent) == "RbacPolicyBuilder(active)"
    policy = parent.build()
    assert repr(policy) == "RbacPolicy(roles=2)"
    assert repr(parent) == "RbacPolicyBuilder(consumed)"
    # A builder refusing a bad argument stays open.
    open_builder = RbacPolicy.builder()
    with pytest.raises(TypeError):
        open_builder.role(1)
    assert repr(open_builder) == "RbacPolicyBuilder(active)"


def test_role_builder_keeps_first_of_equal_permissions():
    policy = RbacPolicy.builder().role("r").permission("a", "b").permission("a", "b").inherits("x").done().build()
    evaluator = policy.evaluator()
    assert evaluator.role_count() == 1
    assert evaluator.check(User("u").with_role("r"), "a", "b")


def test_presets():
    assert repr(RbacPolicy.admin_all()) == "RbacPolicy(roles=1)"
    evaluator = RbacPolicy.read_write_readonly().evaluator()
    assert repr(evaluator) == "RbacEvaluator(roles=3)"
    user = User("u").with_role("user")
    assert evaluator.check(user, "docs", "read") and evaluator.check(user, "docs", "write")
    assert not evaluator.check(user, "docs", "delete")
    assert evaluator.check(User("a").with_role("admin"), "any", "any")


def test_evaluator_construction():
    assert repr(RbacEvaluator()) == "RbacEvaluator(roles=0)"
    assert RbacEvaluator(None).role_count() == 0
    assert RbacEvaluator([]).role_count() == RbacEvaluator(()).role_count() == 0
    evaluator = RbacEvaluator([Role("a"), Role("a").with_permission(Permission("x", "y"))])
    assert evaluator.role_count() == 1 and evaluator.check(User("u").with_role("a"), "x", "y")
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`") as info:
        RbacEvaluator("admin")
    assert info.value.__notes__ == ["while processing 'roles'"]
    with pytest.raises(TypeError, match="'str' object is not an instance of 'Role'"):
        RbacEvaluator([Role("a"), "b"])
    evaluator.add_role(Role("a"))
    assert evaluator.role_count() == 1 and not evaluator.check(User("u").with_role("a"), "x", "y")


@pytest.mark.parametrize(
    "roles, cycle",
    [
        ([Role("a").inherits("b"), Role("b").inherits("a")], True),
        ([Role("admin").inherits("admin")], True),
        ([Role("a").inherits("missing")], False),
        ([Role("a").inherits("b").inherits("c"), Role("b").inherits("d"), Role("c").inherits("d"), Role("d")], False),
    ],
)
def test_validate_hierarchy(roles, cycle):
    evaluator = RbacEvaluator(roles)
    if not cycle:
        assert evaluator.validate_hierarchy() is None
        return
    with pytest.raises(RuntimeError) as info:
        evaluator.validate_hierarchy()
    assert str(info.value).startswith(
        "hierarchy validation failed: Circular role inheritance: cycle detected involving role '"
    )


def test_self_cycle_message():
    with pytest.raises(RuntimeError) as info:
        RbacEvaluator([Role("admin").inherits("admin")]).validate_hierarchy()
    assert str(info.value) == (
        "hierarchy validation failed: Circular role inheritance: cycle detected involving role 'admin'"
    )


def test_cycle_is_answered_with_both_roles():
    evaluator = RbacEvaluator([
        Role("a").inherits("b").with_permission(Permission("x", "1")),
        Role("b").inherits("a").with_permission(Permission("y", "2")),
    ])
    user = User("u").with_role("a").with_role("ghost")
    assert evaluator.check(user, "x", "1") and evaluator.check(user, "y", "2")
    assert not evaluator.check(user, "z", "3")


def test_app_roles_and_context():
    evaluator = RbacEvaluator([app_admin_role("x")])
    user = User("u").with_role("app_admin:x")
    assert not evaluator.check(user, "app:x:agents", "invoke")
    assert evaluator.check(user.with_attribute("application_id", "x"), "app:x:agents", "invoke")
    assert evaluator.check_app_permission(user, "x", "app:x:agents", "invoke")
    assert not evaluator.check_app_permission(user, "y", "app:x:agents", "invoke")
    # A context entry replaces the user's attribute of that name.
    wrong = user.with_attribute("application_id", "y")
    assert evaluator.check_with_context(wrong, "app:x:agents", "invoke", {"application_id": "x"})
    with pytest.raises(TypeError, match="^dict keys must be strings$"):
        evaluator.check_with_context(user, "r", "a", {1: "x"})
    operator = app_operator_role("my_app-1")
    assert repr(operator) == 'Role("app_operator:my_app-1", permissions=2, inherits=0)'


@pytest.mark.parametrize(
    "app_id, message",
    [
        ("", "invalid app_id: app_id must not be empty"),
        ("a b", 'invalid app_id: app_id "a b" contains invalid characters; only alphanumeric, dashes, '
                "and underscores are allowed"),
    ],
)
def test_app_role_refusals(app_id, message):
    for make in (app_admin_role, app_operator_role):
        with pytest.raises(ValueError) as info:
            make(app_id)
        assert str(info.value) == message


def test_explain():
    evaluator = RbacEvaluator([Role("viewer").with_permission(Permission("docs", "read")), app_admin_role("x")])
    assert evaluator.explain(User("nobody"), "docs", "read") == {"allowed": False}
    allowed = evaluator.explain(User("u").with_role("viewer"), "docs", "read")
    assert list(allowed.items()) == [
        ("allowed", True), ("matching_permission", "docs:read"), ("role_source", "viewer")
    ]
    denied = evaluator.explain(User("u").with_role("app_admin:x"), "app:x:a", "invoke")
    assert denied == {
        "allowed": False,
        "condition_failures": ["role 'app_admin:x' permission app:x:*.* matched but conditions failed"],
    }


def test_evaluate_combined():
    rbac = RbacEvaluator([Role("admin").with_permission(Permission.global_wildcard())])
    empty = AbacEvaluator([])
    admin = User("a").with_role("admin")
    decision = rbac.evaluate_combined(admin, "r", "x", empty, {1: "not converted on the RBAC path"})
    assert decision and decision.allowed is True
    assert (decision.reason, decision.matched_rule) == ("RBAC: allowed", "rbac")
    assert repr(decision) == 'AccessDecision(allowed=true, reason="RBAC: allowed")'
    assert isinstance(decision.evaluation_time_us, int)
    with pytest.raises(TypeError, match="^dict keys must be strings$"):
        rbac.evaluate_combined(User("b"), "r", "x", empty, {1: "x"})
    denied = rbac.evaluate_combined(User("b"), "r", "x", empty, {})
    assert not denied and denied.matched_rule is None
    assert denied.reason == "denied by both RBAC and ABAC: no applicable ABAC policy found, denied by default"
    # The ABAC path sees the context over the user's attributes and the resource as "type".
    abac = AbacEvaluator([
        AbacPolicy("eng", "allow").with_subject_condition("dept", "eq", "eng").with_resource_condition("type", "==", "r")
    ])
    override = rbac.evaluate_combined(User("b").with_attribute("dept", "ops"), "r", "x", abac, {"dept": "eng"})
    assert override.allowed and override.matched_rule == "abac:eng"
    assert override.reason == "ABAC override: policy 'eng' matched with effect Allow"
    with pytest.raises(TypeError) as info:
        rbac.evaluate_combined(User("b"), "r", "x", rbac, {})
    assert str(info.value) == "'RbacEvaluator' object is not an instance of 'AbacEvaluator'"
    assert info.value.__notes__ == ["while processing 'abac_evaluator'"]


def test_text_signatures_and_docstrings():
    assert str(inspect.signature(RbacEvaluator)) == "(roles=None)"
    assert str(inspect.signature(Permission)) == "(resource, action)"
    assert Permission.global_wildcard.__doc__.startswith("Creates a global wildcard permission")
    assert RbacPolicy.read_write_readonly.__doc__.splitlines()[2:5] == [
        "- viewer: read-only access to all resources",
        "- user: read + write access (inherits from viewer)",
        "- admin: full access via global wildcard",
    ]
    assert AccessDecision.__doc__.startswith("Result of a combined RBAC+ABAC access evaluation.")

