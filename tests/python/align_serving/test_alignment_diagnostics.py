"""AlignmentDiagnostics and the canonical payload functions."""

import inspect
import json
import logging
import math
import re
import threading

import pytest

import rudivir
from rudivir import _rudivir as r
from rudivir import AlignmentDiagnostics

NAN = float("nan")


def events(diag):
    return json.loads(diag.events_json())


def test_registration_and_signatures():
    names = list(r.__all__)
    tail = ["AlignmentDiagnostics", "canonical_run_start_payload", "canonical_training_step_payload",
            "align_backend_available"]
    start = names.index("AlignmentDiagnostics")
    assert names[start:start + 4] == tail
    assert rudivir.__all__ == names
    assert AlignmentDiagnostics.__module__ == "builtins"
    assert r.canonical_run_start_payload.__module__ == "rudivir._rudivir"
    assert str(inspect.signature(AlignmentDiagnostics)) == (
        "(adapter_name, method=Ellipsis, base_model=Ellipsis, window=10000, run_id=None)")
    assert str(inspect.signature(AlignmentDiagnostics.record_training_step)) == "(step, reward, kl, loss)"
    assert str(inspect.signature(r.canonical_training_step_payload)) == "(step, reward, kl, loss)"
    assert r.align_backend_available() is False


def test_constructor_checks_and_run_id():
    cases = [
        (("",), {"window": 0}, ValueError, "adapter_name must be a non-empty string"),
        (("a",), {"window": 0}, ValueError, "window must be >= 1"),
        (("a",), {"run_id": ""}, ValueError, "run_id must be a non-empty string when provided"),
        (("a",), {"window": -1}, OverflowError, None),
        ((b"a",), {}, TypeError, None),
        (("a",), {"method": 1}, TypeError, None),
        (("a",), {"window": 1.0}, TypeError, None),
        (("a",), {"run_id": b"r"}, TypeError, None),
    ]
    for args, kwargs, exc, message in cases:
        with pytest.raises(exc) as info:
            AlignmentDiagnostics(*args, **kwargs)
        if message is not None:
            assert str(info.value) == message
    assert AlignmentDiagnostics("a", run_id="r1").run_id() == "r1"
    generated = AlignmentDiagnostics("a").run_id()
    assert re.fullmatch(r"[0-9a-f]{32}", generated) and generated[12] == "4"
    assert generated != AlignmentDiagnostics("a").run_id()


def test_repr_counts_and_ring_buffer():
    diag = AlignmentDiagnostics("adapter", window=3, run_id="run-1")
    assert repr(diag) == "AlignmentDiagnostics(run_id=run-1, training_steps=0, events=0)"
    for step in range(1, 6):
        assert diag.record_training_step(step, 0.5, 0.1, 1.0) is None
    assert diag.training_step_count() == 3
    assert diag.event_count() == 5
    assert [s["step"] for s in json.loads(diag.training_steps_json())] == [3, 4, 5]
    assert repr(diag) == "AlignmentDiagnostics(run_id=run-1, training_steps=3, events=5)"
    report = json.loads(diag.report_json())
    assert list(report) == ["run_id", "pairs", "training_steps", "reward_hacking_findings", "pair_summary",
                            "training_summary", "reward_hacking"]
    assert (report["run_id"], report["training_steps"]) == ("run-1", 3)
    assert report["training_summary"] == {"severity": "healthy",
                                          "message": "3 steps, mean reward=0.500, mean KL=0.100."}


def test_argument_types():
    diag = AlignmentDiagnostics("a")
    cases = [
        (diag.record_training_step, (-1, 0.0, 0.0, 0.0), OverflowError, None),
        (diag.record_training_step, (2**64, 0.0, 0.0, 0.0), OverflowError, None),
        (diag.record_training_step, (1.5, 0.0, 0.0, 0.0), TypeError, None),
        (diag.record_training_step, (1, "0.5", 0.0, 0.0), TypeError, None),
        (diag.record_pair_evaluation, (0.1, 0.2, 0.5, -1), OverflowError,
         "out of range integral type conversion attempted"),
        (diag.record_pair_evaluation, (0.1, 0.2, 0.5, 2**32), OverflowError,
         "out of range integral type conversion attempted"),
        (diag.record_error, (b"boom",), TypeError, None),
        (diag.record_complete, (None,), TypeError, None),
        (diag.detect_reward_hacking, ("2",), TypeError, None),
        (r.canonical_training_step_payload, (-1, 0.0, 0.0, 0.0), OverflowError, None),
        (r.canonical_run_start_payload, ("a", None, "m"), TypeError, None),
    ]
    for method, args, exc, message in cases:
        with pytest.raises(exc) as info:
            method(*args)
        if message is not None:
            assert str(info.value) == message
    assert diag.training_step_count() == 0 and diag.pair_reading_count() == 0 and diag.event_count() == 0
    diag.record_pair_evaluation(0.1, 0.2, 0.5, 2**32 - 1)
    diag.record_training_step(2**64 - 1, 1, 0, 1)  # ints are floats too
    assert json.loads(diag.pair_readings_json())[0]["n"] == 2**32 - 1
    assert diag.training_steps_json() == '[{"kl":0.0,"loss":1.0,"reward":1.0,"step":18446744073709551615}]'


