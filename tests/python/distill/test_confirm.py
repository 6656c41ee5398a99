"""confirm_with_embeddings, confirm, ledger_entry and ledger_entry_count: the landing
counts, the ledger's read-back, the write conversion and the refusals that record nothing."""

import sqlite3

import pytest

from distill_helpers import CHUNK, CLUSTER, DOC, REFUNDS, deterministic, landed, reply, vectors
from rudivir import _rudivir as rv


def test_confirm_lands_rows_and_reads_back(store_url):
    d = deterministic(store_url)
    assert d.ledger_entry_count() == 0
    d.distill([DOC])
    ingest = d.staged_ingest_ids()[0]
    assert d.ledger_entry(ingest) is None
    report = d.confirm_with_embeddings(ingest, "  alice  ", vectors())
    assert report == {"index_entries": 1, "chunks": 1, "anchors": 1, "description_embeddings": 1,
                      "chunk_embeddings": 1}
    assert list(report) == ["index_entries", "chunks", "anchors", "description_embeddings", "chunk_embeddings"]
    entry = d.ledger_entry(ingest)
    assert list(entry) == ["ingest_id", "confirmed_by", "evaluated", "verdict_zone", "disposition"]
    assert entry["ingest_id"] == ingest and entry["confirmed_by"] == "alice"
    assert entry["verdict_zone"] == "Held" and entry["disposition"] == "confirmed"
    assert list(entry["evaluated"]) == ["who", "subtree_classification", "sensitivity"]
    assert entry["evaluated"]["who"] == "top_secret"
    assert list(entry["evaluated"]["sensitivity"]) == ["level", "compartments"]
    assert d.ledger_entry_count() == 1
    assert d.ledger_entry("nope") is None
    # A confirm leaves the staged id in place.
    assert d.staged_ingest_ids() == [ingest]


def test_confirming_twice_keeps_one_entry(sqlite_url):
    d = deterministic(sqlite_url)
    d.distill([DOC])
    ingest = d.staged_ingest_ids()[0]
    d.confirm_with_embeddings(ingest, "alice", vectors())
    for writes in (vectors(), []):
        try:
            d.confirm_with_embeddings(ingest, "bob", writes)
        except Exception:
            pass
        assert d.ledger_entry_count() == 1
    assert d.ledger_entry(ingest)["confirmed_by"] == "alice"


@pytest.mark.parametrize("write, message", [
    ({"target_kind": "Chunk", "target_id": CHUNK, "vector": [0.1]},
     "target_kind must be 'description' or 'chunk', got 'Chunk'"),
    ({"target_kind": "chunk", "target_id": CHUNK, "vector": "0.1"}, "field 'vector' must be a list of floats"),
    ({"target_kind": "chunk", "target_id": CHUNK, "vector": [0.1, "x"]}, "field 'vector' must be a list of floats"),
    ({"target_kind": "chunk", "target_id": CHUNK}, "missing required field 'vector'"),
    ({"target_id": CHUNK, "vector": [0.1]}, "missing required field 'target_kind'"),
    ({"target_kind": "chunk", "target_id": 3, "vector": [0.1]}, "field 'target_id' must be a string"),
    (["chunk"], "each write must be a dict"),
])
def test_bad_write_stops_before_the_engine(sqlite_url, write, message):
    d = deterministic(sqlite_url)
    d.distill([DOC])
    ingest = d.staged_ingest_ids()[0]
    with pytest.raises(ValueError) as e:
        d.confirm_with_embeddings(ingest, "alice", [vectors()[0], write])
    assert str(e.value) == message
    assert d.ledger_entry_count() == 0


def test_int_vectors_and_empty_writes(sqlite_url):
    d = deterministic(sqlite_url, responses=[REFUNDS, REFUNDS])
    d.distill([DOC])
    ingest = d.staged_ingest_ids()[0]
    report = d.confirm_with_embeddings(ingest, "alice", [{"target_kind": "chunk", "target_id": CHUNK,
                                                          "vector": [1, 0]}])
    assert report["chunk_embeddings"] == 1 and report["description_embeddings"] == 0
    d.distill([DOC])
    assert d.confirm_with_embeddings(d.staged_ingest_ids()[1], "alice", [])["chunk_embeddings"] == 0


def test_refusals(sqlite_url):
    d = deterministic(sqlite_url)
    d.distill([DOC])
    ingest = d.staged_ingest_ids()[0]
    with pytest.raises(ValueError) as e:
        d.confirm_with_embeddings("nope", "alice", [])
    assert str(e.value) == "confirm_with_embeddings failed: confirm-ledger: unknown ingest 'nope' (never staged)"
    # The unknown ingest is reported before the principal is looked at.
    with pytest.raises(ValueError):
        d.confirm_with_embeddings("nope", "   ", [])
    for principal in ("", "   ", "...", "bob\u200b"):
        with pytest.raises(RuntimeError) as e:
            d.confirm_with_embeddings(ingest, principal, vectors())
        assert str(e.value).startswith("confirm_with_embeddings failed: confirm-ledger refused: the confirming "
                                       "principal ")
    assert d.ledger_entry_count() == 0
    with pytest.raises(TypeError):
        d.confirm_with_embeddings(ingest, "alice", tuple(vectors()))


def test_deterministic_confirm_names_the_missing_credential(sqlite_url):
    d = deterministic(sqlite_url)
    d.distill([DOC])
    with pytest.raises(RuntimeError) as e:
        d.confirm(d.staged_ingest_ids()[0], "alice")
    assert str(e.value).startswith("confirm failed: ")
    assert "OpenAI" in str(e.value)


