/*
 * Checks the estimator boxes that make_estimator builds around the SVM configs. A config goes in,
 * its parameters come out as a ParamMap, set_params gives a new box, and fit gives a boxed model
 * that svm_model_of can open again. The one-class entry of the registry is checked through the
 * same boxes. The last test fits and predicts with different thread counts and from several
 * threads at once, and expects equal doubles without a tolerance.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ml/core/parallel.h"
#include "ml/core/registry.h"
#include "ml/svm/adapters.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

using svm_testing::view;

// Maps are compared whole, so a missing or extra key fails as well as a wrong value. Counts are
// held as std::int64_t and the other values as double, and the kind counts in the comparison.
// gamma is a field of the kernel configs but does not appear among their reported keys.
TEST(SvmAdapters, ParamsKindsAndKeys) {
  struct Case {
    // The unique_ptr makes a Case move-only. The cases therefore sit in a plain array, as a
    // vector's initializer list would have to copy them, and the loop takes them by reference.
    std::unique_ptr<Estimator> estimator;
    EstimatorKind kind;
    ParamMap params;
  };
  Case cases[] = {
      {make_estimator(SVC{}), EstimatorKind::Classifier,
       {{"C", 1.0}, {"coef0", 0.0}, {"degree", std::int64_t{3}}, {"max_iter", std::int64_t{10000}}, {"tol", 0.001}}},
      {make_estimator(NuSVC{}), EstimatorKind::Classifier,
       {{"coef0", 0.0}, {"degree", std::int64_t{3}}, {"max_iter", std::int64_t{10000}}, {"nu", 0.5}, {"tol", 0.001}}},
      {make_estimator(OneClassSVM{}), EstimatorKind::OutlierDetector,
       {{"coef0", 0.0}, {"degree", std::int64_t{3}}, {"max_iter", std::int64_t{10000}}, {"nu", 0.5}, {"tol", 0.001}}},
      {make_estimator(SVR{}), EstimatorKind::Regressor,
       {{"C", 1.0}, {"coef0", 0.0}, {"degree", std::int64_t{3}}, {"epsilon", 0.1}, {"max_iter", std::int64_t{10000}},
        {"tol", 0.001}}},
      {make_estimator(NuSVR{}), EstimatorKind::Regressor,
       {{"C", 1.0}, {"coef0", 0.0}, {"degree", std::int64_t{3}}, {"max_iter", std::int64_t{10000}}, {"nu", 0.5},
        {"tol", 0.001}}},
      {make_estimator(LinearSVC{}), EstimatorKind::Classifier,
       {{"C", 1.0}, {"max_iter", std::int64_t{1000}}, {"tol", 0.0001}}},
      {make_estimator(LinearSVR{}), EstimatorKind::Regressor,
       {{"C", 1.0}, {"epsilon", 0.0}, {"max_iter", std::int64_t{1000}}, {"tol", 0.0001}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.estimator->kind(), c.kind);
    EXPECT_EQ(c.estimator->get_params(), c.params);
    // A clone must carry the parameters over, not fall back to some other set.
    EXPECT_EQ(c.estimator->clone_box()->get_params(), c.params);
  }
}

TEST(SvmAdapters, SetParamsTakesOnlyItsKeysOfTheRightKind) {
  // Offers every key with a usable kind, so what each estimator leaves alone shows in its result.
  // SVC reports coef0 and degree but keeps 0.0 and 3 instead of taking 5.0 and 7. The linear
  // machines likewise keep their own max_iter and tol.
  const ParamMap all{{"C", 2.0},        {"coef0", 5.0},  {"degree", std::int64_t{7}}, {"epsilon", 0.3},
                     {"max_iter", std::int64_t{12}}, {"nu", 0.25}, {"tol", 0.5},  {"unknown", true}};
  // A value of the wrong kind is skipped without an error and without conversion: the integer 2
  // does not become C = 2.0, and 3.0 does not become a max_iter of 3.
  const ParamMap wrong_kind{{"C", std::int64_t{2}}, {"max_iter", 3.0}, {"nu", std::string("x")}};
  auto svc = make_estimator(SVC{.degree = 3});
  auto next = *svc->set_params(all);
  EXPECT_EQ(next->get_params(), (ParamMap{{"C", 2.0}, {"coef0", 0.0}, {"degree", std::int64_t{3}},
                                          {"max_iter", std::int64_t{12}}, {"tol", 0.5}}));
  EXPECT_EQ(svc->get_params().at("C"), ParamValue(1.0)) << "the receiver is unchanged";
  EXPECT_EQ((*svc->set_params(wrong_kind))->get_params(), svc->get_params());
  EXPECT_EQ((*make_estimator(LinearSVC{})->set_params(all))->get_params(),
            (ParamMap{{"C", 2.0}, {"max_iter", std::int64_t{1000}}, {"tol", 0.0001}}));
  EXPECT_EQ((*make_estimator(LinearSVR{})->set_params(all))->get_params(),
            (ParamMap{{"C", 2.0}, {"epsilon", 0.3}, {"max_iter", std::int64_t{1000}}, {"tol", 0.0001}}));
  EXPECT_EQ((*make_estimator(NuSVR{})->set_params(all))->get_params(),
            (ParamMap{{"C", 2.0}, {"coef0", 0.0}, {"degree", std::int64_t{3}}, {"max_iter", std::int64_t{12}},
                      {"nu", 0.25}, {"tol", 0.5}}));
  // A negative count becomes 0, the fit's own rule then applies.
  const auto zero = *make_estimator(OneClassSVM{})->set_params({{"max_iter", std::int64_t{-4}}});
  EXPECT_EQ(config_of<OneClassSVM>(*zero)->max_iter, 0u);
  // Asking for a config type other than the boxed one gives a null pointer, so callers can probe
  // for the type.
  EXPECT_EQ(config_of<SVC>(*zero), nullptr);
}

TEST(SvmAdapters, FitBoxesTheModel) {
  const auto w = svm_testing::wave();
  const auto svc = make_estimator(SVC{.gamma = 0.5});
  const auto fitted = *svc->fit(w.x.view(), view(w.labels), {});
  // The pointer refers into the box that fitted owns, so fitted has to stay alive while model is
  // used.
  const auto* model = svm_model_of<KernelSvmModel>(*fitted);
  ASSERT_NE(model, nullptr);
  // The box must hand back the model's own predictions unchanged, hence equality and no tolerance.
  EXPECT_EQ(*fitted->predict(w.x.view()), *model->predict(w.x.view()));
  EXPECT_EQ(svm_model_of<SvrModel>(*fitted), nullptr);
  // The one-class fit ignores y.
  const auto oc = *make_estimator(OneClassSVM{})->fit(w.x.view(), VectorView{}, {});
  ASSERT_NE(svm_model_of<OneClassSvmModel>(*oc), nullptr);
}

TEST(SvmAdapters, OneClassRegistryEntry) {
  register_one_class_svm();
  // Counted after the first registration, because the entry may or may not have existed before it.
  // What matters is that registering again adds no second entry.
  const std::size_t count = estimator_count();
  register_one_class_svm();
  EXPECT_EQ(estimator_count(), count);
  const auto* entry = find_estimator("OneClassSVM");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->kind, EstimatorKind::OutlierDetector);
  // The entry lists no defaults of its own, so a factory call with an empty map must end up with
  // the defaults of OneClassSVM itself, which the comparison below checks.
  EXPECT_TRUE(entry->default_params().empty());
  const auto made = *entry->factory({});
  EXPECT_EQ(made->get_params(), make_estimator(OneClassSVM{})->get_params());
  // An unknown key passes through the factory without failing it, just as set_params ignores one.
  const auto tuned = *entry->factory({{"nu", 0.1}, {"bogus", 1.0}});
  EXPECT_EQ(tuned->get_params().at("nu"), ParamValue(0.1));
}

// Every machine with data it can fit: the same bits with one and eight threads,
// and one estimator fitted and used from eight threads at once.
TEST(SvmThreads, ResultsDoNotDependOnTheThreadCount) {
  const auto w = svm_testing::wave(600);
  // The regression sweeps visit every row each sweep: keep them small.
  const auto r = svm_testing::wave(200);
  const auto b = svm_testing::blobs(4, 150, 20);
  struct Case {
    std::unique_ptr<Estimator> estimator;
    // Points at one of the data sets above, which must outlive the cases.
    const svm_testing::Wave* data;
    bool regression;
  };
  Case cases[] = {
      {make_estimator(SVC{.gamma = 0.5}), &w, false},
      {make_estimator(SVC{.gamma = 0.05}), &b, false},
      {make_estimator(NuSVC{.gamma = 0.5, .nu = 0.3}), &w, false},
      {make_estimator(SVR{.gamma = 0.5}), &r, true},
      {make_estimator(NuSVR{.gamma = 0.5}), &r, true},
      {make_estimator(OneClassSVM{.gamma = 0.5, .nu = 0.2}), &w, false},
      {make_estimator(LinearSVC{.max_iter = 50}), &b, false},
      {make_estimator(LinearSVR{.max_iter = 50}), &w, true},
  };
  for (const Case& c : cases) {
    const auto& y = c.regression ? c.data->targets : c.data->labels;
    // One full fit and predict on the training rows. It captures by reference and is called from
    // several threads below, so it may only read what it captures.
    auto run = [&] {
      auto fitted = c.estimator->fit(c.data->x.view(), view(y), {});
      EXPECT_TRUE(fitted) << fitted.error().to_string();
      return *(*fitted)->predict(c.data->x.view());
    };
    std::vector<double> one, eight;
    parallel::run_with_threads(1, [&] { one = run(); });
    parallel::run_with_threads(8, [&] { eight = run(); });
    EXPECT_EQ(one, eight);
    // Sized before the threads start: each thread writes only its own element, and the outer
    // vector does not reallocate under them. All eight call fit on the same estimator, so a fit
    // that kept scratch state in the estimator would show up here.
    std::vector<std::vector<double>> shared(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 8; ++t) threads.emplace_back([&, t] { shared[t] = run(); });
    // The results may be read only after the joins, which also order the writes before the
    // comparison.
    for (auto& t : threads) t.join();
    for (const auto& s : shared) EXPECT_EQ(s, one);
  }
}

}  // namespace
}  // namespace rudivir::ml
