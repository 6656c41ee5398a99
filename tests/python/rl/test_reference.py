"""The engine against the plain-Python reference models: equal trajectories, rewards and
Q-tables, and the seeded generator's keying and ranges."""

import random

import pytest

import rudivir as r

import reference as ref


@pytest.mark.parametrize("make_native,make_reference", [
    (lambda: r.frozen_lake(), lambda: ref.FrozenLake()),
    (lambda: r.cliff_walking(), lambda: ref.CliffWalking()),
])
def test_step_trajectories_match(make_native, make_reference):
    rng = random.Random(3)
    native, model = make_native(), make_reference()
    assert native.reset()[0] == model.reset()
    for _ in range(2000):
        action = rng.randrange(4)
        got = native.step(action)
        obs, reward, terminated, truncated = model.step(action)
        assert (got["observation"], got["reward"], got["terminated"], got["truncated"]) == (
            obs, reward, terminated, truncated)
        if terminated or truncated:
            assert native.reset()[0] == model.reset()


def test_slippery_lake_matches_the_seeded_reference():
    native, model = r.frozen_lake(True), ref.FrozenLake(slippery=True)
    for seed in (0, 1, 42, 2**64 - 1):
        native.reset(seed)
        model.reset(seed)
        for step in range(300):
            action = step % 4
            got = native.step(action)
            assert got["observation"] == model.step(action)[0]


@pytest.mark.parametrize("sarsa", [False, True])
@pytest.mark.parametrize("env_name", ["frozen_lake", "cliff_walking"])
def test_deterministic_training_gives_equal_q_tables(sarsa, env_name):
    # Epsilon 0 and dyadic alpha/gamma: every value is exact in both implementations.
    native_env = getattr(r, env_name)()
    model_env = ref.FrozenLake() if env_name == "frozen_lake" else ref.CliffWalking()
    cls = r.Sarsa if sarsa else r.QLearning
    agent = cls(0.5, 0.75, r.EpsilonSchedule(0.0, 0.0, 1), seed=1)
    model = ref.TabularAgent(0.5, 0.75, 0.0, 0.0, 1, 1, sarsa=sarsa)
    stats = r.train_tabular(native_env, agent, 30, seed=5)
    expected = ref.train(model_env, model, 30, seed=5)
    assert list(zip(stats.episode_rewards, stats.episode_lengths)) == [(t, s) for t, s, _ in expected]
    assert [e.terminated for e in stats.episodes] == [term for _, _, term in expected]
    assert agent.q_table() == model.q


@pytest.mark.parametrize("sarsa", [False, True])
def test_exploring_training_follows_the_same_draws(sarsa):
    # Exploration draws the agent's generator and slipping the lake's: equal runs mean the
    # keying, the float draw and both bounded draws agree with the reference.
    cls = r.Sarsa if sarsa else r.QLearning
    agent = cls(0.25, 0.5, r.EpsilonSchedule(1.0, 0.125, 400), seed=2**63 + 7)
    model = ref.TabularAgent(0.25, 0.5, 1.0, 0.125, 400, 2**63 + 7, sarsa=sarsa)
    stats = r.train_tabular(r.frozen_lake(True), agent, 60, seed=11)
    expected = ref.train(ref.FrozenLake(slippery=True), model, 60, seed=11)
    assert list(zip(stats.episode_rewards, stats.episode_lengths)) == [(t, s) for t, s, _ in expected]
    assert agent.q_table() == model.q


def test_bounded_draws_of_the_buffer_match():
    for seed, n, batch, calls in [(0, 1, 1, 5), (9, 3, 3, 20), (2**64 - 1, 1000, 64, 3), (5, 7, 7, 10)]:
        buffer = r.ReplayBuffer(n + 1, seed=seed)
        for i in range(n):
            buffer.push(r.Transition(i, 0, float(i), 0, False))
        drawn = [int(t.reward) for _ in range(calls) for t in buffer.sample(batch)]
        model = ref.ChaChaRng(seed)
        assert drawn == [model.below_u64(n) for _ in range(batch * calls)]


def test_pcg32_keying_against_act_draws():
    agent = r.QLearning(0.5, 0.5, r.EpsilonSchedule(1.0, 1.0, 1), seed=42)
    model = ref.ChaChaRng(42)
    for _ in range(100):
        u = model.uniform01()
        assert u < 1.0
        assert agent.act(0, 7) == model.below_u64(7)
