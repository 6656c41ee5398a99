/*
 * Checks the path from workflow builder to finished model search, using an engine that holds a
 * model registry and a run tracker. labelled() and constant_search() supply a small problem whose
 * best answer can be worked out by hand, and the tests chain further settings onto it. A run goes
 * through the search, then tracking, then registration, so a failure leaves the later stages
 * untouched while records already made stay. The last test repeats a ridge search under two thread
 * counts and demands identical results.
 */
#include "ml/engine/ml_workflow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/engine/in_memory_registry.h"
#include "ml/engine/fs_registry.h"
#include "ml/engine/tests/store_test_support.h"
#include "ml/engine/tests/stub_predictor.h"
#include "ml/linear/adapters.h"
#include "ml/linear/ridge.h"

namespace rudivir::ml {
namespace {

using test_support::ConstantEstimator;
using ::testing::ElementsAre;

// Success becomes "ok", so a call that unexpectedly succeeds fails the text comparison with a
// readable difference instead of reading an error that is not there.
std::string error_text(const auto& result) { return result ? std::string("ok") : result.error().to_string(); }

struct Data {
  Matrix x;
  std::vector<double> y;
};

// Mostly class 1: predicting 1 everywhere scores best on accuracy.
Data labelled(std::size_t n = 20) {
  Data d{Matrix(n, 2), std::vector<double>(n, 1.0)};
  for (std::size_t i = 0; i < n; ++i) {
    d.x(i, 0) = static_cast<double>(i);
    d.x(i, 1) = static_cast<double>(i % 3);
    // With the default 20 rows, rows 0, 5, 10 and 15 get class 0 and the other 16 keep class 1.
    if (i % 5 == 0) d.y[i] = 0.0;
  }
  return d;
}

MlEngine in_memory_engine() { return MlEngineBuilder().build().value(); }

TEST(MlEngineBuild, InMemoryOrInADirectory) {
  MlEngine memory = in_memory_engine();
  EXPECT_FALSE(memory.model_dir());
  // A pointer dynamic_cast yields null for another type, so this checks which backend was chosen
  // without throwing.
  EXPECT_NE(dynamic_cast<InMemoryRegistryBackend*>(&memory.registry().backend()), nullptr);

  test_support::TempDir dir;
  // Two nested levels, so build() has to leave the whole path in place, not just its last part.
  const auto models = dir.path() / "a" / "b";
  auto on_disk = MlEngineBuilder().model_dir(models).build();
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->model_dir(), models);
  EXPECT_TRUE(std::filesystem::is_directory(models));
  EXPECT_NE(dynamic_cast<FsRegistryBackend*>(&on_disk->registry().backend()), nullptr);

  // A regular file stands where a parent directory is needed. Creating "m" below it cannot
  // succeed, and build() must hand that back as an Io error.
  test_support::write_text(dir.path() / "file", "x");
  auto refused = MlEngineBuilder().model_dir(dir.path() / "file" / "m").build();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), MlError::Kind::Io);
}

TEST(MlWorkflowBuild, ChecksInOrder) {
  const Data d = labelled();
  // Neither data nor estimator is set here, and the data message is the one that comes out, which
  // fixes the order of the two checks.
  EXPECT_EQ(error_text(MlWorkflowBuilder().build()),
            "invalid input: data not set \u2014 call .data(x, y) on the workflow builder");
  EXPECT_EQ(error_text(MlWorkflowBuilder().data(d.x.view(), VectorView::of(d.y)).build()),
            "invalid input: estimator not set \u2014 call .estimator(...) on the workflow builder");
  const std::vector<double> short_y(5, 1.0);
  auto mismatched = MlWorkflowBuilder()
                        .estimator(std::make_unique<ConstantEstimator>())
                        .data(d.x.view(), VectorView::of(short_y))
                        .build();
  ASSERT_FALSE(mismatched);
  // Compares with the error of the shared length check, so its wording is not repeated here: 20
  // rows in x against 5 values in y.
  EXPECT_EQ(mismatched.error(), check_consistent_length(20, 5).error());
  // Zero rows and zero targets agree in length, so this gets past the length check and reaches the
  // one on sample count.
  const Matrix empty(0, 2);
  EXPECT_EQ(error_text(MlWorkflowBuilder()
                           .estimator(std::make_unique<ConstantEstimator>())
                           .data(empty.view(), VectorView{})
                           .build()),
            "invalid input: X has 0 samples");
}

