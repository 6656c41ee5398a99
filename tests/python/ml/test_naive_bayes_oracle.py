"""Multinomial and Bernoulli naive Bayes labels equal to the peer's."""

import numpy as np

from rudivir import ml

from oracle import peer_eval


def count_data(seed, n, dims, k):
    rng = np.random.default_rng(seed)
    rates = rng.uniform(0.2, 4.0, size=(k, dims))
    y = rng.integers(0, k, size=n)
    x = rng.poisson(rates[y]).astype(np.float64)
    probe = rng.poisson(rng.uniform(0.2, 4.0, size=(200, dims))).astype(np.float64)
    return x, y.astype(np.float64), probe


# (our class and keywords, the peer's constructor)
CASES = [
    ("multinomial", lambda: ml.MultinomialNB(), "naive_bayes.MultinomialNB()"),
    ("multinomial_a01", lambda: ml.MultinomialNB(alpha=0.1), "naive_bayes.MultinomialNB(alpha=0.1)"),
    ("bernoulli", lambda: ml.BernoulliNB(), "naive_bayes.BernoulliNB()"),
    ("bernoulli_t2", lambda: ml.BernoulliNB(alpha=0.5, binarize=2.0),
     "naive_bayes.BernoulliNB(alpha=0.5, binarize=2.0)"),
]


def test_labels_equal_the_peer():
    x, y, probe = count_data(21, 400, 12, 4)
    ours = {}
    for key, make, _ in CASES:
        model = make()
        model.fit(x, y)
        ours[key] = model.predict(probe)
    peer = peer_eval({key: f"sklearn.{ctor}.fit(x, y).predict(probe)" for key, _, ctor in CASES},
                     setup=["import sklearn.naive_bayes"], x=x, y=y, probe=probe)
    for key, labels in ours.items():
        np.testing.assert_array_equal(labels, peer[key], err_msg=key)
