// Forest and extra-trees fit and predict with 100 trees on 20 columns, and the
// isolation forest up to 10^6 rows. The data are those of the Python bench of the tree classes
// (y = 2 x0 + sin x1 + noise, its sign for the classifier), whose ratios against
// scikit-learn belong there; the counters give the mean nodes per tree, which
// decide how much of a forest stays in cache while it predicts.
#include <benchmark/benchmark.h>

#include <cmath>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "ml/core/matrix.h"
#include "ml/core/random.h"
#include "ml/ensemble/extra_trees.h"
#include "ml/ensemble/flat_forest.h"
#include "ml/ensemble/isolation_forest.h"
#include "ml/ensemble/random_forest.h"

namespace {

using namespace rudivir::ml;

// Row i of x goes with y[i] and labels[i]; the label is derived from the noisy y, so the two
// targets agree in sign.
struct Data {
  Matrix x;
  std::vector<double> y, labels;
};

// The fixed seed gives benchmarks with equal n and p identical data. Draws go row by row, the p
// features and then one noise value, so changing that order changes the whole data set. For one p,
// a smaller n yields the first rows of a larger one. p must be at least 2, since the target reads
// columns 0 and 1.
Data make(std::size_t n, std::size_t p) {
  ChaChaRng rng = ChaChaRng::from_seed(2, 12);
  Data d{Matrix(n, p), std::vector<double>(n), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) d.x(i, j) = standard_normal(rng);
    // With x0 = 0.5, x1 = 0 and a noise draw of 1, y is 1.0 + 0 + 0.1 = 1.1 and the label 1. A y
    // of exactly 0 gets label 0.
    d.y[i] = 2.0 * d.x(i, 0) + std::sin(d.x(i, 1)) + 0.1 * standard_normal(rng);
    d.labels[i] = d.y[i] > 0.0 ? 1.0 : 0.0;
  }
  return d;
}

// Pins random_state and leaves the other settings at their defaults, so repeated fits do the same
// random work and their times stay comparable.
template <typename Config>
Config seeded() {
  Config config;
  config.random_state = 0;
  return config;
}

// Ensembles hold their trees in two shapes, with the nodes under member.tree or directly in the
// member. The requires test picks one at compile time and the other branch is discarded, so a
// member needs just one of them.
template <typename Member>
std::size_t node_count(const Member& member) {
  if constexpr (requires { member.tree.nodes; }) {
    return member.tree.nodes.size();
  } else {
    return member.nodes.size();
  }
}

// Two trees of 3 and 5 nodes give 4. An empty model gives 0 rather than the NaN of 0 / 0.
template <typename Model>
double nodes_per_tree(const Model& model) {
  double nodes = 0.0;
  for (const auto& member : model.trees) nodes += static_cast<double>(node_count(member));
  return model.trees.empty() ? 0.0 : nodes / static_cast<double>(model.trees.size());
}

// The data are made before the timed loop, and d must outlive it because the fit receives views
// into it. UseRealTime makes the wall clock count, which includes waiting for work done on other
// threads.
void BM_ForestFit(benchmark::State& state) {
  const Data d = make(static_cast<std::size_t>(state.range(0)), 20);
  for (auto _ : state)
    benchmark::DoNotOptimize(seeded<RandomForestClassifier>().fit(d.x.view(), VectorView::of(d.labels)));
}
BENCHMARK(BM_ForestFit)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The model is fitted once, outside the timing, and then predicts its own training rows, so the
// argument sets both the training and the query size.
template <typename Config>
void BM_ForestPredict(benchmark::State& state) {
  const Data d = make(static_cast<std::size_t>(state.range(0)), 20);
  // Both choices are lvalues of the same type, so the reference binds to a vector inside d and
  // copies nothing.
  const std::vector<double>& target = Config::kKind == EstimatorKind::Classifier ? d.labels : d.y;
  const auto model = seeded<Config>().fit(d.x.view(), VectorView::of(target));
  for (auto _ : state) benchmark::DoNotOptimize(model->predict(d.x.view()));
  state.counters["nodes_per_tree"] = nodes_per_tree(*model);
}
BENCHMARK_TEMPLATE(BM_ForestPredict, RandomForestClassifier)
    ->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ForestPredict, RandomForestRegressor)
    ->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ForestPredict, ExtraTreesClassifier)
    ->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ForestPredict, ExtraTreesRegressor)
    ->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

