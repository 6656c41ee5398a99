/*
 * Tests the automatic model search on two levels. Stub estimators with a known error drive the
 * search loop directly, which makes ranking, budgets, failures and log events exactly predictable.
 * The real candidate lists then run on small generated data sets to check defaults, grids, the
 * forest adapter, input checks and repeatability. Log events are captured per scope and filtered
 * by target, because they are the only sign of why a candidate was skipped or what the trial count
 * was at a stop.
 */
#include "ml/automl/automl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "ml/automl/internal/adapters.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/ensemble/ensemble_estimators.h"

namespace rudivir::ml {
namespace {

// The leading "invalid input: " is added when the error is turned into text; the search itself
// supplies only the rest.
constexpr const char* kAllFailed = "invalid input: all candidate estimators failed \u2014 check data quality and scoring metric";
constexpr const char* kNoCandidates =
    "invalid input: no candidate estimators available \u2014 enable the required features";

// The views point into these vectors, so a Data object must outlive every view taken from it and
// must not grow meanwhile.
struct Data {
  std::vector<double> x;  // row-major
  std::vector<double> y;
  std::size_t rows = 0;
  std::size_t cols = 0;
  MatrixView xv() const { return MatrixView::row_major(x.data(), rows, cols); }
  VectorView yv() const { return VectorView::of(y); }
};

// Two noisy blobs in four features (labels 0 and 1), or a noisy linear target.
Data make_data(std::size_t rows, bool classes, std::uint64_t seed = 7) {
  Data d;
  d.rows = rows;
  d.cols = 4;
  ChaChaRng rng = seeded_rng(seed);
  auto uniform = [&] { return uniform01(rng); };
  for (std::size_t i = 0; i < rows; ++i) {
    // Labels alternate by row, so both classes are equally frequent for an even number of rows.
    const double label = classes ? static_cast<double>(i % 2) : 0.0;
    double target = 0.0;
    for (std::size_t j = 0; j < d.cols; ++j) {
      // For draws between 0 and 1, class 0 features lie between -1 and 1 and class 1 features
      // between 0.5 and 2.5. The classes overlap in a single feature but separate well over all
      // four.
      const double v = uniform() * 2.0 - 1.0 + label * 1.5;
      d.x.push_back(v);
      // The regression target is the sum of the columns weighted 1, 2, 3 and 4, which a linear
      // model can recover.
      target += static_cast<double>(j + 1) * v;
    }
    // The noise stays within 0.05 of the true target, small against its spread. It is drawn only
    // for regression, so the same seed gives the two kinds of data different features from the
    // second row on.
    d.y.push_back(classes ? label : target + 0.1 * (uniform() - 0.5));
  }
  return d;
}

// Predicts column 0 plus `offset`; `fail` makes fit refuse. Column 0 of the stub
// data is the target, so a smaller |offset| scores a higher r2.
class StubEstimator final : public Estimator {
 public:
  explicit StubEstimator(double offset = 0.0, bool fail = false) : offset_(offset), fail_(fail) {}
  // The data is ignored: the offset alone fixes the predictions, so the score is known in advance.
  std::expected<std::unique_ptr<Predictor>, MlError> fit(MatrixView, VectorView, const FitOptions&) const override {
    if (fail_) return std::unexpected(MlError::invalid_input("stub refused"));
    return std::make_unique<Shifted>(offset_);
  }
  ParamMap get_params() const override { return {{"offset", offset_}}; }
  // Returns a changed copy and leaves this object as it was, and the copy keeps the failure flag.
  // An "offset" that is not a double would make std::get throw.
  std::expected<std::unique_ptr<Estimator>, MlError> set_params(const ParamMap& params) const override {
    double offset = offset_;
    if (auto it = params.find("offset"); it != params.end()) offset = std::get<double>(it->second);
    return std::make_unique<StubEstimator>(offset, fail_);
  }
  std::unique_ptr<Estimator> clone_box() const override { return std::make_unique<StubEstimator>(*this); }
  EstimatorKind kind() const override { return EstimatorKind::Regressor; }

