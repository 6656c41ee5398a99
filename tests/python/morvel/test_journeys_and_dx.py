"""Journeys against an agent over the mock client, the advisory DxTrustManager and the
UXHelper formatters."""
import importlib
import threading
import time

import pytest

from rudivir import _rudivir as r

hooks = importlib.import_module("_rudivir_testhooks")
hooks.record_mock_agent()
hooks.record_target_governance()


def journey(*steps, **kwargs):
    j = r.JourneyOrchestrator("onboard", **kwargs)
    for step in steps:
        j.add_step(step)
    return j


def test_steps_and_reprs():
    step = r.JourneyStep('a"b', "Hello {user}", ["theme"])
    assert (step.name, step.prompt_template, step.required_fields) == ('a"b', "Hello {user}", ["theme"])
    assert repr(step) == 'JourneyStep(name="a\\"b", required_fields=["theme"])'
    assert repr(r.JourneyStep("s", "t")) == 'JourneyStep(name="s", required_fields=[])'
    step.required_fields.append("x")
    assert step.required_fields == ["theme"]
    for bad in ("theme", ["ok", 1]):
        with pytest.raises(TypeError):
            r.JourneyStep("s", "t", bad)
    j = journey(step)
    assert repr(j) == 'JourneyOrchestrator(name="onboard", steps=1)' and j.step_count == 1 and j.name == "onboard"
    with pytest.raises(TypeError):
        j.add_step("not a step")
    with pytest.raises(TypeError):
        r.JourneyResult()


def test_context_flows_from_step_to_step():
    agent = hooks.MockAgent(["theme: dark\nurl: a:b\n: x\nkey:\nno colon", "done: yes"])
    j = journey(r.JourneyStep("s", "Prefs for {user} {missing}", ["theme"]), r.JourneyStep("t", "Use {s.theme} at {s.url}"))
    result = j.run(agent, {"user": "ada"})
    assert agent.prompts == ["Prefs for ada {missing}", "Use dark at a:b"]
    assert result.completed and result.step_count == 2 and result.step_names == ["s", "t"]
    assert repr(result) == "JourneyResult(completed=true, steps=2)"
    assert result.context == {"user": "ada", "s.theme": "dark", "s.url": "a:b",
                              "s.response": "theme: dark\nurl: a:b\n: x\nkey:\nno colon", "t.done": "yes",
                              "t.response": "done: yes"}
    context = result.context
    context["user"] = "changed"
    assert result.context["user"] == "ada"


def test_single_step_fields_and_resume():
    agent = hooks.MockAgent(["theme: dark", "response: x", "again: 1"])
    j = journey(r.JourneyStep("s", "q"))
    assert j.run(agent).context == {"s.theme": "dark", "s.response": "theme: dark"}
    # The whole answer overwrites a field named response.
    assert j.run(agent).context == {"s.response": "response: x"}
    two = journey(r.JourneyStep("a", "first"), r.JourneyStep("b", "then {a.k}"))
    resumed = two.run(agent, {"a.k": "v"}, resume_from_step=1)
    assert resumed.step_names == ["b"] and resumed.step_count == 1 and agent.prompts[-1] == "then v"
    with pytest.raises(OverflowError):
        two.run(agent, resume_from_step=-1)
    with pytest.raises(TypeError):
        two.run(agent, {"k": 1})
    with pytest.raises(TypeError):
        two.run("not an agent")


def test_journey_errors():
    agent = hooks.MockAgent(["Theme: dark", "theme:"] + ["x"] * 4)
    cases = [
        (journey(), None, "journey failed: configuration error: journey has no steps: add at least one step before running"),
        (journey(r.JourneyStep("s", "q")), 1,
         "journey failed: configuration error: resume_from_step 1 is out of range: journey has 1 steps (0-indexed)"),
    ]
    for j, start, message in cases:
        with pytest.raises(RuntimeError) as e:
            j.run(agent, resume_from_step=start)
        assert str(e.value) == message
    required = journey(r.JourneyStep("ask", "q", ["theme"]))
    for answer in ("Theme: dark", "theme:"):
        with pytest.raises(RuntimeError) as e:
            required.run(agent)
        assert str(e.value) == ('journey failed: configuration error: step "ask" missing required field "theme" '
                                f'in response: "{answer}"')
    assert agent.calls == 2


def test_journey_governance_gate_comes_first():
    denied = hooks.TargetGovernance(denied=["onboard"])
    agent = hooks.MockAgent(["theme: dark"])
    for j in (journey(governance=denied, role_address="D1-R1"),
              journey(r.JourneyStep("s", "q"), governance=denied, role_address="D1-R1")):
        with pytest.raises(RuntimeError) as e:
            j.run(agent, resume_from_step=5)
        assert str(e.value).startswith("journey failed: hook blocked execution: outbound llm_call to 'onboard' "
                                       "blocked by governance: ")
    assert agent.calls == 0
    allowed = hooks.TargetGovernance()
    assert journey(r.JourneyStep("s", "q"), governance=allowed, role_address=" D1-R1 ").run(agent).completed
    assert allowed.roles == ["D1-R1"] and "onboard" in allowed.targets
    with pytest.raises(ValueError) as e:
        r.JourneyOrchestrator("j", governance=allowed)
    assert str(e.value) == "governance and role_address must be provided together (or both omitted)"
    with pytest.raises(ValueError):
        r.JourneyOrchestrator("j", governance=allowed, role_address=" ")
    with pytest.raises(TypeError):
        r.JourneyOrchestrator("j", governance=object(), role_address="D1")


