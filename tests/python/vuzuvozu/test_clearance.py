"""The caller's clearance: the context slot (what Python reads), the thread byte (what
reads mask against, seen through current_clearance_verdict) and the guard that keeps
them in step."""

import asyncio
import logging
import threading

import pytest

from rudivir import _rudivir as rv

DC = rv.DataClassification
Verdict = rv.ClearanceVerdict
CROSS_THREAD_LOGGER = "vuzuvozu.classification.clearance_guard_cross_thread_drop"


def state():
    """(context clearance or None, thread verdict)."""
    return rv.current_caller_clearance_opt(), rv.current_clearance_verdict()


def in_thread(fn):
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("v", fn()))
    t.start()
    t.join()
    return out["v"]


def test_fresh_thread_has_no_clearance():
    clearance, opt, verdict = in_thread(
        lambda: (rv.current_caller_clearance(), rv.current_caller_clearance_opt(), rv.current_clearance_verdict())
    )
    assert repr(clearance) == "DataClassification.Public"
    assert opt is None
    assert (verdict.state, verdict.rank, verdict.resolved_rank()) == ("absent", None, 0)


@pytest.mark.parametrize(
    "level, rank", [(DC.public(), 0), (DC.pii(), 3), (DC.highly_confidential(), 5)], ids=["public", "pii", "hc"]
)
def test_set_installs_both_slots_and_reset_clears_them(level, rank):
    rv.set_caller_clearance(level)
    assert state() == (level, Verdict.verified(rank))
    assert rv.current_clearance_verdict().is_determined()
    assert rv.reset_caller_clearance() is None
    assert state() == (None, Verdict.absent())
    rv.reset_caller_clearance()
    assert state() == (None, Verdict.absent())


def test_nested_guards_restore_both_slots_even_when_the_block_raises():
    with rv.with_caller_clearance(DC.pii()):
        assert state() == (DC.pii(), Verdict.verified(3))
        with pytest.raises(ZeroDivisionError):
            with rv.with_caller_clearance(DC.gdpr()):
                assert state() == (DC.gdpr(), Verdict.verified(4))
                1 / 0
        assert state() == (DC.pii(), Verdict.verified(3))
    assert state() == (None, Verdict.absent())


def test_one_guard_entered_twice_unwinds_in_reverse():
    rv.set_caller_clearance(DC.internal())
    guard = rv.with_caller_clearance(DC.sensitive())
    assert guard.__enter__() is guard
    guard.__enter__()
    assert guard.__exit__(None, None, None) is False
    assert state() == (DC.sensitive(), Verdict.verified(2))
    guard.__exit__(None, None, None)
    assert state() == (DC.internal(), Verdict.verified(1))
    # No open entry left: nothing changes.
    assert guard.__exit__() is False
    assert state() == (DC.internal(), Verdict.verified(1))


def test_guard_exited_on_another_thread_marks_value_dead_and_warns_once(caplog):
    caplog.set_level(logging.WARNING, logger=CROSS_THREAD_LOGGER)
    guard = rv.with_caller_clearance(DC.pii())
    guard.__enter__()
    assert in_thread(lambda: guard.__exit__(None, None, None)) is False
    records = [r for r in caplog.records if r.name == CROSS_THREAD_LOGGER]
    assert len(records) == 1
    assert records[0].entered_clearance == "PII" and records[0].restore_to == ""
    # The entering context now reads no clearance; this thread's byte is left as it was.
    assert state() == (None, Verdict.verified(3))


def test_guard_released_on_another_thread_retires_every_entry(caplog):
    caplog.set_level(logging.WARNING, logger=CROSS_THREAD_LOGGER)
    holder = [rv.with_caller_clearance(DC.gdpr())]
    holder[0].__enter__()
    holder[0].__enter__()
    in_thread(lambda: holder.clear())  # the last reference dies on the other thread
    assert len([r for r in caplog.records if r.name == CROSS_THREAD_LOGGER]) == 1
    assert rv.current_caller_clearance_opt() is None


