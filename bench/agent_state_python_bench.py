"""Agent checkpoints, SQLite agent memory and structured output from Python against their peers.

Checkpoints: FileCheckpointStorage.save of a checkpoint with a 2 KiB metadata object, then
load of it, against json.dumps(indent=2), a synced temp file, os.replace and json.load of the
same record (targets: 1.5x). SQLite memory: PersistentMemory(format="sqlite") store and recall
of a small dict against stdlib sqlite3 in autocommit mode on a WAL database running the same
statements (target: 1x). Structured output: StructuredOutput.parse and a parse_with_retry that
succeeds on its first attempt (no request), of a 2 KB answer (prose around a fenced JSON object),
against re + json + a prebuilt python3-jsonschema Draft7Validator (target: 5x) and against re +
python3-pydantic 1.10 parse_raw on a model of the same shape (target: 1.5x). Prints microseconds per operation of both and the ratio (above 1:
the engine is ahead).

    PYTHONPATH=build/python /usr/bin/python3 bench/agent_state_python_bench.py

Both rows are bound by the disk's syncs. BENCH_DIR=/dev/shm runs them in memory, where a sync
costs nothing, to compare the rest of the work.
"""

import json
import os
import sqlite3
import sys
import tempfile
from typing import List, Optional

import jsonschema
import pydantic

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_bench_timing import best_of  # noqa: E402
from structured_answer import ANSWER, FENCE, PAYLOAD, SCHEMA  # noqa: E402

from rudivir import _rudivir as r  # noqa: E402

SAVES = 300
STORES = 2000
METADATA = {f"key{i}": {"n": i, "text": "x" * 40, "tags": ["a", "b"]} for i in range(30)}
VALUE = {"user": "alice", "turns": [1, 2, 3], "score": 0.5}


def report(name, ours, peer, count):
    print(f"{name}: engine {ours / count * 1e6:.1f} us, stdlib {peer / count * 1e6:.1f} us, ratio {peer / ours:.2f}x")


def checkpoint_bench(directory):
    storage = r.FileCheckpointStorage(os.path.join(directory, "engine"))
    checkpoint = r.AgentCheckpoint("bench-agent", "model")
    checkpoint.metadata = METADATA
    record = json.loads(checkpoint.to_json())
    peer_dir = os.path.join(directory, "peer")
    os.makedirs(peer_dir)

    def engine():
        for _ in range(SAVES):
            storage.load(storage.save(checkpoint))

    def peer():
        for _ in range(SAVES):
            final = os.path.join(peer_dir, record["checkpoint_id"] + ".json")
            temp = os.path.join(peer_dir, "." + record["checkpoint_id"] + ".json.tmp")
            with open(temp, "w") as f:
                f.write(json.dumps(record, indent=2))
                f.flush()
                os.fsync(f.fileno())
            os.replace(temp, final)
            with open(final) as f:
                json.load(f)

    report("checkpoint save+load", best_of(3, engine), best_of(3, peer), SAVES)


def sqlite_bench(directory):
    memory = r.PersistentMemory(os.path.join(directory, "engine.db"), "sqlite")
    con = sqlite3.connect(os.path.join(directory, "peer.db"), isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL;")
    con.execute("CREATE TABLE IF NOT EXISTS kv_store (key TEXT PRIMARY KEY, value TEXT NOT NULL)")

    def engine():
        for i in range(STORES):
            memory.store(f"k{i % 100}", VALUE)
            memory.recall(f"k{i % 100}")

    def peer():
        for i in range(STORES):
            con.execute("INSERT OR REPLACE INTO kv_store (key, value) VALUES (?1, ?2)", (f"k{i % 100}", json.dumps(VALUE)))
            row = con.execute("SELECT value FROM kv_store WHERE key = ?1", (f"k{i % 100}",)).fetchone()
            json.loads(row[0])

    report("sqlite memory store+recall", best_of(3, engine), best_of(3, peer), STORES)


PARSES = 5000


class Item(pydantic.BaseModel):
    id: int
    label: Optional[str] = None


class Report(pydantic.BaseModel):
    name: str
    items: List[Item]


def structured_bench():
    so = r.StructuredOutput(SCHEMA)
    client = r.LlmClient.mock(["never"])
    validator = jsonschema.Draft7Validator(SCHEMA)
    assert so.parse(ANSWER) == PAYLOAD and so.parse_with_retry(ANSWER, client) == PAYLOAD
    assert Report.parse_raw(FENCE.search(ANSWER).group(1)).dict(exclude_none=True) == PAYLOAD

    def parse():
        for _ in range(PARSES):
            so.parse(ANSWER)

    def first_attempt():
        for _ in range(PARSES):
            so.parse_with_retry(ANSWER, client)

    def jsonschema_peer():
        for _ in range(PARSES):
            validator.validate(json.loads(FENCE.search(ANSWER).group(1).strip()))

    def pydantic_peer():
        for _ in range(PARSES):
            Report.parse_raw(FENCE.search(ANSWER).group(1))

    ours = {"parse": best_of(3, parse), "parse_with_retry": best_of(3, first_attempt)}
    peers = {"re+json+jsonschema": best_of(3, jsonschema_peer), "re+pydantic parse_raw": best_of(3, pydantic_peer)}
    assert client.call_count == 0
    for name, seconds in ours.items():
        for peer_name, peer_seconds in peers.items():
            report(f"structured {name} vs {peer_name}", seconds, peer_seconds, PARSES)


def main():
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as directory:
        checkpoint_bench(directory)
        sqlite_bench(directory)
    structured_bench()


if __name__ == "__main__":
    main()
