#include "ml/preprocessing/iterative_imputer.h"

#include <gtest/gtest.h>

#include "ml/core/parallel.h"
#include "ml/preprocessing/tests/matrices.h"

namespace rudivir::ml {
namespace {

using namespace testing;

IterativeImputer config(std::size_t max_iter, double tol) {
  IterativeImputer c;
  c.max_iter = max_iter;
  c.tol = tol;
  return c;
}

TEST(IterativeImputer, MatchesReference) {
  // sklearn 1.2.1 IterativeImputer(estimator=Ridge(alpha=1e-8),
  // imputation_order="roman", skip_complete=True, tol=0, max_iter=10) on this
  // matrix, fit and transform of the same matrix.
  const Matrix x = rows_of({{1, 2, kNaN}, {2, kNaN, 5}, {3, 6.5, 7}, {kNaN, 8, 9.5}, {5, 10, 11},
                            {6, 11.5, kNaN}, {7, 15, 15}});
  auto fitted = config(10, 0).fit(x.view());
  ASSERT_TRUE(fitted);
  expect_near(*fitted->transform(x.view()),
              rows_of({{1, 2, 2.9998747484305404},
                       {2, 4.164901314420945, 5},
                       {3, 6.5, 7},
                       {4.250678021918313, 8, 9.5},
                       {5, 10, 11},
                       {6, 11.5, 12.998836180128826},
                       {7, 15, 15}}),
              1e-6);
}

TEST(IterativeImputer, CollinearColumnConvergesEarly) {
  // The second column is twice the first: the regression recovers it exactly, so
  // the second round changes nothing and ends the loop.
  const Matrix x = rows_of({{1, 2}, {2, 4}, {3, kNaN}, {4, 8}, {5, 10}});
  auto fitted = config(10, 1e-3).fit(x.view());
  ASSERT_TRUE(fitted);
  ASSERT_TRUE(fitted->models[1]);
  EXPECT_FALSE(fitted->models[0]);
  EXPECT_NEAR(fitted->models[1]->coefficients[0], 2.0, 1e-6);
  EXPECT_NEAR((*fitted->transform(x.view()))(2, 1), 6.0, 1e-6);
  auto one_round = config(1, 1e-3).fit(x.view());
  auto two_rounds = config(2, 1e-3).fit(x.view());
  EXPECT_EQ(fitted->models[1]->coefficients, two_rounds->models[1]->coefficients);
  EXPECT_NEAR(one_round->models[1]->coefficients[0], 2.0, 1e-6);

  // Two perfectly collinear predictors still give finite coefficients.
  const Matrix collinear = rows_of({{1, 2, 3}, {2, 4, 5}, {3, 6, kNaN}, {4, 8, 9}});
  auto c = config(10, 1e-3).fit(collinear.view());
  for (const double w : c->models[2]->coefficients) EXPECT_TRUE(std::isfinite(w));
  EXPECT_NEAR((*c->transform(collinear.view()))(2, 2), 7.0, 1e-4);
}

TEST(IterativeImputer, ModelsOnlyWhereTheyCanBeFitted) {
  // Nothing missing: no models; transform only fills with the first values.
  auto complete = config(10, 1e-3).fit(rows_of({{1, 2}, {3, 4}}).view());
  EXPECT_FALSE(complete->models[0] || complete->models[1]);
  expect_near(*complete->transform(rows_of({{kNaN, 4}}).view()), rows_of({{2, 4}}), 0.0);
  // One column: no predictors.
  auto single = config(10, 1e-3).fit(column_of({1, kNaN, 3}).view());
  EXPECT_FALSE(single->models[0]);
  expect_near(*single->transform(column_of({kNaN}).view()), column_of({2}), 0.0);
  // One observed value: no model, that value fills.
  auto one_value = config(10, 1e-3).fit(rows_of({{1, 5}, {2, kNaN}, {3, kNaN}}).view());
  EXPECT_FALSE(one_value->models[1]);
  expect_near(*one_value->transform(rows_of({{9, kNaN}}).view()), rows_of({{9, 5}}), 0.0);
  // No rounds: no models.
  auto none = config(0, 1e-3).fit(rows_of({{1, 2}, {2, kNaN}, {3, 6}}).view());
  EXPECT_FALSE(none->models[1]);
  expect_near(*none->transform(rows_of({{1, kNaN}}).view()), rows_of({{1, 4}}), 0.0);
  // No columns.
  auto empty = config(10, 1e-3).fit(Matrix(3, 0).view());
  EXPECT_EQ(empty->n_features_in, 0u);

  // The median first fill.
  IterativeImputer median = config(0, 1e-3);
  median.initial_fill = InitialFill::Median;
  expect_near(*median.fit(column_of({1, 2, 10, kNaN}).view())->transform(column_of({kNaN}).view()), column_of({2}), 0.0);
}

TEST(IterativeImputer, MarkersAndRefusals) {
  EXPECT_EQ(config(10, 1e-3).fit(Matrix(0, 2).view()).error().to_string(),
            "invalid input: all values in feature 0 are missing");
  EXPECT_EQ(config(10, 1e-3).fit(rows_of({{1, kNaN, kNaN}, {2, 3, kNaN}}).view()).error().to_string(),
            "invalid input: all values in feature 2 are missing");
  EXPECT_EQ(config(10, 1e-3).fit(rows_of({{1, kNaN}, {kInf, 3}, {2, 4}}).view()).error().to_string(),
            "invalid input: input contains Inf \xE2\x80\x94 scale or clip extreme values");
  auto fitted = config(10, 1e-3).fit(Matrix(2, 4, 1.0).view());
  EXPECT_EQ(fitted->transform(Matrix(1, 3).view()).error().to_string(),
            "dimension mismatch: expected 4 features, got 3 features");

  // A marker of 0: 1e-20 is missing, NaN is observed.
  IterativeImputer zero = config(0, 1e-3);
  zero.missing_marker = 0.0;
  auto marked = zero.fit(column_of({2, 4, 1e-20}).view());
  EXPECT_EQ(marked->initial_values, std::vector<double>{3});
  auto out = marked->transform(column_of({1e-20, kNaN}).view());
  EXPECT_EQ((*out)(0, 0), 3.0);
  EXPECT_TRUE(std::isnan((*out)(1, 0)));
}

TEST(RidgeNormalEquations, SolvesAndAbsorbsSingularity) {
  // y = 1 + 2 a - 3 b exactly.
  const Matrix f = rows_of({{0, 0}, {1, 0}, {0, 1}, {2, 3}});
  const std::vector<double> t{1, 3, -2, -4};
  const RidgeSolution s = solve_ridge_normal_equations(f.view(), VectorView::of(t));
  EXPECT_NEAR(s.coefficients[0], 2, 1e-7);
  EXPECT_NEAR(s.coefficients[1], -3, 1e-7);
  EXPECT_NEAR(s.intercept, 1, 1e-7);
  // A constant predictor: a zero pivot, coefficient 0.
  const Matrix flat = rows_of({{5}, {5}, {5}});
  const std::vector<double> y{1, 2, 3};
  const RidgeSolution z = solve_ridge_normal_equations(flat.view(), VectorView::of(y));
  EXPECT_EQ(z.coefficients[0], 0.0);
  EXPECT_DOUBLE_EQ(z.intercept, 2.0);
}

TEST(IterativeImputer, ResultsDoNotDependOnThreads) {
  // Enough rows for several partial sums of the normal equations.
  Matrix x = testing::noise(30000, 5, 9, 4.0);
  for (std::size_t i = 0; i < x.rows; ++i) x(i, 4) = x(i, 0) + 0.5 * x(i, 1);
  for (std::size_t at = 3; at < x.data.size(); at += 11) x.data[at] = kNaN;
  auto run = [&] { return *config(5, 0).fit(x.view())->transform(x.view()); };
  Matrix one, eight;
  parallel::run_with_threads(1, [&] { one = run(); });
  parallel::run_with_threads(8, [&] { eight = run(); });
  EXPECT_TRUE(testing::same_bits(one, eight));
}

}  // namespace
}  // namespace rudivir::ml
