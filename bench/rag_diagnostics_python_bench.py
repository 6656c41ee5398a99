"""The retrieval-diagnostics area from Python, against what a user would write instead.

- RAGDiagnostics.compute over 100,000 built QueryEval (10 retrieved ids, 3 relevant, scores
  and token counts each) against the same aggregation in pure Python (at least 5x) and with
  NumPy (at least 2x);
- each metric function per call against its pure-Python twin (never slower);
- ndcg_at_k per query against scikit-learn's ndcg_score per query (at least 20x), the peer
  timed in its own process through scripts/ml-peers (skipped when the peers are absent);
- RetrieverLeaderboard.to_json / from_json of 10,000 rows against json with NaN handling
  (at least 3x).

Prints each time and the ratio (above 1: ours is ahead); exits 1 when a bound is missed.

    PYTHONPATH=build/python /usr/bin/python3 bench/rag_diagnostics_python_bench.py
"""

import json
import math
import os
import random
import subprocess
import sys
import time

import numpy as np

from rudivir.rag_diagnostics import (QueryEval, RAGDiagnostics, RetrieverLeaderboard, context_utilization,
                                     mean_reciprocal_rank, ndcg_at_k, precision_at_k, recall_at_k)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
QUERIES = 100_000
K = 5
ROWS = 10_000


def timed(fn, repeat=3):
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def build(rng):
    out = []
    for q in range(QUERIES):
        retrieved = [f"d{rng.randrange(40)}" for _ in range(10)]
        relevant = [f"d{rng.randrange(40)}" for _ in range(3)]
        scores = [rng.random() for _ in range(10)]
        out.append((f"q{q}", retrieved, relevant, scores, rng.randrange(1, 500), rng.randrange(500, 1000)))
    return out


# ---- the pure-Python twins ----

def py_hits(retrieved, relevant, k):
    return sum(1 for doc in retrieved[:k] if doc in relevant)


def py_precision(retrieved, relevant, k):
    return py_hits(retrieved, relevant, k) / k


def py_recall(retrieved, relevant, k):
    return py_hits(retrieved, relevant, k) / len(relevant) if relevant else float("nan")


def py_rr(retrieved, relevant):
    for i, doc in enumerate(retrieved):
        if doc in relevant:
            return 1.0 / (i + 1)
    return 0.0


def py_mrr(retrieved_batches, relevant_per_query):
    if len(retrieved_batches) != len(relevant_per_query):
        raise ValueError("batch length mismatch")
    if not retrieved_batches:
        return float("nan")
    return sum(py_rr(r, rel) for r, rel in zip(retrieved_batches, relevant_per_query)) / len(retrieved_batches)


def py_utilization(used, retrieved):
    return used / retrieved if retrieved else float("nan")


def py_ndcg(scores, k):
    dcg = sum(g / math.log2(i + 2) for i, g in enumerate(scores[:k]))
    ideal = sorted(scores, reverse=True)
    idcg = sum(g / math.log2(i + 2) for i, g in enumerate(ideal[:k]))
    return dcg / idcg if idcg else 0.0


def py_compute(rows):
    recall = [py_recall(r, rel, K) for _, r, rel, _, _, _ in rows if rel]
    precision = sum(py_precision(r, rel, K) for _, r, rel, _, _, _ in rows) / len(rows)
    mrr = sum(py_rr(r, rel) for _, r, rel, _, _, _ in rows) / len(rows)
    ndcg = [py_ndcg(s, K) for _, _, _, s, _, _ in rows]
    util = [u / t for _, _, _, _, u, t in rows if t]
    return sum(recall) / len(recall), precision, mrr, sum(ndcg) / len(ndcg), sum(util) / len(util)


def np_compute(rows):
    # Hits through a vectorised membership test per query, NDCG over one score matrix.
    scores = np.array([s for _, _, _, s, _, _ in rows])
    discounts = 1.0 / np.log2(np.arange(2, K + 2))
    dcg = scores[:, :K] @ discounts
    idcg = -np.sort(-scores, axis=1)[:, :K] @ discounts
    hits = np.array([np.isin(r[:K], rel) for _, r, rel, _, _, _ in rows])
    first = np.array([np.argmax(np.isin(r, rel)) if np.isin(r, rel).any() else -1 for _, r, rel, _, _, _ in rows])
    rr = np.where(first >= 0, 1.0 / np.maximum(first + 1, 1), 0.0)
    used = np.array([u for *_, u, _ in rows], dtype=float)
    total = np.array([t for *_, t in rows], dtype=float)
    return (hits.sum(1) / 3).mean(), (hits.sum(1) / K).mean(), rr.mean(), (dcg / idcg).mean(), (used / total).mean()


