"""Transition and ReplayBuffer."""

import pytest

import rudivir as r


def t(reward, state=0):
    return r.Transition(state, 1, reward, 2, False)


def test_transition():
    x = r.Transition(0, 1, 1.0, [0.5, 1.5], True)
    assert (x.state, x.action, x.reward, x.next_state, x.done) == (0, 1, 1.0, [0.5, 1.5], True)
    assert x.next_state is not x.next_state
    with pytest.raises(ValueError) as info:
        r.Transition("s", 1, 1.0, 2, False)
    assert str(info.value) == "expected int (discrete) or list[float] (box), got str"
    with pytest.raises(TypeError):
        r.Transition("s", 1, "r", 2, False)
    with pytest.raises(TypeError):
        r.Transition(0, 1, 1.0, 2, 0)


def test_buffer_basics():
    with pytest.raises(RuntimeError, match=r"^buffer error: replay buffer capacity must be > 0$"):
        r.ReplayBuffer(0)
    with pytest.raises(OverflowError):
        r.ReplayBuffer(-1)
    b = r.ReplayBuffer(2)
    assert (len(b), b.is_empty(), b.is_full(), repr(b)) == (0, True, False, "ReplayBuffer(len=0, capacity=2)")
    assert b.sample(0) == []
    with pytest.raises(RuntimeError, match=r"^buffer error: requested batch_size=1 but buffer only has 0 "
                                           r"transitions$"):
        b.sample(1)
    for reward in (1.0, 2.0, 3.0):
        b.push(t(reward))
    assert (len(b), b.is_full(), b.capacity()) == (2, True, 2)
    assert {x.reward for _ in range(25) for x in b.sample(2)} <= {2.0, 3.0}
    with pytest.raises(RuntimeError, match=r"batch_size=3 but buffer only has 2 transitions"):
        b.sample(3)
    with pytest.raises(TypeError):
        b.push((0, 1, 1.0, 2, False))
    b.clear()
    assert (len(b), b.capacity()) == (0, 2)
    # Storage grows with the count: a huge capacity is cheap.
    big = r.ReplayBuffer(2**63)
    big.push(t(1.0))
    assert repr(big) == f"ReplayBuffer(len=1, capacity={2**63})"


def test_sampling_copies_and_determinism():
    one = r.ReplayBuffer(4, seed=1)
    one.push(r.Transition([1.0], 0, 5.0, 1, True))
    one.push(r.Transition([1.0], 0, 5.0, 1, True))
    drawn = one.sample(2)
    assert [x.reward for x in drawn] == [5.0] * 2
    assert drawn[0] is not drawn[1]
    assert drawn[0].state == [1.0]
    # More than stored is refused even though draws repeat.
    with pytest.raises(RuntimeError, match="requested batch_size=3 but buffer only has 2 transitions"):
        one.sample(3)

    a, b = r.ReplayBuffer(100, seed=5), r.ReplayBuffer(100, seed=5)
    for i in range(60):
        a.push(t(float(i)))
        b.push(t(float(i)))
    for size in (1, 7, 60):
        assert [x.reward for x in a.sample(size)] == [x.reward for x in b.sample(size)]
