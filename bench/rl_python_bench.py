"""Tabular RL from Python against the plain-Python loops a user would write, each side in a
fresh process.

- train_tabular (Q-learning) on CliffWalking and slippery FrozenLake, 10^3 to 10^5 episodes,
  against a Python episode loop over NumPy Q-tables (target: at least 20 times the episodes/s).
- RlLifecycleProtocol.train at 10^6 timesteps on CliffWalking against a Python epsilon-greedy
  bandit loop over the same environment (target: at least 20 times).
- ReplayBuffer.sample(256) with 10^5 stored against collections.deque + random.choices
  (target: at least 1 times); push is reported as well.
- PolicyArtifactRef.to_canonical_json + the fingerprint against json.dumps(sort_keys=True,
  separators=(",", ":")) + hashlib over the same fields (target: at least 2 times).

    PYTHONPATH=build/python /usr/bin/python3 bench/rl_python_bench.py [--quick]
"""

import collections
import hashlib
import json
import os
import random
import subprocess
import sys
import tempfile
import time

HERE = os.path.abspath(__file__)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "python", "rl"))
import reference  # noqa: E402  (the plain-Python environments of the equality tests)


# ---- the peer side: what a user writes without the engine --------------------------------

class FastDraws:
    """The reference lake's slip draws from the standard generator, as a user's loop would."""

    def __init__(self, rng):
        self.rng = rng

    def below_u32(self, n):
        return self.rng.randrange(n)


def peer_train(env_name, episodes):
    import numpy as np
    rng = random.Random(1)
    if env_name == "cliff":
        env = reference.CliffWalking()
    else:
        env = reference.FrozenLake(slippery=True)
        env.rng = FastDraws(rng)
    n_states = 48 if env_name == "cliff" else 16
    q = np.zeros((n_states, 4))
    alpha, gamma, start, end, decay = 0.5, 0.95, 1.0, 0.05, episodes * 20
    step = 0

    def act(s):
        eps = start + min(step / decay, 1.0) * (end - start)
        if rng.random() < eps:
            return rng.randrange(4)
        row = q[s]
        return int(3 - np.argmax(row[::-1]))

    for _ in range(episodes):
        s = env.reset()
        a = act(s)
        while True:
            s2, r, term, trunc = env.step(a)
            done = term or trunc
            a2 = None if done else act(s2)
            target = r if done else r + gamma * q[s2].max()
            q[s, a] += alpha * (target - q[s, a])
            step += 1
            if done:
                break
            s, a = s2, a2


def ours_train(env_name, episodes):
    import rudivir as r
    env = r.cliff_walking() if env_name == "cliff" else r.frozen_lake(True)
    agent = r.QLearning(0.5, 0.95, r.EpsilonSchedule(1.0, 0.05, episodes * 20), seed=1)
    r.train_tabular(env, agent, episodes, seed=1)


def peer_bandit(steps):
    rng = random.Random(42)
    env = reference.CliffWalking()
    env.reset()
    values, counts, eps = [0.0] * 4, [0] * 4, 0.1
    for _ in range(steps):
        if rng.random() < eps:
            arm = rng.randrange(4)
        else:
            arm = max(range(4), key=lambda i: (values[i], i))
        _, reward, _, _ = env.step(arm)
        counts[arm] += 1
        values[arm] += (reward - values[arm]) / counts[arm]


def ours_bandit(steps):
    import rudivir as r
    with tempfile.TemporaryDirectory() as root:
        r.RlLifecycleProtocol().train(r.cliff_walking(), root, steps)


def ours_sample(stored, calls):
    import rudivir as r
    buffer = r.ReplayBuffer(stored, seed=1)
    start = time.perf_counter()
    for i in range(stored):
        buffer.push(r.Transition(i, i % 4, 1.0, i + 1, False))
    push = time.perf_counter() - start
    start = time.perf_counter()
    for _ in range(calls):
        buffer.sample(256)
    return push, time.perf_counter() - start


def peer_sample(stored, calls):
    buffer = collections.deque(maxlen=stored)
    Transition = collections.namedtuple("Transition", "state action reward next_state done")
    start = time.perf_counter()
    for i in range(stored):
        buffer.append(Transition(i, i % 4, 1.0, i + 1, False))
    push = time.perf_counter() - start
    start = time.perf_counter()
    for _ in range(calls):
        random.choices(buffer, k=256)
    return push, time.perf_counter() - start


