import json

import pytest

from delegate_fixtures import FINANCIAL, envelope, role_envelope, task_envelope
from rudivir import _rudivir as r


def spending(allowed=True):
    return dict(FINANCIAL, spending_allowed=allowed)


def test_zelk_envelope_round_trip_and_written_form():
    env = r.DelegateZelkConstraintEnvelope.from_dict(dict(envelope(), issued_at="2025-03-01T10:00:00+02:00"))
    written = env.to_dict()
    assert written["issued_at"] == "2025-03-01T08:00:00Z"
    assert written["expires_at"] is None and written["chain_ref"] is None and written["context"] is None
    for left_out in ("signed_by", "signed_at", "signature", "reasoning_trace", "gradient_thresholds", "posture_ceiling"):
        assert left_out not in written
    assert "transaction_value" not in written["dimensions"]["financial"]
    assert json.dumps(written["dimensions"]["operational"]["resource_limits"]) == '{"a": 2, "b": 1}'
    text = env.to_json()
    assert r.DelegateZelkConstraintEnvelope.from_json(text).to_json() == text
    assert repr(env).startswith("DelegateZelkConstraintEnvelope(ConstraintEnvelope { envelope_id: 67e55044-")
    assert r.DelegateZelkConstraintEnvelope.__doc__ == (
        "Python wrapper for the ZELK governance `ConstraintEnvelope` value type (S2b trust-check input)."
    )


@pytest.mark.parametrize(
    "change, message",
    [
        ({"extra": 1}, "unknown field `extra`, expected one of `envelope_id`, `version`, `issued_at`, `expires_at`, "
                       "`issuer`, `subject`, `dimensions`, `chain_ref`, `context`, `reasoning_trace`, `signed_by`, "
                       "`signed_at`, `signature`, `gradient_thresholds`, `posture_ceiling`"),
        ({"gradient_thresholds": {"auto_approve": 0.6, "flag": 0.5, "hold": 0.9}}, "auto_approve (0.6) must be <= flag (0.5)"),
        ({"gradient_thresholds": {"auto_approve": 0.2, "flag": 0.5, "hold": 1.5}}, "gradient threshold 'hold' exceeds 1.0: 1.5"),
    ],
)
def test_zelk_envelope_refusals(change, message):
    with pytest.raises(ValueError) as e:
        r.DelegateZelkConstraintEnvelope.from_dict({**envelope(), **change})
    assert str(e.value).startswith("invalid DelegateZelkConstraintEnvelope dict: ")
    assert message in str(e.value)


def test_zelk_envelope_missing_dimensions_and_all_null():
    env = envelope()
    del env["dimensions"]
    with pytest.raises(ValueError, match="missing field `dimensions`"):
        r.DelegateZelkConstraintEnvelope.from_dict(env)
    nulls = {k: None for k in ("financial", "operational", "temporal", "data_access", "communication")}
    assert r.DelegateZelkConstraintEnvelope.from_dict({**envelope(), "dimensions": nulls}).to_dict()["dimensions"] == nulls
    thresholds = {"auto_approve": 0.2, "flag": 0.5, "hold": 0.9}
    read = r.DelegateZelkConstraintEnvelope.from_dict({**envelope(), "gradient_thresholds": thresholds})
    assert read.to_dict()["gradient_thresholds"] == thresholds


def test_delegate_envelope_reads_a_tightening_and_writes_inner():
    parent = envelope()
    env = r.DelegateConstraintEnvelope.from_dict({"parent": parent, "child": parent})
    written = env.to_dict()
    assert list(written) == ["inner"]
    assert written["inner"] == r.DelegateZelkConstraintEnvelope.from_dict(parent).to_dict()
    assert repr(env).startswith("DelegateConstraintEnvelope(DelegateConstraintEnvelope { inner: ConstraintEnvelope {")
    with pytest.raises(ValueError) as e:
        r.DelegateConstraintEnvelope.from_json(env.to_json())
    assert str(e.value).startswith("invalid DelegateConstraintEnvelope json: missing field `parent` at line 1 column")


