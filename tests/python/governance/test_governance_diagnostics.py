"""Governance problems as values (errors and warnings that are never raised) and the
engine's envelope diagnostics: health, degenerate and pass-through checks, gradient
dereliction and the bootstrap envelope of each posture."""
import copy
import json
import re

import pytest

from orgs import EMPTY, envelope
from rudivir import _rudivir as r

VALUE_CLASSES = [("ZelkGovernanceError", "variant"), ("ZelkMonotonicTighteningError", "variant"),
                 ("ZelkEnvelopeWarning", "variant"), ("ZelkDegenerateWarning", "dimension")]


@pytest.fixture(scope="module")
def engine():
    return r.ZelkGovernanceEngine(EMPTY)


@pytest.mark.parametrize("name, first", VALUE_CLASSES)
def test_value_classes(name, first):
    cls = getattr(r, name)
    value = cls("Address", "address is empty")
    assert (getattr(value, first), value.message) == ("Address", "address is empty")
    assert repr(value) == f"{name}({first}='Address', message='address is empty')"
    expected_str = "Address: address is empty" if first == "dimension" else "address is empty"
    assert str(value) == expected_str
    assert getattr(cls(**{first: "", "message": ""}), first) == ""
    with pytest.raises(TypeError):
        raise value
    with pytest.raises(TypeError) as info:
        cls(1, "m")
    assert f"while processing '{first}'" in info.value.__notes__
    with pytest.raises(TypeError):
        cls("a", "b", "c")
    with pytest.raises(AttributeError):
        value.message = "x"
    assert not issubclass(cls, BaseException)


def envelope_json(**dimensions):
    env = envelope()
    env["dimensions"] = {"financial": None, "operational": None, "temporal": None, "data_access": None,
                         "communication": None, **dimensions}
    return json.dumps(env)


def financial(tx, cum, spending=True):
    return {"max_transaction_cents": tx, "max_cumulative_cents": cum, "cumulative_period": "daily",
            "approval_threshold_cents": 0, "allowed_currencies": ["USD"], "spending_allowed": spending}


def operational(allowed=(), denied=(), concurrent=None):
    return {"allowed_operations": list(allowed), "denied_operations": list(denied), "resource_limits": {},
            "max_concurrent_operations": concurrent, "require_approval_for": []}


def temporal(duration):
    return {"operating_hours": None, "max_duration_seconds": duration, "rate_limits": [], "blackout_periods": []}


def test_unconstrained_envelope(engine):
    empty = envelope_json()
    [warning] = engine.validate_envelope_health(empty)
    assert (warning.variant, warning.message) == ("FullyUnconstrained", "all 5 dimensions are None (fully unconstrained)")
    [passthrough] = engine.check_passthrough_envelope(empty)
    assert passthrough.dimension == "Passthrough"
    assert passthrough.message == ("envelope for subject 'a1' has no constraints on any dimension — it passes through "
                                   "the parent envelope unchanged, adding no governance value")
    assert engine.check_degenerate_envelope(empty) == []
    assert engine.check_passthrough_envelope(envelope_json(temporal=temporal(None))) == []


def test_financial_rows(engine):
    text = envelope_json(financial=financial(15, 0))
    assert [(w.variant, w.message) for w in engine.validate_envelope_health(text)] == [
        ("ZeroFinancialLimit", "zero financial limit: max_cumulative_cents = 0 (blocks all spending)"),
        ("DegenerateFinancialLimit", "degenerate financial limit: max_transaction_cents = 15 cents (< $0.20)")]
    [w] = engine.check_degenerate_envelope(text)
    assert str(w) == "Financial: budget $0.15, cannot afford a single LLM call"
    disabled = envelope_json(financial=financial(0, 0, spending=False))
    assert engine.validate_envelope_health(disabled) == []
    assert [w.message for w in engine.check_degenerate_envelope(disabled)] == ["spending disabled entirely"]


@pytest.mark.parametrize("duration, health, degenerate", [
    (3600, [], []),
    (3599, ["degenerate temporal window: max_duration = 3599s (< 1 hour)"],
     ["active window is 3599 seconds (< 1 hour), too short for meaningful work"]),
    (0, ["temporal window has zero duration"], ["zero-duration window, agent cannot operate"]),
])
def test_temporal_rows(engine, duration, health, degenerate):
    text = envelope_json(temporal=temporal(duration))
    assert [w.message for w in engine.validate_envelope_health(text)] == health
    assert [w.message for w in engine.check_degenerate_envelope(text)] == degenerate


