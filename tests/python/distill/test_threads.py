"""Eight Python threads on one distiller at once: distill, confirm, retrieve, repr and
ledger_entry_count. Every pass stages under a distinct id and every ingest gets exactly one
ledger entry. tsan_distiller.py runs the same scenario under ThreadSanitizer."""

import threading

from conftest import REFUNDS, deterministic, vectors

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
    d = deterministic(url, responses=[REFUNDS] * THREADS)
    docs = [{"source_id": f"d{i}.md", "locator": f"d{i}.md", "content": "Hello world"} for i in range(THREADS)]
    seen = []

    def distill_and_look(i):
        d.distill([docs[i]])
        seen.append((repr(d), d.ledger_entry_count(), len(d.retrieve_ranked([1.0, 0.0], 2)["ranked"])))

    together(distill_and_look)
    staged = d.staged_ingest_ids()
    assert sorted(staged) == sorted(f"s1::ingest::{i}" for i in range(THREADS)), staged

    def confirm_and_look(i):
        d.confirm_with_embeddings(f"s1::ingest::{i}", f"user{i}", [])
        # A second confirm of the same ingest from another thread adds nothing.
        d.confirm_with_embeddings(f"s1::ingest::{(i + 1) % THREADS}", f"user{i}", [])
        d.retrieve_ranked([1.0, 0.0], 3)
        repr(d)
        d.ledger_entry_count()

    together(confirm_and_look)
    assert d.ledger_entry_count() == THREADS
    assert all(d.ledger_entry(f"s1::ingest::{i}") is not None for i in range(THREADS))
    assert repr(d).endswith(f"staged={THREADS})")
    assert len(seen) == THREADS
    return d


def test_eight_threads_on_one_distiller(store_url):
    scenario(store_url)


def test_vectors_land_under_threads(sqlite_url):
    d = deterministic(sqlite_url, responses=[REFUNDS])
    d.distill([{"source_id": "guide.md", "locator": "g", "content": "Hello world"}])
    ingest = d.staged_ingest_ids()[0]
    together(lambda i: d.confirm_with_embeddings(ingest, "alice", vectors()))
    assert d.ledger_entry_count() == 1
    assert len(d.retrieve_ranked([1.0, 0.0], 1)["ranked"]) == 1
