/*
 * Exercises the boosting configurations as generic estimators: turned into parameter maps and
 * back, boxed behind Estimator, and made by name from the registry. A map passes through
 * set_params into a new configuration, make_estimator boxes that, and the box's fit and predict
 * have to act as the plain configuration does. The registry test calls
 * register_boosting_estimators first, because its lookups by name need the entries that call
 * makes. The last test shares one box and one fitted model between threads, so neither may change
 * while in use.
 */
#include "ml/boost/boosting_estimators.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ml/core/registry.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

// Gives a literal exactly the type std::int64_t, so that a ParamValue holds its integer kind. The
// kind matters: set_params ignores a value of the wrong one, as SetParams checks with an integer
// learning_rate and a floating max_iter.
constexpr std::int64_t I(std::int64_t v) { return v; }

TEST(BoostingEstimators, DefaultParamMaps) {
  struct Case {
    const char* name;
    ParamMap params;
    std::vector<std::pair<std::string, ParamValue>> expected;
  };
  const Case cases[] = {
      {"GradientBoostingRegressor", get_params(GradientBoostingRegressor{}),
       {{"learning_rate", 0.1}, {"max_depth", I(3)}, {"n_estimators", I(100)}}},
      {"DartRegressor", get_params(DartRegressor{}),
       {{"drop_rate", 0.1}, {"learning_rate", 0.1}, {"max_depth", I(3)}, {"n_estimators", I(100)}, {"skip_drop", 0.5}}},
      {"GradientBoostingClassifier", get_params(GradientBoostingClassifier{}),
       {{"learning_rate", 0.1}, {"max_depth", I(3)}, {"n_estimators", I(100)}}},
      {"HistGradientBoostingRegressor", get_params(HistGradientBoostingRegressor{}),
       {{"learning_rate", 0.1}, {"max_bins", I(255)}, {"max_iter", I(100)}}},
      {"HistGradientBoostingClassifier", get_params(HistGradientBoostingClassifier{}),
       {{"learning_rate", 0.1}, {"max_bins", I(255)}, {"max_iter", I(100)}}},
  };
  for (const Case& c : cases) {
    // In this order, with these kinds.
    const std::vector<std::pair<std::string, ParamValue>> entries(c.params.begin(), c.params.end());
    EXPECT_EQ(entries, c.expected) << c.name;
  }
}

TEST(BoostingEstimators, SetParams) {
  // One map serves several configurations, so it holds keys that some of them do not take. Such a
  // key changes nothing and raises no error: subsample 0.5 leaves gbr at 1.0, and max_depth 5
  // leaves the histogram regressor at 6.
  const ParamMap map{{"learning_rate", 0.5}, {"max_depth", I(5)}, {"n_estimators", I(7)}, {"max_iter", I(9)},
                     {"drop_rate", 0.2}, {"skip_drop", 0.9}, {"subsample", 0.5}};
  const auto gbr = set_params(GradientBoostingRegressor{}, map);
  EXPECT_EQ(gbr.learning_rate, 0.5);
  EXPECT_EQ(gbr.n_estimators, 7u);
  EXPECT_EQ(gbr.max_depth, 3u);  // reported but not set
  EXPECT_EQ(gbr.subsample, 1.0);
  const auto gbc = set_params(GradientBoostingClassifier{}, map);
  EXPECT_EQ(gbc.max_depth, 5u);
  EXPECT_EQ(gbc.n_estimators, 7u);
  const auto dart = set_params(DartRegressor{}, map);
  EXPECT_EQ(dart.max_depth, 5u);
  EXPECT_EQ(dart.drop_rate, 0.2);
  EXPECT_EQ(dart.skip_drop, 0.9);
  const auto hist = set_params(HistGradientBoostingRegressor{}, map);
  EXPECT_EQ(hist.max_iter, 9u);
  EXPECT_EQ(hist.max_depth, 6u);
  EXPECT_EQ(hist.learning_rate, 0.5);

  // max_bins is kept in eight bits, so an integer is reduced modulo 256 instead of being clamped:
  // 300 becomes 300 - 256 = 44, 256 becomes 0 and -1 becomes 255. Counts such as n_estimators
  // differ, as a negative one becomes 0.
  struct Bins {
    std::int64_t given;
    std::uint8_t stored;
  };
  for (const Bins b : {Bins{300, 44}, Bins{256, 0}, Bins{255, 255}, Bins{0, 0}, Bins{-1, 255}}) {
    EXPECT_EQ(set_params(HistGradientBoostingRegressor{}, {{"max_bins", I(b.given)}}).max_bins, b.stored) << b.given;
    EXPECT_EQ(set_params(HistGradientBoostingClassifier{}, {{"max_bins", I(b.given)}}).max_bins, b.stored) << b.given;
  }
  // Other kinds are ignored; a negative count clamps to 0.
  EXPECT_EQ(set_params(HistGradientBoostingRegressor{}, {{"learning_rate", I(1)}}).learning_rate, 0.1);
  EXPECT_EQ(set_params(HistGradientBoostingRegressor{}, {{"max_iter", 5.0}}).max_iter, 100u);
  EXPECT_EQ(set_params(GradientBoostingClassifier{}, {{"n_estimators", I(-3)}}).n_estimators, 0u);
  // Its own map gives a configuration back unchanged.
  DartRegressor d;
  d.drop_rate = 0.3;
  d.max_depth = 2;
  // The round trip gives an equal object because the two fields changed here, drop_rate and
  // max_depth, are both in the map. A changed field that get_params leaves out, such as
  // random_state, would be lost on the way.
  EXPECT_EQ(set_params(DartRegressor{}, get_params(d)), d);
  HistGradientBoostingRegressor h;
  h.monotone_constraints = std::vector<std::uint8_t>{1, 0, 2};
  // set_params starts from the configuration it is given, not from the defaults, so a field that
  // no key reaches keeps its value.
  EXPECT_EQ(set_params(h, {{"max_iter", I(3)}}).monotone_constraints, h.monotone_constraints);
}

