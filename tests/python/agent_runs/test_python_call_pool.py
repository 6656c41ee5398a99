"""Python tools and callback nodes abandoned at their time limits: they run on a pool of their own,
which refuses new calls once too many of them are still running, and never holds up the process's
shared blocking pool; at interpreter exit they are left without crashing the process. Each scenario
runs in a fresh interpreter, since it leaves threads behind on purpose."""
import json
import os
import subprocess
import sys
import textwrap

from agent_runs_helpers import needs_agent

pytestmark = needs_agent

_COMMON = textwrap.dedent("""
    import json, logging, sys, threading, time
    from rudivir import _rudivir as r

    records = []

    class Collect(logging.Handler):
        def emit(self, record):
            records.append((record.levelname, record.getMessage(), getattr(record, "call", None)))

    logging.getLogger("rudivir_python").addHandler(Collect())
    logging.getLogger("rudivir_python").setLevel(logging.INFO)
    release = threading.Event()

    def hang(arguments):
        release.wait(60)
        return "late"

    def runner(tool_name, handler, limit=1):
        registry = r.ToolRegistry()
        registry.register(r.ToolDef(tool_name, "waits", handler))
        client = r.LlmClient.mock_script([[r.ToolCallRequest("c1", tool_name, {})], "answered"])
        agent = r.Agent(r.AgentConfig(model="mock"), llm_client=client, tools=registry)
        return r.TaodRunner(agent, r.TaodConfig("mock", timeout_secs=limit))

    def tool_results(runner):
        events = [e.to_dict() for e in runner.run_stream("g")]
        return [e["result"] for e in events if e["type"] == "tool_call_done"], events[-1]

    def callback_workflow(name, callback, **config):
        nodes = r.NodeRegistry()
        nodes.register_callback(name, callback, [], [])
        b = r.WorkflowBuilder()
        b.add_node(name, "n")
        return r.Runtime(nodes, r.RuntimeConfig(**config)), b.build(nodes)
""")

_EXHAUST = _COMMON + textwrap.dedent("""
    out = {}
    def blocked_run(i):
        try:
            runner("slow", hang).run("g")
        except RuntimeError as error:
            return str(error)
    threads = [threading.Thread(target=blocked_run, args=(i,)) for i in range(64)]
    began = time.monotonic()
    for t in threads: t.start()
    for t in threads: t.join(30)
    out["abandoning_took"] = time.monotonic() - began

    # A 65th tool is refused at once, naming the calls that hold the pool.
    out["refused_tool"], out["refused_end"] = tool_results(runner("quick", lambda a: "ran"))
    # So is a callback node.
    rt, wf = callback_workflow("Cb", lambda inputs: {})
    try:
        rt.execute(wf)
    except RuntimeError as error:
        out["refused_node"] = str(error)
    # The shared blocking pool is not held up: a synchronous node under a node time-out runs there.
    plain = r.NodeRegistry()
    b = r.WorkflowBuilder()
    b.add_node("MathOperationsNode", "m", {"operation": "add", "a": 1, "b": 2})
    started = time.monotonic()
    out["shared_pool_result"] = r.Runtime(plain, r.RuntimeConfig(node_timeout=20)).execute(b.build(plain))["results"]["m"]
    out["shared_pool_took"] = time.monotonic() - started

    # Once the abandoned calls return, the pool takes calls again.
    release.set()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        results, _ = tool_results(runner("quick", lambda a: "ran"))
        if results == ["ran"]:
            break
        time.sleep(0.1)
    out["after_release"] = results
    out["warnings"] = sorted({(level, msg, call) for level, msg, call in records if level == "WARNING"})

    # The pool takes calls again once the first of them has returned; the others return (and
    # their records are forwarded) on their own threads, in their own time.
    def returned():
        return sum(1 for level, msg, call in records if msg == "abandoned Python call returned: slow")

    while returned() < 64 and time.monotonic() < deadline:
        time.sleep(0.05)
    out["returned"] = returned()
    print(json.dumps(out))
""")


def _run(script, timeout):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=timeout)


def test_abandoned_calls_are_bounded_and_never_hold_the_shared_pool():
    done = _run(_EXHAUST, 120)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert out["abandoning_took"] < 20, out
    exhausted = ("Python call pool exhausted: 64 calls abandoned at their time limits are still running: slow")
    [refused] = out["refused_tool"]
    assert refused == f"tool execution error: quick: tool execution error: {exhausted}"
    assert out["refused_end"]["type"] == "done" and out["refused_end"]["final_response"] == "answered"
    assert out["refused_node"] == f"workflow execution failed: node 'n' failed -> node execution failed: {exhausted}"
    assert out["shared_pool_result"] == {"result": 3} and out["shared_pool_took"] < 5, out
    assert out["after_release"] == ["ran"]
    assert out["warnings"] == [["WARNING", "Python call abandoned at its time limit is still running: slow", "slow"]]
    assert out["returned"] == 64


_EXIT = _COMMON + textwrap.dedent("""
    logging.getLogger("rudivir_python").handlers.clear()  # the exit warning goes to standard error

    def spin(arguments):
        # Back into the interpreter every few milliseconds, finalising or not.
        while not release.is_set():
            time.sleep(0.002)
        return "late"

    try:
        runner("slow_tool", spin).run("g")
    except RuntimeError as error:
        assert "timed out" in str(error), error

    def patient(inputs):
        spin({})
        return {}

    rt, wf = callback_workflow("Patient", patient)
    try:
        rt.execute_with_opts(wf, None, r.ExecuteOpts(time_limit=0.05))
    except RuntimeError as error:
        assert "timed out" in str(error), error
    sys.exit(3)
""")


def test_exit_under_running_python_calls_keeps_the_scripts_status():
    """Both calls outlive the exit wait: the process ends with the script's own status, a warning
    names them, and the interpreter's teardown never unwinds their threads (no abort, no crash)."""
    for _ in range(3):
        done = _run(_EXIT, 60)
        assert done.returncode == 3, done.stderr
        assert "Fatal Python error" not in done.stderr
        assert ("Python calls still running at interpreter exit are left to the end of the process: "
                "slow_tool, node 'n'") in done.stderr, done.stderr
