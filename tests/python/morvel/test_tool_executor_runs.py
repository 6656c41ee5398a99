"""Tool calls run by a ToolExecutor: handler failures by step, governance gating, order, child processes,
schemas and the output processing of tool results."""
import asyncio
import os
import subprocess
import threading
import time

import pytest

from rudivir import _rudivir as r


def executor_of(governance=None, role_address=None, **tools):
    registry = r.ToolRegistry()
    for name, handler in tools.items():
        registry.register(r.ToolDef(name, f"the {name} tool", handler))
    return r.ToolExecutor(registry, governance, role_address)


def call(tool, args=None, call_id=None):
    return r.ToolCallRequest(call_id or f"id-{tool}", tool, {} if args is None else args)


def test_schemas_of_a_tool_without_parameters():
    tool = r.ToolDef("ping", "Ping it", lambda a: a)
    assert tool.to_openai_schema() == {
        "function": {"description": "Ping it", "name": "ping",
                     "parameters": {"properties": {}, "required": [], "type": "object"}},
        "type": "function"}
    assert list(tool.to_openai_schema()) == ["function", "type"]
    assert tool.to_anthropic_schema() == {"description": "Ping it",
                                          "input_schema": {"properties": {}, "required": [], "type": "object"},
                                          "name": "ping"}
    twice = r.ToolDef("t", "d", None, [r.ToolParam("a", "int", required=True), r.ToolParam("a", "bool", "B", True)])
    params = twice.to_openai_schema()["function"]["parameters"]
    assert params["properties"] == {"a": {"description": "B", "type": "boolean"}} and params["required"] == ["a", "a"]


class Unconvertible:
    pass


async def async_handler(args):
    return "never awaited"


def raising(args):
    raise ValueError("boom")


@pytest.mark.parametrize("handler, content, is_error", [
    (raising, "tool execution error: Python callback raised: boom", True),
    (lambda a: Unconvertible(), "tool execution error: output conversion: ", True),
    (async_handler, "tool execution error: output conversion: handler returned a coroutine; async tool handlers are "
                    "not supported", True),
    (lambda a: {"n": 1, "t": (1, 2)}, {"n": 1, "t": [1, 2]}, False),
])
def test_handler_outcomes(handler, content, is_error):
    for run in ("execute", "execute_parallel"):
        [result] = getattr(executor_of(tool=handler), run)([call("tool")])
        assert (result.call_id, result.tool_name, result.is_error) == ("id-tool", "tool", is_error)
        if isinstance(content, str) and content.endswith(": "):
            assert result.content.startswith(content)
        else:
            assert result.content == content


def test_async_handlers_leave_no_unawaited_coroutine():
    import warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        executor_of(tool=async_handler).execute([call("tool")])
        import gc
        gc.collect()
    assert not [w for w in caught if "never awaited" in str(w.message)]


def test_arguments_reach_the_handler_as_a_dict():
    seen = []
    ex = executor_of(tool=lambda a: seen.append(a) or "ok")
    ex.execute([r.ToolCallRequest("1", "tool", "plain text"), r.ToolCallRequest("2", "tool", {"b": 1, "a": [2]}),
                r.ToolCallRequest("3", "tool", None)])
    assert seen == [{"input": "plain text"}, {"a": [2], "b": 1}, {"input": None}]
    assert list(seen[1]) == ["a", "b"]


def test_unknown_tools_and_empty_lists():
    ex = executor_of(known=lambda a: "ran")
    assert ex.execute([]) == [] and ex.execute_parallel([]) == []
    results = ex.execute([call("missing"), call("known")])
    assert [(x.is_error, x.content) for x in results] == [(True, "tool not found: missing"), (False, "ran")]
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        ex.execute("calls")


def test_parallel_results_keep_request_order():
    def sleeper(delay):
        def handler(args):
            time.sleep(delay)
            return delay
        return handler

    ex = executor_of(slow=sleeper(0.2), mid=sleeper(0.1), fast=sleeper(0.0))
    results = ex.execute_parallel([call("slow"), call("mid"), call("fast")])
    assert [x.content for x in results] == [0.2, 0.1, 0.0]


