// The support vector machines' engine costs: one kernel row through the row
// cache as the solvers fetch it (miss and hit), an SVC fit by SMO with no iteration cap, and the kernel
// expansion of predict (many rows and one row). Width 20, explicit gamma; the
// thread count is the pool's (RUDIVIR_ML_THREADS).
#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>

#include "ml/svm/cache.h"
#include "ml/svm/svc.h"
#include "ml_bench_support.h"

namespace {

using namespace rudivir::ml;

constexpr std::size_t kWidth = 20;

struct Problem {
  Matrix x;
  std::vector<double> y;
};

// Two overlapping classes of smooth pseudo-random rows.
Problem problem(std::size_t n) {
  Problem p{Matrix(n, kWidth), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0;
    for (std::size_t j = 0; j < kWidth; ++j) {
      p.x(i, j) = std::sin(0.37 * static_cast<double>(i * (j + 1)) + static_cast<double>(j));
      s += p.x(i, j) * (j % 2 ? 1.0 : -0.5);
    }
    p.y[i] = s + 0.3 * std::sin(5.1 * static_cast<double>(i)) > 0 ? 1.0 : 0.0;
  }
  return p;
}

void BM_KernelCacheRow(benchmark::State& state) {
  const auto p = problem(static_cast<std::size_t>(state.range(0)));
  const SampleColumns samples(p.x);
  const KernelFn rbf = make_kernel(Kernel::Rbf, 0.05, 0, 3);
  const bool hit = state.range(1) != 0;
  auto cache = *KernelCache::create(kernel_cache_capacity(p.x.rows));
  if (hit) cache.fetch(samples, 0, rbf);
  for (auto _ : state) {
    if (!hit) cache = *KernelCache::create(2);
    benchmark::DoNotOptimize(cache.fetch(samples, 0, rbf).data());
  }
  state.SetLabel(rudivir::bench::blas_name());
}
BENCHMARK(BM_KernelCacheRow)->ArgsProduct({{1000, 10000}, {0, 1}});

void BM_SvcFit(benchmark::State& state) {
  const auto p = problem(static_cast<std::size_t>(state.range(0)));
  const SVC config{.gamma = 0.05, .max_iter = std::numeric_limits<std::uint64_t>::max()};
  for (auto _ : state) {
    auto model = fit(config, p.x.view(), VectorView::of(p.y));
    if (!model) state.SkipWithError(model.error().to_string().c_str());
    benchmark::DoNotOptimize(model);
  }
  state.SetLabel(rudivir::bench::blas_name());
}
BENCHMARK(BM_SvcFit)->Arg(1000)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_KernelExpansion(benchmark::State& state) {
  const auto train = problem(3000);
  const auto model = *fit(SVC{.gamma = 0.05}, train.x.view(), VectorView::of(train.y));
  const auto query = problem(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(model.decision_function(query.x.view()));
  state.counters["support_vectors"] = static_cast<double>(model.support.size());
  state.SetLabel(rudivir::bench::blas_name());
}
BENCHMARK(BM_KernelExpansion)->Arg(1)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
