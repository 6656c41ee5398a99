"""The trust chains from Python against plain-Python chains of the same shape (json,
hashlib, PyNaCl), in one run:

- QorvWrabChain.verify() and get_agent_trust_level() at 100, 1,000 and 10,000 blocks
  (the engine checks the blocks in parallel) against a Python chain that re-hashes every
  block's canonical JSON, checks the links and verifies each signature;
- QorvDelegationChain.revoke_cascade of a root over 1,000 and 10,000 delegations (a
  binary tree) against a Python dict of records walked through a children index;
- QorvTracker.record_action from 8 threads against a Python tracker (uuid4, canonical
  JSON, a PyNaCl signature, a bounded deque behind a lock).

    PYTHONPATH=build/python /usr/bin/python3 bench/qorv_chains_bench.py [--repeat R]

The load average is printed with the figures: on a shared machine they move with it.
"""

import argparse
import collections
import datetime
import hashlib
import json
import os
import threading
import uuid

import nacl.signing
from python_bench_timing import best_of
from rudivir._rudivir import (QorvActionOutcome, QorvActionType, QorvDelegationChain, QorvDelegationScope,
                              QorvKeyPair, QorvResourceConsumption, QorvTracker, QorvWrabChain)

SEED = bytes(range(32))
SCOPE = QorvDelegationScope("bench", ["read"])


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def now_text():
    return datetime.datetime.now(datetime.timezone.utc).isoformat()


class PyWrabChain:
    """Genesis and trust blocks, each block hash-linked to the one before and signed."""

    def __init__(self, key):
        self.key = key
        self.verify_key = key.verify_key
        genesis = {"org_id": "acme", "public_key_hex": key.verify_key.encode().hex(), "created_at": now_text()}
        self.genesis = genesis
        self.genesis_hash = hashlib.sha256(canonical(genesis)).hexdigest()
        self.genesis_signature = key.sign(canonical(genesis)).signature
        self.blocks = []

    def issue(self, agent, level):
        prev = self.blocks[-1]["hash"] if self.blocks else self.genesis_hash
        payload = {"agent_id": agent, "trust_level": level, "issued_at": now_text(), "prev_hash": prev,
                   "block_id": str(uuid.uuid4())}
        digest = hashlib.sha256(canonical(payload)).hexdigest()
        self.blocks.append({"payload": payload, "hash": digest,
                            "signature": self.key.sign(b"QORV-TRUSTBLOCK-SIG-v2\x00" + bytes.fromhex(digest)).signature})

    def verify(self):
        self.verify_key.verify(canonical(self.genesis), self.genesis_signature)
        if hashlib.sha256(canonical(self.genesis)).hexdigest() != self.genesis_hash:
            raise ValueError("genesis hash")
        prev = self.genesis_hash
        for block in self.blocks:
            if block["payload"]["prev_hash"] != prev:
                raise ValueError("broken link")
            digest = hashlib.sha256(canonical(block["payload"])).hexdigest()
            if digest != block["hash"]:
                raise ValueError("hash")
            self.verify_key.verify(b"QORV-TRUSTBLOCK-SIG-v2\x00" + bytes.fromhex(digest), block["signature"])
            prev = digest

    def get_agent_trust_level(self, agent):
        self.verify()
        for block in reversed(self.blocks):
            if block["payload"]["agent_id"] == agent:
                return block["payload"]["trust_level"]
        return None


def wrab_rows(sizes, repeat):
    rows = []
    for n in sizes:
        ours = QorvWrabChain(QorvKeyPair.from_seed(SEED))
        ours.set_genesis("acme")
        ours.sign_genesis()
        peer = PyWrabChain(nacl.signing.SigningKey(SEED))
        for i in range(n):
            ours.issue_trust(f"agent-{i}", i % 5)
            peer.issue(f"agent-{i}", i % 5)
        assert ours.get_agent_trust_level("agent-0") == peer.get_agent_trust_level("agent-0") == 0
        rows.append((f"WRAB verify(), {n:,} blocks", best_of(repeat, ours.verify), best_of(repeat, peer.verify)))
        rows.append((f"WRAB get_agent_trust_level, {n:,} blocks",
                     best_of(repeat, lambda: ours.get_agent_trust_level("agent-1")),
                     best_of(repeat, lambda: peer.get_agent_trust_level("agent-1"))))
    return rows


