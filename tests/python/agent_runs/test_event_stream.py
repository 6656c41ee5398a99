"""TaodRunner.run_stream and CallerEventStream: order, termination, closing, several consumers,
back-pressure and signals."""
import gc
import os
import signal
import threading
import time
import weakref

import pytest

from agent_runs_helpers import EMPTY_ORG, mock_agent, needs_agent, scripted_agent, unknown_tool_calls
from rudivir import _rudivir

pytestmark = needs_agent

TaodConfig = _rudivir.TaodConfig
TaodRunner = _rudivir.TaodRunner


def stream_of(turns, **config):
    return TaodRunner(scripted_agent(turns), TaodConfig("mock", **config)).run_stream("g")


def test_events_in_order_then_stop():
    s = stream_of([unknown_tool_calls(2), "final"])
    assert repr(s) == "CallerEventStream(finished=false)"
    events = list(s)
    assert [e.event_type for e in events] == [
        "iteration_start", "tool_call_start", "tool_call_done", "tool_call_start", "tool_call_done",
        "iteration_start", "text_delta", "done"]
    assert [e.to_dict().get("iteration") for e in events if e.event_type == "iteration_start"] == [1, 2]
    assert events[2].to_dict()["result"] == "tool not found: nope" and events[2].to_dict()["is_error"]
    done = events[-1].to_dict()
    assert (done["final_response"], done["iterations"], done["tool_calls"]) == ("final", 2, ["nope", "nope"])
    assert [e.is_terminal for e in events] == [False] * 7 + [True]
    assert repr(s) == "CallerEventStream(finished=true)"
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(s)


def test_streamed_events_outlive_their_stream_and_take_weak_references():
    s = stream_of([unknown_tool_calls(300), "final"])
    events = list(s)
    del s
    gc.collect()
    starts = [e.to_dict() for e in events if e.event_type == "tool_call_start"]
    assert [d["arguments"] for d in starts] == [{"i": i} for i in range(300)]
    assert events[-1].to_dict()["tool_calls"] == ["nope"] * 300
    dead = []
    refs = [weakref.ref(e, lambda _: dead.append(1)) for e in events[::50]]
    made = _rudivir.CallerEventWire.text_delta("x")
    refs.append(weakref.ref(made, lambda _: dead.append(1)))
    del events, made
    gc.collect()
    assert all(r() is None for r in refs) and len(dead) == len(refs)


@pytest.mark.parametrize("runner, message, code", [
    (lambda: TaodRunner(mock_agent(["x"]), TaodConfig("")),
     "configuration error: model must not be empty; read from .env", "config"),
    (lambda: TaodRunner(mock_agent(["x"]), TaodConfig("mock"), governance=_rudivir.ZelkGovernanceEngine(EMPTY_ORG),
                        role_address="D1-R1"),
     "hook blocked execution: outbound memory_write to 'goal' blocked by governance: ", None),
])
def test_failures_arrive_as_one_error_event(runner, message, code):
    events = list(runner().run_stream("g"))
    assert len(events) == 1
    d = events[0].to_dict()
    assert d["type"] == "error" and d["message"].startswith(message) and d["code"] == code


def test_with_and_break_close_the_stream():
    with stream_of([unknown_tool_calls(5), "final"]) as s:
        for event in s:
            break
    assert event.event_type == "iteration_start"
    with pytest.raises(StopIteration):
        next(s)
    assert s.close() is None
    assert s.close() is None


def test_close_before_next_discards_everything():
    s = stream_of(["final"])
    time.sleep(0.05)
    s.close()
    with pytest.raises(StopIteration):
        next(s)


def test_exit_lets_the_exception_through():
    with pytest.raises(KeyError):
        with stream_of(["final"]) as s:
            raise KeyError("inside")
    assert repr(s) == "CallerEventStream(finished=true)"
    assert s.__exit__(None, None, None) is False


def test_no_constructor():
    with pytest.raises(TypeError):
        _rudivir.CallerEventStream()


def test_eight_consumers_share_one_stream():
    # 600 tool calls: more than both queues hold, so the loop waits on the consumers.
    s = stream_of([unknown_tool_calls(600), "final"], max_iterations=3)
    taken = [[] for _ in range(8)]

    def consume(bucket):
        for event in s:
            bucket.append(event.to_dict())

    threads = [threading.Thread(target=consume, args=(b,)) for b in taken]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    events = [e for bucket in taken for e in bucket]
    assert len(events) == 1 + 1200 + 1 + 1 + 1
    ids = [e["id"] for e in events if e["type"] == "tool_call_start"]
    assert sorted(ids) == sorted(f"c{i}" for i in range(600))
    assert sum(e["type"] == "done" for e in events) == 1


def test_a_stalled_consumer_holds_the_loop_back_and_close_releases_it():
    before = threading.active_count()
    s = stream_of([unknown_tool_calls(2000), "final"])
    first = next(s)
    time.sleep(0.3)  # both queues fill; the forwarder waits without holding a thread
    # Another run still gets the runtime's threads while this one is held back.
    assert TaodRunner(mock_agent(["other"]), TaodConfig("mock")).run("g")["response"] == "other"
    s.close()
    with pytest.raises(StopIteration):
        next(s)
    assert first.event_type == "iteration_start"
    # A stream dropped unread releases its run the same way.
    dropped = stream_of([unknown_tool_calls(2000), "final"])
    next(dropped)
    del dropped
    gc.collect()
    assert TaodRunner(mock_agent(["after"]), TaodConfig("mock")).run("g")["response"] == "after"
    assert threading.active_count() == before


@pytest.fixture
def sigint_raises():
    # A process started with SIGINT ignored (a background job of a non-interactive shell) gets
    # no KeyboardInterrupt handler from Python; the test installs it rather than inherit it.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_interrupt_while_waiting_loses_no_event(double, sigint_raises):
    double.queue(("stall", 1.0))
    agent = _rudivir.Agent(_rudivir.AgentConfig(model="gpt-4o"), llm_client=_rudivir.LlmClient(timeout_secs=1.5, max_retries=0))
    s = TaodRunner(agent, TaodConfig("gpt-4o")).run_stream("g")
    first = next(s)
    assert first.event_type == "iteration_start"
    fired = []

    def interrupt():
        fired.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(0.2, interrupt)
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        next(s)
    assert time.monotonic() - fired[0] < 0.5
    rest = list(s)
    assert rest and rest[-1].is_terminal
    timer.join()
