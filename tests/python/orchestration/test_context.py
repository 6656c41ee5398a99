"""The bounded conversation history, context injection and summary records, envelope
allocation, and the reasoning store with its trace emitter."""

import json
import math
import re
import uuid

import pytest

from rudivir import _rudivir as r

hooks = pytest.importorskip("_rudivir_testhooks")


# ---- conversation history --------------------------------------------------------------

def test_history_defaults_and_roles():
    for h in (r.OrchConversationHistory(), r.OrchConversationHistory(None), r.OrchConversationHistory(r.OrchHistoryConfig())):
        assert repr(h) == "OrchConversationHistory(turns=0, tokens=0)"
    assert repr(r.OrchHistoryConfig()) == "OrchHistoryConfig(max_verbatim_turns=50, max_context_tokens=100000)"
    h = r.OrchConversationHistory()
    h.add_turn("USER", "hello")
    with pytest.raises(ValueError, match="^unknown role: 'bot'$"):
        h.add_turn("bot", "x")
    assert h.len() == 1
    with pytest.raises(TypeError):
        r.OrchConversationHistory(r.OrchSummarizerConfig())
    with pytest.raises(OverflowError):
        r.OrchHistoryConfig(-1)
    role = r.OrchTurnRole("Assistant")
    assert (role.name, str(role), repr(role)) == ("assistant", "assistant", "OrchTurnRole('assistant')")
    with pytest.raises(ValueError, match="^unknown turn role: 'Bot'$"):
        r.OrchTurnRole("Bot")


def test_tool_results_are_cut_by_bytes():
    h = r.OrchConversationHistory()
    h.add_turn("tool", "x" * 10001)
    assert h.total_token_estimate() == 2503
    u = r.OrchConversationHistory()
    u.add_turn("user", "x" * 10001)
    assert u.total_token_estimate() == 2500
    small = r.OrchConversationHistory(r.OrchHistoryConfig(max_tool_result_chars=4))
    small.add_turn("tool", "abcé")  # 5 bytes: the cut falls inside é and backs off
    small.compact()
    assert small.total_token_estimate() == len("abc... [truncated]") // 4
    tiny = r.OrchConversationHistory()
    tiny.add_turn("user", "abc")
    tiny.add_turn("user", "")
    assert tiny.total_token_estimate() == 0


def test_compaction_folds_the_oldest_turns():
    h = r.OrchConversationHistory(r.OrchHistoryConfig(max_verbatim_turns=2))
    for role, text in (("system", "a"), ("user", "b"), ("assistant", "c")):
        h.add_turn(role, text)
    assert h.needs_compaction()
    h.compact()
    assert h.len() == 2 and not h.needs_compaction()
    assert h.total_token_estimate() == len("system: a") // 4
    h.add_turn("tool", "d")
    h.add_turn("user", "e")
    h.compact()
    assert h.total_token_estimate() == len("system: a\nuser: b\nassistant: c") // 4


