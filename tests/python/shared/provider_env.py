"""Fixtures of the suites that make model calls: no provider, model, credential or posture
variable of the machine reaches a test, and the governance posture can be forced on.
A suite's conftest imports the ones it uses."""
import os
import re

import pytest

from rudivir import _rudivir

# Every variable through which the environment configures a provider, a deployment, a cloud
# credential or the governance posture.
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
    """A provider double on 127.0.0.1, with every provider of the environment pointed at it."""
    from provider_double import ProviderDouble

    d = ProviderDouble()
    for name, value in d.environment().items():
        clean_provider_env.setenv(name, value)
    yield d
    d.close()
