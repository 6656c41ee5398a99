import os
import re

import pytest

from rudivir import _rudivir

_PROVIDER_VARS = re.compile(
    r"^(.*_API_KEY|.*_BASE_URL|.*_MODEL|RUDIVIR_LLM_.*|LLM_PROVIDER|RUDIVIR_BASE_URL_OVERRIDES|AZURE_.*|AWS_.*"
    r"|GOOGLE_APPLICATION_CREDENTIALS|RUDIVIR_GOVERNANCE_REQUIRED)$")


@pytest.fixture(autouse=True)
def clean_provider_env(monkeypatch):
    """No provider, model or posture variable of the machine reaches a test."""
    for name in list(os.environ):
        if _PROVIDER_VARS.match(name):
            monkeypatch.delenv(name)
    _rudivir.clear_governance_required_override()
    yield monkeypatch
    _rudivir.clear_governance_required_override()


@pytest.fixture
def hooks():
    """The test hooks, with their governance and tool classes accepted by _rudivir."""
    h = pytest.importorskip("_rudivir_testhooks")
    h.record_target_governance()
    h.record_hook_tools()
    return h


@pytest.fixture
def double(clean_provider_env):
    """A provider double on 127.0.0.1, with every provider of the environment pointed at it."""
    from provider_double import ProviderDouble

    d = ProviderDouble()
    for name, value in d.environment().items():
        clean_provider_env.setenv(name, value)
    yield d
    d.close()
