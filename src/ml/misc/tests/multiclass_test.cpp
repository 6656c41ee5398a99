/*
 * Checks the one-vs-rest and one-vs-one multiclass wrappers: how model outputs become a label,
 * which targets each binary model is trained on, and which errors come back. Voting is tested on
 * hand-built fitted objects filled with ConstPredictor stubs. Fitting goes through
 * RecordingEstimator, whose Recorder models keep their targets and share one call counter with the
 * estimator that made them. The last tests put real tree and MLP regressors under the wrappers to
 * check labels, accuracy and equal results under 1 and 8 threads.
 */
#include "ml/misc/multiclass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/misc/misc_estimators.h"
#include "ml/misc/tests/misc_test_data.h"
#include "ml/tree/tree_estimators.h"

namespace rudivir::ml {
namespace {

using misc_testing::error_text;
using misc_testing::value_of;
using misc_testing::view_of;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Predicts one fixed value per row.
struct ConstPredictor final : Predictor {
  explicit ConstPredictor(double v) : value(v) {}
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const override {
    return std::vector<double>(x.rows, value);
  }
  double value;
};

// Remembers the targets it was fitted on and counts predict calls; optionally
// serial-only or failing.
struct Recorder final : Predictor {
  std::vector<double> targets;
  // Shared by all models of one estimator, so the count is a total over them; atomic so that
  // concurrent predict calls are counted without a data race.
  std::shared_ptr<std::atomic<int>> calls;
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const override {
    ++*calls;
    return std::vector<double>(x.rows, targets.empty() ? 0.0 : targets.front());
  }
};
struct RecordingEstimator final : Estimator {
  bool serial = false;
  bool fail = false;
  // Copying the estimator copies the pointer and not the counter, so clones made by clone_box or
  // set_params still add to the count the test reads.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::expected<std::unique_ptr<Predictor>, MlError> fit(MatrixView x, VectorView y, const FitOptions&) const override {
    if (fail) return std::unexpected(MlError::invalid_input("base refused"));
    auto r = std::make_unique<Recorder>();
    for (std::size_t i = 0; i < y.size; ++i) r->targets.push_back(y[i]);
    (void)x;
    r->calls = calls;
    return r;
  }
  ParamMap get_params() const override { return {}; }
  std::expected<std::unique_ptr<Estimator>, MlError> set_params(const ParamMap&) const override {
    return std::make_unique<RecordingEstimator>(*this);
  }
  std::unique_ptr<Estimator> clone_box() const override { return std::make_unique<RecordingEstimator>(*this); }
  EstimatorKind kind() const override { return EstimatorKind::Regressor; }
  bool serial_only() const override { return serial; }
};

TEST(Multiclass, VotingRules) {
  FittedOneVsRest ovr;
  ovr.classes = {0, 1, 2};
  // Each row is one case and scores[c][k] is the output of class k's model. Equal scores go to the
  // first class; {NaN, 1, 1} passes over the NaN and gives class 1; all NaN falls back to class 0;
  // in {-1, -3, -2} the greatest score, -1, picks class 0.
  const std::vector<std::vector<double>> scores = {{0, 0, 0}, {kNaN, 1, 1}, {kNaN, kNaN, kNaN}, {-1, -3, -2}};
  const std::vector<double> wanted = {0, 1, 0, 0};
  // Null entries only size the vector; the loop below puts a model in each slot before predict is
  // called.
  for (std::size_t k = 0; k < 3; ++k) ovr.estimators.push_back(nullptr);
  const std::vector<double> row(1, 0.0);
  for (std::size_t c = 0; c < scores.size(); ++c) {
    for (std::size_t k = 0; k < 3; ++k) ovr.estimators[k] = std::make_unique<ConstPredictor>(scores[c][k]);
    EXPECT_EQ(value_of(ovr.predict(MatrixView::row_major(row.data(), 1, 1))), std::vector<double>{wanted[c]}) << c;
  }

  // Pair (0,1) votes 0, (0,2) votes 2, (1,2) votes 1: the tie goes to the lowest class.
  FittedOneVsOne ovo;
  ovo.classes = {0, 1, 2};
  // An output of 0.5 already votes for the pair's first class, while NaN votes for the second. In
  // the second case (0,1) votes 1, (0,2) votes 2 through its NaN and (1,2) votes 2, so class 2
  // wins by two votes. In the third, 0.5 everywhere gives votes 0, 0, 1 and class 0 wins.
  const double pair_values[][3] = {{1.0, 0.0, 0.5}, {0.0, kNaN, 0.0}, {0.5, 0.5, 0.5}};
  const double pair_wanted[] = {0, 2, 0};
  for (std::size_t c = 0; c < 3; ++c) {
    ovo.estimators.clear();
    ovo.estimators.push_back({0, 1, std::make_unique<ConstPredictor>(pair_values[c][0])});
    ovo.estimators.push_back({0, 2, std::make_unique<ConstPredictor>(pair_values[c][1])});
    ovo.estimators.push_back({1, 2, std::make_unique<ConstPredictor>(pair_values[c][2])});
    EXPECT_EQ(value_of(ovo.predict(MatrixView::row_major(row.data(), 1, 1))), std::vector<double>{pair_wanted[c]}) << c;
  }
}

TEST(Multiclass, FitErrorsAndTargets) {
  auto base = std::make_shared<RecordingEstimator>();
  const std::vector<double> x(10, 0.0);
  const OneVsRestClassifier ovr{base};
  const OneVsOneClassifier ovo{base};
  const MatrixView x5 = MatrixView::row_major(x.data(), 5, 2);
  EXPECT_EQ(error_text(ovr.fit(x5, view_of(std::vector<double>{0, 1, 0, 1}))),
            "dimension mismatch: expected 5 samples, got 4 labels");
  // Five equal labels leave a single class, so there is no pair to train.
  EXPECT_EQ(error_text(ovo.fit(x5, view_of(std::vector<double>(5, 2.0)))),
            "invalid input: need at least 2 classes for multi-class classification");
  auto failing = std::make_shared<RecordingEstimator>();
  failing->fail = true;
  // The base model's own error must come through the wrapper with its text unchanged.
  EXPECT_EQ(error_text(OneVsOneClassifier{failing}.fit(x5, view_of(std::vector<double>{0, 1, 0, 1, 2}))),
            "invalid input: base refused");

  // 1 and 1 + 1e-12 are two classes, yet every such sample belongs to both: in
  // their pair they all train as the first class.
  const std::vector<double> y = {1.0, 1.0 + 1e-12, 2.0, 1.0, 2.0};
  const auto pairs = value_of(ovo.fit(x5, view_of(y)));
  ASSERT_EQ(pairs.estimators.size(), 3u);
  EXPECT_EQ(pairs.classes, (std::vector<double>{1.0, 1.0 + 1e-12, 2.0}));
  // The cast to a reference throws if the model is not a Recorder, so a wrong model type cannot
  // pass unnoticed.
  const auto targets = [](const OneVsOnePair& p) { return dynamic_cast<const Recorder&>(*p.model).targets; };
  // Only samples 0, 1 and 3 belong to this pair; the two samples labelled 2.0 are left out.
  EXPECT_EQ(targets(pairs.estimators[0]), (std::vector<double>{1, 1, 1}));
  // Classes 1.0 and 2.0 cover all five samples, because 1 + 1e-12 counts as 1.0 here too.
  EXPECT_EQ(targets(pairs.estimators[1]), (std::vector<double>{1, 1, 0, 1, 0}));
  const auto rest = value_of(ovr.fit(x5, view_of(y)));
  EXPECT_EQ(dynamic_cast<const Recorder&>(*rest.estimators[2]).targets, (std::vector<double>{0, 0, 1, 0, 1}));
  EXPECT_EQ(dynamic_cast<const Recorder&>(*rest.estimators[1]).targets, (std::vector<double>{1, 1, 0, 1, 0}));
}

TEST(Multiclass, SerialBasePredictsRowByRow) {
  const std::vector<double> x(12, 0.0), y = {0, 1, 2, 0, 1, 2};
  const MatrixView x6 = MatrixView::row_major(x.data(), 6, 2);
  for (bool serial : {false, true}) {
    auto base = std::make_shared<RecordingEstimator>();
    base->serial = serial;
    const auto fitted = value_of(OneVsOneClassifier{base}.fit(x6, view_of(y)));
    EXPECT_EQ(value_of(fitted.predict(x6)).size(), 6u);
    // Three classes make three pair models. A normal base gets the whole batch once per model, 3
    // calls; a serial-only base gets one call per row and model, 6 × 3 = 18. The base is made anew
    // in each pass, so the counter starts at 0.
    EXPECT_EQ(base->calls->load(), serial ? 18 : 3);
  }
}

TEST(Multiclass, RegressorBasesAndScore) {
  const auto data = misc_testing::blobs(60, 3, 3, 21);
  std::shared_ptr<const Estimator> tree = make_estimator(DecisionTreeRegressor{});
  const auto ovr = value_of(OneVsRestClassifier{tree}.fit(data.x.view(), view_of(data.y)));
  const auto ovo = value_of(OneVsOneClassifier{tree}.fit(data.x.view(), view_of(data.y)));
  // Both wrappers predict the rows they were fitted on and must return every training label
  // exactly.
  EXPECT_EQ(value_of(ovr.predict(data.x.view())), data.y);
  EXPECT_EQ(value_of(ovo.predict(data.x.view())), data.y);

  // Entries are compared by position and the matches divided by the length of the second list: 1
  // and 2 match, 3 differs from 0, and the fourth has no partner, so 2 / 4 = 0.5.
  EXPECT_DOUBLE_EQ(multiclass_accuracy({1, 2, 3}, view_of(std::vector<double>{1, 2, 0, 3})), 0.5);
  EXPECT_DOUBLE_EQ(multiclass_accuracy({1, 2 + 1e-11}, view_of(std::vector<double>{1, 2})), 1.0);
  EXPECT_TRUE(std::isnan(multiclass_accuracy({1}, view_of(std::vector<double>{}))));
}

TEST(Multiclass, ThreadCountDoesNotChangeResults) {
  const auto data = misc_testing::blobs(90, 4, 3, 31, 4.0);
  MlpConfig config;
  config.hidden_layer_sizes = {8};
  config.max_iter = 15;
  // A fixed seed is needed so that the two runs can differ only by thread count.
  config.random_state = 5;
  std::shared_ptr<const Estimator> mlp = make_mlp_regressor(config);
  std::vector<double> one, eight, ovo_one, ovo_eight;
  const auto run = [&](std::vector<double>& ovr_out, std::vector<double>& ovo_out) {
    ovr_out = value_of(value_of(OneVsRestClassifier{mlp}.fit(data.x.view(), view_of(data.y))).predict(data.x.view()));
    ovo_out = value_of(value_of(OneVsOneClassifier{mlp}.fit(data.x.view(), view_of(data.y))).predict(data.x.view()));
  };
  parallel::run_with_threads(1, [&] { run(one, ovo_one); });
  parallel::run_with_threads(8, [&] { run(eight, ovo_eight); });
  EXPECT_EQ(one, eight);
  EXPECT_EQ(ovo_one, ovo_eight);
}

}  // namespace
}  // namespace rudivir::ml
