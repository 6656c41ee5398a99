/*
 * Checks the evaluation functions against fixed expected numbers, then checks the engine calls
 * that combine them and log their metrics to a tracker run. The first tests feed small label,
 * score and target arrays straight to the functions and compare matrices, reports, curves,
 * rankings and histograms. The last test sends similar arrays through an engine with a started
 * run, then reads the run back to see which metrics were stored. Error cases compare the full
 * error text, so a change of wording in the engine shows up here.
 */
#include "ml/engine/model_visualizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ml/engine/in_memory_tracker.h"
#include "ml/engine/ml_engine.h"

namespace rudivir::ml {
namespace {

using ::testing::DoubleEq;
using ::testing::ElementsAre;
using ::testing::Pointwise;

// Folds a result into one string, so a call that succeeds where an error was expected fails the
// comparison with a plain "ok" instead of reading an error that is not there.
std::string error_text(const auto& result) { return result ? std::string("ok") : result.error().to_string(); }

using V = std::vector<double>;
const double kInf = std::numeric_limits<double>::infinity();

// Reference values from scikit-learn 1.2.1 on the same input:
// confusion_matrix(labels=...), precision_recall_fscore_support(labels=..., zero_division=0).
TEST(ModelVisualizer, ConfusionAndReportMatchTheReference) {
  // Rows follow the true label and columns the predicted one. True class 1 sits at indices 1, 4, 6
  // and 9, predicted as 2, 1, 0 and 1, which gives the row (1, 2, 1).
  const V yt = {0, 1, 2, 2, 1, 0, 1, 2, 0, 1}, yp = {0, 2, 2, 2, 1, 0, 0, 1, 0, 1};
  const auto m = confusion_matrix(yt, yp, V{0, 1, 2});
  ASSERT_TRUE(m);
  EXPECT_THAT(m->matrix, ElementsAre(ElementsAre(3, 0, 0), ElementsAre(1, 2, 1), ElementsAre(0, 1, 2)));
  // Rows and columns take the order of the label list. With class 1 unlisted, the 1 predicted as 0
  // and the 2 predicted as 1 both drop out, leaving 2 and 3 on the diagonal.
  EXPECT_THAT(confusion_matrix(yt, yp, V{2, 0})->matrix, ElementsAre(ElementsAre(2, 0), ElementsAre(0, 3)));

  // The per-class vectors run parallel to labels; macro and weighted each hold precision, recall
  // and F1 in that order.
  struct Case {
    V labels;
    V precision, recall, f1;
    std::vector<std::uint64_t> support;
    V macro, weighted;
  };
  // In the first case class 0 is predicted four times and right three times, hence 0.75. In the
  // second, class 1 keeps its support of 4 although one of its samples was predicted as the
  // unlisted 0, so its recall stays 2/4; the weighted recall is (3 * 2/3 + 4 * 1/2) / 7 = 4/7.
  const Case cases[] = {
      {{0, 1, 2},
       {0.75, 0.6666666666666666, 0.6666666666666666},
       {1.0, 0.5, 0.6666666666666666},
       {0.8571428571428571, 0.5714285714285715, 0.6666666666666666},
       {3, 4, 3},
       {0.6944444444444443, 0.7222222222222222, 0.6984126984126985},
       {0.6916666666666667, 0.7, 0.6857142857142857}},
      {{2, 1},
       {0.6666666666666666, 0.6666666666666666},
       {0.6666666666666666, 0.5},
       {0.6666666666666666, 0.5714285714285715},
       {3, 4},
       {0.6666666666666666, 0.5833333333333333, 0.6190476190476191},
       {0.6666666666666666, 0.5714285714285714, 0.6122448979591838}},
  };
  for (const Case& c : cases) {
    auto r = classification_report(yt, yp, c.labels);
    ASSERT_TRUE(r);
    for (std::size_t i = 0; i < c.labels.size(); ++i) {
      EXPECT_DOUBLE_EQ(r->classes[i].precision, c.precision[i]);
      EXPECT_DOUBLE_EQ(r->classes[i].recall, c.recall[i]);
      EXPECT_DOUBLE_EQ(r->classes[i].f1_score, c.f1[i]);
      EXPECT_EQ(r->classes[i].support, c.support[i]);
    }
    // The averages are sums of rounded terms, so they get an absolute tolerance, while the single
    // ratios above must agree to within a few units in the last place.
    EXPECT_NEAR(r->macro_precision, c.macro[0], 1e-15);
    EXPECT_NEAR(r->macro_recall, c.macro[1], 1e-15);
    EXPECT_NEAR(r->macro_f1, c.macro[2], 1e-15);
    EXPECT_NEAR(r->weighted_precision, c.weighted[0], 1e-15);
    EXPECT_NEAR(r->weighted_recall, c.weighted[1], 1e-15);
    EXPECT_NEAR(r->weighted_f1, c.weighted[2], 1e-15);
  }
}

TEST(ModelVisualizer, UnlistedValuesAndAbsentClasses) {
  // Class 1 is missed once, as 2, and wrongly predicted once, for a 2. Neither pair fits a matrix
  // over 0 and 1, yet the report below still counts both against class 1.
  const V yt = {0, 1, 2}, yp = {0, 2, 1};
  EXPECT_THAT(confusion_matrix(yt, yp, V{0, 1})->matrix, ElementsAre(ElementsAre(1, 0), ElementsAre(0, 0)));
  auto r = classification_report(yt, yp, V{0, 1, 7});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->classes[1].support, 1u);
  EXPECT_EQ(r->classes[1].recall, 0.0);     // a false negative
  EXPECT_EQ(r->classes[1].precision, 0.0);  // and a false positive
  // Support and accuracy cover only samples whose true label is listed: 0 and 1 give a support of
  // 2, and one of them is right, so accuracy is 1/2 and not 1/3.
  EXPECT_EQ(r->total_support, 2u);
  EXPECT_EQ(r->accuracy, 0.5);
  EXPECT_EQ(r->classes[2].f1_score, 0.0);  // never present, never predicted
  // An absent class still counts in the macro divisor: (1 + 0 + 0) / 3.
  EXPECT_DOUBLE_EQ(r->macro_precision, 1.0 / 3.0);
  // -0.0 is a label of its own; a repeated label counts at its later place.
  EXPECT_THAT(confusion_matrix(V{-0.0, 0.0}, V{-0.0, 0.0}, V{0.0, -0.0})->matrix,
              ElementsAre(ElementsAre(1, 0), ElementsAre(0, 1)));
  EXPECT_THAT(confusion_matrix(V{1, 1}, V{1, 1}, V{1, 1})->matrix, ElementsAre(ElementsAre(0, 0), ElementsAre(0, 2)));
}

TEST(ModelVisualizer, RocCurve) {
  // Tied scores move the curve once. At 0.8 one positive and one negative are taken together,
  // going from (0, 0.5) straight to (0.5, 1).
  auto curve = roc_curve(V{1, 0, 1, 0}, V{0.9, 0.8, 0.8, 0.1});
  ASSERT_TRUE(curve);
  EXPECT_THAT(curve->thresholds, ElementsAre(kInf, 0.9, 0.8, 0.1));
  EXPECT_THAT(curve->fpr, ElementsAre(0.0, 0.0, 0.5, 1.0));
  EXPECT_THAT(curve->tpr, ElementsAre(0.0, 0.5, 1.0, 1.0));
  // Trapezoids: 0.5 * (0.5 + 1) / 2 = 0.375 for the sloped part plus 0.5 * 1 for the flat part. A
  // curve of one point, as below, has no segment and so no area.
  EXPECT_EQ(roc_auc(*curve), 0.875);
  EXPECT_EQ(roc_auc(RocCurve{{0.0}, {0.0}, {kInf}}), 0.0);

  // roc_curve(drop_intermediate=False) fpr/tpr and roc_auc_score of scikit-learn 1.2.1.
  const V t = {1, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 1};
  // Twelve samples hold nine distinct scores, with one positive and one negative tied at each of
  // 0.8, 0.7 and 0.55. With the starting point this makes ten curve points.
  const V s = {0.9, 0.8, 0.8, 0.7, 0.7, 0.3, 0.65, 0.1, 0.55, 0.2, 0.55, 0.05};
  auto ref = roc_curve(t, s);
  ASSERT_TRUE(ref);
  EXPECT_THAT(ref->fpr, Pointwise(DoubleEq(), V{0.0, 0.0, 0.16666666666666666, 0.3333333333333333, 0.3333333333333333,
                                                0.5, 0.6666666666666666, 0.8333333333333334, 1.0, 1.0}));
  EXPECT_THAT(ref->tpr, Pointwise(DoubleEq(), V{0.0, 0.16666666666666666, 0.3333333333333333, 0.5, 0.6666666666666666,
                                                0.8333333333333334, 0.8333333333333334, 0.8333333333333334,
                                                0.8333333333333334, 1.0}));
  EXPECT_NEAR(roc_auc(*ref), 0.6527777777777778, 1e-15);

  // NaN scores come after every number and share one point.
  auto with_nan = roc_curve(V{1, 0, 1, 0}, V{std::nan(""), 0.5, std::nan(""), 0.7});
  ASSERT_TRUE(with_nan);
  // The points are the start, 0.7, 0.5 and the shared NaN. Both positives have NaN scores, so the
  // true positive rate stays 0 until the last point.
  EXPECT_EQ(with_nan->thresholds.size(), 4u);
  EXPECT_EQ(with_nan->thresholds[1], 0.7);
  EXPECT_THAT(with_nan->tpr, ElementsAre(0.0, 0.0, 0.0, 1.0));

  // With one class missing, one of the two rates would divide by zero, so the input is refused.
  EXPECT_EQ(error_text(roc_curve(V{1, 1}, V{0.2, 0.3})),
            "invalid input: ROC curve requires both positive and negative samples");
  EXPECT_EQ(error_text(roc_curve(V{1, 0}, V{0.2})),
            "dimension mismatch: expected y_true has 2 elements, got y_scores has 1 elements");
}

TEST(ModelVisualizer, ImportancesScatterAndResiduals) {
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  // The equal values of a and d keep their input order but get separate ranks, and the NaN goes
  // last instead of upsetting the sort.
  auto ranked = feature_importance(V{0.2, 0.5, std::nan(""), 0.2}, names);
  ASSERT_TRUE(ranked);
  std::vector<std::string> order;
  for (const auto& e : *ranked) order.push_back(e.feature + std::to_string(e.rank));
  EXPECT_THAT(order, ElementsAre("b1", "a2", "d3", "c4"));
  EXPECT_TRUE(feature_importance(V{}, std::vector<std::string>{})->empty());
  EXPECT_EQ(error_text(feature_importance(V{0.1}, names)), "dimension mismatch: expected 1 importances, got 4 feature names");

  // r2_score of scikit-learn 1.2.1 on this input: 0.9486081370449679.
  auto scatter = prediction_scatter(V{3.0, -0.5, 2.0, 7.0}, V{2.5, 0.0, 2.0, 8.0});
  ASSERT_TRUE(scatter);
  // The squared residuals sum to 1.5 and the squared deviations from the mean 2.875 sum to
  // 29.1875, so the result is 1 - 1.5 / 29.1875.
  EXPECT_NEAR(scatter->r_squared, 0.9486081370449679, 1e-15);
  EXPECT_DOUBLE_EQ(scatter->rmse, std::sqrt(1.5 / 4));
  // A constant target has no variance to divide by; the result is then 0.
  EXPECT_EQ(prediction_scatter(V{2, 2, 2}, V{1, 2, 3})->r_squared, 0.0);

  // Each residual is 1, so the range has no width to split and one bin replaces the 16 asked for.
  auto flat = residual_distribution(V{1, 2, 3}, V{0, 1, 2}, 16);
  ASSERT_TRUE(flat);
  ASSERT_EQ(flat->bins.size(), 1u);
  EXPECT_EQ(flat->bins[0].count, 3u);
  auto spread = residual_distribution(V{0, 1, 2, 4, std::nan("")}, V{0, 0, 0, 0, 0}, 4);
  ASSERT_TRUE(spread);
  // The NaN residual does not touch the range. From 0 to 4 in four bins the width is 1, and the
  // value 4 would land in a fifth bin if it were not held to the last.
  EXPECT_EQ(spread->min, 0.0);
  EXPECT_EQ(spread->max, 4.0);
  ASSERT_EQ(spread->bins.size(), 4u);
  std::vector<std::uint64_t> counts;
  for (const HistogramBin& b : spread->bins) counts.push_back(b.count);
  EXPECT_THAT(counts, ElementsAre(2, 1, 1, 1));  // the NaN residual in bin 0, 4 in the last
  EXPECT_EQ(spread->bins[3].right, 4.0);

  EXPECT_EQ(error_text(residual_distribution(V{1}, V{1}, 0)), "invalid input: n_bins must be > 0");
  EXPECT_EQ(error_text(prediction_scatter(V{}, V{})), "invalid input: input arrays are empty");
  EXPECT_EQ(error_text(confusion_matrix(V{1}, V{1}, V{})), "invalid input: labels array is empty");
  EXPECT_EQ(error_text(classification_report(V{1, 2, 3, 4, 5}, V{1, 2, 3, 4}, V{1})),
            "dimension mismatch: expected y_true has 5 elements, got y_pred has 4 elements");
}

TEST(ModelVisualizer, EngineEvaluationsLogToTheTrackerStore) {
  MlEngine engine = MlEngineBuilder().build().value();
  const std::string run = engine.tracker().start_run("eval").value();
  const V yt = {1, 0, 1, 0}, yp = {1, 0, 0, 0};
  // The scores are those of the ROC test, so the area must again be 0.875. The run id comes last,
  // after the optional importances.
  auto evaluated = engine.evaluate_classification(yt, yp, V{0, 1}, V{0.9, 0.8, 0.8, 0.1}, std::nullopt, run);
  ASSERT_TRUE(evaluated);
  EXPECT_EQ(evaluated->auc, 0.875);
  auto record = engine.tracker().get_run(run).value();
  std::vector<std::string> keys;
  for (const auto& [key, entries] : record.metrics) keys.push_back(key);
  // ElementsAre also fixes the order, here alphabetical, and the exact set: weighted precision and
  // recall are not logged, though the report has them.
  EXPECT_THAT(keys, ElementsAre("accuracy", "auc", "macro_f1", "macro_precision", "macro_recall", "weighted_f1"));
  EXPECT_EQ(record.metrics.at("accuracy")[0].value, 0.75);

  // One class only: no curve, no area, no error.
  auto single = engine.evaluate_classification(V{1, 1}, V{1, 0}, V{0, 1}, V{0.2, 0.4});
  ASSERT_TRUE(single);
  EXPECT_FALSE(single->roc_curve);
  EXPECT_FALSE(single->auc);
  // An unknown run id makes the whole evaluation return an error, even though the metrics
  // themselves could be computed.
  EXPECT_EQ(error_text(engine.evaluate_classification(yt, yp, V{0, 1}, std::nullopt, std::nullopt, "run-99")),
            "invalid input: run 'run-99' not found");
  const std::vector<std::string> names = {"x"};
  EXPECT_EQ(error_text(engine.evaluate_classification(yt, yp, V{0, 1}, std::nullopt,
                                                      MlEngine::Importances{V{0.1, 0.2}, names})),
            "dimension mismatch: expected 2 importances, got 1 feature names");

  // Regression metrics, a non-finite one recorded as it is.
  auto regression = engine.evaluate_regression(V{1, 2, kInf}, V{1, 2, 3}, 16, std::nullopt, run);
  ASSERT_TRUE(regression);
  // The record is fetched again because the earlier copy predates the regression metrics, which
  // join the classification ones in the same run.
  record = engine.tracker().get_run(run).value();
  EXPECT_TRUE(record.metrics.contains("r_squared"));
  EXPECT_TRUE(record.metrics.contains("residual_std"));
  EXPECT_FALSE(std::isfinite(record.metrics.at("rmse")[0].value));
}

}  // namespace
}  // namespace rudivir::ml
