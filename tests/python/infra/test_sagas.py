import pytest

from rudivir import _rudivir as r


def definition(saga_id="saga-001", actions=("refund", "restock")):
    steps = [r.SagaStepDef(f"step{i}", a) for i, a in enumerate(actions)]
    return r.SagaDefinition(saga_id, "run-001", steps)


def test_step_definition_and_definition_text_forms():
    assert repr(r.SagaStepDef("charge", "refund")) == 'SagaStepDef(step_name="charge", compensation_action=Some("refund"))'
    assert str(r.SagaStepDef(step_name="ship")) == 'SagaStepDef(step_name="ship", compensation_action=None)'
    assert repr(r.SagaStepDef("", "")) == 'SagaStepDef(step_name="", compensation_action=Some(""))'
    assert repr(r.SagaStepDef('q"\n\'')) == 'SagaStepDef(step_name="q\\"\\n\'", compensation_action=None)'
    d = r.SagaDefinition("saga-001", "run-001", (r.SagaStepDef("a"), r.SagaStepDef("b", None)))
    assert repr(d) == 'SagaDefinition(saga_id="saga-001", workflow_run_id="run-001", steps=2)'
    first, second = d.steps, d.steps
    assert first is not second and first[0] is not second[0]
    assert [s.step_name for s in first] == ["a", "b"] and first[1].compensation_action is None
    assert repr(r.SagaDefinition("s", "r", [])) == 'SagaDefinition(saga_id="s", workflow_run_id="r", steps=0)'


@pytest.mark.parametrize(
    "steps, message",
    [
        ("ab", "Can't extract `str` to `Vec`"),
        ({r.SagaStepDef("a")}, "'set' object is not an instance of 'Sequence'"),
        ([r.SagaStepDef("a"), 3], "'int' object is not an instance of 'SagaStepDef'"),
    ],
)
def test_definition_refuses_bad_steps(steps, message):
    with pytest.raises(TypeError) as info:
        r.SagaDefinition("s", "r", steps)
    assert str(info.value) == message
    assert "while processing 'steps'" in getattr(info.value, "__notes__", [])


def test_step_status_members():
    failed = r.SagaStepStatus.failed(error="out of stock")
    assert (failed.kind, str(failed), failed.error) == ("failed", "failed", "out of stock")
    assert repr(failed) == 'SagaStepStatus.failed("out of stock")'
    assert r.SagaStepStatus.pending().error is None
    assert repr(r.SagaStatus.compensated()) == "SagaStatus.compensated()" and str(r.SagaStatus.failed()) == "failed"


def test_create_get_and_replace():
    store = r.InMemorySagaStore()
    assert repr(store) == "InMemorySagaStore()" and store.get("saga-001") is None
    store.create(definition())
    state = store.get("saga-001")
    assert (state.status.kind, state.created_at) == ("running", state.updated_at)
    assert [s.status for s in state.steps] == [r.SagaStepStatus.pending()] * 2
    assert repr(state) == 'SagaState(saga_id="saga-001", status="running", steps=2)'
    store.step_failed("saga-001", 0, "x")
    store.create(definition(actions=(None,)))
    replaced = store.get("saga-001")
    assert (replaced.status.kind, len(replaced.steps), replaced.steps[0].status.kind) == ("running", 1, "pending")


def test_status_transitions_and_snapshots():
    store = r.InMemorySagaStore()
    store.create(definition())
    before = store.get("saga-001")
    store.step_completed("saga-001", 0)
    assert store.get("saga-001").status.kind == "running"
    store.step_failed(saga_id="saga-001", step_index=1, error="timeout")
    state = store.get("saga-001")
    assert state.status.kind == "failed" and state.steps[1].status.error == "timeout"
    assert repr(state.steps[1]) == 'SagaStepState(step_name="step1", status="failed")'
    store.step_completed("saga-001", 1)
    assert store.get("saga-001").status.kind == "completed"
    store.mark_compensated("saga-001")
    assert store.get("saga-001").status.kind == "compensated"
    assert before.status.kind == "running" and before.steps[0].status.kind == "pending"


def test_steps_to_compensate_last_first():
    store = r.InMemorySagaStore()
    store.create(definition(actions=("undo0", "undo1", None)))
    for i in range(3):
        store.step_completed("saga-001", i)
    pairs = store.steps_to_compensate("saga-001")
    assert [(i, s.step_name, s.compensation_action) for i, s in pairs] == [(1, "step1", "undo1"), (0, "step0", "undo0")]
    store.step_compensated("saga-001", 1)
    assert [i for i, _ in store.steps_to_compensate("saga-001")] == [0]


def test_list_active():
    store = r.InMemorySagaStore()
    assert store.list_active() == []
    for saga_id in ("run", "fail", "done", "comp"):
        store.create(definition(saga_id, actions=("a",)))
    store.step_failed("fail", 0, "e")
    store.step_completed("done", 0)
    store.mark_compensated("comp")
    assert sorted(s.saga_id for s in store.list_active()) == ["fail", "run"]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: s.step_completed("empty", 0), RuntimeError, "step index 0 out of bounds for saga empty (has 0 steps)"),
        (lambda s: s.step_failed("two", 2, "e"), RuntimeError, "step index 2 out of bounds for saga two (has 2 steps)"),
        (lambda s: s.step_compensated("nope", 0), RuntimeError, "saga not found: nope"),
        (lambda s: s.steps_to_compensate("nope"), RuntimeError, "saga not found: nope"),
        (lambda s: s.mark_compensated("nope"), RuntimeError, "saga not found: nope"),
        (lambda s: s.step_completed("two", -1), OverflowError, None),
        (lambda s: s.create("x"), TypeError, "'str' object is not an instance of 'SagaDefinition'"),
    ],
)
def test_store_errors_change_nothing(call, error, message):
    store = r.InMemorySagaStore()
    store.create(r.SagaDefinition("empty", "run", []))
    store.create(definition("two"))
    before = store.get("two").updated_at
    with pytest.raises(error) as info:
        call(store)
    if message is not None:
        assert str(info.value) == message
    after = store.get("two")
    assert after.updated_at == before and all(s.status.kind == "pending" for s in after.steps)
    assert store.get("empty").status.kind == "running"
