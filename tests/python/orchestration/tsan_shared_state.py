"""Drives the orchestration classes' shared state from 8 threads at once: concurrent runs
of one plan monitor, spawn/transition/terminate on one lifecycle manager, emit on one
reasoning store, and one outbox. Not a pytest module: run it against a ThreadSanitizer build
of the extension (the report goes to stderr; the exit status is 66 when ThreadSanitizer
reported a race):

    RUDIVIR_BUILD_DIR=build-tsan RUDIVIR_BUILD_TARGET=_rudivir scripts/build -DRUDIVIR_TSAN=ON
    TSAN_OPTIONS="suppressions=scripts/tsan.supp exitcode=66" \\
      LD_PRELOAD=$(gcc -print-file-name=libtsan.so) PYTHONPATH=build-tsan/python:tests/python/orchestration \\
      /usr/bin/python3 tests/python/orchestration/tsan_shared_state.py
"""

import json
import threading

import rudivir._rudivir as r
import test_concurrency as shared

THREADS = 8


def concurrent_runs():
    subtasks = [{"description": f"s{i}", "capabilities": [], "complexity": 0.2, "dependencies": [],
                 "required_context_keys": []} for i in range(3)]
    # One answer serves both stages, so the runs may take the mock's answers in any order.
    both = json.dumps({"subtasks": subtasks, "name": "p", "edges": []})
    monitor = r.OrchPlanMonitor(r.LlmClient.mock([], default_response=both))
    results = []
    lock = threading.Lock()

    def work(i):
        res = monitor.run("goal", ["k"], lambda node_id, spec: '{"ok": true}')
        with lock:
            results.append(res.success)

    shared.together(work)
    assert results == [True] * THREADS, results


def main():
    concurrent_runs()
    shared.test_one_manager_from_eight_threads()
    shared.test_one_store_from_eight_threads()
    shared.test_one_outbox_from_eight_threads()
    print("ok")


if __name__ == "__main__":
    main()
