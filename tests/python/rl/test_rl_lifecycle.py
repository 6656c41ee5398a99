"""PolicyArtifactRef and RlLifecycleProtocol on real temporary roots."""

import hashlib
import json
import os
import pathlib
import re
import threading

import pytest

import rudivir as r


def fingerprint(ref):
    text = ref.to_canonical_json().replace(ref.sha, "0" * 64)
    return hashlib.sha256(text.encode()).hexdigest()


def test_constants_and_fresh_object_errors(tmp_path):
    lc = r.RlLifecycleProtocol()
    assert (lc.algorithm, lc.framework) == ("epsilon-greedy-bandit", "rudivir-rl-native")
    env = r.cliff_walking()
    cases = [
        (lambda: lc.evaluate(env, 1), "algorithm error: evaluate() called before train()/load() — no policy in memory"),
        (lambda: lc.save(str(tmp_path / "p.json")),
         "algorithm error: save() called before train()/load() — no policy in memory"),
        (lambda: lc.evaluate(env, 0), "algorithm error: n_episodes must be > 0"),
        (lambda: lc.train(env, str(tmp_path), 0), "algorithm error: TrainingConfig.total_timesteps must be > 0"),
        (lambda: lc.train(env, str(tmp_path), 10, hyperparameters={"epsilon": 1.5}),
         "algorithm error: epsilon must be in [0, 1], got 1.5"),
        (lambda: lc.train(env, str(tmp_path), 10, hyperparameters={"epsilon": 2}),
         "algorithm error: epsilon must be in [0, 1], got 2"),
    ]
    for call, message in cases:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        lc.train(env, str(tmp_path), 10, hyperparameters={"epsilon": [1]})
    assert str(info.value) == 'hyperparameter "epsilon" must be float, str, or bool'
    with pytest.raises(OverflowError):
        lc.evaluate(env, 2**32)
    assert env.step(0)["observation"] == 24  # nothing above touched the environment
    assert not (tmp_path / "native-bandit").exists()


def test_train_writes_a_verified_reference(tmp_path):
    lc = r.RlLifecycleProtocol()
    ref = lc.train(r.cliff_walking(), tmp_path, 100)
    assert re.fullmatch(re.escape(str(tmp_path / "native-bandit")) + r"/[0-9a-f]{16}\.json", ref.path)
    assert ref.verify() is None
    assert len(ref.sha) == 64 and fingerprint(ref) == ref.sha
    text = ref.to_canonical_json()
    assert text.startswith('{"algorithm":') and text.endswith(',"version":"1"}')
    assert " " not in text and "\n" not in text
    body = json.loads(text)
    assert list(body) == ["algorithm", "created_at", "framework", "metadata", "path", "policy_class", "sha",
                          "tenant_id", "version"]
    assert body["metadata"] == {"epsilon": 0.1, "n_arms": 4, "seed": 42}
    assert body["tenant_id"] is None and ref.tenant_id is None
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00", body["created_at"])
    assert (ref.algorithm, ref.framework, ref.policy_class, ref.version) == (
        "epsilon-greedy-bandit", "rudivir-rl-native", "rudivir_rl::EpsilonGreedyBandit", "1")
    assert repr(ref) == ('PolicyArtifactRef(algorithm="epsilon-greedy-bandit", framework="rudivir-rl-native", '
                         f"sha={ref.sha[:8]}\u2026)")
    stored = json.loads(pathlib.Path(ref.path).read_text())
    assert sum(stored["counts"]) == 100 and stored["seed"] == 42 and stored["n_arms"] == 4
    assert os.listdir(tmp_path / "native-bandit") == [os.path.basename(ref.path)]

    unseeded = lc.train(r.cliff_walking(), str(tmp_path), 10, seed=None)
    assert json.loads(unseeded.to_canonical_json())["metadata"].keys() == {"epsilon", "n_arms"}
    tenant = r.RlLifecycleProtocol(tenant_id="acme").train(r.cliff_walking(), str(tmp_path), 10)
    assert tenant.tenant_id == "acme" and '"tenant_id":"acme"' in tenant.to_canonical_json()


def two_arms():
    return r.callable_environment(lambda seed: (0, None), lambda a: {"observation": 0, "reward": float(a)}, 1, 2)


