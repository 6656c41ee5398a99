"""The text classes against scikit-learn 1.2.1, one peer process for the module:
vocabularies and counts (n-grams, max_features, binary), TF-IDF values of the
vectoriser and the transformer, and character n-grams on single-spaced text. Not
compared, by design: hashing (the peer uses another hash), stop words, word-bounded
character n-grams, non-ASCII word characters and the peer's whitespace folding."""

import json

import numpy as np
import pytest

from oracle import peer_eval
from rudivir import ml
import _rudivir_testhooks as hooks

SETUP = (
    "import json",
    "from sklearn.feature_extraction.text import CountVectorizer, TfidfVectorizer, TfidfTransformer",
    "docs = json.loads(corpus)",
    "later = json.loads(new_corpus)",
    "distinct = json.loads(distinct_corpus)",
    "spaced = json.loads(spaced_corpus)",
)

WORDS = ["alpha", "Beta", "gamma", "delta", "eps1", "zeta", "ETA", "theta", "io", "kappa", "x", "lambda_2", "mu"]


def _corpora():
    rng = np.random.default_rng(112)

    def doc(n):
        words = rng.choice(WORDS, size=n)
        seps = rng.choice([" ", ", ", ". ", "  ", "\n", "-"], size=n)
        return "".join(w + s for w, s in zip(words, seps)).strip()

    docs = [doc(int(rng.integers(1, 25))) for _ in range(60)]
    later = [doc(int(rng.integers(0, 15))) for _ in range(12)]
    # Each word at most once per document and a distinct document frequency per
    # word, so that max_features keeps the same terms whichever frequency ranks them.
    distinct = []
    for d in range(40):
        present = [f"w{j:02d}" for j in range(30) if (d * 7 + j * 3) % 40 < 40 - j]
        rng.shuffle(present)
        distinct.append(" ".join(present))
    spaced = [" ".join(doc(int(rng.integers(1, 8))).replace(",", "").replace(".", "").split()).lower() for _ in range(20)]
    return {"corpus": docs, "new_corpus": later, "distinct_corpus": distinct, "spaced_corpus": spaced}


CASES = {
    "count": ("CountVectorizer()", "docs", {}),
    "bigrams": ("CountVectorizer(ngram_range=(1, 2))", "docs", {"ngram_range_max": 2}),
    "two_three": ("CountVectorizer(ngram_range=(2, 3))", "docs", {"ngram_range_min": 2, "ngram_range_max": 3}),
    "binary": ("CountVectorizer(binary=True, ngram_range=(1, 2))", "docs", {"binary": True, "ngram_range_max": 2}),
    "cased": ("CountVectorizer(lowercase=False)", "docs", {"lowercase": False}),
    "top10": ("CountVectorizer(max_features=10)", "distinct", {"max_features": 10}),
}

TFIDF_CASES = {
    "tfidf": ("TfidfVectorizer()", {}),
    "tfidf_sub": ("TfidfVectorizer(sublinear_tf=True, ngram_range=(1, 2))", {"sublinear_tf": True, "ngram_range_max": 2}),
    "tfidf_raw": ("TfidfVectorizer(smooth_idf=False)", {"smooth_idf": False}),
    "tfidf_noidf": ("TfidfVectorizer(use_idf=False)", {"use_idf": False}),
}  # fmt: skip

# The unsmoothed idf of a column no document uses is 1 here and infinite in the
# peer (which then refuses), so that case runs on counts without such a column.
WEIGHTING_CASES = {
    "weights": ("TfidfTransformer()", "counts", {}),
    "weights_raw": ("TfidfTransformer(smooth_idf=False, sublinear_tf=True)", "used_counts",
                    {"smooth_idf": False, "sublinear_tf": True}),
}  # fmt: skip


@pytest.fixture(scope="module")
def peer():
    corpora = _corpora()
    rng = np.random.default_rng(7)
    counts = rng.poisson(0.6, size=(80, 25)).astype(np.float64)
    counts[:, 3] = 0.0  # a column no document uses
    later_counts = rng.poisson(1.2, size=(10, 25)).astype(np.float64)
    used_counts = counts.copy()
    used_counts[::7, 3] = 2.0
    expressions = {}
    for name, (make, data, _) in CASES.items():
        expressions[name] = f"(lambda v: [v.fit_transform({data}).toarray(), list(v.get_feature_names_out()), v.transform(later).toarray()])({make})"
    for name, (make, _) in TFIDF_CASES.items():
        expressions[name] = f"(lambda v: [v.fit_transform(docs).toarray(), list(v.get_feature_names_out()), v.transform(later).toarray()])({make})"
    for name, (make, data, _) in WEIGHTING_CASES.items():
        expressions[name] = f"(lambda v: [v.fit_transform({data}).toarray(), v.transform(later_counts).toarray()])({make})"
    expressions["char"] = (
        "(lambda v: [v.fit_transform(spaced).toarray(), list(v.get_feature_names_out())])"
        "(CountVectorizer(analyzer='char', ngram_range=(1, 3)))"
    )
    data = {k: json.dumps(v) for k, v in corpora.items()}
    arrays = {"counts": counts, "used_counts": used_counts, "later_counts": later_counts}
    values = peer_eval(expressions, setup=SETUP, **arrays, **data)
    values["corpora"] = corpora
    values.update(arrays)
    return values


def close(ours, theirs, tol=1e-12):
    theirs = np.asarray(theirs, dtype=np.float64)
    assert ours.shape == theirs.shape
    np.testing.assert_allclose(ours, theirs, rtol=tol, atol=tol)


@pytest.mark.parametrize("name", list(CASES))
def test_count_vocabulary_and_counts(peer, name):
    _, data, kwargs = CASES[name]
    corpora = peer["corpora"]
    corpus = corpora["distinct_corpus"] if data == "distinct" else corpora["corpus"]
    fitted, names, later = peer[name]
    c = ml.CountVectorizer(**kwargs)
    np.testing.assert_array_equal(c.fit_transform(corpus), np.asarray(fitted))
    assert c.get_feature_names_out() == names
    assert c.get_vocabulary() == {t: i for i, t in enumerate(names)}
    np.testing.assert_array_equal(c.transform(corpora["new_corpus"]), np.asarray(later))


@pytest.mark.parametrize("name", list(TFIDF_CASES))
def test_tfidf_vectorizer(peer, name):
    _, kwargs = TFIDF_CASES[name]
    corpora = peer["corpora"]
    fitted, names, later = peer[name]
    t = ml.TfidfVectorizer(**kwargs)
    close(t.fit_transform(corpora["corpus"]), fitted)
    assert t.get_feature_names_out() == names
    close(t.transform(corpora["new_corpus"]), later)


@pytest.mark.parametrize("name", list(WEIGHTING_CASES))
def test_tfidf_transformer(peer, name):
    _, data, kwargs = WEIGHTING_CASES[name]
    fitted, later = peer[name]
    w = ml.TfidfTransformer(**kwargs)
    w.fit(peer[data])
    close(w.transform(peer[data]), fitted)
    close(w.transform(peer["later_counts"]), later)


def test_char_ngrams(peer):
    fitted, names = peer["char"]
    ours_names, ours = hooks.ml_count_vectorize(peer["corpora"]["spaced_corpus"], "char", 1, 3)
    assert ours_names == names
    np.testing.assert_array_equal(ours, np.asarray(fitted))
