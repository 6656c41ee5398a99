import pytest

from provider_env import clean_provider_env, posture_required  # noqa: F401 (fixtures)


@pytest.fixture
def double():
    from provider_double import ProviderDouble

    d = ProviderDouble()
    yield d
    d.close()

