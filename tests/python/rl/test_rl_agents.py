"""EpsilonSchedule, TabularExperience, QLearning and Sarsa, and the episode functions."""

import pytest

import rudivir as r


def test_epsilon_schedule():
    s = r.EpsilonSchedule(1.0, 0.1, 10)
    assert repr(s) == "EpsilonSchedule(current=1.0000)"
    assert [s.get_and_step() for _ in range(3)] == [1.0, 1.0 + 0.1 * (0.1 - 1.0), 1.0 + 0.2 * (0.1 - 1.0)]
    assert s.get_and_step.__doc__ is not None
    assert s.current() == 1.0 + 0.3 * (0.1 - 1.0)
    assert s.current() == 1.0 + 0.3 * (0.1 - 1.0)
    s.reset()
    assert s.current() == 1.0
    assert r.EpsilonSchedule(0.5, 0.2, 0).current() == 0.2
    capped = r.EpsilonSchedule(1.0, 0.0, 10)
    for _ in range(20):
        capped.get_and_step()
    assert capped.current() == 0.0
    with pytest.raises(OverflowError):
        r.EpsilonSchedule(1.0, 0.0, -1)


def test_tabular_experience():
    e = r.TabularExperience(1, 2, 1.0, 3, True, 4)
    assert repr(e) == "TabularExperience(state=1, action=2, reward=1, next_state=3, done=true)"
    assert (e.state, e.action, e.reward, e.next_state, e.done, e.num_actions, e.next_action) == (
        1, 2, 1.0, 3, True, 4, None)
    assert r.TabularExperience(0, 0, -0.5, 0, False, 0, 2).next_action == 2
    with pytest.raises(TypeError):
        r.TabularExperience(0, 0, 0.0, 0, 1, 2)


@pytest.mark.parametrize("cls", [r.QLearning, r.Sarsa])
def test_new_agent(cls):
    agent = cls(0.5, 0.9, r.EpsilonSchedule(0.0, 0.0, 1))
    assert agent.q_value(0, 0) == 0.0
    assert agent.q_table() == {}
    assert agent.best_action(5, 4) == 3
    assert repr(agent) == f"{cls.__name__}(entries=0)"
    assert [agent.act(0, 4) for _ in range(5)] == [3] * 5
    with pytest.raises(RuntimeError, match=r"^algorithm error: act requires num_actions > 0$"):
        agent.act(0, 0)
    with pytest.raises(TypeError):
        cls(0.5, 0.9, 0.1)
    with pytest.raises(TypeError):
        agent.update((0, 1, 1.0, 2, False, 2))
    # Huge action counts answer at once.
    assert agent.best_action(0, 2**64 - 1) == 2**64 - 2


def test_same_seed_same_actions():
    a = r.QLearning(0.5, 0.9, r.EpsilonSchedule(1.0, 1.0, 1), seed=7)
    b = r.QLearning(0.5, 0.9, r.EpsilonSchedule(1.0, 1.0, 1), seed=7)
    picks = [a.act(0, 10) for _ in range(50)]
    assert picks == [b.act(0, 10) for _ in range(50)]
    assert len(set(picks)) > 3


def test_updates():
    agent = r.QLearning(0.5, 0.9, r.EpsilonSchedule(1.0, 0.0, 10))
    e = r.TabularExperience(0, 1, 1.0, 2, False, 2)
    agent.update(e)
    assert agent.q_value(0, 1) == 0.5
    agent.update(e)
    assert agent.q_value(0, 1) == 0.75
    assert agent.q_table() == {(0, 1): 0.75}
    assert repr(agent) == "QLearning(entries=1)"

    for cls, next_action, expected in [(r.QLearning, None, 1.0), (r.Sarsa, 0, 0.4), (r.Sarsa, None, 0.4),
                                       (r.Sarsa, 1, 1.0)]:
        a = cls(1.0, 1.0, r.EpsilonSchedule(0.0, 0.0, 1))
        a.update(r.TabularExperience(2, 0, 0.4, 0, True, 2))
        a.update(r.TabularExperience(2, 1, 1.0, 0, True, 2))
        a.update(r.TabularExperience(0, 0, 0.0, 2, False, 2, next_action))
        assert a.q_value(0, 0) == expected, (cls, next_action)
    done = r.Sarsa(1.0, 1.0, r.EpsilonSchedule(0.0, 0.0, 1))
    done.update(r.TabularExperience(0, 0, 0.25, 9, True, 2, 1))
    assert done.q_value(0, 0) == 0.25
    tie = r.QLearning(1.0, 1.0, r.EpsilonSchedule(0.0, 0.0, 1))
    tie.update(r.TabularExperience(0, 0, 1.0, 0, True, 3))
    tie.update(r.TabularExperience(0, 2, 1.0, 0, True, 3))
    assert tie.best_action(0, 3) == 2


def test_episode_functions_and_stats():
    agent = r.QLearning(0.0, 0.9, r.EpsilonSchedule(0.0, 0.0, 1))
    stats = r.run_tabular_episode(r.cliff_walking(), agent)
    assert (stats.total_reward, stats.steps, stats.terminated) == (-500.0, 500, False)
    assert repr(stats) == "EpisodeStats(total_reward=-500.000, steps=500, terminated=false)"

    empty = r.train_tabular(r.cliff_walking(), agent, 0)
    assert len(empty) == 0
    assert (empty.mean_reward(), empty.mean_length(), empty.success_rate()) == (0.0, 0.0, 0.0)
    assert repr(empty) == "TrainingStats(episodes=0, mean_reward=0.000, success_rate=0.000)"

    with pytest.raises(ValueError, match=r"^agent must be a QLearning or Sarsa instance$"):
        r.run_tabular_episode(r.cliff_walking(), "agent")
    with pytest.raises(TypeError):
        r.run_tabular_episode(42, agent)

    def run():
        learner = r.Sarsa(0.5, 0.95, r.EpsilonSchedule(1.0, 0.05, 3000), seed=3)
        return r.train_tabular(r.frozen_lake(True), learner, 200, seed=9)

    first, second = run(), run()
    assert first.episode_rewards == second.episode_rewards
    assert first.episode_lengths == second.episode_lengths
    assert len(first) == 200
    episodes = first.episodes
    assert [e.steps for e in episodes] == first.episode_lengths
    successes = sum(1 for e in episodes if e.terminated and e.total_reward > 0)
    assert first.success_rate() == successes / 200
    assert first.mean_length() == sum(first.episode_lengths) / 200


def test_box_observations_are_refused_by_the_trainer():
    env = r.callable_environment(lambda seed: ([1, 2.5], None), lambda a: {"observation": 0, "reward": 0}, 4, 2)
    with pytest.raises(ValueError, match=r"^TabularTrainer requires Discrete observations, got Box\(\[1\.0, 2\.5\]\)$"):
        r.run_tabular_episode(env, r.QLearning(0.5, 0.5, r.EpsilonSchedule(0.0, 0.0, 1)))


def test_an_agent_in_use_is_refused():
    agent = r.QLearning(0.5, 0.5, r.EpsilonSchedule(0.0, 0.0, 1))
    seen = []

    def step(action):
        try:
            agent.act(0, 2)
        except RuntimeError as error:
            seen.append(str(error))
        return {"observation": 0, "reward": 0, "terminated": True}

    env = r.callable_environment(lambda seed: (0, None), step, 2, 2)
    r.run_tabular_episode(env, agent)
    assert seen == ["Already borrowed"]
