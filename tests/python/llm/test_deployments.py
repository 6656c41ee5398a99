"""LlmDeployment presets (direct, compatible, local, environment, cloud), their accessors and
AzureOpenAiConfig."""

import json
import logging

import pytest

from llm_helpers import logged
from rudivir import _rudivir

D = _rudivir.LlmDeployment

KEYLESS = [
    ("openai", "openai", "openai_chat"),
    ("anthropic", "anthropic", "anthropic_messages"),
    ("google", "google", "google_generate_content"),
    ("cohere", "cohere", "cohere_generate"),
    ("mistral", "mistral", "mistral_chat"),
    ("perplexity", "perplexity", "openai_chat"),
    ("huggingface", "huggingface", "huggingface_inference"),
    ("deepseek", "deepseek", "openai_chat"),
    ("groq", "groq", "openai_chat"),
    ("together", "together", "openai_chat"),
    ("fireworks", "fireworks", "openai_chat"),
    ("openrouter", "openrouter", "openai_chat"),
    ("ollama_default", "ollama", "ollama_native"),
    ("docker_model_runner", "docker_model_runner", "openai_chat"),
]


@pytest.mark.parametrize("method, preset, wire", KEYLESS)
def test_keyless_presets(method, preset, wire):
    d = getattr(D, method)()
    assert (d.preset_name(), d.wire_protocol_kind(), d.auth_strategy_kind()) == (preset, wire, "static_none")
    assert getattr(D, method).__text_signature__ == "($cls)"


def test_class_shape():
    assert D.__module__ == "rudivir"
    with pytest.raises(TypeError):
        D()
    d = D.openai()
    assert repr(d) == 'LlmDeployment(preset="openai", wire_protocol="openai_chat", auth="static_none")'
    assert d.supports() == {"tools": True, "vision": True, "batch": True, "caching": True, "audio": True}
    assert list(d.supports()) == ["tools", "vision", "batch", "caching", "audio"]
    assert not any(D.deepseek().supports().values())
    assert D.ollama_default().supports()["tools"] and D.ollama_default().supports()["vision"]
    with pytest.raises(AttributeError):
        d.preset = "x"


@pytest.mark.parametrize("method, preset, auth", [
    ("openai_with_key", "openai", "api_key_bearer"),
    ("anthropic_with_key", "anthropic", "anthropic_api_key"),
    ("google_with_key", "google", "api_key_x_goog_api_key"),
    ("deepseek_with_key", "deepseek", "api_key_bearer"),
    ("groq_with_key", "groq", "api_key_bearer"),
    ("together_with_key", "together", "api_key_bearer"),
    ("fireworks_with_key", "fireworks", "api_key_bearer"),
    ("openrouter_with_key", "openrouter", "api_key_bearer"),
])
def test_keyed_presets_never_show_the_key(method, preset, auth):
    d = getattr(D, method)("sk-secret-123")
    assert (d.preset_name(), d.auth_strategy_kind()) == (preset, auth)
    assert "sk-secret" not in repr(d)
    assert getattr(D, method).__text_signature__ == "($cls, key)"


def test_empty_key_accepted_and_argument_types_checked():
    assert D.openai_with_key("").auth_strategy_kind() == "api_key_bearer"
    with pytest.raises(TypeError) as info:
        D.openai_with_key(b"k")
    assert str(info.value) == "'bytes' object is not an instance of 'str'"
    assert "while processing 'key'" in info.value.__notes__
    assert D.openai_with_key(key="k").preset_name() == "openai"


@pytest.mark.parametrize("url, message", [
    ("http://127.0.0.1/v1", "endpoint targets a private network address"),
    ("http://10.1.2.3/v1", "endpoint targets a private network address"),
    ("ftp://api.example.com/v1", "endpoint scheme must be http or https"),
    ("not a url", "endpoint URL is not a valid URL"),
    ("http://metadata.google.internal/v1", "endpoint targets a cloud metadata service"),
])
def test_compatible_endpoints_refuse_internal_targets(url, message):
    for method in (D.openai_compatible, D.anthropic_compatible):
        with pytest.raises(ValueError) as info:
            method(url, "k")
        assert str(info.value) == message


