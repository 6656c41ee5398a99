"""Runtime: execute, execute_async, time limits, run errors, Python nodes, nesting, leaks."""

import asyncio
import gc
import os
import resource
import threading
import time
import uuid
import warnings

import pytest

import rudivir
from rudivir._rudivir import (ExecuteOpts, GateUndetermined, NodeRegistry, Runtime, RuntimeConfig,
                              SoftTimeLimitExceeded, WorkflowBuilder)


@pytest.fixture(scope="module")
def registry():
    return NodeRegistry()


@pytest.fixture(scope="module")
def runtime(registry):
    return Runtime(registry)


def chain_workflow(registry, n=2):
    b = WorkflowBuilder()
    for i in range(n):
        b.add_node("NoOpNode", f"n{i}")
    for i in range(n - 1):
        b.connect(f"n{i}", "out", f"n{i + 1}", "in")
    return b.build(registry)


def python_runtime(**nodes):
    reg = NodeRegistry()
    for name, (fn, inputs, outputs) in nodes.items():
        reg.register_callback(name, fn, inputs, outputs)
    return reg


def single(reg, type_name, node_id="p", config=None):
    b = WorkflowBuilder()
    b.add_node(type_name, node_id, config)
    return b.build(reg)


def test_execute_result_shape(registry, runtime):
    wf = chain_workflow(registry)
    for out in (runtime.execute(wf), runtime.execute(wf, None), runtime.execute(wf, inputs={"x": 1})):
        assert list(out) == ["results", "run_id", "metadata"]
        assert list(out["metadata"]) == ["total_duration_ms", "nodes_executed", "levels_executed",
                                         "node_durations_ms"]
        assert out["metadata"]["nodes_executed"] == 2 and out["metadata"]["levels_executed"] == 2
        assert set(out["results"]) == {"n0", "n1"}
    assert runtime.execute(wf, {"x": 1})["results"]["n0"] == {"x": 1}
    assert repr(runtime) == f"Runtime(debug=false, max_concurrent={RuntimeConfig().max_concurrent_nodes})"


def test_results_of_workflows_sharing_ids(registry, runtime):
    # Runs one after another whose ids overlap, are a subset of the last ones, or are new: each
    # result holds exactly its own nodes in id order (UTF-8 byte order is code point order).
    id_sets = [["b", "a", "c"], ["c", "d", "b"], ["a"], ["b", "a", "c"], ["\u00e9", "a", "zz", "c"],
               [f"n{i}" for i in range(300)], ["n299", "n5", "n150"], ["n1500", "n2", "n29"]]
    for ids in id_sets * 2:
        b = WorkflowBuilder()
        for node_id in ids:
            b.add_node("NoOpNode", node_id, {"tag": node_id})
        out = runtime.execute(b.build(registry))
        assert list(out["results"]) == sorted(ids)
        assert list(out["metadata"]["node_durations_ms"]) == sorted(ids)
        assert out["results"] == {node_id: {"tag": node_id} for node_id in ids}


@pytest.mark.parametrize("call, exc, message, note", [
    (lambda rt, wf: rt.execute(wf, [1]), TypeError, "'list' object is not an instance of 'dict'", "inputs"),
    (lambda rt, wf: rt.execute(wf, inputs=[1]), TypeError, "'list' object is not an instance of 'dict'", "inputs"),
    (lambda rt, wf: rt.execute("wf"), TypeError, "'str' object is not an instance of 'Workflow'", "workflow"),
    (lambda rt, wf: rt.execute(workflow="wf"), TypeError, "'str' object is not an instance of 'Workflow'",
     "workflow"),
    (lambda rt, wf: rt.execute_with_opts(wf, None, 5), TypeError, "'int' object is not an instance of 'ExecuteOpts'",
     "opts"),
    (lambda rt, wf: rt.execute(wf, {1: 2}), TypeError, "dict keys must be strings", None),
    (lambda rt, wf: rt.execute_async(wf, {1: 2}), TypeError, "dict keys must be strings", None),
    (lambda rt, wf: Runtime(rt), TypeError, "'Runtime' object is not an instance of 'NodeRegistry'", "registry"),
    (lambda rt, wf: Runtime(NodeRegistry(), 1), TypeError, "'int' object is not an instance of 'RuntimeConfig'",
     "config"),
])
def test_argument_errors(registry, runtime, call, exc, message, note):
    with pytest.raises(exc) as info:
        call(runtime, chain_workflow(registry))
    assert str(info.value) == message
    if note:
        assert info.value.__notes__ == [f"while processing '{note}'"]


