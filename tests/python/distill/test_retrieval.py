"""retrieve_ranked, retrieve, hydrate_content and read: result shapes, the clearance gate of
hydration, the tenant scope and the refusal of governed models by read."""

import math

import pytest

from distill_helpers import CHUNK, DOC, deterministic, landed, reply, vectors
from rudivir import _rudivir as rv

DC = rv.DataClassification
PUBLIC_DOC = {"source_id": "p.md", "locator": "p.md", "content": "Open text"}
SECRET_DOC = {"source_id": "s.md", "locator": "s.md", "content": "Held text"}
P_CHUNK, S_CHUNK = "p.md::distilled::0::0", "s.md::distilled::0::0"


def labelled(url, level, doc, session):
    d = deterministic(url, responses=[reply((f"About {doc['source_id']}", f"{doc['source_id']} §1", [(0, 4)]))],
                      subtree_label=level, chunk_sensitivity_label=level, session=session)
    landed(d, [doc], cluster=f"{doc['source_id']}::cluster::0",
           chunk_id=f"{doc['source_id']}::distilled::0::0")
    return d


def test_empty_store(store_url):
    d = deterministic(store_url)
    assert d.retrieve_ranked([0.1, 0.2], 3) == {"ranked": []}
    assert d.hydrate_content([]) == []


def test_ranked_result_shape_and_hydration(store_url):
    d = deterministic(store_url)
    landed(d)
    # Unlabelled content counts as top secret.
    assert d.retrieve_ranked([1.0, 0.0], 3) == {"ranked": []}
    with rv.with_caller_clearance(DC.gdpr()):
        out = d.retrieve_ranked([1.0, 0.0], 3)
        assert d.retrieve_ranked([1, 0], 3, rerank=True) == out
        assert d.retrieve_ranked(query_vector=(1.0, 0.0), top_k=0) == {"ranked": []}
        assert d.hydrate_content([CHUNK, "missing"]) == [{"chunk_id": CHUNK, "content": "Hello"}]
    assert list(out) == ["ranked"]
    [hit] = out["ranked"]
    assert list(hit) == ["chunk_id", "score", "anchor", "description", "coverage_status"]
    assert hit["chunk_id"] == CHUNK and hit["description"] == "Refund rules"
    assert hit["anchor"] == {"anchor": "policy.md §Refunds", "origin": "distilled"}
    assert hit["coverage_status"] == "distilled"
    assert isinstance(hit["score"], float) and math.isclose(hit["score"], 1.0)
    assert d.hydrate_content([CHUNK]) == []


def test_hydration_gates_every_chunk_by_clearance(sqlite_url):
    public = labelled(sqlite_url, "public", PUBLIC_DOC, "p")
    labelled(sqlite_url, "secret", SECRET_DOC, "s")
    # No clearance reads as public; PII as secret.
    assert [c["chunk_id"] for c in public.hydrate_content([S_CHUNK, P_CHUNK])] == [P_CHUNK]
    with rv.with_caller_clearance(DC.pii()):
        assert [c["chunk_id"] for c in public.hydrate_content([S_CHUNK, P_CHUNK])] == [S_CHUNK, P_CHUNK]
    with rv.with_caller_clearance(DC.sensitive()):
        ranked = public.retrieve_ranked([1.0, 0.0], 10)["ranked"]
        assert [c["chunk_id"] for c in ranked] == [P_CHUNK]


def test_other_tenants_see_nothing(sqlite_url):
    d = deterministic(sqlite_url)
    landed(d)
    other = deterministic(sqlite_url, tenant="globex")
    assert other.retrieve_ranked([1.0, 0.0], 5) == {"ranked": []}
    with rv.with_caller_clearance(DC.gdpr()):
        assert other.hydrate_content([CHUNK]) == []
    assert other.read("AccountabilityAnchor", "policy.md §Refunds") is None
    row = d.read(" accountabilityanchor ", "policy.md §Refunds")
    assert row["anchor"] == "policy.md §Refunds" and row["origin"] == "distilled"
    assert d.read("ArtifactActivationEvent", "x") is None
    assert d.read("RAGINDEXACTIVATIONEVENT", "x") is None


@pytest.mark.parametrize("model", ["Chunk", "IndexEntry", "Embedding", "", "Anchor", 'a"b'])
def test_read_refuses_governed_and_unknown_models(model):
    # A store that cannot be reached: the refusal comes before any store work.
    d = deterministic("sqlite::memory:")
    with pytest.raises(ValueError) as e:
        d.read(model, "x")
    quoted = model.replace('"', '\\"')
    assert str(e.value).startswith(f"read(\"{quoted}\") is refused: '{model}' is not a non-governed metadata model")
    assert str(e.value).endswith("readable metadata models: AccountabilityAnchor, RagIndexActivationEvent, "
                                 "ArtifactActivationEvent.")


def test_argument_errors_and_deterministic_retrieve(sqlite_url):
    d = deterministic(sqlite_url)
    with pytest.raises(TypeError):
        d.retrieve_ranked("0.1", 3)
    with pytest.raises(OverflowError):
        d.retrieve_ranked([0.1], -1)
    with pytest.raises(TypeError):
        d.hydrate_content("chunk")
    with pytest.raises(RuntimeError) as e:
        d.retrieve("refunds", 3)
    assert str(e.value).startswith("retrieve failed: ")
    assert "OpenAI" in str(e.value)


def test_two_tenants_land_and_retrieve_the_same_document(store_url):
    """Row ids come from the source id and the anchor text: a second tenant's handbook.md
    under the same anchor lands, and each tenant retrieves only its own."""
    distillers = {}
    for tenant in ("acme", "globex"):
        d = deterministic(store_url, responses=[reply((f"Refunds of {tenant}", "policy.md §Refunds", [(0, 5)]))],
                          tenant=tenant)
        d.distill([DOC])
        report = d.confirm_with_embeddings(d.staged_ingest_ids()[0], "alice", vectors())
        assert report == {"index_entries": 1, "chunks": 1, "anchors": 1, "description_embeddings": 1,
                          "chunk_embeddings": 1}
        distillers[tenant] = d
    for tenant, d in distillers.items():
        with rv.with_caller_clearance(DC.gdpr()):
            [hit] = d.retrieve_ranked([1.0, 0.0], 5)["ranked"]
            assert d.hydrate_content([CHUNK]) == [{"chunk_id": CHUNK, "content": "Hello"}]
        assert hit["chunk_id"] == CHUNK and hit["description"] == f"Refunds of {tenant}"
        assert d.read("AccountabilityAnchor", "policy.md §Refunds")["chunk_refs"] in ([CHUNK], f'["{CHUNK}"]')
