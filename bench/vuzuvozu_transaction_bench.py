"""Transactions and schema tooling of the Python database framework against SQLAlchemy
Core 1.4, on the same SQLite file and PostgreSQL database in one run.

Cases:
- tx100: one transaction of 100 model inserts, committed (SQLAlchemy: engine.begin() with
  the same INSERT statements);
- cas8: 8 threads, each running 50 transactions of one compare-and-set on a shared row
  (SQLAlchemy: the same guarded UPDATE plus the visibility probe when it changed nothing);
- inspect50: tables, then columns and indexes of 50 tables, through VuzuvozuInspector
  (SQLAlchemy: sqlalchemy.inspect);
- cache50: the same reads through a warm SchemaCache (SQLAlchemy: a fresh inspect(), whose
  own per-inspector cache is the nearest equivalent, warm).
Prints operations per second of both and the ratio (above 1: the framework is ahead).

    eval "$(scripts/services start)"
    PYTHONPATH=build/python /usr/bin/python3 bench/vuzuvozu_transaction_bench.py
"""

import os
import tempfile
import threading

from python_bench_timing import best_of
from sqlalchemy_peer import framework_and_peer_urls
from rudivir import _rudivir as rv

TABLES = 50
PASSES = 5


def timed(fn, passes=PASSES):
    return best_of(passes, fn)


def run_threads(worker, count=8):
    """Runs `worker` on `count` threads; a failure in any of them fails the case."""
    errors = []

    def guarded():
        try:
            worker()
        except Exception as e:  # noqa: BLE001 - reported after the join
            errors.append(e)

    threads = [threading.Thread(target=guarded) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def framework_side(url):
    rv.set_caller_clearance(rv.DataClassification.highly_confidential())
    vz = rv.Vuzuvozu(url)
    m = rv.ModelDefinition("Item", "bench_tx_items")
    m.field("id", rv.FieldType.integer(), primary_key=True)
    m.field("name", rv.FieldType.text(), required=True)
    m.field("rev", rv.FieldType.integer(), required=True)
    vz.execute_raw("DROP TABLE IF EXISTS bench_tx_items")
    vz.register_model(m)
    vz.create_tables()
    for i in range(TABLES):
        vz.execute_raw(f"DROP TABLE IF EXISTS bench_meta_{i}")
        vz.execute_raw(f"CREATE TABLE bench_meta_{i} (id INTEGER PRIMARY KEY, a TEXT, b INTEGER)")
        vz.execute_raw(f"CREATE INDEX bench_meta_{i}_b ON bench_meta_{i} (b)")
    out = {}

    def tx100():
        vz.execute_raw("DELETE FROM bench_tx_items")
        with vz.transaction() as tx:
            for i in range(100):
                tx.create("Item", {"id": i, "name": f"n{i}", "rev": 0})

    out["tx100"] = 100 / timed(tx100)

    def cas8():
        vz.execute_raw("DELETE FROM bench_tx_items")
        vz.execute_raw("INSERT INTO bench_tx_items (id, name, rev) VALUES (1, 'x', 0)")

        def worker():
            for _ in range(50):
                # The revision is read before the transaction: SQLite cannot upgrade a read
                # transaction to a writer while another writer is active.
                rev = vz.execute_raw("SELECT rev FROM bench_tx_items WHERE id = 1")[0]["rev"]
                with vz.transaction() as tx:
                    tx.compare_and_set("Item", 1, {"name": "y"}, "rev", rev)

        run_threads(worker)

    out["cas8"] = 400 / timed(cas8, 3)

    def inspect50():
        rv.VuzuvozuInspector.tables(vz)
        for i in range(TABLES):
            rv.VuzuvozuInspector.table_info(vz, f"bench_meta_{i}")
            rv.VuzuvozuInspector.indexes(vz, f"bench_meta_{i}")

    out["inspect50"] = TABLES / timed(inspect50)
    cache = rv.SchemaCache()

    def cache50():
        cache.get_tables(vz)
        for i in range(TABLES):
            cache.get_columns(vz, f"bench_meta_{i}")
            cache.get_indexes(vz, f"bench_meta_{i}")

    cache50()
    out["cache50"] = TABLES / timed(cache50)
    vz.execute_raw("DROP TABLE bench_tx_items")
    vz.close()
    return out


def sqlalchemy_side(url):
    import sqlalchemy as sa

    engine = sa.create_engine(url, future=True)
    out = {}
    meta = sa.MetaData()
    items = sa.Table("bench_tx_items", meta, sa.Column("id", sa.Integer, primary_key=True),
                     sa.Column("name", sa.Text, nullable=False), sa.Column("rev", sa.BigInteger, nullable=False))
    meta.drop_all(engine)
    meta.create_all(engine)

    def tx100():
        with engine.begin() as conn:
            conn.execute(items.delete())
        with engine.begin() as conn:
            for i in range(100):
                conn.execute(items.insert(), {"id": i, "name": f"n{i}", "rev": 0})

    out["tx100"] = 100 / timed(tx100)

    def cas8():
        with engine.begin() as conn:
            conn.execute(items.delete())
            conn.execute(items.insert(), {"id": 1, "name": "x", "rev": 0})

        def worker():
            for _ in range(50):
                with engine.connect() as conn:
                    rev = conn.execute(sa.select(items.c.rev).where(items.c.id == 1)).scalar_one()
                with engine.begin() as conn:
                    done = conn.execute(items.update().where(items.c.id == 1, items.c.rev == rev)
                                        .values(name="y", rev=rev + 1)).rowcount
                    if done == 0:
                        conn.execute(sa.select(items.c.id).where(items.c.id == 1)).first()

        run_threads(worker)

    out["cas8"] = 400 / timed(cas8, 3)

    def inspect50():
        insp = sa.inspect(engine)
        insp.get_table_names()
        for i in range(TABLES):
            insp.get_columns(f"bench_meta_{i}")
            insp.get_pk_constraint(f"bench_meta_{i}")
            insp.get_indexes(f"bench_meta_{i}")

    out["inspect50"] = TABLES / timed(inspect50)
    warm = sa.inspect(engine)

    def cache50():
        warm.get_table_names()
        for i in range(TABLES):
            warm.get_columns(f"bench_meta_{i}")
            warm.get_indexes(f"bench_meta_{i}")

    cache50()
    out["cache50"] = TABLES / timed(cache50)
    meta.drop_all(engine)
    with engine.begin() as conn:
        for i in range(TABLES):
            conn.execute(sa.text(f"DROP TABLE IF EXISTS bench_meta_{i}"))
    engine.dispose()
    return out


def main():
    with tempfile.TemporaryDirectory() as tmp:
        for dialect, (ours, theirs) in framework_and_peer_urls(os.path.join(tmp, "bench.db"), mysql=False).items():
            mine = framework_side(ours)
            other = sqlalchemy_side(theirs)
            for case in mine:
                print(f"{dialect:9} {case:10} framework {mine[case]:10.1f}/s  sqlalchemy {other[case]:10.1f}/s  "
                      f"ratio {mine[case] / other[case]:.2f}")


if __name__ == "__main__":
    main()
