"""The text feature classes: vocabulary and counts, TF-IDF values, hashing, the
dense-output path, every refusal text, and one fitted vectoriser shared by threads."""

import math
import threading

import numpy as np
import pytest

from rudivir import ml

EMPTY_VOCABULARY = (
    "invalid input: after applying min_df/max_df/max_features, vocabulary is empty \u2014 all terms were filtered out"
)


def test_count_vocabulary_counts_and_state():
    c = ml.CountVectorizer()
    assert repr(c) == "CountVectorizer(unfitted)"
    out = c.fit_transform(["the cat", "the dog"])
    assert out.dtype == np.float64 and out.flags.c_contiguous
    np.testing.assert_array_equal(out, [[1, 0, 1], [0, 1, 1]])
    assert c.get_vocabulary() == {"cat": 0, "dog": 1, "the": 2}
    assert list(c.get_vocabulary()) == ["cat", "dog", "the"]
    assert c.get_feature_names_out() == ["cat", "dog", "the"]
    assert repr(c) == "CountVectorizer(fitted)"
    # Unknown terms add nothing; a document without known terms is a row of zeros.
    np.testing.assert_array_equal(c.transform(["go go go", "bird"]), [[0, 0, 0], [0, 0, 0]])
    np.testing.assert_array_equal(ml.CountVectorizer().fit_transform(["go go go"]), [[3.0]])
    np.testing.assert_array_equal(ml.CountVectorizer(binary=True).fit_transform(["go go go"]), [[1.0]])


@pytest.mark.parametrize(
    "kwargs, corpus, names, rows",
    [
        ({}, ["apple banana", "banana cherry"], ["apple", "banana", "cherry"], [[1, 1, 0], [0, 1, 1]]),
        ({"max_features": 2}, ["apple banana", "banana cherry", "banana apple"], ["apple", "banana"],
         [[1, 1], [0, 1], [1, 1]]),
        ({"max_features": 2}, ["xx yy", "zz ww"], ["ww", "xx"], [[0, 1], [1, 0]]),
        ({"max_features": 1}, ["x1 y1 y1", "y1 z1"], ["y1"], [[2], [1]]),
        ({"lowercase": False}, ["Apple apple"], ["Apple", "apple"], [[1, 1]]),
        ({}, ["Apple apple"], ["apple"], [[2]]),
        ({"ngram_range_min": 2, "ngram_range_max": 2}, ["aa bb cc"], ["aa bb", "bb cc"], [[1, 1]]),
        ({"ngram_range_max": 2}, ["big red dog"], ["big", "big red", "dog", "red", "red dog"], [[1, 1, 1, 1, 1]]),
        ({}, ["\u03a3\u039f\u03a6\u039f\u03a3"], ["\u03c3\u03bf\u03c6\u03bf\u03c2"], [[1]]),
    ],
)  # fmt: skip
def test_count_vocabulary_rules(kwargs, corpus, names, rows):
    c = ml.CountVectorizer(**kwargs)
    np.testing.assert_array_equal(c.fit_transform(corpus), rows)
    assert c.get_feature_names_out() == names
    fitted = ml.CountVectorizer(**kwargs)
    assert fitted.fit(corpus) is None
    np.testing.assert_array_equal(fitted.transform(corpus), rows)


def test_tfidf_values():
    t = ml.TfidfVectorizer()
    assert repr(t) == "TfidfVectorizer(unfitted)"
    out = t.fit_transform(["the cat", "the dog"])
    assert out[0, 0] == pytest.approx(0.8148024746671689, abs=1e-15)
    assert out[0, 1] == 0.0
    assert out[0, 2] == pytest.approx(0.5797386715376657, abs=1e-15)
    assert t.get_feature_names_out() == ["cat", "dog", "the"]
    assert repr(t) == "TfidfVectorizer(fitted)"
    np.testing.assert_array_equal(t.transform(["the cat", "the dog"]), out)
    np.testing.assert_allclose(np.linalg.norm(out, axis=1), 1.0, rtol=1e-15)
    # Without idf and sublinear scaling a row is the count row over its length.
    plain = ml.TfidfVectorizer(use_idf=False).fit_transform(["aa aa bb", "zz"])
    np.testing.assert_allclose(plain, [[2 / math.sqrt(5), 1 / math.sqrt(5), 0], [0, 0, 1]], rtol=1e-15)
    sub = ml.TfidfVectorizer(use_idf=False, sublinear_tf=True).fit_transform(["aa aa aa bb"])
    w = math.log(3) + 1
    np.testing.assert_allclose(sub, [[w / math.hypot(w, 1), 1 / math.hypot(w, 1)]], rtol=1e-15)


