import os
import re

import pytest

from agent_runs_helpers import mock_agent
from rudivir import _rudivir

# Every variable through which the environment configures a provider or the governance posture.
_PROVIDER_VARS = re.compile(
    r"^(.*_API_KEY|.*_BASE_URL|.*_MODEL|RUDIVIR_LLM_.*|LLM_PROVIDER|RUDIVIR_BASE_URL_OVERRIDES"
    r"|RUDIVIR_GOVERNANCE_REQUIRED)$")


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


@pytest.fixture
def mk():
    return mock_agent


@pytest.fixture
def double(clean_provider_env):
    """The provider double, with OpenAI pointed at it."""
    from provider_double import ProviderDouble

    d = ProviderDouble()
    clean_provider_env.setenv("OPENAI_API_KEY", "sk-test")
    clean_provider_env.setenv("RUDIVIR_BASE_URL_OVERRIDES", f"openai={d.origin}/v1")
    yield d
    d.close()