TEST(BoostingEstimators, Bins256LeaveSingleLeafTrees) {
  const test::Data d = test::smooth_data(100);
  // The 256 is stored as 0 (see SetParams). The fit still succeeds with that, but no tree can
  // split, which leaves one node in each of the three.
  const auto config = set_params(HistGradientBoostingRegressor{}, {{"max_bins", I(256)}, {"max_iter", I(3)}});
  const auto model = config.fit(d.view(), d.target());
  for (const auto& tree : model->trees) EXPECT_EQ(tree.nodes.size(), 1u);
}

TEST(BoostingEstimators, BoxedEstimators) {
  const test::Data d = test::smooth_data(60);
  const test::Data c = test::class_data(60, 3);
  struct Case {
    const char* name;
    std::unique_ptr<Estimator> estimator;
    EstimatorKind kind;
    // Points at d or c above, which outlive the cases; regressors get the smooth target and
    // classifiers the one with three classes.
    const test::Data* data;
  };
  Case cases[] = {
      {"GradientBoostingRegressor", make_estimator(GradientBoostingRegressor{}), EstimatorKind::Regressor, &d},
      {"DartRegressor", make_estimator(DartRegressor{}), EstimatorKind::Regressor, &d},
      {"GradientBoostingClassifier", make_estimator(GradientBoostingClassifier{}), EstimatorKind::Classifier, &c},
      {"HistGradientBoostingRegressor", make_estimator(HistGradientBoostingRegressor{}), EstimatorKind::Regressor,
       &d},
      {"HistGradientBoostingClassifier", make_estimator(HistGradientBoostingClassifier{}),
       EstimatorKind::Classifier, &c},
  };
  for (Case& k : cases) {
    EXPECT_EQ(k.estimator->kind(), k.kind) << k.name;
    const ParamMap before = k.estimator->get_params();
    // Changing a boxed estimator returns a new box and leaves the old one as it was. The map taken
    // beforehand is compared again below, for the original and for its clone, to catch state
    // shared between them.
    auto changed = k.estimator->set_params({{"learning_rate", 0.5}});
    ASSERT_TRUE(changed) << k.name;
    EXPECT_EQ((*changed)->get_params().at("learning_rate"), ParamValue{0.5}) << k.name;
    EXPECT_EQ(k.estimator->get_params(), before) << k.name;
    EXPECT_EQ(k.estimator->clone_box()->get_params(), before) << k.name;
    const auto fitted = k.estimator->fit(k.data->view(), k.data->target(), {});
    ASSERT_TRUE(fitted) << k.name;
    EXPECT_EQ((*fitted)->predict(k.data->view())->size(), 60u) << k.name;
    // One column more than the three features of the fit. The mismatch has to come back as an
    // error value with the same text from every estimator in the table.
    const Matrix wide(1, 4, 0.0);
    EXPECT_EQ((*fitted)->predict(wide.view()).error().to_string(),
              "dimension mismatch: expected 3 features, got 4 features")
        << k.name;
  }
  // The DART estimator with a seed fits the same model as its configuration.
  DartRegressor seeded;
  // DART draws at random which trees to drop, so the two fits agree exactly only if the box passes
  // this seed on to the fit.
  seeded.random_state = 4;
  seeded.n_estimators = 5;
  const auto boxed = make_estimator(seeded)->fit(d.view(), d.target(), {});
  EXPECT_EQ(*(*boxed)->predict(d.view()), *seeded.fit(d.view(), d.target())->predict(d.view()));
}