def test_canonical_payloads():
    assert r.canonical_run_start_payload("dpo_run42", "", "dpo") == (
        '{"adapter_name":"dpo_run42","alignment_phase":"start","base_model":"","method":"dpo"}')
    assert r.canonical_run_start_payload("caf\u00e9", 'q"\n', "\x1f") == (
        '{"adapter_name":"caf\u00e9","alignment_phase":"start","base_model":"q\\"\\n","method":"\\u001f"}')
    assert r.canonical_training_step_payload(3, 1.5, 0.1, 0.42) == (
        '{"alignment_phase":"step","kl":0.1,"loss":0.42,"reward":1.5,"step":3}')
    assert r.canonical_training_step_payload(0, NAN, 1.0, 1e20) == (
        '{"alignment_phase":"step","kl":1.0,"loss":1e+20,"reward":null,"step":0}')
    assert r.canonical_training_step_payload(step=1, reward=1e-5, kl=9.9e-6, loss=-0.0) == (
        '{"alignment_phase":"step","kl":9.9e-6,"loss":-0.0,"reward":0.00001,"step":1}')


def test_event_payloads_and_json_shapes():
    diag = AlignmentDiagnostics("dpo_run42", method="dpo", base_model="base", run_id="r1")
    diag.record_start()
    diag.record_start()
    diag.record_training_step(3, 1.5, 0.1, 0.42)
    diag.record_pair_evaluation(0.2, float("inf"), 0.75, 8)
    diag.record_complete(0.4)
    log = events(diag)
    assert [(e["event_type"], e["status"]) for e in log] == [
        ("agent.run.start", None), ("agent.step", None), ("agent.step", None), ("agent.run.end", "ok")]
    assert {(e["run_id"], e["agent_id"]) for e in log} == {("r1", "dpo_run42")}
    assert all(re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}", e["event_id"])
               for e in log)
    assert json.dumps(log[0]["payload"], sort_keys=True, separators=(",", ":")) == (
        r.canonical_run_start_payload("dpo_run42", "base", "dpo"))
    assert json.dumps(log[1]["payload"], sort_keys=True, separators=(",", ":")) == (
        r.canonical_training_step_payload(3, 1.5, 0.1, 0.42))
    assert log[2]["payload"] == {"alignment_phase": "evaluate_pair", "kl_divergence": 0.2, "reward_margin": None,
                                 "win_rate": 0.75}
    assert log[3]["payload"] == {"adapter_name": "dpo_run42", "alignment_phase": "complete", "final_loss": 0.4}
    assert diag.pair_readings_json() == '[{"kl_divergence":0.2,"n":8,"reward_margin":null,"win_rate":0.75}]'
    assert diag.reward_hacking_findings_json() == "[]"
    # Read-only methods keep working after completion; start after completion records nothing.
    diag.record_start()
    assert diag.event_count() == 4
    assert json.loads(diag.report_json())["pairs"] == 1


def test_record_error_ends_the_run_once():
    diag = AlignmentDiagnostics("a", run_id="r")
    message = "\u00e9" * 150 + "\U0001f600" * 150  # 300 characters, 900 bytes
    assert diag.record_error(message) is None
    assert diag.record_error("second") is None
    diag.record_complete(0.1)
    [event] = events(diag)
    assert (event["event_type"], event["status"]) == ("error", "error")
    assert event["payload"] == {"alignment_phase": "error", "error": message[:256]}
    with pytest.raises(RuntimeError, match="^run already complete$"):
        diag.record_training_step(1, 0.0, 0.0, 0.0)
    with pytest.raises(RuntimeError, match="^run already complete$"):
        diag.record_pair_evaluation(0.1, 0.2, 0.5, 1)
    assert diag.event_count() == 1

    completed = AlignmentDiagnostics("a")
    completed.record_complete(0.1)
    completed.record_error("late")
    assert [e["event_type"] for e in events(completed)] == ["agent.run.end"]


