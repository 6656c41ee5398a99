"""What the database benchmarks that race SQLAlchemy Core share: reading the engine's
Google Benchmark results, an SQLAlchemy engine set up as the engine's own sessions are,
the timing of the common passes, and running the peer on SQLite and, when configured,
PostgreSQL."""

import contextlib
import json
import os
import subprocess
import tempfile
import time


def benchmark_times(binary, env=None):
    """{(name without its "BM_" prefix, first argument): real time} of each benchmark that ran."""
    out = subprocess.run([binary, "--benchmark_format=json"], check=True, capture_output=True, text=True,
                         env=env).stdout
    results = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("error_occurred"):
            continue
        parts = b["name"].split("/")
        results[(parts[0][3:], int(parts[1]))] = b["real_time"]
    return results


def times_by_database(binary):
    """{(name, database): real time} of each benchmark, its first argument read as the database."""
    return {(name, database_label(arg)): ms for (name, arg), ms in benchmark_times(binary).items()}


def autocommit_engine(url, label):
    """Every statement in autocommit; on SQLite the engine's session settings, so both sides
    pay the same for a commit."""
    import sqlalchemy as sa

    engine = sa.create_engine(url, isolation_level="AUTOCOMMIT", future=True)
    if label == "sqlite":
        use_engine_sqlite_pragmas(engine)
    return engine


def use_engine_sqlite_pragmas(engine):
    """The SQLite session settings the engine's own connections get, on every connection."""
    import sqlalchemy as sa

    @sa.event.listens_for(engine, "connect")
    def _pragmas(dbapi_conn, _record):
        cur = dbapi_conn.cursor()
        for pragma in ("journal_mode=WAL", "busy_timeout=5000", "synchronous=NORMAL", "foreign_keys=ON"):
            cur.execute("PRAGMA " + pragma)
        cur.close()


def record_table(meta, name, id_column):
    """The benchmark rows: the given id column, then name, age and score."""
    import sqlalchemy as sa

    return sa.Table(
        name, meta,
        id_column,
        sa.Column("name", sa.Text, nullable=False),
        sa.Column("age", sa.BigInteger, nullable=False),
        sa.Column("score", sa.Float, nullable=False),
    )


@contextlib.contextmanager
def fresh_record_table(url, label, name, id_column):
    """(engine, table) on a benchmark table made anew, dropped and the engine disposed after."""
    import sqlalchemy as sa

    engine = autocommit_engine(url, label)
    meta = sa.MetaData()
    table = record_table(meta, name, id_column)
    meta.drop_all(engine)
    meta.create_all(engine)
    try:
        yield engine, table
    finally:
        meta.drop_all(engine)
        engine.dispose()


def mean_pass_ms(passes, one_pass):
    """Milliseconds of one_pass(), averaged over `passes`."""
    start = time.perf_counter()
    for _ in range(passes):
        one_pass()
    return 1000 * (time.perf_counter() - start) / passes


def mean_refill_ms(conn, table, passes, fill):
    """Milliseconds of `fill` into the emptied table, averaged over `passes`."""
    times = []
    for _ in range(passes):
        conn.execute(table.delete())
        start = time.perf_counter()
        fill()
        times.append(time.perf_counter() - start)
    return 1000 * sum(times) / len(times)


def list_pass_ms(conn, table, passes, rows):
    """Milliseconds of one read of all `rows` rows in key order, averaged over `passes`."""
    import sqlalchemy as sa

    def read_all():
        got = conn.execute(sa.select(table).order_by(table.c.id).limit(rows).offset(0)).fetchall()
        assert len(got) == rows

    return mean_pass_ms(passes, read_all)


def framework_and_peer_urls(sqlite_path, mysql=True):
    """{database: (the framework's URL, SQLAlchemy's)} on the SQLite file and, when
    RUDIVIR_TEST_POSTGRES_URL or (with `mysql`) RUDIVIR_TEST_MYSQL_URL is set, on those servers."""
    out = {"sqlite": (f"sqlite:{sqlite_path}", f"sqlite:///{sqlite_path}")}
    pg = os.environ.get("RUDIVIR_TEST_POSTGRES_URL")
    if pg:
        out["postgres"] = (pg + "?sslmode=disable", pg.replace("postgres://", "postgresql+psycopg2://", 1))
    my = os.environ.get("RUDIVIR_TEST_MYSQL_URL")
    if mysql and my:
        out["mysql"] = (my + "?ssl-mode=DISABLED", my.replace("mysql://", "mysql+pymysql://", 1))
    return out


def run_on_each_database(run):
    """The merged results of run(url, label) on a fresh SQLite file and, when
    RUDIVIR_TEST_POSTGRES_URL is set, on PostgreSQL."""
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        results.update(run(f"sqlite:///{tmp}/sa.db", "sqlite"))
    pg = os.environ.get("RUDIVIR_TEST_POSTGRES_URL")
    if pg:
        results.update(run(pg.replace("postgres://", "postgresql+psycopg2://", 1), "postgres"))
    return results


def compared(ours, peer):
    """(key, ours, peer's, peer's / ours) for each key both have, in key order."""
    return [(key, ms, peer[key], peer[key] / ms) for key, ms in sorted(ours.items()) if key in peer]


def print_rows_all_ahead(rows, line):
    """Prints line(*row) for each (..., ratio) row; whether every ratio is above 1."""
    ahead = True
    for row in rows:
        ahead = ahead and row[-1] > 1
        print(line(*row))
    return ahead


def database_label(arg):
    """The database a benchmark's first argument selects: 0 SQLite, else PostgreSQL."""
    return "sqlite" if arg == 0 else "postgres"
