"""Raw SQL and row streams of the Python database framework against SQLAlchemy Core 1.4.

Cases, each on the same SQLite file, PostgreSQL database and MariaDB database in one run:
- key: execute_raw of one row by primary key (SQLAlchemy: text() with .mappings().all());
- rows1000: execute_raw of 1,000 rows;
- stream: a stream over 1,000,000 rows in batches of 1,000 (SQLAlchemy: yield_per(1000),
  a server-side cursor on PostgreSQL and MariaDB); on SQLite and MariaDB `stream` pages by
  OFFSET, whose cost grows with the square of the rows;
- keyset: the same read through stream_keyset on the primary key (linear everywhere).
The first two run with 1 and 8 Python threads. Each case runs in a fresh process so its
peak RSS is its own. Prints rows/s and peak RSS per line and the ratio (above 1: ahead).

The `mode` column names how each stream line pages: `cursor` (PostgreSQL's server-side
cursor, what both stream and stream_keyset use there), `keyset` (after the last key seen)
or `offset` (LIMIT/OFFSET, what `stream` does on SQLite and MariaDB). The linear lines,
cursor and keyset, are the ones that race yield_per; the offset lines are shown for
information, marked `info`, and left out of the verdict.

    eval "$(scripts/services start)"
    PYTHONPATH=build/python /usr/bin/python3 bench/vuzuvozu_raw_bench.py [--stream-rows N]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

from sqlalchemy_peer import framework_and_peer_urls

TABLE = "bench_vz_rows"


def fill(dialect, url, rows):
    """The table of `rows` rows (id, name, score), made once per run."""
    from rudivir import _rudivir as rv

    # One connection, so the session setting below holds for the insert.
    vz = rv.Vuzuvozu(url, config=rv.VuzuvozuConfig(url, pool_size=1, enable_pool_monitor=False))
    vz.execute_raw(f"DROP TABLE IF EXISTS {TABLE}")
    vz.execute_raw(f"CREATE TABLE {TABLE} (id BIGINT PRIMARY KEY, name VARCHAR(40), score DOUBLE PRECISION)")
    if dialect == "postgres":
        vz.execute_raw(f"INSERT INTO {TABLE} SELECT g, 'name' || g, g * 0.5 FROM generate_series(1, ?::int8) g", [rows])
    else:
        cat = "CONCAT('name', x)" if dialect == "mysql" else "'name' || x"
        # MariaDB stops a recursive query after 1,000 rounds unless the statement says otherwise.
        head = "SET STATEMENT max_recursive_iterations = 100000000 FOR " if dialect == "mysql" else ""
        vz.execute_raw(
            f"{head}INSERT INTO {TABLE} (id, name, score) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
            f"FROM c WHERE x < ?) SELECT x, {cat}, x * 0.5 FROM c",
            [rows],
        )
    vz.close()


def stream_mode(dialect, case):
    """How a line's stream pages: '-' for the execute_raw lines."""
    if case not in ("stream", "keyset"):
        return "-"
    if dialect == "postgres":
        return "cursor"
    return "keyset" if case == "keyset" else "offset"


def run_threads(threads, per_thread, make_worker):
    workers = [make_worker() for _ in range(threads)]
    start = time.perf_counter()
    ts = [threading.Thread(target=w, args=(per_thread,)) for w in workers]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return time.perf_counter() - start


