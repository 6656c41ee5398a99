"""BudgetTracker and BudgetSnapshot, BudgetWindow with BudgetClock, CostTracker and its
configuration values, UnifiedBudgetTracker."""

import logging
import threading

import pytest

from llm_helpers import logged
from rudivir import _rudivir as r

U64 = 2 ** 64 - 1


def test_tracker_reserve_record_and_messages():
    t = r.BudgetTracker(10)
    assert repr(t) == "BudgetTracker(allocated=10, reserved=0, committed=0, remaining=10)"
    t.reserve(10)
    with pytest.raises(RuntimeError) as info:
        t.reserve(1)
    assert str(info.value) == ("budget exceeded: cannot reserve 1 microdollars (allocated=10, reserved=10, committed=0, "
                               "remaining=0)")
    assert t.try_reserve(1) is False
    t.record(5, 0)
    assert (t.reserved_microdollars, t.committed_microdollars, t.remaining_microdollars()) == (5, 0, 5)
    t.record(50, 20)  # pushes committed past the envelope
    assert (t.reserved_microdollars, t.remaining_microdollars(), t.try_reserve(0)) == (0, 0, False)
    t.record(0, U64)
    t.record(0, U64)
    assert t.committed_microdollars == U64
    empty = r.BudgetTracker(0)
    assert empty.try_reserve(0) is True
    with pytest.raises(RuntimeError):
        empty.reserve(1)
    with pytest.raises(TypeError) as info:
        t.reserve(1.5)
    assert "while processing 'microdollars'" in info.value.__notes__
    with pytest.raises(OverflowError):
        r.BudgetTracker(-1)


def test_keyword_and_refused_arguments_take_the_checked_road():
    t = r.BudgetTracker(10)
    assert t.try_reserve(microdollars=4) is True
    t.record(reserved_microdollars=4, actual_microdollars=1)
    t.reserve(microdollars=2)
    assert (t.reserved_microdollars, t.committed_microdollars) == (2, 1)
    for call, name in ((lambda: t.reserve(-1), "microdollars"), (lambda: t.try_reserve(2 ** 64), "microdollars"),
                       (lambda: t.record(1, -1), "actual_microdollars")):
        with pytest.raises(OverflowError) as info:
            call()
        assert f"while processing '{name}'" in info.value.__notes__
    with pytest.raises(TypeError):
        t.record(1)
    with pytest.raises(TypeError):
        t.try_reserve(1, 2)
    assert r.BudgetTracker.record.__text_signature__ == "($self, reserved_microdollars, actual_microdollars)"
    c = r.CostTracker()
    c.record("m", prompt_tokens=1, completion_tokens=2)
    with pytest.raises(TypeError) as info:
        c.record(b"m", 1, 2)
    assert "while processing 'model'" in info.value.__notes__
    assert c.total_tokens() == 3


def test_snapshot_round_trip():
    s = r.BudgetSnapshot(10, 4, 3)
    assert repr(s) == "BudgetSnapshot(allocated=10, reserved=4, committed=3)"
    t = r.BudgetTracker.from_snapshot(s)
    assert (t.remaining_microdollars(), t.reserved_microdollars) == (3, 4)
    assert (t.snapshot().allocated, t.snapshot().reserved, t.snapshot().committed) == (10, 4, 3)
    with pytest.raises(TypeError) as info:
        r.BudgetTracker.from_snapshot((10, 4, 3))
    assert "while processing 'snapshot'" in info.value.__notes__


def test_threshold_fires_once_on_the_crossing():
    t = r.BudgetTracker(10)
    seen = []
    t.set_threshold_callback(0.8, lambda snap: seen.append((snap.allocated, snap.reserved, snap.committed)))
    t.reserve(7)
    assert seen == []
    t.reserve(1)
    assert seen == [(10, 8, 0)]
    t.record(0, 2)
    t.try_reserve(0)
    assert seen == [(10, 8, 0)]
    with pytest.raises(RuntimeError, match="^threshold callback already registered on this BudgetTracker$"):
        t.set_threshold_callback(0.5, print)
    exact = r.BudgetTracker(10)
    exact.set_threshold_callback(1.0, seen.append)
    exact.reserve(9)
    assert len(seen) == 1
    exact.reserve(1)
    assert len(seen) == 2


@pytest.mark.parametrize("value, shown", [(0.0, "0"), (-0.1, "-0.1"), (1.5, "1.5"), (float("nan"), "NaN"),
                                          (float("inf"), "inf"), (2, "2"), (-0.0, "-0")])
def test_invalid_thresholds(value, shown):
    t = r.BudgetTracker(10)
    with pytest.raises(ValueError) as info:
        t.set_threshold_callback(value, print)
    assert str(info.value) == f"invalid threshold_pct {shown}: must be finite and in (0.0, 1.0]"


