"""Held actions: settling and retrying them through the engine, the ZelkHeldAction record and
the stand-alone ZelkMemoryHeldActionStore."""
import json
import threading

import pytest

import _rudivir_testhooks as hooks
from orgs import ACME, envelope, role_envelope
from rudivir import _rudivir as r

LETTER_OR_DIGIT = ("must contain at least one letter or digit (an identifier that is empty, whitespace-only, "
                   "punctuation-only, or made only of invisible characters attributes the action to nobody)")
INVISIBLE = ("contains a control or invisible formatting character, so the recorded identifier would render as a "
             "principal other than the one it names")


@pytest.fixture
def engine():
    e = r.ZelkGovernanceEngine(ACME)
    env = envelope(["read"])
    env["dimensions"]["operational"]["require_approval_for"] = ["pay"]
    e.set_role_envelope(json.dumps(role_envelope(env=env)))
    return e


def hold(engine, count=1):
    for _ in range(count):
        assert engine.verify_action("D1-R1", "pay", {"transaction_amount": 5.0}).zone == "held"
    return hooks.zelk_held_actions(engine)


def test_held_action_record(engine):
    [held] = hold(engine)
    assert (held.action_id, held.role_address, held.action, held.data_source) == (1, "D1-R1", "pay", None)
    assert held.context == {"transaction_amount": 5.0}
    assert held.context is not held.context
    assert held.original_verdict.zone == "held"
    assert held.state.name == "pending" and isinstance(held.state, r.ZelkApprovalState)
    assert held.created_at.endswith("+00:00")
    assert repr(held) == "ZelkHeldAction(id=1, action='pay', role='D1-R1', state='pending')"
    with pytest.raises(TypeError):
        r.ZelkHeldAction()


def test_approve_retry_and_reject(engine):
    hold(engine, 3)
    engine.approve_held_action(1, "  admin  ")
    approved = hooks.zelk_held_actions(engine)[0]
    assert repr(approved) == "ZelkHeldAction(id=1, action='pay', role='D1-R1', state='approved')"
    assert approved.state.name == "approved"
    with pytest.raises(RuntimeError) as info:
        engine.approve_held_action(1, "other")
    message = str(info.value)
    assert message.startswith('governance: cannot approve held action 1: state is Approved { approved_by: "admin", '
                              "approved_at: ")
    assert message.endswith("Z }, expected Pending")
    verdict = engine.retry_held_action(1)
    assert verdict.zone == "held"  # the envelope still holds it: a new held action
    assert len(hooks.zelk_held_actions(engine)) == 4
    assert hooks.zelk_held_actions(engine)[0].state.name == "approved"
    with pytest.raises(RuntimeError, match=r"state is Pending, expected Approved$"):
        engine.retry_held_action(2)
    engine.reject_held_action(2, "", "")
    with pytest.raises(RuntimeError, match=r'^governance: cannot retry held action 2: state is Rejected \{ '
                                           r'rejected_by: "", rejected_at: .*Z, reason: "" \}, expected Approved$'):
        engine.retry_held_action(2)
    with pytest.raises(RuntimeError, match=r"^governance: cannot reject held action 2: state is Rejected"):
        engine.reject_held_action(2, "x", "y")


@pytest.mark.parametrize("approver, reason", [
    ("", LETTER_OR_DIGIT), ("   ", LETTER_OR_DIGIT), ("-.-", LETTER_OR_DIGIT),
    ("\u200b", LETTER_OR_DIGIT),  # letters are looked for first
    ("ad\u200bmin", INVISIBLE), ("admin\n", INVISIBLE),
])
def test_anonymous_approvals_are_refused(engine, approver, reason):
    hold(engine)
    with pytest.raises(RuntimeError) as info:
        engine.approve_held_action(1, approver)
    assert str(info.value) == f"governance: cannot approve held action 1: approver {reason} (anonymous approval is blocked)"
    # The approver is judged before the store is read.
    with pytest.raises(RuntimeError, match="anonymous approval is blocked"):
        engine.approve_held_action(99, approver)
    assert hooks.zelk_held_actions(engine)[0].state.name == "pending"


def test_unknown_ids_and_bad_arguments(engine):
    for call in (lambda: engine.approve_held_action(99, "admin"), lambda: engine.reject_held_action(99, "a", "b"),
                 lambda: engine.retry_held_action(99)):
        with pytest.raises(RuntimeError, match=r"^not found: held action 99$"):
            call()
    for bad, error in ((-1, OverflowError), (1.0, TypeError), ("1", TypeError), (2 ** 64, OverflowError)):
        with pytest.raises(error) as info:
            engine.approve_held_action(bad, "admin")
        assert "while processing 'action_id'" in info.value.__notes__


def test_racing_settlements_have_one_winner(engine):
    hold(engine, 20)
    wins, losses = [], []
    barrier = threading.Barrier(8)

    def settle(index):
        barrier.wait()
        for action_id in range(1, 21):
            try:
                if index % 2:
                    engine.approve_held_action(action_id, f"boss{index}")
                else:
                    engine.reject_held_action(action_id, f"boss{index}", "no")
                wins.append(action_id)
            except RuntimeError as error:
                assert str(error).endswith("expected Pending")
                losses.append(action_id)

    threads = [threading.Thread(target=settle, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(wins) == list(range(1, 21))
    assert len(losses) == 20 * 7


def test_memory_store():
    store = r.ZelkMemoryHeldActionStore()
    assert repr(store) == "ZelkMemoryHeldActionStore(actions=0)"
    assert store.get(1) is None
    assert store.list_all() == [] and store.list_pending() == []
    with pytest.raises(OverflowError) as info:
        store.get(-1)
    assert "while processing 'action_id'" in info.value.__notes__