def test_tfidf_transformer():
    w = ml.TfidfTransformer()
    assert repr(w) == "TfidfTransformer(unfitted)"
    counts = np.array([[1.0, 1.0], [1.0, 0.0]])
    assert w.fit(counts) is None
    assert repr(w) == "TfidfTransformer(fitted)"
    idf2 = math.log(1.5) + 1
    np.testing.assert_allclose(w.transform(counts), [[1 / math.hypot(1, idf2), idf2 / math.hypot(1, idf2)], [1, 0]],
                               rtol=1e-15)
    # Negative and NaN entries count for no document and read 0.0.
    odd = np.array([[-1.0, np.nan, 3.0], [2.0, 0.0, 0.0]])
    w2 = ml.TfidfTransformer(use_idf=False)
    w2.fit(odd)
    np.testing.assert_array_equal(w2.transform(odd), [[0, 0, 1], [1, 0, 0]])
    # Zero rows transform to an empty array of the fitted width; strided input is read in place.
    assert w.transform(np.zeros((0, 2))).shape == (0, 2)
    wide = np.array([[1.0, 9.0, 1.0], [1.0, 9.0, 0.0]])
    np.testing.assert_array_equal(w.transform(wide[:, ::2]), w.transform(counts))
    unsmoothed = ml.TfidfTransformer(smooth_idf=False, use_idf=True)
    unsmoothed.fit(np.array([[1.0, 0.0], [1.0, 0.0]]))
    np.testing.assert_array_equal(unsmoothed.transform(np.array([[2.0, 0.0]])), [[1.0, 0.0]])


def test_hashing():
    h = ml.HashingVectorizer()
    assert repr(h) == "HashingVectorizer(n_features=1048576)"
    assert h.fit(["aa"]) is None
    out = h.transform(["the cat the", "x"])
    assert out.shape == (2, 1048576)
    assert np.count_nonzero(out[0]) == 2 and np.count_nonzero(out[1]) == 0
    assert np.linalg.norm(out[0]) == pytest.approx(1.0, abs=1e-15)
    np.testing.assert_array_equal(h.fit_transform(["the cat the"]), out[:1])
    one = ml.HashingVectorizer(n_features=1, alternate_sign=False)
    np.testing.assert_array_equal(one.transform(["aa bb cc", "zz", "x"]), [[1], [1], [0]])
    signed = ml.HashingVectorizer(n_features=1).transform(["aa", "bb", "cc", "dd", "aa bb", "cc dd", "aa cc"])
    assert set(np.unique(signed)) <= {-1.0, 0.0, 1.0}


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: ml.CountVectorizer().fit(["a", "b"]), EMPTY_VOCABULARY),
        (lambda: ml.CountVectorizer().fit_transform(["a b c"]), EMPTY_VOCABULARY),
        (lambda: ml.CountVectorizer(max_features=0).fit(["aa"]), EMPTY_VOCABULARY),
        (lambda: ml.TfidfVectorizer().fit(["a"]), EMPTY_VOCABULARY),
        (lambda: ml.CountVectorizer(ngram_range_min=0).fit([]), "invalid parameter `ngram_range`: min_n must be >= 1, got 0"),
        (lambda: ml.TfidfVectorizer(ngram_range_min=3, ngram_range_max=2).fit_transform(["aa"]),
         "invalid parameter `ngram_range`: min_n (3) must be <= max_n (2)"),
        (lambda: ml.CountVectorizer().fit([]), "invalid input: corpus must not be empty"),
        (lambda: ml.HashingVectorizer().transform([]), "invalid input: corpus must not be empty"),
        (lambda: ml.HashingVectorizer(n_features=0).transform([]), "invalid parameter `n_features`: must be >= 1, got 0"),
        (lambda: ml.CountVectorizer().transform(["aa"]), "CountVectorizer is not fitted yet -- call fit() first"),
        (lambda: ml.CountVectorizer().get_vocabulary(), "CountVectorizer is not fitted yet"),
        (lambda: ml.CountVectorizer().get_feature_names_out(), "CountVectorizer is not fitted yet"),
        (lambda: ml.TfidfVectorizer().transform([]), "TfidfVectorizer is not fitted yet -- call fit() first"),
        (lambda: ml.TfidfVectorizer().get_feature_names_out(), "TfidfVectorizer is not fitted yet"),
        (lambda: ml.TfidfTransformer().transform(np.ones((1, 1))), "TfidfTransformer is not fitted yet -- call fit() first"),
        (lambda: ml.TfidfTransformer().fit(np.zeros((0, 3))),
         "invalid input: count matrix must have at least 1 row and 1 column"),
        (lambda: ml.TfidfTransformer().fit(np.zeros((3, 0))),
         "invalid input: count matrix must have at least 1 row and 1 column"),
    ],
)  # fmt: skip
def test_engine_and_state_refusals(call, text):
    with pytest.raises(RuntimeError) as raised:
        call()
    assert str(raised.value) == text