def py_delegations(key, n):
    records = {}
    ids = []
    for i in range(n):
        parent = ids[(i - 1) // 2] if i else None
        record = {"delegation_id": str(uuid.uuid4()), "delegator": "root" if i == 0 else f"a{(i - 1) // 2}",
                  "delegate": f"a{i}", "capabilities": ["llm_call"], "created_at": now_text(),
                  "parent_delegation_id": parent, "revoked": False}
        record["signature"] = key.sign(canonical(record)).signature
        records[record["delegation_id"]] = record
        ids.append(record["delegation_id"])
    return records, ids[0]


def py_revoke_cascade(records, root):
    children = collections.defaultdict(list)
    for rid, record in records.items():
        if record["parent_delegation_id"]:
            children[record["parent_delegation_id"]].append(rid)
    out, stack = [], [root]
    while stack:
        rid = stack.pop()
        record = records[rid]
        if not record["revoked"]:
            record["revoked"] = True
            out.append(rid)
        stack.extend(reversed(children[rid]))
    return out


def engine_delegations(n):
    chain = QorvDelegationChain(QorvKeyPair.from_seed(SEED))
    ids = [chain.delegate("root", "a0", ["llm_call"], 2, SCOPE)]
    for i in range(1, n):
        ids.append(chain.delegate_sub(f"a{(i - 1) // 2}", f"a{i}", ["llm_call"], 2, SCOPE, ids[(i - 1) // 2]))
    return chain, ids[0]


def cascade_rows(sizes, repeat):
    rows = []
    key = nacl.signing.SigningKey(SEED)
    for n in sizes:
        ours_best = peer_best = float("inf")
        for _ in range(repeat):
            chain, root = engine_delegations(n)
            ours_best = min(ours_best, best_of(1, lambda: chain.revoke_cascade(root)))
            records, peer_root = py_delegations(key, n)
            peer_best = min(peer_best, best_of(1, lambda: py_revoke_cascade(records, peer_root)))
        rows.append((f"revoke_cascade, {n:,} delegations", ours_best, peer_best))
    return rows


class PyTracker:
    def __init__(self, agent, key):
        self.agent, self.key = agent, key
        self.records = collections.deque(maxlen=10_000)
        self.lock = threading.Lock()
        self.tokens = 0

    def record_action(self, action_type, details, outcome, tokens):
        record = {"record_id": str(uuid.uuid4()), "agent_id": self.agent, "action_type": action_type,
                  "details": details, "outcome": outcome, "resources": {"tokens_used": tokens},
                  "timestamp": now_text()}
        record["signature"] = self.key.sign(canonical(record)).signature.hex()
        with self.lock:
            self.records.append(record)
            self.tokens += tokens
        return record


def run_threads(work, threads):
    pool = [threading.Thread(target=work) for _ in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()


def tracker_rows(repeat, threads=8, per_thread=1000):
    def ours():
        tracker = QorvTracker("agent-bench", QorvKeyPair.from_seed(SEED))
        kind, outcome, used = QorvActionType.tool_call(), QorvActionOutcome.success(), QorvResourceConsumption(
            tokens_used=10)

        def work():
            for i in range(per_thread):
                tracker.record_action(kind, {"tool": "search", "n": i}, outcome, used)

        run_threads(work, threads)
        assert tracker.record_count() == threads * per_thread

    def peer():
        tracker = PyTracker("agent-bench", nacl.signing.SigningKey(SEED))

        def work():
            for i in range(per_thread):
                tracker.record_action("tool_call", {"tool": "search", "n": i}, "success", 10)

        run_threads(work, threads)
        assert len(tracker.records) == threads * per_thread

    return [(f"record_action, {threads} threads x {per_thread:,}", best_of(repeat, ours), best_of(repeat, peer))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    load_before = os.getloadavg()
    rows = wrab_rows([100, 1_000, 10_000], args.repeat)
    rows += cascade_rows([1_000, 10_000], args.repeat)
    rows += tracker_rows(args.repeat)
    print(f"load average before: {load_before[0]:.2f} {load_before[1]:.2f} {load_before[2]:.2f}, "
          f"after: {' '.join(f'{x:.2f}' for x in os.getloadavg())} ({os.cpu_count()} cores)")
    print(f"{'case':<48}{'engine ms':>12}{'python ms':>12}{'ratio':>9}")
    for name, ours, peer in rows:
        print(f"{name:<48}{ours * 1e3:>12.2f}{peer * 1e3:>12.2f}{peer / ours:>8.1f}x")


if __name__ == "__main__":
    main()
