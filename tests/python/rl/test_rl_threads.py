"""One EnvHandle shared by eight threads with their own agents: the runs serialise on the
handle's lock without deadlock, also while a Python callback sleeps with the lock held."""

import threading
import time

import rudivir as r


def run_threads(env, episodes, make_agent):
    errors, results = [], {}

    def worker(i):
        try:
            agent = make_agent(i)
            results[i] = [r.run_tabular_episode(env, agent, seed=i * 100 + k).steps for k in range(episodes)]
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads), "a thread is stuck"
    assert errors == []
    return results


def test_built_in_environment_shared_by_eight_threads():
    env = r.cliff_walking()
    results = run_threads(env, 20, lambda i: r.QLearning(0.5, 0.9, r.EpsilonSchedule(1.0, 0.1, 1000), seed=i))
    # Each thread's episodes are its own: rerun alone, they give the same lengths.
    for i in (0, 5):
        agent = r.QLearning(0.5, 0.9, r.EpsilonSchedule(1.0, 0.1, 1000), seed=i)
        alone = r.cliff_walking()
        assert results[i] == [r.run_tabular_episode(alone, agent, seed=i * 100 + k).steps for k in range(20)]


def test_sleeping_callbacks_serialise():
    inside = []
    overlap = []

    def reset(seed):
        return (0, None)

    def step(action):
        inside.append(threading.get_ident())
        if len(inside) > 1:
            overlap.append(True)
        time.sleep(0.001)  # releases the interpreter lock while the environment is held
        inside.pop()
        return {"observation": 0, "reward": 1.0, "terminated": True}

    env = r.callable_environment(reset, step, 1, 2)
    results = run_threads(env, 5, lambda i: r.Sarsa(0.5, 0.9, r.EpsilonSchedule(0.5, 0.5, 1), seed=i))
    assert all(steps == [1] * 5 for steps in results.values())
    assert overlap == []
