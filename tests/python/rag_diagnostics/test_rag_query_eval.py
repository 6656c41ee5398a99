import inspect

import pytest

from rudivir.rag_diagnostics import QueryEval, RAGDiagnostics

KEYS = ["recall_at_k_mean", "precision_at_k_mean", "mrr", "ndcg_at_k_mean", "utilization_mean", "k", "query_count"]


def test_one_query_report():
    out = RAGDiagnostics(3).compute([QueryEval("q1", ["a", "b"], ["a"])])
    assert list(out) == KEYS
    assert out == {"recall_at_k_mean": 1.0, "precision_at_k_mean": 0.3333333333333333, "mrr": 1.0,
                   "ndcg_at_k_mean": "NaN", "utilization_mean": "NaN", "k": 3, "query_count": 1}


def test_aggregation_rules():
    empty = RAGDiagnostics(4).compute([])
    assert empty == dict(zip(KEYS, ["NaN"] * 5 + [4, 0]))
    batch = (QueryEval("q1", ["a", "b"], ["b"], relevance_scores=[0.0, 1.0], context_tokens_used=10,
                       context_tokens_retrieved=40),
             QueryEval("q2", ["c"], [], context_tokens_used=10, context_tokens_retrieved=0),
             QueryEval("q3", ["d"], ["x"], context_tokens_used=5))
    out = RAGDiagnostics(2).compute(iter(batch))
    assert out["recall_at_k_mean"] == 0.5  # q2 has no relevant ids: averaged over q1 and q3
    assert out["precision_at_k_mean"] == pytest.approx(0.5 / 3)
    assert out["mrr"] == pytest.approx(0.5 / 3)
    assert out["ndcg_at_k_mean"] == pytest.approx(0.6309297535714575)
    assert out["utilization_mean"] == 0.25  # only q1 has both counts with retrieved > 0
    assert out["query_count"] == 3


def test_compute_errors():
    d = RAGDiagnostics(3)
    misaligned = QueryEval("q", ["a", "b", "c"], ["a"], relevance_scores=[1.0, 0.0])
    with pytest.raises(ValueError, match=r"^relevance_scores length \(2\) must equal retrieved length \(3\) for NDCG$"):
        d.compute([misaligned])
    with pytest.raises(TypeError, match=r"^batch\[1\] must be a QueryEval instance$"):
        d.compute([QueryEval("q1", ["a"], ["a"]), "x"])
    with pytest.raises(TypeError, match=r"^batch must be an iterable of QueryEval: TypeError: 'int' object is not"):
        d.compute(5)
    with pytest.raises(ValueError, match="^k must be >= 1$"):
        RAGDiagnostics(0)
    with pytest.raises(OverflowError):
        RAGDiagnostics(-1)


def test_query_eval_fields_and_conversion():
    q = QueryEval("q\"1", ("a", "b"), ["a"], relevance_scores=[1, True], context_tokens_retrieved=9)
    assert repr(q) == 'QueryEval(query_id="q\\"1", retrieved=2, relevant=1)'
    assert repr(QueryEval("q1", ["a", "b", "c"], ["a"])) == 'QueryEval(query_id="q1", retrieved=3, relevant=1)'
    assert q.retrieved == ["a", "b"] and q.retrieved is not q.retrieved
    assert q.relevance_scores == [1.0, 1.0] and type(q.relevance_scores[0]) is float
    assert (q.context_tokens_used, q.context_tokens_retrieved) == (None, 9)
    with pytest.raises(AttributeError):
        q.query_id = "other"
    # query_id, then the token counts, then the lists.
    with pytest.raises(TypeError, match=r"^retrieved\[0\] must be a str \(got int\)$"):
        QueryEval("q", [1], [2])
    with pytest.raises(OverflowError):
        QueryEval("q", [1], [2], context_tokens_used=-1)
    with pytest.raises(TypeError):
        QueryEval(1, [1], [2], context_tokens_used=-1)
    assert str(inspect.signature(QueryEval)) == ("(query_id, retrieved, relevant, relevance_scores=None, "
                                                 "context_tokens_used=None, context_tokens_retrieved=None)")
    assert str(inspect.signature(RAGDiagnostics)) == "(k)"
    assert repr(RAGDiagnostics(3)) == "RAGDiagnostics(k=3)" and RAGDiagnostics(3).k == 3