def test_token_ceiling_alone_does_not_compact():
    h = r.OrchConversationHistory(r.OrchHistoryConfig(max_context_tokens=1))
    h.add_turn("user", "12345678")
    h.add_turn("user", "12345678")
    assert h.needs_compaction()
    h.compact()
    assert h.len() == 2 and h.needs_compaction()
    d = r.OrchConversationHistory()
    for i in range(51):
        d.add_turn("assistant", f"turn {i:02d}")
    assert d.needs_compaction()
    d.compact()
    assert d.len() == 50 and d.total_token_estimate() == 50 * (len("turn 01") // 4) + len("assistant: turn 00") // 4


def test_conversation_turn_records():
    t = hooks.orch_make("turn", role="tool", content="x" * 10015, token_estimate=2503, truncated=True,
                        timestamp="2025-03-01T10:15:30.5Z")
    assert (t.role, t.token_estimate, t.truncated, t.timestamp) == ("tool", 2503, True, "2025-03-01T10:15:30.500+00:00")
    assert repr(t) == "OrchConversationTurn(role='tool', tokens=2503)"
    with pytest.raises(TypeError):
        r.OrchConversationTurn()


# ---- context injection -----------------------------------------------------------------

def test_deterministic_injection():
    res = r.OrchContextInjector.inject_deterministic(["a", "b", "c"], ["c", "a"])
    assert (res.selected_keys, res.excluded_keys, res.method.name) == (["c", "a"], ["b"], "deterministic")
    assert repr(res) == "OrchInjectionResult(selected=2, excluded=1, method='deterministic')"
    with pytest.raises(RuntimeError, match="^required context key\\(s\\) missing: b, d$"):
        r.OrchContextInjector().inject_deterministic(["a"], ["b", "a", "d"])
    none = r.OrchContextInjector.inject_deterministic(["a", "b"], [])
    assert (none.selected_keys, none.excluded_keys) == ([], ["a", "b"])
    assert r.OrchContextInjector.inject_deterministic([], []).selected_keys == []
    with pytest.raises(TypeError):
        r.OrchContextInjector.inject_deterministic("abc", [])


@pytest.mark.parametrize("threshold, selected, excluded, method", [
    (0.5, ["a", "b"], ["c"], "semantic"),
    (0.0, ["a", "b", "c"], [], "semantic"),
    (5.0, [], ["a", "b", "c"], "semantic"),
    (-0.1, ["a", "b", "c"], [], "fallback"),
    (math.nan, ["a", "b", "c"], [], "fallback"),
    (math.inf, ["a", "b", "c"], [], "fallback"),
])
def test_semantic_injection(threshold, selected, excluded, method):
    res = r.OrchContextInjector.inject_semantic(["a", "b", "c"], {"a": 0.9, "b": 0.5, "z": 1.0}, threshold)
    assert (res.selected_keys, res.excluded_keys, res.method.name) == (selected, excluded, method)


def test_fallback_and_methods():
    res = r.OrchContextInjector.inject_fallback(["x", "x"])
    assert (res.selected_keys, res.excluded_keys, res.method.name) == (["x", "x"], [], "fallback")
    assert r.OrchInjectionMethod("Semantic").name == "semantic"
    assert repr(r.OrchInjectionMethod("semantic")) == "OrchInjectionMethod('semantic')"
    with pytest.raises(ValueError, match="^unknown injection method: 'random'$"):
        r.OrchInjectionMethod("random")
    with pytest.raises(TypeError):
        r.OrchInjectionResult()


def test_summary_records():
    c = r.OrchSummarizerConfig()
    assert (c.max_total_chars, c.max_value_chars, repr(c)) == (10000, 2000, "OrchSummarizerConfig(total=10000, value=2000)")
    s = hooks.orch_make("summarized_context", preserved=["a"], summarized=["b", "c"], dropped=[],
                        context_json='{"z": 1, "b": "s", "a": [true]}')
    assert s.context_json == '{"a":[true],"b":"s","z":1}'
    assert (s.preserved_keys, s.summarized_keys, s.dropped_keys) == (["a"], ["b", "c"], [])
    assert repr(s) == "OrchSummarizedContext(preserved=1, summarized=2, dropped=0)"
    with pytest.raises(TypeError):
        r.OrchSummarizedContext()


# ---- envelope allocation ---------------------------------------------------------------

def test_equal_allocation():
    a = r.OrchEnvelopeAllocator.allocate_equal(["a", "b"], 0.1)
    assert [(x.child_id, x.financial_ratio, x.temporal_ratio) for x in a] == [("a", 0.45, 0.45), ("b", 0.45, 0.45)]
    assert repr(a[0]) == "OrchChildAllocation('a', fin=0.4500, temp=0.4500)"
    assert r.OrchEnvelopeAllocator().allocate_equal(["a"], 0.0)[0].financial_ratio == 1.0
    assert r.OrchEnvelopeAllocator.allocate_equal(["a"], 0.5)[0].financial_ratio == 0.5
    assert len(r.OrchEnvelopeAllocator.allocate_equal(["a", "a"], -0.0)) == 2


@pytest.mark.parametrize("ids, reserve, message", [
    ([], 0.9, "invalid allocation: at least one child required"),
    (["a"], 0.5000001, "invalid allocation: reserve_pct must be in [0.0, 0.5], got 0.5000001"),
    (["a"], 0.75, "invalid allocation: reserve_pct must be in [0.0, 0.5], got 0.75"),
    (["a"], -0.25, "invalid allocation: reserve_pct must be in [0.0, 0.5], got -0.25"),
    (["a"], math.nan, "invalid allocation: reserve_pct must be finite, got NaN"),
    (["a"], -math.inf, "invalid allocation: reserve_pct must be finite, got -inf"),
])
def test_allocation_refusals(ids, reserve, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        r.OrchEnvelopeAllocator.allocate_equal(ids, reserve)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        r.OrchEnvelopeAllocator.allocate_weighted([(i, 0.5) for i in ids], reserve)


def test_weighted_allocation():
    def ratios(children, reserve):
        return [x.financial_ratio for x in r.OrchEnvelopeAllocator.allocate_weighted(children, reserve)]

    assert ratios([("a", 1.0), ("b", 3)], 0.0) == [0.5, 0.5]
    assert ratios([("a", 0.0), ("b", 0.5)], 0.0) == [0.01 / 0.51, 0.5 / 0.51]
    assert ratios([("a", 0.25), ("b", 0.75)], 0.2) == [0.2, 0.6000000000000001]
    assert ratios([("a", math.inf), ("b", 1.0)], 0.0) == [0.01 / 1.01, 1.0 / 1.01]
    for bad in ([["a", 0.5]], [("a", 0.5, 1)], [(1, 0.5)]):
        with pytest.raises((TypeError, ValueError)) as e:
            r.OrchEnvelopeAllocator.allocate_weighted(bad, 0.0)
        assert "'children'" in e.value.__notes__[0]
    nan = r.OrchChildAllocation("p", math.nan, 2)
    assert repr(nan) == "OrchChildAllocation('p', fin=NaN, temp=2.0000)"


# ---- reasoning -------------------------------------------------------------------------

def test_store_and_emitters_share_records():
    store = r.OrchReasoningStore()
    assert (store.len(), store.is_empty(), store.records(), store.summary(), repr(store)) == \
        (0, True, [], [], "OrchReasoningStore(records=0)")
    one, two = r.OrchTraceEmitter(store), r.OrchTraceEmitter(store)
    a = one.emit(r.OrchOrchestrationDecision.decomposition(3), "three parts", ["two"], 8500, "node-0")
    b = two.emit(r.OrchOrchestrationDecision.escalation("Retry"), "why", [], 12000)
    c = one.emit(r.OrchOrchestrationDecision.design("x", True), "", [], 0, "NODE-0")
    assert repr(a) == "OrchReasoningRecord(decision='Decomposition: split objective into 3 subtasks', confidence=85.0%)"
    assert (b.confidence_bps, b.confidence, repr(b).endswith("confidence=100.0%)")) == (10000, 1.0, True)
    assert (c.confidence, repr(c).endswith("confidence=0.0%)")) == (0.0, True)
    assert repr(one) == repr(two) == "OrchTraceEmitter(store_len=3)"
    assert store.summary() == [x.decision for x in store.records()] and store.len() == 3
    assert [x.id for x in store.records_for_node("node-0")] == [a.id]
    assert a.id != b.id and a.id[14] == "4" and uuid.UUID(a.id).version == 4
    assert (a.rationale, a.alternatives, a.node_id, b.node_id) == ("three parts", ["two"], "node-0", None)
    assert re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$", a.timestamp)
    for bad in (-1, 70000):
        with pytest.raises(OverflowError):
            one.emit(r.OrchOrchestrationDecision.decomposition(1), "", [], bad)
    assert store.len() == 3
    with pytest.raises(TypeError):
        r.OrchTraceEmitter(object())
    with pytest.raises(TypeError):
        one.emit("decision", "", [], 1)


def test_rejection_records():
    held = uuid.uuid4()
    rec = hooks.orch_make("rejection", held_action_id=str(held).upper(), rejected_by="ops", reason="no",
                          rejected_at="2025-03-01T10:15:30Z")
    assert (rec.held_action_id, rec.rejected_by, rec.reason, rec.rejected_at) == \
        (str(held), "ops", "no", "2025-03-01T10:15:30+00:00")
    assert repr(rec) == f"OrchRejectionRecord(held={held}, by='ops')"
    with pytest.raises(TypeError):
        r.OrchRejectionRecord()
