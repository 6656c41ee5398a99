// The ML linear-algebra routines at the two shapes the estimators meet most:
// a wide-ish 2000×500 and a tall 10^5×50. Each benchmark's label names the BLAS
// behind Eigen, so runs of the two builds (-DRUDIVIR_ML_BLAS=OpenBLAS or not) can
// be told apart; the peers (numpy, scipy, scikit-learn) run in a process of their
// own.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "ml/core/matrix.h"
#include "ml/core/random.h"
#include "ml/linalg/decomposition.h"
#include "ml/linalg/kernels.h"
#include "ml/linalg/solvers.h"
#include "ml_bench_support.h"

namespace {

using rudivir::ml::ChaChaRng;
using rudivir::ml::Matrix;
using rudivir::ml::MatrixView;
using rudivir::ml::VectorView;

using rudivir::bench::blas_name;

const Matrix& fixture(std::size_t rows, std::size_t cols) {
  static std::vector<std::pair<std::pair<std::size_t, std::size_t>, Matrix>> cache;
  for (auto& [shape, m] : cache)
    if (shape == std::pair{rows, cols}) return m;
  ChaChaRng rng = rudivir::ml::seeded_rng(rows * 1000003 + cols);
  Matrix m(rows, cols);
  for (double& v : m.data) v = rudivir::ml::standard_normal(rng);
  cache.emplace_back(std::pair{rows, cols}, std::move(m));
  return cache.back().second;
}

std::vector<double> target(std::size_t rows) {
  const Matrix& x = fixture(rows, 1);
  return std::vector<double>(x.data.begin(), x.data.end());
}

void shape_args(benchmark::internal::Benchmark* b) {
  b->Args({2000, 500})->Args({100000, 50})->Unit(benchmark::kMillisecond);
}

void label(benchmark::State& state) { state.SetLabel(blas_name()); }

void BM_svd(benchmark::State& state) {
  const Matrix& a = fixture(state.range(0), state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(rudivir::ml::svd(a.view()));
  label(state);
}
BENCHMARK(BM_svd)->Apply(shape_args);

void BM_qr_thin(benchmark::State& state) {
  const Matrix& a = fixture(state.range(0), state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(rudivir::ml::qr_thin(a.view()));
  label(state);
}
BENCHMARK(BM_qr_thin)->Apply(shape_args);

// A square system of the matrix's width (the normal equations of a ridge fit).
void BM_lu_solve(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(1));
  const Matrix& a = fixture(n, n);
  const Matrix& b = fixture(n, 1);
  for (auto _ : state) benchmark::DoNotOptimize(rudivir::ml::lu_solve(a.view(), b.view()));
  label(state);
}
BENCHMARK(BM_lu_solve)->Apply(shape_args);

void BM_lstsq(benchmark::State& state) {
  const Matrix& a = fixture(state.range(0), state.range(1));
  const std::vector<double> y = target(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(rudivir::ml::lstsq(a.view(), VectorView::of(y)));
  label(state);
}
BENCHMARK(BM_lstsq)->Apply(shape_args);

void BM_pinv(benchmark::State& state) {
  const Matrix& a = fixture(state.range(0), state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(rudivir::ml::pinv(a.view()));
  label(state);
}
BENCHMARK(BM_pinv)->Apply(shape_args);

void BM_randomized_svd(benchmark::State& state) {
  const Matrix& a = fixture(state.range(0), state.range(1));
  for (auto _ : state) {
    ChaChaRng rng = rudivir::ml::seeded_rng(0);
    benchmark::DoNotOptimize(rudivir::ml::randomized_svd(a.view(), 10, 10, 4, rng));
  }
  label(state);
}
BENCHMARK(BM_randomized_svd)->Apply(shape_args);

// Lasso at a moderate penalty, 1000 sweeps at most.
void BM_coordinate_descent(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Matrix& a = fixture(n, state.range(1));
  const std::vector<double> y = target(n);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        rudivir::ml::coordinate_descent(a.view(), VectorView::of(y), 1000, std::nullopt, 0.1 * n, 1.0, 1e-4));
  label(state);
}
BENCHMARK(BM_coordinate_descent)->Apply(shape_args);

// Lasso on a target the first five columns explain, at a penalty that keeps them:
// the coefficients move, so every sweep reads the whole matrix.
void BM_coordinate_descent_fit(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Matrix& a = fixture(n, state.range(1));
  std::vector<double> y = target(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] *= 0.5;
    for (std::size_t j = 0; j < 5; ++j) y[i] += a(i, j);
  }
  std::size_t sweeps = 0;
  for (auto _ : state) {
    auto fit = rudivir::ml::coordinate_descent(a.view(), VectorView::of(y), 1000, std::nullopt, 0.01 * n, 1.0, 1e-4);
    sweeps = fit ? fit->n_iter : 0;
    benchmark::DoNotOptimize(fit);
  }
  state.counters["sweeps"] = static_cast<double>(sweeps);
  label(state);
}
BENCHMARK(BM_coordinate_descent_fit)->Apply(shape_args);

// Kernels between the matrix and its first 1000 rows (an n×1000 result).
void BM_rbf_kernel(benchmark::State& state) {
  const Matrix& a = fixture(state.range(0), state.range(1));
  const MatrixView head{a.data.data(), 1000, a.cols, static_cast<std::ptrdiff_t>(a.cols), 1};
  for (auto _ : state) benchmark::DoNotOptimize(rudivir::ml::rbf_kernel(a.view(), head, 0.01));
  label(state);
}
BENCHMARK(BM_rbf_kernel)->Apply(shape_args);

void BM_euclidean_distances(benchmark::State& state) {
  const Matrix& a = fixture(state.range(0), state.range(1));
  const MatrixView head{a.data.data(), 1000, a.cols, static_cast<std::ptrdiff_t>(a.cols), 1};
  for (auto _ : state) benchmark::DoNotOptimize(rudivir::ml::euclidean_distances(a.view(), head));
  label(state);
}
BENCHMARK(BM_euclidean_distances)->Apply(shape_args);

void BM_polynomial_kernel(benchmark::State& state) {
  const Matrix& a = fixture(state.range(0), state.range(1));
  const MatrixView head{a.data.data(), 1000, a.cols, static_cast<std::ptrdiff_t>(a.cols), 1};
  for (auto _ : state) benchmark::DoNotOptimize(rudivir::ml::polynomial_kernel(a.view(), head, 3, 0.01, 1.0));
  label(state);
}
BENCHMARK(BM_polynomial_kernel)->Apply(shape_args);

}  // namespace