 private:
  // Holds its own copy of the offset, so a predictor stays valid after the estimator that made it
  // is gone.
  struct Shifted final : Predictor {
    explicit Shifted(double o) : offset(o) {}
    std::expected<std::vector<double>, MlError> predict(MatrixView x) const override {
      std::vector<double> out(x.rows);
      for (std::size_t i = 0; i < x.rows; ++i) out[i] = x(i, 0) + offset;
      return out;
    }
    double offset;
  };
  double offset_;
  bool fail_;
};

// Feature and target are equal in each row, so a stub with offset 0 predicts perfectly and any
// other misses each row by exactly its offset.
Data stub_data() {
  Data d;
  d.rows = 20;
  d.cols = 1;
  for (std::size_t i = 0; i < d.rows; ++i) {
    d.x.push_back(static_cast<double>(i));
    d.y.push_back(static_cast<double>(i));
  }
  return d;
}

struct Stub {
  std::string name;
  double offset;
  bool fail = false;
  // Sets only how many trials the candidate costs; 0 means no grid, which still counts as one
  // trial.
  std::size_t grid = 0;  // values of a dummy parameter
};

std::vector<AutoMlCandidate> stubs(const std::vector<Stub>& list) {
  std::vector<AutoMlCandidate> out;
  for (const Stub& s : list) {
    ParamGrid grid;
    // The same offset is repeated for each grid value, so the size of the grid leaves the score
    // unchanged.
    if (s.grid > 0) grid["offset"] = std::vector<ParamValue>(s.grid, ParamValue{s.offset});
    out.push_back({s.name, std::make_unique<StubEstimator>(s.offset, s.fail), std::move(grid)});
  }
  return out;
}

std::vector<std::string> names(const AutoMlResult& result) {
  std::vector<std::string> out;
  for (const auto& r : result.rankings) out.push_back(r.estimator_name);
  return out;
}

// Grid searches and fits may log under other targets, so only the events of the search loop are
// kept.
std::vector<core::OwnedLogEvent> automl_events(const core::ScopedLogCapture& capture) {
  std::vector<core::OwnedLogEvent> out;
  for (auto& e : capture.events())
    if (e.target == "rudivir_ml::engine::automl") out.push_back(e);
  return out;
}

TEST(AutoMlSearch, RanksByInsertionKeepingTiesAndNaNInPlace) {
  const Data d = stub_data();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<Stub> list;
    std::vector<std::string> order;
  };
  // In the first case b passes a, c ties with a and stays behind it, and d passes c and a but
  // stops at b, which gives b, d, a, c. In the third case c beats a, yet it is compared with the
  // NaN of b first and stops there.
  const std::vector<Case> cases{
      {{{"a", 3.0}, {"b", 0.0}, {"c", 3.0}, {"d", 1.0}}, {"b", "d", "a", "c"}},
      // equal scores keep list order
      {{{"a", 1.0}, {"b", -1.0}, {"c", 1.0}}, {"a", "b", "c"}},
      // a NaN score never moves ahead, and a later better result does not pass it
      {{{"a", 3.0}, {"b", nan}, {"c", 0.0}}, {"a", "b", "c"}},
      {{{"a", nan}, {"b", 0.0}}, {"a", "b"}},
      // a failed candidate is left out; a single success is rank 1
      {{{"a", 0.0, true}, {"b", 2.0}}, {"b"}},
  };
  AutoMlConfig config;
  config.random_state = 5;  // the same folds for every candidate
  for (const Case& c : cases) {
    const auto result = AutoMl::search(stubs(c.list), d.xv(), d.yv(), config, "r2");
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(names(*result), c.order);
    for (std::size_t i = 0; i < result->rankings.size(); ++i) EXPECT_EQ(result->rankings[i].rank, i + 1);
    EXPECT_EQ(result->best_estimator_name, result->rankings[0].estimator_name);
    // A NaN is unequal to itself, so a plain equality check would fail when the top-ranked score
    // is NaN.
    EXPECT_TRUE(std::isnan(result->best_score) ? std::isnan(result->rankings[0].best_score)
                                               : result->best_score == result->rankings[0].best_score);
    ASSERT_TRUE(result->best_model);
    EXPECT_EQ(result->scoring, "r2");
    EXPECT_FALSE(result->early_stop);
    EXPECT_GE(result->elapsed_secs, 0.0);
  }
}

TEST(AutoMlSearch, BudgetsStopBeforeACandidateAndCountItsWholeGrid) {
  const Data d = stub_data();
  // The running totals before each candidate are 0, 4, 8 and 11, and 12 after the last. A limit of
  // 8 thus stops before c, 9 lets c start and stops before d at 11, and 12 lets the whole list
  // run.
  const std::vector<Stub> list{{"a", 1.0, false, 4}, {"b", 0.0, true, 4}, {"c", 0.5, false, 3}, {"d", 2.0}};
  struct Case {
    std::optional<std::uint64_t> max_trials;
    std::vector<std::string> order;
    bool early_stop;
    std::uint64_t total_trials;  // of the event, when early
  };
  // the failing "b" counts its 4 combinations too
  const std::vector<Case> cases{
      {1, {"a"}, true, 4},
      {4, {"a"}, true, 4},
      {5, {"a"}, true, 8},
      {8, {"a"}, true, 8},
      {9, {"c", "a"}, true, 11},
      {11, {"c", "a"}, true, 11},
      {12, {"c", "a", "d"}, false, 0},
      {std::nullopt, {"c", "a", "d"}, false, 0},
  };
  for (const Case& c : cases) {
    core::ScopedLogCapture capture;
    AutoMlConfig config;
    config.random_state = 5;
    config.max_trials = c.max_trials;
    const auto result = AutoMl::search(stubs(list), d.xv(), d.yv(), config, "r2");
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(names(*result), c.order) << c.max_trials.value_or(0);
    EXPECT_EQ(result->early_stop, c.early_stop);
    const auto events = automl_events(capture);
    std::size_t stops = 0;
    for (const auto& e : events) {
      // The failing b logs a warning of its own, so the stop event is picked out by its message.
      if (e.event != "AutoML: trial limit reached, stopping") continue;
      ++stops;
      EXPECT_EQ(e.level, core::LogLevel::Info);
      EXPECT_EQ(e.field("total_trials"), std::to_string(c.total_trials));
      // The limit can be dereferenced here because a stop event occurs only when one is set.
      EXPECT_EQ(e.field("max_trials"), std::to_string(*c.max_trials));
    }
    // A stop is logged once, as the loop ends right after it.
    EXPECT_EQ(stops, c.early_stop ? 1u : 0u);
  }
}

TEST(AutoMlSearch, RefusalsAndTheTimeBudget) {
  const Data d = stub_data();
  // An empty list has its own error, distinct from the one for a list in which no candidate
  // completed.
  EXPECT_EQ(AutoMl::search({}, d.xv(), d.yv(), AutoMlConfig{}, "r2").error().to_string(), kNoCandidates);

  core::ScopedLogCapture capture;
  AutoMlConfig config;
  // Elapsed time is never negative, so a zero budget stops before the first candidate however fast
  // the machine is.
  config.time_budget_secs = 0.0;
  // No candidate was tried, yet the error is the one for all having failed, since the result list
  // is empty in both situations.
  EXPECT_EQ(AutoMl::search(stubs({{"a", 0.0}}), d.xv(), d.yv(), config, "r2").error().to_string(), kAllFailed);
  auto events = automl_events(capture);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "AutoML: time budget exceeded, stopping");
  EXPECT_EQ(events[0].level, core::LogLevel::Info);
  EXPECT_EQ(events[0].field("budget_secs"), "0");
  // The measured time differs between runs, so only its presence is checked.
  EXPECT_FALSE(events[0].field("elapsed_secs").empty());