def test_the_example_artifact_file_byte_for_byte(tmp_path):
    example = ('{"algorithm":"epsilon-greedy-bandit","n_arms":2,"values":[0.0,0.5],"counts":[0,4],'
               '"epsilon":0.1,"seed":42}')
    lc = r.RlLifecycleProtocol()
    ref = lc.train(two_arms(), str(tmp_path), 5)
    pathlib.Path(ref.path).write_text(example)
    lc.load(ref)
    saved = lc.save(str(tmp_path / "copy" / "example.json"))
    assert pathlib.Path(saved.path).read_bytes() == example.encode()
    assert saved.verify() is None


def test_load_evaluate_and_refusals(tmp_path):
    trained = r.RlLifecycleProtocol()
    ref = trained.train(r.cliff_walking(), str(tmp_path), 200, hyperparameters={"epsilon": "0.3"})
    assert json.loads(ref.to_canonical_json())["metadata"]["epsilon"] == 0.1
    first = trained.evaluate(r.frozen_lake(), 3)
    assert list(first) == ["n_episodes", "episode_reward_mean", "episode_reward_std", "episode_length_mean",
                           "n_terminated"]
    assert first["n_episodes"] == 3 and first["episode_length_mean"] <= 1000.0
    assert trained.evaluate(r.frozen_lake(), 3) == first

    with pytest.raises(RuntimeError, match=r"^algorithm error: PolicyArtifactRef\.tenant_id mismatch: "
                                           r"expected globex, got none$"):
        r.RlLifecycleProtocol(tenant_id="globex").load(ref)
    other = r.RlLifecycleProtocol()
    assert other.load(ref) is None
    assert other.evaluate(r.frozen_lake(), 3) == first
    saved = json.loads(pathlib.Path(other.save(str(tmp_path / "s.json")).path).read_text())
    original = json.loads(pathlib.Path(ref.path).read_text())
    assert saved == original

    pathlib.Path(ref.path).write_text(
        '{"algorithm":"epsilon-greedy-bandit","n_arms":2,"values":[0.0,0.0,1.0],"counts":[0,0,5],"epsilon":0.1}')
    with pytest.raises(RuntimeError, match=r"^algorithm error: arm index 2 out of range for 2-armed bandit$"):
        other.load(ref)
    assert other.evaluate(r.frozen_lake(), 3) == first  # the failed load changed nothing
    os.remove(ref.path)
    with pytest.raises(RuntimeError, match=r"^algorithm error: failed to read artifact "):
        other.load(ref)
    with pytest.raises(TypeError):
        other.load("ref")


def test_a_huge_count_loads_at_once(tmp_path):
    lc = r.RlLifecycleProtocol()
    ref = lc.train(two_arms(), str(tmp_path), 5, seed=None, hyperparameters={"epsilon": 0.25})
    pathlib.Path(ref.path).write_text(
        '{"algorithm":"epsilon-greedy-bandit","n_arms":2,"values":[-1.0,-0.5],"counts":[1000000000000000000,3],'
        '"epsilon":0.25,"seed":null}')
    lc.load(ref)
    saved = json.loads(pathlib.Path(lc.save(str(tmp_path / "huge.json")).path).read_text())
    assert saved["counts"] == [10**18, 3] and saved["epsilon"] == 0.25 and saved["seed"] is None
    pathlib.Path(ref.path).write_text(
        '{"algorithm":"epsilon-greedy-bandit","n_arms":100000000,"values":[],"counts":[],"epsilon":0.1}')
    with pytest.raises(RuntimeError, match=r"EpsilonGreedyBandit supports at most 16777216 arms, got 100000000"):
        lc.load(ref)


def test_huge_discrete_action_spaces_are_refused(tmp_path):
    env = r.callable_environment(lambda seed: (0, None), lambda a: {"observation": 0, "reward": 0}, 1, 2**40)
    with pytest.raises(RuntimeError, match=r"at most 16777216 arms, got 1099511627776"):
        r.RlLifecycleProtocol().train(env, str(tmp_path), 1)


def test_bound_to_the_creating_thread(tmp_path):
    lc = r.RlLifecycleProtocol()
    env = r.cliff_walking()
    errors = []

    def use():
        for call in (lambda: lc.train(env, str(tmp_path), 10), lambda: lc.algorithm):
            try:
                call()
            except RuntimeError as error:
                errors.append(str(error))

    thread = threading.Thread(target=use)
    thread.start()
    thread.join()
    assert errors == ["RlLifecycleProtocol is bound to the thread that created it"] * 2
    assert not (tmp_path / "native-bandit").exists()
    assert env.step(0)["observation"] == 24
