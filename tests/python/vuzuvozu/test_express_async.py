"""The awaitable methods of ZevadevaRiduver and the blocking ZevadevaRiduverSync."""

import asyncio
import gc
import threading
import uuid

import pytest

from rudivir import _rudivir as rv

DC = rv.DataClassification
PUBLIC = DC.public()


def make_model():
    suffix = uuid.uuid4().hex[:10]
    m = rv.ModelDefinition("A" + suffix, "a_" + suffix)
    m.field("id", rv.FieldType.integer(), primary_key=True)
    m.field("name", rv.FieldType.text(), nullable=True, classification=PUBLIC)
    m.field("secret", rv.FieldType.text(), nullable=True, classification=DC.pii())
    m.soft_delete()
    return m


@pytest.fixture
def ex(db):
    e = rv.ZevadevaRiduver(db.url)
    m = make_model()
    e.register_model(m)
    yield e, m.name
    e.execute_raw(f"DROP TABLE IF EXISTS {m.table_name}")
    e.close()


def test_awaitables_match_their_blocking_twins(ex):
    e, m = ex

    async def main():
        row = await e.create_async(m, {"id": 1, "name": "a"})
        assert row["name"] == "a"
        assert (await e.read_async(m, 1))["name"] == "a"
        assert (await e.update_async(m, 1, {"name": "b"}))["name"] == "b"
        assert (await e.upsert_async(m, {"id": 2, "name": "c"}))["name"] == "c"
        assert sorted(r["id"] for r in await e.bulk_create_async(m, [{"id": 3}, {"id": 4}])) == [3, 4]
        assert [r["id"] for r in await e.list_async(m, order_by="id", limit=2)] == [1, 2]
        assert await e.delete_async(m, 4) is True
        assert await e.read_async(m, 4) is None and await e.count_async(m) == 3
        assert await e.read_required_fields_async(m, 1, ["name"]) is not None
        assert await e.read_required_fields_async(m, 99, ["name"]) is None
        with pytest.raises(RuntimeError, match="^create failed: not found: model not registered: Nope$"):
            await e.create_async("Nope", {"id": 1})
        with pytest.raises(rv.RequiredFieldUnavailableError, match="^read_required_fields_async failed: "):
            await e.read_required_fields_async(m, 1, ["secret"])

    asyncio.run(main())


def test_argument_errors_raise_at_the_call_and_unawaited_calls_write_nothing(ex):
    e, m = ex
    with pytest.raises(TypeError):
        e.create_async(m, [("id", 1)])
    with pytest.raises(TypeError, match="^bulk_create items must be dicts$"):
        e.bulk_create_async(m, [{"id": 1}, 2])
    pending = e.create_async(m, {"id": 1})
    # The pending call holds the engine: registration waits until it is gone.
    with pytest.raises(RuntimeError, match="^cannot register model: async operations are still in flight$"):
        e.register_model(make_model())
    pending.close()
    del pending
    gc.collect()
    assert e.count(m) == 0
    late = make_model()
    e.register_model(late)
    e.execute_raw(f"DROP TABLE IF EXISTS {late.table_name}")


def test_a_pending_call_runs_once(ex):
    e, m = ex

    async def main():
        coro = e.create_async(m, {"id": 1})
        func = coro.cr_frame.f_locals["func"]
        await coro
        with pytest.raises(RuntimeError, match="^create_async coroutine was awaited more than once$"):
            func()
        with pytest.raises(RuntimeError):
            await coro
        required = e.read_required_fields_async(m, 1, [])
        again = required.cr_frame.f_locals["func"]
        await required
        with pytest.raises(RuntimeError, match="^required read already consumed$"):
            again()

    asyncio.run(main())
    assert e.count(m) == 1


def test_clearance_follows_the_awaiting_task(ex):
    e, m = ex
    e.create(m, {"id": 1, "secret": "s3cret"})

    async def cleared():
        with rv.with_caller_clearance(DC.highly_confidential()):
            await asyncio.sleep(0)
            return (await e.read_async(m, 1))["secret"]

    async def plain():
        await asyncio.sleep(0)
        return (await e.read_async(m, 1))["secret"]

    async def main():
        seen = await asyncio.gather(cleared(), plain(), cleared(), plain())
        assert seen[0] == seen[2] == "s3cret" and seen[1] != "s3cret" and seen[3] != "s3cret"
        # Set after the call but before the await: it governs list_async, not the
        # verdict captured by read_required_fields_async.
        listed = e.list_async(m)
        required = e.read_required_fields_async(m, 1, ["secret"])
        with rv.with_caller_clearance(DC.highly_confidential()):
            assert (await listed)[0]["secret"] == "s3cret"
            with pytest.raises(rv.RequiredFieldUnavailableError):
                await required

    asyncio.run(main())
    assert rv.current_caller_clearance_opt() is None


