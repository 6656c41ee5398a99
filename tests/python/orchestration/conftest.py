import os
import re

import pytest

from rudivir import _rudivir

_PROVIDER_VARS = re.compile(
    r"^(.*_API_KEY|.*_BASE_URL|.*_MODEL|RUDIVIR_LLM_.*|LLM_PROVIDER|RUDIVIR_BASE_URL_OVERRIDES|AZURE_.*|AWS_.*"
    r"|GOOGLE_APPLICATION_CREDENTIALS|RUDIVIR_GOVERNANCE_REQUIRED)$")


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
def double(clean_provider_env):
    """The provider double with every provider pointed at it."""
    from provider_double import ProviderDouble

    d = ProviderDouble()
    for name, value in d.environment().items():
        clean_provider_env.setenv(name, value)
    yield d
    d.close()
