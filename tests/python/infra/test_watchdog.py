import gc
import logging
import time

import pytest

from rudivir import _rudivir as r


def test_defaults_and_repr():
    w = r.EventLoopWatchdog()
    assert (w.check_interval_ms, w.warn_threshold_ms, w.error_threshold_ms, w.startup_grace_ms) == (100, 500, 2000, 30000)
    assert repr(w) == str(w) == "EventLoopWatchdog(check=100ms, warn=500ms, error=2000ms, grace=30000ms)"
    assert repr(r.EventLoopWatchdog(1, warn_threshold_ms=9, error_threshold_ms=3, startup_grace_ms=0)) == (
        "EventLoopWatchdog(check=1ms, warn=9ms, error=3ms, grace=0ms)")


@pytest.mark.parametrize("kwargs, error", [({"check_interval_ms": -1}, OverflowError),
                                           ({"startup_grace_ms": None}, TypeError),
                                           ({"warn_threshold_ms": 1.5}, TypeError)])
def test_argument_errors(kwargs, error):
    with pytest.raises(error) as info:
        r.EventLoopWatchdog(**kwargs)
    assert f"while processing '{next(iter(kwargs))}'" in getattr(info.value, "__notes__", [])


def started_events(caplog):
    return [rec for rec in caplog.records if rec.getMessage() == "fabric.watchdog.started"]


def test_start_stop_lifecycle(caplog):
    caplog.set_level(logging.INFO)
    store = r.InMemorySagaStore()
    store.list_active()  # a bridged call brings the engine's log level in line with logging
    w = r.EventLoopWatchdog(check_interval_ms=10)
    w.stop()  # never started: harmless
    assert not w.is_running()
    w.start()
    w.start()
    assert w.is_running()
    time.sleep(0.2)
    w.stop()
    w.stop()
    assert not w.is_running()
    store.list_active()  # and forwards the events logged meanwhile
    assert len(started_events(caplog)) == 1
    w.start()
    assert w.is_running()
    del w
    gc.collect()


def test_shutdown_token():
    token = r.ShutdownToken()
    assert (token.is_cancelled(), repr(token), str(token)) == (False, "ShutdownToken(cancelled=false)",
                                                              "ShutdownToken(cancelled=false)")
    token.cancel()
    token.cancel()
    assert token.is_cancelled() and repr(token) == "ShutdownToken(cancelled=true)"
    with pytest.raises(TypeError):
        r.ShutdownToken(1)