  // a generous budget changes nothing
  config.time_budget_secs = 3600.0;
  const auto result = AutoMl::search(stubs({{"a", 0.0}, {"b", 1.0}}), d.xv(), d.yv(), config, "r2");
  ASSERT_TRUE(result);
  EXPECT_EQ(names(*result), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(result->early_stop);
}

TEST(AutoMlSearch, EveryFailureIsOneWarningThenTheAllFailedError) {
  const Data d = stub_data();
  struct Case {
    std::string scoring;
    std::uint64_t folds;
    std::string error;
  };
  // The stubs themselves would fit, so each failure comes from the scorer name or the fold count.
  // 21 folds is the first count too large for the 20 rows.
  const std::vector<Case> cases{
      {"no_such_metric", 5, "invalid input: unknown scorer: 'no_such_metric'"},
      {"r2", 1, "invalid input: n_splits must be >= 2, got 1"},
      {"r2", 0, "invalid input: n_splits must be >= 2, got 0"},
      {"r2", 21, "invalid input: n_splits (21) > n_samples (20)"},
  };
  for (const Case& c : cases) {
    core::ScopedLogCapture capture;
    AutoMlConfig config;
    config.cv_folds = c.folds;
    // Candidate b has two grid values but must still give a single warning, because a failure is
    // reported per candidate and not per combination.
    const auto result = AutoMl::search(stubs({{"a", 0.0}, {"b", 1.0, false, 2}}), d.xv(), d.yv(), config, c.scoring);
    ASSERT_FALSE(result);
    // The returned error stays general; the cause of each failure is found only in the logged
    // warnings.
    EXPECT_EQ(result.error().to_string(), kAllFailed);
    const auto events = automl_events(capture);
    ASSERT_EQ(events.size(), 2u);
    const std::vector<std::string> expected_names{"a", "b"};
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].event, "AutoML: estimator failed, skipping");
      EXPECT_EQ(events[i].level, core::LogLevel::Warn);
      EXPECT_EQ(events[i].field("estimator"), expected_names[i]);
      EXPECT_EQ(events[i].field("error"), c.error);
    }
  }
}

