"""Directory stores under locks and damage: a child forked while a call waits for or holds a
directory lock keeps none of it, the wait is one bound per caller (the process's own mutex
counted), version files that are no artifact cost their head only, and a feature store
opened after a killed save removes what the save left."""

import logging
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import rudivir.ml as ml

ARTIFACT = {"algorithm_name": "lin", "version": 1,
            "metadata": {"n_samples": 1, "n_features": 1, "fit_time_secs": 0.0, "n_iterations": None,
                         "feature_importances": None, "feature_names": None},
            "model_bytes": b"abc"}

_HOLD_LOCK = r"""
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY if os.path.isdir(sys.argv[1]) else os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(float(sys.argv[2]))
"""


def hold_lock(path, secs):
    holder = subprocess.Popen([sys.executable, "-c", _HOLD_LOCK, str(path), str(secs)], stdout=subprocess.PIPE,
                              text=True)
    assert holder.stdout.readline() == "held\n"
    return holder


def tracker_case(tmp_path):
    root = tmp_path / "runs"
    t = ml.ExperimentTracker(local_dir=str(root))
    run = t.start_run("r")
    return root / ".lock", lambda tag: t.log_metric(run, tag, 1.0)


def registry_case(tmp_path):
    root = tmp_path / "models"
    registry = ml.ModelRegistry(str(root))
    registry.register("m", ARTIFACT)
    return root / "m" / ".lock", lambda tag: registry.add_tag("m", 1, tag)


@pytest.mark.parametrize("case", [tracker_case, registry_case], ids=["tracker", "registry"])
def test_a_child_forked_during_a_call_keeps_neither_the_lock_nor_the_mutex(tmp_path, case):
    lock_path, call = case(tmp_path)
    # Another process holds the lock, so the call below waits with its lock file open
    # and the directory's mutex held while the process forks.
    holder = hold_lock(lock_path, 1.5)
    waiting = threading.Thread(target=call, args=("parent",))
    waiting.start()
    time.sleep(0.4)
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: its own call must neither hang nor keep a lock afterwards
        os.close(read_end)
        signal.alarm(30)
        try:
            call("child")
            os.write(write_end, b"ok")
        except BaseException as e:  # noqa: BLE001 - reported to the parent
            os.write(write_end, repr(e).encode()[:200])
        time.sleep(60)  # alive, with whatever it inherited, until the parent is done
        os._exit(0)
    os.close(write_end)
    try:
        waiting.join(timeout=30)
        assert not waiting.is_alive()
        holder.wait(timeout=10)
        report = b""
        deadline = time.monotonic() + 30
        while not report and time.monotonic() < deadline:
            report = os.read(read_end, 200)
        assert report == b"ok", report
        # The child is still alive: the parent's next call is not stopped by it.
        started = time.monotonic()
        call("again")
        assert time.monotonic() - started < 5
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        os.close(read_end)
        holder.kill()
        holder.wait()


def test_the_lock_wait_is_one_bound_per_caller(tmp_path):
    # Three threads of one process wait for a directory another process holds: each gives
    # up after the one wait, not after the waits of those before it as well.
    root = tmp_path / "runs"
    t = ml.ExperimentTracker(local_dir=str(root))
    run = t.start_run("r")
    holder = hold_lock(root / ".lock", 25)
    outcomes = []
    try:
        def log():
            started = time.monotonic()
            try:
                t.log_metric(run, "loss", 0.5)
                outcomes.append(("ok", time.monotonic() - started))
            except RuntimeError as error:
                outcomes.append((str(error), time.monotonic() - started))
        threads = [threading.Thread(target=log) for _ in range(3)]
        for th in threads:
            th.start()
        for th in threads:
            th.join(timeout=60)
    finally:
        holder.kill()
        holder.wait()
    assert len(outcomes) == 3
    path = f' at path "{root / ".lock"}"'
    # The first caller waits for the other process; the others wait for it (one whose
    # turn comes just before its wait is spent waits out the rest for the other process).
    in_process = "I/O error: directory is locked by another call of this process (gave up after 10000 ms)" + path
    elsewhere = "I/O error: directory is locked by another process (gave up after 10000 ms)" + path
    texts = [text for text, _ in outcomes]
    assert elsewhere in texts and set(texts) <= {in_process, elsewhere}, texts
    assert all(9.0 <= secs < 14.0 for _, secs in outcomes), outcomes
    assert t.get_metric_history(run, "loss") == []


