"""The clustering classes and threads: the same labels and centres whatever the
engine's thread count, and eight Python threads fitting and reading one KMeans."""

import os
import subprocess
import sys
import threading

import numpy as np

import rudivir.ml as ml

_PROGRAM = r"""
import hashlib
import numpy as np
import rudivir.ml as ml

rng = np.random.default_rng(5)
x = np.vstack([c + rng.normal(scale=0.8, size=(150, 4)) for c in rng.normal(scale=6.0, size=(5, 4))])
cases = [
    ("KMeans", {"n_clusters": 5, "random_state": 3}), ("MiniBatchKMeans", {"n_clusters": 5, "random_state": 3}),
    ("DBSCAN", {"eps": 1.5}), ("HDBSCAN", {}), ("OPTICS", {}), ("AgglomerativeClustering", {"n_clusters": 5}),
    ("Birch", {"threshold": 1.0, "n_clusters": 5}), ("AffinityPropagation", {"damping": 0.9}),
    ("SpectralClustering", {"n_clusters": 5, "gamma": 0.05, "random_state": 3}), ("MeanShift", {}),
]
for name, kwargs in cases:
    model = getattr(ml, name)(**kwargs)
    out = model.fit_predict(x).tobytes()
    if hasattr(model, "cluster_centers_"):
        out += model.cluster_centers_.tobytes() + np.float64(model.inertia_).tobytes()
    print(name, hashlib.sha256(out).hexdigest())
"""


def _run(threads):
    env = dict(os.environ, RUDIVIR_ML_THREADS=str(threads))
    done = subprocess.run([sys.executable, "-c", _PROGRAM], env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_results_have_the_same_bits_with_one_and_eight_threads():
    one, eight = _run(1), _run(8)
    assert len(one) == 10
    assert one == eight


def test_eight_threads_on_one_kmeans_see_whole_models():
    rng = np.random.default_rng(3)
    xa = np.vstack([c + rng.normal(scale=0.2, size=(40, 2)) for c in ([0.0, 0.0], [5.0, 5.0], [0.0, 5.0])])
    xb = xa * -2.0 + 1.0
    reference = {}
    for key, x in (("a", xa), ("b", xb)):
        m = ml.KMeans(n_clusters=3, random_state=1)
        m.fit(x)
        reference[key] = (m.labels_, m.cluster_centers_, m.predict(xa))
    shared = ml.KMeans(n_clusters=3, random_state=1)
    shared.fit(xa)
    failures = []

    def work(k):
        try:
            for i in range(30):
                if (i + k) % 3 == 0:
                    shared.fit(xa if (i + k) % 2 == 0 else xb)
                p = shared.predict(xa)
                if not any(np.array_equal(p, ref[2]) for ref in reference.values()):
                    failures.append("torn prediction")
                centres = shared.cluster_centers_
                if not any(np.array_equal(centres, ref[1]) for ref in reference.values()):
                    failures.append("torn centres")
                shared.labels_
                shared.inertia_
                shared.get_params()
                repr(shared)
        except Exception as exc:  # noqa: BLE001 - reported below
            failures.append(repr(exc))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert repr(shared) == "KMeans(n_clusters=3, fitted)"
