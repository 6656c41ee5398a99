"""The Python express facades (ZevadevaRiduver, ZevadevaRiduverSync) against SQLAlchemy Core 1.4.

Cases, each on the same SQLite file, PostgreSQL database and MariaDB database in one run:
- create, read (by key), update, list100 (100 rows ordered by key), count, upsert: one
  call per operation, with 1 and 8 Python threads; ops/s with p50 and p99 latency;
- bulk_create and bulk_upsert of 10,000 records (median of five rounds on fresh tables);
  count_by over 100,000 rows (median of nine calls, the sides taking turns); records/s
  and rows/s;
- read_async: 1,000 gathered read_async against SQLAlchemy's asyncio engine (asyncpg,
  aiosqlite; MariaDB has no asyncio driver here and is skipped on that line).
SQLAlchemy runs the statements a hand-written data layer would: INSERT with RETURNING (or
a follow-up SELECT on SQLite and MariaDB), SELECT by key, UPDATE then SELECT, the dialect's upsert.
Ratios above 1 mean the facade is ahead. Masking is off for the comparison (every field
Public), so both sides return the same values.

    eval "$(scripts/services start)"
    PYTHONPATH=build/python /usr/bin/python3 bench/vuzuvozu_express_bench.py [--ops N]
"""

import argparse
import asyncio
import os
import statistics
import tempfile
import threading
import time
import uuid

from rudivir import _rudivir as rv
from sqlalchemy_peer import framework_and_peer_urls


def urls(sqlite_path):
    """The framework's and SQLAlchemy's URLs of each database, and SQLAlchemy's asyncio one
    (none on MariaDB)."""
    pg = os.environ.get("RUDIVIR_TEST_POSTGRES_URL", "")
    async_urls = {"sqlite": f"sqlite+aiosqlite:///{sqlite_path}",
                  "postgres": pg.replace("postgres://", "postgresql+asyncpg://", 1)}
    return {db: (ours, theirs, async_urls.get(db))
            for db, (ours, theirs) in framework_and_peer_urls(sqlite_path).items()}


def model(table):
    m = rv.ModelDefinition("Bench" + table, table)
    p = rv.DataClassification.public()
    m.field("id", rv.FieldType.integer(), primary_key=True)
    m.field("name", rv.FieldType.text(), nullable=True, classification=p)
    m.field("grp", rv.FieldType.text(), nullable=True, classification=p)
    m.field("score", rv.FieldType.integer(), nullable=True, classification=p)
    return m


def timed_threads(threads, per_thread, op):
    """Runs op(thread_index, i) per_thread times on each thread; (ops/s, p50 ms, p99 ms)."""
    lat = [[] for _ in range(threads)]

    def work(t):
        out = lat[t]
        for i in range(per_thread):
            s = time.perf_counter()
            op(t, i)
            out.append(time.perf_counter() - s)

    ts = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    start = time.perf_counter()
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    wall = time.perf_counter() - start
    flat = sorted(x for part in lat for x in part)
    p99 = flat[min(len(flat) - 1, int(len(flat) * 0.99))]
    return threads * per_thread / wall, statistics.median(flat) * 1e3, p99 * 1e3


class Facade:
    """One of the two facades on a fresh table."""

    def __init__(self, kind, url):
        self.kind = kind
        cls = rv.ZevadevaRiduver if kind == "async" else rv.ZevadevaRiduverSync
        self.db = cls(url)
        self.table = "bx_" + uuid.uuid4().hex[:8]
        m = model(self.table)
        self.name = m.name
        self.db.register_model(m)

    def raw(self, sql):
        return (self.db.execute_raw if self.kind == "async" else self.db.execute_raw_blocking)(sql)

    def ops(self, base):
        db, n = self.db, self.name
        return {
            "create": lambda t, i: db.create(n, {"id": base + t * 1_000_000 + i, "name": "x", "grp": "g", "score": i}),
            "read": lambda t, i: db.read(n, 1 + (i % 100)),
            "update": lambda t, i: db.update(n, 1 + ((t * 7 + i) % 100), {"score": i}),
            "list100": lambda t, i: db.list(n, order_by="id", limit=100),
            "count": lambda t, i: db.count(n),
            "upsert": lambda t, i: db.upsert(n, {"id": 1 + (i % 100), "name": "u", "grp": "g", "score": i}),
        }

    def close(self):
        self.raw(f"DROP TABLE IF EXISTS {self.table}")
        self.db.close()