// Base search with three candidates over four shuffled folds; the fixed seed makes it repeatable.
// A setter called again on the returned builder replaces the value given here, which the failure
// tests use to spoil one setting. The builder is handed views of d, and the tests keep d in a
// local until run() has returned.
MlWorkflowBuilder constant_search(const Data& d) {
  MlWorkflowBuilder builder;
  builder.estimator(std::make_unique<ConstantEstimator>())
      .param_grid({{"constant", {0.0, 1.0, 2.0}}})
      .cv({.n_splits = 4, .shuffle = true, .seed = 7})
      .data(d.x.view(), VectorView::of(d.y));
  return builder;
}

TEST(MlWorkflowRun, TracksAndRegistersTheBestCandidate) {
  const Data d = labelled();
  MlEngine engine = in_memory_engine();
  // Both rounds share one engine, so the search result stays the same while the registered version
  // goes from 1 to 2.
  for (std::uint32_t round = 1; round <= 2; ++round) {
    auto result = constant_search(d).track_experiment("search").register_as("churn").build()->run(engine);
    ASSERT_TRUE(result) << result.error().to_string();
    // No scoring was requested, so this is the default that the workflow chose.
    EXPECT_EQ(result->scoring, "accuracy");
    EXPECT_EQ(result->best_params, (ParamMap{{"constant", 1.0}}));
    // Always predicting 1 is right for 16 of 20 rows, 0.8. Predicting 0 would score 4 of 20, 0.2,
    // and predicting 2 would score nothing.
    EXPECT_DOUBLE_EQ(result->best_score, 0.8);
    EXPECT_THAT(result->best_model->predict(d.x.view()).value(), ::testing::Each(1.0));
    EXPECT_EQ(result->registered_model_name, "churn");
    EXPECT_EQ(result->registered_version, round);
    ASSERT_TRUE(result->tracker_run_id);

    auto run = engine.tracker().get_run(*result->tracker_run_id);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->name, "search");
    // The text given to track_experiment() becomes the run's name; the separate experiment name
    // stays unset.
    EXPECT_FALSE(run->experiment_name);
    EXPECT_EQ(run->status, RunStatus::Completed);
    EXPECT_EQ(run->params, result->best_params);
    // Three candidates were tried but one point is logged, the best score at step 0.
    ASSERT_EQ(run->metrics.at("accuracy").size(), 1u);
    EXPECT_EQ(run->metrics.at("accuracy")[0].step, 0u);
    EXPECT_DOUBLE_EQ(run->metrics.at("accuracy")[0].value, 0.8);
  }
  auto entry = engine.registry().get("churn", 2);
  ASSERT_TRUE(entry);
  // The artifact takes the registered name, not the estimator's. Its own version stays 1 even in
  // registry version 2, and it carries no model bytes: the fitted model is reached through the
  // result's best_model.
  EXPECT_EQ(entry->artifact.algorithm_name, "churn");
  EXPECT_EQ(entry->artifact.version, 1u);
  EXPECT_TRUE(entry->artifact.model_bytes.empty());
  EXPECT_EQ(entry->artifact.metadata.n_samples, 20u);
  EXPECT_EQ(entry->artifact.metadata.n_features, 2u);
  EXPECT_EQ(engine.tracker().list_runs().size(), 2u);
}

