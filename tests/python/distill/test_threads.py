"""Eight Python threads on one distiller at once: distill, confirm, retrieve, repr and
ledger_entry_count. Every pass stages under a distinct id and every ingest gets exactly one
ledger entry. tsan_distiller.py runs the same scenario under ThreadSanitizer."""

import threading

from distill_helpers import CHUNK, REFUNDS, deterministic, landed, vectors
from rudivir import _rudivir as rv

THREADS = 8


def together(work):
    """Runs work(i) on THREADS threads released at once; re-raises the first failure."""
    start = threading.Barrier(THREADS)
    failures = []

    def run(i):
        try:
            start.wait()
            work(i)
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]


def scenario(url):
    """Eight threads distil, confirm (each confirm landing its rows in a read-then-write
    transaction, which on SQLite waits for the write lock) and read one distiller."""
    d = deterministic(url, responses=[REFUNDS] * (THREADS + 1))
    # Ingest 0 lands with vectors first, so retrieval has something to find.
    landed(d)
    docs = [{"source_id": f"d{i}.md", "locator": f"d{i}.md", "content": "Hello world"} for i in range(THREADS)]
    seen = []

    def distill_and_look(i):
        d.distill([docs[i]])
        seen.append((repr(d), d.ledger_entry_count(), len(d.retrieve_ranked([1.0, 0.0], 2)["ranked"])))

    together(distill_and_look)
    staged = d.staged_ingest_ids()
    assert sorted(staged) == sorted(f"s1::ingest::{i}" for i in range(THREADS + 1)), staged

    def confirm_and_look(i):
        d.confirm_with_embeddings(f"s1::ingest::{i + 1}", f"user{i}", [])
        d.retrieve_ranked([1.0, 0.0], 3)
        repr(d)
        d.ledger_entry_count()

    def confirm_again(i):
        # Confirming an ingest another thread confirmed adds no entry.
        d.confirm_with_embeddings(f"s1::ingest::{(i + 1) % THREADS + 1}", f"user{i}", [])
        d.ledger_entry_count()

    together(confirm_and_look)
    together(confirm_again)
    assert d.ledger_entry_count() == THREADS + 1
    assert all(d.ledger_entry(f"s1::ingest::{i}") is not None for i in range(THREADS + 1))
    assert repr(d).endswith(f"staged={THREADS + 1})")
    assert len(seen) == THREADS

    # Each thread's own clearance decides what it sees, while the others run.
    def gated(i):
        for _ in range(5):
            if i % 2:
                assert d.retrieve_ranked([1.0, 0.0], 3) == {"ranked": []}
                assert d.hydrate_content([CHUNK]) == []
            else:
                with rv.with_caller_clearance(rv.DataClassification.gdpr()):
                    assert [c["chunk_id"] for c in d.retrieve_ranked([1.0, 0.0], 3)["ranked"]] == [CHUNK]
                    assert len(d.hydrate_content([CHUNK])) == 1

    together(gated)
    return d


def test_eight_threads_on_one_distiller(postgres_url):
    scenario(postgres_url)


def test_eight_threads_on_sqlite(sqlite_url):
    scenario(sqlite_url)


def test_vectors_land_under_threads(postgres_url):
    d = deterministic(postgres_url, responses=[REFUNDS])
    d.distill([{"source_id": "guide.md", "locator": "g", "content": "Hello world"}])
    ingest = d.staged_ingest_ids()[0]

    def confirm(i):
        try:
            d.confirm_with_embeddings(ingest, "alice", vectors())
        except RuntimeError:
            pass

    together(confirm)
    assert d.ledger_entry_count() == 1
    with rv.with_caller_clearance(rv.DataClassification.gdpr()):
        assert len(d.retrieve_ranked([1.0, 0.0], 1)["ranked"]) == 1
