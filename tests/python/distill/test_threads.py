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


def test_two_confirms_into_an_empty_space_land_one_length(tmp_path):
    """Two ingests confirmed at once into an empty space with vectors of two lengths: the
    length check and the write are one step for the space, so one confirm lands and the
    other is refused against the length the first stored; the space stays rankable."""
    for attempt in range(12):
        url = f"sqlite:{tmp_path / f'rag{attempt}.db'}"
        d = deterministic(url, responses=[REFUNDS, REFUNDS])
        docs = [{"source_id": f"d{i}.md", "locator": f"d{i}.md", "content": "Hello world"} for i in range(2)]
        for doc in docs:
            d.distill([doc])
        ingests = d.staged_ingest_ids()
        widths = [(1.0, 0.0), (1.0, 0.0, 0.0)]
        start = threading.Barrier(2)
        outcomes = [None, None]

        def confirm(i):
            vector = list(widths[i])
            writes = vectors(vector, vector, cluster=f"d{i}.md::cluster::0", chunk_id=f"d{i}.md::distilled::0::0")
            start.wait()
            try:
                d.confirm_with_embeddings(ingests[i], "alice", writes)
                outcomes[i] = "landed"
            except ValueError as e:
                outcomes[i] = str(e)

        threads = [threading.Thread(target=confirm, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(o == "landed" for o in outcomes) == [False, True], (attempt, outcomes)
        winner = outcomes.index("landed")
        refused = outcomes[1 - winner]
        assert refused.startswith("confirm_with_embeddings failed: invalid embedding: description "), refused
        assert refused.endswith(f"expected {len(widths[winner])} (the length of the vectors already in space "
                                "'distill-v1')"), refused
        with rv.with_caller_clearance(rv.DataClassification.gdpr()):
            ranked = d.retrieve_ranked(list(widths[winner]), 5)["ranked"]
        assert [hit["chunk_id"] for hit in ranked] == [f"d{winner}.md::distilled::0::0"]
