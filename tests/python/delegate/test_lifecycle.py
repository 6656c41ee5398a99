import json

import pytest

from rudivir import _rudivir as r

STATES = ["Proposed", "Instantiated", "PostureGraded", "Active", "Retired", "Archived"]


def state(name):
    return r.DelegateLifecycleState.from_json(json.dumps(name))


@pytest.mark.parametrize("name, successor", zip(STATES, STATES[1:] + [None]))
def test_legal_next(name, successor):
    nxt = r.delegate_legal_next(state(name))
    assert (nxt.to_dict() if nxt is not None else None) == successor
    assert r.delegate_legal_next(state=state(name)) is not None or successor is None


@pytest.mark.parametrize("a", STATES)
@pytest.mark.parametrize("b", STATES)
def test_only_the_next_state_is_a_legal_edge(a, b):
    legal = STATES.index(b) == STATES.index(a) + 1
    assert r.delegate_is_legal_transition(state(a), state(b)) is legal
    assert r.delegate_is_legal_transition(state(a), to=state(b)) is legal


def test_argument_refusals():
    with pytest.raises(TypeError) as e:
        r.delegate_legal_next(None)
    assert str(e.value) == "'None' is not an instance of 'DelegateLifecycleState'"
    assert "while processing 'state'" in e.value.__notes__
    with pytest.raises(TypeError) as e:
        r.delegate_legal_next(r.DelegateRoleLifecycleState.from_dict("Active"))
    assert str(e.value) == "'DelegateRoleLifecycleState' object is not an instance of 'DelegateLifecycleState'"
    with pytest.raises(TypeError):
        r.delegate_legal_next(state("Active"), state("Active"))
    with pytest.raises(TypeError) as e:
        r.delegate_is_legal_transition(state("Active"), "Retired")
    assert "while processing 'to'" in e.value.__notes__
    assert r.delegate_legal_next.__module__ == r.__name__
