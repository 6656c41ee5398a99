import pytest

from provider_env import clean_provider_env, double  # noqa: F401 (fixtures)


@pytest.fixture
def hooks():
    """The test hooks, with their governance and tool classes accepted by _rudivir."""
    h = pytest.importorskip("_rudivir_testhooks")
    h.record_target_governance()
    h.record_hook_tools()
    return h
