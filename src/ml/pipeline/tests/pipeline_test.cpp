/*
 * Exercises Pipeline and FeatureUnion with a real scaler and regression, and with the configurable
 * ScaleBy fake. The pipeline cases follow data from step to step into the final estimator, and
 * check where fitting stops when a step, the target or the estimator is wrong. The union cases
 * check that outputs stand side by side in list order and that the reported error follows that
 * order too. Errors are compared as whole strings, so a change of wording fails these tests.
 */
#include "ml/pipeline/pipeline.h"

#include <gtest/gtest.h>

#include "ml/core/parallel.h"
#include "ml/linear/adapters.h"
#include "ml/linear/ols.h"
#include "ml/pipeline/feature_union.h"
#include "ml/pipeline/tests/fakes.h"
#include "ml/preprocessing/standard_scaler_transformer.h"

namespace rudivir::ml {
namespace {

using testing::rows_of;
using testing::scale_by;

const Dataset kX = Dataset::dense(rows_of({{1, 0}, {2, 1}, {3, 0}, {4, 1}}));
// For example, row (2, 1) gives 4 + 2 + 1 = 7 and row (4, 1) gives 8 + 2 + 1 = 11. The target is
// exactly linear, so least squares can reproduce it to within rounding.
const std::vector<double> kY = {3, 7, 7, 11};  // 2·a + 2·b + 1
// Must stay below kY: objects at namespace scope in one file are initialised in order of
// declaration, and this one reads kY.
const VectorView kYView = VectorView::of(kY);

PipelineStep transformer_step(std::string name, std::unique_ptr<DynTransformer> t) {
  return {std::move(name), std::move(t)};
}

Pipeline scaled_least_squares() {
  Pipeline p;
  p.steps.push_back(transformer_step("scaler", make_standard_scaler_transformer({})));
  p.final_estimator = NamedEstimator{"lr", make_estimator(LinearRegression{})};
  return p;
}

void expect_near(const std::vector<double>& got, const std::vector<double>& want) {
  // A fatal assertion leaves only this helper, which keeps the loop from indexing past the shorter
  // vector; the calling test carries on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-10);
}

TEST(Pipeline, StepsThenFinalEstimator) {
  const Pipeline p = scaled_least_squares();
  auto fitted = p.fit(kX, kYView, {});
  ASSERT_TRUE(fitted) << fitted.error().to_string();
  ASSERT_TRUE(fitted->final_predictor);
  EXPECT_EQ(fitted->final_predictor->name, "lr");
  // The unseen rows follow the same formula: 2·5 + 2·0 + 1 = 11 and 2·0 + 2·1 + 1 = 3.
  expect_near(*fitted->predict(Dataset::dense(rows_of({{5, 0}, {0, 1}}))), {11, 3});
  // transform stops before the estimator: the scaled input
  const Matrix scaled = *fitted->transform(kX);
  // The second column is 0, 1, 0, 1, with mean 0.5 and population deviation 0.5, so 0 becomes -1
  // and 1 becomes 1.
  EXPECT_NEAR(scaled(0, 1), -1.0, 1e-12);
  EXPECT_NEAR(scaled(1, 1), 1.0, 1e-12);
  // no steps: the estimator fits on x itself
  Pipeline bare;
  bare.final_estimator = NamedEstimator{"lr", make_estimator(LinearRegression{})};
  expect_near(*bare.fit(kX, kYView, {})->predict(kX), kY);
}

TEST(Pipeline, WithoutFinalEstimator) {
  for (bool with_step : {false, true}) {
    SCOPED_TRACE(with_step);
    Pipeline p;
    if (with_step) p.steps.push_back(transformer_step("double", scale_by(2)));
    auto fitted = p.fit(kX, std::nullopt, {});
    ASSERT_TRUE(fitted);
    // Without a step the input itself is expected back. Exact equality is fine with the step too,
    // as doubling these values involves no rounding.
    Matrix expected = *kX.dense_matrix();
    if (with_step)
      for (double& v : expected.data) v *= 2;
    EXPECT_EQ(*fitted->transform(kX), expected);
    EXPECT_EQ(*fitted->transform(Dataset(kX)), expected);  // an owned input
    EXPECT_EQ(fitted->predict(kX).error().to_string(),
              "invalid input: Pipeline has no final estimator \xE2\x80\x94 cannot predict");
  }
}

TEST(Pipeline, Refusals) {
  // the steps are fitted before the missing target is noticed
  Pipeline p;
  auto step = scale_by(1);
  // Taken before the move below, which leaves step null; the fitted copies report to this same
  // probe.
  auto probe = step->probe;
  p.steps.push_back(transformer_step("s", std::move(step)));
  p.final_estimator = NamedEstimator{"lr", make_estimator(LinearRegression{})};
  EXPECT_EQ(p.fit(kX, std::nullopt, {}).error().to_string(), "invalid input: final estimator requires target y");
  EXPECT_EQ(probe->fits.load(), 1);

  Pipeline with_estimator_step;
  // A target is supplied here, so the refusal can only come from the estimator sitting among the
  // steps.
  with_estimator_step.steps.push_back({"lr", make_estimator(LinearRegression{})});
  EXPECT_EQ(with_estimator_step.fit(kX, kYView, {}).error().to_string(),
            "invalid input: estimator step found in transformer list \xE2\x80\x94 use final_estimator instead");

  // a step's failure passes through unchanged and stops the chain
  Pipeline failing;
  auto bad = scale_by(1);
  bad->fail = "step broke";
  auto after = scale_by(1);
  auto after_probe = after->probe;
  failing.steps.push_back(transformer_step("bad", std::move(bad)));
  failing.steps.push_back(transformer_step("after", std::move(after)));
  EXPECT_EQ(failing.fit(kX, std::nullopt, {}).error().to_string(), "invalid input: step broke");
  EXPECT_EQ(after_probe->fits.load(), 0);
}

TEST(Pipeline, SparseBetweenStepsDenseForTheEstimator) {
  const char* dense_text = "invalid input: expected dense dataset, got sparse \xE2\x80\x94 call to_dense() first";
  auto sparse_step = [] {
    auto s = scale_by(1);
    s->sparse_out = true;
    return s;
  };
  // sparse, then a step that reads any set: fine
  Pipeline chained;
  chained.steps.push_back(transformer_step("sparse", sparse_step()));
  // ScaleBy converts its input with to_dense and answers dense by default, so the regression after
  // it never meets the sparse output of the first step.
  chained.steps.push_back(transformer_step("dense", scale_by(1)));
  chained.final_estimator = NamedEstimator{"lr", make_estimator(LinearRegression{})};
  auto fitted = chained.fit(kX, kYView, {});
  ASSERT_TRUE(fitted);
  expect_near(*fitted->predict(kX), kY);

  Pipeline last_sparse;
  last_sparse.steps.push_back(transformer_step("sparse", sparse_step()));
  last_sparse.final_estimator = NamedEstimator{"lr", make_estimator(LinearRegression{})};
  EXPECT_EQ(last_sparse.fit(kX, kYView, {}).error().to_string(), dense_text);
  // With the estimator gone the same sparse step fits without error. The refusal moves to
  // transform, which has to hand back a dense Matrix.
  last_sparse.final_estimator.reset();
  auto transform_only = last_sparse.fit(kX, std::nullopt, {});
  ASSERT_TRUE(transform_only);
  EXPECT_EQ(transform_only->transform(kX).error().to_string(), dense_text);
}

TEST(FeatureUnion, SideBySideInListOrder) {
  FeatureUnion fu;
  fu.transformers.push_back({"ten", scale_by(10)});
  auto sparse = scale_by(-1);
  sparse->sparse_out = true;
  fu.transformers.push_back({"neg", std::move(sparse)});
  auto done = fu.fit_transform(Dataset::dense(rows_of({{1, 2}, {3, 0}})), std::nullopt);
  ASSERT_TRUE(done);
  // Row (3, 0) becomes 30, 0 from the first transformer and -3, 0 from the second. The second
  // one's zero is not stored in its sparse output, so the union also has to fill in the gaps when
  // it joins dense and sparse parts.
  const Matrix expected = rows_of({{10, 20, -1, -2}, {30, 0, -3, 0}});
  EXPECT_EQ(*done->output.dense_matrix(), expected);
  EXPECT_EQ(*done->fitted.transform(Dataset::dense(rows_of({{1, 2}, {3, 0}})))->dense_matrix(), expected);
  // its transform does not test the column count
  EXPECT_EQ(done->fitted.transform(Dataset::dense(rows_of({{1}})))->dense_matrix()->cols, 2U);

  for (std::size_t threads : {1U, 8U}) {
    parallel::run_with_threads(threads, [&] {
      FeatureUnion failing;
      auto first = scale_by(1);
      first->fail = "first";
      // With eight threads the wait gives the second transformer time to fail before the first.
      // The error must still be the first in list order, not the first in time, and the same as
      // with one thread.
      first->wait = std::chrono::milliseconds(30);
      auto second = scale_by(1);
      second->fail = "second";
      failing.transformers.push_back({"a", std::move(first)});
      failing.transformers.push_back({"b", std::move(second)});
      EXPECT_EQ(failing.fit_transform(kX, std::nullopt).error().to_string(), "invalid input: first");
    });
  }
  // A union of no transformers succeeds and gives the default empty matrix, even though kX has
  // four rows.
  EXPECT_EQ(*FeatureUnion{}.fit_transform(kX, std::nullopt)->output.dense_matrix(), Matrix());
}

}  // namespace
}  // namespace rudivir::ml
