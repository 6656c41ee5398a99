/*
 * Checks topic fitting on small generated count matrices: which inputs are refused, what the
 * fitted distributions hold, and whether results repeat. A fit yields per-topic term weights and
 * per-document topic weights, and transform then applies the fitted topics to new documents. The
 * tests recompute the stored topics from the stored document weights and compare whole models
 * across thread counts.
 */
#include "ml/decomposition/topic_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/core/random.h"

namespace rudivir::ml {
namespace {

// Documents drawn from two disjoint vocabularies, with the last term unused.
Matrix documents(std::size_t n, std::size_t terms, std::uint64_t seed) {
  ChaChaRng rng = seeded_rng(seed);
  Matrix x(n, terms);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j + 1 < terms; ++j) {
      // Even rows draw from the first half of the terms, odd rows from the rest. With 10 terms,
      // row 0 gets counts below 6 in columns 0 to 4, and row 1 in columns 5 to 8. The bound of 1
      // elsewhere can only give 0.
      const bool own = (i % 2 == 0) == (j < terms / 2);
      x(i, j) = static_cast<double>(uniform_below(rng, own ? 6 : 1));
    }
  return x;
}

double row_sum(const Matrix& m, std::size_t i) {
  double s = 0;
  for (std::size_t j = 0; j < m.cols; ++j) s += m(i, j);
  return s;
}

TEST(TopicModelTest, Refusals) {
  LatentDirichletAllocation lda;
  Matrix x = documents(4, 4, 1);
  x(1, 2) = -1.0;
  EXPECT_EQ(lda.fit(x.view()).error().to_string(),
            "invalid input: negative values in LDA input (document-term matrix) \xE2\x80\x94 this is not supported");
  // Overwrites the negative cell, so NaN is the one fault left in the matrix.
  x(1, 2) = std::nan("");
  EXPECT_EQ(lda.fit(x.view()).error().to_string(),
            "invalid input: input contains NaN \xE2\x80\x94 preprocess with imputation or removal");
  lda.n_components = 0;
  EXPECT_EQ(lda.fit(documents(4, 4, 1).view()).error().to_string(), "invalid parameter `n_components`: must be >= 1");
  // Restored to a valid count so that the empty matrix is what gets refused, and so that the fit
  // below succeeds.
  lda.n_components = 2;
  EXPECT_EQ(lda.fit(Matrix(0, 4).view()).error().to_string(), "invalid input: X has 0 samples");

  const auto model = lda.fit(documents(6, 4, 1).view());
  ASSERT_TRUE(model);
  Matrix y = documents(2, 4, 2);
  y(0, 0) = -0.5;
  EXPECT_EQ(model->transform(y.view()).error().to_string(),
            "invalid input: negative values in LDA transform input \xE2\x80\x94 this is not supported");
  // NaN is refused with the fit's text, naming the row.
  y(0, 0) = std::nan("");
  EXPECT_EQ(model->transform(y.view()).error().to_string(),
            "invalid input: input contains NaN \xE2\x80\x94 preprocess with imputation or removal (row 0)");
  EXPECT_EQ(model->transform(documents(2, 3, 2).view()).error().to_string(),
            "dimension mismatch: expected 4 features, got 3 features");
}

TEST(TopicModelTest, DistributionsAndEdgeRows) {
  const Matrix x = documents(40, 10, 3);
  LatentDirichletAllocation none;
  none.n_components = 3;
  // With no iterations the fit returns its starting topics, already normalised, and document
  // weights that are still zero.
  none.max_iter = 0;
  none.random_state = 4;
  const auto start = none.fit(x.view());
  for (std::size_t t = 0; t < 3; ++t) EXPECT_NEAR(row_sum(start->components, t), 1.0, 1e-15);
  EXPECT_EQ(start->doc_topic, Matrix(40, 3));
  EXPECT_EQ(start->n_iter, 0u);

  LatentDirichletAllocation lda = none;
  lda.max_iter = 5;
  const auto model = lda.fit(x.view());
  EXPECT_EQ(model->n_iter, 5u);
  // The prior was left unset, and the fit resolves it to 1 / n_components.
  EXPECT_DOUBLE_EQ(model->doc_topic_prior, 1.0 / 3.0);
  // The stored topics are the normalised products of the stored document topics.
  for (std::size_t t = 0; t < 3; ++t) {
    // Each term starts at the topic-word prior β = 1/3 and gains its counts weighted by the
    // document's share of the topic. Term 9 has no counts, so it ends at (1/3) / s.
    std::vector<double> row(10, 1.0 / 3.0);
    for (std::size_t i = 0; i < 40; ++i)
      for (std::size_t j = 0; j < 10; ++j) row[j] += model->doc_topic(i, t) * x(i, j);
    double s = 0;
    for (double v : row) s += v;
    for (std::size_t j = 0; j < 10; ++j) EXPECT_NEAR(model->components(t, j), row[j] / s, 1e-14);
    EXPECT_GT(model->components(t, 9), 0.0);  // the unused term keeps β / sum
  }
  // fit_transform is one more document step, not the stored doc_topic.
  EXPECT_NE(*model->transform(x.view()), model->doc_topic);

  // An empty document is uniform with α > 0 and stays all zero with α = 0.
  const Matrix empty(1, 10, 0.0);
  // Without counts only α is left in each topic: (1/3) / (3 · 1/3) = 1/3.
  const Matrix uniform = *model->transform(empty.view());
  for (std::size_t t = 0; t < 3; ++t) EXPECT_DOUBLE_EQ(uniform(0, t), 1.0 / 3.0);
  LatentDirichletAllocation bare = lda;
  // A zero prior leaves an empty document with a zero sum, and the row is expected to stay zero
  // rather than become NaN.
  bare.doc_topic_prior = 0.0;
  EXPECT_EQ(*bare.fit(x.view())->transform(empty.view()), Matrix(1, 3));

  // Copies the batch settings, seed included, so a difference in the topics comes from the
  // learning method alone.
  LatentDirichletAllocation online = lda;
  online.learning_method = LdaLearningMethod::Online;
  const auto blended = online.fit(x.view());
  EXPECT_NE(blended->components, model->components);
  for (std::size_t t = 0; t < 3; ++t) EXPECT_NEAR(row_sum(blended->components, t), 1.0, 1e-14);
}

TEST(TopicModelTest, SeedsAndThreads) {
  const Matrix x = documents(2000, 60, 5);
  LatentDirichletAllocation lda;
  lda.n_components = 4;
  lda.random_state = 9;
  FittedLatentDirichletAllocation one, eight;
  parallel::run_with_threads(1, [&] { one = *lda.fit(x.view()); });
  parallel::run_with_threads(8, [&] { eight = *lda.fit(x.view()); });
  // Compares the whole fitted models exactly, with no tolerance, so a sum whose order depended on
  // the thread count could fail here.
  EXPECT_EQ(one, eight);
  // Only the seed changes, which shows that it really reaches the starting topics.
  lda.random_state = 10;
  EXPECT_NE(lda.fit(x.view())->components, one.components);
}

}  // namespace
}  // namespace rudivir::ml
