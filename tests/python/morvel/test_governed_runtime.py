"""GovernedAgentRuntime over real agents and clients."""

import subprocess
import sys

import pytest

from rudivir import _rudivir as r

FRESH = 'GovernedAgentRuntime(posture="pseudo_agent", egress_posture="pseudo_agent", ' \
        'memory_mode="unrecorded:binding_has_no_port")'


def names_argument(info, name):
    return f"'{name}'" in " ".join([str(info.value)] + list(getattr(info.value, "__notes__", [])))


def agent(**kwargs):
    return r.Agent(r.AgentConfig(model="mock", **kwargs), llm_client=r.LlmClient.mock())


def test_fresh_runtime_stands_at_the_floor():
    rt = r.GovernedAgentRuntime(agent(max_iterations=3), r.LlmClient.mock())
    assert repr(rt) == str(rt) == FRESH
    assert (rt.posture(), rt.egress_posture(), rt.memory_mode()) == (
        "pseudo_agent", "pseudo_agent", "unrecorded:binding_has_no_port")
    assert repr(r.GovernedAgentRuntime(agent=agent(), llm_client=r.LlmClient.mock(), spec_version="v2")) == FRESH


def test_arguments_are_checked_in_order():
    for args, name in [((object(), r.LlmClient.mock()), "agent"), ((agent(), object()), "llm_client"),
                       ((agent(), r.LlmClient.mock(), 5), "spec_version")]:
        with pytest.raises(TypeError) as info:
            r.GovernedAgentRuntime(*args)
        assert names_argument(info, name)


def test_a_second_verdict_authority_is_refused():
    hooks = pytest.importorskip("_rudivir_testhooks")
    hooks.record_target_governance()
    engine = hooks.TargetGovernance([])
    governed_agent = r.Agent(r.AgentConfig(model="mock"), llm_client=r.LlmClient.mock(), governance=engine,
                             role_address="D1-R1")
    governed_client = r.LlmClient(provider="mock", governance=engine, role_address="D1-R1")
    for args, start in [((governed_agent, r.LlmClient.mock()), "agent already carries a governance interceptor: "),
                        ((agent(), governed_client), "llm_client already carries a governance interceptor: ")]:
        with pytest.raises(r.GovernedRuntimeError) as info:
            r.GovernedAgentRuntime(*args)
        assert str(info.value).startswith(start)
        assert "single verdict authority" in str(info.value)


def test_agents_take_these_tool_classes():
    # A fresh interpreter: the test hooks of other suites record tool classes of their own.
    code = """
from rudivir import _rudivir as r
reg = r.ToolRegistry()
reg.register(r.ToolDef("echo", "Echo input", lambda args: args))
agent = r.Agent(r.AgentConfig(model="mock"), llm_client=r.LlmClient.mock(), tools=reg)
agent.register_tool(r.ToolDef("more", "More", lambda args: args))
print(repr(r.GovernedAgentRuntime(agent, r.LlmClient.mock())))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == FRESH, out.stderr
