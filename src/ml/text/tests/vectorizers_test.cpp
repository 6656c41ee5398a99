/*
 * Tests the two vectorisers that turn documents into sparse rows. CountVectorizer learns a
 * vocabulary, or takes a fixed one, and counts terms in its columns; HashingVectorizer learns
 * nothing and derives a term's column and sign from its hash. The count tests run both ways, fit
 * followed by transform and fit_transform in one step, and expect equal results. The refusal tests
 * fix the error texts and also which error wins when several settings are bad.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ml/text/count_vectorizer.h"
#include "ml/text/hashing_vectorizer.h"
#include "ml/text/tests/text_matrices.h"

namespace rudivir::ml {
namespace {

using text_testing::dense_rows;
using Corpus = std::vector<std::string>;
using Names = std::vector<std::string>;
using Rows = std::vector<std::vector<double>>;

// Columns follow the sorted terms, not the order in which they were met: the comes first in the
// corpus but gets column 2.
TEST(CountVectorizer, LearnsSortedVocabularyAndCounts) {
  const Corpus corpus = {"the cat", "the dog"};
  auto fitted = CountVectorizer{}.fit(corpus);
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->feature_names(), (Names{"cat", "dog", "the"}));
  EXPECT_EQ(fitted->vocabulary().at("cat"), 0u);
  EXPECT_EQ(fitted->vocabulary().at("the"), 2u);
  auto counts = fitted->transform(corpus);
  ASSERT_TRUE(counts);
  const SparseMatrix& m = *counts->sparse_matrix();
  // Two entries per row: the offsets 0, 2, 4 bound them, and the column numbers ascend within a
  // row even though "the cat" names column 2 first.
  EXPECT_EQ(m.offsets, (std::vector<std::size_t>{0, 2, 4}));
  EXPECT_EQ(m.indices, (std::vector<std::size_t>{0, 2, 1, 2}));
  // Unknown terms add nothing; a document without known terms is an empty row.
  EXPECT_EQ(dense_rows(*fitted->transform(Corpus{"go go go", "the bird the"})), (Rows{{0, 0, 0}, {0, 0, 2}}));
}

TEST(CountVectorizer, VocabularyRules) {
  struct Case {
    const char* what;
    CountVectorizer config;
    Corpus corpus;
    Names names;
    Rows rows;
  };
  // Each configuration below changes one rule from the defaults, so a failing case points to that
  // rule.
  CountVectorizer binary;
  binary.binary = true;
  CountVectorizer two;
  two.max_features = 2;
  CountVectorizer half;
  // Half of the four documents is 2: aa, in all four, is dropped, while bb, in exactly two, stays.
  // The limit itself is allowed.
  half.max_df = DocFrequencyLimit::of_fraction(0.5);
  CountVectorizer none_shared;
  // A fraction of 0 does not empty the vocabulary: terms in a single document stay, and only aa,
  // which is in two, goes.
  none_shared.max_df = DocFrequencyLimit::of_fraction(0.0);
  CountVectorizer at_least_two;
  at_least_two.min_df = DocFrequencyLimit::of_count(2);
  CountVectorizer bigrams;
  bigrams.ngram_range_min = 2;
  bigrams.ngram_range_max = 2;
  CountVectorizer cased;
  cased.lowercase = false;
  // max_features picks terms by total count and then sorts them again: banana (3) and apple (2)
  // beat cherry (1), yet apple gets column 0. Equal counts are settled by byte order, so of xx,
  // yy, zz and ww the first two in that order, ww and xx, stay. Byte order also puts "Apple"
  // before "apple".
  const Case cases[] = {
      {"repeats count", {}, {"go go go"}, {"go"}, {{3}}},
      {"binary", binary, {"go go go"}, {"go"}, {{1}}},
      {"max_features by frequency", two, {"apple banana", "banana cherry", "banana apple"}, {"apple", "banana"},
       {{1, 1}, {0, 1}, {1, 1}}},
      {"max_features ties by bytes", two, {"xx yy", "zz ww"}, {"ww", "xx"}, {{0, 1}, {1, 0}}},
      {"max_df fraction", half, {"aa bb", "aa cc", "aa bb", "aa dd"}, {"bb", "cc", "dd"},
       {{1, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, 1}}},
      {"fraction 0 still keeps single-document terms", none_shared, {"aa bb", "aa cc"}, {"bb", "cc"},
       {{1, 0}, {0, 1}}},
      {"min_df count", at_least_two, {"aa bb", "aa cc"}, {"aa"}, {{1}, {1}}},
      {"bigrams", bigrams, {"aa bb cc"}, {"aa bb", "bb cc"}, {{1, 1}}},
      {"case kept sorts capitals first", cased, {"Apple apple"}, {"Apple", "apple"}, {{1, 1}}},
  };
  for (const Case& c : cases) {
    auto done = c.config.fit_transform(c.corpus);
    // ASSERT, because the matrix and the names are read through done next.
    ASSERT_TRUE(done) << c.what << ": " << done.error().to_string();
    EXPECT_EQ(done->fitted.feature_names(), c.names) << c.what;
    EXPECT_EQ(dense_rows(done->matrix), c.rows) << c.what;
    // fit then transform gives the same.
    auto fitted = c.config.fit(c.corpus);
    EXPECT_EQ(dense_rows(*fitted->transform(c.corpus)), c.rows) << c.what;
  }
}

TEST(CountVectorizer, Refusals) {
  struct Case {
    CountVectorizer config;
    Corpus corpus;
    const char* text;
  };
  CountVectorizer no_min;
  // This one is paired with an empty corpus below, so it also shows that the n-gram range is
  // checked before the corpus.
  no_min.ngram_range_min = 0;
  CountVectorizer reversed;
  reversed.ngram_range_min = 3;
  reversed.ngram_range_max = 2;
  CountVectorizer big_max;
  big_max.max_df = DocFrequencyLimit::of_fraction(1.5);
  // Both limits are out of range here, and the error has to name max_df, which is checked first.
  CountVectorizer both_bad = big_max;
  both_bad.min_df = DocFrequencyLimit::of_fraction(-0.25);
  CountVectorizer bad_min;
  // NaN compares false with both ends of the range, so a check for "below 0 or above 1" would let
  // it through; it must be refused as well.
  bad_min.min_df = DocFrequencyLimit::of_fraction(std::nan(""));
  CountVectorizer zero_features;
  // Zero features is not a bad parameter here. It filters out everything and ends in the empty
  // vocabulary error.
  zero_features.max_features = 0;
  CountVectorizer max_zero;
  // Unlike the fraction 0 above, a count of 0 is taken literally: a term is in at least one
  // document, so none remains.
  max_zero.max_df = DocFrequencyLimit::of_count(0);
  CountVectorizer bad_pattern;
  bad_pattern.token_pattern = "[";
  const char* empty_vocabulary =
      "invalid input: after applying min_df/max_df/max_features, vocabulary is empty \xE2\x80\x94 all terms were "
      "filtered out";
  const Case cases[] = {
      {no_min, {}, "invalid parameter `ngram_range`: min_n must be >= 1, got 0"},
      {reversed, {"aa"}, "invalid parameter `ngram_range`: min_n (3) must be <= max_n (2)"},
      {big_max, {"aa"}, "invalid parameter `max_df`: fraction must be in [0.0, 1.0], got 1.5"},
      {both_bad, {"aa"}, "invalid parameter `max_df`: fraction must be in [0.0, 1.0], got 1.5"},
      {bad_min, {"aa"}, "invalid parameter `min_df`: fraction must be in [0.0, 1.0], got NaN"},
      {{}, {}, "invalid input: corpus must not be empty"},
      {{}, {"a", "b"}, empty_vocabulary},
      {zero_features, {"aa"}, empty_vocabulary},
      {max_zero, {"aa"}, empty_vocabulary},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.config.fit(c.corpus).error().to_string(), c.text);
    EXPECT_EQ(c.config.fit_transform(c.corpus).error().to_string(), c.text);
  }
  // Kept out of the table because only the parameter's name is compared, not the whole text.
  EXPECT_EQ(bad_pattern.fit(Corpus{"aa"}).error().message(), "token_pattern");
  auto fitted = CountVectorizer{}.fit(Corpus{"aa"});
  // A fitted vectoriser refuses an empty corpus too, with the same words as fitting does.
  EXPECT_EQ(fitted->transform(Corpus{}).error().to_string(), "invalid input: corpus must not be empty");
}

// A fixed vocabulary sets the columns itself, so zz stays ahead of aa although it sorts later. bb
// is not in it and adds nothing.
TEST(CountVectorizer, FixedVocabulary) {
  CountVectorizer config;
  config.vocabulary = Vocabulary{{"zz", 0}, {"aa", 1}};
  config.max_features = 0;  // plays no part with a fixed vocabulary
  auto done = config.fit_transform(Corpus{"aa zz zz bb"});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->fitted.feature_names(), (Names{"zz", "aa"}));
  EXPECT_EQ(dense_rows(done->matrix), (Rows{{2, 1}}));

  // The columns have to be 0 to size - 1, each used once. The three refused maps use column 0
  // twice, start at 1 with a single term, and hold no terms.
  for (Vocabulary bad : {Vocabulary{{"aa", 0}, {"bb", 0}}, Vocabulary{{"aa", 1}}, Vocabulary{}}) {
    config.vocabulary = bad;
    auto refused = config.fit(Corpus{"aa"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), MlError::Kind::InvalidParameter);
    EXPECT_EQ(refused.error().message(), "vocabulary");
  }
}

TEST(HashingVectorizer, HashesSignsAndNormalises) {
  // Pins the hash itself. Columns and signs derive from it, so another hash would make new rows
  // incompatible with those stored or learnt from before.
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);

  HashingVectorizer one;
  one.n_features = 1;
  one.alternate_sign = false;
  // With one column every token falls into column 0. The count of 3 is scaled to 1 by the default
  // norm, and "x", too short to be a token, leaves a zero row.
  EXPECT_EQ(dense_rows(*one.transform(Corpus{"aa bb cc", "zz", "x"})), (Rows{{1}, {1}, {0}}));

  // With signs, the single column holds the sign of the summed token signs.
  HashingVectorizer signed_one = one;
  signed_one.alternate_sign = true;
  // Without a norm the raw sum of signs stays visible: 2, 0 or -2 for two tokens.
  signed_one.norm = Norm::None;
  const std::string tokens[] = {"aa", "bb", "cc", "dd"};
  for (const std::string& a : tokens) {
    for (const std::string& b : tokens) {
      // The top bit of the hash decides the sign: set means -1, clear means +1.
      const double sa = (fnv1a_64(a) >> 63) ? -1.0 : 1.0;
      const double sb = (fnv1a_64(b) >> 63) ? -1.0 : 1.0;
      auto row = dense_rows(*signed_one.transform(Corpus{a + " " + b}));
      EXPECT_EQ(row[0][0], sa + sb) << a << " " << b;
      // Opposite signs cancel to 0, and such an entry must not be stored, so the row has no values
      // at all.
      EXPECT_EQ(signed_one.transform(Corpus{a + " " + b})->sparse_matrix()->values.empty(), sa + sb == 0.0);
    }
  }

  HashingVectorizer wide;
  wide.n_features = 1u << 20;
  auto hashed = wide.transform(Corpus{"the cat the"});
  ASSERT_TRUE(hashed);
  const SparseMatrix& m = *hashed->sparse_matrix();
  ASSERT_EQ(m.indices.size(), 2u);
  // Hash order is unrelated to word order, so the columns have to be sorted within the row.
  EXPECT_LT(m.indices[0], m.indices[1]);
  double length = 0;
  for (double v : m.values) length += v * v;
  EXPECT_NEAR(length, 1.0, 1e-15);
  // The column is the hash modulo the number of features.
  const std::size_t the_column = fnv1a_64("the") % (1u << 20);
  // Either of the two terms may have the lower column, so the entry for "the" is looked up.
  const std::size_t k = m.indices[0] == the_column ? 0 : 1;
  EXPECT_EQ(m.indices[k], the_column);
  // "the" counts 2 and "cat" 1, so the row has length sqrt(5) and the entry a size of 2 / sqrt(5)
  // = 0.894. The sign depends on the hash, hence fabs.
  EXPECT_NEAR(std::fabs(m.values[k]), 2.0 / std::sqrt(5.0), 1e-15);
}

// The first case breaks three rules at once, no features, min_n of 0 and an empty corpus, and the
// feature count has to be reported first.
TEST(HashingVectorizer, Refusals) {
  HashingVectorizer zero;
  zero.n_features = 0;
  zero.ngram_range_min = 0;
  EXPECT_EQ(zero.transform(Corpus{}).error().to_string(), "invalid parameter `n_features`: must be >= 1, got 0");
  HashingVectorizer reversed;
  // Raising only the minimum is enough to reverse the range, because the maximum defaults to 1.
  reversed.ngram_range_min = 2;
  EXPECT_EQ(reversed.transform(Corpus{"aa"}).error().to_string(),
            "invalid parameter `ngram_range`: min_n (2) must be <= max_n (1)");
  EXPECT_EQ(HashingVectorizer{}.transform(Corpus{}).error().to_string(), "invalid input: corpus must not be empty");
}

}  // namespace
}  // namespace rudivir::ml
