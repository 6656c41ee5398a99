"""GovernedDistiller's read road and RankingEval from Python, against plain Python.

Retrieval: a deterministic distiller lands 1,000 and 10,000 clusters of three chunks
(384-dimensional vectors, labelled public) on SQLite and, when RUDIVIR_TEST_POSTGRES_URL is
set, on PostgreSQL; then 20 queries go through retrieve_ranked (top 10 clusters) and the
chunks they return through hydrate_content (each request's fastest of five runs, on each
side). The peer runs the same queries on the same tables in plain Python (sqlite3 or
psycopg2, json, NumPy cosine, the same gates: the functions of
bench/distill_retrieval_peer.py).
RankingEval.evaluate scores 100,000 query dicts against the same metrics written in pure
Python. Prints both times and the ratio (above 1: ours is ahead); succeeds when every
ratio at 10,000 clusters and the evaluation's are at least 3.

    RUDIVIR_TEST_POSTGRES_URL=postgres://... PYTHONPATH=build/python \\
      /usr/bin/python3 bench/distill_python_bench.py
"""

import json
import math
import os
import random
import subprocess
import sys
import tempfile
import time
import uuid

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import distill_retrieval_peer as peer  # noqa: E402

from rudivir import _rudivir as rv  # noqa: E402

CHUNKS = 3
SPAN = 4
HYDRATE_PASSES = 5


def land(url, clusters):
    """A deterministic distiller over `clusters` landed clusters, and the query vectors."""
    rng = np.random.default_rng(clusters)
    content = "abc " * (clusters * CHUNKS)
    reply = json.dumps({"clusters": [
        {"description": f"Cluster {i}", "anchor": f"bench.md §{i}",
         "chunks": [{"start": SPAN * (CHUNKS * i + j), "end": SPAN * (CHUNKS * i + j) + 3} for j in range(CHUNKS)]}
        for i in range(clusters)]})
    d = rv.GovernedDistiller(url, peer.TENANT, "bench", "D1-R1", space=peer.SPACE, distill_responses=[reply],
                             who_clearance=["top_secret"], subtree_label="public", chunk_sensitivity_label="public")
    out = d.distill([{"source_id": "bench.md", "locator": "bench.md", "content": content}])
    writes = [{"target_kind": "description", "target_id": c["cluster_id"],
               "vector": rng.standard_normal(peer.DIMENSIONS).tolist()} for c in out["descriptions"]]
    writes += [{"target_kind": "chunk", "target_id": c["chunk_id"],
                "vector": rng.standard_normal(peer.DIMENSIONS).tolist()} for c in out["chunks"]]
    d.confirm_with_embeddings(d.staged_ingest_ids()[0], "bench", writes)
    return d, [rng.standard_normal(peer.DIMENSIONS) for _ in range(peer.QUERIES)]


def best_ms(requests, call):
    """The hydration of every request, each timed on its own and the fastest of
    HYDRATE_PASSES runs kept, summed in ms. A request takes well under a millisecond, so
    on a loaded machine one preemption (several ms) would otherwise decide the row; timed
    one by one, some run of each request is left undisturbed, on either side."""
    best = [math.inf] * len(requests)
    for _ in range(HYDRATE_PASSES):
        for i, ids in enumerate(requests):
            start = time.perf_counter()
            assert len(call(ids)) == len(ids)
            best[i] = min(best[i], time.perf_counter() - start)
    return 1000 * sum(best)


def our_times(d, queries):
    lists = [q.tolist() for q in queries]
    start = time.perf_counter()
    results = [d.retrieve_ranked(q, peer.TOP_K)["ranked"] for q in lists]
    retrieve_ms = 1000 * (time.perf_counter() - start)
    assert all(len(r) == CHUNKS * peer.TOP_K for r in results), [len(r) for r in results]
    requests = [[c["chunk_id"] for c in r] for r in results]
    return retrieve_ms, best_ms(requests, d.hydrate_content)


def peer_times(store, queries):
    start = time.perf_counter()
    results = [peer.retrieve(store, q, peer.TOP_K) for q in queries]
    retrieve_ms = 1000 * (time.perf_counter() - start)
    assert all(len(r) == CHUNKS * peer.TOP_K for r in results), [len(r) for r in results]
    requests = [[c[0] for c in r] for r in results]
    return retrieve_ms, best_ms(requests, lambda ids: peer.hydrate(store, ids))


