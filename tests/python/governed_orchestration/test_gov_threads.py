"""Eight threads on one shared governance object at a time (also run under ThreadSanitizer)."""

import json
import threading
import uuid

from rudivir import _rudivir as r

THREADS = 8


def together(work):
    barrier = threading.Barrier(THREADS)
    errors = []

    def run(i):
        barrier.wait()
        try:
            work(i)
        except Exception as exc:  # reported by the assertion below
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_run_task_on_one_engine(org_yaml):
    engine = r.OrchZelkEngine.simple(org_yaml, r.OrchZelkEngineConfig(budget_usd=1.0))
    answer = json.dumps({"outputs": {}, "cost_usd": 0.03, "success": True})
    inside, peak, lock = [0], [0], threading.Lock()

    def delegate(task, inputs):
        with lock:
            inside[0] += 1
            peak[0] = max(peak[0], inside[0])
        with lock:
            inside[0] -= 1
        return answer

    def work(i):
        for _ in range(10):
            try:
                engine.run_task("D1-R1", "t1", {"i": i}, delegate)
            except RuntimeError as e:  # once consumption reaches the allocation, tasks are held
                assert "bypass required for held action" in str(e)

    together(work)
    left = engine.budget_remaining_pct()
    assert 0.0 <= left < 100.0
    # 80 runs asked for 2.40 of 1.00: 33 bookings fit, the rest were refused or held.
    assert abs(left - (1.0 - 33 * 0.03) * 100) < 1e-6
    assert peak[0] >= 1
    # Every slot was given back: the next run passes the concurrency gate.
    try:
        engine.run_task("D1-R1", "t1", {}, delegate)
    except RuntimeError as e:
        assert "max agents" not in str(e)


def test_one_tracker():
    tracker = r.OrchGovernanceBudgetTracker(0.5)
    granted = []

    def work(i):
        ok = sum(tracker.record_consumption("financial", 0.001) for _ in range(100))
        granted.append(ok)
        tracker.record_allocation("financial", 0.0)

    together(work)
    assert sum(granted) == 500 and tracker.total_consumed() == tracker.total_allocated()
    assert len([e for e in tracker.events() if e.amount_microdollars == 1000]) == 500


def test_assign_and_lookup():
    tracker = r.OrchAccountabilityTracker()
    agents = [str(uuid.uuid4()) for _ in range(THREADS)]

    def work(i):
        for n in range(50):
            address = f"D{n % 5 + 1}-R1"
            tracker.assign(address, agents[i])
            assert agents[i] in tracker.lookup(address)

    together(work)
    assert tracker.assignment_count() == 5
    assert all(tracker.lookup(f"D{n}-R1") == sorted(agents, key=lambda a: uuid.UUID(a).bytes) for n in range(1, 6))


def test_hold_approve_reject_on_one_manager():
    manager = r.OrchBypassManager()
    agent = str(uuid.uuid4())

    def work(i):
        for n in range(25):
            held = manager.hold(agent, f"{i}-{n}", 60)
            if n % 2:
                manager.approve(held, f"admin{i}", "ok")
            else:
                manager.reject(held, f"admin{i}", "no")

    together(work)
    assert (manager.pending_count(), manager.approved_count(), manager.rejected_count()) == (0, 96, 104)