TEST(AutoMl, TasksRunTheirListsWithTheirDefaults) {
  const Data cls = make_data(60, true);
  const Data reg = make_data(60, false);
  core::ScopedLogCapture capture;
  AutoMlConfig config;
  // Fixes the folds, though the forests remain random, so the checks below avoid depending on
  // which candidate wins.
  config.random_state = 3;
  const auto c = AutoMl::classify(cls.xv(), cls.yv(), config);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->scoring, "accuracy");
  ASSERT_EQ(c->rankings.size(), 5u);
  const auto r = AutoMl::regress(reg.xv(), reg.yv(), config);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->scoring, "r2");
  ASSERT_EQ(r->rankings.size(), 6u);
  // A failed candidate or an early stop would have logged an event, so an empty list shows that
  // both searches ran through undisturbed.
  EXPECT_TRUE(automl_events(capture).empty());
  for (const AutoMlResult* result : {&*c, &*r}) {
    EXPECT_FALSE(result->early_stop);
    EXPECT_GT(result->elapsed_secs, 0.0);
    EXPECT_EQ(result->best_estimator_name, result->rankings[0].estimator_name);
    EXPECT_EQ(result->best_score, result->rankings[0].best_score);
    for (std::size_t i = 0; i < result->rankings.size(); ++i) {
      EXPECT_EQ(result->rankings[i].rank, i + 1);
      if (i > 0) {
        // Written as "greater or equal" because ties are allowed; a NaN score would also fail
        // here.
        EXPECT_GE(result->rankings[i - 1].best_score, result->rankings[i].best_score);
      }
    }
    ASSERT_TRUE(result->best_model);
  }
  // the refitted best model predicts the training rows
  EXPECT_EQ(c->best_model->predict(cls.xv())->size(), 60u);
  // the linear regressors fit this target almost exactly
  EXPECT_GT(r->best_score, 0.99);

  // Gathers which parameters each candidate's best result reports. A candidate with no best
  // parameters never gets an entry.
  std::map<std::string, std::vector<std::string>> keys;
  for (const AutoMlResult* result : {&*c, &*r}) {
    for (const auto& ranking : result->rankings) {
      for (const auto& [k, v] : ranking.best_params) keys[ranking.estimator_name].push_back(k);
    }
  }
  using Keys = std::vector<std::string>;
  EXPECT_EQ(keys["LogisticRegression"], Keys{"C"});
  EXPECT_EQ(keys["DecisionTreeClassifier"], Keys{"max_depth"});
  EXPECT_EQ(keys["RandomForestClassifier"], (Keys{"max_depth", "n_estimators"}));
  EXPECT_EQ(keys["RandomForestRegressor"], (Keys{"max_depth", "n_estimators"}));
  EXPECT_EQ(keys["KNeighborsClassifier"], Keys{"n_neighbors"});
  EXPECT_EQ(keys["ElasticNet"], (Keys{"alpha", "l1_ratio"}));
  // Uses count because indexing the map would insert the missing name.
  EXPECT_EQ(keys.count("GaussianNB"), 0u);
  EXPECT_EQ(keys.count("LinearRegression"), 0u);
}