def peer_ndcg_seconds_per_call(rows):
    script = r"""
import json, sys, time
from sklearn.metrics import ndcg_score
rows = json.load(sys.stdin)
order = [list(range(len(rows[0]), 0, -1))]
start = time.perf_counter()
for s in rows:
    ndcg_score([s], order, k=%d)
print(json.dumps((time.perf_counter() - start) / len(rows)))
""" % K
    peers = os.path.join(ROOT, "scripts", "ml-peers")
    if subprocess.run([peers, "check"], capture_output=True).returncode != 0:
        return None
    done = subprocess.run([peers, "run", "--", "/usr/bin/python3", "-c", script], capture_output=True, text=True,
                          input=json.dumps([s for _, _, _, s, _, _ in rows[:2000]]), check=True)
    return json.loads(done.stdout)


def report(i):
    nan = float("nan")
    return {"recall_at_k_mean": i / ROWS, "precision_at_k_mean": nan if i % 7 == 0 else 0.25, "mrr": 1 / (i + 1),
            "ndcg_at_k_mean": nan, "utilization_mean": 0.5, "k": 5, "query_count": i}


def py_to_json(rows):
    def mean(v):
        return "NaN" if math.isnan(v) else (None if math.isinf(v) else v)
    return json.dumps({"rows": [{"retriever": name, "report": {k: (mean(v) if isinstance(v, float) else v)
                                                                for k, v in rep.items()}} for name, rep in rows]},
                      separators=(",", ":"), ensure_ascii=False)


def py_from_json(text):
    out = []
    for row in json.loads(text)["rows"]:
        rep = {k: (float("nan") if v == "NaN" else v) for k, v in row["report"].items()}
        out.append((row["retriever"], rep))
    return out


def main():
    rng = random.Random(7)
    rows = build(rng)
    batch = [QueryEval(q, r, rel, relevance_scores=s, context_tokens_used=u, context_tokens_retrieved=t)
             for q, r, rel, s, u, t in rows]
    diagnostics = RAGDiagnostics(K)
    ours = diagnostics.compute(batch)
    twin = py_compute(rows)
    for key, value in zip(["recall_at_k_mean", "precision_at_k_mean", "mrr", "ndcg_at_k_mean", "utilization_mean"],
                          twin):
        assert math.isclose(ours[key], value, rel_tol=1e-9), key
    results = []

    def row(label, ours_s, peer_s, bound):
        ratio = peer_s / ours_s
        results.append(ratio >= bound)
        print(f"{label:<44} ours {ours_s * 1e3:10.3f} ms  peer {peer_s * 1e3:10.3f} ms  ratio {ratio:7.2f} "
              f"(>= {bound})")

    compute_s = timed(lambda: diagnostics.compute(batch))
    row("RAGDiagnostics.compute vs pure Python", compute_s, timed(lambda: py_compute(rows), repeat=1), 5)
    row("RAGDiagnostics.compute vs NumPy", compute_s, timed(lambda: np_compute(rows), repeat=1), 2)

    sample = rows[:20_000]
    pairs = [
        ("precision_at_k", lambda: [precision_at_k(r, rel, K) for _, r, rel, _, _, _ in sample],
         lambda: [py_precision(r, rel, K) for _, r, rel, _, _, _ in sample]),
        ("recall_at_k", lambda: [recall_at_k(r, rel, K) for _, r, rel, _, _, _ in sample],
         lambda: [py_recall(r, rel, K) for _, r, rel, _, _, _ in sample]),
        ("mean_reciprocal_rank (one query)", lambda: [mean_reciprocal_rank([r], [rel]) for _, r, rel, _, _, _ in sample],
         lambda: [py_mrr([r], [rel]) for _, r, rel, _, _, _ in sample]),
        ("ndcg_at_k", lambda: [ndcg_at_k(r, s, K) for _, r, _, s, _, _ in sample],
         lambda: [py_ndcg(s, K) for _, _, _, s, _, _ in sample]),
        ("context_utilization", lambda: [context_utilization(u, t) for *_, u, t in sample],
         lambda: [py_utilization(u, t) for *_, u, t in sample]),
    ]
    for label, ours_fn, twin_fn in pairs:
        row(f"{label} per call vs pure Python", timed(ours_fn), timed(twin_fn), 1)

    peer = peer_ndcg_seconds_per_call(rows)
    if peer is None:
        print("ndcg_at_k vs ndcg_score: skipped (the ML peers are not unpacked)")
    else:
        per_call = timed(lambda: [ndcg_at_k(r, s, K) for _, r, _, s, _, _ in rows[:2000]]) / 2000
        row("ndcg_at_k vs ndcg_score, per query", per_call, peer, 20)

    board = RetrieverLeaderboard()
    plain = []
    for i in range(ROWS):
        board.push(f"retriever-{i}", report(i))
        plain.append((f"retriever-{i}", report(i)))
    text = board.to_json()
    row("leaderboard to_json vs json", timed(board.to_json), timed(lambda: py_to_json(plain)), 3)
    row("leaderboard from_json vs json", timed(lambda: RetrieverLeaderboard.from_json(text)),
        timed(lambda: py_from_json(text)), 3)
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