def test_new_distiller_starts_with_an_empty_ledger(sqlite_url, tmp_path):
    first = deterministic(sqlite_url)
    first.distill([DOC])
    first.confirm_with_embeddings(first.staged_ingest_ids()[0], "alice", vectors())
    again = deterministic(sqlite_url)
    assert again.ledger_entry_count() == 0 and again.staged_ingest_ids() == []
    with sqlite3.connect(tmp_path / "rag.db") as conn:
        assert conn.execute("SELECT COUNT(*) FROM rag_embeddings").fetchone()[0] == 2
        assert conn.execute("SELECT COUNT(*) FROM rag_index_entries").fetchone()[0] == 1


IN_SPACE = "(the length of the vectors already in space 'distill-v1')"
FAQ = {"source_id": "faq.md", "locator": "docs/faq.md", "content": "Bye world"}
FAQ_REPLY = reply(("Farewells", "faq.md §Bye", [(0, 3)]))
FAQ_CLUSTER, FAQ_CHUNK = "faq.md::cluster::0", "faq.md::distilled::0::0"


def table_counts(path):
    with sqlite3.connect(path) as conn:
        return [conn.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0]
                for t in ("rag_index_entries", "rag_chunks", "rag_embeddings")]


def ranked_ids(d, query=(1.0, 0.0)):
    with rv.with_caller_clearance(rv.DataClassification.gdpr()):
        return [hit["chunk_id"] for hit in d.retrieve_ranked(list(query), 5)["ranked"]]


@pytest.mark.parametrize("description, chunk, message", [
    ((1.0, 0.0), (1.0, 0.0, 0.0),
     f"chunk '{CHUNK}' has 3 elements, expected 2 (the length of description '{CLUSTER}' in this confirm)"),
    ((1.0, 0.0), (),
     f"chunk '{CHUNK}' has 0 elements, expected 2 (the length of description '{CLUSTER}' in this confirm)"),
    ((), (0.5,), f"description '{CLUSTER}' has 0 elements, expected 1 (the length of chunk '{CHUNK}' in this confirm)"),
    ((), (), f"description '{CLUSTER}' has 0 elements, expected at least 1"),
    ((0.0, -0.0), (1.0, 0.0),
     f"description '{CLUSTER}' has only zeros; a description vector needs a nonzero element to be ranked"),
    # Non-finite elements are refused with the other checks, before the ledger hears of the confirm.
    ((1.0, float("nan")), (1.0, 0.0),
     f"description '{CLUSTER}' has a non-finite element at index 1 (NaN); vectors require finite values"),
    ((1.0, 0.0), (float("-inf"), 0.0),
     f"chunk '{CHUNK}' has a non-finite element at index 0 (-inf); vectors require finite values"),
    ((float("inf"), 0.0), (1.0, 0.0),
     f"description '{CLUSTER}' has a non-finite element at index 0 (inf); vectors require finite values"),
])
def test_unrankable_vectors_are_refused_before_anything_lands(sqlite_url, tmp_path, description, chunk, message):
    d = deterministic(sqlite_url)
    d.distill([DOC])
    ingest = d.staged_ingest_ids()[0]
    with pytest.raises(ValueError) as e:
        d.confirm_with_embeddings(ingest, "alice", vectors(description, chunk))
    assert str(e.value) == "confirm_with_embeddings failed: invalid embedding: " + message
    assert d.ledger_entry_count() == 0 and d.ledger_entry(ingest) is None
    assert table_counts(tmp_path / "rag.db") == [0, 0, 0]
    # The refusal spent nothing: the ingest confirms with good vectors, and a chunk of zeros
    # is kept (it ranks with score 0).
    d.confirm_with_embeddings(ingest, "alice", vectors(chunk=(0.0, 0.0)))
    assert ranked_ids(d) == [CHUNK]


def test_the_space_keeps_the_length_of_its_vectors_and_a_reconfirm_repairs(sqlite_url, tmp_path):
    d = deterministic(sqlite_url, responses=[REFUNDS, FAQ_REPLY])
    landed(d)
    d.distill([FAQ])
    second = d.staged_ingest_ids()[-1]
    wide = vectors((0.0, 1.0, 0.0), (0.0, 1.0, 0.0), cluster=FAQ_CLUSTER, chunk_id=FAQ_CHUNK)
    with pytest.raises(ValueError) as e:
        d.confirm_with_embeddings(second, "alice", wide)
    assert str(e.value) == (f"confirm_with_embeddings failed: invalid embedding: description '{FAQ_CLUSTER}' has 3 "
                            f"elements, expected 2 {IN_SPACE}")
    assert d.ledger_entry_count() == 1 and table_counts(tmp_path / "rag.db") == [1, 1, 2]
    assert ranked_ids(d) == [CHUNK]
    good = vectors((0.0, 1.0), (0.0, 1.0), cluster=FAQ_CLUSTER, chunk_id=FAQ_CHUNK)
    d.confirm_with_embeddings(second, "alice", good)
    assert ranked_ids(d, (0.0, 1.0)) == [FAQ_CHUNK, CHUNK]

    # A row of another length that an earlier version let in (here the first of the space
    # by id) breaks retrieval; re-confirming its ingest with vectors of the space's length
    # replaces it: the rows a confirm replaces do not set the length.
    with sqlite3.connect(tmp_path / "rag.db") as conn:
        conn.execute("UPDATE rag_embeddings SET vector = '[0,1,0]' WHERE id = ?",
                     (f"emb::distill-v1::chunk::{FAQ_CHUNK}",))
    with pytest.raises(RuntimeError, match="dimension mismatch"):
        ranked_ids(d)
    d.confirm_with_embeddings(second, "alice", good)
    assert ranked_ids(d) == [CHUNK, FAQ_CHUNK]
    assert d.ledger_entry_count() == 2
