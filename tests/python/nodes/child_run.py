"""One node run in a fresh interpreter, so that a crash or a runaway allocation ends that
interpreter and not the test run: the address space is limited once the runtime is up, and
the run's time is measured there."""

import json
import os
import subprocess
import sys
import textwrap

GIB = 1 << 30

_CHILD = textwrap.dedent("""
    import json, resource, sys, time
    from rudivir._rudivir import NodeRegistry, Runtime, RuntimeConfig, WorkflowBuilder
    type_name, config, inputs, limit, node_timeout = json.loads(sys.stdin.read())
    registry = NodeRegistry()
    runtime = Runtime(registry, RuntimeConfig(node_timeout=node_timeout))
    b = WorkflowBuilder()
    b.add_node(type_name, "n", config)
    workflow = b.build(registry)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    start = time.monotonic()
    try:
        outcome = {"result": runtime.execute(workflow, inputs)["results"]["n"]}
    except RuntimeError as e:
        outcome = {"error": str(e)}
    outcome["seconds"] = time.monotonic() - start
    if node_timeout is not None:
        # A node the limit cancelled goes on until it notices; the CPU the process spends in
        # the next second tells whether it did.
        cpu = resource.getrusage(resource.RUSAGE_SELF)
        time.sleep(1)
        after = resource.getrusage(resource.RUSAGE_SELF)
        outcome["cpu_after"] = after.ru_utime + after.ru_stime - cpu.ru_utime - cpu.ru_stime
    print(json.dumps(outcome, default=repr))
""")

FAILED = "workflow execution failed: node 'n' failed -> "


def run_in_child(type_name, config, inputs, limit=GIB, timeout=60, node_timeout=None):
    """The node's result or error text and the seconds its run took. A signal, a failed
    exit (an uncaught exception or an allocation failure) or a hang fails the caller.
    `node_timeout` is the runtime's per-node limit in seconds, which cancels the node when
    it passes; the outcome's "cpu_after" is then the CPU seconds spent in the second after."""
    env = dict(os.environ, MALLOC_ARENA_MAX="2")
    proc = subprocess.run([sys.executable, "-c", _CHILD], input=json.dumps([type_name, config, inputs, limit, node_timeout]),
                          capture_output=True, text=True, timeout=timeout, env=env)
    assert proc.returncode == 0, f"child ended with {proc.returncode}: {proc.stderr[-2000:]}"
    outcome = json.loads(proc.stdout.splitlines()[-1])
    if "error" in outcome:
        text = outcome["error"]
        assert text.startswith(FAILED), text
        outcome["error"] = text[len(FAILED):]
    return outcome
