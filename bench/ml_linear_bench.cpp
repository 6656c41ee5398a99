// The three iterative solvers of the linear models, timed through the fits users
// run, at 10^3, 10^4 and 10^5 rows of 20 features: coordinate descent (a lasso),
// L-BFGS (a binary logistic regression with its defaults) and one SGD epoch (a
// hinge classifier with max_iter 1). The label names the BLAS behind Eigen;
// bench/ml_linear_peers.py runs the same fits in the peer, in a process of its
// own, and prints the ratios.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "ml/core/matrix.h"
#include "ml/core/random.h"
#include "ml/linear/elastic_net.h"
#include "ml/linear/logistic.h"
#include "ml/linear/sgd.h"
#include "ml_bench_support.h"

namespace {

using rudivir::ml::Matrix;
using rudivir::ml::VectorView;

using rudivir::bench::blas_name;

struct Data {
  Matrix x;
  std::vector<double> y;       // x·w + noise
  std::vector<double> labels;  // y > 0
};

const Data& fixture(std::size_t rows) {
  static std::vector<std::pair<std::size_t, Data>> cache;
  for (auto& [n, d] : cache)
    if (n == rows) return d;
  constexpr std::size_t kCols = 20;
  rudivir::ml::ChaChaRng rng = rudivir::ml::seeded_rng(rows);
  Data d{Matrix(rows, kCols), std::vector<double>(rows), std::vector<double>(rows)};
  for (double& v : d.x.data) v = rudivir::ml::standard_normal(rng);
  for (std::size_t i = 0; i < rows; ++i) {
    double s = 0.5 * rudivir::ml::standard_normal(rng);
    for (std::size_t j = 0; j < kCols; ++j) s += d.x(i, j) * (j % 3 == 0 ? 1.0 : (j % 3 == 1 ? -0.5 : 0.0));
    d.y[i] = s;
    d.labels[i] = s > 0 ? 1.0 : 0.0;
  }
  cache.emplace_back(rows, std::move(d));
  return cache.back().second;
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
}

// The peer averages its squared errors, so its alpha 0.1 is ours 0.1·n.
void BM_coordinate_descent(benchmark::State& state) {
  const Data& d = fixture(static_cast<std::size_t>(state.range(0)));
  const auto config = rudivir::ml::lasso(0.1 * static_cast<double>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(rudivir::ml::fit(config, d.x.view(), VectorView::of(d.y)));
  state.SetLabel(blas_name());
}
BENCHMARK(BM_coordinate_descent)->Apply(sizes);

void BM_lbfgs_logistic(benchmark::State& state) {
  const Data& d = fixture(static_cast<std::size_t>(state.range(0)));
  const rudivir::ml::LogisticRegression config;
  for (auto _ : state) benchmark::DoNotOptimize(rudivir::ml::fit(config, d.x.view(), VectorView::of(d.labels)));
  state.SetLabel(blas_name());
}
BENCHMARK(BM_lbfgs_logistic)->Apply(sizes);

void BM_sgd_epoch(benchmark::State& state) {
  const Data& d = fixture(static_cast<std::size_t>(state.range(0)));
  rudivir::ml::SGDClassifier config;
  config.max_iter = 1;
  for (auto _ : state) benchmark::DoNotOptimize(rudivir::ml::fit(config, d.x.view(), VectorView::of(d.labels)));
  state.SetLabel(blas_name());
}
BENCHMARK(BM_sgd_epoch)->Apply(sizes);

}  // namespace
