"""Node.js test peers: the node program and the npm packages of tests/node_modules (missing ones
fail the test under CI and skip it elsewhere), scripts run to completion, and servers that print
one JSON line once they are ready. Every peer starts with the Web Crypto shim preloaded, and a
peer that fails or dies before it is ready fails its test with its own stderr."""

import json
import os
import shutil
import subprocess
import tempfile
import threading

import pytest

_HERE = os.path.dirname(os.path.abspath(__file__))
TESTS_DIR = os.path.dirname(os.path.dirname(_HERE))
NODE_MODULES = os.path.join(TESTS_DIR, "node_modules")
# Loaded before the peer script; `node -e` peers require it through RUDIVIR_NODE_SHIM.
SHIM = os.path.join(_HERE, "webcrypto_shim.cjs")
# Enough for the longest stack trace a peer prints, short enough to read in a failure.
_STDERR_SHOWN = 8000


def need(what, present):
    if present:
        return
    if os.environ.get("CI") == "true":
        pytest.fail(f"test peer missing: {what}")
    pytest.skip(f"test peer missing: {what}")


def node_program(*packages):
    """The node program, once it and each npm package (a directory of node_modules) are there."""
    path = shutil.which("node", path="/usr/bin:/usr/local/bin")
    need("node", path)
    for package in packages:
        need(package, os.path.isdir(os.path.join(NODE_MODULES, package)))
    return path


def node_args(script, *args):
    """What follows the node program to run `script` as a peer."""
    return ["--require", SHIM, os.fspath(script), *map(str, args)]


def peer_env(**extra):
    """The environment peers read their package directory from (the scripts use either name)."""
    return dict(os.environ, RUDIVIR_TESTS_DIR=TESTS_DIR, RUDIVIR_TEST_PEERS=TESTS_DIR, RUDIVIR_NODE_SHIM=SHIM,
                **extra)


def _stderr_text(text):
    text = text.strip()
    if len(text) > _STDERR_SHOWN:
        text = "...\n" + text[-_STDERR_SHOWN:]
    return text or "(nothing)"


def run_node(script, *args, packages=(), input=None, timeout=120, env=None):
    """Runs a peer script to its end; a non-zero exit fails the test with the peer's stderr."""
    feed = {"input": input} if input is not None else {"stdin": subprocess.DEVNULL}
    done = subprocess.run([node_program(*packages), *node_args(script, *args)], **feed, capture_output=True,
                          text=True, timeout=timeout, env=env or peer_env())
    if done.returncode != 0:
        pytest.fail(f"node peer {os.path.basename(script)} exited with {done.returncode}; its stderr:\n"
                    f"{_stderr_text(done.stderr)}", pytrace=False)
    return done


class NodeServer:
    """A peer server that prints one JSON line (its port, ...) when ready and serves until stop().
    With `stdin=True` the peer ends when its input closes; otherwise stop() kills it."""

    def __init__(self, script, *args, packages=(), stdin=False, ready_timeout=60, env=None):
        self.name = os.path.basename(script)
        # A file rather than a pipe: nobody reads a running peer's stderr, and a full pipe would stall it.
        self._stderr = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([node_program(*packages), *node_args(script, *args)],
                                     stdin=subprocess.PIPE if stdin else subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self._stderr, text=True, env=env or peer_env())
        first = []
        reader = threading.Thread(target=lambda: first.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(ready_timeout)
        line = first[0] if first else None
        try:
            self.ready = json.loads(line) if line else None
        except ValueError:
            self.ready = None
        if self.ready is None:
            self._fail_unready(line, reader, ready_timeout)

    def _fail_unready(self, line, reader, ready_timeout):
        if line == "":
            what = "ended before it was ready"
        elif line is None:
            what = f"was not ready within {ready_timeout} s"
        else:
            what = f"printed {line.strip()!r} in place of its readiness"
        if line != "":
            self.proc.kill()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        reader.join()
        self._stderr.seek(0)
        stderr = self._stderr.read()
        self._close()
        pytest.fail(f"node peer {self.name} {what} (exit code {self.proc.returncode}); its stderr:\n"
                    f"{_stderr_text(stderr)}", pytrace=False)

    @property
    def port(self):
        return self.ready["port"]

    def stop(self):
        if self.proc.stdin is not None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self._close()

    def _close(self):
        if self.proc.stdout is not None:
            self.proc.stdout.close()
        self._stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
