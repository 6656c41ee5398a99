"""GovernedAgentRuntime over an agent class recorded by the test hooks."""

import pytest

from rudivir import _rudivir as r

hooks = pytest.importorskip("_rudivir_testhooks")


class PlainAgent:
    def __init__(self, model=None, max_iterations=10, governed=False):
        self.model, self.max_iterations, self.governed = model, max_iterations, governed


hooks.record_attribute_agent(PlainAgent)

FRESH = 'GovernedAgentRuntime(posture="pseudo_agent", egress_posture="pseudo_agent", ' \
        'memory_mode="unrecorded:binding_has_no_port")'


def names_argument(info, name):
    return f"'{name}'" in " ".join([str(info.value)] + list(getattr(info.value, "__notes__", [])))


def test_fresh_runtime_stands_at_the_floor():
    rt = r.GovernedAgentRuntime(PlainAgent(), r.LlmClient.mock())
    assert repr(rt) == str(rt) == FRESH
    assert (rt.posture(), rt.egress_posture(), rt.memory_mode()) == (
        "pseudo_agent", "pseudo_agent", "unrecorded:binding_has_no_port")
    assert repr(r.GovernedAgentRuntime(PlainAgent("gpt-4o", 3), r.LlmClient.mock(), spec_version="v2")) == FRESH


def test_arguments_and_refusals():
    for args, name in [((object(), r.LlmClient.mock()), "agent"), ((PlainAgent(), object()), "llm_client"),
                       ((PlainAgent(), r.LlmClient.mock(), 5), "spec_version")]:
        with pytest.raises(TypeError) as info:
            r.GovernedAgentRuntime(*args)
        assert names_argument(info, name)
    with pytest.raises(Exception) as info:
        r.GovernedAgentRuntime(PlainAgent(governed=True), r.LlmClient.mock())
    assert type(info.value).__qualname__ == "GovernedRuntimeError" and type(info.value).__bases__ == (Exception,)
    assert str(info.value).startswith("agent already carries a governance interceptor: ")
    assert "_agent_record_capi" not in r.__all__
