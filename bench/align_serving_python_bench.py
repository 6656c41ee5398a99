"""Deep-learning diagnostics and adapter ids from Python against the standard library.

DLDiagnostics.record_batch against a Python recorder that makes the same record and the same
trace event (uuid4 event id, UTC timestamp, sorted json.dumps payload) (target: 3x); and
AdapterId.from_string plus hash against uuid.UUID plus hash (target: 2x). Each side runs in a
fresh interpreter so neither warms the other's allocator. Prints microseconds per operation of
both and the ratio (above 1: the engine is ahead).

    PYTHONPATH=build/python /usr/bin/python3 bench/align_serving_python_bench.py
"""

import datetime
import json
import math
import os
import subprocess
import sys
import uuid

BATCHES = 20000
IDS = 50000


def native_record_batch():
    from rudivir.ml.dl_diagnostics import DLDiagnostics
    d = DLDiagnostics("trainer-1")
    record = d.record_batch

    def run():
        for _ in range(BATCHES):
            record(0.42, 0.001)
    return run


class PyRecorder:
    def __init__(self, agent_id, run_id):
        self.agent_id, self.run_id = agent_id, run_id
        self.batches, self.events, self.batch, self.epoch = [], [], 0, 0

    def record_batch(self, loss, lr=None):
        lr = math.nan if lr is None else lr
        self.batches.append({"batch": self.batch, "epoch": self.epoch, "loss": loss, "lr": lr})
        payload = {"batch": self.batch, "diagnostic": "dl.batch", "epoch": self.epoch,
                   "loss": loss if math.isfinite(loss) else "NaN", "lr": lr if math.isfinite(lr) else "NaN"}
        self.events.append({"event_id": str(uuid.uuid4()), "timestamp": datetime.datetime.now(datetime.timezone.utc),
                            "run_id": self.run_id, "agent_id": self.agent_id, "event_type": "agent.step",
                            "payload": json.dumps(payload, sort_keys=True, separators=(",", ":"))})
        self.batch += 1


def python_record_batch():
    d = PyRecorder("trainer-1", uuid.uuid4().hex)
    record = d.record_batch

    def run():
        for _ in range(BATCHES):
            record(0.42, 0.001)
    return run


def id_texts():
    return [str(uuid.uuid4()) for _ in range(IDS)]


def native_ids():
    from rudivir import _rudivir as r
    texts, parse = id_texts(), r.AdapterId.from_string

    def run():
        for t in texts:
            hash(parse(t))
    return run


def python_ids():
    texts, parse = id_texts(), uuid.UUID

    def run():
        for t in texts:
            hash(parse(t))
    return run


SIDES = {"native_record_batch": (native_record_batch, BATCHES), "python_record_batch": (python_record_batch, BATCHES),
         "native_ids": (native_ids, IDS), "python_ids": (python_ids, IDS)}


def measure(side):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from python_bench_timing import best_of
    make, n = SIDES[side]
    # A fresh object per run, so the record lists do not grow across runs.
    best = min(best_of(1, make()) for _ in range(5))
    print(best / n * 1e6)


def run_side(side):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), side], capture_output=True, text=True,
                         check=True, env=os.environ)
    return float(out.stdout.strip())


def main():
    if len(sys.argv) > 1:
        measure(sys.argv[1])
        return
    for label, native, peer, target in (("DLDiagnostics.record_batch", "native_record_batch", "python_record_batch", 3),
                                        ("AdapterId.from_string + hash", "native_ids", "python_ids", 2)):
        ours, theirs = run_side(native), run_side(peer)
        print(f"{label:34s} rudivir {ours:8.3f} us  python {theirs:8.3f} us  ratio {theirs / ours:5.2f}x "
              f"(target {target}x)")


if __name__ == "__main__":
    main()
