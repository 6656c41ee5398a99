"""The express API against SQLAlchemy Core on the same 10,000-record work.

Runs build/bench/dudirar_evuvozaz_express_bench (create one at a time with its read-back,
read by key, list all, bulk-create in one call; SQLite and PostgreSQL), then the same work
through SQLAlchemy Core (Debian's python3-sqlalchemy, with python3-psycopg2 for
PostgreSQL) in autocommit, and prints records per second of both and the ratio (above 1:
the express API is ahead).

    RUDIVIR_TEST_POSTGRES_URL=postgres://... /usr/bin/python3 bench/dudirar_evuvozaz_express_sqlalchemy_bench.py
"""

import argparse
import os
import sys
import time

from sqlalchemy_peer import (compared, fresh_record_table, list_pass_ms, mean_pass_ms, mean_refill_ms,
                             print_rows_all_ahead, run_on_each_database, times_by_database)

ROWS = 10_000
PASSES = {"Create": 3, "Read": 3, "List": 10, "BulkCreate": 3}


def run_sqlalchemy(url, label):
    import sqlalchemy as sa

    def record(i):
        return {"name": f"name-{i}", "age": i % 90, "score": i * 0.5}

    results = {}
    with fresh_record_table(url, label, f"bench_sa_express_{os.getpid()}",
                            sa.Column("id", sa.BigInteger().with_variant(sa.Integer, "sqlite"),
                                      primary_key=True)) as (engine, table):
        with engine.connect() as conn:
            # Create: the insert and the read-back of the row, as the express create does.
            def fill():
                for i in range(1, ROWS + 1):
                    key = conn.execute(table.insert(), record(i)).inserted_primary_key[0]
                    row = conn.execute(sa.select(table).where(table.c.id == key)).first()
                    assert row is not None

            results[("Create", label)] = mean_refill_ms(conn, table, PASSES["Create"], fill)

            ids = [r.id for r in conn.execute(sa.select(table.c.id))]

            def read_each():
                for i in ids:
                    assert conn.execute(sa.select(table).where(table.c.id == i)).first() is not None

            results[("Read", label)] = mean_pass_ms(PASSES["Read"], read_each)

            results[("List", label)] = list_pass_ms(conn, table, PASSES["List"], ROWS)

            # Bulk create: one multi-row insert returning the keys, then the rows read back by them.
            times = []
            for _ in range(PASSES["BulkCreate"]):
                conn.execute(table.delete())
                items = [record(i) for i in range(1, ROWS + 1)]
                start = time.perf_counter()
                if engine.dialect.implicit_returning and label != "sqlite":
                    keys = [r[0] for r in conn.execute(table.insert().values(items).returning(table.c.id))]
                else:
                    # SQLAlchemy 1.4 has no RETURNING on SQLite: the keys after the highest one before.
                    before = conn.execute(sa.select(sa.func.coalesce(sa.func.max(table.c.id), 0))).scalar()
                    conn.execute(table.insert().values(items))
                    keys = [r[0] for r in conn.execute(sa.select(table.c.id).where(table.c.id > before))]
                rows = []
                for at in range(0, len(keys), 500):
                    rows += conn.execute(sa.select(table).where(table.c.id.in_(keys[at:at + 500]))).fetchall()
                times.append(time.perf_counter() - start)
                assert len(rows) == ROWS
            results[("BulkCreate", label)] = 1000 * sum(times) / len(times)
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/bench/dudirar_evuvozaz_express_bench")
    args = parser.parse_args()
    express = times_by_database(args.binary)  # ms per pass
    peer = run_on_each_database(run_sqlalchemy)
    print(f"{'operation (10,000 records)':28} {'database':9} {'express rec/s':>14} {'SQLAlchemy rec/s':>17} {'ratio':>7}")
    ahead = print_rows_all_ahead(
        compared(express, peer),
        lambda key, ms, other, ratio:
            f"{key[0]:28} {key[1]:9} {ROWS * 1000 / ms:14.0f} {ROWS * 1000 / other:17.0f} {ratio:7.2f}")
    return 0 if ahead else 1


if __name__ == "__main__":
    sys.exit(main())
