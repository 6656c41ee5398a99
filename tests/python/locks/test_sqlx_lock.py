"""The PostgreSQL lock class against the test server: construction and its
failures, exclusive grants across processes, take-over by the database clock and
stale leases."""

import os
import re
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

from rudivir._rudivir import DistributedLockError, LeaseStale, LockAcquireTimeout, SqlxDistributedLock

UNSUPPORTED = ("distributed-lock backend unsupported: "
               "SqlxDistributedLock supports PostgreSQL only in v1")


def test_unreachable_server_error_never_shows_the_password():
    with pytest.raises(RuntimeError) as info:
        SqlxDistributedLock("postgres://locker:s3cr3t-pw@127.0.0.1:1/db?connect_timeout=2")
    assert "s3cr3t-pw" not in str(info.value)
    assert not isinstance(info.value, DistributedLockError)
    with pytest.raises(TypeError) as info:
        SqlxDistributedLock(database_url=5)
    assert "while processing 'database_url'" in info.value.__notes__


def test_other_back_ends_are_refused_after_connecting(tmp_path):
    path = tmp_path / "locks.db"
    with pytest.raises(DistributedLockError) as info:
        SqlxDistributedLock(f"sqlite://{path}")
    assert type(info.value) is DistributedLockError
    assert str(info.value) == UNSUPPORTED
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT COUNT(*) FROM sqlite_master").fetchone()[0] == 0

    mysql = os.environ.get("RUDIVIR_TEST_MYSQL_URL")
    if mysql:
        with pytest.raises(DistributedLockError, match="^" + re.escape(UNSUPPORTED) + "$"):
            SqlxDistributedLock(mysql)


def test_one_live_lease_per_key_and_growing_fences(postgres_url):
    lock = SqlxDistributedLock(postgres_url)
    assert lock.ensure_schema() is None  # again, on a prepared database
    other = SqlxDistributedLock(database_url=postgres_url)
    first = lock.try_acquire("k", 60)
    assert first.key == "k" and len(first.holder) == 36
    assert lock.try_acquire("k", 60) is None
    assert other.try_acquire("k", 60) is None
    with pytest.raises(LockAcquireTimeout, match="^lock acquire timed out for key 'k' after 0ns$"):
        other.acquire("k", 60, 0)
    second = other.acquire("j", 60, 0)
    assert second.fence > first.fence + 1  # every attempt draws from the sequence


def test_take_over_after_expiry_by_the_database_clock(postgres_url):
    lock = SqlxDistributedLock(postgres_url)
    other = SqlxDistributedLock(postgres_url)
    old = lock.try_acquire("k", 0.0004)  # sent as 0 ms: expired at once
    time.sleep(0.01)
    new = other.try_acquire("k", 60)
    assert new is not None and new.fence > old.fence and new.holder != old.holder
    for call in (lambda: lock.extend(old, 60), lambda: lock.release(old)):
        with pytest.raises(LeaseStale) as info:
            call()
        assert str(info.value) == f"lease for key 'k' is stale (fence {old.fence} no longer current)"

    assert lock.extend(new, 60) == new  # any object may present the lease
    assert other.release(new) is None
    with pytest.raises(LeaseStale):
        other.release(new)
    assert lock.try_acquire("k", 60) is not None


def test_expired_lease_is_extended_from_now(postgres_url):
    lock = SqlxDistributedLock(postgres_url)
    lease = lock.try_acquire("k", 0)
    time.sleep(0.01)
    assert lock.extend(lease, 60) == lease
    assert SqlxDistributedLock(postgres_url).try_acquire("k", 60) is None


def test_ttl_too_large_for_the_database_is_a_lock_error(postgres_url):
    lock = SqlxDistributedLock(postgres_url)
    with pytest.raises(DistributedLockError) as info:
        lock.try_acquire("k", 1e17)
    assert type(info.value) is DistributedLockError
    assert lock.try_acquire("k", 60) is not None


RACER = textwrap.dedent("""
    import sys, time
    sys.path[:0] = {path!r}
    from rudivir._rudivir import SqlxDistributedLock
    lock = SqlxDistributedLock({url!r})
    time.sleep(max(0.0, {start!r} - time.time()))
    lease = lock.try_acquire("race", 60)
    print("none" if lease is None else lease.fence)
""")


def test_racing_processes_never_both_get_the_key(postgres_url):
    SqlxDistributedLock(postgres_url)  # schema in place before the race
    start = time.time() + 2.0
    script = RACER.format(path=sys.path, url=postgres_url, start=start)
    procs = [subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
             for _ in range(4)]
    outputs = [p.communicate(timeout=60)[0].strip() for p in procs]
    assert all(p.returncode == 0 for p in procs), outputs
    assert sorted(o == "none" for o in outputs) == [False, True, True, True], outputs