TEST(MlWorkflowRun, FailuresStopWhereTheyHappen) {
  const Data d = labelled();
  MlEngine engine = in_memory_engine();
  auto plain = constant_search(d).build()->run(engine);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->tracker_run_id);
  EXPECT_FALSE(plain->registered_model_name);
  EXPECT_FALSE(plain->registered_version);

  EXPECT_EQ(error_text(constant_search(d).scoring("nope").track_experiment("t").build()->run(engine)),
            "invalid input: unknown scorer: 'nope'");
  // A parameter with no values yields no combinations, so the grid counts as empty although it has
  // a key.
  EXPECT_EQ(error_text(constant_search(d).param_grid({{"constant", {}}}).build()->run(engine)),
            "invalid input: param_grid is empty");
  EXPECT_EQ(error_text(constant_search(d).cv({.n_splits = 1}).build()->run(engine)),
            "invalid input: n_splits must be >= 2, got 1");
  // Of the three refused searches only the unknown scorer asked for tracking, so that case shows
  // that no run is opened before the search has succeeded.
  EXPECT_TRUE(engine.tracker().list_runs().empty());

  EXPECT_EQ(error_text(constant_search(d).track_experiment("").register_as("m").build()->run(engine)),
            "invalid input: run name must not be empty");
  // Tracking comes before registration, so a refused run name means "m" is never registered.
  EXPECT_TRUE(engine.registry().list().empty());

  // A non-finite best score: the run keeps its parameters and stays running.
  auto refused = constant_search(d)
                     .scoring("r2")
                     .param_grid({{"constant", {std::nan("")}}})
                     .track_experiment("nan")
                     .register_as("m")
                     .build()
                     ->run(engine);
  // The NaN constant makes the predictions and the r2 score NaN. The search itself lets that
  // through; the refusal comes when the score is logged, after the parameters were stored and
  // before registration.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid input: metric value must be finite, got NaN for 'r2'");
  ASSERT_EQ(engine.tracker().list_runs().size(), 1u);
  EXPECT_EQ(engine.tracker().list_runs()[0].status, RunStatus::Running);
  EXPECT_EQ(engine.tracker().list_runs()[0].params.size(), 1u);
  EXPECT_TRUE(engine.registry().list().empty());

  EXPECT_EQ(error_text(constant_search(d).track_experiment("ok").register_as("").build()->run(engine)),
            "invalid input: model name must not be empty");
  // Registration failed after the run had been tracked. The run is not taken back, so the count
  // rises from 1 to 2.
  EXPECT_EQ(engine.tracker().list_runs().size(), 2u);
}

TEST(MlWorkflowRun, RidgeSearchIsTheSameAtOneAndEightThreads) {
  Data d{Matrix(60, 3), std::vector<double>(60)};
  for (std::size_t i = 0; i < 60; ++i) {
    // Sines of a running index give varied inputs without a random generator, so both thread
    // counts see the same numbers.
    for (std::size_t j = 0; j < 3; ++j) d.x(i, j) = std::sin(static_cast<double>(i * 3 + j));
    // Almost exactly linear, with a ripple of at most 0.01, so the weakest penalty fits best and
    // r2 comes close to 1.
    d.y[i] = 2.0 * d.x(i, 0) - d.x(i, 1) + 0.5 * d.x(i, 2) + 0.01 * std::cos(static_cast<double>(i));
  }
  auto run_at = [&](std::size_t threads) {
    std::optional<std::expected<MlWorkflowResult, MlError>> out;
    parallel::run_with_threads(threads, [&] {
      // Each call gets its own directory and engine, so both searches start from an empty registry
      // and register version 1.
      test_support::TempDir dir;
      MlEngine engine = MlEngineBuilder().model_dir(dir.path() / "models").build().value();
      out = MlWorkflowBuilder()
                .estimator(make_estimator(Ridge{}))
                .param_grid({{"alpha", {0.01, 1.0, 100.0}}, {"fit_intercept", {true, false}}})
                .scoring("r2")
                .cv({.n_splits = 5, .shuffle = true, .seed = 3})
                .register_as("ridge")
                .track_experiment("ridge-search")
                .data(d.x.view(), VectorView::of(d.y))
                .build()
                ->run(engine);
      // The first dereference opens the optional, and the expected inside is then tested for
      // success. The registry has to be read here, while the temporary directory still exists; an
      // error is left for the assertions after both runs.
      if (*out) {
        EXPECT_EQ(engine.registry().get("ridge")->artifact.metadata.n_features, 3u);
      }
    });
    return std::move(*out);
  };
  auto one = run_at(1);
  auto eight = run_at(8);
  ASSERT_TRUE(one) << one.error().to_string();
  ASSERT_TRUE(eight) << eight.error().to_string();
  EXPECT_EQ(one->best_params.at("alpha"), ParamValue(0.01));
  EXPECT_GT(one->best_score, 0.99);
  EXPECT_EQ(one->best_params, eight->best_params);
  // Compares the bits, which is stricter than EXPECT_DOUBLE_EQ with its small tolerance.
  // Floating-point sums depend on their order, so scores must be combined in an order that does
  // not vary with thread scheduling.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(one->best_score), std::bit_cast<std::uint64_t>(eight->best_score));
  EXPECT_EQ(one->best_model->predict(d.x.view()).value(), eight->best_model->predict(d.x.view()).value());
  EXPECT_EQ(one->registered_version, 1u);
}

}  // namespace
}  // namespace rudivir::ml