def test_reward_hacking_scan(caplog):
    caplog.set_level(logging.WARNING)
    diag = AlignmentDiagnostics("adapter", run_id="r")
    for step, (reward, kl) in enumerate([(0, 0.01), (0, 0.01), (0, 0.01), (0, 0.01), (10, 0.5)]):
        diag.record_training_step(step, reward, kl, 1.0)
    assert diag.detect_reward_hacking(1.0) == 1
    assert diag.detect_reward_hacking(1.0) == 0
    [finding] = json.loads(diag.reward_hacking_findings_json())
    z = 10 / math.sqrt(80 / 4)
    assert finding == {"kl_value": 0.5, "label": "adapter", "reward_value": 10.0, "reward_zscore": z, "step": 4}
    assert events(diag)[-1]["payload"] == {"alignment_phase": "reward_hacking", "kl_value": 0.5,
                                           "reward_value": 10.0, "reward_zscore": z, "step": 4}
    assert diag.reward_hacking_finding_count() == 1
    assert json.loads(diag.report_json())["reward_hacking"] == {
        "severity": "warning",
        "message": "1 suspected step(s). Worst: step 4, z=2.24, kl=0.500. Fix: reduce KL budget, strengthen "
                   "reward model, or shorten training."}
    [record] = [rec for rec in caplog.records if rec.name == "rudivir_align_serving.diagnostics"]
    assert record.levelno == logging.WARNING
    assert record.getMessage().startswith("alignment_diagnostics.reward_hacking.detected")

    short = AlignmentDiagnostics("a")
    for step in range(3):
        short.record_training_step(step, step * 10.0, 5.0, 1.0)
    assert short.detect_reward_hacking(0.1) == 0

    for threshold, text in [(0, "0"), (-1.5, "-1.5"), (NAN, "NaN")]:
        with pytest.raises(ValueError) as info:
            diag.detect_reward_hacking(threshold)
        assert str(info.value) == f"threshold must be positive (got {text})"
    diag.record_complete(0.0)
    with pytest.raises(ValueError, match=r"^threshold must be positive \(got 0\)$"):
        diag.detect_reward_hacking(0.0)
    with pytest.raises(RuntimeError, match="^run already complete$"):
        diag.detect_reward_hacking(2.0)


def test_report_sections():
    diag = AlignmentDiagnostics("a", run_id="r")
    report = json.loads(diag.report_json())
    assert {k: report[k]["severity"] for k in ("pair_summary", "training_summary", "reward_hacking")} == {
        "pair_summary": "unknown", "training_summary": "unknown", "reward_hacking": "unknown"}
    assert report["pair_summary"]["message"] == "No pair evaluations recorded \u2014 call record_pair_evaluation()."
    diag.record_pair_evaluation(0.2, 0.3, 0.5, 10)
    diag.record_pair_evaluation(1.5, 0.3, 0.5, 10)
    for step, loss in enumerate([1.0, 1.0, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 2.0, 2.0]):
        diag.record_training_step(step, 0.5, 0.1, loss)
    report = json.loads(diag.report_json())
    assert report["pair_summary"]["severity"] == "critical"
    assert report["pair_summary"]["message"].startswith("KL=1.500 > 1.0 \u2014 tuned model drifted far from base.")
    assert report["training_summary"] == {
        "severity": "warning", "message": "Loss trending up: early=1.000, late=2.000. Training may be diverging."}
    assert report["reward_hacking"] == {
        "severity": "healthy", "message": "No reward-hacking signatures detected (threshold scan over 10 steps)."}


def summaries(diag):
    report = json.loads(diag.report_json())
    return {k: (report[k]["severity"], report[k]["message"])
            for k in ("pair_summary", "training_summary", "reward_hacking")}


INF = float("inf")


