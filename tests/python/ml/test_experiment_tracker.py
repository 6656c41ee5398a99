import json
import math
import os

import numpy as np
import pytest

from rudivir import ExperimentTracker


@pytest.fixture(params=["memory", "dir"])
def tracker(request, tmp_path):
    if request.param == "memory":
        return ExperimentTracker()
    return ExperimentTracker(local_dir=str(tmp_path / "runs"))


def test_run_lifecycle_and_run_dict(tracker):
    assert tracker.list_runs() == []
    assert repr(tracker) == "ExperimentTracker(runs=0)"
    run = tracker.start_run("trial-1", experiment="exp")
    assert run == "run-1"
    assert tracker.start_run("trial-2") == "run-2"
    tracker.log_params(run, {"lr": 0.01, "depth": 3, "flag": True, "opt": "adam", "none": None,
                             "huge": 2**70, "npbool": np.bool_(False), "nan": float("nan")})
    tracker.log_metric(run, "loss", 0.5)
    tracker.log_metric(run, "loss", 0.3)
    tracker.log_metric(run, "loss", 0.2, step=10)
    tracker.log_metric(run, "loss", 0.1)
    tracker.set_tag(run, "team", "")
    tracker.log_artifact(run, "model.bin", b"\x00\x01\x02")
    tracker.log_artifact(run, "model.bin", b"")
    tracker.end_run(run)
    first_end = tracker.get_run(run)["end_time_ms"]
    tracker.kill_run(run)

    d = tracker.get_run(run)
    assert list(d) == ["run_id", "name", "experiment_name", "status", "start_time_ms", "end_time_ms",
                       "params", "metrics", "tags", "artifacts"]
    assert d["status"] == "KILLED"
    assert d["end_time_ms"] >= first_end >= d["start_time_ms"] > 0
    params = d["params"]
    assert list(params) == sorted(params)
    assert params["flag"] is True and params["npbool"] is False
    assert params["depth"] == 3 and type(params["depth"]) is int
    assert params["huge"] == float(2**70) and type(params["huge"]) is float
    assert params["none"] is None and params["opt"] == "adam"
    assert [p["step"] for p in d["metrics"]["loss"]] == [0, 1, 10, 3]
    assert list(d["metrics"]["loss"][0]) == ["step", "value", "timestamp_ms"]
    assert d["tags"] == {"team": ""}
    assert [(a["name"], a["size_bytes"]) for a in d["artifacts"]] == [("model.bin", 3), ("model.bin", 0)]
    assert tracker.get_run("run-2")["experiment_name"] is None
    assert tracker.get_run("run-2")["end_time_ms"] is None
    assert repr(tracker) == "ExperimentTracker(runs=2)"


def test_metric_history_lookup(tracker):
    run = tracker.start_run("r")
    tracker.log_metric(run, "loss", 0.9, step=5)
    tracker.log_metric(run, "loss", 0.8, step=2)
    tracker.log_metric(run, "acc", 0.1)
    history = tracker.get_metric_history(run, "loss")
    assert [(s, v) for s, v, _ in history] == [(5, 0.9), (2, 0.8)]
    assert all(isinstance(p, tuple) and len(p) == 3 and isinstance(p[2], int) for p in history)
    assert history[0][2] <= history[1][2]
    assert tracker.get_metric_history(run, "Loss") == []
    with pytest.raises(RuntimeError, match=r"^invalid input: run 'run-9' not found$"):
        tracker.get_metric_history("run-9", "loss")


@pytest.mark.parametrize("call", [
    lambda t: t.log_param("run-999", "k", 1),
    lambda t: t.log_params("run-999", {}),
    lambda t: t.log_metric("run-999", "k", 1.0),
    lambda t: t.log_metrics("run-999", {"k": 1.0}),
    lambda t: t.log_artifact("run-999", "a", b""),
    lambda t: t.set_tag("run-999", "k", "v"),
    lambda t: t.end_run("run-999"),
    lambda t: t.fail_run("run-999"),
    lambda t: t.kill_run("run-999"),
    lambda t: t.get_run("run-999"),
    lambda t: t.plot_training_history("run-999"),
])
def test_unknown_run(tracker, call):
    with pytest.raises(RuntimeError, match=r"^invalid input: run 'run-999' not found$"):
        call(tracker)


