import math

import pytest

from eval_helpers import FAIL, PASS, chunk, client, sample
from rudivir import distill
from rudivir.distill import EvalRunner, rag_metric_names

NAMES = ["faithfulness", "groundedness", "context-relevance", "answer-relevance", "context-recall"]


def test_metric_names_and_module():
    first = rag_metric_names()
    assert first == NAMES and first is not rag_metric_names()
    for name in ("EvalRunner", "ProbeHarness", "ProbeSeeder"):
        assert getattr(distill, name).__module__ == "rudivir.distill"
    assert distill.__all__[-4:] == ["EvalRunner", "ProbeHarness", "ProbeSeeder", "rag_metric_names"]


def test_construction_refusals():
    c = client()
    with pytest.raises(ValueError) as zero:
        EvalRunner(0, "m", c)
    assert str(zero.value).startswith("k must be >= 1 (the ranking kernel asserts k >= 1; ")
    assert str(zero.value).endswith(")")
    with pytest.raises(ValueError, match="^model is empty — supply it from your .env, never a hardcoded default$"):
        EvalRunner(3, "   ", c)
    with pytest.raises(TypeError):
        EvalRunner(3, "m", "not a client")
    with pytest.raises(OverflowError):
        EvalRunner(-1, "m", c)
    r = EvalRunner(3, " m ", c)
    assert (r.k, r.model) == (3, " m ")


def test_empty_batch_makes_no_call():
    c = client()
    out = EvalRunner(3, "m", c).run([])
    assert list(out) == ["ranking", "metrics", "sample_count"]
    assert out["sample_count"] == 0 and out["ranking"]["query_count"] == 0
    assert all(math.isnan(out["ranking"][key]) for key in list(out["ranking"])[:5])
    assert out["metrics"] == [{"metric": n, "pass": 0, "fail": 0, "pending": 0, "pass_rate": None} for n in NAMES]
    assert c.call_count == 0


def test_one_sample_judged_five_times_then_cached():
    c = client(default=PASS)
    runner = EvalRunner(3, "m", c)
    batch = [sample(ranked=[chunk("c1", "a §1"), chunk("c2", "a §2")], relevant=["c2"])]
    out = runner.run(batch)
    assert [m["pass_rate"] for m in out["metrics"]] == [1.0] * 5
    assert c.call_count == 5
    assert out["ranking"]["mrr"] == 0.5 and math.isnan(out["ranking"]["ndcg_at_k_mean"])
    assert runner.run(batch)["metrics"] == out["metrics"]
    assert c.call_count == 5


def test_pass_rate_ignores_pending():
    pending = '{"verdict":"pending","rationale":"?"}'
    # Judging goes metric by metric, sample by sample.
    c = client(PASS, PASS, FAIL, *([pending] * 12))
    out = EvalRunner(3, "m", c).run([sample("a"), sample("b", answer="b"), sample("c", answer="c")])
    assert out["metrics"][0] == {"metric": "faithfulness", "pass": 2, "fail": 1, "pending": 0,
                                 "pass_rate": pytest.approx(2 / 3)}
    assert out["metrics"][1]["pass_rate"] is None and out["metrics"][1]["pending"] == 3


def test_run_failures():
    runner = EvalRunner(3, "m", client())
    with pytest.raises(RuntimeError, match="^eval run failed: llm judge failed to produce a verdict: "
                                           "llm-judge response contained no JSON object$"):
        runner.run([sample()])
    with pytest.raises(TypeError):
        runner.run((sample(),))


@pytest.mark.parametrize("bad, message", [
    ("x", "probes[0]: each probe must be a dict"),
    (sample(ranked=[chunk("c", "a", score=float("nan"))]), "probes[0]: `ranked` is not a list of RankedChunk"),
    (sample(ranked=None), "probes[0]: `ranked` is not a list of RankedChunk"),
    (sample(ranked=[{k: v for k, v in chunk("c", "a").items() if k != "coverage_status"}]),
     "probes[0]: `ranked` is not a list of RankedChunk"),
    (sample(relevant=None), "probes[0]: `relevant` must be a list of strings"),
    ({k: v for k, v in sample().items() if k != "answer"}, "probes[0]: missing required key `answer`"),
    (sample(query=5), "probes[0]: `query` must be a string"),
])
def test_sample_refusals(bad, message):
    c = client(default=PASS)
    with pytest.raises(ValueError) as caught:
        EvalRunner(3, "m", c).run([bad])
    assert str(caught.value).startswith(message)
    assert c.call_count == 0


def test_unserialisable_ranked_raises_the_json_error():
    with pytest.raises(TypeError, match="not JSON serializable"):
        EvalRunner(3, "m", client()).run([sample(ranked=[object()])])
