"""The lease value class, the lock exceptions, the common argument rules and the
in-memory lock."""

import inspect
import math
import re
import threading
import time

import pytest

import rudivir._rudivir as r
from rudivir._rudivir import (DistributedLockError, InMemoryDistributedLock, Lease, LeaseStale,
                              LockAcquireTimeout)

LOCK_NAMES = ["Lease", "InMemoryDistributedLock", "SqlxDistributedLock", "DistributedLockError",
              "LockAcquireTimeout", "LeaseStale"]


def stale_text(key, fence):
    return f"lease for key '{key}' is stale (fence {fence} no longer current)"


def test_registration_and_exception_hierarchy():
    start = r.__all__.index("Lease")
    assert r.__all__[start:start + 6] == LOCK_NAMES
    for name in LOCK_NAMES:
        assert getattr(r, name) is not None
    assert issubclass(DistributedLockError, RuntimeError)
    for sub in (LockAcquireTimeout, LeaseStale):
        assert issubclass(sub, DistributedLockError)
        assert sub.__bases__ == (DistributedLockError,)
    for exc in (DistributedLockError, LockAcquireTimeout, LeaseStale):
        assert exc.__module__ == "_rudivir"
        assert exc.__doc__
    assert InMemoryDistributedLock.__doc__.splitlines()[0].endswith(
        "In-memory distributed lock — single-process, no external infrastructure.")
    assert Lease.__doc__.startswith("A held distributed lock with its fencing token.")
    assert str(inspect.signature(InMemoryDistributedLock.acquire)) == "(self, key, ttl_secs, wait_secs)"


def test_lease_is_an_immutable_unhashable_value():
    lock = InMemoryDistributedLock()
    lease = lock.try_acquire("a", 30)
    with pytest.raises(TypeError):
        Lease()
    with pytest.raises(TypeError):
        Lease("a", 1, "h")
    with pytest.raises(TypeError):
        hash(lease)
    with pytest.raises(AttributeError):
        lease.fence = 5
    assert (lease.key, lease.fence) == ("a", 1)
    assert len(lease.holder) == 36 and lease.holder == lease.holder.lower()
    assert lease.holder[14] == "4"  # version 4

    extended = lock.extend(lease, 30)
    assert extended is not lease and extended == lease and not (extended != lease)
    lock.release(lease)
    again = lock.try_acquire("a", 30)
    assert again != lease and again.fence == 2
    assert (lease == "a") is False and (lease != "a") is True
    assert (lease == 1) is False
    with pytest.raises(TypeError):
        lease < again  # noqa: B015


def test_lease_repr_quotes_key_and_holder():
    lock = InMemoryDistributedLock()
    lease = lock.try_acquire('job "7"\nnext\'s', 30)
    expected = f'Lease(key="job \\"7\\"\\nnext\'s", fence=1, holder="{lease.holder}")'
    assert repr(lease) == expected
    assert str(lease) == expected


def test_fences_follow_successful_acquisitions_across_keys():
    lock = InMemoryDistributedLock()
    assert lock.ensure_schema() is None
    assert lock.try_acquire("a", 30).fence == 1
    assert lock.try_acquire("b", 30.0).fence == 2
    assert lock.try_acquire("a", 30) is None  # held, whoever asks
    assert lock.try_acquire("c", True).fence == 3  # a refusal used no fence; bool is a number

    other = InMemoryDistributedLock()
    theirs = other.try_acquire("a", 30)
    assert theirs.fence == 1  # independent objects
    with pytest.raises(LeaseStale, match="^" + re.escape(stale_text("a", 1)) + "$"):
        lock.release(theirs)


def test_take_over_after_expiry_makes_the_old_lease_stale():
    lock = InMemoryDistributedLock()
    old = lock.try_acquire("k", 0.05)
    time.sleep(0.08)
    new = lock.try_acquire("k", 30)
    assert new.fence > old.fence and new.holder != old.holder
    for call in (lambda: lock.extend(old, 30), lambda: lock.release(old)):
        with pytest.raises(LeaseStale) as info:
            call()
        assert str(info.value) == stale_text("k", old.fence)
    assert lock.extend(new, 30) == new
    lock.release(new)
    with pytest.raises(LeaseStale, match=re.escape(stale_text("k", new.fence))):
        lock.release(new)


