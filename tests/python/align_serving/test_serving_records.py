"""The adapter-serving records: registration order, AdapterId, TrainingMethod, AdapterMetadata,
DefaultAdapterManager, EngineConfig and the model records, and the generation records."""

import hashlib
import inspect
import math
import os
import subprocess
import sys
import uuid

import pytest

import rudivir
from rudivir import _rudivir as r

def about(raised, name):
    """The argument an error was raised for, from the note the binding adds."""
    return any(name in note for note in getattr(raised.value, "__notes__", []))


ROW = ["InferenceEngine", "SamplingParams", "InferenceResponse", "ModelInfo", "AdapterMetadata",
       "InferenceRequest", "EngineConfig", "ModelParams", "AdapterId", "AdapterInfo", "InferenceTiming",
       "InferenceFinishReason", "StreamToken", "TrainingMethod", "DefaultAdapterManager", "InFlightCounter",
       "AlignmentDiagnostics", "canonical_run_start_payload", "canonical_training_step_payload",
       "align_backend_available"]


def test_registration_row():
    names = list(r.__all__)
    start = names.index("InferenceEngine")
    assert names[start:start + len(ROW)] == ROW
    for name in ROW[:17]:
        assert getattr(r, name).__module__ == "builtins"
    sig = inspect.signature(r.AdapterMetadata)
    assert [(p.name, p.default) for p in sig.parameters.values()] == [
        ("name", inspect.Parameter.empty), ("rank", 16), ("alpha", 32.0), ("base_model", ""), ("path", ""),
        ("method", "lora")]
    for cls in (r.ModelInfo, r.InferenceResponse):
        with pytest.raises(TypeError):
            cls()


def test_adapter_id_forms_equality_and_hash():
    a = r.AdapterId()
    text = str(a)
    assert len(text) == 36 and text[14] == "4" and text[19] in "89ab"
    assert repr(a) == f"AdapterId({text})"
    assert str(r.AdapterId()) != text
    plain = text.replace("-", "").upper()
    same = [r.AdapterId.from_string(f) for f in (plain, "{" + text + "}", "urn:uuid:" + text.upper())]
    for other in same:
        assert other == a and not (other != a) and hash(other) == hash(a)
        assert str(other) == text
    assert a != text and not (a == text)
    with pytest.raises(TypeError):
        a < same[0]
    with pytest.raises(ValueError, match=r"^invalid UUID: invalid length: found 0$"):
        r.AdapterId.from_string("")
    with pytest.raises(ValueError, match=r"^invalid UUID: invalid character: found `x` at 3$"):
        r.AdapterId.from_string("abcx")
    with pytest.raises(TypeError) as raised:
        r.AdapterId.from_string(b"x")
    assert about(raised, "uuid_str")
    # CPython's own parser agrees on the bytes.
    assert uuid.UUID(text).hex == plain.lower()


def test_adapter_id_hash_is_the_interpreters_bytes_hash_with_seed_zero():
    ids = [str(r.AdapterId()) for _ in range(20)]
    script = ("import sys, uuid\n"
              "for t in sys.argv[1:]: print(hash(uuid.UUID(t).bytes))\n")
    out = subprocess.run([sys.executable, "-c", script, *ids], env={**os.environ, "PYTHONHASHSEED": "0"},
                         capture_output=True, text=True, check=True).stdout.split()
    assert [hash(r.AdapterId.from_string(t)) for t in ids] == [int(x) for x in out]


def test_training_method_and_metadata():
    m = r.TrainingMethod("full_fine_tune")
    assert m.value == str(m) == "Full Fine-Tune"
    assert repr(r.TrainingMethod("lora")) == "TrainingMethod(LoRA)"
    assert r.TrainingMethod("lora") == r.TrainingMethod("lora") and r.TrainingMethod("lora") != m
    with pytest.raises(TypeError):
        hash(m)
    with pytest.raises(ValueError, match=r"^unknown training method: LoRA$"):
        r.TrainingMethod("LoRA")
    md = r.AdapterMetadata("a")
    assert (md.name, md.rank, md.alpha, md.base_model, md.method) == ("a", 16, 32.0, "", "LoRA")
    assert repr(md) == "AdapterMetadata(name=a, rank=16, method=LoRA)"
    assert r.AdapterMetadata("a", method="ia3").method == "IA3"
    assert r.AdapterMetadata("a", alpha=0.1).alpha == 0.10000000149011612
    assert not hasattr(md, "path")
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        r.AdapterMetadata("a", rank=-1)
    with pytest.raises(ValueError, match=r"^unknown training method: LORA$"):
        r.AdapterMetadata("a", method="LORA")
    with pytest.raises(TypeError) as raised:
        r.AdapterMetadata("a", base_model=1)
    assert about(raised, "base_model")


