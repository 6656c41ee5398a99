"""The transaction nodes through workflows: books kept per process, shared by every workflow and node object."""

import uuid

import pytest

from node_helpers import error_of, run_one


def test_contexts_are_shared_across_workflows(registry, runtime):
    created = run_one(registry, runtime, "TransactionContextNode", None,
                      {"operation": "create", "metadata": {"x": 1, "y": {"p": 1}}})
    tid = created["transaction_id"]
    assert uuid.UUID(tid).version == 4 and str(uuid.UUID(tid)) == tid
    assert created["status"] == "active" and created["participants"] == []

    # Another workflow, another node object, configured differently: the same context.
    updated = run_one(registry, runtime, "TransactionContextNode", {"timeout_seconds": 5},
                      {"operation": "update", "transaction_id": tid, "participant": "a",
                       "metadata": {"y": {"q": 2}, "z": 3}})
    assert updated["participants"] == ["a"]
    assert updated["metadata"] == {"x": 1, "y": {"q": 2}, "z": 3}
    ended = run_one(registry, runtime, "TransactionContextNode", None,
                    {"operation": "end", "transaction_id": tid, "end_status": "rolled_back"})
    assert ended["status"] == "rolled_back"
    assert error_of(registry, runtime, "TransactionContextNode", None,
                    {"operation": "update", "transaction_id": tid}) == (
        f"node execution failed: cannot update transaction '{tid}': status is 'rolled_back'")


def test_saga_compensates_through_step_nodes(registry, runtime):
    steps = [{"step_id": "reserve", "compensate_action": {"type": "release"}},
             {"step_id": "charge", "compensate_action": {"type": "refund"}},
             {"step_id": "ship"}]
    saga = run_one(registry, runtime, "SagaCoordinatorNode", None, {"operation": "start", "steps": steps})
    sid = saga["saga_id"]
    assert saga == {"saga_id": sid, "status": "executing", "completed_steps": [], "failed_step": None,
                    "compensation_results": []}
    # The first step runs through a step node, which records its result for the coordinator.
    ran = run_one(registry, runtime, "SagaStepNode", None,
                  {"saga_id": sid, "step_id": "reserve", "action": {"type": "reserve", "params": {"n": 2}},
                   "compensate_action": {"type": "release"}})
    assert ran["step_result"] == {"status": "ok", "action_type": "reserve", "params": {"n": 2}}
    for step in ["reserve", "charge"]:
        run_one(registry, runtime, "SagaCoordinatorNode", None,
                {"operation": "step_complete", "saga_id": sid, "step_id": step})
    failed = run_one(registry, runtime, "SagaCoordinatorNode", None,
                     {"operation": "step_failed", "saga_id": sid, "step_id": "ship"})
    assert failed["status"] == "failed" and failed["failed_step"] == "ship"
    assert failed["compensation_results"] == [
        {"step_id": "charge", "compensation_type": "refund", "status": "compensated"},
        {"step_id": "reserve", "compensation_type": "release", "status": "compensated"},
    ]
    # The step node sees the compensation the coordinator ran.
    again = run_one(registry, runtime, "SagaStepNode", None,
                    {"saga_id": sid, "step_id": "reserve", "operation": "compensate"})
    assert again["step_status"] == "compensated" and again["compensation_available"] is False
    assert again["step_result"] == ran["step_result"]


def coordinate(registry, runtime, operation, **inputs):
    return run_one(registry, runtime, "SagaCoordinatorNode", None, {"operation": operation, **inputs})


def test_saga_refuses_a_step_it_never_declared(registry, runtime):
    steps = [{"step_id": "reserve", "compensate_action": {"type": "release"}}, {"step_id": "charge"}]
    sid = coordinate(registry, runtime, "start", steps=steps)["saga_id"]
    coordinate(registry, runtime, "step_complete", saga_id=sid, step_id="reserve")
    for operation in ["step_complete", "step_failed"]:
        assert error_of(registry, runtime, "SagaCoordinatorNode", None,
                        {"operation": operation, "saga_id": sid, "step_id": "charge-typo"}) == (
            f"node execution failed: saga '{sid}' has no step 'charge-typo'")
    # Neither changed the saga: a typo in step_failed compensates nothing.
    status = coordinate(registry, runtime, "get_status", saga_id=sid)
    assert (status["status"], status["completed_steps"]) == ("executing", ["reserve"])
    # The real step's failure still finds the saga running and compensates what was done.
    failed = coordinate(registry, runtime, "step_failed", saga_id=sid, step_id="charge")
    assert failed["status"] == "failed"
    assert failed["compensation_results"] == [
        {"step_id": "reserve", "compensation_type": "release", "status": "compensated"}]


