"""The (governance, role_address) pair of LlmClient and governed embeddings, with the test
hooks' governance class that denies by target."""

import pytest

from rudivir import _rudivir as r

hooks = pytest.importorskip("_rudivir_testhooks")


@pytest.fixture(scope="module", autouse=True)
def recorded():
    hooks.record_target_governance()


@pytest.fixture
def env_client(double, clean_provider_env):
    for name, value in double.environment().items():
        clean_provider_env.setenv(name, value)
    return double


def test_pairing_rules():
    g = hooks.TargetGovernance()
    with pytest.raises(ValueError, match=r"^governance and role_address must be provided together \(or both omitted\)$"):
        r.LlmClient(provider="mock", governance=g)
    with pytest.raises(ValueError, match="^role_address must be a non-empty D/T/R address when governance is provided$"):
        r.LlmClient(provider="mock", governance=g, role_address=" \t ")
    with pytest.raises(ValueError, match=r"^cannot pass both ungoverned=True and a \(governance, role_address\) pair$"):
        r.LlmClient(provider="mock", governance=g, role_address="D1-R1", ungoverned=True)
    r.LlmClient(provider="mock", governance=g, role_address="  D1-T1-R1 \n")
    assert g.roles[-1] == "D1-T1-R1"  # trimmed
    with pytest.raises(TypeError, match="^'object' object is not an instance of 'ZelkGovernanceEngine'$"):
        r.LlmClient(provider="mock", governance=object(), role_address="D1-R1")


def test_a_pair_satisfies_the_posture(env_client, posture_required):
    client = r.LlmClient(governance=hooks.TargetGovernance(), role_address="D1-R1")
    assert client.embed(["cat"], "openai") == [[1.0, 0.0, 0.0]]


def test_governed_embed_asks_before_sending(env_client):
    g = hooks.TargetGovernance(denied=["blocked-model", "openai"])
    client = r.LlmClient(governance=g, role_address="D1-R1")
    with pytest.raises(RuntimeError) as info:
        client.embed(["x"], "openai", model="blocked-model")
    assert str(info.value) == ("hook blocked execution: outbound llm_call to 'blocked-model' blocked by governance: "
                               "target denied by the test policy")
    with pytest.raises(RuntimeError, match="to 'openai' blocked"):
        client.embed(["x"], "openai")
    with pytest.raises(RuntimeError, match="to 'OpenAI' blocked"):  # the provider as given
        r.LlmClient(governance=hooks.TargetGovernance(denied=["OpenAI"]), role_address="D1-R1").embed(["x"], "OpenAI")
    assert env_client.requests == []
    assert client.embed(["dog"], "openai", model="text-embedding-3-small") == [[0.0, 1.0, 0.0]]
    assert g.targets == ["blocked-model", "openai", "text-embedding-3-small"]
    assert len(env_client.requests) == 1
    # Listing does not ask the interceptor.
    client.list_models()
    assert g.targets == ["blocked-model", "openai", "text-embedding-3-small"]