_PEAK = r"""
import sys
import rudivir.ml as ml
try:
    if sys.argv[1] == "registry":
        ml.ModelRegistry(sys.argv[2]).get("m", 1)
    else:
        ml.FeatureStore(sys.argv[2]).load("f", 1)
    print("loaded")
except RuntimeError as e:
    print(e)
# VmHWM is this process's own peak: ru_maxrss would also count the peak of the parent that
# spawned it (the kernel carries it over exec).
with open("/proc/self/status") as f:
    print(next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) // 1024)
"""

MIB = 1 << 20


def peak_of(kind, root):
    """The outcome of one read in a fresh process, and that process's peak memory in MiB."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", _PEAK, kind, str(root)], capture_output=True, text=True, env=env,
                         timeout=120, check=True).stdout.splitlines()
    return out[0], int(out[1])


def sparse(path, size, head):
    with open(path, "r+b" if path.exists() else "wb") as f:
        f.truncate(0)
        f.write(head)
        f.truncate(size)


@pytest.mark.parametrize("head, text, below_mib", [
    # Not an artifact at all: eight bytes are read, not 256 MiB.
    (b"NOPE\x01\x00\x00\x00", "invalid input: invalid model artifact: bad magic bytes (expected TMLF)", 120),
    # An artifact's head whose fields run past the file: read whole once, and the buffer
    # of that read is gone before the file is read again.
    (b"TMLF\x01\x00\x00\x00" + (2**40).to_bytes(8, "little"), "serialization error: io error: unexpected end of file",
     400),
])
def test_a_sparse_version_file_costs_its_head_or_one_buffer(tmp_path, head, text, below_mib):
    root = tmp_path / "models"
    ml.ModelRegistry(str(root)).register("m", ARTIFACT)
    sparse(root / "m" / "1.tmlf", 256 * MIB, head)
    outcome, peak = peak_of("registry", root)
    assert outcome == text
    assert peak < below_mib, (outcome, peak)


def test_feature_files_are_held_to_the_model_file_cap(tmp_path):
    root = tmp_path / "features"
    store = ml.FeatureStore(str(root))
    store.save("f", np.ones((2, 2)), ["a", "b"])
    # A 24-byte header declaring 100 000 000 x 2 values, the rest of the file a hole.
    rows, cols = 100_000_000, 2
    header = b"TMLF_V01" + rows.to_bytes(8, "little") + cols.to_bytes(8, "little")
    sparse(root / "f" / "v1" / "features.bin", 24 + 8 * rows * cols, header)
    outcome, peak = peak_of("features", root)
    assert outcome == f"invalid input: feature file too large: {24 + 8 * rows * cols} bytes (max 268435456)"
    assert peak < 120, peak
    # A matrix whose file would pass the cap is refused before anything is written.
    wide = np.broadcast_to(np.float64(1.0), (268435456 // 16, 2))
    with pytest.raises(RuntimeError) as e:
        store.save("g", wide, ["a", "b"])
    assert str(e.value) == ("invalid input: feature set 'g' too large: its feature file would hold 16777216 x 2 "
                            "values, more than the 268435456 bytes a feature file may have")
    assert not (root / "g").exists() or os.listdir(root / "g") == []


def test_opening_a_feature_store_removes_what_killed_saves_left(tmp_path, caplog):
    root = tmp_path / "features"
    store = ml.FeatureStore(str(root))
    store.save("f", np.arange(6.0).reshape(3, 2), ["a", "b"])
    finished = sorted(os.listdir(root / "f" / "v1"))
    # A save killed half way, and one still being written by a live process.
    abandoned = root / "f" / ".v2.tmp-0123456789abcdef"
    abandoned.mkdir()
    (abandoned / "features.bin").write_bytes(b"TMLF_V01" + bytes(100))
    live = root / "f" / ".v3.tmp-fedcba9876543210"
    live.mkdir()
    holder = hold_lock(live, 30)
    try:
        with caplog.at_level(logging.INFO, logger="rudivir_ml.engine.feature_store"):
            again = ml.FeatureStore(str(root))
        assert not abandoned.exists()
        assert live.is_dir()
    finally:
        holder.kill()
        holder.wait()
    events = [r for r in caplog.records if r.name == "rudivir_ml.engine.feature_store"]
    assert [r.getMessage() for r in events] == ["feature_store.abandoned_save_removed"]
    assert events[0].levelno == logging.INFO
    assert sorted(os.listdir(root / "f" / "v1")) == finished
    np.testing.assert_array_equal(again.load("f")[0], np.arange(6.0).reshape(3, 2))
    assert again.latest_version("f") == 1
    # Once its writer is gone, the other leftover goes at the next open too.
    ml.FeatureStore(str(root))
    assert sorted(os.listdir(root / "f")) == ["v1"]
