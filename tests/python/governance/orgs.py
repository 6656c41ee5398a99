"""Organisation definitions and envelope documents shared by the governance tests."""

import copy
import json

EMPTY = json.dumps({"org_id": "test", "name": "Test", "departments": []})


def role(rid, name=None, **flags):
    return {"id": rid, "name": name or rid, **flags}


# D1-R1 head, D1-R1-R2 engineer, D1-R1-R3 analyst (vacant); team D1-R1-T1: lead D1-R1-T1-R1 (vacant,
# suspends the roles below it), member D1-R1-T1-R1-R2 (suspended); D2-R1 ops-head.
ACME_DEFINITION = {
    "org_id": "acme",
    "name": "Acme",
    "departments": [
        {
            "id": "eng",
            "name": "Engineering",
            "head_role_id": "head",
            "roles": [role("head", "Head of Engineering"), role("engineer", "Engineer"),
                      role("analyst", "Analyst", is_vacant=True)],
            "teams": [{"id": "platform", "name": "Platform", "lead_role_id": "lead",
                       "roles": [role("lead", "Team Lead", is_vacant=True, auto_suspend_on_vacancy=True),
                                 role("member", "Member")]}],
        },
        {"id": "ops", "name": "Operations", "head_role_id": "ops-head", "roles": [role("ops-head", "Head of Ops")]},
    ],
}
ACME = json.dumps(ACME_DEFINITION)

# Three roles, one of them vacant.
THREE_ROLES = json.dumps({"org_id": "three", "name": "Three", "departments": [
    {"id": "d", "name": "D", "head_role_id": "a",
     "roles": [role("a"), role("b"), role("c", is_vacant=True)]}]})

# Ten departments, one head each: d1 at D1-R1 ... d10 at D10-R1.
TEN_DEPARTMENTS = json.dumps({"org_id": "ten", "name": "Ten", "departments": [
    {"id": f"d{i}", "name": f"Dept {i}", "head_role_id": f"h{i}", "roles": [role(f"h{i}")]}
    for i in range(1, 11)]})


def many_roles(count, org_id="big"):
    """One department whose head D1-R1 has `count - 1` roles beside it (D1-R1-R2 ...)."""
    return json.dumps({"org_id": org_id, "name": "Big", "departments": [
        {"id": "d", "name": "D", "head_role_id": "r1", "roles": [role(f"r{i}") for i in range(1, count + 1)]}]})


UUID = "67e55044-10b1-426f-9247-bb680e5fe0c8"


def address(text):
    kinds = {"D": "Department", "T": "Team", "R": "Role"}
    return {"segments": [{"node_type": kinds[p[0]], "sequence": int(p[1:])} for p in text.split("-")]}


def envelope(operations=("read", "write"), sources=None, **dimensions):
    """A constraint envelope allowing `operations` (and, with `sources`, only those data sources)."""
    dims = {"operational": {"allowed_operations": list(operations), "denied_operations": [],
                            "resource_limits": {}, "max_concurrent_operations": None,
                            "require_approval_for": []}}
    if sources is not None:
        dims["data_access"] = {"data_classifications": [], "pii_handling": "none",
                               "allowed_data_sources": list(sources), "denied_data_sources": [],
                               "max_data_retention_days": None}
    dims.update(dimensions)
    return {"envelope_id": UUID, "version": "1", "issued_at": "2025-03-01T10:00:00Z", "issuer": "root",
            "subject": {"subject_type": "Agent", "id": "a1", "name": None}, "dimensions": copy.deepcopy(dims)}


def role_envelope(at="D1-R1", env=None, version=1, **extra):
    doc = {"role_address": address(at), "envelope": env or envelope(), "set_by": address("D1-R1"),
           "version": version, "created_at": "2024-05-01T12:00:00Z", "modified_at": "2024-05-01T12:00:00Z"}
    doc.update(extra)
    return doc


def task_envelope(task_id="t1", at="D1-R1", env=None, expires_at="2030-01-01T00:00:00Z"):
    return {"task_id": task_id, "role_address": address(at), "envelope": env or envelope(),
            "expires_at": expires_at, "created_by": address("D1-R1")}
