"""EnvelopeTracker and its records; ResourceSnapshot."""

import gc
import math
import re
import threading
import uuid
import weakref

import pytest

from rudivir._rudivir import (
    BudgetRemaining,
    ConstraintEnvelope,
    CostEntry,
    DimensionUsage,
    EnvelopeTracker,
    EnvelopeVerdict,
    PlanGradient,
    ReclaimResult,
    ResourceSnapshot,
)

AGENT = "6f1c2f2e-8f0e-4a3b-9c7d-2a1b3c4d5e6f"


def tracker(limit_dollars=0.01, gradient=None):
    env = ConstraintEnvelope()
    if limit_dollars is not None:
        env.set_max_cost_per_session(limit_dollars)
    return EnvelopeTracker(env, gradient or PlanGradient())


def spend(t, cost, dimension="financial"):
    return t.record_consumption(CostEntry("llm_call", dimension, cost, AGENT))


def test_zones_up_to_the_limit():
    t = tracker()  # 10,000 microdollars, flag 0.8, hold 0.95
    v = spend(t, 7_999)
    assert (v.variant, v.zone, v.is_allowed, v.dimension, v.detail, v.hold_id) == (
        "Approved", "AutoApproved", True, None, None, None)
    assert repr(v) == str(v) == "EnvelopeVerdict(Approved)"
    assert spend(t, 1).zone == "Flagged"
    held = spend(t, 1_500)
    assert (held.variant, held.zone, held.is_allowed, held.dimension) == ("Held", "Held", False, "financial")
    assert uuid.UUID(held.hold_id).version == 4
    again = spend(t, 1)
    assert again.variant == "Held" and again.hold_id != held.hold_id
    blocked = spend(t, 499)
    assert (blocked.variant, blocked.detail) == ("Blocked", "usage 1.0000 exceeds envelope boundary")
    assert t.remaining().financial_remaining_microdollars == 0
    over = spend(t, 1)
    assert over.detail == "would exceed financial budget: usage would be 1.0001"
    assert t.cost_history_len == 5  # the refused entry is not recorded
    assert repr(t) == "EnvelopeTracker(entries=5)"
    usage = t.usage_pct()
    assert (usage.financial_pct, usage.highest_zone, usage.per_dimension) == (1.0, "Blocked", {"financial": 1.0})


def test_without_a_limit_and_with_a_zero_limit():
    t = tracker(None)
    assert spend(t, 10**18).zone == "AutoApproved"
    assert t.usage_pct().financial_pct is None and t.usage_pct().per_dimension == {}
    r = t.remaining()
    assert (r.financial_remaining_microdollars, r.actions_remaining, r.temporal_remaining_secs, r.per_dimension) == (
        None, None, None, {})
    assert repr(r) == "BudgetRemaining(financial=None, actions=None)"
    assert t.can_afford(2**64 - 1)
    t.allocate_to_child(str(uuid.uuid4()), 5)
    z = tracker(0.0)
    assert z.usage_pct().financial_pct == 0.0
    assert spend(z, 0).detail == "financial budget is zero"
    assert z.can_afford(0) and not z.can_afford(1)


def test_other_dimensions_are_never_limited():
    t = tracker()
    spend(t, 10_000)
    assert spend(t, 10**9, "operational").zone == "AutoApproved"
    assert spend(t, 10**9, "temporal").variant == "Approved"
    with pytest.raises(ValueError, match=r"^unknown depletable dimension: Financial$"):
        spend(t, 1, "Financial")


