// CART split search and tree growth at the sizes users fit: 20 columns, 10^3 to
// 10^5 rows. The ratios against scikit-learn belong to the Python bench of the
// tree classes, which times both libraries in fresh processes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "ml/core/matrix.h"
#include "ml/core/random.h"
#include "ml/tree/cart.h"
#include "ml/tree/split_search.h"

namespace {

using namespace rudivir::ml;

struct Data {
  Matrix x;
  std::vector<double> y, labels;
};

// Column j has weight j % 3, so columns 0, 3, ..., 18 carry no signal and the split search has to
// reject them. The fixed seed makes the data repeatable, and rows are drawn in order, so for one p
// a smaller n is a prefix of a larger.
Data make(std::size_t n, std::size_t p) {
  ChaChaRng rng = ChaChaRng::from_seed(1, 12);
  Data d{Matrix(n, p), std::vector<double>(n), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0;
    for (std::size_t j = 0; j < p; ++j) {
      d.x(i, j) = standard_normal(rng);
      s += d.x(i, j) * static_cast<double>(j % 3);
    }
    d.y[i] = s + 0.5 * standard_normal(rng);
    // Labels use s before the noise is added, unlike y. Both bounds fall to the lower class: s =
    // 1.0 gives 1 and s = -1.0 gives 0. With 20 columns s has a deviation near 5.6, so class 1 is
    // the smallest, about one row in seven.
    d.labels[i] = s > 1.0 ? 2.0 : (s > -1.0 ? 1.0 : 0.0);
  }
  return d;
}

void BM_RegressionSplit(benchmark::State& state) {
  const Data d = make(static_cast<std::size_t>(state.range(0)), 20);
  std::vector<std::size_t> samples(d.x.rows);
  // Listing all rows makes this the search a root node would do, with no growth after it.
  std::iota(samples.begin(), samples.end(), std::size_t{0});
  for (auto _ : state) benchmark::DoNotOptimize(find_regression_split(d.x.view(), d.y, samples));
}
BENCHMARK(BM_RegressionSplit)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_RegressionTreeFit(benchmark::State& state) {
  const Data d = make(static_cast<std::size_t>(state.range(0)), 20);
  for (auto _ : state) benchmark::DoNotOptimize(DecisionTreeRegressor{}.fit(d.x.view(), VectorView::of(d.y)));
}
BENCHMARK(BM_RegressionTreeFit)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ClassificationTreeFit(benchmark::State& state) {
  const Data d = make(static_cast<std::size_t>(state.range(0)), 20);
  for (auto _ : state) benchmark::DoNotOptimize(DecisionTreeClassifier{}.fit(d.x.view(), VectorView::of(d.labels)));
}
BENCHMARK(BM_ClassificationTreeFit)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