TEST(AutoMl, ListsGridsAndTrialCounts) {
  const auto c = classification_candidates();
  const auto r = regression_candidates();
  std::vector<std::string> cn, rn;
  std::uint64_t ct = 0, rt = 0;
  for (const auto& k : c) {
    cn.push_back(k.name);
    ct += combination_count(k.param_grid);
    // A candidate placed in the wrong list would show up here by its kind.
    EXPECT_EQ(k.estimator->kind(), EstimatorKind::Classifier) << k.name;
  }
  for (const auto& k : r) {
    rn.push_back(k.name);
    rt += combination_count(k.param_grid);
    EXPECT_EQ(k.estimator->kind(), EstimatorKind::Regressor) << k.name;
  }
  // The checks further down pick candidates by position, so they rely on this order.
  EXPECT_EQ(cn, (std::vector<std::string>{"LogisticRegression", "DecisionTreeClassifier", "RandomForestClassifier",
                                          "KNeighborsClassifier", "GaussianNB"}));
  EXPECT_EQ(rn, (std::vector<std::string>{"LinearRegression", "Ridge", "ElasticNet", "DecisionTreeRegressor",
                                          "RandomForestRegressor", "KNeighborsRegressor"}));
  EXPECT_EQ(ct, 16u);
  EXPECT_EQ(rt, 25u);
  EXPECT_EQ(c[0].param_grid.at("C"), (std::vector<ParamValue>{0.01, 0.1, 1.0, 10.0}));
  EXPECT_EQ(r[2].param_grid.at("l1_ratio"), (std::vector<ParamValue>{0.1, 0.5, 0.9}));
  // Integers are spelled as std::int64_t because a parameter value compares by kind as well as by
  // number.
  EXPECT_EQ(c[2].param_grid.at("n_estimators"), (std::vector<ParamValue>{std::int64_t{50}, std::int64_t{100}}));
  // base settings are the estimators' defaults
  EXPECT_EQ(c[0].estimator->get_params().at("C"), ParamValue{1.0});
  EXPECT_EQ(c[0].estimator->get_params().at("max_iter"), ParamValue{std::int64_t{100}});
  EXPECT_EQ(c[3].estimator->get_params(), (ParamMap{{"n_neighbors", std::int64_t{5}}}));
  EXPECT_EQ(c[4].estimator->get_params(), (ParamMap{{"var_smoothing", 1e-9}}));
  EXPECT_EQ(c[1].estimator->get_params(), (ParamMap{{"max_depth", ParamNull{}}}));
  EXPECT_EQ(r[0].estimator->get_params(), (ParamMap{{"fit_intercept", true}}));
  EXPECT_EQ(r[3].estimator->get_params(),
            (ParamMap{{"max_depth", ParamNull{}}, {"min_samples_split", std::int64_t{2}}}));

  EXPECT_EQ(combination_count({}), 1u);
  // The empty list and the single value count 1 each, so the product is 1 * 1 * 3 = 3.
  EXPECT_EQ(combination_count({{"a", {}}, {"b", {1.0}}, {"c", {1.0, 2.0, 3.0}}}), 3u);
}

