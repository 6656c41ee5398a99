"""The five constraint dimension classes: defaults, conversions and reprs."""

import pytest

from rudivir import _rudivir
from rudivir._rudivir import (
    CommunicationConstraints,
    DataAccessConstraints,
    FinancialConstraints,
    OperationalConstraints,
    TemporalConstraints,
)


def test_registered_in_order_after_the_envelope():
    names = [n for n in _rudivir.__all__ if n.endswith("Constraints") or n == "ConstraintEnvelope"]
    assert names == ["ConstraintEnvelope", "OperationalConstraints", "DataAccessConstraints",
                     "FinancialConstraints", "TemporalConstraints", "CommunicationConstraints"]
    assert FinancialConstraints.__module__ == "builtins"
    assert FinancialConstraints.__doc__.startswith("Financial cost constraints dimension.")


@pytest.mark.parametrize(
    "cls, text",
    [
        (FinancialConstraints, "FinancialConstraints(session=None, action=None, tracking=false)"),
        (TemporalConstraints, "TemporalConstraints(max_hours=None, cooldown=None)"),
        (OperationalConstraints, "OperationalConstraints(blocked=0, allowed=None)"),
        (DataAccessConstraints, "DataAccessConstraints(blocked_paths=0, blocked_patterns=0)"),
        (CommunicationConstraints, "CommunicationConstraints(blocked=0, requires_review=false)"),
    ],
)
def test_default_reprs(cls, text):
    assert repr(cls()) == text
    with pytest.raises(TypeError):
        cls(1)


def test_financial_values_and_repr():
    f = FinancialConstraints()
    f.max_cost_per_action = 2.5
    assert repr(f) == "FinancialConstraints(session=None, action=Some(2.5), tracking=false)"
    f.max_cost_per_session = 100
    assert repr(f).startswith("FinancialConstraints(session=Some(100.0), ")
    f.max_cost_per_session = -1
    assert f.max_cost_per_session == -1.0
    f.max_cost_per_session = float("nan")
    assert "Some(NaN)" in repr(f)
    f.max_cost_per_session = 1e16
    assert "Some(1e16)" in repr(f)
    f.budget_tracking = True
    assert repr(f).endswith("tracking=true)")
    with pytest.raises(TypeError):
        f.budget_tracking = 1
    with pytest.raises(AttributeError):
        del f.budget_tracking


def test_temporal_windows_and_cooldown():
    t = TemporalConstraints()
    t.max_session_hours = 8
    t.cooldown_minutes = 30
    assert repr(t) == "TemporalConstraints(max_hours=Some(8.0), cooldown=Some(30))"
    t.allowed_hours = [(9, 17), (20, 23)]
    assert t.allowed_hours == [(9, 17), (20, 23)]
    t.allowed_hours = ((22, 6),)
    assert t.allowed_hours == [(22, 6)]
    t.allowed_hours = [(25, 3)]
    assert t.allowed_hours == [(25, 3)]
    t.allowed_hours = []
    assert t.allowed_hours == []
    t.cooldown_minutes = 2**64 - 1
    assert t.cooldown_minutes == 2**64 - 1


@pytest.mark.parametrize(
    "value, exc, message",
    [
        ([(9, 300)], OverflowError, "out of range integral type conversion attempted"),
        ([(9, -1)], OverflowError, "out of range integral type conversion attempted"),
        ([(9, 17, 0)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ([[9, 17]], TypeError, "'list' object is not an instance of 'tuple'"),
        ("9-17", TypeError, "Can't extract `str` to `Vec`"),
        ([(9.0, 17)], TypeError, "float"),
    ],
)
def test_bad_windows_keep_the_old_value(value, exc, message):
    t = TemporalConstraints()
    t.allowed_hours = [(1, 2)]
    with pytest.raises(exc, match=message) as info:
        t.allowed_hours = value
    assert "while processing 'v'" in info.value.__notes__
    assert t.allowed_hours == [(1, 2)]


@pytest.mark.parametrize("value, exc", [(-1, OverflowError), (2**64, OverflowError), (1.5, TypeError), ("1", TypeError)])
def test_bad_cooldowns(value, exc):
    t = TemporalConstraints()
    with pytest.raises(exc):
        t.cooldown_minutes = value
    assert t.cooldown_minutes is None


def test_list_attributes():
    o = OperationalConstraints()
    o.allowed_actions = []
    assert repr(o) == "OperationalConstraints(blocked=0, allowed=Some(0))"
    o.allowed_actions = None
    assert o.allowed_actions is None
    with pytest.raises(TypeError) as info:
        o.blocked_actions = None
    assert "while processing 'actions'" in info.value.__notes__
    d = DataAccessConstraints()
    d.blocked_paths = ("/etc", "/etc")
    assert d.blocked_paths == ["/etc", "/etc"]
    got = d.blocked_paths
    got.append("/x")
    assert d.blocked_paths == ["/etc", "/etc"]
    with pytest.raises(TypeError) as info:
        d.blocked_patterns = {"*.key"}
    assert "while processing 'patterns'" in info.value.__notes__
    c = CommunicationConstraints()
    c.allowed_channels = ["email"]
    c.blocked_channels = ["sms"]
    c.requires_review = True
    assert repr(c) == "CommunicationConstraints(blocked=1, requires_review=true)"
    with pytest.raises(TypeError):
        c.requires_review = 1
