"""The database framework engine against SQLAlchemy Core on the same 10,000-row work.

Runs build/bench/dudirar_evuvozaz_bench (the engine: single-row inserts, reads by
primary key and a list of every row, on SQLite and PostgreSQL), then the same statements
through SQLAlchemy Core (Debian's python3-sqlalchemy, with python3-psycopg2 for
PostgreSQL), each statement in autocommit as the engine runs them, and prints the
milliseconds per 10,000-row pass of both and the ratio (above 1: the engine is ahead).

    RUDIVIR_TEST_POSTGRES_URL=postgres://... /usr/bin/python3 bench/dudirar_evuvozaz_sqlalchemy_bench.py
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

ROWS = 10_000
PASSES = {"Insert": 3, "SelectByKey": 3, "List": 10}


def run_engine(binary):
    out = subprocess.run([binary, "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout
    results = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("error_occurred"):
            continue
        name, arg = b["name"].split("/")[0][3:], int(b["name"].split("/")[1].split("/")[0])
        results[(name, "sqlite" if arg == 0 else "postgres")] = b["real_time"]  # ms per pass
    return results


def run_sqlalchemy(url, label):
    import sqlalchemy as sa

    engine = sa.create_engine(url, isolation_level="AUTOCOMMIT", future=True)
    if label == "sqlite":
        # The engine's SQLite session settings, so both sides pay the same for a commit.
        @sa.event.listens_for(engine, "connect")
        def _pragmas(dbapi_conn, _record):
            cur = dbapi_conn.cursor()
            for pragma in ("journal_mode=WAL", "busy_timeout=5000", "synchronous=NORMAL", "foreign_keys=ON"):
                cur.execute("PRAGMA " + pragma)
            cur.close()

    meta = sa.MetaData()
    table = sa.Table(
        f"bench_sa_rows_{os.getpid()}", meta,
        sa.Column("id", sa.BigInteger, primary_key=True, autoincrement=False),
        sa.Column("name", sa.Text, nullable=False),
        sa.Column("age", sa.BigInteger, nullable=False),
        sa.Column("score", sa.Float, nullable=False),
    )
    meta.drop_all(engine)
    meta.create_all(engine)
    results = {}
    try:
        with engine.connect() as conn:
            def fill():
                for i in range(1, ROWS + 1):
                    conn.execute(table.insert(), {"id": i, "name": f"name-{i}", "age": i % 90, "score": i * 0.5})

            times = []
            for _ in range(PASSES["Insert"]):
                conn.execute(table.delete())
                start = time.perf_counter()
                fill()
                times.append(time.perf_counter() - start)
            results[("Insert", label)] = 1000 * sum(times) / len(times)

            start = time.perf_counter()
            for _ in range(PASSES["SelectByKey"]):
                for i in range(1, ROWS + 1):
                    rows = conn.execute(sa.select(table).where(table.c.id == i)).fetchall()
                    assert len(rows) == 1
            results[("SelectByKey", label)] = 1000 * (time.perf_counter() - start) / PASSES["SelectByKey"]

            start = time.perf_counter()
            for _ in range(PASSES["List"]):
                rows = conn.execute(sa.select(table).order_by(table.c.id).limit(ROWS).offset(0)).fetchall()
                assert len(rows) == ROWS
            results[("List", label)] = 1000 * (time.perf_counter() - start) / PASSES["List"]
    finally:
        meta.drop_all(engine)
        engine.dispose()
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/bench/dudirar_evuvozaz_bench")
    args = parser.parse_args()
    engine = run_engine(args.binary)
    peer = {}
    with tempfile.TemporaryDirectory() as tmp:
        peer.update(run_sqlalchemy(f"sqlite:///{tmp}/sa.db", "sqlite"))
    pg = os.environ.get("RUDIVIR_TEST_POSTGRES_URL")
    if pg:
        peer.update(run_sqlalchemy(pg.replace("postgres://", "postgresql+psycopg2://", 1), "postgres"))
    print(f"{'operation (10,000 rows)':28} {'database':9} {'engine ms':>10} {'SQLAlchemy ms':>14} {'ratio':>7}")
    ahead = True
    for (name, db), ms in sorted(engine.items()):
        other = peer.get((name, db))
        if other is None:
            continue
        ratio = other / ms
        ahead = ahead and ratio > 1
        print(f"{name:28} {db:9} {ms:10.1f} {other:14.1f} {ratio:7.2f}")
    return 0 if ahead else 1


if __name__ == "__main__":
    sys.exit(main())
