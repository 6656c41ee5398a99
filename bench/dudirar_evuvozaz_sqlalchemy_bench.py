"""The database framework engine against SQLAlchemy Core on the same 10,000-row work.

Runs build/bench/dudirar_evuvozaz_bench (the engine: single-row inserts, reads by
primary key and a list of every row, on SQLite and PostgreSQL), then the same statements
through SQLAlchemy Core (Debian's python3-sqlalchemy, with python3-psycopg2 for
PostgreSQL), each statement in autocommit as the engine runs them, and prints the
milliseconds per 10,000-row pass of both and the ratio (above 1: the engine is ahead).

    RUDIVIR_TEST_POSTGRES_URL=postgres://... /usr/bin/python3 bench/dudirar_evuvozaz_sqlalchemy_bench.py
"""

import argparse
import os
import sys

from sqlalchemy_peer import (compared, fresh_record_table, list_pass_ms, mean_pass_ms, mean_refill_ms,
                             print_rows_all_ahead, run_on_each_database, times_by_database)

ROWS = 10_000
PASSES = {"Insert": 3, "SelectByKey": 3, "List": 10}


def run_sqlalchemy(url, label):
    import sqlalchemy as sa

    results = {}
    with fresh_record_table(url, label, f"bench_sa_rows_{os.getpid()}",
                            sa.Column("id", sa.BigInteger, primary_key=True, autoincrement=False)) as (engine, table):
        with engine.connect() as conn:
            def fill():
                for i in range(1, ROWS + 1):
                    conn.execute(table.insert(), {"id": i, "name": f"name-{i}", "age": i % 90, "score": i * 0.5})

            results[("Insert", label)] = mean_refill_ms(conn, table, PASSES["Insert"], fill)

            def select_each():
                for i in range(1, ROWS + 1):
                    rows = conn.execute(sa.select(table).where(table.c.id == i)).fetchall()
                    assert len(rows) == 1

            results[("SelectByKey", label)] = mean_pass_ms(PASSES["SelectByKey"], select_each)

            results[("List", label)] = list_pass_ms(conn, table, PASSES["List"], ROWS)
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/bench/dudirar_evuvozaz_bench")
    args = parser.parse_args()
    engine = times_by_database(args.binary)  # ms per pass
    peer = run_on_each_database(run_sqlalchemy)
    print(f"{'operation (10,000 rows)':28} {'database':9} {'engine ms':>10} {'SQLAlchemy ms':>14} {'ratio':>7}")
    ahead = print_rows_all_ahead(
        compared(engine, peer),
        lambda key, ms, other, ratio: f"{key[0]:28} {key[1]:9} {ms:10.1f} {other:14.1f} {ratio:7.2f}")
    return 0 if ahead else 1

if __name__ == "__main__":
    sys.exit(main())
