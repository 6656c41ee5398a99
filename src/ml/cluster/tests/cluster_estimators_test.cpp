/*
 * Pins how the clustering estimators look from outside their own types: as parameter maps, as
 * registry entries and as type-erased `Estimator` objects. Ten config structs go through
 * `get_params`, and a smaller set through `set_params` to show which entries are taken or ignored.
 * Registration has to run before the lookups, whose factories then yield default-configured
 * estimators. The last test follows `make_estimator` through fit, predict, clone and `set_params`,
 * and separates models that replay their training labels from those that label new rows.
 */
#include "ml/cluster/cluster_estimators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ml/core/registry.h"

namespace rudivir::ml {
namespace {

// Whole maps are compared, so an extra key fails as surely as a missing one. `KMeans` also has
// `n_init` and `random_state`, for example, and neither may show up here. Counts are held as
// signed 64-bit integers although the fields are unsigned, and an unset optional is reported as
// `ParamNull` rather than left out.
TEST(ClusterParamsTest, GetParamsHoldExactlyTheReportedEntries) {
  EXPECT_EQ(get_params(KMeans{}), (ParamMap{{"max_iter", std::int64_t{300}}, {"n_clusters", std::int64_t{8}}}));
  EXPECT_EQ(get_params(DBSCAN{}), (ParamMap{{"eps", 0.5}, {"min_samples", std::int64_t{5}}}));
  EXPECT_EQ(get_params(HDBSCAN{}), (ParamMap{{"cluster_selection_epsilon", 0.0},
                                             {"min_cluster_size", std::int64_t{5}},
                                             {"min_samples", ParamNull{}}}));
  EXPECT_EQ(get_params(AgglomerativeClustering{}), (ParamMap{{"n_clusters", std::int64_t{2}}}));
  EXPECT_EQ(get_params(MiniBatchKMeans{}), (ParamMap{{"batch_size", std::int64_t{100}},
                                                     {"max_iter", std::int64_t{100}},
                                                     {"n_clusters", std::int64_t{8}}}));
  EXPECT_EQ(get_params(OPTICS{}), (ParamMap{{"max_eps", std::numeric_limits<double>::infinity()},
                                            {"min_samples", std::int64_t{5}},
                                            {"xi", 0.05}}));
  EXPECT_EQ(get_params(Birch{}), (ParamMap{{"branching_factor", std::int64_t{50}},
                                           {"n_clusters", ParamNull{}},
                                           {"threshold", 0.5}}));
  EXPECT_EQ(get_params(MeanShift{}), (ParamMap{{"bandwidth", ParamNull{}}, {"max_iter", std::int64_t{300}}}));
  EXPECT_EQ(get_params(AffinityPropagation{}), (ParamMap{{"convergence_iter", std::int64_t{15}},
                                                         {"damping", 0.5},
                                                         {"max_iter", std::int64_t{200}},
                                                         {"preference", ParamNull{}}}));
  EXPECT_EQ(get_params(SpectralClustering{}), (ParamMap{{"gamma", 1.0},
                                                        {"n_clusters", std::int64_t{8}},
                                                        {"n_neighbors", std::int64_t{10}}}));
}

TEST(ClusterParamsTest, SetParamsTakesOnlyTheAcceptedKinds) {
  OPTICS o;
  // An integer is not widened for a floating-point setting: 3 is dropped and `max_eps` keeps its
  // value.
  EXPECT_EQ(set_params(o, {{"max_eps", std::int64_t{3}}}).max_eps, o.max_eps);
  // Range is not checked at this point. 0.0 and -2.0 are stored as given, and it is `fit` that
  // refuses them.
  EXPECT_EQ(set_params(o, {{"max_eps", 0.0}}).max_eps, 0.0);
  EXPECT_EQ(set_params(o, {{"max_eps", -2.0}}).max_eps, -2.0);
  MeanShift m;
  m.bandwidth = 2.0;
  // Null clears an optional setting, but for a plain one such as `max_iter` it is a wrong kind and
  // changes nothing.
  EXPECT_FALSE(set_params(m, {{"bandwidth", ParamNull{}}}).bandwidth);
  EXPECT_EQ(set_params(m, {{"max_iter", ParamNull{}}}).max_iter, 300u);
  EXPECT_EQ(set_params(m, {{"bandwidth", 3.0}}).bandwidth, 3.0);
  Birch b;
  EXPECT_EQ(set_params(b, {{"n_clusters", std::int64_t{3}}}).n_clusters, 3u);
  EXPECT_FALSE(set_params(set_params(b, {{"n_clusters", std::int64_t{3}}}), {{"n_clusters", ParamNull{}}}).n_clusters);
  AffinityPropagation a;
  // Keys match by exact case, so "Damping" is an unknown name and 0.9 stands. The negative count
  // becomes 0 instead of wrapping round to a huge unsigned value.
  const AffinityPropagation a2 =
      set_params(a, {{"preference", -4.0}, {"damping", 0.9}, {"Damping", 0.7}, {"convergence_iter", std::int64_t{-3}}});
  EXPECT_EQ(a2.preference, -4.0);
  EXPECT_EQ(a2.damping, 0.9);
  EXPECT_EQ(a2.convergence_iter, 0u);
  SpectralClustering s;
  // An entry of the wrong kind does not block its neighbours: the integer `gamma` is ignored while
  // `n_neighbors` from the same map is taken.
  EXPECT_EQ(set_params(s, {{"n_neighbors", std::int64_t{4}}, {"gamma", std::int64_t{2}}}).n_neighbors, 4u);
  EXPECT_EQ(set_params(s, {{"gamma", std::int64_t{2}}}).gamma, 1.0);
  EXPECT_EQ(set_params(MiniBatchKMeans{}, {{"batch_size", std::int64_t{7}}}).batch_size, 7u);
}

TEST(ClusterEstimatorsTest, RegistrationsInOrderWithKindThreeAndEmptyDefaults) {
  register_cluster_estimators();
  register_cluster_estimators();  // a second call changes nothing
  const std::vector<std::string_view> expected = {"SpectralClustering", "MiniBatchKMeans", "OPTICS",
                                                  "Birch", "AffinityPropagation", "MeanShift"};
  std::vector<std::string_view> names = registered_estimator_names();
  std::vector<std::string_view> ours;
  // The listing is expected to hold these six in the opposite order to `expected`, hence the
  // backward walk. Filtering by name lets other registrations sit among them, and a name entered
  // twice would make `ours` too long.
  for (auto it = names.rbegin(); it != names.rend(); ++it)
    if (std::find(expected.begin(), expected.end(), *it) != expected.end()) ours.push_back(*it);
  EXPECT_EQ(ours, expected);
  for (std::string_view name : expected) {
    const EstimatorRegistration* entry = find_estimator(name);
    ASSERT_NE(entry, nullptr);
    // Comparing as an integer fixes the enumerator's numeric value, so reordering the enum would
    // fail here.
    EXPECT_EQ(static_cast<int>(entry->kind), 3);
    EXPECT_TRUE(entry->default_params().empty());
    // The factory ignores its map.
    auto estimator = entry->factory({{"max_iter", std::int64_t{1}}});
    ASSERT_TRUE(estimator);
    EXPECT_EQ(static_cast<int>((*estimator)->kind()), 3);
  }
  auto mb = find_estimator("MiniBatchKMeans")->factory({{"max_iter", std::int64_t{1}}});
  // The map passed to the factory asked for 1, yet the default of 100 comes back; settings have to
  // go through `set_params`.
  EXPECT_EQ((*mb)->get_params().at("max_iter"), ParamValue{std::int64_t{100}});
}

TEST(ClusterEstimatorsTest, PredictorsAndCloneLeaveTheSourceUnchanged) {
  const Matrix x(6, 1, MatrixStorage{0, 0.5, 1, 20, 20.5, 21});
  const VectorView no_target{};
  const Matrix other(2, 1, MatrixStorage{19, 0.2});
  const Matrix wide(1, 2);

  OPTICS o;
  o.min_samples = 2;
  auto optics = make_estimator(o)->fit(x.view(), no_target, {});
  ASSERT_TRUE(optics);
  const FittedOPTICS direct = *o.fit(x.view());
  // Fitted labels are signed integers while `predict` returns doubles, so they are converted
  // before the comparison.
  const std::vector<double> training(direct.labels.begin(), direct.labels.end());
  // Two rows go in and six labels come out: the input is not looked at, which is also why the
  // two-column `wide` raises no width error.
  EXPECT_EQ(*(*optics)->predict(other.view()), training);
  EXPECT_EQ(*(*optics)->predict(wide.view()), training);

  SpectralClustering s;
  s.n_clusters = 2;
  s.random_state = 1;
  auto spectral = make_estimator(s)->fit(x.view(), no_target, {});
  EXPECT_EQ((*spectral)->predict(wide.view())->size(), 6u);

  MiniBatchKMeans m;
  m.n_clusters = 2;
  m.random_state = 3;
  auto mini = make_estimator(m)->fit(x.view(), no_target, {});
  const std::vector<double> near = *(*mini)->predict(other.view());
  // 19 and 0.2 lie in different groups. Only the difference is checked, because which group gets
  // which number depends on the seeding.
  EXPECT_NE(near[0], near[1]);
  EXPECT_EQ((*mini)->predict(wide.view()).error().to_string(), "dimension mismatch: expected 1 features, got 2 features");

  std::vector<std::unique_ptr<Estimator>> centred;
  centred.push_back(make_estimator(Birch{}));
  centred.push_back(make_estimator(MeanShift{}));
  centred.push_back(make_estimator(AffinityPropagation{}));
  for (const auto& estimator : centred) {
    auto fitted = estimator->fit(x.view(), no_target, {});
    ASSERT_TRUE(fitted);
    const std::vector<double> p = *(*fitted)->predict(other.view());
    EXPECT_EQ(p.size(), 2u);
    EXPECT_EQ((*fitted)->predict(wide.view()).error().kind(), MlError::Kind::DimensionMismatch);
  }

  auto source = make_estimator(Birch{});
  auto clone = source->clone_box();
  // `set_params` on an `Estimator` hands back a new object. The threshold of 9.0 may appear in
  // that one alone, with both the clone and its source still at 0.5.
  auto changed = clone->set_params({{"threshold", 9.0}});
  EXPECT_EQ(std::get<double>(source->get_params().at("threshold")), 0.5);
  EXPECT_EQ(std::get<double>(clone->get_params().at("threshold")), 0.5);
  EXPECT_EQ(std::get<double>((*changed)->get_params().at("threshold")), 9.0);

  // The default of 8 clusters exceeds the 6 rows, and the wrapper passes on the message of the
  // underlying `fit` unaltered.
  auto bad = make_estimator(SpectralClustering{})->fit(x.view(), no_target, {});
  EXPECT_EQ(bad.error().to_string(), "invalid parameter `n_clusters`: must be in [1, 6], got 8");
}

}  // namespace
}  // namespace rudivir::ml
