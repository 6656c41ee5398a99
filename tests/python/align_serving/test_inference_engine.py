"""InferenceEngine's methods on an engine over the scripted mock backend of the test hooks, and
the adapter registry's file checksums on real files."""

import hashlib
import os
import socket
import threading
import time

import pytest

from rudivir import _rudivir as r

hooks = pytest.importorskip("_rudivir_testhooks")


@pytest.fixture
def files(tmp_path):
    for name in ("model.gguf", "style.gguf", "tone.gguf"):
        (tmp_path / name).write_bytes(b"weights")
    return tmp_path


def wait_until(done, limit=5.0):
    end = time.monotonic() + limit
    while not done():
        assert time.monotonic() < end
        time.sleep(0.001)


def test_lifecycle_and_generation(files):
    engine, control = hooks.align_mock_engine()
    assert isinstance(engine, r.InferenceEngine)
    assert repr(engine) == "InferenceEngine(ready=false, in_flight=0)"
    assert engine.model_info() is None and engine.in_flight_count() == 0
    with pytest.raises(OverflowError):
        engine.load_model(str(files / "model.gguf"), context_length=4294967296)
    engine.load_model(str(files / "model.gguf"), context_length=2048)
    assert engine.is_ready() and repr(engine) == "InferenceEngine(ready=true, in_flight=0)"
    info = engine.model_info()
    assert (info.path, info.context_length) == (str(files / "model.gguf"), 2048)

    out = engine.generate("hi")
    assert (out.text, out.finish_reason, out.total_time_ms, out.tokens_per_second) == \
        ("echo: hi", "max_tokens", 250.0, 42.5)
    assert repr(out) == "InferenceResponse(tokens=2/3, reason=max_tokens)"
    with pytest.raises(RuntimeError, match=r"^invalid sampling params: max_tokens must be > 0$"):
        engine.generate("hi", r.SamplingParams(max_tokens=0))
    with pytest.raises(RuntimeError, match=r"^invalid sampling params: top_k must be <= 2147483647, got 3000000000$"):
        engine.generate("hi", r.SamplingParams(top_k=3000000000))
    with pytest.raises(TypeError) as raised:
        engine.generate(b"hi")
    assert any("prompt" in note for note in raised.value.__notes__)

    assert engine.batch_generate([], None) == []
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`") as raised:
        engine.batch_generate("abc", None)
    assert any("prompts" in note for note in raised.value.__notes__)
    with pytest.raises(TypeError):
        engine.batch_generate(["a"])
    calls = control.generate_calls()
    with pytest.raises(RuntimeError, match=r"^invalid sampling params: temperature must be > 0, got 0$"):
        engine.batch_generate(["a", "b"], r.SamplingParams(temperature=0.0))
    assert control.generate_calls() == calls
    results = engine.batch_generate(["a", "b", "c"], None)
    assert [x.text for x in results] == ["echo: a", "echo: b", "echo: c"]
    control.fail_next_generate("second")
    with pytest.raises(RuntimeError, match=r"^inference failed: second$"):
        engine.batch_generate(["a", "b", "c"], None)
    assert control.generate_calls() == calls + 6


def test_batch_limits():
    engine, control = hooks.align_mock_engine(max_concurrent_requests=1)
    assert [x.text for x in engine.batch_generate(["1", "2", "3", "4"], None)] == [f"echo: {i}" for i in "1234"]
    assert control.max_concurrent_generations() == 1
    assert control.prompts_seen() == ["1", "2", "3", "4"]
    zero, control = hooks.align_mock_engine(max_concurrent_requests=0)
    with pytest.raises(RuntimeError, match=r"^internal: batch aborted: max_concurrent_requests is 0$"):
        zero.batch_generate(["a"], None)
    assert control.generate_calls() == 0
    assert zero.batch_generate([], None) == []


def test_streams():
    engine, control = hooks.align_mock_engine()
    control.script_stream([(0, "a", 10, False), (1, "b", 11, False), (2, "c", 12, True)])
    tokens = engine.generate_stream("s")
    assert [(t.index, t.text, t.token_id, t.is_final, t.finish_reason) for t in tokens] == \
        [(0, "a", 10, False, None), (1, "b", 11, False, None), (2, "c", 12, True, "max_tokens")]
    control.script_stream([(0, "a", 10, False), (1, "b", 11, False), (2, "c", 12, False), "broke"])
    with pytest.raises(RuntimeError, match=r"^inference failed: broke$"):
        engine.generate_stream("s")
    control.script_stream([])
    assert engine.generate_stream("s") == []
    assert engine.in_flight_count() == 0


def test_adapters_and_hot_swap(files):
    engine, control = hooks.align_mock_engine()
    with pytest.raises(RuntimeError, match=r"^invalid sampling params: adapter scale must be finite, got NaN$"):
        engine.load_adapter(str(files / "style.gguf"), float("nan"))
    old = engine.load_adapter(str(files / "style.gguf"), 1.0)
    assert len(old) == 36
    with pytest.raises(ValueError, match=r"^invalid adapter ID: "):
        engine.remove_adapter("nope")
    with pytest.raises(TypeError):
        engine.hot_swap_adapter("nope", str(files / "tone.gguf"), 1.0, timeout_secs="x")
    with pytest.raises(ValueError, match=r"^invalid adapter ID: invalid length: found 4$"):
        engine.hot_swap_adapter("abcd", str(files / "tone.gguf"))
    new = engine.hot_swap_adapter(old.upper(), str(files / "tone.gguf"), 0.5)
    assert new != old and control.holds_adapter(new) and not control.holds_adapter(old)
    assert control.scales_seen()[-1] == 0.5
    # A failed new load raises and leaves the old adapter out of the backend.
    control.fail_next_load_adapter("rank mismatch")
    with pytest.raises(RuntimeError, match=r"^adapter load failed: rank mismatch$"):
        engine.hot_swap_adapter("{" + new + "}", str(files / "style.gguf"))
    assert not control.holds_adapter(new)
    adopted = control.adopt_adapter()
    engine.remove_adapter("urn:uuid:" + adopted)
    with pytest.raises(RuntimeError, match=rf"^adapter not loaded: {adopted}$"):
        engine.remove_adapter(adopted)


def test_drain_timeout_with_a_request_in_flight(files):
    engine, control = hooks.align_mock_engine()
    old = engine.load_adapter(str(files / "style.gguf"), 1.0)
    control.close_gate()
    held = threading.Thread(target=lambda: engine.generate("held"))
    held.start()
    wait_until(lambda: control.waiting_at_gate() == 1)
    assert engine.in_flight_count() == 1
    assert repr(engine) == "InferenceEngine(ready=false, in_flight=1)"
    with pytest.raises(RuntimeError, match=r"^internal: hot-swap drain timeout: 1 requests still in-flight$"):
        engine.hot_swap_adapter(old, str(files / "tone.gguf"), timeout_secs=0)
    assert control.holds_adapter(old)
    swapped = []
    swapper = threading.Thread(target=lambda: swapped.append(engine.hot_swap_adapter(old, str(files / "tone.gguf"))))
    swapper.start()
    time.sleep(0.05)
    assert swapped == []
    control.open_gate(1)
    held.join()
    swapper.join()
    assert len(swapped) == 1 and engine.in_flight_count() == 0


def test_restricted_roots(files, tmp_path_factory):
    outside = tmp_path_factory.mktemp("outside")
    (outside / "m.gguf").write_bytes(b"x")
    engine, _ = hooks.align_mock_engine(allowed_model_roots=[str(files)])
    with pytest.raises(RuntimeError, match=r"^path not allowed: canonical path is not contained in any allowed "
                                           r"root$"):
        engine.load_model(str(outside / "m.gguf"))
    os.symlink(files / "model.gguf", files / "link.gguf")
    with pytest.raises(RuntimeError, match=r"^path not allowed: symlinks are rejected on the load path$"):
        engine.load_adapter(str(files / "link.gguf"), 1.0)
    engine.load_model(str(files / "model.gguf"))


def test_file_checksums_against_hashlib(tmp_path):
    data = os.urandom(3 * 65536 + 123)
    (tmp_path / "a.bin").write_bytes(data)
    (tmp_path / "empty").write_bytes(b"")
    os.symlink(tmp_path / "a.bin", tmp_path / "link")
    assert hooks.align_file_checksum(str(tmp_path / "a.bin")) == hashlib.sha256(data).hexdigest()
    assert hooks.align_file_checksum(str(tmp_path / "link")) == hashlib.sha256(data).hexdigest()
    assert hooks.align_file_checksum(str(tmp_path / "empty")) == hashlib.sha256(b"").hexdigest()
    os.mkfifo(tmp_path / "fifo")
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(tmp_path / "sock"))
    try:
        for special in (tmp_path / "fifo", tmp_path, "/dev/zero"):
            with pytest.raises(RuntimeError, match=r"^io error: not a regular file$"):
                hooks.align_file_checksum(str(special))
        with pytest.raises(RuntimeError, match=r"^io error: No such device or address \(os error 6\)$"):
            hooks.align_file_checksum(str(tmp_path / "sock"))
    finally:
        sock.close()
    with pytest.raises(RuntimeError, match=r"^io error: No such file or directory \(os error 2\)$"):
        hooks.align_file_checksum(str(tmp_path / "missing"))
