"""The access-control names of the module, in their registration order, with their docs."""

import inspect

import pytest

import rudivir
from rudivir import _rudivir
from rudivir._areas import area_names

NAMES = [
    ("Permission", "A resource/action permission.", "(resource, action)"),
    ("Role", "A named role with permissions and optional inheritance.", "(name)"),
    ("User", "A user with assigned roles, direct permissions, and attributes.", "(user_id)"),
    ("RbacEvaluator", "RBAC (Role-Based Access Control) permission evaluator.", "(roles=None)"),
    ("AbacPolicy", "An Attribute-Based Access Control (ABAC) policy.", "(id, effect)"),
    ("AbacEvaluator", "ABAC policy evaluator.", "(policies, strategy='first_applicable')"),
    ("UnconstrainedPolicyWarning", "Warned when an AbacPolicy declaring no action and no subject / resource / "
                                   "environment conditions is loaded into an evaluator.", None),
    ("AuditLogger", "Audit event logger with configurable storage backend.", "(store='memory')"),
    ("AuditFilter", "Filter for querying audit events.", "()"),
    ("AccessDecision", "Result of a combined RBAC+ABAC access evaluation.", None),
    ("TenantStatus", "Tenant operational status.", None),
    ("TenantInfo", "Tenant metadata.", "(tenant_id, name)"),
    ("EnterpriseTenantContext", "Enterprise tenant context for multi-tenancy.",
     "(tenant_id, name=None, bypass=False, bypass_reason=None)"),
    ("TenantRegistry", "In-memory tenant registry.", "()"),
    ("RbacPolicy", "RBAC policy bundle wrapping an evaluator.", None),
    ("RbacPolicyBuilder", "Fluent RBAC policy builder.", None),
    ("RoleBuilder", "Nested role builder within a RbacPolicyBuilder.", None),
    ("SecurityClassification", "Security classification level for data and operations.", None),
    ("EnterpriseContext", "Aggregate enterprise context combining tenant, actor, user, and classification.", "()"),
    ("PolicyEngine", "Unified policy engine combining RBAC, ABAC, and custom expression rules.", "()"),
    ("ComplianceManager", "Compliance evaluation manager for regulatory frameworks.", "()"),
    ("TokenManager", "Token lifecycle manager supporting JWT, opaque, and API key tokens.", "(config)"),
    ("SSOProvider", "Single Sign-On (SSO) provider supporting OIDC and SAML 2.0 protocols.", "(config)"),
    ("AuditEvent", "A structured audit event capturing who did what, to what, and when.",
     "(event_type, actor, resource, action, outcome)"),
    ("AuditOutcome", "The outcome of an audited action.", None),
    ("AuditActor", "The entity that performed an audited action.", "(actor_type, actor_id, role=None)"),
    ("AuditResource", "The target resource of an audited action.", "(resource_type, resource_id=None, path=None)"),
    ("app_admin_role", "Create an application admin role with full access to the specified application.",
     "(app_id)"),
    ("app_operator_role", "Create an application operator role with invoke and list access.", "(app_id)"),
]


def test_names_in_registration_order():
    assert area_names("Permission", "app_operator_role") == [name for name, _, _ in NAMES]


@pytest.mark.parametrize("name, first_line, signature", NAMES, ids=[n for n, _, _ in NAMES])
def test_docs_and_signatures(name, first_line, signature):
    member = getattr(_rudivir, name)
    assert getattr(rudivir, name) is member
    assert member.__doc__.splitlines()[0] == first_line
    if signature is not None:
        assert str(inspect.signature(member)) == signature
    elif isinstance(member, type) and not issubclass(member, Warning):
        with pytest.raises(TypeError):
            member()
        assert member.__module__ == "builtins" and member.__qualname__ == name


def test_factories_of_classes_without_constructor():
    assert repr(_rudivir.TenantStatus.active()) == "TenantStatus.active"
    assert isinstance(_rudivir.AuditOutcome.success(), _rudivir.AuditOutcome)
