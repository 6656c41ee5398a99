import pytest

from agent_runs_helpers import mock_agent
from provider_env import clean_provider_env, posture_required  # noqa: F401 (fixtures)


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
