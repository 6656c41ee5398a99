"""Two processes confirming into one empty space with vectors of two lengths, on each
database: both find the space empty before the ledger step and land their rows; the
transaction that writes the vectors holds the space on the database and reads its length
again, so one confirm lands its vectors and the other is refused, and the space stays
rankable. Both passes share one anchor: on MariaDB their landings may deadlock on it, and
the one the server rolls back runs again."""

import os
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

from distill_helpers import REFUNDS, deterministic
from rudivir import _rudivir as rv

# One confirm in a process of its own: distils d<i>.md, says "ready", waits for a line on
# standard input, confirms with vectors of the given width and prints the outcome.
CHILD = textwrap.dedent("""
    import sys
    from distill_helpers import REFUNDS, deterministic, vectors
    url, i, width = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    d = deterministic(url, responses=[REFUNDS])
    d.distill([{"source_id": f"d{i}.md", "locator": f"d{i}.md", "content": "Hello world"}])
    ingest = d.staged_ingest_ids()[-1]
    vector = [1.0] + [0.0] * (width - 1)
    print("ready", flush=True)
    sys.stdin.readline()
    try:
        d.confirm_with_embeddings(ingest, "alice", vectors(vector, vector, cluster=f"d{i}.md::cluster::0",
                                                           chunk_id=f"d{i}.md::distilled::0::0"))
        print("landed", flush=True)
    except ValueError as e:
        print(e, flush=True)
""")


class Holder:
    """Holds writes to the vectors' table (on SQLite every write) while both confirms reach
    it, having read the space as empty; `blocked()` counts the confirms waiting."""

    def __init__(self, dialect, url):
        self.dialect = dialect
        if dialect == "sqlite":
            self.conn = sqlite3.connect(url.removeprefix("sqlite:"), isolation_level=None)
            self.conn.execute("BEGIN IMMEDIATE")
            return
        self.vz = rv.Vuzuvozu(url)
        self.watch = rv.Vuzuvozu(url)
        self.tx = self.vz.transaction()
        if dialect == "postgres":
            self.pid = self.tx.execute_raw("SELECT pg_backend_pid() AS pid")[0]["pid"]
            self.tx.execute_raw("LOCK TABLE rag_embeddings IN EXCLUSIVE MODE")
        else:
            # The next-key lock on the empty table's end stops every insert, not reads.
            self.tx.execute_raw("SELECT id FROM rag_embeddings FOR UPDATE")

    def blocked(self):
        if self.dialect == "postgres":
            return self.watch.execute_raw(
                "WITH RECURSIVE behind(pid) AS (SELECT pid FROM pg_stat_activity WHERE ? = ANY(pg_blocking_pids(pid)) "
                "UNION SELECT a.pid FROM pg_stat_activity a JOIN behind b ON b.pid = ANY(pg_blocking_pids(a.pid))) "
                "SELECT count(*) AS n FROM behind", [self.pid])[0]["n"]
        # Inserting a vector (which cannot end while the holder holds), or waiting for the
        # space's named lock.
        return self.watch.execute_raw(
            "SELECT count(*) AS n FROM information_schema.PROCESSLIST WHERE DB = DATABASE() "
            "AND (INFO LIKE 'INSERT INTO `rag_embeddings`%' OR STATE = 'User lock')")[0]["n"]

    def wait_for(self, n):
        if self.dialect == "sqlite":
            # Writers wait at their start, unseen; well inside the busy timeout.
            time.sleep(1.5)
            return None
        deadline = time.monotonic() + 30
        while self.blocked() < n:
            if time.monotonic() > deadline:
                return f"{self.blocked()} of {n} confirms waiting"
            time.sleep(0.02)
        return None

    def release(self):
        if self.dialect == "sqlite":
            self.conn.rollback()
            self.conn.close()
            return
        self.tx.rollback()
        self.vz.close()
        self.watch.close()


@pytest.mark.parametrize("dialect", ["sqlite", "postgres", "mysql"])
def test_two_processes_confirming_into_an_empty_space_land_one_length(dialect, request):
    url = request.getfixturevalue(f"{dialect}_url")
    # The tables exist before the confirms start; this distiller reads the space after.
    reader = deterministic(url, responses=[REFUNDS])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(__file__)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    widths = [2, 3]
    children = [subprocess.Popen([sys.executable, "-c", CHILD, url, str(i), str(widths[i])], env=env,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for i in range(2)]
    try:
        for child in children:
            assert child.stdout.readline().strip() == "ready", child.stderr.read()
        holder = Holder(dialect, url)
        try:
            for child in children:
                child.stdin.write("go\n")
                child.stdin.flush()
            stuck = holder.wait_for(2)
        finally:
            holder.release()
        outputs = [child.communicate(timeout=60) for child in children]
        outcomes = [out.strip() for out, _ in outputs]
        assert not stuck, (stuck, outputs)
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    assert sorted(o == "landed" for o in outcomes) == [False, True], outcomes
    winner = outcomes.index("landed")
    refused = outcomes[1 - winner]
    assert refused.startswith(f"confirm_with_embeddings failed: invalid embedding: description 'd{1 - winner}.md"
                              "::cluster::0' has "), refused
    assert refused.endswith(f"expected {widths[winner]} (the length of the vectors already in space 'distill-v1')"), \
        refused
    with rv.with_caller_clearance(rv.DataClassification.gdpr()):
        ranked = reader.retrieve_ranked([1.0] + [0.0] * (widths[winner] - 1), 5)["ranked"]
    assert [hit["chunk_id"] for hit in ranked] == [f"d{winner}.md::distilled::0::0"]
