"""EnvHandle, the built-in grid worlds, Python-defined environments and the RL error mapping."""

import pytest

import rudivir as r
from rudivir import _rudivir as m


RL_CLASSES = ["EpsilonSchedule", "TabularExperience", "QLearning", "Sarsa", "Transition", "ReplayBuffer",
              "EpisodeStats", "TrainingStats", "EnvHandle", "PolicyArtifactRef", "RlLifecycleProtocol"]
RL_FUNCTIONS = ["frozen_lake", "cliff_walking", "callable_environment", "run_tabular_episode", "train_tabular"]


def test_registration_order_modules_and_constructors():
    names = list(m.__all__)
    start = names.index("EpsilonSchedule")
    assert names[start:start + 16] == RL_CLASSES + RL_FUNCTIONS
    for name in RL_CLASSES:
        assert getattr(m, name).__module__ == "builtins"
    for name in ["EnvHandle", "EpisodeStats", "TrainingStats", "PolicyArtifactRef"]:
        with pytest.raises(TypeError):
            getattr(m, name)()
    import inspect
    assert str(inspect.signature(m.QLearning)) == "(alpha, gamma, epsilon, seed=None)"
    assert str(inspect.signature(m.train_tabular)) == "(env, agent, num_episodes, seed=None)"


def test_cliff_walking_handle():
    env = r.cliff_walking()
    assert env.reset() == (36, {})
    assert env.observation_space() == {"kind": "discrete", "n": 48}
    assert env.action_space() == {"kind": "discrete", "n": 4}
    assert env.step(1) == {"observation": 36, "reward": -100.0, "terminated": True, "truncated": False, "info": {}}
    fresh = r.cliff_walking()
    assert fresh.step(0) == {"observation": 24, "reward": -1.0, "terminated": False, "truncated": False, "info": {}}
    assert list(fresh.step(0)) == ["observation", "reward", "terminated", "truncated", "info"]
    assert r.cliff_walking().render() == "............\n" * 3 + "XCCCCCCCCCCG\n"


def test_frozen_lake_handle_and_error_mapping():
    env = r.frozen_lake()
    assert env.render() == "XFFF\nFHFH\nFFFH\nHFFG\n"
    assert env.observation_space() == {"kind": "discrete", "n": 16}
    cases = [
        (lambda: env.step(7), ValueError, "FrozenLake action must be 0-3, got 7"),
        (lambda: r.cliff_walking().step([0.5]), ValueError, "CliffWalking requires a Discrete action (0-3)"),
        (lambda: env.step("up"), ValueError, "expected int (discrete) or list[float] (box), got str"),
        (lambda: env.step(-1), ValueError, "expected int (discrete) or list[float] (box), got int"),
        (lambda: env.step(None), ValueError, "expected int (discrete) or list[float] (box), got NoneType"),
    ]
    for call, kind, message in cases:
        with pytest.raises(kind) as info:
            call()
        assert type(info.value) is kind
        assert str(info.value) == message
    with pytest.raises(TypeError):
        r.frozen_lake(1)
    with pytest.raises(OverflowError):
        env.reset(-1)
    assert env.reset(2**64 - 1) == (0, {})


def test_callable_environment_arguments():
    cases = [((0, 4), ValueError, "observation_space_n must be > 0 (discrete)"),
             ((4, 0), ValueError, "action_space_n must be > 0 (discrete)")]
    for (obs_n, act_n), kind, message in cases:
        with pytest.raises(kind, match=r"^" + __import__("re").escape(message) + "$"):
            r.callable_environment(None, None, obs_n, act_n)
    with pytest.raises(OverflowError):
        r.callable_environment(None, None, -1, 4)


def env_with(reset=None, step=None):
    return r.callable_environment(reset or (lambda seed: (0, None)), step or (lambda a: {"observation": 0, "reward": 0}),
                                  5, 3)


@pytest.mark.parametrize("reset,message", [
    (lambda seed: [0, {}], "reset() must return (obs, info) tuple: 'list' object is not an instance of 'tuple'"),
    (lambda seed: (0, {}, 1), "reset() must return a 2-tuple (obs, info), got len=3"),
    (lambda seed: (1.5, None),
     "reset() observation conversion: ValueError: expected int (discrete) or list[float] (box), got float"),
    (lambda seed: (0, [1]), "reset() info must be dict or None: 'list' object is not an instance of 'dict'"),
    (lambda seed: (0, {1: 2}), "reset() info key: TypeError: 'int' object is not an instance of 'str'"),
    (lambda seed: 1 / 0, "reset() callback raised: ZeroDivisionError: division by zero"),
    (42, "reset() callback raised: TypeError: 'int' object is not callable"),
])
def test_reset_callback_failures(reset, message):
    with pytest.raises(ValueError) as info:
        env_with(reset=reset).reset()
    assert str(info.value) == message


def test_reset_callback_values_and_seeds():
    seeds = []

    def reset(seed):
        seeds.append(seed)
        return (3, {"a": 1, "b": "x", "c": True, "d": None})

    env = env_with(reset=reset)
    assert env.reset() == (3, {"a": "1", "b": '"x"', "c": '"True"', "d": '"None"'})
    env.reset(7)
    assert seeds == [-1, 7]
    assert env_with(reset=lambda seed: ([1, 2.5], None)).reset() == ([1.0, 2.5], {})
    assert env.render() is None
    assert env.action_space() == {"kind": "discrete", "n": 3}


@pytest.mark.parametrize("reply,message", [
    ({"reward": 0.0}, "step() dict missing 'observation'"),
    ({"observation": 0}, "step() dict missing 'reward'"),
    ({"observation": 0, "reward": "x"}, "step() reward must be float: TypeError: must be real number, not str"),
    ({"observation": "s", "reward": 1},
     "step() observation conversion: ValueError: expected int (discrete) or list[float] (box), got str"),
    ([1], "step() must return a dict: 'list' object is not an instance of 'dict'"),
])
def test_step_callback_failures(reply, message):
    with pytest.raises(ValueError) as info:
        env_with(step=lambda a: reply).step(0)
    assert str(info.value) == message


def test_step_callback_values():
    actions = []

    def step(action):
        actions.append(action)
        return {"observation": 2, "reward": 1, "terminated": 1, "info": {"x": 1}}

    env = env_with(step=step)
    assert env.step(1) == {"observation": 2, "reward": 1.0, "terminated": False, "truncated": False, "info": {}}
    assert env_with(step=lambda a: {"observation": [0.5], "reward": 0.5, "truncated": True}).step([1, 2])[
        "truncated"] is True
    env.step([0.25, 1])
    assert actions == [1, [0.25, 1.0]]


def test_a_callback_that_reenters_its_handle_is_refused():
    holder = {}

    def step(action):
        holder["env"].step(0)
        return {"observation": 0, "reward": 0}

    env = env_with(step=step)
    holder["env"] = env
    with pytest.raises(ValueError, match=r"^step\(\) callback raised: RuntimeError: EnvHandle is already in use by "
                                         r"this thread$"):
        env.step(0)
    # The handle is free again afterwards.
    holder["env"] = r.cliff_walking()
    assert env.step(0)["observation"] == 0
