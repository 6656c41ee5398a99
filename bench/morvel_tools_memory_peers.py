"""The Python peers of bench/morvel_tools_memory_bench.cpp, timed in the same run; prints one
JSON object of rates (units per second).

    /usr/bin/python3 bench/morvel_tools_memory_peers.py <response file> <schema file> <memory dir> <disk dir>

- extract_validate: the fenced block found by `re`, read by `json`, checked by a prebuilt
  Debian python3-jsonschema Draft 7 validator (responses per second);
- sqlite_set_get: 10,000 INSERT OR REPLACE then 10,000 SELECT through `sqlite3` with the
  back-end's SQL, WAL journal, one statement per commit, values as compact JSON
  (operations per second), in a memory-backed directory (the statements' own cost) and,
  as sqlite_set_get_disk, in a disk directory (where every commit waits for its sync);
- parallel_tools: asyncio.gather of 1,000 trivial tool calls looked up in a registry
  (calls per second).
"""
import asyncio
import json
import os
import re
import sqlite3
import sys
import time

import jsonschema

FENCE = re.compile(r"```json\r?\n(.*?)```", re.S)


def rate(fn, units, seconds=0.5):
    fn()
    best, spent, rounds = float("inf"), 0.0, 0
    while spent < seconds or rounds < 3:
        start = time.perf_counter()
        fn()
        took = time.perf_counter() - start
        best, spent, rounds = min(best, took), spent + took, rounds + 1
    return units / best


def extract_validate(response, schema):
    validator = jsonschema.Draft7Validator(schema)

    def once():
        found = FENCE.search(response.strip())
        value = json.loads(found.group(1).strip())
        errors = list(validator.iter_errors(value))
        assert not errors

    return rate(once, 1)


def sqlite_set_get(directory):
    path = os.path.join(directory, "peer.db")
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL;")
    conn.execute("CREATE TABLE IF NOT EXISTS kv_store (\n                    key TEXT PRIMARY KEY,\n"
                 "                    value TEXT NOT NULL\n                )")
    keys = [f"key-{i}" for i in range(10000)]

    def once():
        for i, key in enumerate(keys):
            value = {"n": i, "text": "value of the memory entry", "ok": True}
            conn.execute("INSERT OR REPLACE INTO kv_store (key, value) VALUES (?1, ?2)",
                         (key, json.dumps(value, separators=(",", ":"))))
        for key in keys:
            row = conn.execute("SELECT value FROM kv_store WHERE key = ?1", (key,)).fetchone()
            json.loads(row[0])

    result = rate(once, 20000, seconds=1.0)
    conn.close()
    return result


def parallel_tools():
    async def echo(arguments):
        return arguments

    registry = {"echo": echo}
    calls = [{"id": f"call-{i}", "name": "echo", "arguments": {"n": i}} for i in range(1000)]

    async def one(call):
        handler = registry.get(call["name"])
        if handler is None:
            return {"call_id": call["id"], "tool_name": call["name"], "content": "tool not found", "is_error": True}
        arguments = call["arguments"] if isinstance(call["arguments"], dict) else {"input": call["arguments"]}
        try:
            content = await handler(arguments)
            return {"call_id": call["id"], "tool_name": call["name"], "content": content, "is_error": False}
        except Exception as error:  # noqa: BLE001 - a tool's failure is a result
            return {"call_id": call["id"], "tool_name": call["name"], "content": str(error), "is_error": True}

    async def all_calls():
        return await asyncio.gather(*(one(c) for c in calls))

    loop = asyncio.new_event_loop()

    def once():
        results = loop.run_until_complete(all_calls())
        assert len(results) == 1000

    result = rate(once, 1000)
    loop.close()
    return result


def main():
    response = open(sys.argv[1], encoding="utf-8").read()
    schema = json.load(open(sys.argv[2], encoding="utf-8"))
    print(json.dumps({
        "extract_validate": extract_validate(response, schema),
        "sqlite_set_get": sqlite_set_get(sys.argv[3]),
        "sqlite_set_get_disk": sqlite_set_get(sys.argv[4]),
        "parallel_tools": parallel_tools(),
    }))


if __name__ == "__main__":
    main()
