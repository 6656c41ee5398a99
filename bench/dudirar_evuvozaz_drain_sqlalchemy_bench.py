"""The artifact activation drain against SQLAlchemy Core on the same 100,000 staged lines.

Writes a staging directory of 10 files of 10,000 activation lines, runs
build/bench/dudirar_evuvozaz_drain_bench on it (rows written up to 1,000 to a conflict-ignoring
statement, each line still counted and logged on its own, duplicates skipped by the table's
unique key), then drains the same files with
SQLAlchemy Core 1.4 (Debian's python3-sqlalchemy, with python3-psycopg2 and
python3-pymysql): json.loads per line and one executemany with ON CONFLICT DO NOTHING (ON
DUPLICATE KEY UPDATE on MariaDB), into the same SQLite file, PostgreSQL and MariaDB
databases, each under a tenant of its own. Prints the milliseconds of both and the ratio
(above 1: the engine is ahead).

    RUDIVIR_TEST_POSTGRES_URL=postgres://... RUDIVIR_TEST_MYSQL_URL=mysql://... \
        /usr/bin/python3 bench/dudirar_evuvozaz_drain_sqlalchemy_bench.py
"""

import argparse
import datetime
import json
import os
import sys
import tempfile
import time
import uuid

from sqlalchemy_peer import autocommit_engine, benchmark_times, framework_and_peer_urls, print_rows_all_ahead

FILES = 10
LINES = 10_000
TABLE = "rag_artifact_activation_events"
LABELS = {0: "sqlite", 1: "postgres", 2: "mariadb"}


def write_staging(directory):
    for f in range(FILES):
        with open(os.path.join(directory, f"session-{f:02}.jsonl"), "w") as out:
            for i in range(LINES):
                out.write(json.dumps({
                    "artifact_type": "skill", "artifact_id": f"skill-{i % 50}", "agent_id": f"agent-{i % 7}",
                    "session_id": f"session-{f}", "timestamp": "2026-01-01T00:00:00Z",
                    "lifecycle_moment": "pre-tool-use", "observation_tier": "observed",
                    "activation_schema_version": 1, "producer": "bench"}) + "\n")


def run_engine(binary, env):
    return {LABELS[arg]: ms for (_name, arg), ms in benchmark_times(binary, env).items()}


def run_sqlalchemy(url, label, directory):
    import sqlalchemy as sa
    from sqlalchemy.dialects import mysql, postgresql, sqlite

    engine = autocommit_engine(url, label)
    table = sa.Table(TABLE, sa.MetaData(), autoload_with=engine)
    tenant = f"sa-bench-{os.getpid()}-{time.time_ns()}"
    now = datetime.datetime.now(datetime.timezone.utc)
    stamp = now.strftime("%Y-%m-%d %H:%M:%S") if label == "mariadb" else now.isoformat()
    try:
        start = time.perf_counter()
        rows = []
        for name in sorted(n for n in os.listdir(directory) if n.endswith(".jsonl")):
            with open(os.path.join(directory, name), encoding="utf-8") as f:
                text = f.read()
            for number, line in enumerate(text.split("\n"), 1):
                line = line.rstrip("\r")
                if not line.strip():
                    continue
                d = json.loads(line)
                ts = d["timestamp"]
                if label == "mariadb":
                    ts = datetime.datetime.fromisoformat(ts.replace("Z", "+00:00")).strftime("%Y-%m-%d %H:%M:%S")
                rows.append({
                    "id": str(uuid.uuid4()), "artifact_type": d["artifact_type"], "artifact_id": d["artifact_id"],
                    "agent_id": d.get("agent_id"), "session_id": d["session_id"], "timestamp": ts,
                    "activation_schema_version": d.get("activation_schema_version") or 0,
                    "event_type": d.get("event_type") or "ArtifactActivationEvent",
                    "lifecycle_moment": d["lifecycle_moment"], "observation_tier": d["observation_tier"],
                    "producer": d.get("producer") or "vesk", "source_file": name, "source_line": number,
                    "tenant_id": tenant, "created_at": stamp, "updated_at": stamp})
        if label == "mariadb":
            stmt = mysql.insert(table)
            stmt = stmt.on_duplicate_key_update(id=stmt.inserted.id)
        elif label == "postgres":
            stmt = postgresql.insert(table).on_conflict_do_nothing()
        else:
            stmt = sqlite.insert(table).on_conflict_do_nothing()
        with engine.connect() as conn:
            conn.execute(stmt, rows)
        elapsed = 1000 * (time.perf_counter() - start)
        with engine.connect() as conn:
            count = conn.execute(sa.select(sa.func.count()).select_from(table)
                                 .where(table.c.tenant_id == tenant)).scalar()
        assert count == FILES * LINES, count
        return elapsed
    finally:
        engine.dispose()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/bench/dudirar_evuvozaz_drain_bench")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        staging = os.path.join(tmp, "staging")
        os.mkdir(staging)
        write_staging(staging)
        sqlite_path = os.path.join(tmp, "drain.db")
        env = dict(os.environ, RUDIVIR_BENCH_DRAIN_DIR=staging, RUDIVIR_BENCH_SQLITE_PATH=sqlite_path)
        engine = run_engine(args.binary, env)  # creates the tables the peer then reflects
        peer = {}
        for db, (_, url) in framework_and_peer_urls(sqlite_path).items():
            label = "mariadb" if db == "mysql" else db
            if label == "sqlite" or label in engine:
                peer[label] = run_sqlalchemy(url, label, staging)
    print(f"{'drain (100,000 lines)':22} {'engine ms':>10} {'SQLAlchemy ms':>14} {'ratio':>7}")
    ahead = print_rows_all_ahead(
        [(db, engine[db], peer[db], peer[db] / engine[db])
         for db in ("sqlite", "postgres", "mariadb") if db in engine and db in peer],
        lambda db, ms, other, ratio: f"{db:22} {ms:10.1f} {other:14.1f} {ratio:7.2f}")
    return 0 if ahead else 1


if __name__ == "__main__":
    sys.exit(main())
