"""The retry policy, the agent executor's attempt loop and the multi-agent orchestrator."""
import threading
import time
import warnings

import pytest

import rudivir._rudivir as r


def failing_worker(times, result="ok"):
    """A worker that raises the first `times` calls, recording when each call began."""
    calls = []

    def cb(_t):
        calls.append(time.monotonic())
        if len(calls) <= times:
            raise ValueError(f"attempt {len(calls)}")
        return result

    return r.WorkerAgent("flaky", cb), calls


def gaps(calls):
    return [b - a for a, b in zip(calls, calls[1:])]


def test_retry_policy_values_and_texts():
    assert repr(r.RetryPolicy()) == "RetryPolicy(max_retries=3, backoff=exponential)"
    assert repr(r.RetryPolicy(5, "fixed")) == "RetryPolicy(max_retries=5, backoff=fixed)"
    assert r.RetryPolicy(max_retries=2**32 - 1).max_retries == 2**32 - 1
    assert r.RetryPolicy(base_delay_ms=2**64 - 1, max_delay_ms=2**64 - 1) is not None
    with pytest.raises(OverflowError):
        r.RetryPolicy(max_retries=-1)
    with pytest.raises(OverflowError):
        r.RetryPolicy(max_retries=2**32)
    with pytest.raises(OverflowError):
        r.RetryPolicy(base_delay_ms=2**64)
    for bad in ("linear", "Fixed"):
        with pytest.raises(ValueError) as info:
            r.RetryPolicy(backoff=bad)
        assert str(info.value) == f'unknown backoff strategy: "{bad}"; use "fixed" or "exponential"'
    with pytest.raises(TypeError):
        r.RetryPolicy(backoff=None)
    with pytest.raises(TypeError):
        r.RetryPolicy(max_retries=1.0)


@pytest.mark.parametrize("kwargs, text", [
    ({}, "AgentExecutor(retry=RetryPolicy { max_retries: 0, backoff: Fixed(100ms), retryable_errors: [] }, "
         "agent_timeout=None, global_timeout=None)"),
    ({"retry_policy": r.RetryPolicy(), "agent_timeout_ms": 30000},
     "AgentExecutor(retry=RetryPolicy { max_retries: 3, backoff: Exponential { base: 100ms, max: 5s }, "
     "retryable_errors: [] }, agent_timeout=Some(30s), global_timeout=None)"),
    ({"retry_policy": r.RetryPolicy(1, "fixed", 1500, 1), "agent_timeout_ms": 0, "global_timeout_ms": 1001},
     "AgentExecutor(retry=RetryPolicy { max_retries: 1, backoff: Fixed(1.5s), retryable_errors: [] }, "
     "agent_timeout=Some(0ns), global_timeout=Some(1.001s))"),
])
def test_executor_text_forms(kwargs, text):
    assert repr(r.AgentExecutor(**kwargs)) == text


def test_default_policy_makes_four_attempts_with_doubling_waits():
    w, calls = failing_worker(10)
    with pytest.raises(RuntimeError, match=r"^execution failed: tool execution error: Python callback failed: "
                                           r"ValueError: attempt 4$"):
        r.AgentExecutor(r.RetryPolicy()).execute_single(w, "x")
    assert len(calls) == 4
    for gap, expected in zip(gaps(calls), (0.1, 0.2, 0.4)):
        assert expected - 0.01 <= gap < expected + 0.15
    assert w.status == "failed"