class Alchemy:
    def __init__(self, dialect, url, threads):
        import sqlalchemy as sa

        self.sa = sa
        self.dialect = dialect
        extra = {} if dialect == "sqlite" else {"pool_size": max(threads, 1)}
        self.engine = sa.create_engine(url, future=True, **extra)
        if dialect == "sqlite":
            # The same durability settings the framework's SQLite connections use.
            @sa.event.listens_for(self.engine, "connect")
            def pragmas(conn, _record):
                cur = conn.cursor()
                for pragma in ("journal_mode=WAL", "busy_timeout=5000", "synchronous=NORMAL"):
                    cur.execute("PRAGMA " + pragma)
                cur.close()
        self.table_name = "bs_" + uuid.uuid4().hex[:8]
        meta = sa.MetaData()
        self.t = sa.Table(self.table_name, meta, sa.Column("id", sa.BigInteger, primary_key=True, autoincrement=False),
                          sa.Column("name", sa.Text), sa.Column("grp", sa.Text), sa.Column("score", sa.BigInteger))
        meta.create_all(self.engine)

    def returning(self, conn, stmt, key):
        # SQLAlchemy 1.4 compiles RETURNING for PostgreSQL only.
        if self.dialect != "postgres":
            conn.execute(stmt)
            return conn.execute(self.sa.select(self.t).where(self.t.c.id == key)).mappings().first()
        return conn.execute(stmt.returning(*self.t.c)).mappings().first()

    def upsert_stmt(self, rows):
        if self.dialect == "postgres":
            from sqlalchemy.dialects.postgresql import insert
        elif self.dialect == "mysql":
            from sqlalchemy.dialects.mysql import insert
        else:
            from sqlalchemy.dialects.sqlite import insert
        stmt = insert(self.t).values(rows)
        if self.dialect == "mysql":
            return stmt.on_duplicate_key_update(name=stmt.inserted.name, grp=stmt.inserted.grp, score=stmt.inserted.score)
        ex = stmt.excluded
        return stmt.on_conflict_do_update(index_elements=["id"], set_={"name": ex.name, "grp": ex.grp, "score": ex.score})

    def ops(self, base):
        sa, t, e = self.sa, self.t, self.engine

        def create(th, i):
            key = base + th * 1_000_000 + i
            with e.begin() as c:
                dict(self.returning(c, t.insert().values(id=key, name="x", grp="g", score=i), key))

        def read(th, i):
            with e.connect() as c:
                c.execute(sa.select(t).where(t.c.id == 1 + (i % 100))).mappings().first()

        def update(th, i):
            key = 1 + ((th * 7 + i) % 100)
            with e.begin() as c:
                c.execute(t.update().where(t.c.id == key).values(score=i))
                dict(c.execute(sa.select(t).where(t.c.id == key)).mappings().first())

        def list100(th, i):
            with e.connect() as c:
                [dict(r) for r in c.execute(sa.select(t).order_by(t.c.id).limit(100)).mappings().all()]

        def count(th, i):
            with e.connect() as c:
                c.execute(sa.select(sa.func.count()).select_from(t)).scalar()

        def upsert(th, i):
            key = 1 + (i % 100)
            with e.begin() as c:
                c.execute(self.upsert_stmt([{"id": key, "name": "u", "grp": "g", "score": i}]))
                dict(c.execute(sa.select(t).where(t.c.id == key)).mappings().first())

        return {"create": create, "read": read, "update": update, "list100": list100, "count": count, "upsert": upsert}

    def close(self):
        self.t.drop(self.engine)
        self.engine.dispose()


def seed_facade(f, n):
    f.db.bulk_create(f.name, [{"id": i, "name": "s", "grp": f"g{i % 10}", "score": i} for i in range(1, n + 1)])


def seed_alchemy(a, n):
    with a.engine.begin() as c:
        c.execute(a.t.insert(), [{"id": i, "name": "s", "grp": f"g{i % 10}", "score": i} for i in range(1, n + 1)])


def line(label, ours, theirs, unit):
    ratio = ours[0] / theirs[0] if theirs[0] else float("inf")
    extra = ""
    if len(ours) == 3:
        extra = f"  p50 {ours[1]:.3f}/{theirs[1]:.3f} ms  p99 {ours[2]:.3f}/{theirs[2]:.3f} ms"
    print(f"{label:<44} {ours[0]:>12,.0f} vs {theirs[0]:>12,.0f} {unit}  x{ratio:5.2f}{extra}", flush=True)


