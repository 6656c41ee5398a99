"""embed and list_models against the provider double on 127.0.0.1."""

import json

import pytest

from provider_double import embed
from rudivir import _rudivir as r

TEXTS = ["cat dog", "fish fish", "dog"]


@pytest.fixture
def env_client(double, clean_provider_env):
    for name, value in double.environment().items():
        clean_provider_env.setenv(name, value)
    return double


def test_openai_embeddings_from_both_environment_constructors(env_client):
    for client in (r.LlmClient(), r.LlmClient.from_env()):
        assert client.embed(TEXTS, "OpenAI") == [embed(t) for t in TEXTS]
    first, second = env_client.requests[-2:]
    assert first["path"] == "/v1/embeddings" and first["headers"]["authorization"] == "Bearer sk-openai"
    assert json.loads(first["body"]) == {"input": TEXTS, "model": "text-embedding-3-small"}
    r.LlmClient().embed(["x"], "openai", model="text-embedding-3-large", dimensions=8, user="u-1")
    assert json.loads(env_client.requests[-1]["body"]) == {"dimensions": 8, "input": ["x"],
                                                         "model": "text-embedding-3-large", "user": "u-1"}


def test_google_embeddings(env_client):
    assert r.LlmClient().embed(TEXTS, "gemini", dimensions=3) == [embed(t) for t in TEXTS]
    sent = env_client.requests[-1]
    assert sent["path"].startswith("/v1beta/models/text-embedding-004:batchEmbedContents")
    assert json.loads(sent["body"])["requests"][0]["outputDimensionality"] == 3


def test_ollama_deployment_embeddings_and_models(double):
    client = r.LlmClient.from_deployment(r.LlmDeployment.ollama(double.origin))
    assert client.embed(TEXTS, "ollama") == [embed(t) for t in TEXTS]
    sent = double.requests[-1]
    assert sent["path"] == "/api/embed" and "authorization" not in sent["headers"]
    assert json.loads(sent["body"]) == {"input": TEXTS, "model": "nomic-embed-text"}
    assert client.list_models() == [{"id": "llama3:8b", "provider": "Ollama", "created": None},
                                    {"id": "nomic-embed-text", "provider": "Ollama", "created": None}]
    assert double.requests[-1]["method"] == "GET" and double.requests[-1]["path"] == "/api/tags"


def test_huggingface_embeddings(env_client, clean_provider_env):
    clean_provider_env.setenv("HUGGINGFACE_API_KEY", "hf-key")
    clean_provider_env.setenv("RUDIVIR_BASE_URL_OVERRIDES", f"huggingface={env_client.origin}")
    assert r.LlmClient().embed(TEXTS, "hf", model="BAAI/bge-small") == [embed(t) for t in TEXTS]
    assert env_client.requests[-1]["path"] == "/pipeline/feature-extraction/BAAI/bge-small"
    assert json.loads(env_client.requests[-1]["body"]) == {"inputs": TEXTS}


def test_list_models_with_keys(env_client):
    models = r.LlmClient().list_models()
    openai = [m for m in models if m["provider"] == "OpenAI"]
    assert openai == [{"id": "gpt-4o", "provider": "OpenAI", "created": 1715367049},
                      {"id": "text-embedding-3-small", "provider": "OpenAI", "created": None}]
    assert all(list(m) == ["id", "provider", "created"] for m in models)
    assert env_client.requests[0]["headers"]["authorization"].startswith("Bearer ")


def test_list_models_skips_failing_providers(env_client):
    env_client.queue(*[(500, {"error": "down"})] * 10)
    client = r.LlmClient(max_retries=0)
    assert [m for m in client.list_models() if m["provider"] == "OpenAI"] == []


def test_failures_map_to_the_llm_error_family(env_client):
    client = r.LlmClient(max_retries=0, timeout_secs=0.2)
    env_client.queue((401, {"error": {"message": "bad key"}}))
    with pytest.raises(r.LlmApiError, match="^API error from OpenAI: 401 - "):
        client.embed(["x"], "openai")
    env_client.queue(("stall", 1.0))
    with pytest.raises(r.LlmTimeoutError):
        client.embed(["x"], "openai")
    env_client.queue((429, "slow down"))
    with pytest.raises(r.LlmTimeoutError, match="^retries exhausted after 1 attempts: HTTP 429"):
        client.embed(["x"], "openai")
    with pytest.raises(r.LlmProviderError, match="does not support embeddings"):
        client.embed(["x"], "anthropic")
    with pytest.raises(r.LlmAuthError):
        r.LlmClient.from_deployment(r.LlmDeployment.openai()).embed(["x"], "openai")


def test_argument_refusals(env_client):
    client = r.LlmClient()
    with pytest.raises(r.LlmProviderError) as info:
        client.embed(["x"], "pplx")
    assert str(info.value) == ("unknown provider: pplx; supported: openai, anthropic, google, mistral, cohere, "
                               "ollama, huggingface, perplexity, docker, deepseek")
    with pytest.raises(TypeError) as info:
        client.embed("x", "nope")
    assert "while processing 'texts'" in info.value.__notes__
    with pytest.raises(OverflowError):
        client.embed(["x"], "openai", dimensions=-1)
    assert env_client.requests == []


def test_posture_refuses_mock_clients(posture_required):
    mock = r.LlmClient.mock()
    with pytest.raises(ValueError) as info:
        mock.embed(["x"], "openai")
    assert str(info.value).startswith("A bare un-governed real-egress client")
    with pytest.raises(RuntimeError, match="^list_models failed: A bare un-governed"):
        mock.list_models()
