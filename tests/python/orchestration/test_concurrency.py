"""Shared engine state used from eight threads at once: one lifecycle manager, one
reasoning store, one outbox."""

import threading
import uuid

import pytest

from rudivir import _rudivir as r

hooks = pytest.importorskip("_rudivir_testhooks")

THREADS = 8


def together(work):
    barrier = threading.Barrier(THREADS)
    errors = []

    def run(i):
        try:
            barrier.wait()
            work(i)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_one_manager_from_eight_threads():
    m = r.OrchAgentLifecycleManager()
    won = []

    def work(i):
        try:
            won.append(m.spawn_for_node("shared", f"s{i}"))
        except RuntimeError as e:
            assert "already has an assigned agent" in str(e)
        root = m.spawn_for_node(f"root-{i}", "s")
        children = [m.spawn_for_node(f"c-{i}-{j}", "s", root) for j in range(5)]
        grand = [m.spawn_for_node(f"g-{i}-{j}", "s", c) for j, c in enumerate(children)]
        m.transition(children[0], r.OrchLifecycleState("running"))
        assert sorted(m.terminate(root, "stop")) == sorted(children + grand)
        for agent in children + grand:
            assert m.get_record(agent) is not None

    together(work)
    assert len(won) == 1
    assert m.count_total() == 1 + THREADS * 11
    assert m.count_active() == 1  # only the shared node's agent is still pending


def test_one_store_from_eight_threads():
    store = r.OrchReasoningStore()
    emitters = [r.OrchTraceEmitter(store) for _ in range(THREADS)]

    def work(i):
        for j in range(200):
            emitters[i].emit(r.OrchOrchestrationDecision.decomposition(j), "", [], 5000, f"node-{i}")

    together(work)
    records = store.records()
    assert len(records) == store.len() == THREADS * 200
    assert len({rec.id for rec in records}) == len(records)
    for i in range(THREADS):
        assert [rec.decision for rec in store.records_for_node(f"node-{i}")] == \
            [f"Decomposition: split objective into {j} subtasks" for j in range(200)]


def test_one_outbox_from_eight_threads():
    outbox = r.OrchMessageTransport()
    agents = [str(uuid.uuid4()) for _ in range(THREADS)]
    taken = [[] for _ in range(THREADS)]

    def work(i):
        for j in range(100):
            hooks.orch_make("envelope", sender=agents[i], receiver=agents[(i + 1) % THREADS],
                            payload=r.OrchTransportPayload.status(j, "p"), transport=outbox)
            taken[i].extend(outbox.pending_for(agents[i]))

    together(work)
    rest = outbox.drain_all()
    ids = [e.message_id for lst in taken for e in lst] + [e.message_id for e in rest]
    assert len(ids) == len(set(ids)) == THREADS * 100
    for i in range(THREADS):
        assert all(e.receiver == agents[i] for e in taken[i])
