import os
import re

import pytest

from rudivir import _rudivir

# Every variable through which the environment configures a provider, a deployment or a
# cloud credential.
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
def double():
    from provider_double import ProviderDouble

    d = ProviderDouble()
    yield d
    d.close()

