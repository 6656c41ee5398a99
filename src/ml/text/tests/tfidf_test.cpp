/*
 * Tests TF-IDF at two levels: the vectoriser that starts from documents, and the transformer that
 * starts from a matrix of counts. Expected values follow from idf = ln((1 + n) / (1 + df)) + 1
 * when smoothed and ln(n / df) + 1 when not, where n is the number of rows and df the number with
 * a positive entry in the column. Fitting alone, fitting with transforming, and weighting a count
 * matrix must agree with one another. The helpers turn nested vectors into sparse matrices and
 * compare the results with a tolerance.
 */
#include "ml/text/tfidf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ml/text/sparse_rows.h"
#include "ml/text/tests/text_matrices.h"

namespace rudivir::ml {
namespace {

using text_testing::dense_rows;
using Corpus = std::vector<std::string>;
using Rows = std::vector<std::vector<double>>;

// The width comes from the first row, so no later row may be longer. No rows give a 0 x 0 matrix,
// and two empty rows a 2 x 0 one. Zeros are not stored, but negative and NaN entries are, which
// the weighting tests rely on.
SparseMatrix csr(const Rows& rows) {
  Matrix m(rows.size(), rows.empty() ? 0 : rows[0].size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = 0; j < rows[i].size(); ++j) m(i, j) = rows[i][j];
  return csr_of_dense(m.view());
}

// The size checks guard the indexing below. A failed ASSERT leaves only this function; the calling
// test carries on with its next case.
void expect_rows_near(const Rows& got, const Rows& want, double tolerance, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), want[i].size()) << what;
    for (std::size_t j = 0; j < got[i].size(); ++j) EXPECT_NEAR(got[i][j], want[i][j], tolerance) << what << " " << i << "," << j;
  }
}

// The columns are cat, dog, the. cat is in one of two documents, so its idf is ln(3/2) + 1 =
// 1.4055; the is in both and gets ln(3/3) + 1 = 1.
TEST(TfidfVectorizer, WeightsTheCatTheDog) {
  const Corpus corpus = {"the cat", "the dog"};
  auto done = TfidfVectorizer{}.fit_transform(corpus);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->fitted.weighting().idf(), (std::vector<double>{1.4054651081081644, 1.4054651081081644, 1.0}));
  const Rows rows = dense_rows(done->matrix);
  EXPECT_DOUBLE_EQ(rows[0][0], 0.8148024746671689);
  EXPECT_EQ(rows[0][1], 0.0);
  EXPECT_DOUBLE_EQ(rows[0][2], 0.5797386715376657);
  EXPECT_EQ(dense_rows(*done->fitted.transform(corpus)), rows);
  EXPECT_EQ(dense_rows(*TfidfVectorizer{}.fit(corpus)->transform(corpus)), rows);

  TfidfVectorizer unsmoothed;
  unsmoothed.smooth_idf = false;
  // Without smoothing, cat gets ln(2/1) + 1 = 1.6931, and a term found in every document still
  // gets 1.
  EXPECT_DOUBLE_EQ(unsmoothed.fit(corpus)->weighting().idf()[0], 1.6931471805599454);
  EXPECT_EQ(unsmoothed.fit(corpus)->weighting().idf()[2], 1.0);

  TfidfVectorizer l1;
  l1.norm = Norm::L1;
  const Rows l1_rows = dense_rows(l1.fit_transform(corpus)->matrix);
  // L1 divides by the sum of the row: 1.4055 / (1.4055 + 1) = 0.5843.
  EXPECT_DOUBLE_EQ(l1_rows[0][0], 0.5842799811856452);
  EXPECT_DOUBLE_EQ(l1_rows[0][2], 0.4157200188143547);

  // One-letter words are no tokens under the default pattern, so no vocabulary is left to weigh.
  EXPECT_EQ(TfidfVectorizer{}.fit(Corpus{"a", "b"}).error().kind(), MlError::Kind::InvalidInput);
}

TEST(TfidfVectorizer, FitWeighsAsTheCountMatrixWould) {
  // fit takes each column's document count from the corpus directly; the
  // weighting learned from fit_transform's count matrix must be the same, with
  // repeated terms, limits on the vocabulary and a fixed one with a term the
  // corpus lacks.
  const Corpus corpus = {"the cat sat on the mat", "the dog", "a cat, a dog and a bird", "bird bird bird",
                         "the the the end"};
  struct Case {
    const char* what;
    TfidfVectorizer config;
  };
  std::vector<Case> cases(6);
  cases[0].what = "defaults";
  cases[1].what = "unsmoothed";
  cases[1].config.smooth_idf = false;
  cases[2].what = "two features";
  // The two most frequent terms stay: the with 6 occurrences and bird with 4.
  cases[2].config.count.max_features = 2;
  cases[3].what = "min_df 2";
  // Keeps bird, cat, dog and the, the terms found in at least two documents.
  cases[3].config.count.min_df = DocFrequencyLimit::of_count(2);
  cases[4].what = "bigrams, binary";
  cases[4].config.count.ngram_range_max = 2;
  cases[4].config.count.binary = true;
  cases[5].what = "fixed vocabulary";
  // zebra is in no document, and without smoothing nothing is added to its document count of 0, so
  // this case takes the path where n / df cannot be used.
  cases[5].config.smooth_idf = false;
  cases[5].config.count.vocabulary = Vocabulary{{"zebra", 0}, {"bird", 1}, {"the", 2}};
  for (const Case& c : cases) {
    const auto fitted = c.config.fit(corpus);
    const auto both = c.config.fit_transform(corpus);
    ASSERT_TRUE(fitted && both) << c.what;
    const auto counted = c.config.count.fit_transform(corpus);
    // The reference value: the weighting is learnt from the finished count matrix, apart from
    // either vectoriser call.
    const auto weights = c.config.weighting().fit(*counted->matrix.sparse_matrix());
    // Compared exactly, without a tolerance: both ways must do the same arithmetic on the same
    // document counts.
    EXPECT_EQ(fitted->weighting().idf(), weights->idf()) << c.what;
    EXPECT_EQ(both->fitted.weighting().idf(), weights->idf()) << c.what;
    EXPECT_EQ(fitted->feature_names(), both->fitted.feature_names()) << c.what;
    EXPECT_EQ(dense_rows(*fitted->transform(corpus)), dense_rows(both->matrix)) << c.what;
  }
}

