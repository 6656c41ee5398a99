"""Edge cases of the client-side classes the runners build on, checked as the agent area states them."""
import pytest

from rudivir import _rudivir


def test_client_timeout_and_provider_names():
    with pytest.raises(ValueError) as info:
        _rudivir.LlmClient(provider="mock", timeout_secs=1e-12)
    assert str(info.value) == "timeout_secs must be > 0, got 0.000000000001"
    assert [_rudivir.LlmProvider(n).value for n in ("gemini", "GEMINI", "pplx", "hf")] == [
        "google", "google", "perplexity", "huggingface"]


def test_exception_family():
    assert issubclass(_rudivir.LlmTimeoutError, _rudivir.LlmError)
    for exc in (_rudivir.LlmError, _rudivir.BudgetWindowExceeded):
        assert exc.__bases__ == (Exception,)
        assert exc.__module__ == "_rudivir"