def point_ops(dialect, ours_url, theirs_url, ops_per_thread):
    for threads in (1, 8):
        a = Alchemy(dialect, theirs_url, threads)
        seed_alchemy(a, 100)
        for kind, base in (("async", 10_000), ("sync", 100_000_000)):
            theirs_ops = a.ops(base)
            f = Facade(kind, ours_url)
            seed_facade(f, 100)
            ours_ops = f.ops(base)
            for op in ("create", "read", "update", "list100", "count", "upsert"):
                per = max(ops_per_thread // (10 if op == "list100" else 1), 10)
                ours = timed_threads(threads, per, ours_ops[op])
                theirs = timed_threads(threads, per, theirs_ops[op])
                line(f"{dialect} {kind:5} {op:<8} threads={threads}", ours, theirs, "ops/s")
            f.close()
        a.close()


BULK_ROUNDS = 5


def bulk_ops(dialect, ours_url, theirs_url):
    """Each bulk line is the median of BULK_ROUNDS rounds on fresh tables, the two sides
    taking turns, so that one slow moment of the machine does not decide a line."""
    rows = [{"id": i, "name": "b", "grp": f"g{i % 10}", "score": i} for i in range(1, 10_001)]
    for kind in ("async", "sync"):
        times = {"ours_create": [], "theirs_create": [], "ours_upsert": [], "theirs_upsert": []}
        for _ in range(BULK_ROUNDS):
            f = Facade(kind, ours_url)
            a = Alchemy(dialect, theirs_url, 1)
            start = time.perf_counter()
            f.db.bulk_create(f.name, rows)
            times["ours_create"].append(time.perf_counter() - start)
            start = time.perf_counter()
            seed_alchemy(a, 10_000)
            # bulk_create returns the rows written: read them back as the facade does.
            with a.engine.connect() as c:
                [dict(r) for r in c.execute(a.sa.select(a.t).where(a.t.c.id.between(1, 10_000))).mappings().all()]
            times["theirs_create"].append(time.perf_counter() - start)
            if kind == "async":
                start = time.perf_counter()
                f.db.bulk_upsert(f.name, rows)
                times["ours_upsert"].append(time.perf_counter() - start)
                start = time.perf_counter()
                with a.engine.begin() as c:
                    c.execute(a.upsert_stmt(rows))
                times["theirs_upsert"].append(time.perf_counter() - start)
            f.close()
            a.close()
        rate = lambda key: (len(rows) / statistics.median(times[key]),)  # noqa: E731
        line(f"{dialect} {kind:5} bulk_create 10000", rate("ours_create"), rate("theirs_create"), "rec/s")
        if kind == "async":
            line(f"{dialect} {kind:5} bulk_upsert 10000", rate("ours_upsert"), rate("theirs_upsert"), "rec/s")
    f = Facade("async", ours_url)
    a = Alchemy(dialect, theirs_url, 1)
    for start_id in range(0, 100_000, 10_000):
        chunk = [{"id": start_id + i, "name": "c", "grp": f"g{i % 10}", "score": i} for i in range(1, 10_001)]
        f.db.bulk_create(f.name, chunk)
        with a.engine.begin() as c:
            c.execute(a.t.insert(), chunk)
    for kind, db in (("async", f.db), ("sync", None)):
        if db is None:
            s = rv.ZevadevaRiduverSync(ours_url)
            s.register_model(model(f.table))
            db = s
        db.count_by(f.name, "grp")  # both sides run once untimed: a warm buffer pool
        with a.engine.connect() as c:
            c.execute(a.sa.select(a.t.c.grp, a.sa.func.count()).group_by(a.t.c.grp)).mappings().all()
        ours_t, theirs_t = [], []
        for _ in range(9):
            start = time.perf_counter()
            db.count_by(f.name, "grp")
            ours_t.append(time.perf_counter() - start)
            start = time.perf_counter()
            with a.engine.connect() as c:
                c.execute(a.sa.select(a.t.c.grp, a.sa.func.count()).group_by(a.t.c.grp)).mappings().all()
            theirs_t.append(time.perf_counter() - start)
        ours = (100_000 / statistics.median(ours_t),)
        theirs = (100_000 / statistics.median(theirs_t),)
        line(f"{dialect} {kind:5} count_by over 100000", ours, theirs, "rows/s")
        if kind == "sync":
            db.close()
    f.close()
    a.close()


def gathered_reads(dialect, ours_url, theirs_async_url):
    if theirs_async_url is None:
        return
    try:
        from sqlalchemy.ext.asyncio import create_async_engine
    except ImportError:
        return
    import sqlalchemy as sa

    f = Facade("async", ours_url)
    seed_facade(f, 100)

    async def ours_run():
        await asyncio.gather(*(f.db.read_async(f.name, 1 + i % 100) for i in range(1000)))

    start = time.perf_counter()
    asyncio.run(ours_run())
    ours = (1000 / (time.perf_counter() - start),)

    async def theirs_run():
        extra = {} if dialect == "sqlite" else {"pool_size": 10}
        engine = create_async_engine(theirs_async_url, **extra)
        t = sa.Table(f.table, sa.MetaData(), sa.Column("id", sa.BigInteger, primary_key=True), sa.Column("name", sa.Text),
                     sa.Column("grp", sa.Text), sa.Column("score", sa.BigInteger))

        async def one(i):
            async with engine.connect() as c:
                (await c.execute(sa.select(t).where(t.c.id == 1 + i % 100))).mappings().first()

        start = time.perf_counter()
        await asyncio.gather(*(one(i) for i in range(1000)))
        elapsed = time.perf_counter() - start
        await engine.dispose()
        return elapsed

    theirs = (1000 / asyncio.run(theirs_run()),)
    line(f"{dialect} async read_async gathered 1000", ours, theirs, "ops/s")
    f.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ops", type=int, default=500, help="operations per thread and case")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        for dialect, (ours_url, theirs_url, theirs_async) in urls(os.path.join(tmp, "bench.db")).items():
            point_ops(dialect, ours_url, theirs_url, args.ops)
            bulk_ops(dialect, ours_url, theirs_url)
            gathered_reads(dialect, ours_url, theirs_async)


if __name__ == "__main__":
    main()