def test_transform_errors_after_fit():
    c = ml.CountVectorizer()
    c.fit(["aa"])
    with pytest.raises(RuntimeError, match="^invalid input: corpus must not be empty$"):
        c.transform([])
    w = ml.TfidfTransformer()
    w.fit(np.ones((2, 3)))
    with pytest.raises(RuntimeError) as raised:
        w.transform(np.ones((2, 4)))
    assert str(raised.value) == "dimension mismatch: expected 3 features, got 4 columns"


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: ml.CountVectorizer().fit("abc"), "corpus"),
        (lambda: ml.TfidfVectorizer().fit_transform("abc"), "corpus"),
        (lambda: ml.HashingVectorizer().transform("abc"), "corpus"),
        (lambda: ml.HashingVectorizer().fit("abc"), "_corpus"),
    ],
)
def test_str_corpus_is_refused(call, name):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == "Can't extract `str` to `Vec`"
    assert raised.value.__notes__ == [f"while processing '{name}'"]


def test_argument_refusals():
    with pytest.raises(TypeError):
        ml.CountVectorizer().fit(["aa", 3])
    with pytest.raises(TypeError):
        ml.CountVectorizer().fit({"aa"})
    for bad in (np.ones((2, 2), dtype=np.float32), np.ones(3)):
        with pytest.raises(TypeError):
            ml.TfidfTransformer().fit(bad)
        with pytest.raises(TypeError):
            ml.TfidfTransformer().transform(bad)  # before the fit check
    with pytest.raises((OverflowError, TypeError, ValueError)):
        ml.CountVectorizer(max_features=-1)
    with pytest.raises(TypeError):
        ml.HashingVectorizer(alternate_sign=1)


def test_failed_fit_keeps_the_earlier_state():
    c = ml.CountVectorizer()
    c.fit(["aa bb"])
    with pytest.raises(RuntimeError):
        c.fit(["a"])
    with pytest.raises(RuntimeError):
        c.fit_transform([])
    assert c.get_feature_names_out() == ["aa", "bb"]
    c.fit(["cc"])  # a later fit replaces the vocabulary
    assert c.get_feature_names_out() == ["cc"]
    w = ml.TfidfTransformer()
    w.fit(np.ones((2, 2)))
    with pytest.raises(RuntimeError):
        w.fit(np.zeros((0, 5)))
    assert w.transform(np.ones((1, 2))).shape == (1, 2)


def test_dense_output_too_large_is_a_memory_error():
    with pytest.raises(MemoryError):
        ml.HashingVectorizer(n_features=2**62).transform(["aa bb"] * 4)


def test_eight_threads_share_one_fitted_vectoriser():
    corpus = [" ".join(f"w{(i * 7 + k * k) % 53}" for k in range(20)) for i in range(400)]
    t = ml.TfidfVectorizer(ngram_range_max=2)
    expected = t.fit_transform(corpus)
    failures = []

    def work():
        try:
            for _ in range(5):
                if not np.array_equal(t.transform(corpus), expected):
                    failures.append("differs")
        except Exception as exc:  # reported below
            failures.append(repr(exc))

    threads = [threading.Thread(target=work) for _ in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert failures == []
