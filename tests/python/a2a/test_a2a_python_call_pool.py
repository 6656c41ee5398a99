"""A2A Python handlers and authenticators run on the engine's pool for Python calls: when the
platform's stop cuts the requests that wait for them, they are abandoned like a timed-out tool
(logged, counted against the pool's bound, named in its refusal) and never hold the process's
shared blocking pool. The scenario runs in a fresh interpreter, since it leaves threads behind
on purpose."""
import json
import os
import subprocess
import sys
import textwrap

_SCRIPT = textwrap.dedent("""
    import json, logging, socket, sys, threading, time
    from rudivir import _rudivir as r

    mode = sys.argv[1]
    records = []

    class Collect(logging.Handler):
        def emit(self, record):
            records.append((record.levelname, record.getMessage()))

    logging.getLogger("rudivir_python").addHandler(Collect())
    logging.getLogger("rudivir_python").setLevel(logging.INFO)
    release = threading.Event()
    started = []
    guard = threading.Lock()

    def hang(*args):
        with guard:
            started.append(1)
        release.wait(60)
        return {"subject": "late", "scopes": []} if mode == "authenticator" else args[0]

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    base = f"http://127.0.0.1:{port}"
    app = r.Orlan(r.OrlanConfig(host="127.0.0.1", port=port, enable_mcp=False, graceful_shutdown_timeout_secs=1,
                                a2a_allow_absent_origin=True))
    if mode == "authenticator":
        service = r.A2AService("stuck", "never answers", base + "/a2a/rpc", lambda m, c: m, authenticator=hang,
                               policy="ALLOW_AUTHENTICATED")
    else:
        service = r.A2AService("stuck", "never answers", base + "/a2a/rpc", hang)
    app.set_a2a_service(service)
    serving = threading.Thread(target=app.start, daemon=True)
    serving.start()
    while app.bound_port() is None:
        time.sleep(0.01)

    client = r.A2AClient(base, allow_private_card_endpoints=True, allow_private_network_transport=True)
    def send(i):
        try:
            client.send_message(base + "/a2a/rpc",
                                {"messageId": f"m{i}", "role": "ROLE_USER", "parts": [{"text": "hi"}]})
        except Exception:
            pass
    senders = [threading.Thread(target=send, args=(i,), daemon=True) for i in range(64)]
    for s in senders: s.start()
    deadline = time.monotonic() + 30
    while len(started) < 64 and time.monotonic() < deadline:
        time.sleep(0.01)
    out = {"started": len(started)}
    # The stop cuts the 64 requests after its grace second: their Python calls are abandoned.
    app.shutdown()
    serving.join(30)

    # The shared blocking pool is not held up: a synchronous node under a node time-out runs there.
    plain = r.NodeRegistry()
    b = r.WorkflowBuilder()
    b.add_node("MathOperationsNode", "m", {"operation": "add", "a": 1, "b": 2})
    began = time.monotonic()
    try:
        out["shared_pool_result"] = r.Runtime(plain, r.RuntimeConfig(node_timeout=10)).execute(
            b.build(plain))["results"]["m"]
    except RuntimeError as error:
        out["shared_pool_result"] = str(error)
    out["shared_pool_took"] = time.monotonic() - began

    # The next Python call is refused, naming the abandoned calls.
    nodes = r.NodeRegistry()
    nodes.register_callback("Cb", lambda inputs: {}, [], [])
    wb = r.WorkflowBuilder()
    wb.add_node("Cb", "n")
    try:
        r.Runtime(nodes, r.RuntimeConfig()).execute(wb.build(nodes))
        out["refused"] = None
    except RuntimeError as error:
        out["refused"] = str(error)

    release.set()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if sum(1 for level, msg in records if msg.startswith("abandoned Python call returned: ")) == 64:
            break
        time.sleep(0.05)
    out["warnings"] = sorted({msg for level, msg in records if level == "WARNING"})
    out["returned"] = sorted({msg for level, msg in records if msg.startswith("abandoned Python call returned: ")})
    print(json.dumps(out))
""")


def _run(mode):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", _SCRIPT, mode], env=env, capture_output=True, text=True,
                          timeout=150)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_abandoned_a2a_python_calls_are_bounded_and_never_hold_the_shared_pool():
    for mode, name in (("handler", "A2A handler 'stuck'"), ("authenticator", "A2A authenticator 'stuck'")):
        out = _run(mode)
        assert out["started"] == 64, (mode, out)
        assert out["shared_pool_result"] == {"result": 3} and out["shared_pool_took"] < 5, (mode, out)
        assert out["refused"] == ("workflow execution failed: node 'n' failed -> node execution failed: Python call "
                                  f"pool exhausted: 64 calls abandoned at their time limits are still running: {name}")
        assert f"Python call abandoned at its time limit is still running: {name}" in out["warnings"], (mode, out)
        assert out["returned"] == [f"abandoned Python call returned: {name}"], (mode, out)


_EXIT = textwrap.dedent("""
    import socket, sys, threading, time
    from rudivir import _rudivir as r

    started = threading.Event()

    def spin(message, context):
        started.set()
        while True:  # back into the interpreter every few milliseconds, finalising or not
            time.sleep(0.002)

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    base = f"http://127.0.0.1:{port}"
    app = r.Orlan(r.OrlanConfig(host="127.0.0.1", port=port, enable_mcp=False, graceful_shutdown_timeout_secs=1,
                                a2a_allow_absent_origin=True))
    app.set_a2a_service(r.A2AService("spinner", "never answers", base + "/a2a/rpc", spin))
    serving = threading.Thread(target=app.start, daemon=True)
    serving.start()
    while app.bound_port() is None:
        time.sleep(0.01)
    client = r.A2AClient(base, allow_private_card_endpoints=True, allow_private_network_transport=True)
    threading.Thread(target=lambda: client.send_message(
        base + "/a2a/rpc", {"messageId": "m", "role": "ROLE_USER", "parts": [{"text": "hi"}]}), daemon=True).start()
    assert started.wait(30)
    app.shutdown()
    serving.join(30)
    sys.exit(3)
""")


def test_exit_under_an_abandoned_a2a_handler_keeps_the_scripts_status():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", _EXIT], env=env, capture_output=True, text=True, timeout=90)
    assert done.returncode == 3, done.stderr
    assert "Fatal Python error" not in done.stderr
    assert ("Python calls still running at interpreter exit are left to the end of the process: "
            "A2A handler 'spinner'") in done.stderr, done.stderr