def test_a_journey_run_borrows_the_agent(double):
    hooks.record_hook_tools()
    agent = r.Agent(r.AgentConfig(model="gpt-4o"), llm_client=r.LlmClient(ungoverned=True, timeout_secs=1))
    double.queue(("stall", 5.0))  # the step's first model call hangs past the client's deadline
    errors = []

    def run():
        try:
            journey(r.JourneyStep("s", "q")).run(agent)
        except Exception as e:  # reported below
            errors.append(e)

    runner = threading.Thread(target=run)
    runner.start()
    try:
        for _ in range(200):  # until the step's request is in flight
            if double.requests:
                break
            time.sleep(0.01)
        assert double.requests
        with pytest.raises(RuntimeError) as info:
            agent.register_tool(hooks.HookTool("echo", lambda arguments: "e"))
        assert str(info.value) == "Already borrowed"
        assert agent.model == "gpt-4o"  # readers are not refused
    finally:
        runner.join(30)
    # The client retried past the stall; the finished run released its borrow.
    assert not runner.is_alive() and not errors
    agent.register_tool(hooks.HookTool("echo", lambda arguments: "e"))
    result = journey(r.JourneyStep("s", "q")).run(agent)
    assert result.context == {"s.response": "from gpt"}
    agent.register_tool(hooks.HookTool("echo2", lambda arguments: "e"))
    assert agent.tool_names == ["echo", "echo2"]


def test_trust_manager():
    tm = r.DxTrustManager()
    assert tm.posture == "cautious" and repr(tm) == "DxTrustManager(posture=cautious)"
    assert tm.evaluate_trust("anyone") == {"score": 0.3, "posture": "cautious"}
    tm.grant_capability("agent-1", "file_write")
    tm.grant_capability("agent-1", "file_read")
    tm.grant_capability("agent-1", "file_read")
    assert tm.agent_capabilities("agent-1") == ["file_read", "file_write"]
    assert tm.evaluate_trust("agent-1")["score"] == 0.4
    tm.grant_capability("agent-1", "net")
    assert tm.evaluate_trust("agent-1")["score"] == 0.4
    assert tm.check_capability("agent-1", "file_read") and not tm.check_capability("agent-1", "FILE_READ")
    tm.set_posture("Trusting")
    assert tm.posture == "trusting" and tm.evaluate_trust("agent-1")["score"] == 1.0
    tm.revoke_capability("agent-1", "net")
    tm.revoke_capability("agent-1", "file_write")
    assert tm.evaluate_trust("agent-1")["score"] == 0.9500000000000001
    tm.revoke_capability("agent-1", "file_read")
    tm.revoke_capability("ghost", "x")
    assert tm.agent_capabilities("agent-1") == [] and tm.evaluate_trust("agent-1")["score"] == 0.9
    with pytest.raises(ValueError) as e:
        tm.set_posture("OPEN")
    assert str(e.value) == 'unknown trust posture: "open"; expected "cautious", "balanced", or "trusting"'
    assert tm.posture == "trusting"
    with pytest.raises(TypeError):
        tm.grant_capability("a", 1)


@pytest.mark.parametrize("response, limit, out", [
    ("Hello world", 5, "Hello..."), ("Hello world", 0, "..."), ("Hello world", 11, "Hello world"),
    ("Hello big world", 10, "Hello big..."), ("", 0, "..."), ("", 3, ""), (" leading", 4, " lea..."),
    ("héllo wörld", 2, "h..."), ("ab€cd", 4, "ab..."),
])
def test_format_response(response, limit, out):
    assert r.UXHelper.format_response(response, limit) == out


def test_formatters():
    ux = r.UXHelper
    assert repr(ux()) == "UXHelper()"
    assert ux.format_progress(50, 100) == "[=========>          ] 50% (50/100)"
    assert ux.format_progress(5, 100) == "[>                   ] 5% (5/100)"
    assert ux.format_progress(4, 100) == "[" + " " * 20 + "] 4% (4/100)"
    assert ux.format_progress(29, 100).endswith("] 28% (29/100)") and ux.format_progress(57, 100).endswith(" 56% (57/100)")
    assert ux.format_progress(7, 0) == "[" + " " * 20 + "] 0% (0/0)"
    assert ux.format_progress(150, 100) == "[" + "=" * 20 + "] 100% (150/100)"
    for bad in ((-1, 10), (1, 2**32)):
        with pytest.raises(OverflowError):
            ux.format_progress(*bad)
    card = ux.format_agent_card("coder", "Writes code", "m1").split("\n")
    assert len(card) == 5 and all(len(line) == 42 for line in card)
    assert card[1] == "| Agent: coder" + " " * 27 + "|" and card[2].startswith("| Model: m1")
    assert card[3].startswith("| Writes code") and card[0] == card[4] == "+" + "-" * 40 + "+"
    assert ux.summarize_long_text("One. Two. Three.", 2) == "One. Two."
    assert ux.summarize_long_text("One. Two.", 0) == ""
    assert ux.summarize_long_text("Dr. Smith left. He came back.", 1) == "Dr."
    assert ux.summarize_long_text("Pi is 3.14 today. Yes.", 1) == "Pi is 3.14 today."
    assert ux.summarize_long_text("  no end here  ", 3) == "no end here"
    assert ux.format_error("bad config") == "Error: bad config"
    with pytest.raises(OverflowError):
        ux.format_response("x", -1)
