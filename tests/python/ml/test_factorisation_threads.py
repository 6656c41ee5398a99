"""FastICA, t-SNE, the topic model, NMF and dictionary learning give identical
models whatever the engine's thread count, and one fitted object serves eight
Python threads transforming while one refits it."""

import numpy as np

import rudivir.ml as ml

from thread_checks import run_with_engine_threads, transform_lanes

_PROGRAM = r"""
import hashlib
import numpy as np
import rudivir.ml as ml

rng = np.random.default_rng(5)
x = np.abs(rng.normal(size=(400, 12))) * np.linspace(3.0, 0.5, 12)
cases = [
    ml.FastICA(random_state=3), ml.FastICA(4, random_state=3), ml.NMF(4, random_state=3),
    ml.LatentDirichletAllocation(5, random_state=3), ml.DictionaryLearning(3, max_iter=20, random_state=3),
    ml.FactorAnalysis(3),
]
for model in cases:
    out = model.fit_transform(x).tobytes() + model.transform(x[:50]).tobytes()
    print(repr(model), hashlib.sha256(out).hexdigest())
for components in [2, 3]:
    t = ml.TSNE(components, perplexity=20, n_iter=60, random_state=3)
    print(repr(t), hashlib.sha256(t.fit_transform(x).tobytes()).hexdigest(), t.kl_divergence_.hex())
"""


def test_models_do_not_depend_on_the_thread_count():
    one = run_with_engine_threads(_PROGRAM, 1)
    assert len(one) == 8
    assert one == run_with_engine_threads(_PROGRAM, 8)


def test_one_fitted_object_under_threads():
    rng = np.random.default_rng(2)
    x = np.abs(rng.normal(size=(200, 6)))
    cases = [(ml.LatentDirichletAllocation(3, random_state=1), x), (ml.FactorAnalysis(2), x),
             (ml.FastICA(random_state=1), x), (ml.NMF(2, random_state=1), x)]  # fmt: skip
    assert transform_lanes(cases, rounds=20) == []
