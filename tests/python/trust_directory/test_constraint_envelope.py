"""The trust directory's ConstraintEnvelope: setters, getters, JSON form, hash,
tighter-or-equal, intersection and legacy strings."""

import json
import math

import pytest

from rudivir._rudivir import ConstraintEnvelope


def envelope_from(dimensions):
    """An envelope read from JSON holding the given dimension members."""
    doc = {"operational": {}, "data_access": {}}
    doc.update(dimensions)
    return ConstraintEnvelope.from_json(json.dumps(doc))


def test_fresh_envelope_restricts_nothing():
    env = ConstraintEnvelope()
    assert env.get_allowed_actions() is None
    assert env.get_blocked_actions() == []
    assert env.get_signed_by() is None and env.get_signed_at() is None
    assert env.get_operational() == {"allowed_actions": None, "blocked_actions": []}
    assert list(env.get_data_access()) == ["read_paths", "write_paths", "blocked_paths", "blocked_patterns"]
    assert env.get_financial() == {"max_cost_per_session": None, "max_cost_per_action": None, "budget_tracking": False}
    assert env.get_temporal() == {"max_session_hours": None, "allowed_hours": None, "cooldown_minutes": None}
    assert env.get_communication() == {"allowed_channels": None, "blocked_channels": [], "requires_review": False}
    assert repr(env) == "ConstraintEnvelope(blocked_actions=0, blocked_paths=0)"
    assert type(env).__module__ == "builtins"


def test_setters_replace_fields_and_getters_return_copies():
    env = ConstraintEnvelope()
    env.set_allowed_actions([])
    assert env.get_allowed_actions() == []
    env.set_allowed_actions(None)
    assert env.get_allowed_actions() is None
    env.set_blocked_actions(("deploy", "deploy"))
    env.set_blocked_actions(actions=["a", "deploy", "deploy"])
    got = env.get_blocked_actions()
    got.append("mutated")
    assert env.get_blocked_actions() == ["a", "deploy", "deploy"]
    env.set_blocked_paths(["/etc"])
    env.set_blocked_patterns(["*.key"])
    env.set_blocked_channels(["sms"])
    env.set_max_cost_per_session(5)
    assert env.get_max_cost_per_session() == 5.0 and isinstance(env.get_max_cost_per_session(), float)
    env.set_max_cost_per_action(float("nan"))
    assert math.isnan(env.get_max_cost_per_action())
    env.set_max_session_hours(-1)
    env.set_budget_tracking(True)
    env.set_requires_review(True)
    assert env.get_financial()["budget_tracking"] is True
    assert env.get_communication() == {"allowed_channels": None, "blocked_channels": ["sms"], "requires_review": True}
    assert repr(env) == "ConstraintEnvelope(blocked_actions=3, blocked_paths=1)"


@pytest.mark.parametrize(
    "method, value, exc",
    [
        ("set_blocked_actions", "deploy", TypeError),
        ("set_blocked_actions", None, TypeError),
        ("set_blocked_actions", {"deploy"}, TypeError),
        ("set_blocked_actions", ["ok", 3], TypeError),
        ("set_allowed_actions", "read", TypeError),
        ("set_budget_tracking", 1, TypeError),
        ("set_requires_review", None, TypeError),
        ("set_max_cost_per_session", "5", TypeError),
    ],
)
def test_wrong_argument_types_leave_the_envelope_unchanged(method, value, exc):
    env = ConstraintEnvelope()
    env.set_blocked_actions(["keep"])
    before = env.to_json()
    with pytest.raises(exc) as info:
        getattr(env, method)(value)
    assert env.to_json() == before
    assert any("while processing" in note for note in getattr(info.value, "__notes__", []))


def test_str_and_non_sequence_messages():
    env = ConstraintEnvelope()
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        env.set_blocked_paths("/etc")
    with pytest.raises(TypeError, match="'set' object is not an instance of 'Sequence'"):
        env.set_blocked_paths({"/etc"})
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        env.set_blocked_paths(["/etc", 1])


def test_hash_ignores_the_signature_and_follows_the_dimensions():
    base = envelope_from({"financial": {"max_cost_per_session": 10}})
    signed = envelope_from({"financial": {"max_cost_per_session": 10.0}, "signed_by": "authority",
                            "signed_at": "2024-05-01T09:30:00.250Z"})
    assert base.envelope_hash() == signed.envelope_hash()
    assert len(base.envelope_hash()) == 64 and set(base.envelope_hash()) <= set("0123456789abcdef")
    assert signed.get_signed_by() == "authority"
    assert signed.get_signed_at() == "2024-05-01T09:30:00.250+00:00"
    changed = envelope_from({"financial": {"max_cost_per_session": 10, "budget_tracking": True}})
    assert changed.envelope_hash() != base.envelope_hash()


def test_json_round_trip_keeps_values_and_hash():
    env = envelope_from({
        "operational": {"allowed_actions": ["read"], "blocked_actions": ["deploy"]},
        "data_access": {"read_paths": [], "write_paths": ["/tmp"]},
        "temporal": {"max_session_hours": 8, "allowed_hours": [[22, 6], [9, 17]], "cooldown_minutes": 0},
        "communication": {"allowed_channels": ["email"]},
        "signed_at": "2024-05-01T11:30:00+02:00",
    })
    text = env.to_json()
    assert text.startswith('{\n  "operational": {\n    "allowed_actions": [\n      "read"\n    ],')
    back = ConstraintEnvelope.from_json(text)
    assert back.envelope_hash() == env.envelope_hash()
    assert back.get_allowed_hours() == [(22, 6), (9, 17)]
    assert back.get_cooldown_minutes() == 0
    assert back.get_read_paths() == [] and back.get_write_paths() == ["/tmp"]
    assert back.get_signed_at() == "2024-05-01T09:30:00+00:00"
    assert json.loads(text)["signed_at"] == "2024-05-01T09:30:00Z"


