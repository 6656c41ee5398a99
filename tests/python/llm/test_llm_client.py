"""LlmClient construction (mock, environment, deployment), governance pairing and posture,
transport options, and the scripted mock."""

import subprocess
import sys
import textwrap

import pytest

from rudivir import _rudivir

C = _rudivir.LlmClient
D = _rudivir.LlmDeployment
GOVERNANCE_HEAD = "A bare un-governed real-egress client was constructed while the RUDIVIR_GOVERNANCE_REQUIRED\n"


def test_defaults_and_reprs(clean_provider_env):
    mock = C(provider="mock")
    assert (mock.is_mock, mock.max_retries, mock.timeout_secs, mock.call_count) == (True, 0, 60.0, 0)
    assert repr(mock) == "LlmClient(provider='mock', call_count=0)"
    real = C.from_deployment(D.openai_with_key("k"))
    assert (real.is_mock, real.max_retries, real.timeout_secs) == (False, 3, 60.0)
    assert repr(real) == "LlmClient(from_env)"
    clean_provider_env.setenv("OPENAI_API_KEY", "sk-x")
    assert (C().max_retries, C.from_env().max_retries, repr(C.from_env())) == (3, 3, "LlmClient(from_env)")
    assert C.__text_signature__ == (
        "(provider=None, governance=None, role_address=None, ungoverned=None, timeout_secs=None, max_retries=None)")
    assert C.__doc__.splitlines()[0] == "LLM provider client for making API calls."


@pytest.mark.parametrize("kwargs, error, message", [
    ({"provider": "Mock"}, ValueError, 'unknown provider: Mock; use "mock" or None (reads from env)'),
    ({"provider": "bogus", "timeout_secs": -1}, ValueError, 'unknown provider: bogus; use "mock" or None (reads from env)'),
    ({"provider": "mock", "timeout_secs": 0}, ValueError, "timeout_secs must be > 0, got 0"),
    ({"provider": "mock", "timeout_secs": -0.0}, ValueError, "timeout_secs must be > 0, got -0"),
    ({"provider": "mock", "timeout_secs": 1e-12}, ValueError, "timeout_secs must be > 0, got 0.000000000001"),
    ({"provider": "mock", "timeout_secs": -1}, ValueError,
     "timeout_secs must be a finite, positive number of seconds representable as a duration "
     "(0 < timeout_secs < 1.8446744e19), got -1"),
    ({"provider": "mock", "timeout_secs": float("nan")}, ValueError, "NaN"),
    ({"provider": "mock", "timeout_secs": 2.0 ** 64}, ValueError, "got 18446744073709551616"),
    ({"role_address": "d/t/r"}, ValueError, "governance and role_address must be provided together (or both omitted)"),
    ({"governance": object(), "role_address": "d/t/r"}, TypeError,
     "'object' object is not an instance of 'ZelkGovernanceEngine'"),
    ({"provider": "mock", "max_retries": -1}, OverflowError, None),
    ({"provider": "mock", "ungoverned": 1}, TypeError, "'int' object is not an instance of 'bool'"),
])
def test_constructor_refusals(kwargs, error, message):
    with pytest.raises(error) as info:
        C(**kwargs)
    if message is not None:
        assert str(info.value) == message or (message == "NaN" and str(info.value).endswith(", got NaN")) \
            or (message.startswith("got ") and str(info.value).endswith(message))


def test_transport_options():
    c = C(provider="mock", max_retries=50, timeout_secs=2.5)
    assert (c.max_retries, c.timeout_secs) == (10, 2.5)
    assert C.from_deployment(D.openai(), max_retries=1, timeout_secs=3).max_retries == 1
    with pytest.raises(OverflowError):
        C(provider="mock", max_retries=2 ** 32)