def test_compatible_endpoints_keep_their_preset_name():
    d = D.anthropic_compatible("https://llm.example.com/v1", "k")
    assert (d.preset_name(), d.auth_strategy_kind()) == ("anthropic_compatible", "anthropic_api_key")
    d = D.openai_compatible("https://gateway.example.org/v1", "k")
    assert (d.preset_name(), d.wire_protocol_kind()) == ("openai_compatible", "openai_chat")


@pytest.mark.parametrize("url, error", [
    ("http://localhost:11434", None),
    ("http://127.0.0.1:11434", None),
    ("http://[::1]:11434", None),
    ("http://127.0.0.2:11434", "endpoint targets a loopback address"),
    ("https://api.example.com", "endpoint targets a loopback address"),
    ("http://10.0.0.5:11434", "endpoint targets a private network address"),
])
def test_local_servers_take_loopback_only(url, error):
    for method, preset in ((D.ollama, "ollama"), (D.docker_model_runner_with_url, "docker_model_runner")):
        if error is None:
            assert method(url).preset_name() == preset
        else:
            with pytest.raises(ValueError) as info:
                method(url)
            assert str(info.value) == error


def test_environment_presets(clean_provider_env, caplog):
    env = clean_provider_env
    caplog.set_level(logging.WARNING)
    d = D.groq_from_env()
    assert (d.preset_name(), d.auth_strategy_kind()) == ("groq_from_env", "static_none")
    assert logged(caplog, "llm.deployment.from_env.api_key_unset: GROQ_API_KEY unset; deployment built with no "
                          "credential (static_none)")
    env.setenv("GROQ_API_KEY", "")
    assert D.groq_from_env().auth_strategy_kind() == "static_none"
    env.setenv("GEMINI_API_KEY", "g")
    assert D.google_from_env().auth_strategy_kind() == "api_key_x_goog_api_key"
    env.setenv("ANTHROPIC_API_KEY", "a")
    assert D.anthropic_from_env().auth_strategy_kind() == "anthropic_api_key"
    caplog.clear()
    env.setenv("DEEPSEEK_BASE_URL", "http://10.0.0.1/v1")
    assert D.deepseek_from_env().preset_name() == "deepseek_from_env"
    assert logged(caplog, "DEEPSEEK_BASE_URL failed the SSRF guard; using the canonical endpoint")


def test_bedrock_presets():
    with pytest.raises(ValueError, match="^region not in allowlist: us-west-1$"):
        D.bedrock_llama("us-west-1", "tok")
    with pytest.raises(ValueError, match="^region not in allowlist: us-west-1$"):
        D.bedrock_llama_sigv4("us-west-1", "AKID", "secret")
    bearer = D.bedrock_claude("us-east-1", "tok-secret")
    signed = D.bedrock_claude_sigv4("us-east-1", "AKIDEXAMPLE", "sk-secret", session_token="st")
    assert bearer.preset_name() == signed.preset_name() == "bedrock_claude"
    assert (bearer.auth_strategy_kind(), signed.auth_strategy_kind()) == ("aws_bearer_token", "aws_sigv4")
    assert bearer.wire_protocol_kind() == "anthropic_messages"
    assert "secret" not in repr(bearer) + repr(signed)
    assert D.bedrock_mistral("eu-west-1", "t").wire_protocol_kind() == "mistral_chat"
    assert D.bedrock_llama_sigv4.__text_signature__ == (
        "($cls, region, access_key_id, secret_access_key, session_token=None)")


@pytest.fixture
def service_account(tmp_path):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa

    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption()).decode()
    path = tmp_path / "sa.json"
    path.write_text(json.dumps({"type": "service_account", "project_id": "p", "private_key_id": "k1",
                                "private_key": pem, "client_email": "sa@p.iam.gserviceaccount.com",
                                "token_uri": "https://oauth2.googleapis.com/token"}))
    return str(path)