def test_refusals_record_nothing(tracker):
    with pytest.raises(RuntimeError, match=r"^invalid input: run name must not be empty$"):
        tracker.start_run("")
    with pytest.raises(RuntimeError, match=r"^invalid input: experiment name must not be empty$"):
        tracker.start_run("", experiment="")
    run = tracker.start_run("r", experiment=None)
    with pytest.raises(RuntimeError, match=r"^invalid input: metric value must be finite, got NaN for 'loss'$"):
        tracker.log_metric(run, "loss", float("nan"))
    with pytest.raises(RuntimeError, match=r"got -inf for 'x'$"):
        tracker.log_metric(run, "x", -math.inf)
    with pytest.raises(ValueError, match=r"^metric value must be finite, got NaN for 'loss'$"):
        tracker.log_metrics(run, {"acc": 1.0, "loss": float("nan"), "z": 2.0})
    with pytest.raises(RuntimeError, match=r"^invalid input: tag key must not be empty$"):
        tracker.set_tag(run, "", "v")
    for name in ["..", "a..b", "/abs", "a\x00b"]:
        with pytest.raises(RuntimeError, match=r"is invalid: must not contain null bytes, traversal '\.\.', or leading '/'$"):
            tracker.log_artifact(run, name, b"x")
    with pytest.raises(RuntimeError, match=r"^invalid input: artifact name must not be empty$"):
        tracker.log_artifact(run, "", b"x")
    with pytest.raises(RuntimeError, match=r"^invalid input: run 'run-1' has no metrics to plot$"):
        tracker.plot_training_history(run)
    d = tracker.get_run(run)
    assert d["metrics"] == {} and d["tags"] == {} and d["artifacts"] == []


@pytest.mark.parametrize("call, exc, message", [
    (lambda t, r: t.log_param(r, "k", [1]), TypeError, "unsupported param value type: list"),
    (lambda t, r: t.log_params(r, {"a": 1, "b": {}}), TypeError, "unsupported param value type: dict"),
    (lambda t, r: t.log_params(r, [("a", 1)]), TypeError, None),
    (lambda t, r: t.log_params(r, {1: 1}), TypeError, None),
    (lambda t, r: t.log_artifact(r, "a", bytearray(b"x")), TypeError, None),
    (lambda t, r: t.log_metric(r, "k", 1.0, step=-1), OverflowError, None),
    (lambda t, r: t.log_metric(r, "k", 1.0, step=1.5), TypeError, None),
    (lambda t, r: t.log_metric(r, "k", "1.0"), TypeError, None),
    (lambda t, r: t.start_run(b"name"), TypeError, None),
])
def test_argument_types(call, exc, message):
    t = ExperimentTracker()
    run = t.start_run("r")
    with pytest.raises(exc) as info:
        call(t, run)
    if message is not None:
        assert str(info.value) == message
    assert t.get_run(run)["params"] == {} and t.get_run(run)["metrics"] == {}


def test_local_dir_persists_and_continues_numbering(tmp_path):
    root = tmp_path / "a" / "b"
    root.mkdir(parents=True)
    for name in ["run-3.json", "run-12.json", "run-x.json", "run-5.txt"]:
        (root / name).write_text("{}")
    t = ExperimentTracker(local_dir=str(root))
    run = t.start_run("next")
    assert run == "run-13"
    t.log_metric(run, "loss", 1.5, step=2)
    t.log_artifact(run, "w.bin", b"abc")

    other = ExperimentTracker(str(root))  # a second tracker sees the run at once
    assert other.get_metric_history(run, "loss")[0][:2] == (2, 1.5)
    assert (root / "run-13_artifacts" / "w.bin").read_bytes() == b"abc"
    on_disk = json.loads((root / "run-13.json").read_text())
    assert on_disk["metrics"]["loss"][0]["step"] == 2
    assert [r["run_id"] for r in other.list_runs()] == ["run-13"]  # the "{}" files are not runs

    with pytest.raises(RuntimeError, match=r"^invalid input: run '\.\./x' not found$"):
        t.get_run("../x")
    with pytest.raises(TypeError):
        ExperimentTracker(local_dir=root)  # a path object is refused
    blocker = tmp_path / "file"
    blocker.write_text("")
    with pytest.raises(RuntimeError, match=r"^I/O error: "):
        ExperimentTracker(local_dir=str(blocker / "sub"))


