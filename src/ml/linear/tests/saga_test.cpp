#include <gtest/gtest.h>

#include <cmath>

#include "ml/linear/saga.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

using testing::problem;

TEST(Saga, PenaltiesInterceptAndStopping) {
  const auto p = problem();
  // A strong L1 penalty zeroes every coefficient; the intercept still moves
  // toward the log-odds of the targets.
  const SagaResult sparse = saga_fit_binary(p.x.view(), p.binary, {}, 0.0, 10.0, 200, 1e-6, true);
  for (double c : sparse.coef) EXPECT_EQ(c, 0.0);
  double positives = 0;
  for (double t : p.binary) positives += t;
  const double log_odds = std::log(positives / (30 - positives));
  EXPECT_NEAR(sparse.intercept, log_odds, 0.1);

  const SagaResult origin = saga_fit_binary(p.x.view(), p.binary, {}, 0.01, 0.0, 50, 1e-6, false);
  EXPECT_EQ(origin.intercept, 0.0);

  // tol 0 is never met: all epochs run. Equal inputs give equal bits.
  const SagaResult a = saga_fit_binary(p.x.view(), p.binary, {}, 0.01, 0.0, 7, 0.0, true);
  const SagaResult b = saga_fit_binary(p.x.view(), p.binary, {}, 0.01, 0.0, 7, 0.0, true);
  EXPECT_EQ(a.epochs, 7u);
  EXPECT_EQ(a.coef, b.coef);
  EXPECT_EQ(a.intercept, b.intercept);
}

}  // namespace
}  // namespace rudivir::ml
