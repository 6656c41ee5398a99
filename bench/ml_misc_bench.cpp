// The probabilistic, neural and other estimators, timed through the calls users
// make: the Gaussian-process likelihood (one kernel matrix and its Cholesky
// factor) at 500 to 4000 rows, one perceptron epoch, isotonic regression of 10^6
// points, LDA / QDA / PLS fits on 10^5 x 20, and the Gaussian mixture (full, k 5,
// d 10, 100 iterations) and RBM (64 -> 256, batch 10) fits that
// bench/ml_misc_python_bench.py compares with the peer. The label names the BLAS
// behind Eigen.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "ml/core/matrix.h"
#include "ml/core/random.h"
#include "ml/misc/cross_decomposition.h"
#include "ml/misc/discriminant.h"
#include "ml/misc/gaussian_mixture.h"
#include "ml/misc/gaussian_process.h"
#include "ml/misc/isotonic.h"
#include "ml/misc/mlp.h"
#include "ml/misc/rbm.h"
#include "ml_bench_support.h"

namespace {

namespace ml = rudivir::ml;
using rudivir::bench::blas_name;

// The same shape and seed reproduce the same matrix, so runs can be compared. Callers pass
// different seeds where their data should be independent.
ml::Matrix normal(std::size_t rows, std::size_t cols, std::uint64_t seed) {
  ml::ChaChaRng rng = ml::seeded_rng(seed);
  ml::Matrix m(rows, cols);
  for (double& v : m.data) v = ml::standard_normal(rng);
  return m;
}

// Sums each row with weight -1 on even columns and 0.5 on odd ones. With classes 0 the sum itself
// is the regression target; otherwise it is folded into whole labels from 0 to classes - 1.
std::vector<double> target(const ml::Matrix& x, std::size_t classes) {
  std::vector<double> y(x.rows);
  for (std::size_t i = 0; i < x.rows; ++i) {
    double s = 0;
    for (std::size_t j = 0; j < x.cols; ++j) s += x(i, j) * (j % 2 ? 0.5 : -1.0);
    // For 4 classes, s = -5.3 becomes 5.3, then 1.3, then label 1. The absolute value must come
    // first: fmod keeps the sign of its dividend, so -5.3 would give -1.3 and a label of -2.
    y[i] = classes == 0 ? s : std::floor(std::fmod(std::abs(s), static_cast<double>(classes)));
  }
  return y;
}

// No fit comes first; the call gets the kernel and the data directly. The Cholesky factor grows
// with the cube of the rows, so from 2000 to 4000 its share costs about eight times as much, and
// one 4000 x 4000 matrix of doubles takes 128 MB.
void BM_GpLogMarginalLikelihood(benchmark::State& state) {
  const ml::Matrix x = normal(static_cast<std::size_t>(state.range(0)), 5, 1);
  std::vector<double> y = target(x, 0);
  ml::GaussianProcessRegressor gp;
  gp.alpha = 1e-2;
  for (auto _ : state) benchmark::DoNotOptimize(gp.log_marginal_likelihood(gp.kernel, x.view(), y));
  state.SetLabel(blas_name());
}
BENCHMARK(BM_GpLogMarginalLikelihood)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_MlpEpoch(benchmark::State& state) {
  const ml::Matrix x = normal(static_cast<std::size_t>(state.range(0)), 20, 2);
  const std::vector<double> y = target(x, 3);
  ml::MlpConfig config;
  // One iteration makes the measured time that of a single epoch, set-up included, and the fixed
  // random_state repeats the same random choices in every pass.
  config.max_iter = 1;
  config.random_state = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ml::fit_mlp_classifier(config, x.view(), ml::VectorView::of(y)));
  state.SetLabel(blas_name());
}
BENCHMARK(BM_MlpEpoch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Isotonic(benchmark::State& state) {
  const std::size_t n = 1'000'000;
  const ml::Matrix noise = normal(n, 1, 3);
  std::vector<double> x(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    // 7919 shares no factor with 10^6, so x takes each value from 0 to n - 1 once, out of order
    // and without ties: i = 126 gives 997794 and i = 127 wraps to 5713. The fit therefore has to
    // deal with unsorted input.
    x[i] = static_cast<double>((i * 7919) % n);
    // The trend rises by just 1 over the whole range while the noise has unit deviation, so
    // neighbours in x often break the order and there is much to pool.
    y[i] = x[i] * 1e-6 + noise.data[i];
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(ml::IsotonicRegression{}.fit(ml::VectorView::of(x), ml::VectorView::of(y)));
}
BENCHMARK(BM_Isotonic)->Unit(benchmark::kMillisecond);

// One matrix shared by the LDA, QDA and PLS fits, built at the first call. Those benchmarks call
// it through target before their loops, which keeps the generation out of the timing.
const ml::Matrix& wide() {
  static const ml::Matrix x = normal(100'000, 20, 4);
  return x;
}

void BM_LdaFit(benchmark::State& state) {
  const std::vector<double> y = target(wide(), 4);
  for (auto _ : state) benchmark::DoNotOptimize(ml::LinearDiscriminantAnalysis{}.fit(wide().view(), ml::VectorView::of(y)));
  state.SetLabel(blas_name());
}
BENCHMARK(BM_LdaFit)->Unit(benchmark::kMillisecond);

void BM_QdaFit(benchmark::State& state) {
  const std::vector<double> y = target(wide(), 4);
  for (auto _ : state)
    benchmark::DoNotOptimize(ml::QuadraticDiscriminantAnalysis{}.fit(wide().view(), ml::VectorView::of(y)));
  state.SetLabel(blas_name());
}
BENCHMARK(BM_QdaFit)->Unit(benchmark::kMillisecond);

// Class count 0 selects the raw sum, so y is an exact linear combination of the 20 columns, with
// no noise.
void BM_PlsFit(benchmark::State& state) {
  const std::vector<double> y = target(wide(), 0);
  for (auto _ : state) benchmark::DoNotOptimize(ml::fit_pls_regression({}, wide().view(), ml::VectorView::of(y)));
  state.SetLabel(blas_name());
}
BENCHMARK(BM_PlsFit)->Unit(benchmark::kMillisecond);

void BM_GaussianMixtureFit(benchmark::State& state) {
  const ml::Matrix x = normal(static_cast<std::size_t>(state.range(0)), 10, 5);
  // A tol of 0 keeps a small gain from ending the fit early, so the time reflects the iteration
  // cap rather than how soon the data converge.
  const ml::GaussianMixture gmm{.n_components = 5, .tol = 0.0, .random_state = 0};
  for (auto _ : state) benchmark::DoNotOptimize(gmm.fit(x.view()));
  state.SetLabel(blas_name());
}
BENCHMARK(BM_GaussianMixtureFit)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_GaussianMixturePredict(benchmark::State& state) {
  const ml::Matrix x = normal(static_cast<std::size_t>(state.range(0)), 10, 5);
  const ml::GaussianMixture gmm{.n_components = 5, .max_iter = 5, .random_state = 0};
  // Training on a separate 1000 rows gives the same model for all query sizes, even a single row.
  // The temporary matrix lives until the end of this statement, which covers the fit.
  const ml::FittedGaussianMixture model = *gmm.fit(normal(1000, 10, 8).view());
  for (auto _ : state) benchmark::DoNotOptimize(model.predict(x.view()));
  state.SetLabel(blas_name());
}
BENCHMARK(BM_GaussianMixturePredict)->Arg(1)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_RbmFit(benchmark::State& state) {
  ml::Matrix x = normal(static_cast<std::size_t>(state.range(0)), 64, 6);
  // The logistic function maps the normal draws into the range 0 to 1 that Bernoulli units expect:
  // 0 becomes 0.5 and 2 about 0.88.
  for (double& v : x.data) v = 1.0 / (1.0 + std::exp(-v));
  const ml::BernoulliRBM rbm{.random_state = 0};
  for (auto _ : state) benchmark::DoNotOptimize(rbm.fit(x.view()));
  state.SetLabel(blas_name());
}
BENCHMARK(BM_RbmFit)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_RbmTransform(benchmark::State& state) {
  ml::Matrix x = normal(static_cast<std::size_t>(state.range(0)), 64, 7);
  for (double& v : x.data) v = 1.0 / (1.0 + std::exp(-v));
  // Zero iterations skip the training passes, since the cost of transform depends on the matrix
  // shapes and not on how good the weights are.
  const ml::FittedBernoulliRBM model = *ml::BernoulliRBM{.random_state = 0, .n_iter = 0}.fit(x.view());
  for (auto _ : state) benchmark::DoNotOptimize(model.transform(x.view()));
  state.SetLabel(blas_name());
}
BENCHMARK(BM_RbmTransform)->Arg(1)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