def case_vuzuvozu(case, url, threads, iterations, stream_rows):
    from rudivir import _rudivir as rv

    vz = rv.Vuzuvozu(url, config=rv.VuzuvozuConfig(url, pool_size=max(threads, 1), enable_pool_monitor=False))
    if case in ("stream", "keyset"):
        start = time.perf_counter()
        n = 0
        sql = f"SELECT id, name, score FROM {TABLE} ORDER BY id"
        opened = vz.stream(sql, batch_size=1000) if case == "stream" else vz.stream_keyset(
            sql, key_column="id", batch_size=1000)
        with opened as s:
            for _ in s:
                n += 1
        assert n == stream_rows, n
        return n, time.perf_counter() - start
    sql = f"SELECT id, name, score FROM {TABLE} WHERE id = ?" if case == "key" else (
        f"SELECT id, name, score FROM {TABLE} WHERE id <= ?")
    per_row = 1 if case == "key" else 1000

    def worker():
        def run(count):
            for i in range(count):
                vz.execute_raw(sql, [1 + (i * 7919) % 1000 if case == "key" else 1000])
        return run

    vz.execute_raw(sql, [1])
    elapsed = run_threads(threads, iterations // threads, worker)
    return (iterations // threads) * threads * per_row, elapsed


def case_sqlalchemy(case, url, threads, iterations, stream_rows):
    import sqlalchemy as sa

    # A kept pool on every dialect (SQLAlchemy opens SQLite files without one by default).
    engine = sa.create_engine(url, poolclass=sa.pool.QueuePool, pool_size=max(threads, 1), future=True)
    if case in ("stream", "keyset"):
        start = time.perf_counter()
        n = 0
        with engine.connect() as conn:
            result = conn.execution_options(yield_per=1000).execute(
                sa.text(f"SELECT id, name, score FROM {TABLE} ORDER BY id"))
            for _ in result.mappings():
                n += 1
        assert n == stream_rows, n
        return n, time.perf_counter() - start
    sql = sa.text(f"SELECT id, name, score FROM {TABLE} WHERE id = :k" if case == "key" else
                  f"SELECT id, name, score FROM {TABLE} WHERE id <= :k")
    per_row = 1 if case == "key" else 1000

    def worker():
        def run(count):
            with engine.connect() as conn:
                for i in range(count):
                    conn.execute(sql, {"k": 1 + (i * 7919) % 1000 if case == "key" else 1000}).mappings().all()
        return run

    elapsed = run_threads(threads, iterations // threads, worker)
    return (iterations // threads) * threads * per_row, elapsed


def child(args):
    run = case_vuzuvozu if args.lib == "vuzuvozu" else case_sqlalchemy
    rows, elapsed = run(args.case, args.url, args.threads, args.iterations, args.stream_rows)
    print(json.dumps({"rows_per_s": rows / elapsed, "peak_rss_mib": peak_rss_kib() / 1024}))


def peak_rss_kib():
    # VmHWM starts anew at exec; ru_maxrss would carry the parent's peak over.
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--stream-rows", type=int, default=1_000_000)
    parser.add_argument("--child", action="store_true")
    parser.add_argument("--lib")
    parser.add_argument("--case")
    parser.add_argument("--url")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--iterations", type=int, default=0)
    args = parser.parse_args()
    if args.child:
        child(args)
        return
    with tempfile.TemporaryDirectory() as tmp:
        targets = framework_and_peer_urls(os.path.join(tmp, "bench.db"))
        plan = [("key", 1, 4000), ("key", 8, 8000), ("rows1000", 1, 60), ("rows1000", 8, 160), ("stream", 1, 0),
                ("keyset", 1, 0)]
        print(f"{'dialect':9} {'case':9} {'mode':7} {'thr':>3} {'vuzuvozu rows/s':>16} {'sqlalchemy rows/s':>18} "
              f"{'ratio':>6} {'vz MiB':>7} {'sa MiB':>7}")
        behind = []
        for dialect, (vz_url, sa_url) in targets.items():
            fill(dialect, vz_url, args.stream_rows)
            for case, threads, iterations in plan:
                out = {}
                for lib, url in (("vuzuvozu", vz_url), ("sqlalchemy", sa_url)):
                    cmd = [sys.executable, __file__, "--child", "--lib", lib, "--case", case, "--url", url,
                           "--threads", str(threads), "--iterations", str(iterations),
                           "--stream-rows", str(args.stream_rows)]
                    result = subprocess.run(cmd, capture_output=True, text=True)
                    if result.returncode != 0:
                        print(result.stderr, file=sys.stderr)
                        out[lib] = {"rows_per_s": float("nan"), "peak_rss_mib": float("nan")}
                    else:
                        out[lib] = json.loads(result.stdout.strip().splitlines()[-1])
                vz, sa = out["vuzuvozu"], out["sqlalchemy"]
                mode = stream_mode(dialect, case)
                ratio = vz['rows_per_s'] / sa['rows_per_s']
                info = mode == "offset"
                if not info and not ratio > 1:
                    behind.append(f"{dialect} {case} {threads}")
                print(f"{dialect:9} {case:9} {mode:7} {threads:>3} {vz['rows_per_s']:>16,.0f} "
                      f"{sa['rows_per_s']:>18,.0f} {ratio:>6.2f} {vz['peak_rss_mib']:>7.1f} "
                      f"{sa['peak_rss_mib']:>7.1f}{'  info' if info else ''}", flush=True)
            if dialect != "sqlite":
                from rudivir import _rudivir as rv

                rv.Vuzuvozu(vz_url).execute_raw(f"DROP TABLE IF EXISTS {TABLE}")
        print("ahead on every raced line" if not behind else "behind on: " + ", ".join(behind))


if __name__ == "__main__":
    main()
