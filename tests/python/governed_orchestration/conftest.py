import pathlib

import pytest

from provider_env import clean_provider_env, double, posture_required  # noqa: F401 (fixtures)

HERE = pathlib.Path(__file__).resolve().parent


@pytest.fixture(scope="session")
def org_yaml():
    """The organisation of the YAML fixture, with its role envelopes."""
    return (HERE / "org_simple.yaml").read_text()


@pytest.fixture(scope="session")
def org_json():
    """The same organisation's JSON definition (a definition carries no envelopes)."""
    return (HERE / "org_configured.json").read_text()
