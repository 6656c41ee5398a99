"""AllocationRequest and the module functions split_envelope / validate_split."""

import pytest

from rudivir import _rudivir
from rudivir._rudivir import AllocationRequest, ConstraintEnvelope, split_envelope, validate_split


def parent(session=100.0, hours=8.0):
    env = ConstraintEnvelope()
    env.set_max_cost_per_session(session)
    env.set_max_session_hours(hours)
    env.set_max_cost_per_action(7.5)
    env.set_blocked_actions(["deploy"])
    return env


def test_allocation_request_record():
    r = AllocationRequest("c1", 1, 0.25)
    assert (r.child_id, r.financial_ratio, r.temporal_ratio) == ("c1", 1.0, 0.25)
    assert repr(r) == "AllocationRequest(child=c1, fin=1, temp=0.25)"
    assert repr(AllocationRequest("x", -0.1, float("nan"))) == "AllocationRequest(child=x, fin=-0.1, temp=NaN)"
    with pytest.raises(AttributeError):
        r.child_id = "other"
    with pytest.raises(TypeError) as info:
        AllocationRequest(1, 0.1, 0.1)
    assert "while processing 'child_id'" in info.value.__notes__
    with pytest.raises(TypeError):
        AllocationRequest("c", "0.1", 0.1)
    assert AllocationRequest.__module__ == "builtins"


def test_registration_order():
    names = _rudivir.__all__
    assert names.index("ConstraintEnvelope") < names.index("AllocationRequest") < names.index("split_envelope")
    assert names.index("split_envelope") + 1 == names.index("validate_split")
    assert split_envelope.__module__ == "rudivir._rudivir"
    assert split_envelope.__doc__.startswith("Splits a parent envelope into child envelopes")


def test_split_scales_the_two_limits_and_copies_the_rest():
    p = parent()
    children = split_envelope(p, (AllocationRequest("a", 0.25, 0.5), AllocationRequest("b", 0.5, 0.25)), 0.2)
    assert isinstance(children, list) and len(children) == 2
    assert [c.get_max_cost_per_session() for c in children] == [25.0, 50.0]
    assert [c.get_max_session_hours() for c in children] == [4.0, 2.0]
    for child in children:
        assert child is not p
        assert child.get_max_cost_per_action() == 7.5
        assert child.get_blocked_actions() == ["deploy"]
        assert child.get_signed_by() is None and child.get_signed_at() is None
    children[0].set_blocked_actions([])
    assert p.get_blocked_actions() == ["deploy"]
    assert p.get_max_cost_per_session() == 100.0
    assert validate_split(parent=p, requests=[AllocationRequest("a", 0.5, 0.5)], reserve_pct=0.5) is None


@pytest.mark.parametrize(
    "requests, reserve, message",
    [
        ([], float("nan"), "at least one allocation is required"),
        ([("c1", 0.1, 0.1)], 1.5, "reserve percentage is invalid: 1.5"),
        ([("c1", 0.1, 0.1)], float("nan"), "reserve percentage is invalid: NaN"),
        ([("c1", -0.1, 0.1)], 0.1, "negative ratio for child c1, dimension financial: -0.1"),
        ([("c1", 0.1, float("inf"))], 0.1, "non-finite ratio for child c1, dimension temporal: inf"),
        ([("a", 0.5, 0.0), ("b", 0.5, 0.0)], 0.1, "ratio sum exceeds 1.0 for dimension financial: total = 1.1"),
        ([("a", 0.34, 0.0), ("b", 0.56, 0.0)], 0.1,
         "ratio sum exceeds 1.0 for dimension financial: total = 1.0000000000000002"),
    ],
)
def test_refusals_raise_value_error_in_both_functions(requests, reserve, message):
    reqs = [AllocationRequest(*r) for r in requests]
    for fn in (split_envelope, validate_split):
        with pytest.raises(ValueError) as info:
            fn(parent(), reqs, reserve)
        assert str(info.value) == message


def test_unbounded_parent_dimension():
    env = ConstraintEnvelope()
    env.set_max_session_hours(8.0)
    assert validate_split(env, [AllocationRequest("a", 0.0, 0.5)], 0.0) is None
    with pytest.raises(ValueError, match="^parent dimension financial is unbounded, cannot allocate ratio$"):
        split_envelope(env, [AllocationRequest("a", 0.3, 0.5)], 0.0)


@pytest.mark.parametrize(
    "args, name, message",
    [
        (("parent", [], 0.1), "parent", "'str' object is not an instance of 'ConstraintEnvelope'"),
        ((None, [], 0.1), "parent", "'None' is not an instance of 'ConstraintEnvelope'"),
        ((ConstraintEnvelope(), "ab", 0.1), "requests", "Can't extract `str` to `Vec`"),
        ((ConstraintEnvelope(), 5, 0.1), "requests", "'int' object is not an instance of 'Sequence'"),
        ((ConstraintEnvelope(), [object()], 0.1), "requests", "'object' object is not an instance of 'AllocationRequest'"),
        ((ConstraintEnvelope(), [], "x"), "reserve_pct", "must be real number"),
    ],
)
def test_argument_errors(args, name, message):
    with pytest.raises(TypeError, match=message) as info:
        split_envelope(*args)
    assert f"while processing '{name}'" in info.value.__notes__


def test_every_argument_form_gives_the_same_split():
    # An exact list with an exact float reads the parent in place; tuples, generators-made
    # lists of another type and int reserves copy it first. The results must not differ.
    p = parent()
    reqs = [AllocationRequest("a", 0.25, 0.5), AllocationRequest("b", 0.5, 0.25)]

    class Requests(list):
        pass

    forms = [(reqs, 0.0), (tuple(reqs), 0.0), (Requests(reqs), 0.0), (reqs, 0)]
    results = [[c.to_json() for c in split_envelope(p, r, reserve)] for r, reserve in forms]
    assert all(r == results[0] for r in results)
    for r, reserve in forms:
        assert validate_split(p, r, reserve) is None
    p.set_blocked_actions(["x"])  # nothing is left borrowed
    assert split_envelope(p, reqs, 0.0)[0].get_blocked_actions() == ["x"]
    with pytest.raises(ValueError, match="^ratio sum exceeds 1.0 for dimension financial: total = 1.25$"):
        validate_split(p, reqs, 0.5)