template <typename Config>
void BM_ExtraTreesFit(benchmark::State& state) {
  const Data d = make(static_cast<std::size_t>(state.range(0)), 20);
  const std::vector<double>& target = Config::kKind == EstimatorKind::Classifier ? d.labels : d.y;
  for (auto _ : state) benchmark::DoNotOptimize(seeded<Config>().fit(d.x.view(), VectorView::of(target)));
}
BENCHMARK_TEMPLATE(BM_ExtraTreesFit, ExtraTreesRegressor)
    ->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ExtraTreesFit, ExtraTreesClassifier)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The last step of a classifier's fit alone: its trees made into the compact
// and ranked forms.
template <typename Config>
void BM_FlatForestAddTrees(benchmark::State& state) {
  const Data d = make(static_cast<std::size_t>(state.range(0)), 20);
  const auto model = seeded<Config>().fit(d.x.view(), VectorView::of(d.labels));
  const auto& trees = model->trees;
  // The returned spans point into the nodes owned by model, so model has to live as long as
  // tree_of is used. The empty second span means that no column mapping is supplied.
  const FlatForest::TreeOf tree_of = [&](std::size_t t) {
    // The trees' columns are the training matrix's.
    if constexpr (requires { trees[t].tree.nodes; }) {
      return std::pair<std::span<const TreeNode>, std::span<const std::size_t>>(trees[t].tree.nodes, {});
    } else {
      return std::pair<std::span<const TreeNode>, std::span<const std::size_t>>(trees[t].nodes, {});
    }
  };
  // The vote mode follows the ensemble type: Exact for extra trees, Truncated for the random
  // forest.
  const FlatForest::Vote vote =
      std::is_same_v<Config, ExtraTreesClassifier> ? FlatForest::Vote::Exact : FlatForest::Vote::Truncated;
  for (auto _ : state) {
    // A new object in each pass keeps one build from adding to the last. Its construction and
    // destruction fall within the measured time.
    FlatForest flat;
    flat.add_trees(trees.size(), tree_of, &model->classes, vote);
    benchmark::DoNotOptimize(flat.ranked());
  }
  state.counters["nodes_per_tree"] = nodes_per_tree(*model);
}
BENCHMARK_TEMPLATE(BM_FlatForestAddTrees, RandomForestClassifier)
    ->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_FlatForestAddTrees, ExtraTreesClassifier)
    ->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ForestPredictOneRow(benchmark::State& state) {
  const Data d = make(10000, 20);
  const auto model = seeded<RandomForestClassifier>().fit(d.x.view(), VectorView::of(d.labels));
  // A 1 x 20 view of the first 20 stored values, row 0, without a copy. The 20 has to match the
  // width given to make.
  const MatrixView row = MatrixView::row_major(d.x.data.data(), 1, 20);
  for (auto _ : state) benchmark::DoNotOptimize(model->predict(row));
}
BENCHMARK(BM_ForestPredictOneRow)->Unit(benchmark::kMicrosecond);

// The fit takes no target, so just d.x is used. At 10^6 rows its 2 x 10^7 doubles take 160 MB,
// before whatever the fit itself allocates.
void BM_IsolationForestFit(benchmark::State& state) {
  const Data d = make(static_cast<std::size_t>(state.range(0)), 20);
  for (auto _ : state) benchmark::DoNotOptimize(seeded<IsolationForest>().fit(d.x.view()));
}
BENCHMARK(BM_IsolationForestFit)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