def test_value_captured_by_a_task_dies_with_its_guard():
    async def main():
        with rv.with_caller_clearance(DC.pii()):
            seen_inside = asyncio.Event()
            go_on = asyncio.Event()

            async def reader():
                first = rv.current_caller_clearance_opt()
                seen_inside.set()
                await go_on.wait()
                return first, rv.current_caller_clearance_opt()

            task = asyncio.create_task(reader())
            await seen_inside.wait()
        go_on.set()
        return await task

    assert asyncio.run(main()) == (DC.pii(), None)


def test_sibling_tasks_keep_their_own_clearance():
    async def elevated(entered, release):
        with rv.with_caller_clearance(DC.highly_confidential()):
            entered.set()
            await release.wait()
            return rv.current_caller_clearance_opt()

    async def sibling(entered, release):
        await entered.wait()
        seen = rv.current_caller_clearance_opt()
        release.set()
        return seen

    async def main():
        entered, release = asyncio.Event(), asyncio.Event()
        return await asyncio.gather(elevated(entered, release), sibling(entered, release))

    assert asyncio.run(main()) == [DC.highly_confidential(), None]


def test_blocking_call_runs_with_the_context_clearance_and_restores_the_thread_byte(sqlite_db):
    # The thread byte alone (no live context value) is replaced by none for the call.
    guard = rv.with_caller_clearance(DC.gdpr())
    guard.__enter__()
    in_thread(lambda: guard.__exit__())  # context value dead, thread byte still GDPR
    assert state() == (None, Verdict.verified(4))
    sqlite_db.vz.execute_raw("SELECT 1")
    assert rv.current_clearance_verdict() == Verdict.verified(4)
    with pytest.raises(TypeError):
        sqlite_db.vz.execute_raw("SELECT ?", [{1: "not a str key"}])
    assert rv.current_clearance_verdict() == Verdict.verified(4)
    with pytest.raises(rv.VuzuvozuDatabaseError):
        sqlite_db.vz.execute_raw("SELEKT 1")
    assert rv.current_clearance_verdict() == Verdict.verified(4)


@pytest.mark.parametrize(
    "verdict, text, state_, rank, resolved, determined, hash_",
    [
        (Verdict.absent(), "ClearanceVerdict.absent()", "absent", None, 0, False, 0),
        (Verdict.unverified(), "ClearanceVerdict.unverified()", "unverified", None, 0, False, 1),
        (Verdict.verified(0), "ClearanceVerdict.verified(0)", "verified", 0, 0, True, 2),
        (Verdict.verified(3), "ClearanceVerdict.verified(3)", "verified", 3, 3, True, 5),
        (Verdict.verified(255), "ClearanceVerdict.verified(255)", "verified", 255, 255, True, 257),
    ],
)
def test_verdict_values(verdict, text, state_, rank, resolved, determined, hash_):
    assert (repr(verdict), str(verdict)) == (text, text)
    assert (verdict.state, verdict.rank, verdict.resolved_rank(), verdict.is_determined()) == (
        state_,
        rank,
        resolved,
        determined,
    )
    assert hash(verdict) == hash_


def test_verdict_equality_and_refusals():
    assert Verdict.verified(0) != Verdict.absent()
    assert Verdict.verified(2) == Verdict.verified(2)
    assert Verdict.absent() != "absent"
    with pytest.raises(TypeError):
        Verdict.absent() < Verdict.verified(1)
    # Below the range as above it, however far: one text.
    for rank in (256, -1, -(2**70), 2**70):
        with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
            Verdict.verified(rank)
    with pytest.raises(TypeError):
        Verdict.verified("3")
    with pytest.raises(TypeError):
        rv.set_caller_clearance(3)
    with pytest.raises(TypeError):
        rv.with_caller_clearance(clearance="PII")
    for cls in (Verdict, rv._CallerClearanceGuard):
        with pytest.raises(TypeError):
            cls()