def test_operational_rows(engine):
    assert engine.validate_envelope_health(envelope_json(operational=operational(["a"] * 5, concurrent=5))) == []
    four = envelope_json(operational=operational(["a", "b", "c", "d", "e"], concurrent=4))
    assert [w.variant for w in engine.validate_envelope_health(four)] == ["DegenerateOperationalLimit"]
    assert [w.message for w in engine.check_degenerate_envelope(four)] == [
        "max concurrent operations is 4, severely limited throughput"]
    pseudo = envelope_json(financial=financial(0, 0, spending=False),
                           operational=operational(denied=["create", "delete"], concurrent=1))
    assert [(w.dimension, w.message) for w in engine.check_degenerate_envelope(pseudo)] == [
        ("Financial", "spending disabled entirely"),
        ("Operational", "no allowed operations defined but denied/approval lists are non-empty"),
        ("Operational", "max concurrent operations is 1, severely limited throughput")]


def test_gradient_dereliction(engine):
    [w] = engine.check_gradient_dereliction([("deploy", "auto_approved"), ("x", "blocked")], ["deploy"])
    assert (w.dimension, w.message) == ("Gradient", "action 'deploy' is in NEVER_DELEGATED_ACTIONS but has zone "
                                                    "AutoApproved — it should be Held to require human review")
    [b] = engine.check_gradient_dereliction([("deploy", "blocked"), ("deploy", "held")], ("deploy",))
    assert "has zone Blocked" in b.message
    assert engine.check_gradient_dereliction([("deploy", "auto_approved")], []) == []
    with pytest.raises(ValueError) as info:
        engine.check_gradient_dereliction([("a", "held"), ("deploy", "Auto_Approved"), ("b", "nope")], [])
    assert str(info.value) == "invalid zone 'Auto_Approved': must be one of auto_approved, flagged, held, blocked"
    for args, name in ((("deploy", []), "action_zones"), (([("a", "held")], "deploy"), "never_delegated"),
                       (([("a",)], []), "action_zones"), (([(1, "held")], []), "action_zones")):
        with pytest.raises(TypeError) as info:
            engine.check_gradient_dereliction(*args)
        assert f"while processing '{name}'" in info.value.__notes__


def test_malformed_envelopes(engine):
    for method in (engine.validate_envelope_health, engine.check_degenerate_envelope,
                   engine.check_passthrough_envelope):
        with pytest.raises(ValueError) as info:
            method('{"envelope_id": ')
        assert re.search(r" at line 1 column \d+$", str(info.value))
        assert not str(info.value).startswith("invalid")


SUPERVISED = """{
  "envelope_id": "ID",
  "version": "default-1.0",
  "issued_at": "TIME",
  "expires_at": null,
  "issuer": "zelk-governance-bootstrap",
  "subject": {
    "subject_type": "Agent",
    "id": "bootstrap",
    "name": "Bootstrap default for Supervised"
  },
  "dimensions": {
    "financial": {
      "max_transaction_cents": 1000,
      "max_cumulative_cents": 5000,
      "cumulative_period": "daily",
      "approval_threshold_cents": 500,
      "allowed_currencies": [
        "USD"
      ],
      "spending_allowed": true
    },
    "operational": {
      "allowed_operations": [],
      "denied_operations": [
        "delete",
        "approve"
      ],
      "resource_limits": {},
      "max_concurrent_operations": 5,
      "require_approval_for": []
    },
    "temporal": {
      "operating_hours": null,
      "max_duration_seconds": 14400,
      "rate_limits": [],
      "blackout_periods": []
    },
    "data_access": {
      "data_classifications": [
        "public",
        "restricted"
      ],
      "pii_handling": "anonymized",
      "allowed_data_sources": [],
      "denied_data_sources": [],
      "max_data_retention_days": 7
    },
    "communication": {
      "allowed_channels": [
        "email",
        "internal_log"
      ],
      "denied_channels": [],
      "allowed_recipients": [],
      "denied_recipients": [],
      "require_approval_for_external": true,
      "max_message_length": 5000,
      "content_filters": []
    }
  },
  "chain_ref": null,
  "context": "bootstrap default for posture Supervised"
}"""


def test_default_envelopes(engine):
    text = engine.default_envelope_for_posture("supervised")
    doc = json.loads(text)
    masked = text.replace(doc["envelope_id"], "ID").replace(doc["issued_at"], "TIME")
    assert masked == SUPERVISED
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", doc["envelope_id"])
    assert doc["issued_at"].endswith("Z")
    assert engine.default_envelope_for_posture("supervised") != text  # a fresh id each call
    shared = json.loads(engine.default_envelope_for_posture("Shared_Planning"))
    assert shared["subject"]["name"].endswith("SharedPlanning")
    pseudo = json.loads(engine.default_envelope_for_posture("pseudo"))
    assert pseudo["dimensions"]["financial"]["spending_allowed"] is False
    delegated = json.loads(engine.default_envelope_for_posture("delegated"))["dimensions"]
    assert (delegated["temporal"]["max_duration_seconds"], delegated["communication"]["allowed_channels"]) == (None, [])
    # Every default reads back as an envelope the diagnostics accept.
    assert engine.check_passthrough_envelope(json.dumps(copy.deepcopy(pseudo))) == []
    with pytest.raises(ValueError, match="^unknown posture level: 'autonomous'$"):
        engine.default_envelope_for_posture("autonomous")
