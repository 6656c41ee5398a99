"""DLDiagnostics: records, trace events and the loss-trend report of one training session."""

import inspect
import json
import math
import threading

import numpy
import pytest

from rudivir import _rudivir as r
from rudivir.ml.dl_diagnostics import DLDiagnostics


def test_class_shape():
    assert DLDiagnostics is r.DLDiagnostics
    assert DLDiagnostics.__module__ == "rudivir.ml.dl_diagnostics"
    assert "DLDiagnostics" in r.__all__
    assert DLDiagnostics.__text_signature__ == "(agent_id, run_id=None, dead_neuron_threshold=0.5, window=64)"
    assert DLDiagnostics.__doc__.startswith("Python wrapper for the trainer-driven deep-learning diagnostics")
    assert "from rudivir.ml.dl_diagnostics import DLDiagnostics" in DLDiagnostics.__doc__
    assert DLDiagnostics.record_epoch.__text_signature__ == "($self, train_loss=None, val_loss=None)"
    assert DLDiagnostics.run_id.__doc__ == "Diagnostic-session correlation identifier."


def test_construction():
    d = DLDiagnostics("trainer-1")
    assert len(d.run_id) == 32 and all(c in "0123456789abcdef" for c in d.run_id)
    assert (d.agent_id, d.dead_neuron_threshold) == ("trainer-1", 0.5)
    assert DLDiagnostics("", run_id="r", window=1).run_id == "r"
    cases = [({"run_id": ""}, "run_id must be a non-empty string when provided"),
             ({"dead_neuron_threshold": 1.0}, "dead_neuron_threshold must be in (0, 1); got 1"),
             ({"dead_neuron_threshold": 0.0, "window": 0}, "dead_neuron_threshold must be in (0, 1); got 0"),
             ({"dead_neuron_threshold": float("nan")}, "dead_neuron_threshold must be in (0, 1); got NaN"),
             ({"window": 0}, "window must be >= 1; got 0")]
    for kwargs, message in cases:
        with pytest.raises(ValueError) as raised:
            DLDiagnostics("a", **kwargs)
        assert str(raised.value) == message
    with pytest.raises(OverflowError):
        DLDiagnostics("a", window=-1)
    with pytest.raises(TypeError):
        DLDiagnostics(1)
    with pytest.raises(TypeError):
        DLDiagnostics("a", run_id=b"r")


def test_thirty_two_batches_and_an_epoch():
    d = DLDiagnostics(agent_id="trainer-1")
    for _ in range(32):
        d.record_batch(0.42, lr=0.001)
    d.record_epoch(train_loss=None, val_loss=0.40)
    batches = d.batches()
    assert [b["batch"] for b in batches] == list(range(32)) and {b["epoch"] for b in batches} == {0}
    assert d.epochs() == [{"epoch": 0, "train_loss": pytest.approx(0.42), "val_loss": 0.40}]
    events = d.events()
    assert len(events) == 33
    assert events[0] == {"event_type": "AgentStep", "run_id": d.run_id, "agent_id": "trainer-1",
                         "payload_json": '{"batch":0,"diagnostic":"dl.batch","epoch":0,"loss":0.42,"lr":0.001}'}
    report = d.report()
    assert list(report) == ["run_id", "batches", "epochs", "gradient_flow", "dead_neurons", "loss_trend"]
    assert (report["run_id"], report["batches"], report["epochs"]) == (d.run_id, 32, 1)
    assert report["loss_trend"] == {"severity": "UNKNOWN",
                                    "message": "Need at least 3 epochs with val_loss for trend analysis."}
    assert report["gradient_flow"]["severity"] == report["dead_neurons"]["severity"] == "UNKNOWN"
    events = d.events()
    assert len(events) == 34 and events[-1]["event_type"] == "AgentRunEnd"
    assert json.loads(events[-1]["payload_json"]) == {"batches": 32, "diagnostic": "dl.report", "epochs": 1,
                                                      "loss_trend_severity": "UNKNOWN"}
    d.record_batch(0.3)
    assert d.batches()[-1] == {"batch": 32, "epoch": 1, "loss": 0.3, "lr": "NaN"}


def test_values_and_copies():
    d = DLDiagnostics("a")
    d.record_batch(0.5)
    assert d.batches() == [{"batch": 0, "epoch": 0, "loss": 0.5, "lr": "NaN"}]
    assert d.events()[0]["payload_json"] == '{"batch":0,"diagnostic":"dl.batch","epoch":0,"loss":0.5,"lr":"NaN"}'
    d.record_batch(1)
    assert d.batches()[1]["loss"] == 1.0 and isinstance(d.batches()[1]["loss"], float)
    d.record_batch(math.inf)
    assert d.batches()[2]["loss"] == math.inf
    assert '"loss":"NaN"' in d.events()[2]["payload_json"]
    d.record_epoch()
    assert d.epochs()[0]["train_loss"] == 0.75
    d.record_epoch()
    assert d.epochs()[1] == {"epoch": 1, "train_loss": "NaN", "val_loss": "NaN"}
    listed = d.batches()
    listed.clear()
    assert len(d.batches()) == 3
    fresh = DLDiagnostics("b")
    assert fresh.report()["loss_trend"]["severity"] == "UNKNOWN"
    assert [e["event_type"] for e in fresh.events()] == ["AgentRunEnd"]
    with pytest.raises(TypeError):
        d.record_batch("x")
    with pytest.raises(TypeError):
        d.record_batch(loss=1.0, rate=1.0)


def trend(train, val):
    d = DLDiagnostics("a")
    for t, v in zip(train, val):
        d.record_epoch(train_loss=t, val_loss=v)
    return d.report()["loss_trend"]


def test_loss_trend_matches_polyfit():
    train = [1.0, 0.8, 0.6, 0.4, 0.2]
    slope = numpy.polyfit(numpy.arange(5.0), numpy.array(train), 1)[0]
    assert trend(train, [1.0, 0.9, 0.8, 0.7, 0.6]) == {
        "severity": "HEALTHY", "message": f"Loss converging (train slope {slope:.2f}/epoch)."}
    assert f"{slope:.2f}" == "-0.20"
    assert trend([1.0] * 5, [1.0] * 5) == {
        "severity": "WARNING",
        "message": "Underfitting - train loss slope 0.00/epoch. Consider a larger model, more epochs, or higher LR."}
    assert trend([1.0] * 4, [1.0] * 4)["message"] == "Loss converging (train slope 0.00/epoch)."
    assert trend([1.0, 0.9, 0.8, 0.7], [0.5, 0.4, 0.45, 0.3])["message"].startswith(
        "Overfitting suspected at epoch 2 ")
    assert trend([1.0, 0.9, 0.9], [0.5, 0.6, 0.6])["severity"] == "HEALTHY"
    assert trend([1.0] * 3, [None] * 3)["severity"] == "UNKNOWN"


def test_one_session_from_threads():
    d = DLDiagnostics("a")

    def work():
        for _ in range(200):
            d.record_batch(0.1, 0.01)
    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [b["batch"] for b in d.batches()] == list(range(1600))
    assert len(d.events()) == 1600
