// Forest fit and predict with 100 trees on 20 columns, and the isolation forest
// up to 10^6 rows. The ratios against scikit-learn belong to the Python bench of
// the tree classes.
#include <benchmark/benchmark.h>

#include <vector>

#include "ml/core/matrix.h"
#include "ml/core/random.h"
#include "ml/ensemble/isolation_forest.h"
#include "ml/ensemble/random_forest.h"

namespace {

using namespace rudivir::ml;

struct Data {
  Matrix x;
  std::vector<double> labels;
};

Data make(std::size_t n, std::size_t p) {
  ChaChaRng rng = ChaChaRng::from_seed(2, 12);
  Data d{Matrix(n, p), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0;
    for (std::size_t j = 0; j < p; ++j) {
      d.x(i, j) = standard_normal(rng);
      s += d.x(i, j) * static_cast<double>(j % 3);
    }
    d.labels[i] = s > 1.0 ? 2.0 : (s > -1.0 ? 1.0 : 0.0);
  }
  return d;
}

RandomForestClassifier forest() {
  RandomForestClassifier config;
  config.random_state = 0;
  return config;
}

void BM_ForestFit(benchmark::State& state) {
  const Data d = make(static_cast<std::size_t>(state.range(0)), 20);
  for (auto _ : state) benchmark::DoNotOptimize(forest().fit(d.x.view(), VectorView::of(d.labels)));
}
BENCHMARK(BM_ForestFit)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ForestPredict(benchmark::State& state) {
  const Data d = make(static_cast<std::size_t>(state.range(0)), 20);
  const auto model = forest().fit(d.x.view(), VectorView::of(d.labels));
  for (auto _ : state) benchmark::DoNotOptimize(model->predict(d.x.view()));
}
BENCHMARK(BM_ForestPredict)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ForestPredictOneRow(benchmark::State& state) {
  const Data d = make(10000, 20);
  const auto model = forest().fit(d.x.view(), VectorView::of(d.labels));
  const MatrixView row = MatrixView::row_major(d.x.data.data(), 1, 20);
  for (auto _ : state) benchmark::DoNotOptimize(model->predict(row));
}
BENCHMARK(BM_ForestPredictOneRow)->Unit(benchmark::kMicrosecond);

void BM_IsolationForestFit(benchmark::State& state) {
  const Data d = make(static_cast<std::size_t>(state.range(0)), 20);
  IsolationForest config;
  config.random_state = 0;
  for (auto _ : state) benchmark::DoNotOptimize(config.fit(d.x.view()));
}
BENCHMARK(BM_IsolationForestFit)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