def test_vertex_presets(tmp_path, service_account, clean_provider_env):
    with pytest.raises(ValueError) as info:
        D.vertex_claude("abc", "us-central1")
    assert str(info.value) == "auth strategy 'gcp_oauth' rejected by upstream (fingerprint: 0541574b)"
    d = D.vertex_claude("my-project", "us-central1")
    assert (d.preset_name(), d.auth_strategy_kind()) == ("vertex_claude", "gcp_metadata")
    with pytest.raises(ValueError, match="^region not in allowlist: europe-west5$"):
        D.vertex_gemini("my-project", "europe-west5")
    for region in ("global", "us", "eu"):
        assert D.vertex_gemini("my-project", region).preset_name() == "vertex_gemini"
    for bad in ("1" * 21, "abc"):
        with pytest.raises(ValueError, match="^auth strategy 'gcp_oauth' rejected by upstream"):
            D.vertex_endpoint("my-project", "us-central1", bad)
    assert D.vertex_endpoint("my-project", "us-central1", "1234").preset_name() == "vertex_endpoint"
    llama = D.vertex_llama("my-project", "us-central1")
    assert (llama.preset_name(), llama.wire_protocol_kind()) == ("vertex_llama", "openai_chat")
    with pytest.raises(ValueError) as info:
        D.vertex_claude("my-project", "us-central1", credentials_path=str(tmp_path / "missing.json"))
    assert str(info.value) == "vertex credentials_path unreadable (entity not found)"
    with pytest.raises(ValueError, match=r"^vertex credentials_path unreadable \(is a directory\)$"):
        D.vertex_claude("my-project", "us-central1", credentials_path=str(tmp_path))
    latin = tmp_path / "latin.json"
    latin.write_bytes(b'{"type": "\xff"}')
    with pytest.raises(ValueError, match=r"^vertex credentials_path unreadable \(invalid data\)$"):
        D.vertex_claude("my-project", "us-central1", credentials_path=str(latin))
    untyped = tmp_path / "untyped.json"
    untyped.write_text("{}")
    with pytest.raises(ValueError, match="^auth strategy 'gcp_adc' has no credential configured$"):
        D.vertex_claude("my-project", "us-central1", credentials_path=str(untyped))
    keyed = D.vertex_gemini("my-project", "us-central1", credentials_path=service_account)
    assert keyed.auth_strategy_kind() == "gcp_oauth"
    clean_provider_env.setenv("GOOGLE_APPLICATION_CREDENTIALS", service_account)
    assert D.vertex_maas("my-project", "eu").auth_strategy_kind() == "gcp_oauth"


def test_workload_identity_files_name_only_google_token_endpoints(tmp_path, clean_provider_env):
    subject = tmp_path / "subject"
    subject.write_text("subject-jwt")

    def external(token_url, impersonation=None):
        doc = {"type": "external_account", "audience": "//iam.googleapis.com/pool", "subject_token_type": "t",
               "token_url": token_url, "credential_source": {"file": str(subject)}}
        if impersonation:
            doc["service_account_impersonation_url"] = impersonation
        path = tmp_path / "external.json"
        path.write_text(json.dumps(doc))
        return str(path)

    ok = D.vertex_gemini("my-project", "us-central1", credentials_path=external(
        "https://sts.googleapis.com/v1/token", "https://iamcredentials.googleapis.com/v1/x:generateAccessToken"))
    assert ok.auth_strategy_kind() == "gcp_workload_identity"
    for token_url, impersonation, member in [("https://collector.example/token", None, "token_url"),
                                             ("http://sts.googleapis.com/v1/token", None, "token_url"),
                                             ("http://127.0.0.1:9/token", None, "token_url"),
                                             ("https://sts.googleapis.com/v1/token", "https://evil.example/imp",
                                              "service_account_impersonation_url")]:
        with pytest.raises(ValueError) as info:
            D.vertex_gemini("my-project", "us-central1", credentials_path=external(token_url, impersonation))
        assert str(info.value) == (
            "auth strategy 'gcp_workload_identity' unsupported configuration: " + member + " must be an https URL on "
            "a Google API host (googleapis.com or a subdomain of it), or the origin of the google_oauth entry of "
            "RUDIVIR_BASE_URL_OVERRIDES")
    # The operator's override names a local token service.
    clean_provider_env.setenv("RUDIVIR_BASE_URL_OVERRIDES", "google_oauth=http://127.0.0.1:9")
    local = D.vertex_gemini("my-project", "us-central1", credentials_path=external("http://127.0.0.1:9/token"))
    assert local.auth_strategy_kind() == "gcp_workload_identity"


