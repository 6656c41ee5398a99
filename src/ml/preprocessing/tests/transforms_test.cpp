/*
 * Checks the numerics of the power, quantile and polynomial transforms. The tests fit a
 * configuration to a small matrix, transform the same or other rows with the resulting model, and
 * compare with quoted reference values, hand-worked numbers or a second computation made in the
 * test. Refused input is checked by its full error text, so rewording a message breaks these
 * tests. The last test runs all three transforms under one and eight threads and asks for equal
 * results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/preprocessing/polynomial_features.h"
#include "ml/preprocessing/power_transformer.h"
#include "ml/preprocessing/quantile_transformer.h"
#include "ml/preprocessing/tests/matrices.h"

namespace rudivir::ml {
namespace {

using namespace testing;

// The quoted reference values of the power and quantile tests hold for exactly these numbers, so a
// changed entry makes them stale. All entries are positive, as Box-Cox demands, and no column
// repeats a value.
const Matrix kTieFree = rows_of({{0.3, 10.0}, {1.7, 12.5}, {2.2, 9.0}, {0.9, 30.0}, {5.1, 11.0}, {3.3, 14.0}});

TEST(PowerTransformer, PointFunctions) {
  // The second argument is lambda. At lambda 2 for negative input, and at lambda 0 for the rest,
  // the power formula would divide by zero, so a logarithm takes its place: -log(1 + 1) here,
  // log(1 + 1) on the next line.
  EXPECT_DOUBLE_EQ(yeo_johnson(-1, 2), -std::log(2.0));
  EXPECT_DOUBLE_EQ(yeo_johnson(1, 0), std::log(2.0));
  EXPECT_DOUBLE_EQ(yeo_johnson(3, 2), (16.0 - 1) / 2);
  // Negative input is raised as (1 - x) to the power 2 - lambda and negated: -(4^2 - 1) / 2 =
  // -7.5.
  EXPECT_DOUBLE_EQ(yeo_johnson(-3, 0), -(std::pow(4.0, 2.0) - 1) / 2);
  EXPECT_DOUBLE_EQ(box_cox(std::exp(1.0), 0), 1.0);
  EXPECT_DOUBLE_EQ(box_cox(4, 0.5), 2.0);
  // Box-Cox of values <= 0 is not defined; the formulas answer NaN or an infinity.
  EXPECT_TRUE(std::isinf(box_cox(0, 0)));
  // A negative base with the exponent 0.5 has no real power, so pow yields NaN; the zero above
  // goes through the logarithm to -infinity.
  EXPECT_TRUE(std::isnan(box_cox(-1, 0.5)));
  // No variance: +inf, whatever lambda.
  const std::vector<double> constant{2, 2, 2};
  // The log of a zero variance would be -infinity and look like the best likelihood of all;
  // +infinity keeps a search for the minimum from choosing it.
  EXPECT_EQ(yeo_johnson_nll(constant, 0.3), kInf);
  EXPECT_EQ(box_cox_nll(constant, 0.3), kInf);
}

TEST(PowerTransformer, LambdasNearReference) {
  // sklearn 1.2.1 PowerTransformer lambdas_ on kTieFree (its own optimiser; the
  // grid lands within 0.02): yeo-johnson [0.10352036446107485, -2.1164369962073275],
  // box-cox [0.3791518986804214, -1.933252380533249].
  const struct {
    PowerMethod method;
    double want[2];
  } cases[] = {{PowerMethod::YeoJohnson, {0.10352036446107485, -2.1164369962073275}},
               {PowerMethod::BoxCox, {0.3791518986804214, -1.933252380533249}}};
  for (const auto& c : cases) {
    auto model = PowerTransformer{c.method, true}.fit(kTieFree.view());
    ASSERT_TRUE(model);
    EXPECT_NEAR(model->lambdas[0], c.want[0], 0.02);
    EXPECT_NEAR(model->lambdas[1], c.want[1], 0.02);
    // Standardised output: mean 0, deviation 1 per column.
    auto out = model->transform(kTieFree.view());
    for (std::size_t j = 0; j < 2; ++j) {
      double sum = 0, squares = 0;
      for (std::size_t i = 0; i < out->rows; ++i) sum += (*out)(i, j);
      for (std::size_t i = 0; i < out->rows; ++i) squares += (*out)(i, j) * (*out)(i, j);
      EXPECT_NEAR(sum, 0.0, 1e-12);
      // The mean is already 0, so the mean square is the variance. Dividing by 6 and not 5 pins
      // the population deviation: a model scaling by the sample deviation would give 5/6 here.
      EXPECT_NEAR(squares / 6, 1.0, 1e-12);
    }
  }
}

TEST(PowerTransformer, EdgesAndRefusals) {
  // A constant column keeps lambda 1 and standardises to zeros.
  auto constant = PowerTransformer{}.fit(column_of({3, 3, 3}).view());
  EXPECT_EQ(constant->lambdas, std::vector<double>{1.0});
  // The stored deviation is 1 and not the true 0, which avoids 0 / 0 in transform: lambda 1 leaves
  // 3 as it is, and (3 - 3) / 1 = 0.
  EXPECT_EQ(constant->std, std::vector<double>{1.0});
  expect_near(*constant->transform(column_of({3, 3}).view()), column_of({0, 0}), 0.0);

  const PowerTransformer box_cox_config{PowerMethod::BoxCox, true};
  EXPECT_EQ(box_cox_config.fit(column_of({1, 0, 2}).view()).error().to_string(),
            "invalid input: Box-Cox requires strictly positive values");
  EXPECT_EQ(PowerTransformer{}.fit(column_of({1, kNaN}).view()).error().to_string(),
            "invalid input: input contains NaN \xE2\x80\x94 preprocess with imputation or removal");
  const Matrix empty(0, 2);
  EXPECT_EQ(PowerTransformer{}.fit(empty.view()).error().to_string(), "invalid input: X has 0 samples");
  // Without standardising there is no mean or deviation to estimate, so zero rows are accepted and
  // both columns keep lambda 1. The same matrix is refused above, where standardising is on.
  auto unstandardised = PowerTransformer{PowerMethod::YeoJohnson, false}.fit(empty.view());
  ASSERT_TRUE(unstandardised);
  EXPECT_EQ(unstandardised->lambdas, (std::vector<double>{1, 1}));

  // Box-Cox transform of values <= 0 is kept: NaN or an infinity, no error.
  auto box = PowerTransformer{PowerMethod::BoxCox, false}.fit(column_of({1, 2, 4}).view());
  auto out = box->transform(column_of({0, -1}).view());
  ASSERT_TRUE(out);
  // A positive lambda would map 0 to the finite -1 / lambda, so this also relies on the fit to 1,
  // 2, 4, which are evenly spaced in logarithms, landing at lambda 0 or below.
  EXPECT_FALSE(std::isfinite((*out)(0, 0)));
  EXPECT_EQ(box->transform(rows_of({{1, 2}}).view()).error().to_string(),
            "dimension mismatch: expected 1 features, got 2 features");

  // The lookup is case-sensitive, and an unknown name gives nullopt.
  EXPECT_EQ(power_method_from_text("box-cox"), PowerMethod::BoxCox);
  EXPECT_EQ(power_method_from_text("Box-Cox"), std::nullopt);
}

TEST(QuantileTransformer, MatchesReference) {
  // sklearn 1.2.1 QuantileTransformer(n_quantiles=4) on kTieFree, transform of
  // [[1, 20], [-1, 40], [2, 9.5]]: uniform [[0.20588235294117652, 0.803921568627451],
  // [0, 1], [0.5000000000000001, 0.10000000000000003]]; normal [[-0.8207920883323803,
  // 0.8557124305929721], [-5.199337582605575, 5.19933758270342], [2.78e-16,
  // -1.2815515655446004]] (scipy's exact quantile; the rational approximation is
  // within about 1e-9 of it).
  const Matrix query = rows_of({{1, 20}, {-1, 40}, {2, 9.5}});
  auto uniform = QuantileTransformer{4, OutputDistribution::Uniform}.fit(kTieFree.view());
  ASSERT_TRUE(uniform);
  EXPECT_EQ(uniform->references.size(), 4u);
  // Column 0 sorted is 0.3, 0.9, 1.7, 2.2, 3.3, 5.1; the levels 0, 1/3, 2/3, 1 fall at 0.3,
  // 1.4333, 2.5667 and 5.1. The input 1 lies 0.7 / 1.1333 of the way through the first gap, and a
  // third of that is 0.20588. The values -1 and 40 lie outside the fitted range and clamp to 0 and
  // 1.
  expect_near(*uniform->transform(query.view()),
              rows_of({{0.20588235294117652, 0.803921568627451}, {0, 1}, {0.5000000000000001, 0.10000000000000003}}),
              1e-12);
  auto normal = QuantileTransformer{4, OutputDistribution::Normal}.fit(kTieFree.view());
  // The exact normal quantiles of 0 and 1 are infinite; the finite 5.199 at both ends shows that
  // the probability is held slightly inside the range first.
  expect_near(*normal->transform(query.view()),
              rows_of({{-0.8207920883323803, 0.8557124305929721},
                       {-5.199337582605575, 5.19933758270342},
                       {0.0, -1.2815515655446004}}),
              1e-8);
}

TEST(QuantileTransformer, QuantilesAreTheColumnInTotalOrder) {
  // With one quantile per row the quantiles are the sorted column itself (up to
  // the interpolation's rounding of the levels): signs,
  // zeros of both signs, subnormals and huge values, ties included.
  const double tiny = std::numeric_limits<double>::denorm_min();
  std::vector<double> values = {0.0, -0.0, 3.5, -3.5, tiny, -tiny, 1e308, -1e308, 2.0, 2.0, -0.0, 0.0};
  // The scale runs from 2^-20 to 2^19. The pattern repeats every 1000 steps, so each generated
  // value occurs at least five times, and the product i * 7919 stays below 40 million, well inside
  // int.
  for (int i = 0; i < 5000; ++i) values.push_back(std::ldexp(static_cast<double>((i * 7919) % 1000) - 500.0, i % 40 - 20));
  Matrix x(values.size(), 1);
  for (std::size_t i = 0; i < values.size(); ++i) x(i, 0) = values[i];
  auto model = QuantileTransformer{values.size()}.fit(x.view());
  ASSERT_TRUE(model);
  std::vector<double> want = values;
  // Plain < treats -0.0 and 0.0 as equal and would leave their order open; the sign bit puts the
  // negative zeros first. Without NaN among the values this is a valid strict weak ordering.
  std::sort(want.begin(), want.end(), [](double a, double b) {
    if (a < b) return true;
    if (b < a) return false;
    return std::signbit(a) && !std::signbit(b);
  });
  ASSERT_EQ(model->quantiles[0].size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    if (want[k] == 0.0) {
      // Since -0.0 == 0.0, the comparison below cannot tell the zeros apart; the sign has to be
      // checked by itself.
      EXPECT_EQ(std::signbit(model->quantiles[0][k]), std::signbit(want[k])) << k;
    }
    // The tolerance is relative, so 1e308 may be off by 1e296, while for zeros and the smallest
    // subnormal it comes to 0 and demands an exact match.
    EXPECT_NEAR(model->quantiles[0][k], want[k], std::abs(want[k]) * 1e-12) << k;
  }
}

TEST(QuantileTransformer, Edges) {
  // Three rows: three quantiles, references 0, 0.5, 1.
  auto three = QuantileTransformer{}.fit(column_of({5, 1, 3}).view());
  EXPECT_EQ(three->references, (std::vector<double>{0, 0.5, 1}));
  // The fitted values land on their own references; 0 and 9 lie outside 1 to 5 and clamp to the
  // ends.
  expect_near(*three->transform(column_of({1, 3, 5, 0, 9}).view()), column_of({0, 0.5, 1, 0, 1}), 0.0);

  // Equal quantiles: the search stops on the last of them.
  QuantileTransformerModel ties{{{1, 2, 2, 3}}, {0, 1.0 / 3, 2.0 / 3, 1}, 1, OutputDistribution::Uniform};
  // The value 2 sits at the references 1/3 and 2/3 at once. The result is that of the last equal
  // quantile, neither the first one's 1/3 nor the midpoint 0.5.
  EXPECT_DOUBLE_EQ((*ties.transform(column_of({2}).view()))(0, 0), 2.0 / 3);

  // No quantiles: 0.5 uniform, 0.0 normal.
  for (const auto& [distribution, want] :
       {std::pair{OutputDistribution::Uniform, 0.5}, std::pair{OutputDistribution::Normal, 0.0}}) {
    auto none = QuantileTransformer{0, distribution}.fit(column_of({1, 2}).view());
    EXPECT_EQ((*none->transform(column_of({7}).view()))(0, 0), want);
    const Matrix empty(0, 1);
    // Ten quantiles are asked for, but zero rows leave none to take, so transform falls back to
    // the same constant as with a count of 0.
    auto no_rows = QuantileTransformer{10, distribution}.fit(empty.view());
    EXPECT_EQ((*no_rows->transform(column_of({7}).view()))(0, 0), want);
  }
  // Normal output of the median is 0, of the minimum the quantile of 1e-7.
  auto normal = QuantileTransformer{1000, OutputDistribution::Normal}.fit(column_of({1, 2, 3}).view());
  auto out = normal->transform(column_of({2, 1}).view());
  EXPECT_EQ((*out)(0, 0), 0.0);
  EXPECT_NEAR((*out)(1, 0), -5.199337582, 1e-8);

  EXPECT_EQ(QuantileTransformer{}.fit(column_of({kInf}).view()).error().to_string(),
            "invalid input: input contains Inf \xE2\x80\x94 scale or clip extreme values");
  EXPECT_EQ(output_distribution_from_text("normal"), OutputDistribution::Normal);
  EXPECT_EQ(output_distribution_from_text("gaussian"), std::nullopt);
}

TEST(PolynomialFeatures, TermOrderAndValues) {
  // The default configuration has degree 2, powers allowed and the constant column on. The columns
  // come out as 1, x0, x0x1, x0^2, x1, x1^2, so 2 and 3 give 1, 2, 6, 4, 3, 9.
  auto model = PolynomialFeatures{}.fit(rows_of({{2, 3}}).view());
  ASSERT_TRUE(model);
  expect_near(*model->transform(rows_of({{2, 3}}).view()), rows_of({{1, 2, 6, 4, 3, 9}}), 0.0);
  // The flags are interaction_only, then include_bias; with the second off the leading 1
  // disappears and the other columns keep their order.
  auto no_bias = PolynomialFeatures{2, false, false}.fit(rows_of({{2, 3}}).view());
  expect_near(*no_bias->transform(rows_of({{2, 3}}).view()), rows_of({{2, 6, 4, 3, 9}}), 0.0);

  using T = PolynomialTerm;
  // d = 2, degree 3: 1, x0, x0x1, x0x1^2, x0^2, x0^2x1, x0^3, x1, x1^2, x1^3.
  auto cubic = PolynomialFeatures{3}.fit(Matrix(1, 2).view());
  // A term lists pairs of feature and power by rising feature, and the empty list is the constant
  // 1. The order is depth first: x0 is extended by x1 as far as the degree allows before its own
  // power rises to 2. A product therefore follows the shorter product it extends, which the
  // chained evaluation needs.
  EXPECT_EQ(cubic->terms, (std::vector<T>{{},
                                          {{0, 1}},
                                          {{0, 1}, {1, 1}},
                                          {{0, 1}, {1, 2}},
                                          {{0, 2}},
                                          {{0, 2}, {1, 1}},
                                          {{0, 3}},
                                          {{1, 1}},
                                          {{1, 2}},
                                          {{1, 3}}}));
  // Interactions only, d = 3, degree 3: 1, x0, x0x1, x0x1x2, x0x2, x1, x1x2, x2.
  auto inter = PolynomialFeatures{3, true, true}.fit(Matrix(1, 3).view());
  // With interactions only, a feature enters a term at most once, so the powers are all 1 and the
  // terms are the 2^3 subsets of the features.
  EXPECT_EQ(inter->terms, (std::vector<T>{{},
                                          {{0, 1}},
                                          {{0, 1}, {1, 1}},
                                          {{0, 1}, {1, 1}, {2, 1}},
                                          {{0, 1}, {2, 1}},
                                          {{1, 1}},
                                          {{1, 1}, {2, 1}},
                                          {{2, 1}}}));
  // Values are not read: NaN passes through the products.
  auto nan_out = model->transform(rows_of({{kNaN, 2}}).view());
  EXPECT_TRUE(std::isnan((*nan_out)(0, 1)));
  // Column 5 is x1^2 and has no factor x0, so the NaN in x0 does not reach it.
  EXPECT_EQ((*nan_out)(0, 5), 4.0);
}

TEST(PolynomialFeatures, ChainedColumnsEqualThePowers) {
  // Fitted models extend an earlier column by one factor; a term list in another
  // order (no chain) takes the powers one by one. Both give the same products.
  const Matrix x = rows_of({{1.5, -2.0, 0.5}, {3.0, 0.25, -1.0}});
  for (bool interaction_only : {false, true}) {
    for (bool include_bias : {false, true}) {
      auto model = PolynomialFeatures{4, interaction_only, include_bias}.fit(x.view());
      ASSERT_TRUE(model);
      ASSERT_EQ(model->chain_parent.size(), model->terms.size());
      PolynomialFeaturesModel rebuilt = *model;  // the walk's chain is the one build_chain finds
      rebuilt.build_chain();
      EXPECT_EQ(rebuilt.chain_parent, model->chain_parent);
      EXPECT_EQ(rebuilt.chain_feature, model->chain_feature);
      // Reversing puts x0x1 ahead of x0, the product it would be built from. A parent has to come
      // before its child, so build_chain finds no chain and leaves the parents empty.
      PolynomialFeaturesModel reversed = *model;
      std::reverse(reversed.terms.begin(), reversed.terms.end());
      reversed.build_chain();
      EXPECT_TRUE(reversed.chain_parent.empty());
      Matrix chained = *model->transform(x.view());
      Matrix powers = *reversed.transform(x.view());
      // Column k of the fitted model is column size - 1 - k of the reversed one. The factors are
      // multiplied in a different order, so the results may differ by rounding and are compared
      // with a tolerance.
      for (std::size_t i = 0; i < x.rows; ++i)
        for (std::size_t k = 0; k < model->terms.size(); ++k)
          EXPECT_NEAR(chained(i, k), powers(i, model->terms.size() - 1 - k), 1e-12);
    }
  }
}

TEST(PolynomialFeatures, EachValueIsItsChainProductInAnyLayout) {
  // Every value is its parent column times one input, bit for bit, whether the
  // input rows are contiguous, column-major or reversed, with NaN, infinities and
  // signed zeros passing through the products.
  Matrix x = testing::noise(37, 6, 5, 4.0);
  x(3, 1) = kNaN;
  x(5, 0) = -0.0;
  x(7, 4) = kInf;
  x(9, 5) = -kInf;
  Matrix column_major(x.cols, x.rows);  // x transposed in memory
  for (std::size_t i = 0; i < x.rows; ++i)
    for (std::size_t j = 0; j < x.cols; ++j) column_major(j, i) = x(i, j);
  // column_major stores x(i, j) at j * 37 + i, so the view moves 1 element per row and 37 per
  // column.
  const MatrixView by_columns{column_major.data.data(), x.rows, x.cols, 1, static_cast<std::ptrdiff_t>(x.rows)};
  // The view starts at the last column of row 0 and steps backwards, so its feature 0 is column 5
  // of x. It shows different data from x, which is why the expected values below are read through
  // the view.
  const MatrixView reversed{x.data.data() + x.cols - 1, x.rows, x.cols, static_cast<std::ptrdiff_t>(x.cols), -1};
  for (const PolynomialFeatures config : {PolynomialFeatures{3, false, true}, PolynomialFeatures{2, true, false},
                                          PolynomialFeatures{4, false, false}, PolynomialFeatures{1, false, true}}) {
    auto model = config.fit(x.view());
    ASSERT_TRUE(model);
    const std::size_t width = model->terms.size();
    for (const MatrixView view : {x.view(), by_columns, reversed}) {
      const Matrix got = *model->transform(view);
      bool same = true;
      for (std::size_t i = 0; i < view.rows; ++i) {
        std::vector<double> row(width);
        for (std::size_t k = 0; k < width; ++k) {
          const std::size_t f = model->chain_feature[k];
          const std::size_t p = model->chain_parent[k];
          // A column without a feature is the constant 1, one without a parent is the input
          // itself, and the rest multiply an earlier column. row is filled from left to right, so
          // row[p] is ready only because p is less than k.
          row[k] = f == PolynomialFeaturesModel::kNoColumn ? 1.0
                   : p == PolynomialFeaturesModel::kNoColumn ? view(i, f)
                                                              : row[p] * view(i, f);
          // Bytes are compared because == would reject equal NaNs and accept -0.0 for 0.0.
          same = same && std::memcmp(&row[k], &got.data[i * width + k], sizeof(double)) == 0;
        }
      }
      EXPECT_TRUE(same) << config.degree << " " << config.interaction_only << " stride " << view.col_stride;
    }
  }
}

TEST(PolynomialFeatures, CountsAndLimits) {
  // With powers allowed the count is C(d + degree, degree), less 1 without the constant: C(23, 3)
  // - 1 = 1770 for 20 features at degree 3. With interactions only it is the number of subsets of
  // at most degree features, so degree 9 on 5 features gives 2^5 - 1 = 31 without the constant.
  const struct {
    std::size_t d, degree;
    bool interaction_only, include_bias;
    std::uint64_t count;
  } cases[] = {{2, 2, false, true, 6},      {3, 2, false, true, 10},   {2, 3, false, true, 10},
               {3, 3, true, true, 8},       {20, 3, false, false, 1770}, {0, 5, false, true, 1},
               {5, 9, true, false, 31},     {1, 1000, false, true, 1001}};
  for (const auto& c : cases) {
    EXPECT_EQ(polynomial_column_count(c.d, c.degree, c.interaction_only, c.include_bias), c.count) << c.d << " " << c.degree;
    // A matrix without rows is enough to fit, since the terms depend on the number of columns
    // alone.
    auto model = PolynomialFeatures{c.degree, c.interaction_only, c.include_bias}.fit(Matrix(0, c.d).view());
    ASSERT_TRUE(model);
    EXPECT_EQ(model->terms.size(), c.count);
  }
  EXPECT_EQ(PolynomialFeatures{0}.fit(Matrix(1, 2).view()).error().to_string(),
            "invalid parameter `degree`: must be >= 1");
  // C(30, 10) = 30045015 columns, past 2^20.
  EXPECT_EQ(PolynomialFeatures{10}.fit(Matrix(1, 20).view()).error().to_string(),
            "invalid parameter `degree`: expands 20 features to 30045015 output columns (limit 1048576)");
  // C(2000, 1000) does not fit in 64 bits, so the message gives the largest 64-bit value as a
  // lower bound.
  EXPECT_EQ(PolynomialFeatures{1000}.fit(Matrix(1, 1000).view()).error().to_string(),
            "invalid parameter `degree`: expands 1000 features to more than 18446744073709551615 output columns "
            "(limit 1048576)");
  // A count beyond 64 bits is reported as nullopt. Even the sum d + degree would wrap in a 64-bit
  // size_t, from 3 + SIZE_MAX to 2.
  EXPECT_EQ(polynomial_column_count(3, SIZE_MAX, false, true), std::nullopt);

  // An output too large to address is refused before it is allocated.
  auto model = PolynomialFeatures{1}.fit(Matrix(1, 4).view());
  const double one = 1.0;
  // With both strides 0 every cell is the single value one, so the view claims 2^62 rows without
  // needing storage. Five output columns of that length wrap around in 64-bit arithmetic, so an
  // unchecked size could look small.
  const MatrixView huge{&one, std::size_t{1} << 62, 4, 0, 0};
  EXPECT_THROW((void)model->transform(huge), std::bad_alloc);
  EXPECT_EQ(model->transform(Matrix(1, 3).view()).error().to_string(),
            "dimension mismatch: expected 4 features, got 3 features");
}

TEST(Transforms, ResultsDoNotDependOnThreads) {
  const Matrix x = testing::noise(6000, 9, 11, 3.0);
  auto run = [&] {
    auto power = PowerTransformer{}.fit(x.view());
    auto quantile = QuantileTransformer{200, OutputDistribution::Normal}.fit(x.view());
    auto poly = PolynomialFeatures{3}.fit(x.view());
    return std::make_tuple(power->lambdas, *power->transform(x.view()), *quantile->transform(x.view()),
                           *poly->transform(x.view()));
  };
  // decltype does not evaluate run(); it just names the tuple type, so both results start out
  // empty.
  decltype(run()) one, eight;
  // Fitting and transforming both happen inside the callback, so the thread count governs the two
  // steps alike.
  parallel::run_with_threads(1, [&] { one = run(); });
  parallel::run_with_threads(8, [&] { eight = run(); });
  // The tuples are compared element by element without a tolerance, so a sum whose rounding
  // depended on how rows were divided among threads would fail here.
  EXPECT_TRUE(one == eight);
}

}  // namespace
}  // namespace rudivir::ml
