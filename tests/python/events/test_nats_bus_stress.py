"""Many NatsEventBus constructions and releases at once, from threads of several processes
squeezed onto few processors, each step bounded (the services script's nats-server)."""

import json
import os
import socket
import subprocess
import sys
import textwrap
import time
import uuid

import pytest

URL = os.environ.get("RUDIVIR_TEST_NATS_URL")
if URL is None and os.environ.get("CI") == "true":
    pytest.fail("RUDIVIR_TEST_NATS_URL is not set under CI=true", pytrace=False)
pytestmark = pytest.mark.skipif(URL is None, reason="RUDIVIR_TEST_NATS_URL is not set")

PROCESSES = 4
THREADS = 8
ROUNDS = 40
# Far above what one step takes on a loaded machine (a construction gives up after its
# connect_timeout_secs, 5 s), and what a whole process may take.
STEP_BOUND = 20.0
CHILD_BOUND = 120.0

# One process: THREADS threads, each building ROUNDS buses. A bus subscribes and publishes,
# so subscription tasks are in flight when it goes; it is then released without a shutdown
# or after a short one, and the next construction starts at once. A step (construction or
# any call after it) that outlives its bound prints every thread's stack and ends the
# process with 3.
CHILD = """
import faulthandler, logging, os, sys, threading, time, uuid
faulthandler.enable()
from rudivir._rudivir import DomainEvent, NatsEventBus

url, stream, prefix = sys.argv[1], sys.argv[2], sys.argv[3]
threads, rounds, bound = int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])
# Every plain subscribe warns; the stacks of a stuck step are what matters here.
logging.getLogger("rudivir_events_nats").setLevel(logging.ERROR)
started = {}
lock = threading.Lock()
failures = []

def step(n, what, call):
    with lock:
        started[n] = (what, time.monotonic())
    try:
        return call()
    finally:
        with lock:
            started.pop(n, None)

def worker(n):
    for i in range(rounds):
        try:
            bus = step(n, "construction", lambda: NatsEventBus(url, stream=stream, allow_plaintext=True, connect_timeout_secs=5.0))
        except RuntimeError as e:
            with lock:
                failures.append(f"construction failed: {e}")
            return
        topic = f"{prefix}.{uuid.uuid4().hex}"
        step(n, "subscribe", lambda: bus.subscribe(topic, lambda event: time.sleep(0.001)))
        for _ in range(2):
            step(n, "publish", lambda: bus.publish(DomainEvent("e", topic, "stress")))
        if i % 3 == 1:
            step(n, "shutdown", lambda: bus.shutdown(timeout_secs=0.0))
        # The last reference goes inside the step: releasing drains and drops the runtime.
        held = [bus]
        del bus
        step(n, "release", held.clear)

pool = [threading.Thread(target=worker, args=(n,), daemon=True) for n in range(threads)]
for t in pool:
    t.start()
while any(t.is_alive() for t in pool):
    time.sleep(0.05)
    now = time.monotonic()
    with lock:
        late = [(what, now - at) for what, at in started.values() if now - at > bound]
    if late:
        what, spent = max(late, key=lambda item: item[1])
        sys.stderr.write(f"a {what} has not returned for {spent:.1f} s\\n")
        faulthandler.dump_traceback(all_threads=True)
        sys.stderr.flush()
        os._exit(3)
if failures:
    sys.stderr.write("\\n".join(failures) + "\\n")
    sys.stderr.flush()
    os._exit(1)
# Leave without the interpreter's finalisation: deliveries still running then are not what
# this test is about.
sys.stderr.flush()
os._exit(0)
"""


def jetstream_request(subject, body=None):
    """One JetStream API request over a plain client connection; the decoded reply."""
    host, port = URL.split("://", 1)[-1].rsplit(":", 1)
    payload = b"" if body is None else json.dumps(body).encode()
    inbox = f"_INBOX.{uuid.uuid4().hex}"
    with socket.create_connection((host, int(port)), timeout=10.0) as conn:
        reader = conn.makefile("rb")
        reader.readline()  # the server's INFO
        conn.sendall(b'CONNECT {"verbose":false,"pedantic":false}\r\n'
                     + f"SUB {inbox} 1\r\nPUB {subject} {inbox} {len(payload)}\r\n".encode()
                     + payload + b"\r\n")
        while True:
            line = reader.readline()
            if not line:
                raise ConnectionError(f"the broker closed the connection before answering {subject}")
            if line.startswith(b"PING"):
                conn.sendall(b"PONG\r\n")
            elif line.startswith(b"-ERR"):
                raise ConnectionError(line.decode().strip())
            elif line.startswith(b"MSG "):
                size = int(line.split()[-1])
                return json.loads(reader.read(size + 2)[:size])


def test_constructions_and_releases_under_contention():
    # A stream of this run's own, on subjects no other stream covers: deleting it at the end
    # takes the run's durable consumers with it and leaves other users of the broker alone.
    run = uuid.uuid4().hex
    stream, prefix = f"RUDIVIR_STRESS_{run}", f"rudivir_stress_{run}"
    made = jetstream_request(f"$JS.API.STREAM.CREATE.{stream}",
                             {"name": stream, "subjects": [f"{prefix}.>"], "storage": "memory"})
    assert "error" not in made, made
    try:
        outcomes = run_children(stream, prefix)
    finally:
        deleted = jetstream_request(f"$JS.API.STREAM.DELETE.{stream}")
    assert deleted.get("success") is True, deleted
    assert jetstream_request(f"$JS.API.STREAM.INFO.{stream}")["error"]["code"] == 404
    for code, err in outcomes:
        assert code == 0, err[-6000:]


def run_children(stream, prefix):
    env = dict(os.environ)
    build = os.environ.get("RUDIVIR_BUILD_DIR") or os.path.join(
        os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "build")
    env["PYTHONPATH"] = os.path.join(build, "python") + os.pathsep + env.get("PYTHONPATH", "")
    cpus = sorted(os.sched_getaffinity(0))
    children = []
    for p in range(PROCESSES):
        # Two processors per process at most, so the pools' threads contend for them.
        cpu_set = {cpus[(2 * p) % len(cpus)], cpus[(2 * p + 1) % len(cpus)]}
        children.append(subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(CHILD), URL, stream, prefix, str(THREADS), str(ROUNDS),
             str(STEP_BOUND)],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            preexec_fn=lambda cpu_set=cpu_set: os.sched_setaffinity(0, cpu_set)))
    outcomes = []
    # One bound for all of them, well inside the run's limit on a test.
    deadline = time.monotonic() + CHILD_BOUND
    try:
        for child in children:
            try:
                _, err = child.communicate(timeout=max(deadline - time.monotonic(), 0.1))
            except subprocess.TimeoutExpired:
                child.kill()
                _, err = child.communicate()
            outcomes.append((child.returncode, err))
    finally:
        # Nothing of this run may still talk to the broker once its stream goes.
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    return outcomes