def test_attempts_caps_and_success():
    w, calls = failing_worker(2, "third")
    out = r.AgentExecutor(r.RetryPolicy(2, "fixed", 1)).execute_single(w, "x")
    assert out["response"] == "third" and len(calls) == 3 and w.status == "idle"
    for executor in (r.AgentExecutor(), r.AgentExecutor(r.RetryPolicy(0))):
        w, calls = failing_worker(1)
        with pytest.raises(RuntimeError, match="attempt 1$"):
            executor.execute_single(w, "x")
        assert len(calls) == 1
    # Exponential waits stop growing at the cap, from the 33rd repetition on too.
    w, calls = failing_worker(41)
    with pytest.raises(RuntimeError):
        r.AgentExecutor(r.RetryPolicy(40, "exponential", 1, 10)).execute_single(w, "x")
    assert len(calls) == 41
    assert sum(gaps(calls)) >= (1 + 2 + 4 + 8 + 10 * 36) / 1000 - 0.01
    assert min(gaps(calls)[32:]) >= 0.009
    # A fixed policy discards its cap.
    w, calls = failing_worker(2)
    r.AgentExecutor(r.RetryPolicy(2, "fixed", 30, 1)).execute_single(w, "x")
    assert min(gaps(calls)) >= 0.029


def test_time_limits():
    calls = []
    w = r.WorkerAgent("never", lambda t: calls.append(t) or t)
    with pytest.raises(RuntimeError) as info:
        r.AgentExecutor(global_timeout_ms=0).execute_single(w, "x")
    assert str(info.value) == "execution failed: TAOD loop timed out after 0ms (limit: 0ms)"
    assert calls == [] and w.status == "idle"
    # A callback that never waits finishes even under a limit of 0 ms.
    assert r.AgentExecutor(agent_timeout_ms=0).execute_single(w, "y")["response"] == "y"
    # An overall limit shorter than an attempt does not cut it; it stops the next one.
    slow_calls = []

    def slow(_t):
        slow_calls.append(1)
        time.sleep(0.15)
        raise ValueError("slow failure")

    slow_worker = r.WorkerAgent("sleepy", slow)
    with pytest.raises(RuntimeError, match=r"^execution failed: TAOD loop timed out after \d+ms \(limit: 100ms\)$"):
        r.AgentExecutor(r.RetryPolicy(5, "fixed", 1), global_timeout_ms=100).execute_single(slow_worker, "x")
    assert len(slow_calls) == 1
    huge = r.AgentExecutor(r.RetryPolicy(1, "fixed", 2**64 - 1), agent_timeout_ms=2**64 - 1,
                           global_timeout_ms=2**64 - 1)
    assert huge.execute_single(w, "z")["response"] == "z"


def test_execute_single_arguments():
    executor = r.AgentExecutor()
    w = r.WorkerAgent("echo", lambda t: t)
    with pytest.raises(TypeError):
        executor.execute_single("echo", "x")
    with pytest.raises(TypeError, match=r"^AgentExecutor\.execute_single\(\) got both"):
        executor.execute_single(w, "a", input_text="b")
    with pytest.raises(TypeError, match=r"^AgentExecutor\.execute_single\(\) missing required argument 'input'$"):
        executor.execute_single(w)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert executor.execute_single(w, input_text="a")["response"] == "a"
    assert len(caught) == 1 and "AgentExecutor.execute_single(input_text=...) is deprecated" in str(caught[0].message)
    with pytest.raises(TypeError):
        r.AgentExecutor(retry_policy=3)
    with pytest.raises(OverflowError):
        r.AgentExecutor(agent_timeout_ms=-1)


def test_executor_governance(hooks):
    policy = hooks.TargetGovernance(denied=["echo"])
    calls = []
    w = r.WorkerAgent("echo", lambda t: calls.append(t) or t)
    executor = r.AgentExecutor(r.RetryPolicy(3, "fixed", 1), governance=policy, role_address="D1-R1")
    with pytest.raises(RuntimeError) as info:
        executor.execute_single(w, "x")
    assert str(info.value) == ("execution failed: hook blocked execution: outbound llm_call to 'echo' blocked by "
                               "governance: target denied by the test policy")
    assert calls == []  # never repeated, never run
    # The worker's own refusal is an ordinary failure and is repeated.
    own = hooks.TargetGovernance(denied=["guarded"])
    guarded = r.WorkerAgent("guarded", lambda t: t, governance=own, role_address="D1-R1")
    with pytest.raises(RuntimeError, match="^execution failed: hook blocked execution: "):
        r.AgentExecutor(r.RetryPolicy(2, "fixed", 1)).execute_single(guarded, "x")
    assert own.targets == ["guarded"] * 3


