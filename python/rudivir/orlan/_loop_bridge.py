"""Running a handler's coroutine from a thread that is not the event loop's.

Async handlers are awaited where their request came from: on the ASGI server's serving loop
when the request has one, so the coroutine sees that loop's context (connection pools,
locks created on it); otherwise on a private loop of the calling thread.
"""

import asyncio
import threading

__all__ = ["run_coroutine"]

_local = threading.local()


def _thread_loop():
    # One loop per worker thread, kept between calls: creating a loop costs more than most
    # handlers, and objects a handler caches stay bound to the loop they were made on.
    loop = getattr(_local, "loop", None)
    if loop is None or loop.is_closed():
        loop = asyncio.new_event_loop()
        _local.loop = loop
    return loop


def run_coroutine(coroutine, loop=None):
    """Runs `coroutine` to completion and returns its result (or raises its exception).

    With `loop` (a running event loop of another thread) the coroutine is scheduled on it and
    this thread waits; without one it runs on this thread's own loop. Called from the loop's
    own thread it would deadlock, so that is refused.
    """
    if not asyncio.iscoroutine(coroutine):
        raise TypeError(f"run_coroutine expects a coroutine, got {type(coroutine).__name__}")
    if loop is not None and loop.is_running():
        try:
            current = asyncio.get_running_loop()
        except RuntimeError:
            current = None
        if current is loop:
            coroutine.close()
            raise RuntimeError("run_coroutine called on the serving loop's own thread; await the coroutine instead")
        return asyncio.run_coroutine_threadsafe(coroutine, loop).result()
    own = _thread_loop()
    if own.is_running():
        coroutine.close()
        raise RuntimeError("run_coroutine called from inside a running event loop; await the coroutine instead")
    return own.run_until_complete(coroutine)
