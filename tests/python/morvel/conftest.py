import json
import os
import re

import pytest

from rudivir import _rudivir

# Every variable through which the environment configures a provider or the governance posture.
_PROVIDER_VARS = re.compile(
    r"^(.*_API_KEY|.*_BASE_URL|.*_MODEL|RUDIVIR_LLM_.*|LLM_PROVIDER|RUDIVIR_BASE_URL_OVERRIDES"
    r"|RUDIVIR_GOVERNANCE_REQUIRED)$")

needs_agent = pytest.mark.skipif(not hasattr(_rudivir, "Agent"), reason="the Agent class is not built in")

EMPTY_ORG = json.dumps({"org_id": "test", "name": "Test", "departments": []})
ONE_ROLE_ORG = json.dumps({"org_id": "o1", "name": "One", "departments": [
    {"id": "d1", "name": "Dept", "head_role_id": "r1", "roles": [{"id": "r1", "name": "Role"}]}]})


@pytest.fixture(autouse=True)
def clean_provider_env(monkeypatch):
    for name in list(os.environ):
        if _PROVIDER_VARS.match(name):
            monkeypatch.delenv(name)
    _rudivir.clear_governance_required_override()
    yield monkeypatch
    _rudivir.clear_governance_required_override()


@pytest.fixture
def posture_required():
    _rudivir.set_governance_required(True)
    yield
    _rudivir.clear_governance_required_override()


def mock_agent(responses, model="mock", **kwargs):
    config = _rudivir.AgentConfig(model=model, **kwargs)
    return _rudivir.Agent(config, llm_client=_rudivir.LlmClient.mock(responses))


@pytest.fixture
def mk():
    return mock_agent