TEST(AutoMl, ForestAdapterReadsDepthAndCountOnly) {
  using automl_internal::SearchAdapter;
  // Position 2 is the random forest classifier. The list is a temporary that dies at the end of
  // this statement, so the test keeps a clone.
  const auto base = classification_candidates()[2].estimator->clone_box();
  // The family's map and the depth the search sets, so that the depth reads back.
  ParamMap reported = get_params(RandomForestClassifier{});
  // The unlimited default depth must be reported as null rather than left out.
  reported["max_depth"] = ParamNull{};
  EXPECT_EQ(base->get_params(), reported);
  struct Case {
    ParamMap params;
    std::optional<std::uint64_t> depth;
    std::uint64_t trees;
  };
  const std::vector<Case> cases{
      {{{"max_depth", std::int64_t{5}}, {"n_estimators", std::int64_t{50}}}, 5, 50},
      {{{"max_depth", ParamNull{}}}, std::nullopt, 100},
      {{{"max_depth", 3.0}, {"n_estimators", 7.0}, {"min_samples_split", std::int64_t{9}}}, std::nullopt, 100},
  };
  for (const Case& c : cases) {
    // Starts from depth 10, which differs from the default, so that a depth that was kept can be
    // told from one that was cleared.
    const auto once = base->set_params({{"max_depth", std::int64_t{10}}});
    ASSERT_TRUE(once);
    const auto next = (*once)->set_params(c.params);
    ASSERT_TRUE(next);
    // Reads the configuration back out of the box, since the parameter map would not show whether
    // a key was ignored or stored.
    const auto* config = boxed_config_of<RandomForestClassifier, automl_internal::SearchTraits>(**next);
    ASSERT_NE(config, nullptr);
    const bool null_case = c.params.count("max_depth") && std::holds_alternative<ParamNull>(c.params.at("max_depth"));
    const bool typed = c.params.count("max_depth") && std::holds_alternative<std::int64_t>(c.params.at("max_depth"));
    // An integer sets the depth to 5 and a null clears it. The 3.0 of the last case is of the
    // wrong kind, so the 10 set before must survive and the depth in the table is not used.
    EXPECT_EQ(config->max_depth, typed || null_case ? c.depth : std::optional<std::uint64_t>{10});
    // In the last case 7.0 is ignored as well, which leaves the default of 100 trees.
    EXPECT_EQ(config->n_estimators, c.trees);
    // The last case passes 9 with the right kind, but the adapter does not read this key, so the
    // default of 2 stays.
    EXPECT_EQ(config->min_samples_split, 2u);
    EXPECT_EQ(config->random_state, std::nullopt);
  }
  // The regressor has its own overloads, so its depth is checked separately; position 4 is the
  // random forest regressor.
  const auto regressor = regression_candidates()[4].estimator->set_params({{"max_depth", std::int64_t{5}}});
  ASSERT_TRUE(regressor);
  EXPECT_EQ((boxed_config_of<RandomForestRegressor, automl_internal::SearchTraits>(**regressor)->max_depth),
            std::optional<std::uint64_t>{5});
}

TEST(AutoMl, ChecksTheSamplesFirst) {
  const Data d = make_data(10, true);
  AutoMlConfig config;
  config.max_estimators = 0;  // the length check comes before the empty list
  // Covers only 9 of the 10 labels, to make the lengths disagree.
  const VectorView short_y{d.y.data(), 9, 1};
  EXPECT_EQ(AutoMl::classify(d.xv(), short_y, config).error().to_string(),
            "dimension mismatch: expected X has 10 samples, got y has 9 samples");
  EXPECT_EQ(AutoMl::regress(MatrixView::row_major(d.x.data(), 0, 4), VectorView{d.y.data(), 0, 1}, config)
                .error()
                .to_string(),
            "invalid input: X has 0 samples");
  // With valid data the limit of 0 takes effect: the trimmed list is empty and the search refuses
  // it.
  EXPECT_EQ(AutoMl::classify(d.xv(), d.yv(), config).error().to_string(), kNoCandidates);
  EXPECT_EQ(AutoMl::regress(d.xv(), d.yv(), config).error().to_string(), kNoCandidates);
}

