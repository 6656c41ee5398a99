"""DelegateEngine: the deprecation warning, its refusals, the agent configuration's settings and the
engine's own client."""
import json
import warnings

import pytest

from agent_runs_helpers import EMPTY_ORG, mock_agent, needs_agent, scripted_agent, unknown_tool_calls
from rudivir import _rudivir

pytestmark = needs_agent

DelegateEngine = _rudivir.DelegateEngine
WARNING = ("rudivir.DelegateEngine runs the TAOD loop UNGOVERNED (no egress interceptor) and is deprecated; use "
           "rudivir.GovernedAgentRuntime for the governed path (spine-adjudicated, fail-closed egress).")
GOVERNED_REFUSAL = ("rudivir.DelegateEngine cannot run governed -- it has no egress interceptor; governed=True is "
                    "refused fail-closed. Use rudivir.GovernedAgentRuntime for spine-adjudicated, fail-closed "
                    "governed execution.")


def engine(agent, client, **kwargs):
    with pytest.warns(DeprecationWarning) as record:
        made = DelegateEngine(agent, client, **kwargs)
    assert [str(w.message) for w in record] == [WARNING]
    return made


def test_run_uses_the_engines_client_and_the_agents_settings():
    agent = mock_agent(["from the agent"], model="mock")
    d = engine(agent, _rudivir.LlmClient.mock(["from the engine"]))
    out = d.run("p")
    assert list(out) == ["response", "iterations", "tool_calls_made", "duration_ms"]
    assert out["response"] == "from the engine"
    assert (d.is_governed, d.model) == (False, "mock")
    assert repr(d) == 'DelegateEngine(model="mock", governed=false)'


def test_stream():
    d = engine(mock_agent([]), _rudivir.LlmClient.mock_script([unknown_tool_calls(1), "done"]))
    assert [e.event_type for e in d.run_stream("p")] == [
        "iteration_start", "tool_call_start", "tool_call_done", "iteration_start", "text_delta", "done"]


def test_zero_iterations_fail_the_run():
    d = engine(mock_agent([], max_iterations=0), _rudivir.LlmClient.mock(["x"]))
    with pytest.raises(RuntimeError) as info:
        d.run("p")
    assert str(info.value) == "DelegateEngine run failed: configuration error: max_iterations must be at least 1"


def test_refusals_in_order():
    client = _rudivir.LlmClient.mock(["x"])
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        with pytest.raises(TypeError):
            DelegateEngine(mock_agent([]), None)
        with pytest.raises(TypeError):
            DelegateEngine(mock_agent([]), client, governed=None)
        assert record == []
        # governed=True is refused after the warning, before the agent is looked at.
        with pytest.raises(ValueError) as info:
            DelegateEngine(5, client, governed=True)
        assert str(info.value) == GOVERNED_REFUSAL
        assert [str(w.message) for w in record] == [WARNING]
        with pytest.raises(TypeError, match="^DelegateEngine requires an Agent instance"):
            DelegateEngine("x", client)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            DelegateEngine(mock_agent([]), client)


def test_a_governed_client_keeps_its_hook():
    governed = _rudivir.LlmClient(provider="mock", governance=_rudivir.ZelkGovernanceEngine(EMPTY_ORG),
                                  role_address="D1-R1")
    d = engine(mock_agent([]), governed)
    assert d.is_governed is False
    with pytest.raises(RuntimeError, match="^DelegateEngine run failed: hook blocked execution: "):
        d.run("p")


def test_the_run_reaches_the_engines_real_client(double):
    d = engine(mock_agent(["never"], model="gpt-4o-mini"), _rudivir.LlmClient(), ungoverned=True)
    assert d.run("p")["response"] == "from gpt"
    body = json.loads(double.requests[-1]["body"])
    assert body["model"] == "gpt-4o-mini"
    assert body["messages"][-1]["content"] == "p"


def test_posture(posture_required, double):
    assert engine(mock_agent([]), _rudivir.LlmClient.mock(["x"])).run("p")["response"] == "x"
    real = _rudivir.LlmClient(ungoverned=True)
    with pytest.raises(ValueError, match=r"constructor you called \(DelegateEngine\(\.\.\.\)\)"):
        with pytest.warns(DeprecationWarning):
            DelegateEngine(mock_agent([]), real)
    engine(mock_agent([]), real, ungoverned=True)
