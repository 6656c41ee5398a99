"""The LlmError family and how client failures map onto it."""

import pytest

from rudivir import _rudivir

SUBCLASSES = ["LlmApiError", "LlmAuthError", "LlmProviderError", "LlmTimeoutError"]


def test_family_shape_and_names():
    root = _rudivir.LlmError
    assert issubclass(root, Exception)
    assert not issubclass(root, (RuntimeError, ValueError))
    assert root.__qualname__ == "LlmError" and root.__module__ == "_rudivir"
    assert root.__doc__.startswith("Root exception for all LLM client errors.\n\n")
    for name in SUBCLASSES:
        cls = getattr(_rudivir, name)
        assert cls.__bases__ == (root,)
        assert f"{cls.__module__}.{cls.__name__}" == f"_rudivir.{name}"
        assert "\n\nMaps to `LlmClientError::" in cls.__doc__
        assert name in _rudivir.__all__
    err = _rudivir.LlmApiError("boom")
    assert str(err) == "boom" and err.args == ("boom",)


def test_no_keys_is_an_auth_error_with_the_engine_text():
    with pytest.raises(_rudivir.LlmAuthError) as info:
        _rudivir.LlmClient.from_env()
    assert str(info.value) == "no API keys configured; set OPENAI_API_KEY, ANTHROPIC_API_KEY, or GOOGLE_API_KEY"


def test_refused_connection_is_an_llm_error():
    from serving import closed_port

    with closed_port() as port, pytest.raises(_rudivir.LlmError) as info:
        client = _rudivir.LlmClient.from_deployment(_rudivir.LlmDeployment.ollama(f"http://127.0.0.1:{port}"),
                                                    max_retries=0)
        client.embed(["x"], "ollama")
    # The client reports a transport failure on the last allowed attempt as exhausted retries.
    assert str(info.value).startswith("retries exhausted after 1 attempts: ")