def test_artifact_symlink_escape_is_refused(tmp_path):
    root = tmp_path / "runs"
    t = ExperimentTracker(local_dir=str(root))
    run = t.start_run("r")
    t.log_artifact(run, "first", b"1")
    outside = tmp_path / "outside"
    outside.mkdir()
    os.symlink(outside, root / "run-1_artifacts" / "out")
    with pytest.raises(RuntimeError, match=r"^invalid input: artifact path 'out/evil' escapes artifact directory$"):
        t.log_artifact(run, "out/evil", b"x")
    assert not (outside / "evil").exists()
    assert [a["name"] for a in t.get_run(run)["artifacts"]] == ["first"]


def test_plot_training_history_returns_svg(tracker):
    run = tracker.start_run("chart & co")
    tracker.log_metrics(run, {"loss": 1.0, "acc": 0.5})
    svg = tracker.plot_training_history(run)
    assert svg.startswith('<svg xmlns="http://www.w3.org/2000/svg"') and svg.endswith("</svg>")
    assert ">chart &amp; co</text>" in svg and ">Step</text>" in svg
    assert svg.count("<polyline") == 2


def test_docstrings_and_signatures():
    import inspect
    assert str(inspect.signature(ExperimentTracker)) == "(local_dir=None)"
    assert ExperimentTracker.start_run.__text_signature__ == "($self, name, experiment=None)"
    assert ExperimentTracker.__module__ == "rudivir.ml"
    assert ExperimentTracker.__doc__.startswith(
        "Experiment tracker \u2014 record training runs, hyperparameters, and metrics.")
    assert ExperimentTracker.list_runs.__doc__.startswith("List all runs (newest first).")


# A value whose conversion empties the dict it came from: the walk must keep the
# entry alive while converting it, then report the change like Python's own
# iteration does. Run in a child under the debug allocator, where a freed
# object read again crashes instead of passing by luck.
_MUTATING_DICT_SCRIPT = r"""
import sys
from rudivir import ExperimentTracker

class Index:
    def __init__(self, d):
        self.d = d
    def __index__(self):
        self.d.clear()
        return 2**100

class Float:
    def __init__(self, d):
        self.d = d
    def __float__(self):
        self.d.clear()
        return 1.5

tracker = ExperimentTracker()
run = tracker.start_run("r")
for method, make in (("log_params", Index), ("log_metrics", Float)):
    d = {}
    d["key"] = make(d)
    d["other"] = 1.0
    try:
        getattr(tracker, method)(run, d)
    except RuntimeError as e:
        print(method, e)
    else:
        print(method, "accepted")
r = tracker.get_run(run)
print(sorted(r["params"]), sorted(r["metrics"]))
"""


def test_dict_emptied_by_a_value_conversion_is_refused_without_use_after_free():
    import subprocess
    import sys

    env = dict(os.environ, PYTHONMALLOC="debug")
    done = subprocess.run([sys.executable, "-c", _MUTATING_DICT_SCRIPT], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "log_params dictionary changed size during iteration",
        "log_metrics dictionary changed size during iteration",
        "[] []",
    ]


