// The label-propagation graph: the k-nearest-neighbour RBF graph (all distance
// rows on the arena, at most 2·k·n edges) and whole LabelSpreading fits, at
// 10^3 to 10^4 rows of 10 features with k 7. The label names the BLAS behind Eigen.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "ml/core/matrix.h"
#include "ml/core/random.h"
#include "ml/misc/label_propagation.h"
#include "ml_bench_support.h"

namespace {

namespace ml = rudivir::ml;
using rudivir::bench::blas_name;

ml::Matrix normal(std::size_t rows, std::size_t cols, std::uint64_t seed) {
  ml::ChaChaRng rng = ml::seeded_rng(seed);
  ml::Matrix m(rows, cols);
  for (double& v : m.data) v = ml::standard_normal(rng);
  return m;
}

void BM_KnnRbfGraph(benchmark::State& state) {
  const ml::Matrix x = normal(static_cast<std::size_t>(state.range(0)), 10, 1);
  for (auto _ : state) benchmark::DoNotOptimize(ml::knn_rbf_graph(x.view(), 7, 0.1));
  state.SetLabel(blas_name());
}
BENCHMARK(BM_KnnRbfGraph)->Arg(1000)->Arg(4000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_LabelSpreadingFit(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const ml::Matrix x = normal(n, 10, 2);
  std::vector<double> y(n, -1.0);
  for (std::size_t i = 0; i < n; i += 10) y[i] = static_cast<double>(i / 10 % 3);
  const ml::LabelSpreading config{.max_iter = 30, .gamma = 0.1};
  for (auto _ : state) benchmark::DoNotOptimize(config.fit(x.view(), ml::VectorView::of(y)));
  state.SetLabel(blas_name());
}
BENCHMARK(BM_LabelSpreadingFit)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace
