"""The decomposition classes and threads: identical models whatever the engine's
thread count, and Python threads folding batches into one IncrementalPCA while
others transform with it."""

import threading

import numpy as np

import rudivir.ml as ml

from thread_checks import run_with_engine_threads

_PROGRAM = r"""
import hashlib
import numpy as np
import rudivir.ml as ml

rng = np.random.default_rng(5)
x = rng.normal(size=(600, 60)) * np.linspace(6.0, 0.5, 60)
# PCA(40) takes the full decomposition; the Python PCA has no seed, so its
# randomized branch is compared across thread counts in the engine's tests.
cases = [
    ml.PCA(40), ml.IncrementalPCA(5, batch_size=100), ml.KernelPCA(4),
    ml.TruncatedSVD(8, random_state=3), ml.RBFSampler(random_state=3), ml.Nystroem(random_state=3),
    ml.SparsePCA(3, max_iter=20, random_state=3),
]
for model in cases:
    out = model.fit_transform(x).tobytes() + model.transform(x[:50]).tobytes()
    print(repr(model), hashlib.sha256(out).hexdigest())
"""


def test_models_do_not_depend_on_the_thread_count():
    one = run_with_engine_threads(_PROGRAM, 1)
    assert len(one) == 7
    assert one == run_with_engine_threads(_PROGRAM, 8)


def test_partial_fits_and_transforms_on_one_object():
    rng = np.random.default_rng(9)
    batches = [rng.normal(size=(50, 6)) for _ in range(24)]
    probe = rng.normal(size=(20, 6))
    shared = ml.IncrementalPCA(6)
    shared.partial_fit(batches[0])
    failures = []

    def fold(k):
        try:
            for b in batches[1 + k :: 4]:
                shared.partial_fit(b)
            try:
                shared.partial_fit(np.zeros((5, 4)))
                failures.append("mismatch accepted")
            except RuntimeError:
                pass
        except Exception as exc:  # noqa: BLE001 - reported below
            failures.append(repr(exc))

    def read():
        try:
            for _ in range(200):
                z = shared.transform(probe)
                if z.shape != (20, 6) or not np.isfinite(z).all():
                    failures.append("torn transform")
        except Exception as exc:  # noqa: BLE001 - reported below
            failures.append(repr(exc))

    threads = [threading.Thread(target=fold, args=(k,)) for k in range(4)]
    threads += [threading.Thread(target=read) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    # Every batch was folded exactly once: with every axis kept the folding order
    # does not matter, so the result is that of one fit on all rows.
    whole = ml.IncrementalPCA(6)
    whole.fit(np.vstack(batches))
    np.testing.assert_allclose(np.abs(shared.transform(probe)), np.abs(whole.transform(probe)), rtol=0, atol=1e-8)
