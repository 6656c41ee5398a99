/*
 * Exercises the estimator and transformer registries with stub types whose results are fixed.
 * Registration records live in static storage, and a lookup must hand back the address of the very
 * record that was registered. The estimator list may already hold entries, so its size is compared
 * with a count taken beforehand instead of an absolute number. One test pushes records from
 * several threads while a reader walks the list, and the last one covers the transformers'
 * separate registry.
 */
#include "ml/core/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace rudivir::ml {
namespace {

class ConstantPredictor final : public Predictor {
 public:
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const override {
    return std::vector<double>(x.rows, 1.0);
  }
};

class ConstantEstimator final : public Estimator {
 public:
  std::expected<std::unique_ptr<Predictor>, MlError> fit(MatrixView, VectorView, const FitOptions&) const override {
    return std::make_unique<ConstantPredictor>();
  }
  ParamMap get_params() const override { return {{"alpha", 1.0}}; }
  // Ignores the parameters and returns a fresh stub, leaving this object as it was.
  std::expected<std::unique_ptr<Estimator>, MlError> set_params(const ParamMap&) const override {
    return std::make_unique<ConstantEstimator>();
  }
  std::unique_ptr<Estimator> clone_box() const override { return std::make_unique<ConstantEstimator>(); }
  EstimatorKind kind() const override { return EstimatorKind::Regressor; }
};

std::expected<std::unique_ptr<Estimator>, MlError> make_constant(const ParamMap&) {
  return std::make_unique<ConstantEstimator>();
}
ParamMap constant_defaults() { return {{"alpha", 1.0}}; }

// Namespace scope keeps these records alive for the whole run, which matters because
// find_estimator returns their own addresses.
EstimatorRegistration first{"RegistryTestFirst", &make_constant, &constant_defaults, EstimatorKind::Regressor};
EstimatorRegistration second{"RegistryTestSecond", &make_constant, &constant_defaults, EstimatorKind::Classifier};

// Threads push these concurrently while readers walk the list.
constexpr std::size_t kThreads = 8;
constexpr std::size_t kPerThread = 32;
EstimatorRegistration pool[kThreads * kPerThread];
// Holds the text of the pool records' names; static like the pool, so the c_str() pointers taken
// from it stay valid as long as no string is changed.
std::string pool_names[kThreads * kPerThread];

TEST(RegistryTest, PushesGoToTheHeadAndARepeatIsANoOp) {
  const std::size_t before = estimator_count();
  register_estimator(first);
  register_estimator(second);
  // A repeat must neither add an entry nor move first back to the head, so second stays at
  // names[0].
  register_estimator(first);
  EXPECT_EQ(estimator_count(), before + 2);
  const auto names = registered_estimator_names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "RegistryTestSecond");
  EXPECT_EQ(names[1], "RegistryTestFirst");

  const EstimatorRegistration* found = find_estimator("RegistryTestFirst");
  ASSERT_EQ(found, &first);
  EXPECT_EQ(found->kind, EstimatorKind::Regressor);
  EXPECT_EQ(found->default_params(), (ParamMap{{"alpha", 1.0}}));
  auto estimator = found->factory({});
  ASSERT_TRUE(estimator);
  // ConstantEstimator overrides neither is_regressor nor serial_only, so both answers come from
  // its base class.
  EXPECT_TRUE((*estimator)->is_regressor());
  EXPECT_FALSE((*estimator)->serial_only());
  EXPECT_EQ(find_estimator("NoSuchEstimator"), nullptr);
}

TEST(RegistryTest, ConcurrentPushesAndReadersLoseNothing) {
  // Every record is complete before a thread starts, so the test changes no field that the reader
  // may be looking at.
  for (std::size_t i = 0; i < kThreads * kPerThread; ++i) {
    pool_names[i] = "Concurrent" + std::to_string(i);
    pool[i].name = pool_names[i].c_str();
    pool[i].factory = &make_constant;
    pool[i].default_params = &constant_defaults;
    pool[i].kind = EstimatorKind::Clusterer;
  }
  const std::size_t before = estimator_count();
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Thread t has a block of its own, such as 64 to 95 for t = 2, so no record is pushed twice.
      for (std::size_t k = 0; k < kPerThread; ++k) register_estimator(pool[t * kPerThread + k]);
    });
  }
  std::thread reader([&] {
    std::size_t last = 0;
    // A walk during the pushes may miss the newest entries, but it must not find fewer than an
    // earlier walk did.
    while (!done.load()) {
      const std::size_t now = registered_estimator_names().size();
      EXPECT_GE(now, last);
      last = now;
    }
  });
  for (auto& thread : threads) thread.join();
  // Set only after the pushing threads are joined, so the reader can overlap all of the pushes; if
  // it were never set, reader.join() would not return.
  done = true;
  reader.join();
  EXPECT_EQ(estimator_count(), before + kThreads * kPerThread);
  auto names = registered_estimator_names();
  // The order of entries from different threads is not fixed, so only membership is checked.
  for (std::size_t i = 0; i < kThreads * kPerThread; ++i)
    EXPECT_NE(std::find(names.begin(), names.end(), pool_names[i]), names.end()) << i;
}

class IdentityTransformer final : public DynTransformer {
 public:
  std::expected<Fitted, MlError> dyn_fit_transform(const Dataset& x, std::optional<VectorView>) const override {
    return Fitted{std::make_unique<IdentityTransformer>(), x};
  }
  // Fails even on the object that dyn_fit_transform returns, which gives the test below its
  // not-fitted error.
  std::expected<Dataset, MlError> dyn_transform(const Dataset&) const override {
    return std::unexpected(not_fitted());
  }
  std::unique_ptr<DynTransformer> clone_box() const override { return std::make_unique<IdentityTransformer>(); }
};

std::expected<std::unique_ptr<DynTransformer>, MlError> make_identity(const ParamMap*) {
  return std::make_unique<IdentityTransformer>();
}
ParamMap no_params() { return {}; }
TransformerRegistration identity{"RegistryTestIdentity", &make_identity, &no_params};

TEST(RegistryTest, TransformersHaveARegistryOfTheirOwn) {
  register_transformer(identity);
  register_transformer(identity);
  const auto names = registered_transformer_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "RegistryTestIdentity"), 1);
  EXPECT_EQ(find_estimator("RegistryTestIdentity"), nullptr);
  const TransformerRegistration* found = find_transformer("RegistryTestIdentity");
  ASSERT_EQ(found, &identity);
  auto transformer = found->factory(nullptr);
  ASSERT_TRUE(transformer);
  auto unfitted = (*transformer)->dyn_transform(Dataset::dense(Matrix(1, 1)));
  ASSERT_FALSE(unfitted);
  EXPECT_EQ(unfitted.error().kind(), MlError::Kind::NotFitted);
  EXPECT_EQ(unfitted.error().to_string(), "transformer has not been fitted \xE2\x80\x94 call dyn_fit_transform first");
}

}  // namespace
}  // namespace rudivir::ml