TEST(BoostingEstimators, RegistryEntries) {
  // Called twice on purpose: the second call must not add a second entry per name, or the size
  // check below would count six names instead of three.
  register_boosting_estimators();
  register_boosting_estimators();
  struct Case {
    const char* name;
    EstimatorKind kind;
    ParamMap defaults;
  };
  const Case cases[] = {
      {"GradientBoostingClassifier", EstimatorKind::Classifier,
       {{"learning_rate", 0.1}, {"max_depth", I(3)}, {"n_estimators", I(100)}}},
      {"HistGradientBoostingRegressor", EstimatorKind::Regressor,
       {{"learning_rate", 0.1}, {"max_bins", I(255)}, {"max_iter", I(100)}}},
      {"HistGradientBoostingClassifier", EstimatorKind::Classifier,
       {{"learning_rate", 0.1}, {"max_bins", I(255)}, {"max_iter", I(100)}}},
  };
  std::vector<std::string> ours;
  // Names outside the table are passed over, so other registered estimators do not disturb the
  // count or the order.
  for (const auto name : registered_estimator_names()) {
    for (const Case& c : cases)
      if (name == c.name) ours.emplace_back(name);
  }
  ASSERT_EQ(ours.size(), std::size(cases));
  // The registry lists these names in the reverse of the table's order: ours[0] is cases[2], the
  // histogram classifier.
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], cases[std::size(cases) - 1 - i].name);
  for (const Case& c : cases) {
    const EstimatorRegistration* entry = find_estimator(c.name);
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_EQ(entry->kind, c.kind) << c.name;
    EXPECT_EQ(entry->default_params(), c.defaults) << c.name;
    EXPECT_EQ((*entry->factory({}))->get_params(), c.defaults) << c.name;
    // The factory takes keys meant for another estimator too: max_bins goes to
    // GradientBoostingClassifier here, which has no such parameter, and the estimator is still
    // made.
    const auto made = entry->factory({{"learning_rate", 0.25}, {"max_bins", I(300)}});
    EXPECT_EQ((*made)->get_params().at("learning_rate"), ParamValue{0.25}) << c.name;
  }
  const auto hist = find_estimator("HistGradientBoostingRegressor")->factory({{"max_bins", I(300)}});
  EXPECT_EQ((*hist)->get_params().at("max_bins"), ParamValue{I(44)});
}

}  // namespace
}  // namespace rudivir::ml

namespace rudivir::ml {
namespace {

TEST(BoostingEstimators, OneEstimatorServesManyThreads) {
  const test::Data d = test::smooth_data(300);
  HistGradientBoostingRegressor config;
  config.max_iter = 10;
  config.sampling = Goss{0.3, 0.2};
  // A fixed seed makes the sampling repeat, without which fits on different threads could not be
  // compared for equality.
  config.random_state = 2;
  const auto estimator = make_estimator(config);
  const auto expected = *(*estimator->fit(d.view(), d.target(), {}))->predict(d.view());
  const auto fitted = estimator->fit(d.view(), d.target(), {});
  // Both result vectors get their full size before the threads start. Each thread then writes its
  // own slot t, so no lock is needed and no vector reallocates under another thread.
  std::vector<std::vector<double>> fits(8);
  std::vector<std::vector<double>> predictions(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while earlier threads may still be
    // running; the rest is shared by reference and outlives the join.
    threads.emplace_back([&, t] {
      fits[t] = *(*estimator->fit(d.view(), d.target(), {}))->predict(d.view());
      predictions[t] = *(*fitted)->predict(d.view());
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < 8; ++t) {
    EXPECT_EQ(fits[t], expected) << t;
    EXPECT_EQ(predictions[t], expected) << t;
  }
}

}  // namespace
}  // namespace rudivir::ml
