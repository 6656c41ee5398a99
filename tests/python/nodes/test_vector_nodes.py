"""The vector nodes as a Python caller runs them: one in-process store per registry, shared by every
workflow run."""

import pytest

from node_helpers import build_error, error_of, run_one
from rudivir._rudivir import NodeRegistry, Runtime


def test_upsert_query_and_delete_across_runs(registry, runtime):
    docs = [{"id": "cat", "embedding": [1.0, 0.0], "metadata": {"lang": "en"}},
            {"id": "chat", "embedding": [0.9, 0.1], "metadata": {"lang": "fr"}},
            {"id": "dog", "embedding": [0.0, 1.0], "metadata": {"lang": "en"}}]
    assert run_one(registry, runtime, "VectorUpsertNode", {"collection": "pets", "dimension": 2}, {"vectors": docs}) == \
        {"upserted_count": 3, "ids": ["cat", "chat", "dog"]}

    hits = run_one(registry, runtime, "VectorQueryNode", {"collection": "pets"},
                   {"query_vector": [1, 0], "top_k": 2})["results"]
    assert [h["id"] for h in hits] == ["cat", "chat"]
    assert hits[0] == {"id": "cat", "score": 1.0, "metadata": {"lang": "en"}}
    assert hits[1]["score"] == pytest.approx(0.9 / (0.82 ** 0.5), rel=1e-6)

    english = run_one(registry, runtime, "VectorQueryNode", {"collection": "pets", "metric": "Euclidean"},
                      {"query_vector": [0, 1], "filter": {"lang": "en"}})["results"]
    assert [(h["id"], h["score"]) for h in english] == [("dog", 0.0), ("cat", pytest.approx(-(2 ** 0.5)))]

    assert run_one(registry, runtime, "VectorDeleteNode", {"collection": "pets"},
                   {"ids": ["dog"], "filter": {"lang": "fr"}}) == {"deleted_count": 2}
    left = run_one(registry, runtime, "VectorQueryNode", {"collection": "pets"}, {"query_vector": [1, 0]})
    assert [h["id"] for h in left["results"]] == ["cat"]

    # A new registry starts with an empty store.
    other = NodeRegistry()
    assert run_one(other, Runtime(other), "VectorQueryNode", {"collection": "pets"}, {"query_vector": [1, 0]}) == \
        {"results": []}


def test_errors_reach_python(registry, runtime):
    assert error_of(registry, runtime, "VectorUpsertNode", {"dimension": 3},
                    {"vectors": [{"id": "a", "embedding": [1, 2]}]}) == \
        "invalid input 'vectors[].embedding': expected dimension 3, got dimension 2"
    assert error_of(registry, runtime, "VectorDeleteNode", None, {}) == "missing required input: ids or filter"
    assert "expected cosine, euclidean, or dot_product, got hamming" in \
        build_error(registry, "VectorQueryNode", {"metric": "Hamming"})
