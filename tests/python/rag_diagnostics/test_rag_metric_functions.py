import inspect
import math
import os
import sys

import pytest

from rudivir import rag_diagnostics as rd

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ml"))
from oracle import peer_eval  # noqa: E402


@pytest.mark.parametrize("call, expected", [
    (lambda: rd.precision_at_k(["a", "b"], ["a"], 5), 0.2),
    (lambda: rd.precision_at_k([], ["a"], 3), 0.0),
    (lambda: rd.recall_at_k([], ["a"], 3), 0.0),
    (lambda: rd.recall_at_k(["a"], [], 3), "NaN"),
    (lambda: rd.recall_at_k(["a", "a"], ["a"], 2), 2.0),
    (lambda: rd.recall_at_k(["a"], ["a", "a"], 1), 0.5),
    (lambda: rd.recall_at_k("ab", ["b"], 2), 1.0),
    (lambda: rd.mean_reciprocal_rank([["x", "a"], ["b"]], [["a"], ["c"]]), 0.25),
    (lambda: rd.mean_reciprocal_rank([], []), "NaN"),
    (lambda: rd.mean_reciprocal_rank([[str(i) for i in range(9)] + ["r"]], [["r"]]), 0.1),
    (lambda: rd.ndcg_at_k(["a", "b"], [0.0, 1.0], 2), 0.6309297535714575),
    (lambda: rd.ndcg_at_k(["a"], [0.0], 1), 0.0),
    (lambda: rd.ndcg_at_k([], [], 5), 0.0),
    (lambda: rd.ndcg_at_k(["a", "b"], [float("nan"), 1.0], 2), "NaN"),
    (lambda: rd.context_utilization(150, 100), 1.5),
    (lambda: rd.context_utilization(0, 0), "NaN"),
])
def test_metric_values(call, expected):
    got = call()
    assert type(got) is type(expected) and got == expected


@pytest.mark.parametrize("call, error, message", [
    (lambda: rd.precision_at_k(["a"], ["a"], 0), ValueError, "k must be >= 1 for precision_at_k (got k=0)"),
    (lambda: rd.recall_at_k(["a"], ["a"], 0), ValueError, "k must be >= 1 for recall_at_k (got k=0)"),
    (lambda: rd.ndcg_at_k(["a"], [], 0), ValueError, "k must be >= 1 for ndcg_at_k (got k=0)"),
    (lambda: rd.ndcg_at_k(["a"], [], 1), ValueError,
     "relevance_scores length (0) must equal retrieved length (1) for NDCG"),
    (lambda: rd.mean_reciprocal_rank([["a"], ["b"]], [["a"]]), ValueError,
     "batch length mismatch: retrieved=2, relevant=1 (MRR requires one relevant list per retrieved list)"),
    (lambda: rd.precision_at_k(["a"], ["b", "c", 3], 1), TypeError, "relevant[2] must be a str (got int)"),
    # The lists convert before the k check.
    (lambda: rd.precision_at_k(["a"], [1], 0), TypeError, "relevant[0] must be a str (got int)"),
    (lambda: rd.precision_at_k(5, [], 1), TypeError,
     "retrieved must be an iterable of str: TypeError: 'int' object is not iterable"),
    (lambda: rd.mean_reciprocal_rank([["a"], ["b", 4]], [[], []]), TypeError,
     "retrieved_batches[1][1] must be a str (got int)"),
    (lambda: rd.mean_reciprocal_rank(None, []), TypeError,
     "retrieved_batches must be an iterable of iterable[str]: TypeError: 'NoneType' object is not iterable"),
    (lambda: rd.ndcg_at_k(["a"], ["x"], 1), TypeError, "relevance_scores[0] must be a float"),
    (lambda: rd.ndcg_at_k(["a"], 1.5, 1), TypeError,
     "relevance_scores must be an iterable of float: TypeError: 'float' object is not iterable"),
])
def test_metric_errors(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value) == message


def test_counts_and_iterator_errors():
    with pytest.raises(OverflowError):
        rd.context_utilization(-1, 3)
    with pytest.raises(TypeError):
        rd.recall_at_k(["a"], ["a"], "3")

    def broken():
        yield "a"
        raise KeyError("from the iterator")

    with pytest.raises(KeyError, match="from the iterator"):
        rd.recall_at_k(broken(), ["a"], 1)
    # Keywords, any iterable, and an object with an index conversion for k.
    assert rd.precision_at_k(k=True, relevant={"a"}, retrieved=iter(["a"])) == 1.0


def test_signatures_and_module():
    assert str(inspect.signature(rd.ndcg_at_k)) == "(retrieved, relevance_scores, k)"
    assert str(inspect.signature(rd.context_utilization)) == "(context_tokens_used, context_tokens_retrieved)"
    assert rd.__all__ == ["QueryEval", "RAGDiagnostics", "RetrieverLeaderboard", "recall_at_k", "precision_at_k",
                          "mean_reciprocal_rank", "ndcg_at_k", "context_utilization"]
    for name in ("QueryEval", "RAGDiagnostics", "RetrieverLeaderboard"):
        assert getattr(rd, name).__module__ == "rudivir.rag_diagnostics"


CASES = [
    ([3.0, 1.0, 2.0, 0.0], 4),
    ([0.5, 2.5, 1.5], 2),
    ([1.0, 4.0, 2.0, 8.0, 3.0], 3),
    ([7.0, 0.0], 5),
]


def test_ndcg_matches_the_oracle():
    # Non-negative, tie-free scores, and the ranking is the retrieved order: the
    # oracle sees the position's predicted score descending with position.
    expressions = {}
    data = {}
    for i, (gains, k) in enumerate(CASES):
        data[f"g{i}"] = [gains]
        data[f"p{i}"] = [[float(len(gains) - j) for j in range(len(gains))]]
        expressions[f"c{i}"] = f"metrics.ndcg_score(g{i}, p{i}, k={k})"
    oracle = peer_eval(expressions, **data)
    for i, (gains, k) in enumerate(CASES):
        got = rd.ndcg_at_k([f"d{j}" for j in range(len(gains))], gains, k)
        assert math.isclose(got, oracle[f"c{i}"], rel_tol=1e-12), (gains, k)