@pytest.mark.parametrize(
    "child, message",
    [
        (envelope(financial=spending()), "financial widening: child allows spending where parent does not"),
        # A child standing on its own that drops a constrained dimension widens it.
        (envelope(financial=None), "dimension removed (widening): financial"),
        (envelope(operational=None), "dimension removed (widening): operational"),
    ],
)
def test_delegate_envelope_refuses_widening(child, message):
    with pytest.raises(ValueError) as e:
        r.DelegateConstraintEnvelope.from_dict({"parent": envelope(), "child": child})
    assert str(e.value) == "invalid DelegateConstraintEnvelope dict: " + message


def test_delegate_envelope_missing_keys_and_array_form():
    with pytest.raises(ValueError, match="missing field `child`"):
        r.DelegateConstraintEnvelope.from_dict({"parent": envelope()})
    with pytest.raises(ValueError, match="missing field `parent`"):
        r.DelegateConstraintEnvelope.from_dict({"child": envelope()})
    with pytest.raises(ValueError, match="struct DelegateConstraintEnvelopeWire with 2 elements"):
        r.DelegateConstraintEnvelope.from_json(json.dumps([envelope()]))
    # A child under an unconstrained parent dimension may constrain it.
    parent = envelope(financial=None)
    assert r.DelegateConstraintEnvelope.from_json(json.dumps([parent, envelope()])).to_dict()["inner"]["dimensions"][
        "financial"
    ] == FINANCIAL


def test_role_envelope_forms():
    env = r.DelegateRoleEnvelope.from_dict({**role_envelope(), "extra": 1})
    written = env.to_dict()
    assert written["allow_bridge"] is False
    assert list(written) == ["role_address", "envelope", "set_by", "version", "created_at", "modified_at", "allow_bridge"]
    assert r.DelegateRoleEnvelope.from_json(env.to_json()).to_json() == env.to_json()
    assert repr(env).startswith(
        "DelegateRoleEnvelope(RoleEnvelope { role_address: Address { segments: [AddressSegment { node_type: Department, "
        "sequence: 1 }"
    )
    bad = role_envelope()
    bad["envelope"]["extra"] = 1
    with pytest.raises(ValueError, match="unknown field `extra`"):
        r.DelegateRoleEnvelope.from_dict(bad)
    for drop, named in ((("modified_at",), "modified_at"), (("version", "created_at"), "version")):
        d = role_envelope()
        for key in drop:
            del d[key]
        with pytest.raises(ValueError, match=f"^invalid DelegateRoleEnvelope dict: missing field `{named}`"):
            r.DelegateRoleEnvelope.from_dict(d)


def test_task_envelope_and_delegation_scope():
    task = task_envelope()
    assert r.DelegateTaskEnvelope.from_dict(task).to_dict()["expires_at"] == "2030-01-01T00:00:00Z"
    del task["expires_at"]
    with pytest.raises(ValueError, match="missing field `expires_at`"):
        r.DelegateTaskEnvelope.from_dict(task)
    scope = r.DelegateDelegationScope.from_dict({"domain": "finance", "operations": ["read"]})
    assert scope.to_json() == '{"domain":"finance","operations":["read"],"max_financial_cents":null}'
    with pytest.raises(ValueError):
        r.DelegateDelegationScope.from_dict({"domain": "f", "operations": [], "max_financial_cents": -1})


def test_envelope_repr_names_variants_and_keeps_field_order():
    data = {"data_classifications": ["top_secret", "public"], "pii_handling": "full_access",
            "allowed_data_sources": [], "denied_data_sources": [], "max_data_retention_days": None}
    text = repr(r.DelegateZelkConstraintEnvelope.from_dict({**envelope(data_access=data), "posture_ceiling": "tool"}))
    assert "subject: Subject { subject_type: Agent, id: \"a1\", name: None }" in text
    assert "data_classifications: [TopSecret, Public], pii_handling: FullAccess" in text
    assert "resource_limits: {\"a\": 2, \"b\": 1}" in text
    assert text.endswith("gradient_thresholds: None, posture_ceiling: Some(Supervised) })")
