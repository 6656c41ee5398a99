// Histogram boosting's inner pieces at the sizes users fit (20 columns, 10^3 to
// 10^6 rows): binning, one feature's histogram, a whole histogram tree (split
// search included), the regressor's fit and predict, and the two-class
// classifier's fit (varying hessians and the sigmoid pass), and the pass that
// fills two features' cells (baseline and AVX2). The ratios against
// scikit-learn and xgboost belong to the Python bench of the boosting classes.
#include <benchmark/benchmark.h>

#include <numeric>
#include <vector>

#include "ml/boost/hist_gradient_boosting.h"
#include "ml/boost/histogram.h"
#include "ml/boost/internal/pair_fill.h"
#include "ml/core/matrix.h"
#include "ml/core/random.h"

namespace {

using namespace rudivir::ml;

struct Data {
  Matrix x;
  std::vector<double> y;
};

Data make(std::size_t n, std::size_t p) {
  ChaChaRng rng = ChaChaRng::from_seed(1, 12);
  Data d{Matrix(n, p), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0;
    for (std::size_t j = 0; j < p; ++j) {
      d.x(i, j) = standard_normal(rng);
      s += d.x(i, j) * static_cast<double>(j % 3);
    }
    d.y[i] = s + 0.5 * standard_normal(rng);
  }
  return d;
}

std::size_t rows_of(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }

void BM_BinFeatures(benchmark::State& state) {
  const Data d = make(rows_of(state), 20);
  for (auto _ : state) benchmark::DoNotOptimize(bin_features(d.x.view(), 255, false));
}
BENCHMARK(BM_BinFeatures)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The same values stored column after column (as a Fortran-ordered array comes).
void BM_BinFeaturesColumnMajor(benchmark::State& state) {
  const Data d = make(rows_of(state), 20);
  Matrix columns(d.x.cols, d.x.rows);
  for (std::size_t i = 0; i < d.x.rows; ++i)
    for (std::size_t j = 0; j < d.x.cols; ++j) columns(j, i) = d.x(i, j);
  for (auto _ : state) benchmark::DoNotOptimize(bin_features(columns.view().transposed(), 255, false));
}
BENCHMARK(BM_BinFeaturesColumnMajor)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_BuildHistogram(benchmark::State& state) {
  const Data d = make(rows_of(state), 1);
  const BinnedMatrix b = bin_features(d.x.view(), 255, false);
  std::vector<std::size_t> samples(d.x.rows);
  std::iota(samples.begin(), samples.end(), std::size_t{0});
  const std::vector<double> h(d.x.rows, 1.0);
  for (auto _ : state)
    benchmark::DoNotOptimize(build_histogram(b.columns[0], d.y, h, samples, b.bin_infos[0].n_bins));
}
BENCHMARK(BM_BuildHistogram)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void BM_GrowHistTree(benchmark::State& state) {
  const Data d = make(rows_of(state), 20);
  const BinnedMatrix b = bin_features(d.x.view(), 255, false);
  std::vector<std::size_t> samples(d.x.rows);
  std::iota(samples.begin(), samples.end(), std::size_t{0});
  const std::vector<double> h(d.x.rows, 1.0);
  for (auto _ : state) {
    HistTree tree;
    grow_hist_tree(b, d.y, h, samples, {6, 20, 0.0, {}}, 0, tree);
    benchmark::DoNotOptimize(tree);
  }
}
BENCHMARK(BM_GrowHistTree)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_HistRegressorFit(benchmark::State& state) {
  const Data d = make(rows_of(state), 20);
  for (auto _ : state)
    benchmark::DoNotOptimize(HistGradientBoostingRegressor{}.fit(d.x.view(), VectorView::of(d.y)));
}
BENCHMARK(BM_HistRegressorFit)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_HistClassifierFit(benchmark::State& state) {
  Data d = make(rows_of(state), 20);
  for (double& v : d.y) v = v > 0.0 ? 1.0 : 0.0;
  for (auto _ : state)
    benchmark::DoNotOptimize(HistGradientBoostingClassifier{}.fit(d.x.view(), VectorView::of(d.y)));
}
BENCHMARK(BM_HistClassifierFit)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_HistRegressorPredict(benchmark::State& state) {
  const Data d = make(rows_of(state), 20);
  const auto model = HistGradientBoostingRegressor{}.fit(d.x.view(), VectorView::of(d.y));
  for (auto _ : state) benchmark::DoNotOptimize(model->predict(d.x.view()));
}
BENCHMARK(BM_HistRegressorPredict)->Arg(1)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Two features' cells over every row in place, as a root fills them: arg 1 picks
// the pass (0 baseline, 1 AVX2), arg 2 the hessians (0 unit, 1 varying), arg 3
// whether the pass counts (a root's counts are known).
void BM_FillTwoFeatures(benchmark::State& state) {
  using boost_internal::CompensatedSums;
  using boost_internal::Pair;
  const std::size_t n = rows_of(state);
  const bool avx2 = state.range(1) != 0;
  const bool pair = state.range(2) != 0;
  const bool counted = state.range(3) != 0;
  if (avx2 && !__builtin_cpu_supports("avx2")) {
    state.SkipWithError("no AVX2 here");
    return;
  }
  const Data d = make(n, 2);
  const BinnedMatrix b = bin_features(d.x.view(), 255, false);
  const std::vector<double> h(n, 0.25);
  std::vector<CompensatedSums<double>> unit(2 * 256);
  std::vector<CompensatedSums<Pair>> pairs(2 * 256);
  std::vector<std::uint32_t> counts(2 * 256);
  std::uint32_t* ca = counted ? counts.data() : nullptr;
  std::uint32_t* cb = counted ? counts.data() + 256 : nullptr;
  const std::size_t* in_place = nullptr;
  for (auto _ : state) {
    if (pair) {
      (avx2 ? boost_internal::fill_two_avx2<Pair, std::size_t> : boost_internal::fill_two_baseline<Pair, std::size_t>)(
          b.columns[0].data(), b.columns[1].data(), in_place, d.y.data(), h.data(), n, pairs.data(),
          pairs.data() + 256, ca, cb);
      benchmark::DoNotOptimize(pairs.data());
    } else {
      (avx2 ? boost_internal::fill_two_avx2<double, std::size_t>
            : boost_internal::fill_two_baseline<double, std::size_t>)(b.columns[0].data(), b.columns[1].data(),
                                                                      in_place, d.y.data(), nullptr, n,
                                                                      unit.data(), unit.data() + 256, ca, cb);
      benchmark::DoNotOptimize(unit.data());
    }
  }
}
BENCHMARK(BM_FillTwoFeatures)
    ->ArgsProduct({{10000, 1000000}, {0, 1}, {0, 1}, {0, 1}})
    ->ArgNames({"rows", "avx2", "hessians", "counted"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
