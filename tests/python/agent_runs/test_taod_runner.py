"""TaodRunner over an Agent: argument resolution, the governance rule, runs to completion."""
import os
import subprocess
import sys
import textwrap
import threading

import pytest

from agent_runs_helpers import EMPTY_ORG, needs_agent
from rudivir import _rudivir

pytestmark = needs_agent

TaodConfig = _rudivir.TaodConfig
TaodRunner = _rudivir.TaodRunner


def test_run_returns_the_four_keys(mk):
    out = TaodRunner(mk(["Hello!"]), TaodConfig("mock")).run("hi")
    assert list(out) == ["response", "iterations", "tool_calls_made", "duration_ms"]
    assert out["response"] == "Hello!"
    assert out["iterations"] == 1
    assert out["tool_calls_made"] == []
    assert isinstance(out["duration_ms"], int) and out["duration_ms"] >= 0


@pytest.mark.parametrize("config, message", [
    (TaodConfig(""), "TAOD run failed: configuration error: model must not be empty; read from .env"),
    (TaodConfig("mock", max_iterations=0, timeout_secs=0),
     "TAOD run failed: configuration error: max_iterations must be at least 1"),
    (TaodConfig("mock", timeout_secs=0), "TAOD run failed: configuration error: timeout must be greater than zero"),
])
def test_settings_refused_when_the_run_starts(mk, config, message):
    runner = TaodRunner(mk(["x"]), config)
    with pytest.raises(RuntimeError) as info:
        runner.run("g")
    assert str(info.value) == message


def test_huge_timeout_is_clamped(mk):
    assert TaodRunner(mk(["ok"]), TaodConfig("mock", timeout_secs=2**64 - 1)).run("g")["response"] == "ok"


def test_repr(mk):
    assert repr(TaodRunner(mk(["x"]), TaodConfig('m"x', 4))) == 'TaodRunner(model="m\\"x", max_iterations=4)'


class Wrapper:
    def __init__(self, inner):
        self.native_agent = inner


class Raising:
    @property
    def native_agent(self):
        raise KeyError("boom")


def test_agent_argument_resolution(mk):
    agent = mk(["wrapped"])
    assert TaodRunner(Wrapper(agent), TaodConfig("mock")).run("g")["response"] == "wrapped"
    with pytest.raises(TypeError) as info:
        TaodRunner("x", TaodConfig("mock"))
    assert str(info.value) == (
        "TaodRunner requires an Agent instance as the first argument, or an object exposing a `native_agent` "
        "attribute that is one (rudivir.morvel.BaseAgent does); got str")
    with pytest.raises(TypeError) as info:
        TaodRunner(Wrapper(5), TaodConfig("mock"))
    assert str(info.value) == (
        "TaodRunner requires an Agent instance as the first argument; the object passed exposes `native_agent` "
        "but it is a int, not an Agent")
    with pytest.raises(KeyError):
        TaodRunner(Raising(), TaodConfig("mock"))


def test_config_and_governance_types(mk):
    with pytest.raises(TypeError, match="TaodConfig"):
        TaodRunner(mk(["x"]), {"model": "mock"})
    with pytest.raises(TypeError, match="ZelkGovernanceEngine"):
        TaodRunner(mk(["x"]), TaodConfig("mock"), governance=object(), role_address="D1-R1")
    with pytest.raises(TypeError):
        TaodRunner(mk(["x"]), TaodConfig("mock"), ungoverned=1)


@pytest.mark.parametrize("kwargs, message", [
    ({"governance": True, "ungoverned": True}, "cannot pass both ungoverned=True and a (governance, role_address) pair"),
    ({"role_address": "D1-R1"}, "governance and role_address must be provided together (or both omitted)"),
    ({"governance": True}, "governance and role_address must be provided together (or both omitted)"),
    ({"governance": True, "role_address": " \t"},
     "role_address must be a non-empty D/T/R address when governance is provided"),
])
def test_pair_rules(mk, kwargs, message):
    if kwargs.get("governance") is True:
        kwargs["governance"] = _rudivir.ZelkGovernanceEngine(EMPTY_ORG)
    with pytest.raises(ValueError) as info:
        TaodRunner(mk(["x"]), TaodConfig("mock"), **kwargs)
    assert str(info.value) == message


def test_governed_run_is_refused_by_an_empty_organisation(mk):
    engine = _rudivir.ZelkGovernanceEngine(EMPTY_ORG)
    runner = TaodRunner(mk(["never"]), TaodConfig("mock"), governance=engine, role_address="D1-R1")
    with pytest.raises(RuntimeError) as info:
        runner.run("g")
    assert str(info.value).startswith(
        "TAOD run failed: hook blocked execution: outbound memory_write to 'goal' blocked by governance: ")


def test_governance_of_the_agent_is_kept(mk):
    engine = _rudivir.ZelkGovernanceEngine(EMPTY_ORG)
    config = _rudivir.AgentConfig(model="mock")
    governed = _rudivir.LlmClient(provider="mock", governance=engine, role_address="D1-R1")
    for agent in (_rudivir.Agent(config, llm_client=governed),
                  _rudivir.Agent(config, llm_client=_rudivir.LlmClient.mock(["x"]), governance=engine,
                                 role_address="D1-R1")):
        with pytest.raises(RuntimeError, match="blocked by governance"):
            TaodRunner(agent, TaodConfig("mock")).run("g")


