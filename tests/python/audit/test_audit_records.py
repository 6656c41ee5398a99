"""The audit value classes: event types, retention actions and policies, legal holds
and stored entries."""

import math
import re

import pytest

from rudivir._rudivir import (
    AuditEntry,
    AuditEventType,
    AuditLog,
    AuditRetentionAction,
    AuditRetentionPolicy,
    LegalHold,
)

BUILT_IN = ["WorkflowStarted", "WorkflowCompleted", "WorkflowFailed", "NodeStarted", "NodeCompleted",
            "NodeFailed", "AccessGranted", "AccessDenied", "ConfigChanged", "ResourceCreated",
            "ResourceDeleted"]


@pytest.mark.parametrize("name", BUILT_IN)
def test_built_in_event_types(name):
    t = AuditEventType(name)
    assert (t.name, str(t), repr(t)) == (name, name, f"AuditEventType({name})")
    assert t == AuditEventType(name)
    # custom() never gives a built-in kind, even under a built-in name.
    assert AuditEventType.custom(name) != t
    assert AuditEventType.custom(name).name == f"Custom({name})"


@pytest.mark.parametrize("name, display", [
    ("workflowstarted", "Custom(workflowstarted)"),
    ("", "Custom()"),
    ("my_event", "Custom(my_event)"),
])
def test_custom_event_types(name, display):
    t = AuditEventType(name)
    assert t.name == display and str(AuditEventType.custom(name)) == display
    assert repr(t) == f"AuditEventType({display})"
    assert t == AuditEventType.custom(name)


def test_event_type_comparisons():
    t = AuditEventType("NodeFailed")
    assert (t == "NodeFailed") is False and (t != "NodeFailed") is True
    assert AuditEventType.custom("a") != AuditEventType.custom("b")
    with pytest.raises(TypeError):
        t < AuditEventType("NodeFailed")  # noqa: B015
    with pytest.raises(TypeError):
        {t}
    with pytest.raises(TypeError):
        AuditEventType(1)


def test_retention_actions():
    for name in ("archive", "delete"):
        a = AuditRetentionAction(name)
        assert (a.name, str(a), repr(a)) == (name, name, f"RetentionAction({name})")
        assert a == AuditRetentionAction(name)
    assert AuditRetentionAction("archive") != AuditRetentionAction("delete")
    with pytest.raises(TypeError):
        hash(AuditRetentionAction("archive"))
    for text, shown in (("Delete", '"Delete"'), ('a"\n', '"a\\"\\n"')):
        with pytest.raises(ValueError) as info:
            AuditRetentionAction(text)
        assert str(info.value) == f"retention action must be 'archive' or 'delete', got {shown}"


def test_retention_policy():
    t = AuditEventType("WorkflowStarted")
    p = AuditRetentionPolicy(t, 86400, AuditRetentionAction("delete"))
    assert p.max_age_secs == 86400.0
    assert repr(p) == "RetentionPolicy(event_type=WorkflowStarted, max_age_secs=86400, action=delete)"
    assert p.event_type == t and p.event_type is not p.event_type
    assert p.action == AuditRetentionAction("delete")
    assert repr(AuditRetentionPolicy(t, 0.5, AuditRetentionAction("archive"))).endswith(
        "max_age_secs=0.5, action=archive)")
    assert AuditRetentionPolicy(t, 1e-12, AuditRetentionAction("archive")).max_age_secs == 0.0


@pytest.mark.parametrize("value, shown", [
    (-1, "-1"), (-0.5, "-0.5"), (math.nan, "NaN"), (math.inf, "inf"), (2.0**64, "18446744073709552000"),
])
def test_retention_policy_refuses_bad_ages(value, shown):
    with pytest.raises(ValueError) as info:
        AuditRetentionPolicy(AuditEventType("NodeFailed"), value, AuditRetentionAction("delete"))
    assert str(info.value) == ("max_age_secs must be a finite, non-negative duration value representable "
                               f"as a Duration (got {shown})")


def test_retention_policy_argument_order():
    action = AuditRetentionAction("delete")
    # The event type is checked before the age is looked at.
    with pytest.raises(TypeError) as info:
        AuditRetentionPolicy("WorkflowStarted", -1, action)
    assert "event_type" in "".join(info.value.__notes__)
    with pytest.raises(TypeError) as info:
        AuditRetentionPolicy(AuditEventType("NodeFailed"), "1", action)
    assert "max_age_secs" in "".join(info.value.__notes__)
    with pytest.raises(TypeError) as info:
        AuditRetentionPolicy(AuditEventType("NodeFailed"), 1, "delete")
    assert "action" in "".join(info.value.__notes__)


def test_legal_hold():
    h = LegalHold("hold-7", "litigation", 2, 5)
    assert repr(h) == "LegalHold(id=hold-7, range=(2, 5), reason=litigation)"
    assert (h.hold_id, h.reason, h.start_seq, h.end_seq) == ("hold-7", "litigation", 2, 5)
    assert (LegalHold("one", "", 4, 4).start_seq, LegalHold("one", "", 4, 4).end_seq) == (4, 4)
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00", h.created_at)
    assert LegalHold("x", "", 0, 2**64 - 1).end_seq == 2**64 - 1
    with pytest.raises(OverflowError):
        LegalHold("x", "", -1, 2)
    with pytest.raises(OverflowError):
        LegalHold("x", "", 0, 2**64)
    with pytest.raises(TypeError):
        LegalHold("x", "", "0", 2)


@pytest.mark.parametrize("start, end", [(3, 1), (1, 0), (2**64 - 1, 0)])
def test_legal_hold_refuses_a_reversed_range(start, end):
    # A reversed range would protect nothing, so retention would delete what the hold was meant to keep.
    with pytest.raises(ValueError) as info:
        LegalHold("case-42", "litigation", start, end)
    assert str(info.value) == f"legal hold range must have start_seq <= end_seq, got start_seq={start}, end_seq={end}"


def test_entries_are_read_only_copies():
    log = AuditLog()
    entry = log.append(AuditEventType("AccessDenied"), "u1", "read", "doc-1", "denied", {"b": "2", "a": "1"})
    assert repr(entry) == "AuditEntry(seq=0, type=AccessDenied, actor=u1, resource=doc-1)"
    first, second = entry.metadata, entry.metadata
    assert first is not second and first == second == {"a": "1", "b": "2"}
    assert list(first) == ["a", "b"]
    first["c"] = "3"
    assert entry.metadata == {"a": "1", "b": "2"}
    assert log.get(0).metadata == {"a": "1", "b": "2"}
    assert entry.event_type == AuditEventType("AccessDenied")
    assert re.fullmatch(r".*\+00:00", entry.timestamp)
    with pytest.raises(AttributeError):
        entry.actor = "x"
    with pytest.raises(TypeError):
        AuditEntry()
