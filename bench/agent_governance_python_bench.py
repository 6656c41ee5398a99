"""The agent governance classes against plain-Python peers doing the same work (target 1x each):

- PostureSystem.check_capability and transition_to (one step up and back) against a state
  machine of a dict and a threading.Lock, on 1 and on 8 threads sharing one system;
- a capability set (Capability objects in a set, membership tests) against enum.Enum members;
- MultiSigBundle over a 1 MiB payload (its SHA-256 included) against hashlib.sha256.

    PYTHONPATH=build/python /usr/bin/python3 bench/agent_governance_python_bench.py [--repeat R]
"""

import argparse
import enum
import hashlib
import threading

from python_bench_timing import best_of, on_threads
from rudivir import _rudivir as r

results = []


def report(name, ours, peer, target=1):
    ratio = peer / ours
    results.append((name, ratio, target))
    print(f"{name:52s} ours {ours * 1e6:10.1f} us  peer {peer * 1e6:10.1f} us  {ratio:6.2f}x (target {target}x)")


# ---- the plain-Python posture machine -----------------------------------------------------

MINIMUM = [1, 2, 2, 3, 3, 2, 2, 3, 4, 4]
ALLOWED = {0: [1], 1: [2, 0], 2: [3, 1], 3: [4, 2], 4: [3]}


class PyPostureSystem:
    def __init__(self, level):
        self.level = level
        self.lock = threading.Lock()

    def check_capability(self, capability):
        with self.lock:
            return self.level >= MINIMUM[capability]

    def transition_to(self, target, reason="transition requested"):
        with self.lock:
            if target == self.level:
                return
            if target not in ALLOWED.get(self.level, ()):
                raise RuntimeError(f"posture transition denied from {self.level} to {target}")
            self.level = target


def bench_posture(repeat):
    calls = 20000
    ours = r.PostureSystem(r.TrustLevel.supervised())
    peer = PyPostureSystem(2)
    cap = r.Capability.tool_call()
    sup, auto = r.TrustLevel.supervised(), r.TrustLevel.autonomous()

    def ours_round_trip():
        ours.transition_to(auto)
        ours.transition_to(sup)

    def peer_round_trip():
        peer.transition_to(3)
        peer.transition_to(2)

    for threads in (1, 8):
        per = calls // threads
        report(f"check_capability x{calls} on {threads} thread(s)",
               best_of(repeat, lambda: on_threads(threads, per, lambda: ours.check_capability(cap))) / calls,
               best_of(repeat, lambda: on_threads(threads, per, lambda: peer.check_capability(1))) / calls)
        report(f"transition_to up and down x{calls // 2} on {threads} thread(s)",
               best_of(repeat, lambda: on_threads(threads, per // 2, ours_round_trip)) / calls,
               best_of(repeat, lambda: on_threads(threads, per // 2, peer_round_trip)) / calls)


class PyCapability(enum.Enum):
    LLM_CALL = 0
    TOOL_CALL = 1
    EXTERNAL_API_CALL = 2
    FILE_READ = 3
    FILE_WRITE = 4
    DATABASE_READ = 5
    DATABASE_WRITE = 6
    DELEGATION = 7
    CODE_EXECUTION = 8
    TRUST_MANAGEMENT = 9


def bench_capability_sets(repeat):
    ours_all = r.Capability.for_level(r.TrustLevel.full())
    granted = set(r.Capability.for_level(r.TrustLevel.supervised()))
    peer_all = list(PyCapability)
    peer_granted = {PyCapability.LLM_CALL, PyCapability.TOOL_CALL, PyCapability.EXTERNAL_API_CALL,
                    PyCapability.DATABASE_READ, PyCapability.DATABASE_WRITE}
    rounds = 2000

    def ours():
        for _ in range(rounds):
            s = set(ours_all)
            for c in ours_all:
                _ = c in granted and c in s

    def peer():
        for _ in range(rounds):
            s = set(peer_all)
            for c in peer_all:
                _ = c in peer_granted and c in s

    report(f"capability set build + 20 lookups x{rounds}", best_of(repeat, ours) / rounds,
           best_of(repeat, peer) / rounds)


def bench_bundle(repeat):
    payload = bytes(range(256)) * 4096  # 1 MiB
    assert len(payload) == 1 << 20
    expected = hashlib.sha256(payload).hexdigest()
    assert repr(r.MultiSigBundle(payload)).endswith(f"payload_hash={expected})")
    report("MultiSigBundle(1 MiB) vs hashlib.sha256", best_of(repeat, lambda: r.MultiSigBundle(payload)),
           best_of(repeat, lambda: hashlib.sha256(payload).digest()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    bench_posture(args.repeat)
    bench_capability_sets(args.repeat)
    bench_bundle(args.repeat)
    missed = [name for name, ratio, target in results if target and ratio < target]
    print("targets missed: " + (", ".join(missed) if missed else "none"))


if __name__ == "__main__":
    main()