def test_raising_callback_is_logged_and_suppressed(caplog):
    caplog.set_level(logging.WARNING)
    t = r.BudgetTracker(10)

    def boom(snapshot):
        raise KeyError("callback broke")

    t.set_threshold_callback(0.5, boom)
    assert t.try_reserve(6) is True
    assert logged(caplog, "budget.threshold_callback.python_raised")
    record = next(x for x in caplog.records if "python_raised" in x.getMessage())
    assert "callback broke" in record.error
    not_callable = r.BudgetTracker(10)
    not_callable.set_threshold_callback(0.5, 42)
    not_callable.reserve(9)


def test_eight_threads_never_pass_the_envelope():
    t = r.BudgetTracker(100_000)
    fired = []
    t.set_threshold_callback(0.5, fired.append)
    granted = [0] * 8

    def worker(i):
        for _ in range(5000):
            if t.try_reserve(3):
                granted[i] += 1
                t.record(3, 3)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert t.committed_microdollars == 3 * sum(granted) <= 100_000
    assert t.reserved_microdollars == 0
    assert len(fired) == 1


def test_rolling_window_on_a_manual_clock():
    clock = r.BudgetClock(0)
    w = r.BudgetWindow.rolling(5_000_000, 3600, clock=clock)
    w.try_reserve(5_000_000)
    with pytest.raises(r.BudgetWindowExceeded) as info:
        w.try_reserve(1)
    assert str(info.value) == ("budget window reservation denied: cannot reserve 1 microdollars (window cap=5000000, "
                               "used=5000000, remaining=0)")
    assert issubclass(r.BudgetWindowExceeded, Exception) and r.BudgetWindowExceeded.__module__ == "_rudivir"
    clock.advance_secs(3601)
    w.try_reserve(1)
    snap = w.snapshot()
    assert (snap.window_start_unix_micros, snap.reserved, snap.remaining) == (3_600_000_000, 1, 4_999_999)
    assert repr(w) == "BudgetWindow(cap=5000000, reserved=1, committed=0, remaining=4999999)"
    assert repr(snap).startswith("WindowSnapshot(cap=5000000, ")
    grid = r.BudgetWindow.rolling(10, 60, clock=r.BudgetClock(0))
    clock2 = r.BudgetClock(0)
    grid = r.BudgetWindow.rolling(10, 60, clock=clock2)
    clock2.advance_secs(185)
    assert grid.snapshot().window_start_unix_micros == 180_000_000
    with pytest.raises(TypeError):
        r.BudgetWindow()


def test_calendar_windows():
    wednesday_noon = 1_700_049_600  # 2023-11-15T12:00:00Z
    clock = r.BudgetClock(wednesday_noon)
    day = r.BudgetWindow.calendar(100, "DAILY", clock=clock)
    week = r.BudgetWindow.calendar(100, "WEEKLY", clock=clock)
    assert day.snapshot().window_start_unix_micros == (wednesday_noon - 12 * 3600) * 10 ** 6
    assert week.snapshot().window_start_unix_micros == (wednesday_noon - 2 * 86400 - 12 * 3600) * 10 ** 6
    clock.advance_secs(12 * 3600)
    assert day.snapshot().window_start_unix_micros == (wednesday_noon + 12 * 3600) * 10 ** 6
    with pytest.raises(ValueError) as info:
        r.BudgetWindow.calendar(1, "hour")
    assert str(info.value) == 'unknown calendar unit "hour"; use "day", "week", or "month"'
    with pytest.raises(TypeError):
        r.BudgetWindow.calendar(1, "day", clock=object())


def test_active_span_and_clock_ranges():
    clock = r.BudgetClock(1_700_000_000)
    closed = r.BudgetWindow.rolling(10, 60, clock=clock, active_until_epoch_secs=1_700_000_000)
    with pytest.raises(r.BudgetWindowExceeded) as info:
        closed.try_reserve(1)
    assert str(info.value) == ("budget window reservation denied: now (1700000000000000us) is outside the active "
                               "window span (from=None, until=Some(1700000000000000))")
    later = r.BudgetWindow.rolling(10, 60, clock=clock, active_from_epoch_secs=1_700_000_001)
    with pytest.raises(r.BudgetWindowExceeded, match=r"from=Some\(1700000001000000\), until=None"):
        later.try_reserve(1)
    with pytest.raises(ValueError) as info:
        r.BudgetWindow.rolling(1, 1, active_until_epoch_secs=2 ** 63 - 1)
    assert str(info.value) == "active_until_epoch_secs 9223372036854775807 is out of representable UTC range"
    with pytest.raises(OverflowError):
        r.BudgetWindow.rolling(1, 2 ** 63)
    assert r.BudgetWindow.rolling(1, 0, clock=r.BudgetClock()).cap_microdollars == 1
    assert r.BudgetClock(10 ** 18).now_epoch_secs() == 0
    assert r.BudgetClock(-1).now_epoch_secs() == -1
    assert repr(r.BudgetClock()) == "BudgetClock(now_epoch_secs=0)"
    c = r.BudgetClock(5)
    with pytest.raises(OverflowError):
        c.advance_secs(2 ** 62)
    assert c.now_epoch_secs() == 5
    c.set_epoch_secs(-86400)
    assert c.now_epoch_secs() == -86400