def test_the_second_of_three_denied(hooks):
    policy = hooks.TargetGovernance(denied=["b"])
    ran = []
    tools = {name: (lambda a, n=name: ran.append(n) or n) for name in "abc"}
    ex = executor_of(policy, "D1-R1", **tools)
    assert repr(ex) == "ToolExecutor(governed=True)"
    for run in (ex.execute, ex.execute_parallel):
        del ran[:]
        results = run([call("a"), call("b"), call("c")])
        assert [(x.call_id, x.tool_name, x.is_error) for x in results] == [
            ("id-a", "a", False), ("id-b", "b", True), ("id-c", "c", False)]
        assert results[1].content == ("hook blocked execution: outbound tool_call to 'b' blocked by governance: "
                                      "target denied by the test policy")
        assert sorted(ran) == ["a", "c"]
    assert policy.targets[-3:] == ["a", "b", "c"]  # gated one by one, in request order
    assert ex.execute([]) == [] and policy.targets[-3:] == ["a", "b", "c"]


def child(seconds):
    def handler(args):
        out = subprocess.run(["sh", "-c", f"sleep {seconds}; echo done"], capture_output=True, text=True, check=True)
        return out.stdout.strip()
    return handler


def test_child_processes_overlap_only_in_parallel():
    ex = executor_of(child=child(0.2))
    calls = [call("child", call_id=str(i)) for i in range(8)]
    started = time.monotonic()
    results = ex.execute_parallel(calls)
    parallel = time.monotonic() - started
    assert [x.content for x in results] == ["done"] * 8 and [x.call_id for x in results] == [str(i) for i in range(8)]
    assert parallel < 1.0
    started = time.monotonic()
    assert [x.content for x in ex.execute(calls[:4])] == ["done"] * 4
    assert time.monotonic() - started >= 0.8


def test_a_child_inherits_no_engine_descriptor():
    def listing(args):
        out = subprocess.run(["sh", "-c", 'for f in /proc/self/fd/*; do echo "${f##*/} $(readlink "$f")"; done'],
                             capture_output=True, text=True, close_fds=False, check=True)
        return out.stdout

    # Descriptors this process was started with are the parent's business, not the engine's.
    def inheritable(fd):
        try:
            return os.get_inheritable(int(fd))
        except OSError:
            return False  # the listing's own descriptor, closed by now

    started_with = {fd for fd in os.listdir("/proc/self/fd") if inheritable(fd)}
    # Engine threads, loops and timers exist once a parallel run has happened.
    ex = executor_of(listing=listing, child=child(0))
    ex.execute_parallel([call("child"), call("child")])
    for run in (ex.execute, ex.execute_parallel):
        [result] = run([call("listing")])
        inherited = [line for line in result.content.splitlines()
                     if int(line.split()[0]) > 2 and len(line.split()) > 1 and line.split()[0] not in started_with]
        # Only the directory the shell's glob had open (gone by the time it is read) may remain.
        assert all("/proc/" in line for line in inherited), inherited
        assert not any(kind in line for line in inherited for kind in ("eventpoll", "eventfd", "socket:", "timerfd"))


@pytest.mark.parametrize("limit, raw, expected", [
    (100, "a" * 150, "a" * 20 + "\n\n[truncated: showing 20 of 150 characters]"),
    (50, "b" * 60, "\n\n[truncated: showing 0 of 60 characters]"),
    (100, "a" * 19 + "é" + "c" * 130, "a" * 19 + "\n\n[truncated: showing 19 of 151 characters]"),
    (100, "x" * 100, "x" * 100),
])
def test_truncation(limit, raw, expected):
    assert r.ToolOutputConfig(limit, wrap_delimiters=False).process("t", "c", raw) == expected


def test_wrapping_escapes_the_attributes_and_neutralises_the_closing_tag():
    out = r.ToolOutputConfig().process('say "hi" & <go>', 'id"1', 'body with "quotes" <b> </tool_output> tail')
    assert out.startswith('<tool_output source="say &quot;hi&quot; &amp; &lt;go&gt;" tool_call_id="id&quot;1">\n')
    assert out.endswith("\n</tool_output>")
    body = out[out.index("\n") + 1:-len("\n</tool_output>")]
    assert "</tool_output" not in body and '"quotes" <b>' in body and "tail" in body
    assert out.count("</tool_output") == 1


def test_handlers_called_from_threads_at_once():
    ex = executor_of(echo=lambda a: a["n"])
    results = []

    def body(n):
        results.extend(x.content for x in ex.execute_parallel([call("echo", {"n": n * 100 + i}) for i in range(20)]))

    threads = [threading.Thread(target=body, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == sorted(n * 100 + i for n in range(8) for i in range(20))
