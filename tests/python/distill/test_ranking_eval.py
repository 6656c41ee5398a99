"""RankingEval: the k rule, the metric means with their NaN convention, and the batch
conversion with its exact refusals."""

import inspect
import math

import pytest

from rudivir import _rudivir as rv


def q(retrieved, relevant, **extra):
    return {"query_id": "q", "retrieved": retrieved, "relevant": relevant, **extra}


def test_k_rule():
    with pytest.raises(ValueError) as e:
        rv.RankingEval(0)
    assert str(e.value) == ("ranking-metrics eval failed: ranking-metrics eval k must be >= 1 "
                            "(recall@0/precision@0/ndcg@0 are undefined)")
    with pytest.raises(OverflowError):
        rv.RankingEval(-1)
    with pytest.raises(TypeError):
        rv.RankingEval(1.0)
    assert rv.RankingEval(5).k == 5
    assert rv.RankingEval.__module__ == "builtins"
    assert list(inspect.signature(rv.RankingEval).parameters) == ["k"]


def test_one_query_and_the_nan_convention():
    out = rv.RankingEval(5).evaluate([q(["c1", "c2"], ["c2"])])
    assert list(out) == ["recall_at_k_mean", "precision_at_k_mean", "mrr", "ndcg_at_k_mean", "utilization_mean",
                         "k", "query_count"]
    assert out["recall_at_k_mean"] == 1.0 and out["precision_at_k_mean"] == 0.2 and out["mrr"] == 0.5
    for key in ("ndcg_at_k_mean", "utilization_mean"):
        assert isinstance(out[key], float) and math.isnan(out[key])
    assert (out["k"], out["query_count"]) == (5, 1)
    empty = rv.RankingEval(3).evaluate([])
    assert all(math.isnan(empty[key]) for key in list(empty)[:5])
    assert (empty["k"], empty["query_count"]) == (3, 0)


def test_metric_edges():
    e = rv.RankingEval(5)
    # An empty relevant list counts 0 for precision and rank, nothing for recall.
    out = e.evaluate([q(["c1"], ["c1"]), q(["c1"], [])])
    assert out["recall_at_k_mean"] == 1.0 and out["precision_at_k_mean"] == 0.1 and out["mrr"] == 0.5
    # A repeated hit counts twice; the first hit at position 12 still ranks 1/12.
    assert e.evaluate([q(["a", "a"], ["a"])])["recall_at_k_mean"] == 2.0
    assert e.evaluate([q([f"x{i}" for i in range(11)] + ["hit"], ["hit"])])["mrr"] == pytest.approx(1 / 12)
    assert e.evaluate([q(["a", "b"], ["a"], relevance_scores=[0.0, 0.0])])["ndcg_at_k_mean"] == 0.0
    assert e.evaluate([q(["a"], ["a"], relevance_scores=[1])])["ndcg_at_k_mean"] == 1.0
    used = e.evaluate([q(["a"], ["a"], context_tokens_used=150, context_tokens_retrieved=100),
                       q(["a"], ["a"], context_tokens_used=5, context_tokens_retrieved=0)])
    assert used["utilization_mean"] == 1.5
    none = e.evaluate([q(["a"], ["a"], relevance_scores=None, context_tokens_used=None)])
    assert math.isnan(none["ndcg_at_k_mean"]) and math.isnan(none["utilization_mean"])
    assert e.evaluate((q(["a"], ["a"]),))["query_count"] == 1


@pytest.mark.parametrize("batch, message", [
    ([q(["a"], ["a"]), q(["a", "b", "c"], [], relevance_scores=[1.0, 0.5])],
     "batch[1]: relevance_scores has 2 entries but retrieved has 3 — they must align positionally"),
    ([{"retrieved": [], "relevant": []}], "batch[0]: missing required key query_id"),
    ([{"query_id": "q", "relevant": []}], "batch[0]: missing required key retrieved"),
    ([q("abc", [])], "batch[0].retrieved: TypeError: "),
    ([q([], [1])], "batch[0].relevant: TypeError: "),
    ([{**q([], []), "query_id": 3}], "batch[0].query_id: TypeError: "),
    ([q([], [], context_tokens_used=-1)], "batch[0].context_tokens_used: OverflowError: "),
    ([q(["a"], [], relevance_scores=["x"])], "batch[0].relevance_scores: TypeError: "),
])
def test_entry_refusals(batch, message):
    with pytest.raises(ValueError) as e:
        rv.RankingEval(5).evaluate(batch)
    assert str(e.value).startswith(message)


def test_batch_conversion_refusals():
    e = rv.RankingEval(5)
    for batch in ((x for x in [q([], [])]), q([], []), "batch", [q([], []), ["not a dict"]],
                  [{"query_id": 1}, ["list after a bad dict"]]):
        with pytest.raises(TypeError):
            e.evaluate(batch)
