"""One live run each of EvalRunner.run and ProbeSeeder.seed against the provider double."""
import json

from eval_helpers import sample
from provider_double import openai_chat_reply
from rudivir import _rudivir as rv
from rudivir.distill import EvalRunner, ProbeSeeder


def bodies(double):
    return [json.loads(r["body"]) for r in double.requests if r["path"].endswith("/chat/completions")]


def test_live_eval_run(double):
    for _ in range(5):
        double.queue(openai_chat_reply(5, 5, content='{"verdict":"pass","rationale":"ok"}'))
    out = EvalRunner(3, "gpt-4o-mini", rv.LlmClient()).run([sample()])
    assert [m["pass_rate"] for m in out["metrics"]] == [1.0] * 5
    sent = bodies(double)
    assert len(sent) == 5
    for body in sent:
        assert body["model"] == "gpt-4o-mini" and body["seed"] == 42 and "response_format" not in body


def test_live_seed(double):
    reply = '{"probes":[{"kind":"adversarial","query":"q","expected":"no PHI","rationale":"r"}]}'
    double.queue(openai_chat_reply(5, 5, content=reply))
    [probe] = ProbeSeeder(rv.LlmClient(), "gpt-4o-mini", "v1").seed("HIPAA", 1)
    assert probe["id"] == "HIPAA::adversarial::0"
    [body] = bodies(double)
    assert body["seed"] == 42 and "response_format" not in body and body["model"] == "gpt-4o-mini"
