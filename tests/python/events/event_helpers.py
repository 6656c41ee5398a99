"""Helpers shared by the event suites."""
import os
import subprocess
import sys
import textwrap
import threading
import time


class Collector:
    """A subscriber callback that records the dicts it receives."""

    def __init__(self):
        self.events = []
        self._cond = threading.Condition()

    def __call__(self, event):
        with self._cond:
            self.events.append(event)
            self._cond.notify_all()

    def wait_for(self, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.events) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"expected {count} deliveries, got {len(self.events)}")
                self._cond.wait(left)
        return list(self.events)


def settle(seconds=0.3):
    """Gives deliveries that should not happen time to show up."""
    time.sleep(seconds)


def run_python(code, env=None, timeout=60):
    """Runs `code` in a fresh interpreter (process-wide delivery state starts anew)."""
    full_env = dict(os.environ)
    full_env.pop("RUDIVIR_EVENTBUS_CHANNEL_CAPACITY", None)
    full_env.update(env or {})
    build = os.environ.get("RUDIVIR_BUILD_DIR") or os.path.join(
        os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "build")
    full_env["PYTHONPATH"] = os.path.join(build, "python") + os.pathsep + full_env.get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env, capture_output=True,
                         text=True, timeout=timeout)
    assert out.returncode == 0, out.stderr
    return out.stdout