TEST(AutoMl, MaxEstimatorsAndTrialsOnTheRealList) {
  const Data d = make_data(40, true);
  struct Case {
    std::optional<std::uint64_t> max_estimators;
    std::optional<std::uint64_t> max_trials;
    std::size_t rankings;
    bool early_stop;
  };
  // The classification grids cost 4, 4, 4, 3 and 1 trials. A limit of 4 is used up by the first
  // candidate, 5 lets a second one start, and 16 admits the last, which starts at 15. Trimming by
  // max_estimators is not an early stop, and a limit of 10 on a list of 5 changes nothing.
  const std::vector<Case> cases{
      {2, std::nullopt, 2, false}, {10, std::nullopt, 5, false}, {5, std::nullopt, 5, false},
      {std::nullopt, 5, 2, true},  {std::nullopt, 4, 1, true},   {std::nullopt, 1, 1, true},
      {std::nullopt, 16, 5, false},
  };
  for (const Case& c : cases) {
    core::ScopedLogCapture capture;
    AutoMlConfig config;
    config.random_state = 1;
    config.max_estimators = c.max_estimators;
    config.max_trials = c.max_trials;
    const auto result = AutoMl::classify(d.xv(), d.yv(), config);
    ASSERT_TRUE(result) << result.error().to_string();
    std::vector<std::string> got = names(*result);
    // The ranking depends on the scores, so both name lists are sorted and only the set of
    // candidates that ran is compared.
    std::sort(got.begin(), got.end());
    std::vector<std::string> want;
    for (std::size_t i = 0; i < c.rankings; ++i) want.push_back(classification_candidates()[i].name);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(result->early_stop, c.early_stop);
    // An absent limit compares unequal to 5, so the cases without one skip this block.
    if (c.max_trials == 5u) {
      const auto events = automl_events(capture);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].field("total_trials"), "8");
      EXPECT_EQ(events[0].field("max_trials"), "5");
    }
  }
}

std::vector<AutoMlRanking> seeded_rankings(const Data& d, bool classes) {
  AutoMlConfig config;
  config.random_state = 11;
  auto result = classes ? AutoMl::classify(d.xv(), d.yv(), config) : AutoMl::regress(d.xv(), d.yv(), config);
  // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
  // returns a vector.
  EXPECT_TRUE(result) << result.error().to_string();
  std::vector<AutoMlRanking> out;
  // the forests are unseeded; everything else must repeat exactly
  for (auto& r : result->rankings)
    if (r.estimator_name.find("Forest") == std::string::npos) out.push_back(r);
  return out;
}

void expect_same(const std::vector<AutoMlRanking>& a, const std::vector<AutoMlRanking>& b) {
  // Ends the helper on a size mismatch, before the loop could read past the end of the shorter
  // list.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].estimator_name, b[i].estimator_name);
    EXPECT_EQ(a[i].best_params, b[i].best_params);
    // Scores are compared for exact equality, so even a change in the order of a floating-point
    // sum between thread counts would be noticed.
    EXPECT_EQ(a[i].best_score, b[i].best_score);
  }
}

TEST(AutoMl, SeededSearchesRepeatAcrossThreadCountsAndConcurrentCalls) {
  const Data cls = make_data(50, true, 21);
  const Data reg = make_data(50, false, 22);
  std::vector<AutoMlRanking> c1, c8, r1, r8;
  // The single-threaded rankings are the reference for the other runs.
  parallel::run_with_threads(1, [&] {
    c1 = seeded_rankings(cls, true);
    r1 = seeded_rankings(reg, false);
  });
  parallel::run_with_threads(8, [&] {
    c8 = seeded_rankings(cls, true);
    r8 = seeded_rankings(reg, false);
  });
  expect_same(c1, c8);
  expect_same(r1, r8);
  // One forest is filtered out of each list, leaving 4 of 5 classifiers and 5 of 6 regressors. The
  // check also keeps the comparisons from passing on empty lists.
  EXPECT_EQ(c1.size(), 4u);
  EXPECT_EQ(r1.size(), 5u);

  std::vector<AutoMlRanking> ct, rt;
  parallel::run_with_threads(8, [&] {
    // The two searches overlap in time, so state shared between calls could disturb the results.
    // Each thread writes its own vector, and both are joined before the vectors are read.
    std::thread a([&] { ct = seeded_rankings(cls, true); });
    std::thread b([&] { rt = seeded_rankings(reg, false); });
    a.join();
    b.join();
  });
  expect_same(c1, ct);
  expect_same(r1, rt);
}

}  // namespace
}  // namespace rudivir::ml