def test_adapter_manager(tmp_path):
    m = r.DefaultAdapterManager()
    assert (m.len(), m.is_empty(), len(m), repr(m)) == (0, True, 0, "DefaultAdapterManager(adapters=0)")
    md = r.AdapterMetadata("a", path=str(tmp_path / "missing.gguf"))
    first = m.register_from_metadata(md)
    second = m.register_from_metadata_unchecked(md)
    assert first != second and m.len() == 2 and repr(m) == "DefaultAdapterManager(adapters=2)"
    for form in (first, first.upper(), "{" + first + "}", "urn:uuid:" + first):
        assert m.contains(form)
    assert not m.contains(str(r.AdapterId()))
    with pytest.raises(ValueError, match=r"^invalid UUID: "):
        m.contains("nope")
    m.remove(first)
    assert not m.contains(first) and m.len() == 1
    with pytest.raises(RuntimeError, match=rf"^adapter not loaded: {first}$"):
        m.remove(first)
    for bad in (r.TrainingMethod("lora"), {"name": "a"}):
        with pytest.raises(TypeError) as raised:
            m.register_from_metadata(bad)
        assert about(raised, "metadata")
    with pytest.raises(TypeError) as raised:
        m.remove(1)
    assert about(raised, "adapter_id")


def test_adapter_manager_from_threads():
    import threading
    m = r.DefaultAdapterManager()
    md = r.AdapterMetadata("a")

    def work():
        for i in range(50):
            ident = m.register_from_metadata(md) if i % 2 else m.register_from_metadata_unchecked(md)
            assert m.contains(ident)
    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(m) == 400


def test_engine_config_and_model_records(tmp_path):
    c = r.EngineConfig()
    assert (c.path_policy_unrestricted, c.allowed_model_root_count, c.drain_timeout_secs,
            c.max_concurrent_requests) == (True, 0, 30, 8)
    assert repr(c) == "EngineConfig(drain_timeout=30s, max_concurrent=8)"
    empty = r.EngineConfig(allowed_model_roots=[])
    assert (empty.path_policy_unrestricted, empty.allowed_model_root_count) == (False, 0)
    (tmp_path / "models").mkdir()
    os.symlink(tmp_path / "models", tmp_path / "alias")
    assert r.EngineConfig(allowed_model_roots=[str(tmp_path / "alias"), str(tmp_path)]).allowed_model_root_count == 2
    with pytest.raises(ValueError, match=r"^invalid allowed_model_roots: path not allowed: allowed root could not "
                                         r"be canonicalised: "):
        r.EngineConfig(allowed_model_roots=[str(tmp_path / "nowhere")])
    (tmp_path / "file").write_text("x")
    with pytest.raises(ValueError, match=r"^invalid allowed_model_roots: path not allowed: allowed root is not a "
                                         r"directory: "):
        r.EngineConfig(allowed_model_roots=[str(tmp_path / "file")])
    with pytest.raises(TypeError):
        r.EngineConfig(allowed_model_roots=str(tmp_path))
    assert r.EngineConfig(0, 0).max_concurrent_requests == 0
    with pytest.raises(OverflowError):
        r.EngineConfig(drain_timeout_secs=-1)

    p = r.ModelParams()
    assert repr(p) == "ModelParams(ctx=0, gpu_layers=0, threads=0, batch=512)"
    assert (p.use_mmap, p.use_mlock, p.seed) == (True, False, 0)
    with pytest.raises(OverflowError):
        r.ModelParams(context_length=4294967296)
    with pytest.raises(TypeError):
        r.ModelParams(use_mmap=1)

    info = r.AdapterInfo(scale=0.8)
    assert (info.name, info.path, len(info.id)) == ("", "", 36)
    assert info.scale == 0.800000011920929
    assert repr(info) == f"AdapterInfo(name=, scale=0.80, id={info.id})"
    assert r.AdapterInfo().id != info.id

    counter = r.InFlightCounter()
    assert (counter.get(), counter.is_drained()) == (0, True)
    assert counter.increment() == 0 and counter.increment() == 1
    assert (counter.get(), counter.is_drained(), repr(counter)) == (2, False, "InFlightCounter(count=2)")


