"""distill and staged_ingest_ids: the documents and the configuration, the outcome's shape,
the staged ids, and the failures that stage nothing."""

import pytest

from distill_helpers import CHUNK, CLUSTER, DOC, REFUNDS, deterministic


def test_outcome_and_staged_ids(store_url):
    d = deterministic(store_url, responses=[REFUNDS, REFUNDS])
    assert d.staged_ingest_ids() == []
    out = d.distill([DOC])
    assert list(out) == ["artifacts", "specs", "chunks", "descriptions", "anchors", "coverage"]
    assert out["chunks"] == [{"chunk_id": CHUNK,
                              "source_ref": {"source_id": "guide.md", "locator": "docs/guide.md",
                                             "span": {"start": 0, "end": 5}},
                              "coverage_status": "distilled",
                              "anchors": [{"anchor": "policy.md §Refunds", "origin": "distilled"}]}]
    assert out["descriptions"] == [{"cluster_id": CLUSTER, "description": "Refund rules",
                                    "coverage_status": "distilled", "chunk_refs": [CHUNK]}]
    assert list(out["coverage"]) == ["distilled_clusters", "fallback_chunked_clusters", "boilerplate_dropped_spans"]
    assert out["coverage"]["distilled_clusters"] == 1
    assert d.staged_ingest_ids() == ["s1::ingest::0"]
    ids = d.staged_ingest_ids()
    ids.append("mine")
    d.distill([DOC], {})
    assert d.staged_ingest_ids() == ["s1::ingest::0", "s1::ingest::1"]
    assert repr(d).endswith("staged=2)")


@pytest.mark.parametrize("doc, message", [
    ({"source_id": "a", "locator": "b"}, "missing required field 'content'"),
    ({"source_id": "a", "locator": "b", "content": 7}, "field 'content' must be a string"),
    ({"locator": "b", "content": "c"}, "missing required field 'source_id'"),
    ("text", "each doc must be a dict"),
])
def test_document_errors_stage_nothing(sqlite_url, doc, message):
    d = deterministic(sqlite_url)
    with pytest.raises(ValueError) as e:
        d.distill([DOC, doc])
    assert str(e.value) == message
    assert d.staged_ingest_ids() == []


def test_argument_and_config_errors(sqlite_url):
    d = deterministic(sqlite_url)
    with pytest.raises(TypeError):
        d.distill((DOC,))
    with pytest.raises(TypeError):
        d.distill([DOC], config=[])
    with pytest.raises(OverflowError):
        d.distill([DOC], {"fallback_chunk_tokens": -1})
    with pytest.raises(TypeError):
        d.distill([DOC], {"enable_fallback_chunker": 1})
    assert d.staged_ingest_ids() == []
    # Extra keys of a document and of the configuration are ignored.
    d.distill([{**DOC, "extra": 1}], {"unknown": True, "fallback_chunk_tokens": 64})
    assert d.staged_ingest_ids() == ["s1::ingest::0"]


def test_failed_pass_stages_nothing(sqlite_url):
    d = deterministic(sqlite_url, responses=["not json", REFUNDS])
    with pytest.raises(RuntimeError) as e:
        d.distill([DOC])
    assert str(e.value).startswith("distill failed: distillation pass failed: ")
    assert d.staged_ingest_ids() == []
    d.distill([DOC])
    assert d.staged_ingest_ids() == ["s1::ingest::0"]


def test_default_distiller_cannot_stage(sqlite_url):
    d = deterministic(sqlite_url, who_clearance=None)
    with pytest.raises(PermissionError) as e:
        d.distill([DOC])
    assert str(e.value) == "distill failed: confirm-ledger refused durable write: clearance not satisfied"
    assert d.staged_ingest_ids() == []


def test_empty_docs_reach_the_engine(sqlite_url):
    d = deterministic(sqlite_url, responses=[])
    out = d.distill([])
    assert out["chunks"] == [] and out["coverage"]["distilled_clusters"] == 0