def test_environment_failures_differ_by_constructor():
    with pytest.raises(RuntimeError) as info:
        C()
    assert str(info.value) == ("failed to create LLM client from env: no API keys configured; set OPENAI_API_KEY, "
                               "ANTHROPIC_API_KEY, or GOOGLE_API_KEY")
    with pytest.raises(_rudivir.LlmAuthError):
        C.from_env()


def test_posture(posture_required):
    for build in (lambda: C(), lambda: C.from_env(), lambda: C.from_deployment(D.openai())):
        with pytest.raises(ValueError) as info:
            build()
        assert str(info.value).startswith(GOVERNANCE_HEAD)
        assert "Remedies on the constructor you called (LlmClient(...) or Agent(...)): (1) attach\n" in str(info.value)
    d = D.openai_with_key("k")
    with pytest.raises(ValueError):
        C.from_deployment(d)
    assert d.preset_name() == "openai"  # a refusal before the take leaves the handle usable
    assert C.from_deployment(d, ungoverned=True).is_mock is False
    assert C(provider="mock").is_mock and C(provider="mock", ungoverned=True).is_mock


def test_opt_out_warning_once_per_site():
    code = textwrap.dedent("""
        import os, sys
        os.environ["RUDIVIR_GOVERNANCE_REQUIRED"] = "1"
        os.environ["OPENAI_API_KEY"] = "sk"
        from rudivir import _rudivir as r
        r.LlmClient(provider="mock", ungoverned=True)
        r.LlmClient(ungoverned=True)
        r.LlmClient.from_env(ungoverned=True)
        r.LlmClient.from_deployment(r.LlmDeployment.openai(), ungoverned=True)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env={"PYTHONPATH": ":".join(p for p in sys.path if p), "PATH": "/usr/bin:/bin"})
    assert done.returncode == 0, done.stderr
    warnings = [line for line in done.stderr.splitlines() if line.startswith("WARNING: ")]
    assert len(warnings) == 1 and "LlmClient(...) or Agent(...)" in warnings[0]


def test_from_deployment_checks_its_argument():
    with pytest.raises(TypeError) as info:
        C.from_deployment("openai")
    assert str(info.value) == "'str' object is not an instance of 'LlmDeployment'"
    d = D.openai()
    with pytest.raises(ValueError):
        C.from_deployment(d, timeout_secs=0)
    assert repr(d) == "LlmDeployment(<consumed>)"  # consumed before the options are checked


def test_mock_constructors():
    assert C.mock().is_mock and C.mock([], default_response="x").is_mock
    with pytest.raises(TypeError) as info:
        C.mock("Hello!")
    assert "while processing 'responses'" in info.value.__notes__
    with pytest.raises(TypeError):
        C.mock([1])


def test_mock_controls():
    c = C.mock()
    c.add_response("a")
    c.set_default_response("d")
    c.reset_mock()
    assert (c.call_count, c.last_prompt, c.prompt_history) == (0, None, [])
    real = C.from_deployment(D.openai())
    for name, call in (("add_response", lambda: real.add_response("x")),
                       ("set_default_response", lambda: real.set_default_response("x")),
                       ("reset_mock", real.reset_mock),
                       ("call_count", lambda: real.call_count),
                       ("last_prompt", lambda: real.last_prompt),
                       ("prompt_history", lambda: real.prompt_history)):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == (f"{name} is only available on mock clients (use LlmClient(provider='mock') or "
                                   "LlmClient.mock())")
    with pytest.raises(TypeError):
        real.add_response(5)  # the argument is checked before the mock


def test_mock_script_items():
    call = _rudivir.ToolCallRequest("c1", "echo", {"x": 1})
    assert C.mock_script([[call], "all done", []]).is_mock
    for bad in ([5], [["text"]], [[call, 3]]):
        with pytest.raises(TypeError) as info:
            C.mock_script(bad)
        assert str(info.value) == "mock_script items must be a str (final text) or a list[ToolCallRequest]"
    with pytest.raises(TypeError):
        C.mock_script("abc")