def test_expired_lease_nobody_took_over_can_be_extended_and_released():
    lock = InMemoryDistributedLock()
    zero = lock.try_acquire("z", 0)
    assert lock.try_acquire("z", 30).fence == zero.fence + 1  # a zero ttl is expired at once

    lease = lock.try_acquire("k", 0.01)
    time.sleep(0.03)
    assert lock.extend(lease, 30) == lease
    assert lock.try_acquire("k", 30) is None  # live again
    lock.release(lease)
    assert lock.try_acquire("k", 30) is not None


@pytest.mark.parametrize("wait, shown", [(0, "0ns"), (0.25, "250ms"), (1.5, "1.5s")])
def test_acquire_times_out_with_the_requested_wait(wait, shown):
    lock = InMemoryDistributedLock()
    lock.try_acquire("k", 30)
    started = time.monotonic()
    with pytest.raises(LockAcquireTimeout) as info:
        lock.acquire("k", 30, wait)
    elapsed = time.monotonic() - started
    assert str(info.value) == f"lock acquire timed out for key 'k' after {shown}"
    assert wait <= elapsed < wait + 0.5


def test_acquire_returns_once_the_holder_releases():
    lock = InMemoryDistributedLock()
    first = lock.acquire("k", 30, 0)
    timer = threading.Timer(0.1, lock.release, args=(first,))
    timer.start()
    started = time.monotonic()
    second = lock.acquire("k", 30, 60)
    timer.join()
    assert second.fence == 2
    assert time.monotonic() - started < 30  # at the release, not at the wait's end


def test_concurrent_threads_get_one_lease_per_key():
    lock = InMemoryDistributedLock()
    granted = []
    guard = threading.Lock()

    def worker():
        for k in range(40):
            got = lock.try_acquire(f"key-{k}", 30)
            if got is not None:
                with guard:
                    granted.append(got)

    threads = [threading.Thread(target=worker) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(l.key for l in granted) == sorted(f"key-{k}" for k in range(40))
    assert sorted(l.fence for l in granted) == list(range(1, 41))


NAN = math.nan


@pytest.mark.parametrize("call, exc, note, message", [
    (lambda l: l.try_acquire("k", -1), ValueError, None,
     "ttl_secs must be a finite, non-negative duration value representable as a Duration (got -1)"),
    (lambda l: l.try_acquire("k", NAN), ValueError, None,
     "ttl_secs must be a finite, non-negative duration value representable as a Duration (got NaN)"),
    (lambda l: l.try_acquire("k", math.inf), ValueError, None,
     "ttl_secs must be a finite, non-negative duration value representable as a Duration (got inf)"),
    (lambda l: l.try_acquire("k", 2.0 ** 64), ValueError, None, None),
    (lambda l: l.acquire("k", 1, -0.5), ValueError, None,
     "wait_secs must be a finite, non-negative duration value representable as a Duration (got -0.5)"),
    (lambda l: l.try_acquire("k", "10"), TypeError, "ttl_secs", None),
    (lambda l: l.try_acquire(b"k", 10), TypeError, "key", None),
    (lambda l: l.acquire("k", -1, "x"), TypeError, "wait_secs", None),  # type checks first
    (lambda l: l.extend("lease", 1), TypeError, "lease", "'str' object is not an instance of 'Lease'"),
    (lambda l: l.release(None), TypeError, "lease", None),
    (lambda l: l.try_acquire("k"), TypeError, None, None),
    (lambda l: l.release(lease=None, extra=1), TypeError, None, None),
])
def test_argument_errors(call, exc, note, message):
    lock = InMemoryDistributedLock()
    with pytest.raises(exc) as info:
        call(lock)
    if note is not None:
        assert f"while processing '{note}'" in getattr(info.value, "__notes__", [])
    if message is not None:
        assert str(info.value) == message
    assert lock.try_acquire("k", 30).fence == 1  # nothing reached the lock


def test_keyword_arguments_and_constructor_arity():
    lock = InMemoryDistributedLock()
    lease = lock.acquire(key="k", ttl_secs=30, wait_secs=0)
    assert lock.extend(lease=lease, ttl_secs=1) == lease
    assert lock.release(lease=lease) is None
    with pytest.raises(TypeError):
        InMemoryDistributedLock(1)


def test_durations_past_the_monotonic_clock_are_refused():
    lock = InMemoryDistributedLock()
    with pytest.raises(DistributedLockError) as info:
        lock.try_acquire("k", 1e19)
    assert type(info.value) is DistributedLockError
    held = lock.try_acquire("k", 30)
    with pytest.raises(DistributedLockError):
        lock.acquire("k", 30, 1e19)
    with pytest.raises(DistributedLockError):
        lock.extend(held, 1e19)
    assert lock.extend(held, 30) == held  # the refusals changed nothing