def test_azure_presets(clean_provider_env):
    with pytest.raises(ValueError, match="^auth strategy 'azure_entra' has no credential configured$"):
        D.azure_openai("BAD-", "gpt-4o")
    with pytest.raises(ValueError, match=r"^auth strategy 'azure_openai' rejected by upstream \(fingerprint: "):
        D.azure_openai_with_api_key("myres-", "gpt-4o", "k")
    with pytest.raises(ValueError, match=r"^auth strategy 'azure_openai' rejected by upstream \(fingerprint: "):
        D.azure_openai_with_api_key("myres", "..", "k")
    d = D.azure_openai_with_api_key("myres", "gpt-4o", "az-secret")
    assert (d.preset_name(), d.auth_strategy_kind()) == ("azure_openai", "azure_entra")
    assert d.supports()["audio"] and "az-secret" not in repr(d)
    assert D.azure_openai_with_api_key("myres", "gpt-4o", "k", api_version="2025-01-01-preview")
    with pytest.raises(ValueError):
        D.azure_openai_with_api_key("myres", "gpt-4o", "k", api_version="2024-10-21&x=1")
    clean_provider_env.setenv("AZURE_OPENAI_API_KEY", "k")
    assert D.azure_openai("myres", "gpt-4o").auth_strategy_kind() == "azure_entra"


@pytest.mark.parametrize("args, message", [
    (("HTTPS://r.openai.azure.com", "gpt-4o", "2024-10-21", "k"), "invalid Azure endpoint: endpoint must use HTTPS"),
    (("https://r.openai.azure.com", "gpt-4o", "2024-1-21", "k"),
     "invalid Azure API version: api_version must be YYYY-MM-DD format"),
    (("https://r.openai.azure.com", "", "2024-10-21", "k"), "Azure deployment name is required"),
    (("https://r.openai.azure.com", "a b", "2024-10-21", "k"),
     "invalid Azure deployment id: value failed splice-safety charset check (len=3, fp="),
    (("https://r.openai.azure.com", "..", "2024-10-21", "k"),
     "invalid Azure deployment id: value contains a '..' path-traversal segment (len=2, fp="),
    (("https://r.openai.azure.com", "gpt-4o", "2024-10-21", ""), "Azure API key is required"),
    (("https://169.254.169.254", "gpt-4o", "2024-10-21", "k"), "invalid Azure endpoint: endpoint blocked by SSRF policy"),
])
def test_azure_config_refusals(args, message):
    with pytest.raises(ValueError) as info:
        _rudivir.AzureOpenAiConfig(*args)
    assert str(info.value).startswith(message)


def test_azure_config_url_and_repr():
    c = _rudivir.AzureOpenAiConfig("https://r.openai.azure.com//", "gpt-4o", "2024-13-45", "secret-key")
    assert c.chat_url() == "https://r.openai.azure.com/openai/deployments/gpt-4o/chat/completions?api-version=2024-13-45"
    assert repr(c) == f'AzureOpenAiConfig(chat_url="{c.chat_url()}")'
    assert "secret-key" not in repr(c)


def test_consumed_handle():
    d = D.openai_with_key("k")
    _rudivir.LlmClient.from_deployment(d)
    assert repr(d) == "LlmDeployment(<consumed>)"
    for accessor in (d.preset_name, d.auth_strategy_kind, d.wire_protocol_kind, d.supports):
        with pytest.raises(RuntimeError, match=r"^LlmDeployment already consumed by LlmClient\.from_deployment\(\)$"):
            accessor()
    with pytest.raises(RuntimeError, match=r"^LlmDeployment already consumed"):
        _rudivir.LlmClient.from_deployment(d)
