"""device() and use_device: parsing, the per-thread pin with its save and
restore, and the fallback event in Python's logging."""

import logging
import threading

import pytest

import rudivir.ml as ml

DEFAULT = {"backend": "cpu", "accelerator": "cpu", "device_string": "cpu", "device_count": 1, "available": True,
           "diagnostic_source": "no override; default ladder"}


def source(info):
    return info["diagnostic_source"]


def on_fresh_thread(fn):
    box = []
    t = threading.Thread(target=lambda: box.append(fn()))
    t.start()
    t.join(timeout=30)
    return box[0]


def test_default_and_preferences():
    got = on_fresh_thread(ml.device)
    assert got == DEFAULT and list(got) == list(DEFAULT)
    cases = [
        ("cpu", "explicit cpu"), ("CUDA", "fallback:cuda:0:feature_disabled"),
        ("cuda:1", "fallback:cuda:1:feature_disabled"), ("mps:3", "fallback:mps:feature_disabled"),
        ("cpu:7", "explicit cpu"), ("  rocm:+2 ", "fallback:rocm:2:feature_disabled"),
        ("cuda:4294967295", "fallback:cuda:4294967295:feature_disabled"),
    ]
    for prefer, diagnostic in cases:
        info = ml.device(prefer)
        assert source(info) == diagnostic
        assert {k: v for k, v in info.items() if k != "diagnostic_source"} == {
            k: v for k, v in DEFAULT.items() if k != "diagnostic_source"}
    assert source(ml.device(prefer=None)) == "no override; default ladder"


def test_refused_device_strings():
    cases = [
        ("tpu", 'invalid device string "tpu": unknown backend: tpu'),
        ("TPU", 'invalid device string "TPU": unknown backend: tpu'),
        ("", 'invalid device string "": device string is empty'),
        ("   ", 'invalid device string "   ": device string is empty'),
        ("cuda:-1", 'invalid device string "cuda:-1": bad device index: -1'),
        ("cuda:4294967296", 'invalid device string "cuda:4294967296": bad device index: 4294967296'),
        ("cuda:", 'invalid device string "cuda:": bad device index: '),
        ("tpu:x", 'invalid device string "tpu:x": bad device index: x'),  # the index is judged first
        (":0", 'invalid device string ":0": unknown backend: '),
        ('a"b', 'invalid device string "a\\"b": unknown backend: a"b'),
    ]
    for text, message in cases:
        for call in (ml.device, ml.use_device):
            with pytest.raises(ValueError) as info:
                call(text)
            assert str(info.value) == message
    for call, argument in ((ml.device, "prefer"), (ml.use_device, "name")):
        with pytest.raises(TypeError) as info:
            call(1)
        assert f"while processing '{argument}'" in info.value.__notes__


def test_pin_nesting_and_exits():
    def run():
        seen = []
        outer = ml.use_device("cpu")
        inner = ml.use_device("mps")
        with outer as entered:
            seen.append(source(entered))
            with inner as entered_inner:
                seen.append(source(entered_inner))
                seen.append(source(ml.device()))
            seen.append(source(ml.device()))
        seen.append(source(ml.device()))
        # Exit without entry changes nothing; a second exit restores nothing more.
        stray = ml.use_device("cuda:2")
        seen.append(stray.__exit__(None, None, None))
        seen.append(source(ml.device()))
        with ml.use_device("cuda:5"):
            pinned = ml.use_device("rocm")
            pinned.__enter__()
            pinned.__exit__()
            pinned.__exit__()
            seen.append(source(ml.device()))
        # Entering one object twice: its slot holds the pin of the second entry.
        twice = ml.use_device("cuda:7")
        twice.__enter__()
        twice.__enter__()
        twice.__exit__()
        twice.__exit__()
        seen.append(source(ml.device()))
        return seen

    assert on_fresh_thread(run) == [
        "explicit cpu", "fallback:mps:feature_disabled", "fallback:mps:feature_disabled", "explicit cpu",
        "no override; default ladder", False, "no override; default ladder", "fallback:cuda:5:feature_disabled",
        "fallback:cuda:7:feature_disabled",
    ]


def test_exception_propagates_and_pin_is_per_thread():
    def run():
        with pytest.raises(KeyError):
            with ml.use_device("cuda:1") as info:
                assert source(info) == "fallback:cuda:1:feature_disabled"
                assert source(on_fresh_thread(ml.device)) == "no override; default ladder"
                raise KeyError("x")
        return source(ml.device())

    assert on_fresh_thread(run) == "no override; default ladder"
    with pytest.raises(TypeError) as info:
        ml.use_device("cpu").__exit__(1, None, None)
    assert "while processing '_exc_type'" in info.value.__notes__


def test_fallback_event_reaches_logging(caplog):
    with caplog.at_level(logging.WARNING, logger="rudivir_ml.device"):
        ml.device("cuda:3")
        ml.device("cpu")
    events = [r for r in caplog.records if r.name == "rudivir_ml.device"]
    assert [r.event_name for r in events] == ["device.fallback"]
    assert events[0].levelno == logging.WARNING and events[0].requested_device == "cuda:3"
    assert (events[0].fallback_backend, events[0].fallback_reason) == ("cpu", "feature_disabled")
    assert events[0].getMessage() == (
        "requested device falls back to cpu: its backend's build-time feature is not enabled")


def test_docs():
    assert ml.device.__text_signature__ == "(prefer=None)"
    assert ml.device.__doc__.splitlines()[0] == "Resolve the active backend, honoring any active `use_device` pin."
    assert ml.use_device.__text_signature__ == "(name)"
    assert ml.use_device.__doc__.splitlines()[0] == "Context-manager pinning the active device for a `with` block."
    assert ml.use_device.__enter__.__text_signature__ == "($self)"
    assert ml.use_device.__exit__.__text_signature__ == "($self, _exc_type=None, _exc_value=None, _traceback=None)"
    assert ml.use_device.__enter__.__doc__ == (
        "`__enter__` \u2014 install the override + return the resolved BackendInfo")
    assert ml.use_device.__exit__.__doc__ == "`__exit__` \u2014 restore the prior override regardless of exception."
    assert ml.use_device.__module__ == "rudivir.ml"