def test_sampling_request_token_timing_and_reason():
    s = r.SamplingParams()
    assert repr(s) == "SamplingParams(temp=0.7, top_p=0.9, max_tokens=256)"
    assert (s.temperature, s.top_p, s.repetition_penalty) == (0.699999988079071, 0.8999999761581421,
                                                             1.100000023841858)
    assert repr(r.SamplingParams(temperature=1.0)).startswith("SamplingParams(temp=1,")
    assert repr(r.SamplingParams(temperature=1e39)).startswith("SamplingParams(temp=inf,")
    assert r.SamplingParams(top_k=3000000000).top_k == 3000000000
    with pytest.raises(OverflowError):
        r.SamplingParams(top_k=-1)
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`") as raised:
        r.SamplingParams(stop_sequences="stop")
    assert about(raised, "stop_sequences")
    r.SamplingParams(stop_sequences=[""])

    req = r.InferenceRequest("x" * 50)
    assert repr(req) == 'InferenceRequest(prompt="' + "x" * 50 + '")'
    assert repr(r.InferenceRequest("é" * 51)) == 'InferenceRequest(prompt="' + "é" * 50 + '...")'
    other = r.InferenceRequest("x" * 50)
    assert req.id != other.id and len(req.id) == 36 and req.id[14] == "4"
    with pytest.raises(TypeError) as raised:
        r.InferenceRequest("p", sampling=1)
    assert about(raised, "sampling")

    assert repr(r.StreamToken(3, "t", 7, is_final=True, finish_reason="max_tokens")) == \
        "StreamToken(idx=3, final, reason=Some(MaxTokens))"
    assert repr(r.StreamToken(0, "t", 7, is_final=True)) == "StreamToken(idx=0, final, reason=None)"
    assert repr(r.StreamToken(1, '"\n', 9)) == 'StreamToken(idx=1, text="\\"\\n", id=9)'
    with pytest.raises(ValueError, match=r"^unknown finish reason: done$"):
        r.StreamToken(0, "t", 1, finish_reason="done")
    with pytest.raises(TypeError):
        r.StreamToken(0, "t", 1, is_final=1)
    tok = r.StreamToken(0, "t", 1, logprob=-0.5)
    assert (tok.logprob, tok.finish_reason, tok.is_final) == (-0.5, None, False)

    t = r.InferenceTiming(total_ms=250.0, tokens_per_second=42.5)
    assert repr(t) == "InferenceTiming(total=250.0ms, 42.5 tok/s)"
    assert r.InferenceTiming(prompt_eval_ms=0.0000001).prompt_eval_ms == 0.0
    assert r.InferenceTiming(total_ms=-0.0).total_ms == 0.0
    with pytest.raises(ValueError, match=r"^total_ms must be a finite, non-negative duration value representable "
                                         r"as a Duration \(got -0\.001\)$"):
        r.InferenceTiming(total_ms=-1.0)

    reason = r.InferenceFinishReason("cancelled")
    assert (repr(r.InferenceFinishReason("max_tokens")), reason.value, str(reason)) == \
        ("FinishReason(max_tokens)", "cancelled", "cancelled")
    assert reason == r.InferenceFinishReason("cancelled") and reason != "cancelled"
    with pytest.raises(TypeError):
        reason < reason
    with pytest.raises(TypeError):
        hash(reason)
    with pytest.raises(ValueError, match=r"^unknown finish reason: MAX_TOKENS\. Valid: max_tokens, stop_sequence, "
                                         r"end_of_sequence, cancelled$"):
        r.InferenceFinishReason("MAX_TOKENS")


def test_inference_engine_refuses_without_a_backend():
    assert r.align_backend_available() is False
    for kwargs in ({}, {"max_concurrent_requests": 0, "drain_timeout_secs": 0},
                   {"allowed_model_roots": ["/no/such/dir"]}):
        with pytest.raises(RuntimeError) as raised:
            r.InferenceEngine(**kwargs)
        assert len(str(raised.value)) == 230
        assert str(raised.value).startswith("real GGUF inference is not available in this wheel.")
    with pytest.raises(OverflowError):
        r.InferenceEngine(max_concurrent_requests=-1)
    with pytest.raises(TypeError):
        r.InferenceEngine(allowed_model_roots="/tmp")
    assert r.InferenceEngine.__text_signature__ == \
        "(max_concurrent_requests=8, drain_timeout_secs=30, allowed_model_roots=None)"
    assert r.InferenceEngine.__doc__.startswith("Inference engine for serving models with adapter hot-swapping.")
