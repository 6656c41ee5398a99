"""Agent diagnostics, circuit breakers, metrics and multi-signature checks against peers:

- AgentDiagnostics.serialize_json of 10,000 events against json.dumps(sort_keys=True,
  separators=(",", ":")) of the same event dicts (target 3x);
- CircuitBreakerRegistry.can_execute + record_success from 8 threads against Debian
  python3-circuitbreaker 1.4 calls of a decorated function (target 5x);
- MetricsCollector latency and token records against python3-prometheus-client counters and
  histograms (target 3x);
- MultiSigPolicy.validate of 2-of-3 and 32-of-32 bundles against PyNaCl verify loops over the
  same signatures (target 1x).

    PYTHONPATH=build/python /usr/bin/python3 bench/agent_observability_python_bench.py [--repeat R]
"""

import argparse
import hashlib
import json

import circuitbreaker
import prometheus_client
from nacl.signing import SigningKey

from python_bench_timing import best_of, on_threads
from rudivir import _rudivir as r

results = []


def report(name, ours, peer, target):
    ratio = peer / ours
    results.append((name, ratio, target))
    print(f"{name:56s} ours {ours * 1e3:9.3f} ms  peer {peer * 1e3:9.3f} ms  {ratio:6.2f}x (target {target}x)")


def bench_diagnostics(repeat):
    d = r.AgentDiagnostics("researcher", "run-42")
    for i in range(10000):
        d.record_event(r.TraceEvent("tool.call.end", "run-42", "researcher", event_id=f"e{i}",
                                    timestamp="2025-01-01T00:00:00.123456Z", cost_microdollars=i, tool_name="search",
                                    prompt_tokens=i, completion_tokens=2 * i, status="ok",
                                    payload='{"step": %d, "ok": true}' % i))
    # The peer's input: the same events as Python dicts.
    events = [e.to_dict() for e in d.events()]
    assert json.loads(d.serialize_json()) == events
    report("serialize_json of 10^4 events vs json.dumps", best_of(repeat, d.serialize_json),
           best_of(repeat, lambda: json.dumps(events, sort_keys=True, separators=(",", ":"))), 3)


def bench_breakers(repeat):
    calls = 400000
    registry = r.CircuitBreakerRegistry(r.CircuitBreakerConfig())

    def ours():
        if registry.can_execute("agent"):
            registry.record_success("agent")

    @circuitbreaker.circuit(failure_threshold=5, recovery_timeout=30)
    def guarded():
        return None

    report(f"breaker check + record x{calls} on 8 threads vs circuitbreaker",
           best_of(repeat, lambda: on_threads(8, calls // 8, ours)),
           best_of(repeat, lambda: on_threads(8, calls // 8, guarded)), 5)


def bench_metrics(repeat):
    calls = 20000
    ours = r.MetricsCollector()
    registry = prometheus_client.CollectorRegistry()
    latency = prometheus_client.Histogram("latency_ms", "latency", ["agent"], registry=registry)
    calls_total = prometheus_client.Counter("calls", "calls", ["agent"], registry=registry)
    tokens_in = prometheus_client.Counter("tokens_in", "tokens", ["agent"], registry=registry)
    tokens_out = prometheus_client.Counter("tokens_out", "tokens", ["agent"], registry=registry)

    def ours_run():
        for i in range(calls):
            ours.record_latency("agent", 12)
            ours.record_tokens("agent", 100, 20)

    def peer_run():
        for i in range(calls):
            latency.labels("agent").observe(12)
            calls_total.labels("agent").inc()
            tokens_in.labels("agent").inc(100)
            tokens_out.labels("agent").inc(20)

    report(f"latency + tokens records x{calls} vs prometheus_client", best_of(repeat, ours_run),
           best_of(repeat, peer_run), 3)


def bench_multisig(repeat):
    payload = b"grant the delegation" * 8
    message = b"QORV-MULTISIG-v1:" + payload
    for threshold, n in ((2, 3), (32, 32)):
        keys = [SigningKey(hashlib.sha256(bytes([i])).digest()) for i in range(n)]
        policy = r.MultiSigPolicy(threshold, [k.verify_key.encode().hex() for k in keys])
        bundle = r.MultiSigBundle(payload)
        signers = keys[:threshold]
        for k in signers:
            bundle.add_signature(bytes(k).hex(), payload)
        signed = [(k.verify_key, k.sign(message).signature) for k in signers]
        assert policy.validate(bundle, payload).threshold_met
        rounds = 200

        def ours():
            for _ in range(rounds):
                policy.validate(bundle, payload)

        def peer():
            for _ in range(rounds):
                hashlib.sha256(payload).digest()
                valid = 0
                for key, signature in signed:
                    key.verify(message, signature)
                    valid += 1
                assert valid >= threshold

        report(f"validate {threshold}-of-{n} x{rounds} vs PyNaCl verify", best_of(repeat, ours),
               best_of(repeat, peer), 1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    bench_diagnostics(args.repeat)
    bench_breakers(args.repeat)
    bench_metrics(args.repeat)
    bench_multisig(args.repeat)
    missed = [name for name, ratio, target in results if ratio < target]
    print("targets missed: " + (", ".join(missed) if missed else "none"))


if __name__ == "__main__":
    main()
