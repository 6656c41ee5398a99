"""rudivir.orlan._loop_bridge.run_coroutine: on the serving loop of another thread, on the
calling thread's own loop, and its refusals."""

import asyncio
import threading

import pytest

from rudivir.orlan._loop_bridge import run_coroutine


async def where(value):
    await asyncio.sleep(0)
    return value, threading.get_ident(), asyncio.get_running_loop()


def test_runs_on_the_given_loop_or_the_threads_own():
    loop = asyncio.new_event_loop()
    runner = threading.Thread(target=loop.run_forever)
    runner.start()
    try:
        value, ident, used = run_coroutine(where(1), loop)
        assert (value, ident, used) == (1, runner.ident, loop)
    finally:
        loop.call_soon_threadsafe(loop.stop)
        runner.join(10)
        loop.close()
    first = run_coroutine(where(2))
    second = run_coroutine(where(3))
    assert first[0] == 2 and first[1] == threading.get_ident()
    assert second[2] is first[2]  # the thread keeps its loop between calls
    # A loop that is not running (closed here) is not used.
    assert run_coroutine(where(4), loop)[0] == 4


def test_exceptions_and_refusals():
    async def boom():
        raise ValueError("inside")

    with pytest.raises(ValueError, match="inside"):
        run_coroutine(boom())
    with pytest.raises(TypeError, match="expects a coroutine"):
        run_coroutine(lambda: None)

    async def nested():
        inner = where(5)
        with pytest.raises(RuntimeError, match="await the coroutine instead"):
            run_coroutine(inner, asyncio.get_running_loop())
        assert inner.cr_frame is None  # closed, never run
        return True

    assert asyncio.run(nested())
