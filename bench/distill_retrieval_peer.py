"""The distiller's read road against plain Python on the same tables.

Runs build/bench/distill_retrieval_bench with RUDIVIR_DISTILL_BENCH_KEEP set, so each database
it populated (1,000 and 10,000 clusters of three chunks, 384-dimensional embeddings; SQLite
and, when RUDIVIR_TEST_POSTGRES_URL is set, PostgreSQL) is kept, then runs the same 20
queries there in plain Python: sqlite3 or psycopg2, json.loads of every stored vector, NumPy
brute-force cosine top-k of the descriptions, the index entries, chunk rows and anchor rows
read by key, the same tenant, clearance (none: Public), scope and embedding gates, and the
fine ranking of the chunks; then the hydration of every chunk returned (each request's
fastest of five runs, on both sides). Prints both times and the ratio (above 1: the
distiller is ahead). Succeeds when the distiller is at least three times as fast at 10,000
clusters and never slower.

    RUDIVIR_TEST_POSTGRES_URL=postgres://... /usr/bin/python3 bench/distill_retrieval_peer.py
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

DIMENSIONS = 384
QUERIES = 20
TOP_K = 10
HYDRATE_RUNS = 5
TENANT = "bench"
SPACE = "distill-v1"
RANK = {"public": 0, "restricted": 1, "confidential": 2, "secret": 3, "top_secret": 4}
TOP_SECRET = 4
CALLER = 0  # no clearance installed reads as Public
OWNING_LEVEL = "build"


def element(seed, j):
    x = (seed * 2654435761 + j * 40503 + 12345) & 0xFFFFFFFF
    return (((x >> 8) % 17) - 8) / 8.0


def query(q):
    seed = 7 * q + 5 + 1000000
    return np.array([element(seed, j) for j in range(DIMENSIONS)])


def grep_stable(anchor):
    a = anchor.strip()
    if not a or a.lower().startswith("kp://"):
        return False
    return "§" in a or "::" in a or "#" in a or "(" in a


def level(text):
    return RANK.get(text, TOP_SECRET) if isinstance(text, str) else TOP_SECRET


class Store:
    def __init__(self, conn, ph):
        self.conn = conn
        self.ph = ph

    def all(self, sql, args):
        cur = self.conn.cursor()
        cur.execute(sql.replace("?", self.ph), args)
        rows = cur.fetchall()
        cur.close()
        return rows

    def one(self, sql, args):
        rows = self.all(sql, args)
        return rows[0] if rows else None


def cosine(matrix, q):
    norms = np.linalg.norm(matrix, axis=1) * np.linalg.norm(q)
    dots = matrix @ q
    return np.divide(dots, norms, out=np.zeros_like(dots), where=norms != 0)


def retrieve(store, q, top_k):
    rows = store.all("SELECT id, target_id, vector FROM rag_embeddings WHERE tenant_id = ? AND space = ? "
                     "AND target_kind = ?", (TENANT, SPACE, "description"))
    if not rows:
        return []
    matrix = np.array([json.loads(r[2]) for r in rows], dtype=np.float64)
    scores = cosine(matrix, q)
    k = min(top_k, len(rows))
    best = np.argpartition(-scores, k - 1)[:k] if k < len(rows) else np.arange(len(rows))
    best = sorted(best, key=lambda i: (-scores[i], rows[i][0]))
    table, order = {}, []
    for i in best:
        key = rows[i][1]
        entry = store.one("SELECT description, coverage_status, chunk_refs, classification, owning_level, "
                          "cascade_scope FROM rag_index_entries WHERE id = ? AND tenant_id = ?", (key, TENANT))
        if entry is None:
            continue
        description, coverage, refs, classification, owning, scope = entry
        permitted = scope == "generic" or owning == OWNING_LEVEL
        for cid in json.loads(refs):
            if cid not in table:
                table[cid] = [description, coverage, permitted, level(classification)]
                order.append(cid)
            else:
                table[cid][2] = table[cid][2] and permitted
                table[cid][3] = max(table[cid][3], level(classification))
    vectors = {}
    if order:
        marks = ",".join("?" * len(order))
        for target, vector in store.all(f"SELECT target_id, vector FROM rag_embeddings WHERE tenant_id = ? AND "
                                        f"space = ? AND target_kind = ? AND target_id IN ({marks})",
                                        (TENANT, SPACE, "chunk", *order)):
            vectors[target] = json.loads(vector)
    candidates = []
    for cid in order:
        chunk = store.one("SELECT accountability_anchors, sensitivity FROM rag_chunks WHERE id = ? AND tenant_id = ?",
                          (cid, TENANT))
        if chunk is None:
            continue
        anchors = json.loads(chunk[0])
        description, coverage, permitted, classification = table[cid]
        if CALLER < max(classification, level(chunk[1])) or not permitted or cid not in vectors:
            continue
        found = None
        for a in anchors:
            if not grep_stable(a):
                continue
            row = store.one("SELECT origin FROM rag_accountability_anchors WHERE id = ? AND tenant_id = ?", (a, TENANT))
            if row is not None and row[0] in ("distilled", "hand-authored"):
                found = (a, row[0])
                break
        if found is None:
            raise RuntimeError(f"accountability anchor does not grep-resolve: {anchors[0] if anchors else cid}")
        candidates.append((cid, found, description, coverage, vectors[cid]))
    if not candidates:
        return []
    scores = cosine(np.array([c[4] for c in candidates], dtype=np.float64), q)
    ranked = sorted(range(len(candidates)), key=lambda i: -scores[i])
    return [(candidates[i][0], float(scores[i]), candidates[i][1], candidates[i][2], candidates[i][3]) for i in ranked]


def hydrate(store, chunk_ids):
    out = []
    for cid in chunk_ids:
        chunk = store.one("SELECT content, sensitivity, index_key FROM rag_chunks WHERE id = ? AND tenant_id = ?",
                          (cid, TENANT))
        if chunk is None:
            continue
        content, sensitivity, key = chunk
        entry = store.one("SELECT coverage_status, chunk_refs, classification, owning_level, cascade_scope "
                          "FROM rag_index_entries WHERE id = ? AND tenant_id = ?", (key, TENANT))
        if entry is None:
            continue
        json.loads(entry[1])
        if CALLER < max(level(entry[2]), level(sensitivity)):
            continue
        if entry[4] != "generic" and entry[3] != OWNING_LEVEL:
            continue
        out.append((cid, content))
    return out


def peer_times(store):
    queries = [query(q) for q in range(QUERIES)]
    start = time.perf_counter()
    results = [retrieve(store, q, TOP_K) for q in queries]
    retrieve_ms = 1000 * (time.perf_counter() - start)
    assert all(len(r) == 3 * TOP_K for r in results), [len(r) for r in results]
    requests = [[c[0] for c in r] for r in results]
    # Each request's fastest of HYDRATE_RUNS runs, summed, as the distiller's side times them.
    hydrate_ms = 0.0
    for ids in requests:
        fastest = float("inf")
        for _ in range(HYDRATE_RUNS):
            start = time.perf_counter()
            assert len(hydrate(store, ids)) == len(ids)
            fastest = min(fastest, time.perf_counter() - start)
        hydrate_ms += 1000 * fastest
    return retrieve_ms, hydrate_ms


def ours(binary, keep):
    env = dict(os.environ, RUDIVIR_DISTILL_BENCH_KEEP=keep)
    out = subprocess.run([binary, "--benchmark_format=json"], check=True, capture_output=True, text=True,
                         env=env).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("error_occurred"):
            continue
        name, database, clusters = b["name"].split("/")[:3]
        times[(name[3:], "sqlite" if database == "0" else "postgres", int(clusters))] = b["real_time"]
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/bench/distill_retrieval_bench")
    args = parser.parse_args()
    pg = os.environ.get("RUDIVIR_TEST_POSTGRES_URL")
    peer = {}
    with tempfile.TemporaryDirectory() as keep:
        mine = ours(args.binary, keep)
        for clusters in (1000, 10000):
            import sqlite3

            path = os.path.join(keep, f"sqlite-{clusters}.db")
            if os.path.exists(path):
                conn = sqlite3.connect(path)
                r, h = peer_times(Store(conn, "?"))
                conn.close()
                peer[("RetrieveRanked", "sqlite", clusters)] = r
                peer[("HydrateContent", "sqlite", clusters)] = h
            schema_file = os.path.join(keep, f"postgres-{clusters}.url")
            if pg and os.path.exists(schema_file):
                import psycopg2

                schema = open(schema_file).read().strip()
                conn = psycopg2.connect(pg, options=f"-csearch_path={schema}")
                conn.autocommit = True
                try:
                    r, h = peer_times(Store(conn, "%s"))
                    peer[("RetrieveRanked", "postgres", clusters)] = r
                    peer[("HydrateContent", "postgres", clusters)] = h
                finally:
                    conn.cursor().execute(f"DROP SCHEMA IF EXISTS {schema} CASCADE")
                    conn.close()
    print(f"{'operation (20 queries)':24} {'database':9} {'clusters':>8} {'distiller ms':>13} {'Python ms':>10} "
          f"{'ratio':>7}")
    ok = True
    rows = 0
    for key in sorted(mine):
        if key not in peer:
            continue
        ratio = peer[key] / mine[key]
        rows += 1
        ok = ok and ratio >= (3 if key[2] == 10000 else 1)
        print(f"{key[0]:24} {key[1]:9} {key[2]:8} {mine[key]:13.1f} {peer[key]:10.1f} {ratio:7.2f}")
    return 0 if ok and rows else 1


if __name__ == "__main__":
    sys.exit(main())
