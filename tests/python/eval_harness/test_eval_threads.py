"""Eight Python threads at once: one runner and harnesses built from it over one judgment
cache, and one leaderboard pushed and read (borrow errors, never a torn row).
tsan_eval.py runs the same scenario under ThreadSanitizer."""
import json
import threading

from rudivir import _rudivir as rv

PASS = json.dumps({"verdict": "pass", "rationale": "ok"})
THREADS = 8


def report(i):
    return {"recall_at_k_mean": float(i), "precision_at_k_mean": float(i), "mrr": float(i),
            "ndcg_at_k_mean": float(i), "utilization_mean": float(i), "k": i, "query_count": i}


def scenario():
    client = rv.LlmClient.mock([], PASS)
    runner = rv.EvalRunner(3, "m", client)
    board = rv.RetrieverLeaderboard()
    barrier = threading.Barrier(THREADS)
    errors = []
    borrow_errors = []

    def work(n):
        try:
            barrier.wait()
            samples = [{"id": f"s{j}", "query": f"q{j}", "answer": "a", "context": "c"} for j in range(4)]
            harness = rv.ProbeHarness(runner, max_retries=1)
            for round_ in range(3):
                if n % 2:
                    out = runner.run(samples)
                    assert [m["pass"] for m in out["metrics"]] == [4] * 5
                else:
                    out = harness.run(samples, ["x"])
                    assert out["all_probes_resolved"] and out["trust"]["resolved_count"] == 4
                for i in range(50):
                    try:
                        board.push(f"r{n}", report(i))
                    except RuntimeError as e:
                        borrow_errors.append(str(e))
                    try:
                        for row in board.rows():
                            values = row["report"]
                            assert len({values[k] for k in ("recall_at_k_mean", "mrr", "utilization_mean")}) == 1
                            assert values["k"] == values["query_count"] == int(values["mrr"])
                    except RuntimeError as e:
                        borrow_errors.append(str(e))
        except Exception as e:  # noqa: BLE001 (reported below)
            errors.append(e)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert set(borrow_errors) <= {"Already borrowed", "Already mutably borrowed"}
    # Four samples, five metrics: the shared cache answers every repeat once a judgment is
    # stored (threads that miss it at the same moment may each ask).
    assert 20 <= client.call_count <= 20 * THREADS
    return board


def test_threads_share_one_runner_and_one_leaderboard():
    board = scenario()
    assert 0 < len(board) <= THREADS * 150
