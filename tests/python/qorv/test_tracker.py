"""The evidence tracker from Python: the summary of a recorded action, the totals and
their limits, the bounded store, detail conversion and concurrent recording."""

import re
import threading

import pytest

from rudivir._rudivir import (QorvActionOutcome, QorvActionType, QorvKeyPair, QorvResourceConsumption,
                              QorvResourceLimits, QorvTracker)


def limits(llm=50, tools=20, tokens=100000, secs=300):
    return QorvResourceLimits(max_llm_calls=llm, max_tool_calls=tools, max_total_tokens=tokens,
                              max_execution_secs=secs)


@pytest.fixture
def tracker():
    return QorvTracker("agent-1", QorvKeyPair.generate())


def record(tracker, kind=QorvActionType.llm_call, outcome=None, **resources):
    return tracker.record_action(kind(), {}, outcome or QorvActionOutcome.success(),
                                 QorvResourceConsumption(**resources))


def test_new_tracker(tracker):
    assert repr(tracker) == "QorvTracker(agent='agent-1')"
    assert tracker.record_count() == 0
    assert tracker.check_resource_limits(limits(0, 0, 0, 0)) is None
    with pytest.raises(ValueError) as info:
        QorvTracker("", QorvKeyPair.generate())
    assert str(info.value) == "agent ID must not be empty"
    with pytest.raises(TypeError) as info:
        QorvTracker("a", None)
    assert info.value.__notes__ == ["while processing 'keypair'"]


def test_summary_and_limits(tracker):
    summary = record(tracker, tokens_used=120, duration_ms=1500)
    assert list(summary) == ["record_id", "agent_id", "action_type", "outcome", "timestamp", "tokens_used"]
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}", summary["record_id"])
    assert summary["agent_id"] == "agent-1" and summary["action_type"] == "llm_call"
    assert summary["outcome"] == "success" and summary["tokens_used"] == 120
    assert summary["timestamp"].endswith("+00:00")
    assert tracker.record_count() == 1
    tracker.check_resource_limits(limits(llm=1, secs=2))
    with pytest.raises(ValueError) as info:
        tracker.check_resource_limits(limits(secs=1))
    assert str(info.value) == "resource limit exceeded: execution_secs (limit: 1, used: 2)"
    second = record(tracker, tokens_used=10)
    assert second["record_id"] != summary["record_id"]
    with pytest.raises(ValueError) as info:
        tracker.check_resource_limits(limits(llm=1, tokens=1))
    assert str(info.value) == "resource limit exceeded: llm_calls (limit: 1, used: 2)"


def test_kinds_outcomes_and_uncounted_api_calls(tracker):
    assert record(tracker, QorvActionType.tool_call, QorvActionOutcome.failure("timeout"))["outcome"] == (
        "failure: timeout")
    summary = record(tracker, QorvActionType.data_access, QorvActionOutcome.partial("half"), api_calls_made=10**9)
    assert summary["outcome"] == "partial: half" and summary["action_type"] == "data_access"
    tracker.check_resource_limits(limits(llm=0, tools=1))
    with pytest.raises(ValueError) as info:
        tracker.check_resource_limits(limits(llm=0, tools=0))
    assert str(info.value) == "resource limit exceeded: tool_calls (limit: 0, used: 1)"


def test_bad_details_record_nothing(tracker):
    with pytest.raises(TypeError):
        tracker.record_action(QorvActionType.llm_call(), {1: "x"}, QorvActionOutcome.success(),
                              QorvResourceConsumption())
    with pytest.raises(TypeError) as info:
        tracker.record_action(QorvActionType.llm_call(), [("a", 1)], QorvActionOutcome.success(),
                              QorvResourceConsumption())
    assert info.value.__notes__ == ["while processing 'details'"]

    class Loud:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        tracker.record_action(QorvActionType.llm_call(), {"x": Loud()}, QorvActionOutcome.success(),
                              QorvResourceConsumption())
    assert tracker.record_count() == 0
    details = {"n": None, "b": True, "i": 2**63 - 1, "big": 10**400, "f": float("nan"), "s": "t", "l": [1, 2]}
    tracker.record_action(QorvActionType.llm_call(), details, QorvActionOutcome.success(),
                          QorvResourceConsumption())
    assert tracker.record_count() == 1


def test_store_keeps_the_newest_ten_thousand(tracker):
    for _ in range(10001):
        record(tracker, tokens_used=1)
    assert tracker.record_count() == 10000
    tracker.check_resource_limits(limits(llm=10001, tokens=10001))
    with pytest.raises(ValueError) as info:
        tracker.check_resource_limits(limits(llm=10001, tokens=10000))
    assert str(info.value) == "resource limit exceeded: total_tokens (limit: 10000, used: 10001)"


def test_threads_record_every_action(tracker):
    def work():
        for _ in range(1000):
            record(tracker, tokens_used=1)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert tracker.record_count() == 8000
    tracker.check_resource_limits(limits(llm=8000, tokens=8000))
    with pytest.raises(ValueError, match=r"llm_calls \(limit: 7999, used: 8000\)"):
        tracker.check_resource_limits(limits(llm=7999))