def test_execute_async_from_asyncio(registry, runtime):
    wf = chain_workflow(registry, 3)

    async def main():
        awaitables = [runtime.execute_async(wf, {"i": i}) for i in range(5)]
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0)

        t = asyncio.ensure_future(ticker())
        results = await asyncio.gather(*awaitables)
        t.cancel()
        return results

    results = asyncio.run(main())
    assert [r["results"]["n0"] for r in results] == [{"i": i} for i in range(5)]
    assert len({r["run_id"] for r in results}) == 5
    assert list(results[0]) == ["results", "run_id", "metadata"]


def test_execute_async_raises_run_errors(registry):
    reg = python_runtime(Fail=(lambda inputs: 1 / 0, [], []))
    rt = Runtime(reg)
    with pytest.raises(RuntimeError, match=r"^workflow execution failed: node 'p' failed -> "):
        asyncio.run(rt.execute_async(single(reg, "Fail")))
    coro = rt.execute_async(single(reg, "Fail"))
    coro.close()  # never awaited: nothing runs, nothing leaks


def test_execute_async_worker_runs_once_and_outlives_its_objects(registry):
    wf = chain_workflow(registry, 2)
    rt = Runtime(registry)
    expected = rt.execute(wf, {"i": 1})
    coro = rt.execute_async(wf, {"i": 1})
    worker = coro.cr_frame.f_locals["func"]  # the callable that asyncio.to_thread runs
    del rt, wf
    gc.collect()
    result = asyncio.run(coro)  # the run's shares keep the engine and the workflow alive
    assert result.keys() == expected.keys() and result["run_id"] != expected["run_id"]
    with pytest.raises(RuntimeError, match="^execute_async coroutine was awaited more than once$"):
        worker()


def test_concurrent_threads_get_own_runs(registry, runtime):
    wf = chain_workflow(registry, 4)
    ids, errors = [], []

    def worker():
        try:
            for _ in range(20):
                ids.append(runtime.execute(wf)["run_id"])
        except Exception as exc:  # noqa: BLE001
            errors.append(exc)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and len(set(ids)) == 80