def test_cost_tracker():
    t = r.CostTracker()
    assert (t.is_over_budget(), t.remaining_budget(), t.total_cost()) == (False, None, 0.0)
    t.record("any-model", 100, 50)
    assert repr(t) == "CostTracker(cost=$0.0013, tokens=150, requests=1)"
    assert (t.total_tokens(), t.total_prompt_tokens(), t.total_completion_tokens(), t.request_count()) == (150, 100, 50, 1)
    limited = r.CostTracker(budget_limit=0.001)
    with pytest.raises(RuntimeError) as info:
        limited.record("m", 100, 50)
    assert str(info.value) == "cost recording failed: budget exceeded: spent $0.001250, limit $0.001000"
    assert (limited.request_count(), limited.remaining_budget()) == (0, 0.001)
    assert r.CostTracker(float("nan")).remaining_budget() == 0.0
    t.reset()
    assert (t.total_cost(), t.request_count()) == (0.0, 0)


def test_pricing_and_config():
    assert repr(r.ModelPricing(0.000005, 0.000015)) == "ModelPricing(prompt=0.00000500, completion=0.00001500)"
    with pytest.raises(ValueError, match=r"^invalid cost config: negative prompt price for model pricing \(-1\)$"):
        r.ModelPricing(-1, float("nan"))
    with pytest.raises(ValueError, match=r"^invalid cost config: model pricing: completion price is not finite \(NaN\)$"):
        r.ModelPricing(0, float("nan"))
    cfg = r.CostConfig()
    assert repr(cfg) == "CostConfig(models=0, budget_limit=None)"
    cfg.set_budget_limit(100)
    assert repr(cfg) == "CostConfig(models=0, budget_limit=Some(100.0))"
    cfg.set_model_pricing("gpt", r.ModelPricing(1, 2))
    cfg.set_model_pricing("gpt", r.ModelPricing(3, 4))
    assert repr(cfg).startswith("CostConfig(models=2, ")
    built = cfg.build()
    assert repr(built) == "CostConfigBuilt(budget_limit=Some(100.0))" and built.budget_limit == 100.0
    for bad, text in ((float("inf"), "budget_limit is not finite (inf)"), (-0.5, "budget_limit cannot be negative (-0.5)")):
        with pytest.raises(ValueError) as info:
            cfg.set_budget_limit(bad)
        assert str(info.value) == "invalid cost config: " + text
    with pytest.raises(TypeError) as info:
        cfg.set_default_pricing("cheap")
    assert str(info.value) == "'str' object is not an instance of 'ModelPricing'"
    snap = r.CostSnapshot(1250, 100, 50, 1)
    assert repr(snap) == "CostSnapshot(cost_micro=1250, tokens=100+50, requests=1)" and snap.total_cost_usd == 0.00125
    for cls in (r.CostConfigBuilt, r.CostRecord):
        with pytest.raises(TypeError):
            cls()


def test_unified_tracker():
    u = r.UnifiedBudgetTracker(10_000_000)
    assert repr(u) == "UnifiedBudgetTracker(cost_usd=$0.0000, remaining_usd=$10.0000, over_budget=false)"
    rec = u.record_usage("any", 100, 50)
    assert (rec.total_tokens, rec.cost_usd, rec.budget_remaining_usd) == (150, 0.00125, 9.99875)
    assert repr(rec) == "UnifiedCostRecord(model='any', tokens=150, cost_usd=0.001250, remaining_usd=9.998750)"
    assert u.reserve(3_000_000) is True
    u.record_usage("any", 100, 50)
    assert u.remaining_microdollars() == 10_000_000 - 3_000_000 - 2500
    with pytest.raises(RuntimeError) as info:
        u.try_reserve(8_000_000)
    assert str(info.value).startswith("budget exceeded: budget exceeded: cannot reserve 8000000 microdollars (")
    limited = r.UnifiedBudgetTracker(10_000_000, budget_limit=0.001)
    with pytest.raises(RuntimeError) as info:
        limited.record_usage("m", 100, 50)
    assert str(info.value) == "record_usage failed: budget exceeded: spent $0.001250, limit $0.001000"
    assert limited.total_cost_usd() == 0.0
    small = r.UnifiedBudgetTracker(1000)
    small.reserve(200)
    small.record_usage("m", 100, 0)  # 500 committed
    small.record_usage("m", 100, 0)
    assert (small.is_over_budget(), small.remaining_microdollars(), small.reserve(0)) == (True, 0, False)
    snap = r.UnifiedBudgetSnapshot(1, 2, 3, 7, 100, 20, 30)
    assert repr(snap) == "UnifiedBudgetSnapshot(cost_micro=1, tokens=2+3, budget_alloc=100, budget_commit=30)"
    restored = r.UnifiedBudgetTracker.from_snapshot(snap)
    again = restored.snapshot()
    assert (again.request_count, again.budget_reserved, again.budget_committed) == (0, 20, 30)
    with pytest.raises(TypeError):
        r.UnifiedBudgetTracker.from_snapshot(r.BudgetSnapshot(1, 2, 3))
