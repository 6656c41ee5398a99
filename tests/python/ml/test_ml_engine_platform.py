"""The inference server behind an Orlan application: JSON rows posted by eight httpx
threads, and the server's Prometheus families read from /metrics with
prometheus_client. Runs in a fresh interpreter, since the metrics registry is
process-wide."""

import json
import os
import subprocess
import sys

import rudivir

PROGRAM = r'''
import json, threading, time
import httpx
import numpy as np
from prometheus_client.parser import text_string_to_metric_families
import rudivir, rudivir.ml as ml
from rudivir._rudivir import Orlan, OrlanConfig

x = np.random.default_rng(0).normal(size=(50, 3))
server = ml.InferenceServer()
server.load_model("m", ml.LinearRegression(), x, x @ np.array([1.0, 2.0, 3.0]))
server.predict("m", x)  # before the registry exists: counted here, nowhere else
rudivir.observability_init_global()

app = Orlan(OrlanConfig(host="127.0.0.1", port=0, graceful_shutdown_timeout_secs=2, enable_monitoring=True,
                        enable_mcp=False))
app.handler("predict", lambda d: {"y": server.predict(d["model"], np.array(d["rows"], dtype=np.float64)).tolist()})
thread = threading.Thread(target=app.start, daemon=True)
thread.start()
while app.bound_port() is None:  # the port the system picked, once the app listens
    assert thread.is_alive(), "start() returned before the app listened"
    time.sleep(0.01)
port = app.bound_port()

rows = [x[i:i + 4].tolist() for i in range(0, 20, 4)]  # five distinct inputs
answers, errors = [], []
with httpx.Client(base_url=f"http://127.0.0.1:{port}", timeout=30) as c:  # one miss per input, in order
    for body in rows:
        assert c.post("/api/predict", json={"model": "m", "rows": body}).status_code == 200

def client(i):
    try:
        with httpx.Client(base_url=f"http://127.0.0.1:{port}", timeout=30) as c:
            for k in range(10):
                body = rows[(i + k) % 5]
                r = c.post("/api/predict", json={"model": "m", "rows": body})
                assert r.status_code == 200, r.text
                answers.append((tuple(map(tuple, body)), tuple(r.json()["y"])))
    except Exception as e:
        errors.append(repr(e))

threads = [threading.Thread(target=client, args=(i,)) for i in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
text = httpx.get(f"http://127.0.0.1:{port}/metrics").text
app.shutdown()
thread.join(10)

families = {f.name: f for f in text_string_to_metric_families(text)}
hits = {s.labels["cache"]: s.value for s in families["rudivir_inference_requests"].samples
        if s.name == "rudivir_inference_requests_total" and s.labels["model"] == "m"}
counts = {s.labels["cache"]: s.value for s in families["rudivir_inference_duration_seconds"].samples
          if s.name == "rudivir_inference_duration_seconds_count" and s.labels["model"] == "m"}
print(json.dumps({
    "errors": errors,
    "consistent": len({a for a in answers}) == 5,
    "metrics": server.get_metrics(),
    "hits": hits, "counts": counts,
    "help": [families["rudivir_inference_requests"].documentation,
             families["rudivir_inference_duration_seconds"].documentation],
}))
'''


def test_served_predictions_and_their_metrics():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(rudivir.__file__))))
    done = subprocess.run([sys.executable, "-c", PROGRAM], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out["errors"] == [] and out["consistent"]
    m = out["metrics"]
    assert (m["request_count"], m["cache_misses"], m["cache_hits"]) == (86, 6, 80)
    # The request before observability_init_global() is in the server's counts only.
    assert out["hits"] == {"hit": m["cache_hits"], "miss": m["cache_misses"] - 1}
    assert sum(out["counts"].values()) == m["request_count"] - 1 and out["counts"] == out["hits"]
    assert out["help"] == [
        "Total inference prediction requests served, by model and cache hit/miss.",
        "Inference request wall-clock latency in seconds, by model and cache hit/miss (server-side histogram; "
        "complements the in-process percentile ring buffer).",
    ]
