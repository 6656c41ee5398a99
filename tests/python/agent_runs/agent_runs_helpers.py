"""What the agent-run suites share: organisations for the governance engine and agents over mock
clients."""
import json

import pytest

from rudivir import _rudivir

needs_agent = pytest.mark.skipif(not hasattr(_rudivir, "Agent"), reason="the Agent class is not built in")

EMPTY_ORG = json.dumps({"org_id": "test", "name": "Test", "departments": []})
ONE_ROLE_ORG = json.dumps({"org_id": "o1", "name": "One", "departments": [
    {"id": "d1", "name": "Dept", "head_role_id": "r1", "roles": [{"id": "r1", "name": "Role"}]}]})


def mock_agent(responses, model="mock", **kwargs):
    """An Agent whose client answers with `responses` in order."""
    return _rudivir.Agent(_rudivir.AgentConfig(model=model, **kwargs), llm_client=_rudivir.LlmClient.mock(responses))


def unknown_tool_calls(count, start=0):
    return [_rudivir.ToolCallRequest(f"c{i}", "nope", {"i": i}) for i in range(start, start + count)]


def scripted_agent(turns, model="mock"):
    """An Agent whose client plays `turns`: texts end the run, lists of ToolCallRequest call tools."""
    return _rudivir.Agent(_rudivir.AgentConfig(model=model), llm_client=_rudivir.LlmClient.mock_script(turns))