def test_posture(mk, posture_required, double):
    # A mock client is exempt.
    assert TaodRunner(mk(["ok"]), TaodConfig("mock")).run("g")["response"] == "ok"
    real = _rudivir.Agent(_rudivir.AgentConfig(model="gpt-4o"), llm_client=_rudivir.LlmClient(ungoverned=True))
    with pytest.raises(ValueError) as info:
        TaodRunner(real, TaodConfig("gpt-4o"))
    message = str(info.value)
    assert message.startswith("A bare un-governed real-egress client was constructed while the "
                              "RUDIVIR_GOVERNANCE_REQUIRED\n")
    assert "(TaodRunner(...)): (1) attach" in message
    engine = _rudivir.ZelkGovernanceEngine(EMPTY_ORG)
    TaodRunner(real, TaodConfig("gpt-4o"), governance=engine, role_address="D1-R1")
    assert TaodRunner(real, TaodConfig("gpt-4o"), ungoverned=True).run("g")["response"] == "from gpt"


_OPT_OUTS = textwrap.dedent("""
    import warnings
    from rudivir import _rudivir as r
    warnings.simplefilter("ignore")
    real = r.Agent(r.AgentConfig(model="gpt-4o"), llm_client=r.LlmClient(ungoverned=True))
    for _ in range(2):
        r.TaodRunner(real, r.TaodConfig("gpt-4o"), ungoverned=True)
        r.DelegateEngine(real, r.LlmClient(ungoverned=True), ungoverned=True)
""")


@pytest.mark.parametrize("posture, expected", [
    ("1", ["LlmClient(...) or Agent(...)", "TaodRunner(...)", "DelegateEngine(...)"]),
    ("0", []),
])
def test_opt_outs_are_recorded_once_per_site(posture, expected):
    env = {k: v for k, v in os.environ.items() if not k.startswith("RUDIVIR_")}
    env.update(RUDIVIR_GOVERNANCE_REQUIRED=posture, OPENAI_API_KEY="sk-test", PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", _OPT_OUTS], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = [line for line in done.stderr.splitlines() if line.startswith("WARNING: RUDIVIR_GOVERNANCE_REQUIRED")]
    sites = [line.split(" opted out of it at ")[1].split(". Egress")[0] for line in lines]
    assert sites == expected


def test_runs_on_two_threads_have_their_own_memory(mk):
    runner = TaodRunner(mk(["a", "b", "c", "d"]), TaodConfig("mock"))
    results, errors = [], []

    def go():
        try:
            results.append(runner.run("g")["response"])
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=go) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert sorted(results) in (["a", "b"],)


def test_goal_must_be_str(mk):
    with pytest.raises(TypeError):
        TaodRunner(mk(["x"]), TaodConfig("mock")).run(5)


@pytest.mark.parametrize("base_url", ["http://127.0.0.1:9/v1", "http://10.0.0.1/v1", "http://169.254.169.254/v1"])
def test_base_url_is_guarded_and_the_key_never_shows(double, caplog, base_url):
    agent = _rudivir.Agent(_rudivir.AgentConfig(model="gpt-4o"), llm_client=_rudivir.LlmClient())
    config = TaodConfig("gpt-4o", api_key="sk-very-secret-key", base_url=base_url)
    assert "sk-very-secret" not in repr(config)
    with caplog.at_level("DEBUG"):
        with pytest.raises(RuntimeError) as info:
            TaodRunner(agent, config).run("g")
    assert str(info.value).startswith("TAOD run failed: configuration error: URL points to private network")
    assert "sk-very-secret" not in caplog.text
    assert double.requests == []


def test_a_runner_over_a_governed_agent_counts_as_governed(posture_required, double):
    engine = _rudivir.ZelkGovernanceEngine(EMPTY_ORG)
    config = _rudivir.AgentConfig(model="gpt-4o")
    by_client = _rudivir.Agent(config, llm_client=_rudivir.LlmClient(governance=engine, role_address="D1-R1"))
    by_agent = _rudivir.Agent(config, llm_client=_rudivir.LlmClient(ungoverned=True), governance=engine,
                              role_address="D1-R1")
    for agent in (by_client, by_agent):
        runner = TaodRunner(agent, TaodConfig("gpt-4o"))
        with pytest.raises(RuntimeError, match="blocked by governance"):
            runner.run("g")
    assert double.requests == []


def test_runners_are_cheap_and_import_starts_no_thread(mk):
    agent = mk(["x"])
    before = threading.active_count()
    runners = [TaodRunner(agent, TaodConfig("mock")) for _ in range(1000)]
    assert threading.active_count() == before
    assert len(runners) == 1000
    code = ("import os; from rudivir import _rudivir; "
            "print(len(os.listdir('/proc/self/task')))")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "1", out.stderr
