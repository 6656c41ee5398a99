"""Plain-Python reference models of the tabular RL engine, for the equality tests and the
bench: the seeded generator (PCG32 keying, ChaCha with a rounds parameter, the draws),
FrozenLake, CliffWalking, and Q-learning / SARSA with the episode loop."""

MASK32 = 0xFFFFFFFF
MASK64 = 0xFFFFFFFFFFFFFFFF


def pcg32_key(seed):
    """32 key bytes from eight PCG32 (XSH-RR) outputs of the 64-bit seed."""
    state = seed & MASK64
    key = bytearray()
    for _ in range(8):
        state = (state * 6364136223846793005 + 11634580027462260723) & MASK64
        xorshifted = (((state >> 18) ^ state) >> 27) & MASK32
        rot = state >> 59
        word = ((xorshifted >> rot) | (xorshifted << ((32 - rot) & 31))) & MASK32
        key += word.to_bytes(4, "little")
    return bytes(key)


def _rotl(x, n):
    return ((x << n) | (x >> (32 - n))) & MASK32


def _quarter(x, a, b, c, d):
    x[a] = (x[a] + x[b]) & MASK32
    x[d] = _rotl(x[d] ^ x[a], 16)
    x[c] = (x[c] + x[d]) & MASK32
    x[b] = _rotl(x[b] ^ x[c], 12)
    x[a] = (x[a] + x[b]) & MASK32
    x[d] = _rotl(x[d] ^ x[a], 8)
    x[c] = (x[c] + x[d]) & MASK32
    x[b] = _rotl(x[b] ^ x[c], 7)