TEST(TfidfTransformer, Weighting) {
  struct Case {
    const char* what;
    TfidfTransformer config;
    Rows counts;
    std::vector<double> idf;
    Rows weighted;
  };
  // The smoothed idf of a column used by one of two rows, about 1.4055. n3 is one over the length
  // of the row {1, l32}, about 0.5797, so that row becomes {0.5797, 0.8148}.
  const double l32 = std::log(1.5) + 1.0;
  const double n3 = 1.0 / std::sqrt(1.0 + l32 * l32);
  // Each case isolates one switch. With use_idf off, the idf values read as 1. Sublinear scaling
  // turns a count of 3 into ln 3 + 1 = 2.0986 and leaves 1 as it is. A smoothed column that none
  // of three rows uses gets ln(4/1) + 1. Negative and NaN entries are dropped before the norm is
  // taken, so {-1, NaN, 3} becomes {0, 0, 1}, and a row with nothing left stays zero instead of
  // being divided by zero.
  const Case cases[] = {
      {"smoothed", {}, {{1, 1}, {1, 0}}, {1.0, l32}, {{n3, l32 * n3}, {1, 0}}},
      {"unsmoothed: unused and everywhere columns get 1",
       {.use_idf = true, .smooth_idf = false, .sublinear_tf = false, .norm = Norm::None},
       {{2, 0}, {3, 0}},
       {1.0, 1.0},
       {{2, 0}, {3, 0}}},
      {"unused column smoothed", {.use_idf = true, .smooth_idf = true, .sublinear_tf = false, .norm = Norm::None},
       {{1, 0}, {1, 0}, {1, 0}},
       {1.0, std::log(4.0) + 1.0},
       {{1, 0}, {1, 0}, {1, 0}}},
      {"sublinear", {.use_idf = false, .smooth_idf = true, .sublinear_tf = true, .norm = Norm::None},
       {{3, 1}},
       {1.0, 1.0},
       {{std::log(3.0) + 1.0, 1.0}}},
      {"no idf, no norm: counts", {.use_idf = false, .smooth_idf = true, .sublinear_tf = false, .norm = Norm::None},
       {{4, 0, 2}, {0, 0, 0}},
       {1.0, 1.0, 1.0},
       {{4, 0, 2}, {0, 0, 0}}},
      {"negative and NaN entries vanish", {.use_idf = false, .smooth_idf = true, .sublinear_tf = false, .norm = Norm::L2},
       {{-1, std::nan(""), 3}, {-2, 0, 0}},
       {1.0, 1.0, 1.0},
       {{0, 0, 1}, {0, 0, 0}}},
  };
  for (const Case& c : cases) {
    const SparseMatrix counts = csr(c.counts);
    auto fitted = c.config.fit(counts);
    ASSERT_TRUE(fitted) << c.what;
    const std::vector<double>& idf = fitted->idf();
    ASSERT_EQ(idf.size(), c.idf.size()) << c.what;
    for (std::size_t j = 0; j < idf.size(); ++j) EXPECT_DOUBLE_EQ(idf[j], c.idf[j]) << c.what << " " << j;
    auto weighted = fitted->transform(counts);
    ASSERT_TRUE(weighted) << c.what;
    expect_rows_near(dense_rows(*weighted), c.weighted, 1e-15, c.what);
  }
  // A negative entry counts for no document.
  auto negative = TfidfTransformer{}.fit(csr({{-1.0}, {1.0}}));
  // Two rows, but only one with a positive entry: ln((1 + 2) / (1 + 1)) + 1.
  EXPECT_DOUBLE_EQ(negative->idf()[0], std::log(3.0 / 2.0) + 1.0);
}

// Fitting needs at least one row and one column. Transforming needs just the learnt width, so a
// matrix without rows is accepted there.
TEST(TfidfTransformer, Refusals) {
  const char* empty = "invalid input: count matrix must have at least 1 row and 1 column";
  EXPECT_EQ(TfidfTransformer{}.fit(csr({})).error().to_string(), empty);
  EXPECT_EQ(TfidfTransformer{}.fit(csr({{}, {}})).error().to_string(), empty);
  auto fitted = TfidfTransformer{}.fit(csr({{1, 0, 1}}));
  EXPECT_EQ(fitted->transform(csr({{1, 0, 1, 0}})).error().to_string(),
            "dimension mismatch: expected 3 features, got 4 columns");
  // Zero rows transform to zero rows.
  SparseMatrix none{0, 3, SparseOrder::RowMajor, {0}, {}, {}};
  EXPECT_EQ(fitted->transform(none)->n_rows(), 0u);
}

}  // namespace
}  // namespace rudivir::ml
