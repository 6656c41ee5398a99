/*
 * Checks plain least squares, ridge, cross-validated ridge and the ridge classifier against stored
 * reference predictions, against decompositions computed in the tests, and against one another. A
 * fit or predict call returns a result that converts to bool: on success it is dereferenced, on
 * failure its error text is compared whole, so rewording a message breaks tests here. Larger
 * inputs come from problem(), small hand-made ones from rows(). Tolerances follow the conditioning
 * of the design, while EXPECT_EQ on coefficients demands equal doubles, so a change in the order
 * of arithmetic can fail it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ml/linalg/decomposition.h"
#include "ml/linalg/solvers.h"
#include "ml/linear/ols.h"
#include "ml/linear/ridge.h"
#include "ml/linear/ridge_classifier.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

using testing::max_rel_diff;
using testing::problem;
using testing::rows;

// Serves as a class label below; since NaN compares unequal to itself, checks on it go through
// std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Works on its own copy, so the caller's predictions stay whole. The default of 5 matches the
// number of stored reference values; a vector shorter than k would be padded with zeros rather
// than rejected.
std::vector<double> head(std::vector<double> v, std::size_t k = 5) {
  v.resize(k);
  return v;
}

TEST(LinearRegression, MatchesTheReferenceIncludingADuplicatedColumn) {
  const auto p = problem();
  auto model = fit(LinearRegression{}, p.x.view(), p.yv());
  ASSERT_TRUE(model);
  // sklearn LinearRegression().fit(X, y).predict(X)[:5] on this problem.
  const std::vector<double> expected{2.0721114986079074, 2.1332653178965164, 3.0635400838897366, 4.751556042024342,
                                     6.319838399502583};
  EXPECT_LT(max_rel_diff(head(*model->predict(p.x.view())), expected), 1e-9);
  EXPECT_EQ(model->rank, 3u);

  // Column 0 repeated: the centred design has rank 3 of 4, the coefficients stay
  // finite and the predictions are the peer's minimum-norm ones.
  Matrix dup(p.x.rows, 4);
  for (std::size_t i = 0; i < p.x.rows; ++i) {
    for (std::size_t j = 0; j < 3; ++j) dup(i, j) = p.x(i, j);
    dup(i, 3) = p.x(i, 0);
  }
  auto wide = fit(LinearRegression{}, dup.view(), p.yv());
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->rank, 3u);
  for (double c : wide->coef) EXPECT_TRUE(std::isfinite(c));
  // Minimum norm splits the weight of a repeated column evenly: a total of 2 costs 1 + 1 = 2 as
  // (1, 1) but 4 as (2, 0). Any other split would predict the same values, so the predictions
  // alone could not show it.
  EXPECT_NEAR(wide->coef[0], wide->coef[3], 1e-9);
  // The copy adds nothing to the column space, so these values differ from the three-column ones
  // only in the last digits.
  const std::vector<double> dup_expected{2.0721114986079066, 2.1332653178965146, 3.0635400838897344,
                                         4.751556042024341, 6.319838399502583};
  EXPECT_LT(max_rel_diff(head(*wide->predict(dup.view())), dup_expected), 1e-9);
}

// Whichever route a fit takes (the normal equations of a well-conditioned design,
// the decomposition otherwise), its singular values and coefficients are those
// of the thin SVD of the centred design.
TEST(LinearRegression, AgreesWithTheDecompositionOfTheCentredDesign) {
  const auto p = problem(60, 4);
  const struct {
    const char* name;
    std::vector<double> scales;  // per column
    double blend;                // column 3 moved this far towards column 0
  } cases[] = {
      {"well conditioned", {1, 1, 1, 1}, 0.0},
      {"scales 1e-3 to 1e3", {1e-3, 1, 10, 1e3}, 0.0},
      {"nearly collinear", {1, 1, 1, 1}, 1.0 - 1e-7},
  };
  for (const auto& c : cases) {
    Matrix x(p.x.rows, 4);
    for (std::size_t i = 0; i < x.rows; ++i) {
      // Columns 0 to 2 are copied; column 3 is half of column 0 (3 % 3 = 0) plus a small cosine.
      // Without the cosine it would be an exact multiple of column 0 and the rank would drop to 3.
      for (std::size_t j = 0; j < 4; ++j) x(i, j) = p.x(i, j % 3) * (j == 3 ? 0.5 : 1.0) + (j == 3 ? 0.1 * std::cos(i) : 0.0);
      // With a blend of 1 - 1e-7 only 1e-7 of the distance between columns 3 and 0 remains, which
      // is nearly collinear yet still of full rank.
      x(i, 3) = (1 - c.blend) * x(i, 3) + c.blend * x(i, 0);
      // The shift comes after the scaling, so it is 5 in each column whatever its scale. At scale
      // 1e-3 it is 5000 times the scale factor, so the fit depends on centring accurately.
      for (std::size_t j = 0; j < 4; ++j) x(i, j) = x(i, j) * c.scales[j] + 5.0;
    }
    auto model = fit(LinearRegression{}, x.view(), p.yv());
    ASSERT_TRUE(model) << c.name;
    // From here the test centres X and y by hand, because the fit has an intercept and its
    // singular values belong to the centred design.
    Matrix centred = x;
    std::vector<double> y = p.y;
    double y_sum = 0;
    for (double v : y) y_sum += v;
    for (double& v : y) v -= y_sum / static_cast<double>(y.size());
    for (std::size_t j = 0; j < 4; ++j) {
      double sum = 0;
      // The sum is taken over x while the subtraction writes to centred, so the mean is complete
      // before a value changes.
      for (std::size_t i = 0; i < x.rows; ++i) sum += x(i, j);
      for (std::size_t i = 0; i < x.rows; ++i) centred(i, j) -= sum / static_cast<double>(x.rows);
    }
    const Svd decomposition = svd(centred.view());
    ASSERT_EQ(model->singular_values.size(), decomposition.s.size()) << c.name;
    EXPECT_LT(max_rel_diff(model->singular_values, decomposition.s), 1e-9) << c.name;
    const std::vector<double> coef = lstsq(centred.view(), VectorView::of(y));
    // Near collinearity magnifies rounding in the coefficients far more than in the singular
    // values, hence the looser 1e-6 for the blended case only.
    EXPECT_LT(max_rel_diff(model->coef, coef), c.blend > 0 ? 1e-6 : 1e-10) << c.name;
    // Holds for the nearly collinear case too: the rank cutoff must lie below a singular value
    // that is small but real.
    EXPECT_EQ(model->rank, 4u) << c.name;
  }
}

TEST(LinearRegression, EdgeCases) {
  // More columns than rows: n singular values, rank at most n.
  const Matrix wide = rows({{1, 2, 3}, {4, 5, 7}});
  // The temporary y lives until the end of this full expression, which covers the fit call but
  // nothing after it.
  auto w = fit(LinearRegression{}, wide.view(), VectorView::of(std::vector<double>{1, 2}));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->singular_values.size(), 2u);
  EXPECT_LE(w->rank, 2u);
  EXPECT_EQ(w->coef.size(), 3u);

  // Constant y: zero coefficients, the constant as intercept.
  const auto p = problem(10, 2);
  const std::vector<double> constant(10, 4.25);
  auto c = fit(LinearRegression{}, p.x.view(), VectorView::of(constant));
  ASSERT_TRUE(c);
  for (double v : c->coef) EXPECT_NEAR(v, 0.0, 1e-12);
  EXPECT_NEAR(c->intercept, 4.25, 1e-12);

  // No intercept: exactly 0, the fit passes through the origin.
  auto o = fit(LinearRegression{false}, p.x.view(), p.yv());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->intercept, 0.0);
  // A row of zeros leaves only the intercept in the prediction, so the result is exactly 0
  // whatever the coefficients are.
  EXPECT_EQ((*o->predict(Matrix(1, 2).view()))[0], 0.0);

  // All-zero X: rank 0, zero coefficients, mean of y.
  const Matrix zeros(4, 2);
  const std::vector<double> y{1, 2, 3, 6};
  auto z = fit(LinearRegression{}, zeros.view(), VectorView::of(y));
  ASSERT_TRUE(z);
  EXPECT_EQ(z->rank, 0u);
  EXPECT_EQ(z->coef, (std::vector<double>{0, 0}));
  // (1 + 2 + 3 + 6) / 4 = 3 has no rounding, which is why exact equality works here.
  EXPECT_EQ(z->intercept, 3.0);
}

TEST(LinearRegression, SampleWeights) {
  const auto p = problem(12, 2);
  auto plain = fit(LinearRegression{}, p.x.view(), p.yv());
  FitOptions ones;
  ones.sample_weight = std::vector<double>(12, 1.0);
  auto weighted = fit(LinearRegression{}, p.x.view(), p.yv(), ones);
  ASSERT_TRUE(plain && weighted);
  // Unit weights must not disturb a single bit of the result, so the weighted path has to do
  // arithmetic equivalent to the unweighted one.
  EXPECT_EQ(plain->coef, weighted->coef);
  FitOptions single;
  // One weight is accepted for 12 rows, whereas the two weights below are rejected; a length of
  // one is a special case of the length check.
  single.sample_weight = std::vector<double>{1.0};
  EXPECT_TRUE(fit(LinearRegression{}, p.x.view(), p.yv(), single));
  FitOptions wrong;
  wrong.sample_weight = std::vector<double>{1.0, 2.0};
  EXPECT_EQ(fit(LinearRegression{}, p.x.view(), p.yv(), wrong).error().to_string(),
            "invalid input: sample_weight has 2 entries, expected 12");
}

TEST(LinearModels, InputErrorsComeFirstAndKeepTheirTexts) {
  const Matrix x = rows({{1, 2}, {3, 4}, {5, 6}});
  const std::vector<double> y{1, 2, 3};
  const std::vector<double> short_y{1, 2};
  // Each copy is spoiled in one cell away from the start, so a check that looked only at the first
  // row would miss it.
  Matrix nan = x, inf = x;
  nan(1, 1) = std::numeric_limits<double>::quiet_NaN();
  inf(2, 0) = std::numeric_limits<double>::infinity();
  const Matrix empty(0, 2);
  struct Case {
    MatrixView x;
    VectorView y;
    const char* text;
  };
  const Case cases[] = {
      {x.view(), VectorView::of(short_y), "dimension mismatch: expected X has 3 samples, got y has 2 samples"},
      {empty.view(), VectorView{}, "invalid input: X has 0 samples"},
      {nan.view(), VectorView::of(y), "invalid input: input contains NaN \u2014 preprocess with imputation or removal"},
      {inf.view(), VectorView::of(y), "invalid input: input contains Inf \u2014 scale or clip extreme values"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit(LinearRegression{}, c.x, c.y).error().to_string(), c.text);
    // The data checks come before the alpha check.
    EXPECT_EQ(fit(Ridge{.alpha = -1}, c.x, c.y).error().to_string(), c.text);
    // An empty alpha list is an error of its own, as the RidgeCV test shows. Getting the data text
    // here proves that the data is checked first.
    EXPECT_EQ(fit(RidgeCV{{}, true}, c.x, c.y).error().to_string(), c.text);
  }
  auto model = fit(LinearRegression{}, x.view(), VectorView::of(y));
  ASSERT_TRUE(model);
  // The width is checked at predict time against the 2 columns seen by fit, and the error comes
  // back through the result of predict.
  EXPECT_EQ(model->predict(rows({{1, 2, 3}}).view()).error().to_string(),
            "dimension mismatch: expected 2 features, got 3 features");
}

TEST(Ridge, AlphaRangeTexts) {
  const auto p = problem(8, 2);
  struct Case {
    double alpha;
    const char* text;
  };
  // NaN fails every ordered comparison and infinity satisfies >= 0, so a lone test for alpha < 0
  // would let both through. That is why each has its own text.
  const Case cases[] = {
      {-1, "invalid parameter `alpha`: must be >= 0, got -1"},
      {std::numeric_limits<double>::quiet_NaN(), "invalid parameter `alpha`: must not be NaN"},
      {std::numeric_limits<double>::infinity(), "invalid parameter `alpha`: must not be Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(fit(Ridge{.alpha = c.alpha}, p.x.view(), p.yv()).error().to_string(), c.text);
}

TEST(Ridge, MatchesTheReferenceAndTheSolversAgree) {
  const auto p = problem();
  // The default configuration is the one compared with alpha 1.0 and the SVD solver; changing a
  // default would show up here.
  auto svd = fit(Ridge{}, p.x.view(), p.yv());
  ASSERT_TRUE(svd);
  // sklearn Ridge(alpha=1.0, solver="svd").
  const std::vector<double> expected{2.1301906193397597, 2.185185295747482, 3.059729929445449, 4.652572554934041,
                                     6.1354176567905645};
  EXPECT_LT(max_rel_diff(head(*svd->predict(p.x.view())), expected), 1e-8);
  EXPECT_EQ(svd->n_iter, 0u);
  auto normal = fit(Ridge{.solver = RidgeSolver::NormalEquations}, p.x.view(), p.yv());
  // The default tolerance is replaced by 1e-12 because the iterate must come within 1e-8 of the
  // direct solution below.
  auto cg = fit(Ridge{.tol = 1e-12, .solver = RidgeSolver::ConjugateGradient}, p.x.view(), p.yv());
  ASSERT_TRUE(normal && cg);
  EXPECT_LT(max_rel_diff(normal->coef, svd->coef), 1e-10);
  EXPECT_LT(max_rel_diff(cg->coef, svd->coef), 1e-8);
  EXPECT_GE(cg->n_iter, 1u);
  EXPECT_EQ(normal->n_iter, 0u);
  // With no iterations allowed the solver hands back its zero starting point as a success, not as
  // a convergence error.
  auto none = fit(Ridge{.max_iter = 0, .solver = RidgeSolver::ConjugateGradient}, p.x.view(), p.yv());
  EXPECT_EQ(none->coef, (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(none->n_iter, 0u);

  // alpha 0 is least squares.
  auto ols = fit(LinearRegression{}, p.x.view(), p.yv());
  auto zero = fit(Ridge{.alpha = 0}, p.x.view(), p.yv());
  EXPECT_LT(max_rel_diff(zero->coef, ols->coef), 1e-10);
}

TEST(Ridge, AlphaZeroOnARankDeficientDesignIsTheMinimumNormSolution) {
  // Columns 0 and 1 are equal, so one singular value is zero. At alpha 0 the ridge factor s / (s²
  // + alpha) becomes 0 / 0 there, and that direction has to be dropped for the coefficients to
  // stay finite.
  const Matrix x = rows({{1, 1, 2}, {2, 2, 1}, {3, 3, 5}, {4, 4, 3}});
  const std::vector<double> y{1, 2, 4, 3};
  auto ridge = fit(Ridge{.alpha = 0}, x.view(), VectorView::of(y));
  auto ols = fit(LinearRegression{}, x.view(), VectorView::of(y));
  ASSERT_TRUE(ridge && ols);
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_TRUE(std::isfinite(ridge->coef[j]));
    EXPECT_NEAR(ridge->coef[j], ols->coef[j], 1e-10);
  }
  // d > n pads nothing away: d coefficients.
  auto wide = fit(Ridge{}, rows({{1, 2, 3}, {3, 1, 2}}).view(), VectorView::of(std::vector<double>{1, 0}));
  EXPECT_EQ(wide->coef.size(), 3u);
}

TEST(RidgeCV, ChoosesByLeaveOneOutError) {
  const auto p = problem();
  auto model = fit(RidgeCV{{0.01, 0.1, 1.0, 10.0}, false}, p.x.view(), p.yv());
  ASSERT_TRUE(model);
  // sklearn RidgeCV(alphas=[0.01, 0.1, 1, 10], fit_intercept=False).alpha_.
  EXPECT_EQ(model->alpha, 10.0);
  // One error per candidate alpha, in a vector that the tie check below indexes by position.
  EXPECT_EQ(model->cv_mse.size(), 4u);
  auto ridge = fit(Ridge{.alpha = 10.0, .fit_intercept = false}, p.x.view(), p.yv());
  // The reported coefficients belong to the chosen alpha on the full data, so a plain ridge fit
  // with the same alpha and intercept setting must reproduce them.
  EXPECT_LT(max_rel_diff(model->coef, ridge->coef), 1e-12);

  // Listing the same alpha twice shows that scoring one candidate leaves nothing behind that
  // changes the next: both errors must be equal doubles.
  auto tie = fit(RidgeCV{{1.0, 1.0}, true}, p.x.view(), p.yv());
  EXPECT_EQ(tie->alpha, 1.0);
  EXPECT_EQ(tie->cv_mse[0], tie->cv_mse[1]);

  EXPECT_EQ(fit(RidgeCV{{}, true}, p.x.view(), p.yv()).error().to_string(),
            "invalid parameter `alphas`: must have at least one alpha");

  // Square full-rank design without intercept: at alpha 0 every leverage is 1 and
  // the cap keeps the residuals finite; alpha 0 with a zero singular value gives
  // no NaN either.
  const Matrix square = rows({{1, 2}, {3, 5}});
  auto capped = fit(RidgeCV{{0.0, 1.0}, false}, square.view(), VectorView::of(std::vector<double>{1, 2}));
  ASSERT_TRUE(capped);
  EXPECT_TRUE(std::isfinite(capped->cv_mse[0]));
  // Both columns are equal, giving rank 1 and one zero singular value. y equals either column, so
  // an exact fit exists.
  const Matrix singular = rows({{1, 1}, {2, 2}, {3, 3}});
  auto deficient = fit(RidgeCV{{0.0}, false}, singular.view(), VectorView::of(std::vector<double>{1, 2, 3}));
  ASSERT_TRUE(deficient);
  EXPECT_FALSE(std::isnan(deficient->cv_mse[0]));
  for (double c : deficient->coef) EXPECT_TRUE(std::isfinite(c));
}

TEST(RidgeClassifier, ClassesScoresAndTies) {
  const Matrix x = rows({{0}, {1}, {2}, {3}});
  EXPECT_EQ(fit(RidgeClassifier{}, x.view(), VectorView::of(std::vector<double>{0, 0, 0, 0})).error().to_string(),
            "invalid input: y must contain at least 2 classes");
  // Labels {-1, 3}: 3 is the positive class; a zero score predicts 3.
  auto binary = fit(RidgeClassifier{}, x.view(), VectorView::of(std::vector<double>{-1, -1, 3, 3}));
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->classes, (std::vector<double>{-1, 3}));
  EXPECT_EQ(binary->coef.rows, 1u);
  // The targets -1, -1, 1, 1 average 0 and x averages 1.5, so the fitted line crosses zero exactly
  // at 1.5. That row is the tie and goes to 3; -5 scores negative and 10 positive.
  EXPECT_EQ(*binary->predict(rows({{1.5}, {-5}, {10}}).view()), (std::vector<double>{3, -1, 3}));

  // Three classes with two tied scores: the larger tied label wins. A symmetric
  // design makes classes 0 and 2 score alike at the centre.
  const Matrix sym = rows({{-1}, {-1}, {0}, {0}, {1}, {1}});
  // Without an intercept each class scores coef·0 = 0 at x = 0, so class 1 ties with the other two
  // there and the largest label, 2, is still the answer.
  auto three = fit(RidgeClassifier{.alpha = 100.0, .fit_intercept = false}, sym.view(),
                   VectorView::of(std::vector<double>{0, 0, 1, 1, 2, 2}));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->coef.rows, 3u);
  auto scores = three->decision_scores(rows({{0}}).view());
  EXPECT_EQ((*scores)(0, 0), (*scores)(0, 2));
  EXPECT_EQ((*three->predict(rows({{0}}).view()))[0], 2.0);

  // Weights reach every inner fit; a bad alpha surfaces from the inner ridge.
  FitOptions options;
  options.sample_weight = std::vector<double>{1, 2, 3, 4};
  // Only success is checked here; the next test compares weighted coefficients with those of
  // separate ridge fits.
  EXPECT_TRUE(fit(RidgeClassifier{}, x.view(), VectorView::of(std::vector<double>{0, 1, 0, 1}), options));
  EXPECT_EQ(fit(RidgeClassifier{.alpha = -2}, x.view(), VectorView::of(std::vector<double>{0, 1, 0, 1}))
                .error()
                .to_string(),
            "invalid parameter `alpha`: must be >= 0, got -2");
}

TEST(RidgeClassifier, EachProblemIsTheRidgeFitOfItsOwnTarget) {
  const auto p = problem();
  FitOptions options;
  // Puts an empty vector into the optional first; the push_back through the arrow below needs a
  // value to be present.
  options.sample_weight.emplace();
  // The weights cycle through 1, 2, 3, 4, so row 3 weighs 4 and row 4 weighs 1 again. Unequal
  // weights make a problem that ignored them give different coefficients.
  for (std::size_t i = 0; i < p.y.size(); ++i) options.sample_weight->push_back(1.0 + static_cast<double>(i % 4));
  for (const RidgeSolver solver : {RidgeSolver::Svd, RidgeSolver::NormalEquations, RidgeSolver::ConjugateGradient}) {
    const RidgeClassifier config{.alpha = 0.5, .solver = solver};
    auto model = fit(config, p.x.view(), VectorView::of(p.three), options);
    ASSERT_TRUE(model);
    ASSERT_EQ(model->coef.rows, 3u);
    for (std::size_t r = 0; r < 3; ++r) {
      std::vector<double> t;
      // Class r against the rest: for r = 1 the labels 0, 1, 2 become -1, 1, -1. Comparing with r
      // itself works because the labels are the class positions.
      for (double v : p.three) t.push_back(v == static_cast<double>(r) ? 1.0 : -1.0);
      auto alone = fit(Ridge{.alpha = 0.5, .solver = solver}, p.x.view(), VectorView::of(t), options);
      ASSERT_TRUE(alone);
      // Equality is exact for each solver. Work shared between the class problems is fine only if
      // it leaves every coefficient the same double as a separate fit gives.
      EXPECT_EQ(std::vector<double>(model->coef.row(r).begin(), model->coef.row(r).end()), alone->coef) << r;
      EXPECT_EQ(model->intercepts[r], alone->intercept) << r;
    }
  }
}

TEST(RidgeClassifier, ClassesComeOutAscendingWithNaNLast) {
  std::vector<double> many;
  // Two descending runs of 100 values give 200 labels in which each class appears twice, far
  // apart, so both sorting and removal of duplicates are exercised on a longer input.
  for (int round = 0; round < 2; ++round)
    for (int v = 99; v >= 0; --v) many.push_back(v * 0.5);
  std::vector<double> many_sorted;
  for (int v = 0; v < 100; ++v) many_sorted.push_back(v * 0.5);
  // -0.0 and 0.0 compare equal and must form one class. The two NaN labels must also merge into
  // one, although NaN != NaN would keep them apart under plain equality.
  const struct {
    std::vector<double> y, classes;
  } cases[] = {
      {{2, 0, 1, 0, 2}, {0, 1, 2}},
      {{-0.0, 0.0, 1, 0.0}, {0, 1}},
      {{kNaN, 3, kNaN, -1}, {-1, 3, kNaN}},
      {many, many_sorted},
  };
  for (const auto& c : cases) {
    Matrix x(c.y.size(), 1);
    // The feature values carry no meaning here; only the class list is checked.
    for (std::size_t i = 0; i < c.y.size(); ++i) x(i, 0) = static_cast<double>(i % 7);
    auto model = fit(RidgeClassifier{}, x.view(), VectorView::of(c.y));
    ASSERT_TRUE(model);
    // Stops the test on a wrong count, since the loop below indexes both lists up to the expected
    // length.
    ASSERT_EQ(model->classes.size(), c.classes.size());
    for (std::size_t k = 0; k < c.classes.size(); ++k) {
      if (std::isnan(c.classes[k]))
        EXPECT_TRUE(std::isnan(model->classes[k]));
      else
        EXPECT_EQ(model->classes[k], c.classes[k]) << k;
    }
  }
}

}  // namespace
}  // namespace rudivir::ml
