"""Provider, capability, finish-reason, role, token-usage and tool-call value classes."""

import pytest

from rudivir import _rudivir as r


def test_provider_parsing_and_texts():
    g = r.LlmProvider("Gemini")
    assert g == "google" and str(g) == "Google" and repr(g) == "LlmProvider('google')"
    assert r.LlmProvider("PPLX") == "perplexity" and r.LlmProvider("hf").value == "huggingface"
    for text, shown in (("azure", "azure"), ("OpenAI ", "openai ")):
        with pytest.raises(ValueError) as info:
            r.LlmProvider(text)
        assert str(info.value) == "unknown provider: " + shown
    o = r.LlmProvider("openai")
    assert o.display_name == "OpenAI" and o.api_key_env_vars == ["OPENAI_API_KEY"]
    assert [c.value for c in o.capabilities] == ["chat", "streaming", "tool_calling", "json_mode", "embeddings",
                                                 "reasoning", "byok"]
    assert r.LlmProvider.from_model("gpt-4o") == "openai"
    with pytest.raises(ValueError) as info:
        r.LlmProvider.from_model("zzz-1")
    assert str(info.value) == "LLM provider detection failed for model 'zzz-1': unknown prefix"


def test_enumeration_equality_is_against_texts_only():
    a, b = r.LlmProvider("openai"), r.LlmProvider("openai")
    assert (a == b, a != b, a == a, a == "openai", a == "OpenAI") == (False, True, True, True, False)
    with pytest.raises(TypeError):
        a < b
    with pytest.raises(TypeError):
        {a}
    for cls, text in ((r.ProviderCapability, "chat"), (r.FinishReason, "stop"), (r.MessageRole, "user")):
        x = cls(text)
        assert x == text and x != cls(text) and str(x) == text and x.value == text
        assert repr(x) == f"{cls.__name__}('{text}')"


def test_capabilities():
    assert not r.LlmProvider("mistral").has_capability("chat")
    assert r.LlmProvider("huggingface").has_capability("embeddings")
    assert not any(r.LlmProvider(p).has_capability("CHAT") for p in ("openai", "ollama", "deepseek"))
    assert r.ProviderCapability("audio").value == "audio"


@pytest.mark.parametrize("cls, text, message", [
    (r.ProviderCapability, "Chat", "unknown capability: Chat"),
    (r.FinishReason, "tool_calls", "unknown finish reason: tool_calls"),
    (r.MessageRole, "User", "unknown role: User; expected system/user/assistant/tool"),
])
def test_vocabulary_refusals(cls, text, message):
    with pytest.raises(ValueError) as info:
        cls(text)
    assert str(info.value) == message


def test_token_usage():
    assert r.TokenUsage(100, 50).total_tokens == 150
    assert r.TokenUsage(100, 50, 7).total_tokens == 7
    total = r.TokenUsage(1, 2, 3) + r.TokenUsage(3, 4, 100)
    assert repr(total) == str(total) == "TokenUsage(prompt=4, completion=6, total=103)"
    with pytest.raises(TypeError):
        sum([r.TokenUsage(1, 1)])
    with pytest.raises(OverflowError):
        r.TokenUsage(-1)
    with pytest.raises(TypeError):
        r.TokenUsage(prompt_tokens=None)
    assert r.TokenUsage().total_tokens == 0


def test_tool_calls():
    call = r.ToolCallRequest("c1", "echo", {"b": [1, 2.5], "a": None})
    assert repr(call) == "ToolCallRequest(id='c1', tool_name='echo')"
    assert call.arguments == {"a": None, "b": [1, 2.5]}
    assert r.ToolCallRequest("c", "t", [1]).arguments == [1] and r.ToolCallRequest("c", "t", 3).arguments == 3
    with pytest.raises(ValueError, match="^invalid arguments JSON: "):
        r.ToolCallRequest("c", "t", {"x": float("nan")})
    with pytest.raises(TypeError):
        r.ToolCallRequest("c", "t", {"x": object()})
    result = r.ToolCallResult("c1", "echo", {"ok": True})
    assert repr(result) == "ToolCallResult(call_id='c1', tool_name='echo', is_error=false)"
    assert result.content == {"ok": True} and result.is_error is False
    assert "is_error=true" in repr(r.ToolCallResult("c", "t", "x", is_error=True))
    for cls in (r.LlmResponse, r.ToolCallRecord):
        with pytest.raises(TypeError):
            cls()
