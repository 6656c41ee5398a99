"""Timing shared by the Python benchmarks."""

import threading
import time
import timeit


def best_of(repeat, fn):
    """The fastest of `repeat` runs of `fn`, in seconds."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def rate(fn, seconds=0.2):
    """Calls of `fn` per second: the best of three timings of a batch that runs at least
    `seconds`."""
    number, elapsed = 1, 0.0
    while elapsed < seconds:
        number *= 2
        elapsed = timeit.timeit(fn, number=number)
    best = min(timeit.repeat(fn, number=number, repeat=3))
    return number / best


def on_threads(threads, calls, fn):
    """Seconds for `threads` threads to make `calls` calls each."""
    barrier = threading.Barrier(threads + 1)

    def worker():
        barrier.wait()
        for _ in range(calls):
            fn()

    pool = [threading.Thread(target=worker) for _ in range(threads)]
    for t in pool:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in pool:
        t.join()
    return time.perf_counter() - start


def batched_micros(fn, batch_seconds=0.05):
    """Microseconds per call of `fn`: one call sizes a batch of about `batch_seconds`,
    and the best of a few batches counts (slow calls are timed once or twice)."""
    start = time.perf_counter()
    fn()
    first = time.perf_counter() - start
    calls = max(1, min(1000, int(batch_seconds / max(first, 1e-9))))
    repeats = 5 if first < 0.2 else (2 if first < 2.0 else 1)
    out = first
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        out = min(out, (time.perf_counter() - start) / calls)
    return out * 1e6
