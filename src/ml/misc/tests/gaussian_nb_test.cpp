/*
 * Checks Gaussian naive Bayes against moments worked out by hand, then its refusals of mismatched,
 * empty and wrongly sized input. Rows holds the samples and lends a view of them to
 * fit_gaussian_nb, and the resulting model is asked for labels. The samples are chosen so that
 * most expected values are exact in binary and can be compared without a tolerance.
 */
#include "ml/misc/gaussian_nb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace rudivir::ml {
namespace {

// The row count is derived as x.size() / cols, so cols must not be 0. The view borrows x and is
// valid only while this object lives and x is not resized.
struct Rows {
  std::vector<double> x;
  std::size_t cols;
  MatrixView view() const { return MatrixView::row_major(x.data(), x.size() / cols, cols); }
};

TEST(GaussianNB, FitsClassMomentsWithTheVarianceFloor) {
  // labels truncate toward zero: 1.7 and 1.2 join class 1, -0.5 class 0
  const Rows x{{0.0, 1.0, 2.0, 3.0, 10.0, 12.0, 5.0}, 1};
  // Class 2 gets 10 and 12: mean 11, variance 1, the largest of any class and so the base of the
  // floor. The floor is added, not used as a minimum: 0.25 + 0.5 = 0.75.
  const std::vector<double> y{-0.5, 0.0, 1.7, 1.2, 2.0, 2.9, 3.0};
  const auto model = fit_gaussian_nb(GaussianNB{0.5}, x.view(), VectorView::of(y));
  ASSERT_TRUE(model) << model.error().to_string();
  EXPECT_EQ(model->classes, (std::vector<std::int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(model->means.data, (std::vector<double>{0.5, 2.5, 11.0, 5.0}));
  // population variances 0.25, 0.25, 1 and 0 (a single sample); floor 0.5 x 1
  EXPECT_EQ(model->variances.data, (std::vector<double>{0.75, 0.75, 1.5, 0.5}));
  EXPECT_NEAR(model->log_priors[3], std::log(1.0 / 7.0), 1e-15);
  EXPECT_EQ(*model->predict(x.view()), (std::vector<double>{0, 0, 1, 1, 2, 2, 3}));

  // every variance 0: the floor is var_smoothing x 1e-300
  const Rows same{{4.0, 4.0}, 1};
  const std::vector<double> labels{0.0, 2.0};
  const auto flat = fit_gaussian_nb(GaussianNB{}, same.view(), VectorView::of(labels));
  ASSERT_TRUE(flat);
  // The product, about 1e-309, is below the smallest normal double but still greater than 0.
  EXPECT_EQ(flat->variances.data, (std::vector<double>{1e-9 * 1e-300, 1e-9 * 1e-300}));
  // exactly equal scores: the smaller label wins
  EXPECT_EQ(*flat->predict(same.view()), (std::vector<double>{0.0, 0.0}));
}

TEST(GaussianNB, Refusals) {
  const Rows x{{1, 2, 3, 4, 5, 6}, 3};
  const std::vector<double> y{0.0, 1.0};
  EXPECT_EQ(fit_gaussian_nb(GaussianNB{}, x.view(), VectorView{y.data(), 1, 1}).error().to_string(),
            "dimension mismatch: expected X has 2 samples, got y has 1 samples");
  // Zero rows come with zero labels, so the lengths agree and the empty input itself is what gets
  // refused.
  EXPECT_EQ(fit_gaussian_nb(GaussianNB{}, MatrixView::row_major(x.x.data(), 0, 3), VectorView{}).error().to_string(),
            "invalid input: X has 0 samples");
  const auto model = fit_gaussian_nb(GaussianNB{}, x.view(), VectorView::of(y));
  ASSERT_TRUE(model);
  const Rows wide{{1, 2, 3, 4}, 4};
  EXPECT_EQ(model->predict(wide.view()).error().to_string(), "dimension mismatch: expected 3 features, got 4 features");
}

}  // namespace
}  // namespace rudivir::ml