def test_directory_store_never_writes_or_reads_through_planted_links(tmp_path):
    root = tmp_path / "runs"
    t = ExperimentTracker(local_dir=str(root / "nested"))
    root = root / "nested"
    assert os.stat(root).st_mode & 0o777 == 0o700 & ~_umask()
    outside = tmp_path / "outside"
    outside.mkdir()

    # The next runs' files are links: to nothing (writing would create the target),
    # or to a file of someone else's (writing would overwrite it). A new run never
    # writes through them: their numbers are passed over.
    os.symlink(outside / "created", root / "run-1.json")
    (outside / "victim").write_text("keep")
    os.symlink(outside / "victim", root / "run-2.json")
    run = t.start_run("mine")
    assert run == "run-3"
    assert not (outside / "created").exists()
    assert (outside / "victim").read_text() == "keep"
    assert os.path.islink(root / "run-1.json") and os.path.islink(root / "run-2.json")
    assert os.stat(root / "run-3.json").st_mode & 0o777 == 0o600 & ~_umask()
    # A run file swapped for a link is neither read nor rewritten.
    copy = outside / "copy.json"
    copy.write_text((root / "run-3.json").read_text())
    before = copy.read_text()
    os.replace(root / "run-3.json", tmp_path / "aside.json")
    os.symlink(copy, root / "run-3.json")
    with pytest.raises(RuntimeError, match=r"^invalid input: run 'run-3' not found$"):
        t.log_param(run, "lr", 0.1)
    assert copy.read_text() == before

    # list_runs reads regular files only: no link, directory or FIFO (which would
    # block); the one regular file left holds the record of run-3.
    os.replace(tmp_path / "aside.json", root / "run-4.json")
    os.mkfifo(root / "run-5.json")
    (root / "run-6.json").mkdir()
    assert [r["run_id"] for r in t.list_runs()] == ["run-3"]


def test_a_run_never_grows_past_what_its_load_reads(tmp_path):
    t = ExperimentTracker(local_dir=str(tmp_path / "runs"))
    run = t.start_run("big")
    t.log_metric(run, "loss", 0.5)
    before = (tmp_path / "runs" / f"{run}.json").read_bytes()
    with pytest.raises(RuntimeError, match=r"^invalid input: failed to serialize run: the run file would be \d+ bytes, "
                                           r"more than the 67108864 a run file may hold$"):
        t.log_param(run, "blob", "x" * (65 << 20))
    assert (tmp_path / "runs" / f"{run}.json").read_bytes() == before
    t.log_metric(run, "loss", 0.25)
    t.end_run(run)
    assert t.get_run(run)["params"] == {} and [r["run_id"] for r in t.list_runs()] == [run]
    assert [entry[1] for entry in t.get_metric_history(run, "loss")] == [0.5, 0.25]


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


# Another process holds the tracker directory's lock. The call waiting for it lets
# the other Python threads run, and gives up after its bounded wait with the run as
# it was; a lock released in time is taken and the call goes through.
_HOLD_LOCK_SCRIPT = r"""
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(float(sys.argv[2]))
"""


@pytest.mark.parametrize("hold_secs, succeeds", [(1.0, True), (14.0, False)])
def test_a_lock_held_by_another_process_stops_no_thread_and_is_waited_for_boundedly(tmp_path, hold_secs, succeeds):
    import subprocess
    import sys
    import threading
    import time
    root = tmp_path / "runs"
    t = ExperimentTracker(local_dir=str(root))
    run = t.start_run("r")
    before = (root / "run-1.json").read_bytes()
    holder = subprocess.Popen([sys.executable, "-c", _HOLD_LOCK_SCRIPT, str(root / ".lock"), str(hold_secs)],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        outcome = {}

        def log():
            started = time.monotonic()
            try:
                t.log_metric(run, "loss", 0.5)
                outcome["ok"] = True
            except RuntimeError as error:
                outcome["error"] = str(error)
            outcome["secs"] = time.monotonic() - started
        worker = threading.Thread(target=log)
        ticks = 0
        worker.start()
        while worker.is_alive() and ticks < 100_000:
            ticks += 1
            time.sleep(0.005)
        worker.join(timeout=30)
        assert not worker.is_alive()
    finally:
        holder.kill()
        holder.wait()
    # The main thread kept running while the call waited (a call holding the
    # interpreter lock lets it in about once).
    assert ticks >= 20, (ticks, outcome)
    if succeeds:
        assert outcome.get("ok"), outcome
        assert [v for _, v, _ in t.get_metric_history(run, "loss")] == [0.5]
    else:
        assert outcome["error"].startswith(
            "I/O error: directory is locked by another process (gave up after 10000 ms) at path "), outcome
        assert 9.0 <= outcome["secs"] < 13.0, outcome
        assert (root / "run-1.json").read_bytes() == before