def test_nan_limit_comes_back_absent():
    env = ConstraintEnvelope()
    env.set_max_cost_per_session(float("nan"))
    back = ConstraintEnvelope.from_json(env.to_json())
    assert back.get_max_cost_per_session() is None
    assert back.envelope_hash() == ConstraintEnvelope().envelope_hash()


@pytest.mark.parametrize(
    "text, message",
    [
        ("{}", "missing field `operational` at line 1 column 2"),
        ('{"operational": {}}', "missing field `data_access`"),
        ('{"operational": {"blocked_actions": null}, "data_access": {}}', "invalid type: null, expected a sequence"),
        ('{"operational": {}, "data_access": {}, "temporal": {"cooldown_minutes": -5}}', "expected u64"),
        ('{"operational": {}, "data_access": {}, "temporal": {"allowed_hours": [[9, 300]]}}', "expected u8"),
        ('{"operational": {}, "data_access": {}, "signed_at": "noon"}', "input contains invalid characters"),
        ("not json", "expected ident"),
    ],
)
def test_from_json_refusals_are_value_errors(text, message):
    with pytest.raises(ValueError, match=message.replace("[", r"\[")):
        ConstraintEnvelope.from_json(text)


def test_minimal_json_gives_the_default_envelope():
    env = ConstraintEnvelope.from_json('{"operational": {}, "data_access": {}, "tenant_id": "x"}')
    assert env.envelope_hash() == ConstraintEnvelope().envelope_hash()
    assert "tenant_id" not in env.to_json()


def blocking(*actions):
    env = ConstraintEnvelope()
    env.set_blocked_actions(list(actions))
    return env


def with_cost(limit):
    env = ConstraintEnvelope()
    env.set_max_cost_per_action(limit)
    return env


def with_hours(windows):
    return envelope_from({"temporal": {"allowed_hours": windows}})


@pytest.mark.parametrize(
    "candidate, reference, expected",
    [
        (blocking("a", "b"), blocking("a"), True),
        (blocking("a"), blocking("a", "b"), False),
        (ConstraintEnvelope(), with_cost(1.0), False),
        (with_cost(float("nan")), with_cost(1.0), False),
        (with_cost(0.5), with_cost(1.0), True),
        (with_hours([[22, 2]]), with_hours([[20, 4]]), True),
        (with_hours([[9, 17]]), with_hours([[0, 24]]), True),
        (with_hours([[9, 9]]), with_hours([[1, 2]]), True),
        (with_hours([[8, 17]]), with_hours([[9, 17]]), False),
    ],
)
def test_is_tighter_than(candidate, reference, expected):
    assert candidate.is_tighter_than(reference) is expected


def test_tighter_than_itself_unless_nan_and_wrong_other():
    env = blocking("a")
    assert env.is_tighter_than(env)
    assert not with_cost(float("nan")).is_tighter_than(with_cost(float("nan")))
    with pytest.raises(TypeError, match="'str' object is not an instance of 'ConstraintEnvelope'") as info:
        env.is_tighter_than("x")
    assert "while processing 'other'" in info.value.__notes__


def test_intersect_returns_a_new_tighter_envelope():
    a = envelope_from({"operational": {"allowed_actions": ["write", "read"], "blocked_actions": ["delete", "deploy"]},
                       "signed_by": "authority"})
    b = envelope_from({"operational": {"allowed_actions": ["read", "deploy"], "blocked_actions": ["deploy", "archive"]},
                       "financial": {"max_cost_per_session": 3.0}})
    both = a.intersect(b)
    assert both is not a and both is not b
    assert both.get_allowed_actions() == ["read"]
    assert both.get_blocked_actions() == ["archive", "delete", "deploy"]
    assert both.get_max_cost_per_session() == 3.0
    assert both.get_signed_by() is None
    assert both.is_tighter_than(a) and both.is_tighter_than(b)
    assert a.get_allowed_actions() == ["write", "read"]
    assert a.intersect(a).get_allowed_actions() == ["read", "write"]


def test_from_legacy_sorts_strings_into_blocked_lists():
    env = ConstraintEnvelope.from_legacy(["No writes to /etc", "Max COST $5", "no Email", "File cost", "deploy"])
    assert env.get_blocked_paths() == ["No writes to /etc", "File cost"]
    assert env.get_blocked_actions() == ["Max COST $5", "deploy"]
    assert env.get_blocked_channels() == ["no Email"]
    assert env.get_budget_tracking() is True
    assert ConstraintEnvelope.from_legacy([]).envelope_hash() == ConstraintEnvelope().envelope_hash()
    with pytest.raises(TypeError):
        ConstraintEnvelope.from_legacy("deploy")


def test_class_is_final_without_instance_dict():
    with pytest.raises(TypeError):
        class Sub(ConstraintEnvelope):  # noqa: F841
            pass
    with pytest.raises(AttributeError):
        ConstraintEnvelope().extra = 1
