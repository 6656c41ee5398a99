#include <gtest/gtest.h>

#include <thread>

#include "ml/core/parallel.h"
#include "ml/linear/adapters.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

using testing::problem;

// Every linear model with data it can fit: classifiers get the binary labels,
// the GLMs the positive counts.
std::vector<std::pair<std::unique_ptr<Estimator>, int>> all_models() {
  std::vector<std::pair<std::unique_ptr<Estimator>, int>> out;
  out.emplace_back(make_estimator(LinearRegression{}), 0);
  out.emplace_back(make_estimator(Ridge{}), 0);
  out.emplace_back(make_estimator(RidgeCV{}), 0);
  out.emplace_back(make_estimator(RidgeClassifier{}), 1);
  out.emplace_back(make_estimator(ElasticNet{.alpha = 0.1}), 0);
  out.emplace_back(make_estimator(TweedieRegressor{.power = 1.5}), 2);
  out.emplace_back(make_estimator(PoissonRegressor{}), 2);
  out.emplace_back(make_estimator(GammaRegressor{}), 2);
  out.emplace_back(make_estimator(LogisticRegression{}), 1);
  out.emplace_back(make_estimator(BayesianRidge{}), 0);
  out.emplace_back(make_estimator(ARDRegression{}), 0);
  out.emplace_back(make_estimator(SGDClassifier{.max_iter = 5}), 1);
  out.emplace_back(make_estimator(SGDRegressor{.max_iter = 5}), 0);
  out.emplace_back(make_estimator(Perceptron{.max_iter = 5}), 1);
  out.emplace_back(make_estimator(HuberRegressor{}), 0);
  out.emplace_back(make_estimator(RANSACRegressor{.max_trials = 5}), 0);
  out.emplace_back(make_estimator(TheilSenRegressor{.max_subpopulation = 20}), 0);
  return out;
}

VectorView target(const testing::Problem& p, int which) {
  return which == 0 ? p.yv() : VectorView::of(which == 1 ? p.binary : p.counts);
}

TEST(LinearThreads, PredictionsDoNotDependOnTheThreadCount) {
  // Tall enough for the blocked QR behind the least-squares fits.
  const auto p = problem(20000, 6);
  for (const auto& [estimator, which] : all_models()) {
    std::vector<double> one, eight;
    parallel::run_with_threads(1, [&] { one = *(*estimator->fit(p.x.view(), target(p, which), {}))->predict(p.x.view()); });
    parallel::run_with_threads(8, [&] { eight = *(*estimator->fit(p.x.view(), target(p, which), {}))->predict(p.x.view()); });
    EXPECT_EQ(one, eight);
  }
}

TEST(LinearThreads, OneEstimatorServesEightThreadsAndPoolTasks) {
  const auto p = problem(300, 4);
  for (const auto& [estimator, which] : all_models()) {
    const std::vector<double> reference = *(*estimator->fit(p.x.view(), target(p, which), {}))->predict(p.x.view());
    std::vector<std::vector<double>> results(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 8; ++t)
      threads.emplace_back([&, t] { results[t] = *(*estimator->fit(p.x.view(), target(p, which), {}))->predict(p.x.view()); });
    for (auto& thread : threads) thread.join();
    for (const auto& r : results) EXPECT_EQ(r, reference);
    std::vector<std::vector<double>> pooled(8);
    parallel::run_with_threads(8, [&] {
      parallel::for_each(8, [&](std::size_t t) {
        pooled[t] = *(*estimator->fit(p.x.view(), target(p, which), {}))->predict(p.x.view());
      });
    });
    for (const auto& r : pooled) EXPECT_EQ(r, reference);
  }
}

}  // namespace
}  // namespace rudivir::ml