class ChaChaRng:
    """ChaCha as a block generator: key from the seed, counter and stream start at 0."""

    def __init__(self, seed, rounds=12):
        key = pcg32_key(seed)
        self.state = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
        self.state += [int.from_bytes(key[4 * i:4 * i + 4], "little") for i in range(8)]
        self.state += [0, 0, 0, 0]
        self.rounds = rounds
        self.words = []
        self.at = 0

    def _block(self):
        x = list(self.state)
        for _ in range(self.rounds // 2):
            _quarter(x, 0, 4, 8, 12)
            _quarter(x, 1, 5, 9, 13)
            _quarter(x, 2, 6, 10, 14)
            _quarter(x, 3, 7, 11, 15)
            _quarter(x, 0, 5, 10, 15)
            _quarter(x, 1, 6, 11, 12)
            _quarter(x, 2, 7, 8, 13)
            _quarter(x, 3, 4, 9, 14)
        out = [(x[i] + self.state[i]) & MASK32 for i in range(16)]
        counter = (self.state[12] | (self.state[13] << 32)) + 1
        self.state[12] = counter & MASK32
        self.state[13] = (counter >> 32) & MASK32
        return out

    def next_u32(self):
        if self.at == len(self.words):
            self.words = self._block()
            self.at = 0
        word = self.words[self.at]
        self.at += 1
        return word

    def next_u64(self):
        low = self.next_u32()
        return low | (self.next_u32() << 32)

    def uniform01(self):
        return (self.next_u64() >> 11) * 2.0 ** -53

    def below_u64(self, n):
        zone = ((n << (64 - n.bit_length())) & MASK64) - 1
        while True:
            product = self.next_u64() * n
            if product & MASK64 <= zone:
                return product >> 64

    def below_u32(self, n):
        zone = ((n << (32 - n.bit_length())) & MASK32) - 1
        while True:
            product = self.next_u32() * n
            if product & MASK32 <= zone:
                return product >> 32


DEFAULT_MAP = ["SFFF", "FHFH", "FFFH", "HFFG"]


class FrozenLake:
    def __init__(self, rows=DEFAULT_MAP, slippery=False):
        self.rows = rows
        self.nrow, self.ncol = len(rows), len(rows[0])
        self.start = max((r * self.ncol + c for r, row in enumerate(rows) for c, ch in enumerate(row) if ch == "S"),
                         default=0)
        self.slippery = slippery
        self.rng = ChaChaRng(0)
        self.max_steps = 10 * self.nrow * self.ncol
        self.position = self.start
        self.steps = 0
        self.n_actions = 4

    def reset(self, seed=None):
        if seed is not None:
            self.rng = ChaChaRng(seed)
        self.position = self.start
        self.steps = 0
        return self.position

    def step(self, action):
        if self.slippery:
            action = (action + (self.rng.below_u32(3) - 1)) % 4
        row, col = divmod(self.position, self.ncol)
        if action == 0:
            col = max(col - 1, 0)
        elif action == 1:
            row = min(row + 1, self.nrow - 1)
        elif action == 2:
            col = min(col + 1, self.ncol - 1)
        else:
            row = max(row - 1, 0)
        self.position = row * self.ncol + col
        self.steps += 1
        cell = self.rows[row][col]
        terminated = cell in "HG"
        return self.position, (1.0 if cell == "G" else 0.0), terminated, (not terminated and self.steps >= self.max_steps)


class CliffWalking:
    n_actions = 4

    def __init__(self):
        self.position = 36
        self.steps = 0

    def reset(self, seed=None):
        self.position = 36
        self.steps = 0
        return 36

    def step(self, action):
        self.steps += 1
        row, col = divmod(self.position, 12)
        if action == 0:
            row = max(row - 1, 0)
        elif action == 1:
            col = min(col + 1, 11)
        elif action == 2:
            row = min(row + 1, 3)
        else:
            col = max(col - 1, 0)
        cell = row * 12 + col
        if 36 < cell < 47:
            self.position = 36
            return 36, -100.0, True, False
        self.position = cell
        return cell, -1.0, cell == 47, self.steps >= 500 and cell != 47


class TabularAgent:
    """Q-learning (sarsa=False) or SARSA over a dict Q-table; epsilon from a linear schedule."""

    def __init__(self, alpha, gamma, start, end, decay_steps, seed, sarsa=False):
        self.q = {}
        self.alpha, self.gamma = alpha, gamma
        self.start, self.end, self.decay_steps, self.step = start, end, decay_steps, 0
        self.rng = ChaChaRng(seed)
        self.sarsa = sarsa

    def epsilon(self):
        r = 1.0 if self.decay_steps == 0 else min(self.step / self.decay_steps, 1.0)
        return self.start + r * (self.end - self.start)

    def value(self, s, a):
        return self.q.get((s, a), 0.0)

    def best_action(self, s, n):
        best = 0
        for i in range(1, n):
            if not self.value(s, best) > self.value(s, i):
                best = i
        return best

    def act(self, s, n):
        if self.rng.uniform01() < self.epsilon():
            return self.rng.below_u64(n)
        if n == 1 or not self.q:
            return n - 1
        return self.best_action(s, n)

    def update(self, s, a, r, s2, done, n, a2):
        old = self.value(s, a)
        if done:
            target = r
        elif self.sarsa:
            target = r + self.gamma * self.value(s2, 0 if a2 is None else a2)
        else:
            values = [v for v in (self.value(s2, b) for b in range(n)) if v == v]
            target = r + self.gamma * (max(values) if values else float("-inf"))
        self.q[(s, a)] = old + self.alpha * (target - old)
        self.step += 1


def run_episode(env, agent, seed=None, trajectory=None):
    n = env.n_actions
    s = env.reset(seed)
    a = agent.act(s, n)
    total, steps = 0.0, 0
    while True:
        s2, r, terminated, truncated = env.step(a)
        steps += 1
        if trajectory is not None:
            trajectory.append((s, a, r, s2))
        done = terminated or truncated
        a2 = None if done else agent.act(s2, n)
        agent.update(s, a, r, s2, done, n, a2)
        total += r
        if done:
            return total, steps, terminated
        s, a = s2, a2


def train(env, agent, episodes, seed=None):
    return [run_episode(env, agent, None if seed is None else (seed + i) & MASK64) for i in range(episodes)]