def test_run_ids_stay_v4_and_unique_in_forked_children(registry, runtime):
    wf = chain_workflow(registry, 1)
    parent_before = [runtime.execute(wf)["run_id"] for _ in range(3)]  # drawn before the fork
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: its run ids go to the parent, one a line
        code = 1
        try:
            os.close(read_end)
            ids = [runtime.execute(wf)["run_id"] for _ in range(20)]
            os.write(write_end, "\n".join(ids).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(write_end)
    parent_after = [runtime.execute(wf)["run_id"] for _ in range(20)]
    with os.fdopen(read_end) as pipe:
        child = pipe.read().split("\n")
    assert os.waitpid(pid, 0)[1] == 0
    every = parent_before + parent_after + child
    assert len(child) == 20 and len(set(every)) == len(every)
    assert all(uuid.UUID(run_id).version == 4 and str(uuid.UUID(run_id)) == run_id for run_id in every)


# -- Python-implemented nodes --------------------------------------------------------------

def test_callback_arity_and_outputs():
    seen = {}

    def one(inputs):
        return {"n": 1, "undeclared": True}

    def two(inputs, ctx=None):
        seen["ctx"] = (ctx.run_id, ctx.node_id)
        return {"n": 2}

    def kw_only(inputs, *, ctx=None):
        return {"n": 3 if ctx is None else -1}

    def var(*args):
        return {"n": len(args)}

    reg = python_runtime(One=(one, [], ["n"]), Two=(two, [], ["n"]), Kw=(kw_only, [], []), Var=(var, [], []),
                         Builtin=(dict, [], []))
    rt = Runtime(reg)
    assert rt.execute(single(reg, "One"))["results"]["p"] == {"n": 1, "undeclared": True}
    out = rt.execute(single(reg, "Two"))
    assert out["results"]["p"] == {"n": 2} and seen["ctx"] == (out["run_id"], "p")
    assert rt.execute(single(reg, "Kw"))["results"]["p"] == {"n": 3}
    assert rt.execute(single(reg, "Var"))["results"]["p"] == {"n": 1}
    assert rt.execute(single(reg, "Builtin"))["results"]["p"] == {}


@pytest.mark.parametrize("fn, message", [
    (lambda inputs: None, "node execution failed: Python callback must return a dict, got NoneType"),
    (lambda inputs: (_ for _ in ()).throw(ValueError("bad")), "node execution failed: Python callback raised: bad"),
    (lambda inputs: {1: 2},
     "node execution failed: failed to convert Python result to ValueMap: TypeError: dict keys must be strings"),
    (lambda inputs: {"o": object()},
     "node execution failed: failed to convert Python result to ValueMap: TypeError: cannot convert Python type "
     "'object' to Rudivir Value"),
])
def test_callback_failures(fn, message):
    reg = python_runtime(Bad=(fn, [], []))
    with pytest.raises(RuntimeError) as info:
        Runtime(reg).execute(single(reg, "Bad"))
    assert str(info.value) == f"workflow execution failed: node 'p' failed -> {message}"
    assert type(info.value) is RuntimeError


def test_async_callback_is_refused_and_its_coroutine_closed():
    ran = []

    async def double(inputs, ctx):
        ran.append(ctx.node_id)
        return {"y": inputs["x"] * 2}

    reg = python_runtime(Double=(double, ["x"], ["y"]))
    rt = Runtime(reg)
    wf = single(reg, "Double")
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        for run in (lambda: rt.execute(wf, {"x": 3}), lambda: asyncio.run(rt.execute_async(wf, {"x": 3}))):
            with pytest.raises(RuntimeError) as info:
                run()
            assert str(info.value) == ("workflow execution failed: node 'p' failed -> node execution failed: "
                                       "Python callback must return a dict, got coroutine")
            gc.collect()
    assert ran == []


def test_registration_rules(registry):
    reg = NodeRegistry()
    reg.register_callback("Mine", lambda i: {"v": 1}, [], [])
    with pytest.raises(ValueError) as info:
        reg.register_callback("Mine", lambda i: {"v": 2}, [], [])
    assert str(info.value) == (
        "cannot register callback: node type 'Mine' is already registered. The registry is first-wins, so the "
        "existing factory for 'Mine' is kept and this callback was NOT installed. Choose a name that is not in "
        "`NodeRegistry().list_types()`.")
    with pytest.raises(ValueError):
        reg.register_callback("NoOpNode", lambda i: {}, [], [])
    with pytest.raises(TypeError, match=r"^'int' object is not an instance of 'str'$"):
        reg.register_callback("X", lambda i: {}, ["a", 1], [])
    with pytest.raises(TypeError) as info:
        reg.register_callback("X", lambda i: {}, ("a",), [])
    assert info.value.__notes__ == ["while processing 'inputs'"]
    rt = Runtime(reg)
    assert rt.execute(single(reg, "Mine"))["results"]["p"] == {"v": 1}
    with pytest.raises(RuntimeError, match=r"^cannot register callback: registry is already shared with a Runtime\. "):
        reg.register_callback("Late", lambda i: {}, [], [])
    assert not reg.has_type("Late")


def spin(inputs, ctx):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        ctx.check_cancellation()
        time.sleep(0.002)
    return {}


def test_soft_time_limit_raises_typed_exception():
    reg = python_runtime(Spin=(spin, [], []))
    rt = Runtime(reg)
    with pytest.raises(SoftTimeLimitExceeded) as info:
        rt.execute_with_opts(single(reg, "Spin", "s"), None, ExecuteOpts(soft_time_limit=0.05))
    assert str(info.value) == "workflow soft time-limit exceeded in node 's'"
    assert not isinstance(info.value, RuntimeError)


@pytest.mark.parametrize("config, opts, message", [
    (None, ExecuteOpts(time_limit=0.05), "workflow execution failed: workflow execution timed out after 50ms"),
    # The node's own time-out drops its wait; the callback is told through its context.
    (RuntimeConfig(node_timeout=0.05), None,
     "workflow execution failed: node 'p' failed -> node execution timed out after 50ms"),
])
def test_a_time_limit_cancels_the_running_callback(config, opts, message):
    cancelled = threading.Event()
    seen = []

    def forever(inputs, ctx):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                ctx.check_cancellation()
            except RuntimeError as error:
                seen.append(str(error))
                cancelled.set()
                raise
            time.sleep(0.002)
        return {}

    reg = python_runtime(Forever=(forever, [], []))
    rt = Runtime(reg, config)
    start = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        rt.execute_with_opts(single(reg, "Forever"), None, opts)
    assert str(info.value) == message
    assert time.monotonic() - start < 30
    assert cancelled.wait(30)
    assert seen == ["node execution was cancelled"]


def test_zero_soft_limit_is_no_limit_and_none_opts(registry):
    reg = python_runtime(Quick=(lambda i, ctx: (ctx.check_cancellation(), {"ok": True})[1], [], []))
    rt = Runtime(reg)
    assert rt.execute_with_opts(single(reg, "Quick"), None, ExecuteOpts(0.0))["results"]["p"] == {"ok": True}
    assert rt.execute_with_opts(single(reg, "Quick"))["results"]["p"] == {"ok": True}


def test_gate_undetermined_attributes(registry):
    b = WorkflowBuilder()
    b.add_node("NoOpNode", "a")
    b.add_node("NoOpNode", "b")
    b.connect_when("a", "out", "b", "in", {"input": "missing", "equals": 1})
    wf = b.build(registry)
    rt = Runtime(registry)
    try:
        out = rt.execute(wf)
    except GateUndetermined as exc:
        assert isinstance(exc, RuntimeError)
        assert exc.kind in ("input_absent", "malformed_predicate")
        assert exc.node_id.startswith("__gate__a__out__b__in")
        assert str(exc).endswith("This is NOT the same as the gate saying no -- the predicate had no verdict to give.")
    else:
        assert "skipped" in out or "b" in out["results"]


def test_nested_runs_from_python_nodes_do_not_starve_the_pool():
    depth_seen = []
    holder = {}

    def recurse(inputs):
        depth = inputs["depth"]
        depth_seen.append(depth)
        if depth == 0:
            return {"depth": 0}
        out = holder["rt"].execute(holder["wf"], {"depth": depth - 1})
        return {"depth": out["results"]["p"]["depth"] + 1}

    reg = python_runtime(Recurse=(recurse, ["depth"], ["depth"]))
    holder["rt"] = Runtime(reg, RuntimeConfig(max_concurrent_nodes=256))
    holder["wf"] = single(reg, "Recurse")
    depth = (os.cpu_count() or 4) * 2 + 2
    try:
        assert holder["rt"].execute(holder["wf"], {"depth": depth})["results"]["p"] == {"depth": depth}
    finally:
        holder.clear()  # breaks the callable -> runtime cycle
    assert sorted(depth_seen) == list(range(depth + 1))


def test_dropping_a_runtime_from_a_python_node():
    holder = {}
    reg_inner = NodeRegistry()
    holder["inner"] = Runtime(reg_inner)
    holder["inner"].execute(chain_workflow(reg_inner))

    def drop(inputs):
        holder.pop("inner", None)  # last reference released on an engine thread
        return {}

    reg = python_runtime(Drop=(drop, [], []))
    Runtime(reg).execute(single(reg, "Drop"))
    assert "inner" not in holder

    def engine_threads():
        return [t.name for t in threading.enumerate() if t.name.startswith("rudivir-orlan")]

    # The runtime's threads end once it is dropped; a loaded machine may take a while to run them out.
    deadline = time.monotonic() + 30.0
    while engine_threads() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not engine_threads()


@pytest.mark.parametrize("cycles", [int(os.environ.get("RUDIVIR_LEAK_CYCLES", "3000"))])
def test_build_and_run_cycles_keep_memory_flat(cycles):
    reg = NodeRegistry()
    reg.register_callback("Py", lambda i: {"v": [1, 2, {"k": "x" * 32}]}, [], [])
    rt = Runtime(reg)

    def cycle(i):
        b = WorkflowBuilder()
        b.add_node("NoOpNode", "a")
        b.add_node("Py", "b")
        b.connect("a", "out", "b", "in")
        out = rt.execute(b.build(reg), {"payload": {"i": i, "s": "y" * 64}})
        assert out["results"]["b"]["v"][2]["k"] == "x" * 32

    for i in range(cycles // 3):
        cycle(i)
    gc.collect()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for i in range(cycles):
        cycle(i)
    gc.collect()
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    assert after - before < 20 * 1024, f"max RSS grew by {after - before} KiB over {cycles} cycles"


def resident_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def test_hundred_thousand_build_and_run_cycles_keep_resident_memory_within_a_mebibyte():
    # Engine-only nodes, so what is measured is the build, the run and both conversions.
    reg = NodeRegistry()
    rt = Runtime(reg)

    def cycle(i):
        b = WorkflowBuilder()
        b.add_node("NoOpNode", "a", {"tag": "t" * 40})
        b.add_node("NoOpNode", "b")
        b.connect("a", "payload", "b", "data")
        out = rt.execute(b.build(reg), {"payload": {"i": i, "s": "y" * 64}})
        assert out["results"]["b"]["data"]["i"] == i

    for i in range(10_000):
        cycle(i)
    gc.collect()
    before = resident_kib()
    for i in range(100_000):
        cycle(i)
    gc.collect()
    grown = resident_kib() - before
    assert grown < 1024, f"resident memory grew by {grown} KiB over 100,000 cycles"


def test_module_exports():
    for name in ("Runtime", "RuntimeConfig", "ExecuteOpts", "ExecutionContext"):
        assert name in rudivir.__all__
    assert rudivir.ExecutionContext.__module__ == "rudivir"
    assert rudivir.ExecuteOpts.__module__ == "rudivir"
    with pytest.raises(TypeError):
        rudivir.ExecutionContext()