def test_executor_shared_by_threads():
    executor = r.AgentExecutor(r.RetryPolicy(1, "fixed", 1))
    w = r.WorkerAgent("echo", lambda t: t)
    out = []
    threads = [threading.Thread(target=lambda n=n: out.extend(executor.execute_single(w, f"{n}-{i}")["response"]
                                                             for i in range(50))) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(out) == sorted(f"{n}-{i}" for n in range(8) for i in range(50))


def orchestrator(**agents):
    o = r.MultiAgentOrchestrator()
    for name, cb in agents.items():
        o.add_agent(name, cb)
    return o


def test_orchestrator_docstring_example():
    seen = {}

    def agent(name):
        def cb(text):
            seen[name] = text
            return f"{name} on {text}"
        return cb

    o = orchestrator(researcher=agent("researcher"), writer=agent("writer"))
    o.add_route("always", "researcher")
    o.add_route("always", "writer")
    o.add_dependency("writer", "researcher")
    out = o.orchestrate("quantum")
    assert list(out) == ["final_output", "total_iterations", "total_tokens", "duration_ms", "agent_results"]
    assert seen == {"researcher": "quantum", "writer": "researcher on quantum"}
    assert out["final_output"] == ("--- researcher ---\nresearcher on quantum\n\n--- writer ---\n"
                                   "writer on researcher on quantum")
    assert (out["total_iterations"], out["total_tokens"], out["duration_ms"]) == (2, 0, 0)
    assert list(out["agent_results"]) == ["researcher", "writer"]
    assert out["agent_results"]["writer"]["response"] == "writer on researcher on quantum"
    assert repr(o) == "MultiAgentOrchestrator(agents=2)"


def test_orchestrator_selection_failures():
    o = r.MultiAgentOrchestrator()
    o.add_route("always", "ghost")
    with pytest.raises(RuntimeError, match="^orchestration failed: configuration error: no agents registered in "
                                           "orchestrator$"):
        o.orchestrate("x")
    o.add_agent("solo", lambda t: t)
    with pytest.raises(RuntimeError, match="^orchestration failed: configuration error: no routes matched the input$"):
        o.orchestrate("x")
    o.add_route("always", "solo")
    o.add_route("always", "solo")  # two routes, one run
    out = o.orchestrate("alone")
    assert out["final_output"] == "alone" and out["total_iterations"] == 1


def test_cycles_fail_before_anything_runs():
    calls = []
    o = orchestrator(a=lambda t: calls.append("a") or "A", b=lambda t: calls.append("b") or "B",
                     c=lambda t: calls.append("c") or t)
    o.add_dependency("a", "b")
    o.add_dependency("b", "a")
    o.add_route("always", "a")
    o.add_route("always", "b")
    with pytest.raises(RuntimeError, match="^orchestration failed: configuration error: circular dependency detected "
                                           "in dependency graph$"):
        o.orchestrate("x")
    assert calls == []
    # With only one of the two selected there is no cycle: c depends on an unselected agent.
    o2 = orchestrator(a=lambda t: "A", b=lambda t: "B", c=lambda t: t)
    o2.add_dependency("a", "b")
    o2.add_dependency("b", "a")
    o2.add_dependency("c", "b")
    o2.add_route("always", "a")
    o2.add_route("always", "c")
    assert o2.orchestrate("input")["agent_results"]["c"]["response"] == "input"
    o3 = orchestrator(x=lambda t: t)
    o3.add_dependency("x", "x")
    o3.add_route("always", "x")
    with pytest.raises(RuntimeError, match="circular dependency"):
        o3.orchestrate("x")


def test_routes_predicates_and_dependency_inputs():
    o = orchestrator(a=lambda t: "A", b=lambda t: "B", c=lambda t: f"[{t}]")
    asked = []

    def raising(text):
        asked.append("raising")
        raise RuntimeError("predicate failed")

    o.add_custom_route(raising, "a")
    o.add_custom_route(lambda t: asked.append("one") or 1, "a")
    o.add_custom_route(lambda t: None, "a")
    o.add_custom_route("not callable", "a")
    o.add_custom_route(lambda t: asked.append("yes") or True, "b")
    o.add_route("always", "c")
    o.add_dependency("c", "b")
    o.add_dependency("c", "b")
    out = o.orchestrate("go")
    assert asked == ["raising", "one", "yes"]
    assert set(out["agent_results"]) == {"b", "c"}
    assert out["agent_results"]["c"]["response"] == "[B\n\nB]"


@pytest.mark.parametrize("condition, blocked", [
    ("contains:urgent", True), ("regex:^a", True), ("contains:", True), ("regex:", True),
    ("Always", False), ("contains", False), ("regex", False), ("", False),
])
def test_route_conditions(condition, blocked):
    o = r.MultiAgentOrchestrator()
    with pytest.raises(ValueError) as info:
        o.add_route(condition, "a")
    quoted = '"' + condition + '"'
    if blocked:
        assert str(info.value) == (
            f"routing condition {quoted} is BLOCKED: keyword and regex matching on agent input violate LLM-first "
            'routing. Use "always" for unconditional routing, or add_custom_route(predicate, target) with a '
            "caller-owned (typically LLM-backed) predicate.")
    else:
        assert str(info.value) == (f'unknown routing condition: {quoted}; only "always" is supported. For '
                                   "caller-owned predicate routing, use add_custom_route(predicate, target).")


def test_agents_replace_in_place_and_failures_are_reported():
    o = orchestrator(first=lambda t: "1", second=lambda t: "2")
    o.add_agent("first", lambda t: "one")
    assert (o.agent_count, o.agent_names) == (2, ["first", "second"])
    o.add_route("always", "first")
    assert o.orchestrate("x")["final_output"] == "one"
    o.add_agent("first", lambda t: 5)
    with pytest.raises(RuntimeError, match="^orchestration failed: tool execution error: callback must return str: "):
        o.orchestrate("x")
    with pytest.raises(TypeError):
        o.add_agent(5, str)
    with pytest.raises(OverflowError):
        o.set_concurrency_limit(-1)


def test_concurrency_limit_one_runs_a_level_one_at_a_time():
    active = []
    peak = []
    lock = threading.Lock()

    def agent(_t):
        with lock:
            active.append(1)
            peak.append(len(active))
        time.sleep(0.01)
        with lock:
            active.pop()
        return "x"

    o = r.MultiAgentOrchestrator()
    for i in range(4):
        o.add_agent(f"a{i}", agent)
        o.add_route("always", f"a{i}")
    o.set_concurrency_limit(0)
    out = o.orchestrate("go")
    assert out["total_iterations"] == 4 and max(peak) == 1
    o.set_concurrency_limit(2**64 - 1)
    assert o.orchestrate("go")["total_iterations"] == 4


def test_orchestrator_governance_and_borrows(hooks):
    policy = hooks.TargetGovernance(denied=["multi_agent_orchestrator"])
    calls = []
    o = r.MultiAgentOrchestrator(governance=policy, role_address="D1-R1")
    o.add_agent("a", lambda t: calls.append(t) or t)
    o.add_route("always", "a")
    with pytest.raises(RuntimeError) as info:
        o.orchestrate("x")
    assert str(info.value) == ("orchestration failed: hook blocked execution: outbound llm_call to "
                               "'multi_agent_orchestrator' blocked by governance: target denied by the test policy")
    assert calls == []

    entered, release = threading.Event(), threading.Event()
    free = r.MultiAgentOrchestrator()
    free.add_agent("slow", lambda t: (entered.set(), release.wait(30), t)[2])
    free.add_route("always", "slow")
    runner = threading.Thread(target=free.orchestrate, args=("x",))
    runner.start()
    assert entered.wait(30)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        free.add_agent("late", str)
    release.set()
    runner.join()