def ours_canonical(calls):
    import rudivir as r
    with tempfile.TemporaryDirectory() as root:
        ref = r.RlLifecycleProtocol().train(r.cliff_walking(), root, 10)
        start = time.perf_counter()
        for _ in range(calls):
            text = ref.to_canonical_json()
            ref.verify()
        return time.perf_counter() - start, len(text)


def peer_canonical(calls):
    fields = {"algorithm": "epsilon-greedy-bandit", "created_at": "2026-12-29T10:00:00.123456+00:00",
              "framework": "rudivir-rl-native", "metadata": {"epsilon": 0.1, "n_arms": 4, "seed": 42},
              "path": "/tmp/root/native-bandit/0123456789abcdef.json",
              "policy_class": "rudivir_rl::EpsilonGreedyBandit", "sha": "0" * 64, "tenant_id": None, "version": "1"}
    start = time.perf_counter()
    for _ in range(calls):
        text = json.dumps(fields, sort_keys=True, separators=(",", ":"))
        hashlib.sha256(json.dumps(dict(fields, sha="0" * 64), sort_keys=True,
                                  separators=(",", ":")).encode()).hexdigest()
    return time.perf_counter() - start, len(text)


def run_case(name, side, n):
    import numpy  # noqa: F401  (imports stay out of the timed sections)
    import rudivir  # noqa: F401
    if name in ("cliff", "lake"):
        start = time.perf_counter()
        (ours_train if side == "ours" else peer_train)(name, n)
        return {"seconds": time.perf_counter() - start}
    if name == "bandit":
        start = time.perf_counter()
        (ours_bandit if side == "ours" else peer_bandit)(n)
        return {"seconds": time.perf_counter() - start}
    if name == "sample":
        push, sample = (ours_sample if side == "ours" else peer_sample)(n, 2000)
        return {"push_seconds": push, "seconds": sample}
    seconds, size = (ours_canonical if side == "ours" else peer_canonical)(n)
    return {"seconds": seconds, "bytes": size}


def fresh(name, side, n):
    out = subprocess.run([sys.executable, HERE, "--case", name, side, str(n)], check=True, capture_output=True,
                         text=True, env=os.environ)
    return json.loads(out.stdout)


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--case":
        print(json.dumps(run_case(sys.argv[2], sys.argv[3], int(sys.argv[4]))))
        return
    quick = "--quick" in sys.argv
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    rows = []
    for env_name in ("cliff", "lake"):
        for episodes in ((1000,) if quick else (1000, 10000, 100000)):
            ours = fresh(env_name, "ours", episodes)["seconds"]
            peer = fresh(env_name, "peer", episodes)["seconds"]
            rows.append((f"train_tabular {env_name} {episodes} episodes", episodes / ours, episodes / peer, 20))
    steps = 100000 if quick else 1000000
    rows.append(("RlLifecycleProtocol.train 10^6 timesteps", steps / fresh("bandit", "ours", steps)["seconds"],
                 steps / fresh("bandit", "peer", steps)["seconds"], 20))
    ours, peer = fresh("sample", "ours", 100000), fresh("sample", "peer", 100000)
    rows.append(("ReplayBuffer.sample(256), 10^5 stored", 2000 / ours["seconds"], 2000 / peer["seconds"], 1))
    rows.append(("ReplayBuffer.push (reported)", 100000 / ours["push_seconds"], 100000 / peer["push_seconds"], 0))
    calls = 20000
    rows.append(("canonical JSON + fingerprint", calls / fresh("canonical", "ours", calls)["seconds"],
                 calls / fresh("canonical", "peer", calls)["seconds"], 2))
    print(f"{'case':45} {'ours/s':>14} {'peer/s':>14} {'ratio':>8} {'target':>7}")
    for name, ours_rate, peer_rate, target in rows:
        ratio = ours_rate / peer_rate
        mark = "" if target == 0 else ("ok" if ratio >= target else "BELOW")
        print(f"{name:45} {ours_rate:14.0f} {peer_rate:14.0f} {ratio:8.1f} {target:>6}x {mark}")


if __name__ == "__main__":
    main()