def postgres_schema(admin):
    schema = "distill_bench_" + uuid.uuid4().hex[:10]
    subprocess.run(["psql", admin, "-q", "-c", f"CREATE SCHEMA {schema}"], check=True, capture_output=True)
    sep = "&" if "?" in admin else "?"
    return schema, f"{admin}{sep}options=-csearch_path%3D{schema}"


def retrieval_rows():
    rows = []
    pg = os.environ.get("RUDIVIR_TEST_POSTGRES_URL")
    for clusters in (1000, 10000):
        with tempfile.TemporaryDirectory() as folder:
            import sqlite3

            path = os.path.join(folder, "rag.db")
            d, queries = land(f"sqlite:{path}", clusters)
            ours = our_times(d, queries)
            conn = sqlite3.connect(path)
            theirs = peer_times(peer.Store(conn, "?"), queries)
            conn.close()
            del d
            rows += [("retrieve_ranked", "sqlite", clusters, ours[0], theirs[0]),
                     ("hydrate_content", "sqlite", clusters, ours[1], theirs[1])]
        if pg:
            import psycopg2

            schema, url = postgres_schema(pg)
            conn = psycopg2.connect(pg, options=f"-csearch_path={schema}")
            conn.autocommit = True
            try:
                d, queries = land(url, clusters)
                ours = our_times(d, queries)
                theirs = peer_times(peer.Store(conn, "%s"), queries)
                del d
                rows += [("retrieve_ranked", "postgres", clusters, ours[0], theirs[0]),
                         ("hydrate_content", "postgres", clusters, ours[1], theirs[1])]
            finally:
                conn.cursor().execute(f"DROP SCHEMA IF EXISTS {schema} CASCADE")
                conn.close()
    return rows


def python_ranking(k, batch):
    """The ranking means, written as a Python user would."""
    recall, precision, rr, ndcg, used = [], [], [], [], []
    for q in batch:
        retrieved, relevant = q["retrieved"], q["relevant"]
        top = retrieved[:k]
        hits = sum(1 for r in top if r in relevant)
        if relevant:
            recall.append(hits / len(relevant))
        precision.append(hits / k if retrieved and relevant else 0.0)
        first = next((i for i, r in enumerate(retrieved) if r in relevant), None)
        rr.append(0.0 if first is None or not relevant else 1.0 / (first + 1))
        scores = q.get("relevance_scores")
        if scores is not None:
            c = min(k, len(retrieved))
            dcg = sum(scores[i] / math.log2(i + 2) for i in range(c))
            ideal = sorted(scores, reverse=True)
            idcg = sum(ideal[i] / math.log2(i + 2) for i in range(c))
            ndcg.append(dcg / idcg if idcg else 0.0)
        u, t = q.get("context_tokens_used"), q.get("context_tokens_retrieved")
        if u is not None and t:
            used.append(u / t)

    def mean(xs):
        return sum(xs) / len(xs) if xs else float("nan")

    return {"recall_at_k_mean": mean(recall), "precision_at_k_mean": mean(precision), "mrr": mean(rr),
            "ndcg_at_k_mean": mean(ndcg), "utilization_mean": mean(used), "k": k, "query_count": len(batch)}


def evaluation_row():
    rand = random.Random(0)
    batch = []
    for i in range(100000):
        retrieved = [f"c{rand.randrange(50)}" for _ in range(10)]
        batch.append({"query_id": f"q{i}", "retrieved": retrieved, "relevant": [f"c{rand.randrange(50)}" for _ in range(3)],
                      "relevance_scores": [rand.random() for _ in retrieved],
                      "context_tokens_used": rand.randrange(100), "context_tokens_retrieved": 100})
    evaluator = rv.RankingEval(5)
    start = time.perf_counter()
    ours = evaluator.evaluate(batch)
    ours_ms = 1000 * (time.perf_counter() - start)
    start = time.perf_counter()
    theirs = python_ranking(5, batch)
    theirs_ms = 1000 * (time.perf_counter() - start)
    for key in ours:
        assert math.isclose(ours[key], theirs[key], rel_tol=1e-9), (key, ours[key], theirs[key])
    return ("RankingEval.evaluate", "-", 100000, ours_ms, theirs_ms)


def main():
    rows = retrieval_rows() + [evaluation_row()]
    print(f"{'operation':22} {'database':9} {'size':>7} {'ours ms':>9} {'Python ms':>10} {'ratio':>7}")
    ok = True
    for name, database, size, ours, theirs in rows:
        ratio = theirs / ours
        if size >= 10000:
            ok = ok and ratio >= 3
        print(f"{name:22} {database:9} {size:7} {ours:9.1f} {theirs:10.1f} {ratio:7.2f}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