def test_allocation_and_reclaim():
    t = tracker()
    child = str(uuid.uuid4())
    t.allocate_to_child(child, 6_000)
    assert t.remaining().financial_remaining_microdollars == 4_000
    assert repr(t.remaining()) == "BudgetRemaining(financial=Some(4000), actions=None)"
    with pytest.raises(ValueError, match=f"^duplicate child allocation: {child}$"):
        t.allocate_to_child(child.upper(), 1)
    with pytest.raises(ValueError, match=r"^insufficient budget: requested 4001 microdollars, available 4000$"):
        t.allocate_to_child(str(uuid.uuid4()), 4_001)
    with pytest.raises(ValueError, match=f"^child {child} consumed 6001 but was only allocated 6000$"):
        t.reclaim(child, 6_001)
    r = t.reclaim(child, 2_500)
    assert (r.child_id, r.reclaimed_financial_microdollars, r.child_total_consumed_microdollars,
            r.child_total_allocated_microdollars) == (child, 3_500, 2_500, 6_000)
    assert repr(r) == f"ReclaimResult(child={child}, reclaimed=3500)"
    assert t.remaining().financial_remaining_microdollars == 7_500
    with pytest.raises(ValueError, match=f"^unknown child: {child}$"):
        t.reclaim(child, 0)


@pytest.mark.parametrize(
    "dollars, message",
    [
        (0.0000004, "allocation amount must be > 0"),
        (-1.0, "allocation amount is non-finite: -1"),
        (math.nan, "allocation amount is non-finite: NaN"),
        (1e20, "amount out of representable range: 100000000000000000000 dollars exceeds the microdollar (u64) domain"),
    ],
)
def test_allocation_in_dollars_refusals(dollars, message):
    with pytest.raises(ValueError) as info:
        tracker(None).allocate_to_child_dollars(str(uuid.uuid4()), dollars)
    assert str(info.value) == message


def test_allocation_in_dollars():
    t = tracker()
    t.allocate_to_child_dollars("{" + str(uuid.uuid4()) + "}", 0.002)
    assert t.remaining().financial_remaining_microdollars == 8_000


def test_construction_and_argument_errors():
    env = ConstraintEnvelope()
    env.set_max_cost_per_session(-1.0)
    with pytest.raises(ValueError, match=r"^envelope financial limit is non-finite: -1$"):
        EnvelopeTracker(env, PlanGradient())
    env.set_max_cost_per_session(1e20)
    with pytest.raises(ValueError, match="exceeds the microdollar"):
        EnvelopeTracker(env, PlanGradient())
    with pytest.raises(TypeError) as info:
        EnvelopeTracker(ConstraintEnvelope(), None)
    assert "while processing 'gradient'" in info.value.__notes__
    with pytest.raises(ValueError, match=r"^invalid UUID: "):
        CostEntry("a", "financial", 1, "not-a-uuid")
    with pytest.raises(ValueError, match=r"^invalid UUID: "):
        tracker().can_afford(1, "x")
    with pytest.raises(OverflowError):
        CostEntry("a", "financial", -1, AGENT)
    with pytest.raises(TypeError):
        CostEntry("a", "financial", 1, AGENT, metadata=[("k", 1)])
    with pytest.raises(TypeError):
        CostEntry("a", "financial", 1, AGENT, metadata={1: "x"})
    e = CostEntry("llm_call", "financial", 50_000, AGENT.upper(), metadata={"t": (1, 2), "n": None})
    assert (e.action, e.dimension, e.cost_microdollars, e.agent_instance_id) == (
        "llm_call", "financial", 50_000, AGENT)
    assert repr(e) == "CostEntry(action=llm_call, dimension=financial, cost=50000)"
    for cls in (EnvelopeVerdict, DimensionUsage, BudgetRemaining, ReclaimResult):
        with pytest.raises(TypeError):
            cls()


def test_usage_repr():
    t = tracker()
    spend(t, 5_500)
    assert repr(t.usage_pct()) == "DimensionUsage(financial=Some(0.55), zone=AutoApproved)"
    assert repr(tracker(None).usage_pct()) == "DimensionUsage(financial=None, zone=AutoApproved)"