def test_two_phase_commit_round(registry, runtime):
    tx = run_one(registry, runtime, "TwoPhaseCommitCoordinatorNode", None,
                 {"operation": "prepare", "participants": [{"id": "db"}, {"id": "queue", "url": "ignored"}]})
    tid = tx["transaction_id"]
    assert tx["votes"] == {"db": None, "queue": None}
    for who in ["db", "queue"]:
        out = run_one(registry, runtime, "TwoPhaseCommitCoordinatorNode", None,
                      {"operation": "vote", "transaction_id": tid, "participant_id": who, "vote": "yes"})
    assert out["status"] == "prepared"
    decided = run_one(registry, runtime, "TwoPhaseCommitCoordinatorNode", None,
                      {"operation": "decide", "transaction_id": tid})
    assert (decided["status"], decided["commit_outcome"]) == ("committed", "commit")
    assert error_of(registry, runtime, "TwoPhaseCommitCoordinatorNode", None,
                    {"operation": "register_participant", "transaction_id": tid, "participant_id": "late"}) == (
        f"node execution failed: cannot register participant for 2PC '{tid}': status is 'committed'")


@pytest.mark.parametrize("resource, key", [
    ({"type": "postgres", "connection_string": "postgresql://svc:hunter2@10.0.0.5/app"},
     "postgres:postgresql://***@10.0.0.5/app"),
    ({"type": "mysql", "connection_string": "host=db user=svc password=hunter2"}, "mysql:host=db user=svc password=***"),
    ({"type": "redis"}, "redis:default"),
    ("not an object", "unknown:default"),
])
def test_manager_masks_credentials_of_enlisted_resources(registry, runtime, resource, key):
    tx = run_one(registry, runtime, "DistributedTransactionManagerNode", None,
                 {"operation": "begin", "transaction_type": "saga"})
    out = run_one(registry, runtime, "DistributedTransactionManagerNode", None,
                  {"operation": "enlist", "transaction_id": tx["transaction_id"], "resource": resource})
    assert out["enlisted_resources"] == [key]
    assert "hunter2" not in str(out)
    assert out["active_transactions"] >= 1


def test_manager_refusals(registry, runtime):
    assert error_of(registry, runtime, "DistributedTransactionManagerNode", None,
                    {"operation": "begin", "transaction_type": "SAGA"}) == (
        "invalid input 'transaction_type': expected saga or 2pc, got SAGA")
    assert error_of(registry, runtime, "DistributedTransactionManagerNode", None,
                    {"operation": "begin", "transaction_type": "2pc", "timeout_seconds": -1}) == (
        "invalid input 'timeout_seconds': expected non-negative integer, got Integer(-1)")
    assert error_of(registry, runtime, "DistributedTransactionManagerNode", None, {"operation": "purge"}) == (
        "invalid input 'operation': expected one of: begin, enlist, status, list, rollback, commit, got purge")


def manage(registry, runtime, operation, **inputs):
    return run_one(registry, runtime, "DistributedTransactionManagerNode", None, {"operation": operation, **inputs})


@pytest.mark.parametrize("begin, before", [
    ({}, []),
    ({"timeout_seconds": 0}, []),  # timed out
    ({}, ["rollback"]),
])
def test_manager_rolls_back_what_is_not_committed(registry, runtime, begin, before):
    tid = manage(registry, runtime, "begin", transaction_type="2pc", **begin)["transaction_id"]
    for operation in before:
        manage(registry, runtime, operation, transaction_id=tid)
    assert manage(registry, runtime, "rollback", transaction_id=tid)["status"] == "rolled_back"
    assert manage(registry, runtime, "status", transaction_id=tid)["status"] == "rolled_back"


def test_manager_refuses_to_roll_back_a_committed_transaction(registry, runtime):
    tid = manage(registry, runtime, "begin", transaction_type="saga")["transaction_id"]
    manage(registry, runtime, "commit", transaction_id=tid)
    assert error_of(registry, runtime, "DistributedTransactionManagerNode", None,
                    {"operation": "rollback", "transaction_id": tid}) == (
        f"node execution failed: cannot roll back transaction '{tid}': status is 'committed'")
    assert manage(registry, runtime, "status", transaction_id=tid)["status"] == "committed"
