"""The loop's value classes: construction from text, their texts, equality and hashing."""
import re

import pytest

from rudivir import _rudivir as r


def test_postures():
    for text, level, name in [("Tool", 2, "supervised"), ("SUPERVISED", 2, "supervised"), ("supervised", 2, "supervised"),
                              ("autonomous", 4, "continuous_insight"), ("pseudo", 1, "pseudo_agent"),
                              ("Delegating", 5, "delegated"), ("shared_planning", 3, "shared_planning")]:
        p = r.AgentPosture(text)
        assert (p.level, p.value, str(p), repr(p)) == (level, name, name, f"AgentPosture('{name}')")
    with pytest.raises(ValueError) as info:
        r.AgentPosture(" Supervised")
    assert str(info.value) == ("unknown posture: ' supervised'. Expected: pseudo_agent, supervised, shared_planning, "
                               "continuous_insight, delegated")
    a, b = r.AgentPosture("tool"), r.AgentPosture("supervised")
    assert a == b and not (a != b) and hash(a) == hash(b) == 2 and len({a: 1, b: 2}) == 1
    assert a.is_at_most(r.AgentPosture("shared_planning")) and not r.AgentPosture("shared_planning").is_at_most(a)
    assert (a == "supervised") is False and a != "supervised"
    with pytest.raises(TypeError):
        a < b
    with pytest.raises(TypeError) as info:
        a.is_at_most("supervised")
    assert info.value.__notes__ == ["while processing 'other'"]


def test_text_compared_classes():
    mode = r.ExecutionMode("single_shot")
    assert mode == "single_shot" and mode != "SINGLE_SHOT"
    other = r.ExecutionMode("single_shot")
    assert not (mode == other) and mode != other
    assert repr(mode) == "ExecutionMode('single_shot')" and str(mode) == mode.value == "single_shot"
    with pytest.raises(TypeError):
        hash(mode)
    with pytest.raises(TypeError):
        mode < other
    step = r.AgentNextStep("escalate")
    assert step == "escalate" and repr(step) == "AgentNextStep('escalate')"
    refusals = [
        (r.ExecutionMode, "Autonomous", 'unknown mode: "Autonomous"; expected autonomous/single_shot'),
        (r.AgentNextStep, "stop", 'unknown step: "stop"; expected continue/done/escalate'),
        (r.MemoryConfigKind, 'ses"s\n', 'unknown memory config: "ses\\"s\\n"; expected none/session'),
        (r.Decision, "finish", 'unknown step: "finish"'),
    ]
    for cls, text, message in refusals:
        with pytest.raises(ValueError) as info:
            cls(text)
        assert str(info.value) == message
    kind = r.MemoryConfigKind("session")
    assert str(kind) == repr(kind) == "MemoryConfigKind('session')" and kind.value == "session"
    assert kind != r.MemoryConfigKind("session")  # identity


def test_tool_access():
    cases = [("none", "ToolAccess('none')", "none", []), ("full", "ToolAccess('full')", "full", []),
             (["a", "b", "a"], 'ToolAccess(["a", "b", "a"])', "constrained", ["a", "b", "a"]),
             ([], "ToolAccess([])", "constrained", [])]
    for given, text, mode, tools in cases:
        access = r.ToolAccess(given)
        assert (repr(access), str(access), access.mode, access.allowed_tools) == (text, text, mode, tools)
    with pytest.raises(ValueError) as info:
        r.ToolAccess("NONE")
    assert str(info.value) == 'unknown tool access: "NONE"; expected none/full or a list of names'
    for bad in (5, [1]):
        with pytest.raises(TypeError) as info:
            r.ToolAccess(bad)
        assert str(info.value) == "expected str ('none'/'full') or list of tool name strings"


def test_observation_decision_and_turns():
    assert repr(r.Observation("x" * 60)) == "Observation(summary='" + "x" * 50 + "...')"
    assert repr(r.Observation("y" * 50)) == "Observation(summary='" + "y" * 50 + "')"
    assert repr(r.Observation("x" * 49 + "é")) == "Observation(summary='" + "x" * 49 + "...')"
    o = r.Observation("seen")
    assert o.summary == "seen" and o.has_context_update is False
    d = r.Decision("done")
    assert repr(d) == "Decision(next_step='done', has_response=false)" and d.response is None
    d = r.Decision("continue", response="more")
    assert (d.next_step, d.response, str(d)) == ("continue", "more", "Decision(next_step='continue', has_response=true)")
    turn = r.ConversationTurn.user("é" * 41)
    assert repr(turn) == "ConversationTurn(role='user', content='" + "é" * 40 + "...')"
    assert repr(r.ConversationTurn.assistant("z" * 40)) == "ConversationTurn(role='assistant', content='" + "z" * 40 + "')"
    system = r.ConversationTurn.system("rules")
    assert (system.role, system.content, system.has_tool_calls, system.has_tool_results) == ("system", "rules", False, False)
    assert re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$", turn.timestamp)
    with pytest.raises(TypeError):
        r.ConversationTurn()
    with pytest.raises(TypeError):
        r.Observation(3)