def test_resource_snapshot():
    s = ResourceSnapshot()
    assert (s.financial_spent, s.actions_executed, s.elapsed_seconds, s.messages_sent) == (0.0, 0, 0.0, 0)
    assert repr(s) == "ResourceSnapshot(spent=0.00, actions=0, elapsed=0.0s)"
    assert repr(ResourceSnapshot(1.236, 3, 2.25, 4)) == "ResourceSnapshot(spent=1.24, actions=3, elapsed=2.2s)"
    with pytest.raises(ValueError, match=r"^financial_spent must be finite$"):
        ResourceSnapshot(financial_spent=math.nan)
    with pytest.raises(ValueError, match=r"^elapsed_seconds must be finite$"):
        ResourceSnapshot(elapsed_seconds=math.inf)
    with pytest.raises(OverflowError):
        ResourceSnapshot(actions_executed=-1)


def test_threads_never_record_past_the_limit():
    t = tracker(0.01)
    children = [str(uuid.uuid4()) for _ in range(8)]
    for child in children:
        t.allocate_to_child(child, 500)
    verdicts = []

    def worker(child):
        local = []
        for _ in range(300):
            v = spend(t, 7)
            local.append(v.detail or "")
            t.can_afford(1)
            t.usage_pct()
        t.reclaim(child, 100)
        verdicts.extend(local)

    threads = [threading.Thread(target=worker, args=(c,)) for c in children]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    recorded = sum(1 for d in verdicts if not d.startswith("would exceed"))
    assert recorded == t.cost_history_len
    assert t.cost_history_len * 7 + 8 * 100 <= 10_000
    assert t.remaining().financial_remaining_microdollars == 10_000 - 8 * 100 - t.cost_history_len * 7


def test_record_consumption_by_keyword_and_wrong_arguments():
    # A CostEntry by position takes the direct road; every other call the checked one, with
    # the same results and texts.
    t = tracker()
    entry = CostEntry("llm_call", "financial", 100, AGENT)
    assert t.record_consumption(entry).zone == t.record_consumption(entry=entry).zone == "AutoApproved"
    assert t.cost_history_len == 2 and t.remaining().financial_remaining_microdollars == 9_800
    for bad in (None, "entry", 100, ConstraintEnvelope()):
        with pytest.raises(TypeError) as info:
            t.record_consumption(bad)
        assert str(info.value) == f"'{type(bad).__name__ if bad is not None else 'None'}' " + (
            "object " if bad is not None else "") + "is not an instance of 'CostEntry'"
        assert "while processing 'entry'" in info.value.__notes__
    for args, kwargs, message in [
            ((), {}, "missing 1 required positional argument: 'entry'"),
            ((entry, entry), {}, "takes 1 positional arguments but 2 given"),
            ((), {"other": entry}, "got an unexpected keyword argument 'other'"),
            ((entry,), {"entry": entry}, "got multiple values for argument 'entry'")]:
        with pytest.raises(TypeError) as info:
            t.record_consumption(*args, **kwargs)
        assert str(info.value) == f"{type(t).__name__}.record_consumption() {message}"
    with pytest.raises(ValueError, match=r"^unknown depletable dimension: Financial$"):
        t.record_consumption(CostEntry("llm_call", "Financial", 1, AGENT))
    assert t.cost_history_len == 2


def test_verdict_objects_live_and_die_like_any_other():
    # Verdicts are made outside pybind11's instance registry and freed by a short road;
    # weak references, many verdicts alive at once and the bound method's road still work.
    t = tracker(1.0)
    entry = CostEntry("llm_call", "financial", 1, AGENT)
    kept = [t.record_consumption(entry) for _ in range(2_000)]
    kept.append(t.record_consumption(entry=entry))  # keyword: the bound method
    assert {(v.variant, v.zone) for v in kept} == {("Approved", "AutoApproved")}
    fired = []
    v = kept.pop()
    ref = weakref.ref(v, lambda _: fired.append(True))
    assert ref() is v
    del v
    gc.collect()
    assert fired == [True] and ref() is None
    del kept
    gc.collect()
    assert t.cost_history_len == 2_001 and repr(spend(t, 1)) == "EnvelopeVerdict(Approved)"
