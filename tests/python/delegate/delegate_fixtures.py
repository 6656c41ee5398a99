"""Envelope dicts shared by the envelope, cascade and effective-envelope tests."""

import copy

UUID = "67e55044-10b1-426f-9247-bb680e5fe0c8"

FINANCIAL = {
    "max_transaction_cents": 1000,
    "max_cumulative_cents": 5000,
    "cumulative_period": "daily",
    "approval_threshold_cents": 500,
    "allowed_currencies": ["USD"],
    "spending_allowed": False,
}
OPERATIONAL = {
    "allowed_operations": ["read", "write"],
    "denied_operations": [],
    "resource_limits": {"b": 1, "a": 2},
    "max_concurrent_operations": None,
    "require_approval_for": [],
}


def envelope(**dimensions):
    dims = {"financial": FINANCIAL, "operational": OPERATIONAL}
    dims.update(dimensions)
    return {
        "envelope_id": UUID,
        "version": "1",
        "issued_at": "2025-03-01T10:00:00Z",
        "issuer": "root",
        "subject": {"subject_type": "Agent", "id": "a1", "name": None},
        "dimensions": copy.deepcopy(dims),
    }


def address(*segments):
    kinds = {"D": "Department", "T": "Team", "R": "Role"}
    return {"segments": [{"node_type": kinds[s[0]], "sequence": int(s[1:])} for s in segments]}


def role_envelope(version=1, env=None, addr=("D1", "R1")):
    return {
        "role_address": address(*addr),
        "envelope": env or envelope(),
        "set_by": address("D1", "R1"),
        "version": version,
        "created_at": "2025-03-01T10:00:00Z",
        "modified_at": "2025-03-01T10:00:00Z",
    }


def task_envelope(env=None):
    return {
        "task_id": "t1",
        "role_address": address("D1", "R1"),
        "envelope": env or envelope(),
        "expires_at": "2030-01-01T00:00:00Z",
        "created_by": address("D1", "R1"),
    }
