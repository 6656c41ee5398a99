"""ZelkGovernanceEngine: construction from JSON, its text form, and its use as the governance of the
language-model client."""
import json

import pytest

from agent_runs_helpers import EMPTY_ORG, ONE_ROLE_ORG
from rudivir import _rudivir

Engine = _rudivir.ZelkGovernanceEngine


def test_empty_organisation_and_repr():
    e = Engine(EMPTY_ORG)
    assert repr(e) == "ZelkGovernanceEngine(...)"
    assert Engine(org_def_json=ONE_ROLE_ORG) is not None
    assert "ZelkGovernanceEngine" in _rudivir.__all__


@pytest.mark.parametrize("text", [
    "org_id: test\nname: Test\ndepartments: []\n",  # block YAML is not read
    "{",
    json.dumps({"org_id": "t", "name": "T"}),  # departments missing
    json.dumps({"org_id": "t", "name": "T", "departments": {}}),
])
def test_not_an_organisation(text):
    with pytest.raises(ValueError, match="^invalid JSON: "):
        Engine(text)


def test_compilation_error_has_no_prefix():
    org = {"org_id": "t", "name": "T", "departments": [{"id": "d", "name": "D", "head_role_id": "r1", "roles": [
        {"id": "r1", "name": "A"}, {"id": "r1", "name": "B"}]}]}
    with pytest.raises(ValueError) as info:
        Engine(json.dumps(org))
    assert str(info.value) == "duplicate role ID: 'r1'"


def test_argument_types():
    with pytest.raises(TypeError):
        Engine(b"{}")
    with pytest.raises(TypeError):
        Engine()


def test_engine_governs_a_client():
    client = _rudivir.LlmClient(provider="mock", governance=Engine(EMPTY_ORG), role_address=" D1-R1 ")
    assert client is not None
    with pytest.raises(TypeError, match="ZelkGovernanceEngine"):
        _rudivir.LlmClient(provider="mock", governance=object(), role_address="D1-R1")
    with pytest.raises(ValueError, match="role_address must be a non-empty D/T/R address"):
        _rudivir.LlmClient(provider="mock", governance=Engine(EMPTY_ORG), role_address="   ")