def test_hundred_gathered_calls_complete(ex):
    e, m = ex

    async def main():
        await asyncio.gather(*(e.create_async(m, {"id": i, "name": str(i)}) for i in range(1, 101)))
        rows = await asyncio.gather(*(e.read_async(m, i) for i in range(1, 101)))
        assert [r["name"] for r in rows] == [str(i) for i in range(1, 101)]

    asyncio.run(main())
    assert e.count(m) == 100


def test_blocking_facade(db):
    s = rv.ZevadevaRiduverSync(db.url)
    m = make_model()
    s.register_model(m)
    try:
        assert s.create(m.name, {"id": 1, "name": "a"})["name"] == "a"
        assert s.read(m.name, 2) is None and s.delete(m.name, 2) is False and s.restore(m.name, 2) is False
        assert isinstance(s.count(m.name), int)
        with pytest.raises(TypeError):
            s.create(m.name, [("id", 2)])
        with pytest.raises(TypeError):
            s.bulk_create(m.name, ({"id": 2},))
        with pytest.raises(TypeError, match="^bulk_create items must be dicts$"):
            s.bulk_create(m.name, [{"id": 2}, 3])
        with pytest.raises(TypeError):
            s.read_required_fields(m.name, 1, "name")
        assert s.count(m.name) == 1
        assert s.execute_raw_blocking("SELECT 1 AS one") == [{"one": 1}]
        assert s.execute_raw_blocking("SELECT 1 AS one", None) == s.execute_raw_blocking("SELECT 1 AS one", [])
        with pytest.raises(TypeError):
            s.execute_raw_blocking("SELECT 1", (1,))
        spec = rv.AggregateSpec(rv.AggregateOp.count(), "*")
        assert s.aggregate(m.name, [spec], [])[0]["count_star"] == 1

        errors = []

        def work(base):
            try:
                for i in range(5):
                    s.create(m.name, {"id": base + i})
            except Exception as error:  # pragma: no cover - reported below
                errors.append(error)

        threads = [threading.Thread(target=work, args=(10 * t + 10,)) for t in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == [] and s.count(m.name) == 16
        assert repr(s).startswith('ZevadevaRiduverSync(url="')
    finally:
        s.execute_raw_blocking(f"DROP TABLE IF EXISTS {m.table_name}")
    s._poison_for_tests()
    assert repr(s) == "ZevadevaRiduverSync(<locked>)"
    with pytest.raises(RuntimeError, match="^lock poisoned: poisoned lock: another task failed inside$"):
        s.count(m.name)
    with pytest.raises(RuntimeError, match="^required read lock poisoned$"):
        s.read_required_fields(m.name, 1, [])
    assert s.close() is None


def test_same_result_and_clearance_from_every_calling_thread(ex):
    """A plain thread, a Python node inside a running workflow (blocking and awaited
    runs) and an executor thread all see the same rows under the caller's clearance."""
    e, m = ex
    e.create(m, {"id": 1, "secret": "s3cret"})
    seen = []

    def node(inputs):
        seen.append(e.read(m, 1)["secret"])
        with rv.with_caller_clearance(DC.highly_confidential()):
            seen.append(e.read(m, 1)["secret"])
        return {"n": e.count(m)}

    reg = rv.NodeRegistry()
    reg.register_callback("ReadNode", node, [], ["n"])
    b = rv.WorkflowBuilder()
    b.add_node("ReadNode", "p")
    wf = b.build(reg)
    runtime = rv.Runtime(reg)
    assert runtime.execute(wf)["results"]["p"] == {"n": 1}
    assert asyncio.run(runtime.execute_async(wf))["results"]["p"] == {"n": 1}
    worker = threading.Thread(target=node, args=({},))
    worker.start()
    worker.join()
    masked = seen[0]
    assert masked != "s3cret"
    assert seen == [masked, "s3cret"] * 3


def test_cancelled_before_the_job_starts_writes_nothing(ex):
    e, m = ex

    async def main():
        task = asyncio.ensure_future(e.create_async(m, {"id": 1}))
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert e.count(m) == 0