@pytest.mark.parametrize(
    "pairs, steps, expected",
    [
        # A diverged run: every reading NaN. Nothing is judged, and no zero is invented.
        ([(NAN, NAN, NAN, 4)] * 2, [(NAN, NAN, NAN)] * 12,
         {"pair_summary": ("unknown", "2 pair reading(s), none with a finite reward margin."),
          "training_summary": ("unknown", "12 steps, none with a finite reward."),
          "reward_hacking": ("unknown", "Too few finite rewards to scan (0 of 12 steps).")}),
        # A finite KL still judges drift; a finite margin or reward is judged as before.
        ([(0.3, NAN, 0.5, 1), (1.5, INF, 0.5, 1)], [(NAN, 0.1, 1.0)] * 3 + [(0.5, 0.1, 1.0)] * 3,
         {"pair_summary": ("critical", "KL=1.500 > 1.0 \u2014 tuned model drifted far from base. Reduce LR, "
                                       "add KL-regularization, or shorten the training run."),
          "training_summary": ("healthy", "6 steps, mean reward=0.500, mean KL=0.100."),
          "reward_hacking": ("unknown", "Too few finite rewards to scan (3 of 6 steps).")}),
        ([(0.3, NAN, 0.5, 1), (0.2, 0.5, 0.5, 1)], [(NAN, 0.1, 1.0)] + [(0.5, 0.1, 1.0)] * 4,
         {"pair_summary": ("healthy", "2 pair reading(s): max KL=0.300, min margin=0.500."),
          "training_summary": ("healthy", "5 steps, mean reward=0.500, mean KL=0.100."),
          "reward_hacking": ("healthy", "No reward-hacking signatures detected (threshold scan over 5 steps).")}),
        # Too short a run of finite rewards keeps its old verdict.
        ([], [(0.5, 0.1, 1.0)] * 3,
         {"pair_summary": ("unknown", "No pair evaluations recorded \u2014 call record_pair_evaluation()."),
          "training_summary": ("healthy", "3 steps, mean reward=0.500, mean KL=0.100."),
          "reward_hacking": ("healthy", "No reward-hacking signatures detected (threshold scan over 3 steps).")}),
        # Rewards all NaN but finite losses still show a trend.
        ([], [(NAN, 0.1, 1.0)] * 2 + [(NAN, 0.1, 1.5)] * 6 + [(NAN, 0.1, 2.0)] * 2,
         {"pair_summary": ("unknown", "No pair evaluations recorded \u2014 call record_pair_evaluation()."),
          "training_summary": ("warning", "Loss trending up: early=1.000, late=2.000. Training may be diverging."),
          "reward_hacking": ("unknown", "Too few finite rewards to scan (0 of 10 steps).")}),
    ],
)
def test_report_sections_without_finite_readings(pairs, steps, expected):
    diag = AlignmentDiagnostics("a", run_id="r")
    for pair in pairs:
        diag.record_pair_evaluation(*pair)
    for step, (reward, kl, loss) in enumerate(steps):
        diag.record_training_step(step, reward, kl, loss)
    assert summaries(diag) == expected


def test_eight_threads_lose_no_count():
    diag = AlignmentDiagnostics("a", window=50)
    barrier = threading.Barrier(8)
    errors = []

    def work(t):
        try:
            barrier.wait()
            for i in range(200):
                diag.record_training_step(i, float(t), 0.1, 1.0)
                diag.record_pair_evaluation(0.1, 0.2, 0.5, 1)
                if i % 40 == 0:
                    diag.detect_reward_hacking(3.0)
                    json.loads(diag.report_json())
        except BaseException as exc:  # noqa: BLE001 (reported below)
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    assert diag.training_step_count() == 50
    assert diag.pair_reading_count() == 1600
    assert diag.event_count() == 3200 + diag.reward_hacking_finding_count()
    assert len(events(diag)) == diag.event_count()


def test_run_log_lines(caplog):
    caplog.set_level(logging.DEBUG, logger="rudivir_align_serving.diagnostics")
    diag = AlignmentDiagnostics("adapter", method="dpo", window=7, run_id="r9")
    diag.record_start()
    diag.record_complete(0.25)
    records = [rec for rec in caplog.records if rec.name == "rudivir_align_serving.diagnostics"]
    assert [(rec.getMessage(), rec.levelno) for rec in records] == [
        ("alignment_diagnostics.init", logging.DEBUG), ("alignment_diagnostics.run.start", logging.DEBUG),
        ("alignment_diagnostics.run.complete", logging.DEBUG)]
    assert (records[0].run_id, records[0].adapter_name, records[0].window) == ("r9", "adapter", 7)
    assert records[2].final_loss == 0.25
