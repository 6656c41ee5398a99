"""The retrieval evaluation plane against Python peers on the same work.

Runs build/bench/distill_eval_bench (built with -DRUDIVIR_BUILD_BENCH=ON), then the same
work in this process:
- the RAG report over 100,000 queries (10 retrieved ids, 3 relevant, graded scores, k 5)
  in pure Python and with NumPy (one rectangular array per field);
- nDCG per query and over the queries as one batch with scikit-learn's ndcg_score, when
  scikit-learn is importable (a private unpack of Debian's python3-sklearn on PYTHONPATH;
  never installed beside the build's Boost);
- 100,000 judgment-cache keys with hashlib;
- the leaderboard JSON of 10,000 rows with json.dumps and json.loads.
Prints milliseconds of both sides and the ratio (above 1: the engine is ahead).

    /usr/bin/python3 bench/distill_eval_peers.py [--binary build/bench/distill_eval_bench]
"""

import argparse
import hashlib
import json
import math
import struct
import subprocess
import time

QUERIES = 100000
ROWS = 10000
K = 5


def data():
    """The benchmark's queries: (retrieved, relevant, scores)."""
    out = []
    for i in range(QUERIES):
        retrieved = [f"d{i * 7 + j}" for j in range(10)]
        relevant = [retrieved[p] for p in (i % 10, (i + 3) % 10, (i + 7) % 10)]
        scores = [float((i * 31 + j * 17) % 5) for j in range(10)]
        out.append((retrieved, relevant, scores))
    return out


def ndcg(scores, k):
    n = min(k, len(scores))
    dcg = sum(scores[i] / math.log2(i + 2) for i in range(n))
    ideal = sorted(scores, reverse=True)
    idcg = sum(ideal[i] / math.log2(i + 2) for i in range(n))
    return dcg / idcg if idcg != 0 else 0.0


def pure_report(queries):
    recall = precision = rr = nd = 0.0
    for retrieved, relevant, scores in queries:
        hits = sum(1 for d in retrieved[:K] if d in relevant)
        recall += hits / len(relevant)
        precision += hits / K
        rr += next((1.0 / (i + 1) for i, d in enumerate(retrieved) if d in relevant), 0.0)
        nd += ndcg(scores, K)
    n = len(queries)
    return recall / n, precision / n, rr / n, nd / n


def numpy_report(arrays):
    import numpy as np
    hit, scores = arrays
    hits = hit[:, :K].sum(axis=1)
    recall = (hits / 3.0).mean()
    precision = (hits / K).mean()
    first = np.where(hit.any(axis=1), hit.argmax(axis=1) + 1, np.inf)
    rr = (1.0 / first).mean()
    discount = 1.0 / np.log2(np.arange(2, K + 2))
    dcg = (scores[:, :K] * discount).sum(axis=1)
    ideal = -np.sort(-scores, axis=1)[:, :K]
    idcg = (ideal * discount).sum(axis=1)
    nd = np.divide(dcg, idcg, out=np.zeros_like(dcg), where=idcg != 0).mean()
    return recall, precision, rr, nd


def timed(fn, *args, repeat=3):
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        fn(*args)
        best = min(best, time.perf_counter() - start)
    return best * 1000


def judge_keys(samples):
    prefix = b""
    for field in (b"bench-model", b"faithfulness-v1", PROMPT):
        prefix += struct.pack("<Q", len(field)) + field
    for q, a, c in samples:
        h = hashlib.sha256(prefix)
        for field in (q, a, c):
            h.update(struct.pack("<Q", len(field)))
            h.update(field)
        "judge:v1:" + h.hexdigest()


PROMPT = b""


def board():
    rows = []
    for i in range(ROWS):
        x = (i % 97) / 97.0
        rows.append({"retriever": f"retriever-{i}", "report": {
            "recall_at_k_mean": x, "precision_at_k_mean": x / 2, "mrr": 1 - x, "ndcg_at_k_mean": x / 3,
            "utilization_mean": 0.75, "k": 10, "query_count": 1000}})
    return {"rows": rows}


def engine_times(binary):
    out = subprocess.run([binary, "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout
    return {b["name"][3:]: b["real_time"] for b in json.loads(out)["benchmarks"] if not b.get("error_occurred")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/bench/distill_eval_bench")
    args = parser.parse_args()
    ours = engine_times(args.binary)
    queries = data()
    rows = []
    rows.append(("report", "pure Python", ours["Report"], timed(pure_report, queries, repeat=1), 10))
    try:
        import numpy as np
        hit = np.array([[d in rel for d in ret] for ret, rel, _ in queries], dtype=bool)
        scores = np.array([s for _, _, s in queries])
        rows.append(("report", "NumPy", ours["Report"], timed(numpy_report, (hit, scores)), 3))
    except ImportError:
        print("NumPy not importable: its row is skipped")
    try:
        from sklearn.metrics import ndcg_score
        import numpy as np
        per_query = lambda: [ndcg_score([s], [list(range(10, 0, -1))], k=K) for _, _, s in queries]
        rows.append(("nDCG per query", "ndcg_score", ours["NdcgPerQuery"], timed(per_query, repeat=1), 20))
        y_true = np.array([s for _, _, s in queries])
        y_score = np.tile(np.arange(10, 0, -1), (QUERIES, 1))
        rows.append(("nDCG batch", "ndcg_score", ours["NdcgPerQuery"], timed(lambda: ndcg_score(y_true, y_score, k=K)), 1))
    except ImportError:
        print("scikit-learn not importable (put a private unpack on PYTHONPATH): the nDCG rows are skipped")
    global PROMPT
    PROMPT = prompt_from_source()
    samples = [(f"query {i}".encode(), f"answer {i}".encode(), f"context {i}".encode()) for i in range(QUERIES)]
    rows.append(("judge keys", "hashlib", ours["JudgeKeys"], timed(judge_keys, samples), 2))
    doc = board()
    text = json.dumps(doc, separators=(",", ":"))
    rows.append(("leaderboard to_json", "json", ours["LeaderboardToJson"],
                 timed(lambda: json.dumps(doc, separators=(",", ":"))), 3))
    rows.append(("leaderboard from_json", "json", ours["LeaderboardFromJson"], timed(json.loads, text), 3))
    print(f"{'work':24} {'peer':12} {'engine ms':>10} {'peer ms':>10} {'ratio':>8} {'goal':>6}")
    for work, peer, mine, theirs, goal in rows:
        print(f"{work:24} {peer:12} {mine:10.2f} {theirs:10.2f} {theirs / mine:8.1f} {goal:>5}x")


def prompt_from_source():
    """The faithfulness prompt as the engine keys it (read from its source file)."""
    import os
    import re
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "distill", "eval", "prompts.cpp")
    text = open(path, encoding="utf-8").read()
    return re.search(r'kFaithfulnessPrompt =\s*R"P\((.*?)\)P"', text, re.S).group(1).encode()


if __name__ == "__main__":
    main()
