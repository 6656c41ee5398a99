/*
 * Checks drift detection from the bottom up: histograms of a reference sample, then the PSI and
 * Kolmogorov-Smirnov comparison, then the monitor built on them. A monitor is created from a
 * reference matrix, checks later matrices column by column and keeps recent reports. Predictions
 * have a reference of their own, which must be set before they can be checked and is lost on a
 * reset. Expected statistics are worked out independently of the code under test, and log events
 * are captured to count what each check reported.
 */
#include "ml/engine/drift_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "core/log.h"

namespace rudivir::ml {
namespace {

using ::testing::ElementsAre;

// Gives one string for either outcome, so an unexpected success shows up as "ok" and error() is
// not called on a result that holds a value.
std::string error_text(const auto& result) { return result ? std::string("ok") : result.error().to_string(); }

// Each inner list is a column: {{1, 2}, {3, 4}, {5, 6}} becomes 2 rows by 3 columns. The first
// list sets the row count, so there must be at least one list and the others must not be shorter.
Matrix columns(std::initializer_list<std::vector<double>> cols) {
  const std::vector<std::vector<double>> c(cols);
  Matrix m(c.front().size(), c.size());
  for (std::size_t j = 0; j < c.size(); ++j)
    for (std::size_t i = 0; i < m.rows; ++i) m(i, j) = c[j][i];
  return m;
}

TEST(DriftDistribution, EdgesAndCounts) {
  const std::vector<double> constant(4, 5.0);
  const FeatureDistribution flat = build_distribution(constant, 10);
  ASSERT_EQ(flat.bins.size(), 11u);
  // A constant sample has no width to divide, so the range is widened by 1 on both sides: 4 to 6
  // in ten steps of 0.2.
  for (std::size_t i = 0; i <= 10; ++i) EXPECT_DOUBLE_EQ(flat.bins[i], 4.0 + 0.2 * static_cast<double>(i));
  EXPECT_EQ(flat.bins[10], 4.0 + 0.2 * 10);  // not raised
  EXPECT_THAT(flat.counts, ElementsAre(0, 0, 0, 0, 4, 0, 0, 0, 0, 0));  // 5.0 equals edge 5

  const std::vector<double> values = {4.0, 0.0, 2.0, 1.0, 3.0};
  const FeatureDistribution d = build_distribution(values, 4);
  EXPECT_THAT(d.sorted_values, ElementsAre(0.0, 1.0, 2.0, 3.0, 4.0));
  // The top edge is lifted a little above the maximum; the constant sample above is the exception.
  EXPECT_EQ(d.bins.back(), 4.0 + 2.220446049250313e-15);
  // Bins are closed at the top: 0 and 1 both fall in the first, then 2, 3 and 4 take one bin each.
  EXPECT_THAT(d.counts, ElementsAre(2, 1, 1, 1));  // a value on an upper edge stays in that bin
  EXPECT_DOUBLE_EQ(d.mean, 2.0);
  EXPECT_DOUBLE_EQ(d.std_dev, std::sqrt(2.0));
  // Outside the edges: the first or the last bin; NaN after every number.
  EXPECT_THAT(histogram_counts(std::vector<double>{-100.0, 100.0, std::nan(""), 0.5}, d.bins), ElementsAre(2, 0, 0, 2));
  // With a single bin, the first is also the last, so it takes the values from both sides.
  EXPECT_THAT(histogram_counts(std::vector<double>{-1.0, 7.0}, std::vector<double>{0.0, 1.0}), ElementsAre(2));

  const FeatureDistribution with_nan = build_distribution(std::vector<double>{std::nan(""), 1.0, 3.0}, 2);
  // NaN takes no part in the range, which stays 1 to 3, yet it is still counted, beside 3 in the
  // last bin.
  EXPECT_EQ(with_nan.min, 1.0);
  EXPECT_EQ(with_nan.max, 3.0);
  EXPECT_TRUE(std::isnan(with_nan.sorted_values.back()));
  EXPECT_THAT(with_nan.counts, ElementsAre(1, 2));
}

TEST(DriftDistribution, PsiAndKolmogorovSmirnov) {
  const std::vector<double> a = {0.1, 0.5, 0.5, 1.2, 2.0, 2.0, 3.3, 4.1, 5.0, 7.5};
  const std::vector<double> b = {0.5, 0.6, 2.0, 2.0, 2.5, 4.4, 6.0, 8.0};
  const FeatureDistribution ref = build_distribution(a, 10);
  const FeatureDriftResult same = compare_distribution("f", ref, a, 0.2, 0.05);
  // Exact zero is expected: equal shares make every logarithm log(1).
  EXPECT_EQ(same.psi, 0.0);
  EXPECT_EQ(same.ks_statistic, 0.0);
  EXPECT_EQ(same.ks_p_value, 1.0);
  EXPECT_FALSE(same.drifted);

  // scipy.stats.ks_2samp(a, b).statistic gives 0.175 (SciPy 1.10.1).
  const FeatureDriftResult shifted = compare_distribution("f", ref, b, 0.2, 0.05);
  // The largest gap is reached at 0.5, where 3 of 10 values against 1 of 8 are counted: 0.3 -
  // 0.125 = 0.175.
  EXPECT_NEAR(shifted.ks_statistic, 0.175, 1e-12);
  // A tolerance of 0 asks for exactly the p-value of a direct call with these sizes.
  EXPECT_NEAR(shifted.ks_p_value, ks_p_value(0.175, 10, 8), 0.0);
  // Ties across the samples: ks_2samp on i % 7 (50 values) and i % 5 + 0.5 (30) gives 0.28.
  std::vector<double> a2, b2;
  for (int i = 0; i < 50; ++i) a2.push_back(i % 7);
  for (int i = 0; i < 30; ++i) b2.push_back(i % 5 + 0.5);
  // At 4.5 all 30 values of the second sample are counted but only 36 of the first 50, so the gap
  // is 1 - 0.72 = 0.28.
  EXPECT_NEAR(compare_distribution("g", build_distribution(a2, 10), b2, 0.2, 0.05).ks_statistic, 0.28, 1e-12);

  // PSI by hand: reference bins [2, 2], current [4, 0] with the 1e-10 floor.
  const FeatureDistribution two = build_distribution(std::vector<double>{0.0, 0.0, 2.0, 2.0}, 2);
  const FeatureDriftResult one_sided = compare_distribution("h", two, {0.0, 0.1, 0.2, 0.3}, 0.2, 0.05);
  // The floor keeps the logarithm of the empty bin finite. The sum is about 0.35 + 11.17 = 11.5,
  // far over the threshold of 0.2.
  const double expected = (1.0 - 0.5) * std::log(1.0 / 0.5) + (1e-10 - 0.5) * std::log(1e-10 / 0.5);
  EXPECT_DOUBLE_EQ(one_sided.psi, expected);
  EXPECT_TRUE(one_sided.drifted);

  // The asymptotic series: D = 1 at n = m = 10.
  const double ne = 5.0, lambda = (std::sqrt(ne) + 0.12 + 0.11 / std::sqrt(ne));
  double sum = 0;
  for (int k = 1; k <= 100; ++k) {
    const double term = std::exp(-2.0 * k * k * lambda * lambda);
    // Terms shrink with the square of k: the first is about 9.4e-6 and the second about 8e-21, so
    // the loop stops there and p is near 1.9e-5.
    if (term < 1e-15) break;
    sum += k % 2 ? term : -term;
  }
  EXPECT_DOUBLE_EQ(ks_p_value(1.0, 10, 10), std::clamp(2 * sum, 0.0, 1.0));
  // The loop above would give 0 for D = 0, as its hundred terms of 1 cancel out, but equal samples
  // must give 1.
  EXPECT_EQ(ks_p_value(0.0, 10, 10), 1.0);
}

TEST(DriftMonitorTest, ValidationTexts) {
  const Matrix three = columns({{1, 2}, {3, 4}, {5, 6}});
  const Matrix none(0, 2);
  struct Case {
    MatrixView x;
    std::vector<std::string> names;
    DriftConfig config;
    std::string error;
  };
  const std::vector<std::string> two_names = {"a", "b"};
  // Each row breaks one rule and leaves the other settings at their defaults. NaN has its own rows
  // because every ordered comparison with it is false, so a plain "not positive" test would let it
  // pass.
  const Case cases[] = {
      {none.view(), two_names, {}, "invalid input: reference data must have at least one row"},
      {three.view(), two_names, {}, "dimension mismatch: expected 3 features, got 2 feature names"},
      {three.view(), {"a", "b", "c"}, {.num_bins = 0}, "invalid input: num_bins must be at least 1"},
      {three.view(), {"a", "b", "c"}, {.psi_threshold = 0}, "invalid input: psi_threshold must be a finite positive number"},
      {three.view(), {"a", "b", "c"}, {.psi_threshold = -1}, "invalid input: psi_threshold must be a finite positive number"},
      {three.view(), {"a", "b", "c"}, {.psi_threshold = INFINITY}, "invalid input: psi_threshold must be a finite positive number"},
      {three.view(), {"a", "b", "c"}, {.psi_threshold = NAN}, "invalid input: psi_threshold must be a finite positive number"},
      {three.view(), {"a", "b", "c"}, {.ks_threshold = 1.0}, "invalid input: ks_threshold must be in the range (0, 1)"},
      {three.view(), {"a", "b", "c"}, {.ks_threshold = 0.0}, "invalid input: ks_threshold must be in the range (0, 1)"},
      {three.view(), {"a", "b", "c"}, {.ks_threshold = NAN}, "invalid input: ks_threshold must be in the range (0, 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error_text(DriftMonitor::create(c.x, c.names, c.config)), c.error);
  }
  auto monitor = DriftMonitor::create(three.view(), {"a", "b", "c"});
  ASSERT_TRUE(monitor);
  const Matrix narrow = columns({{1, 2}, {3, 4}});
  EXPECT_EQ(error_text(monitor->check(narrow.view())), "dimension mismatch: expected 3 columns, got 2 columns");
  // This matrix also has the wrong number of columns; the missing rows are reported first.
  EXPECT_EQ(error_text(monitor->check(none.view())), "invalid input: current data must have at least one row");
  EXPECT_EQ(error_text(monitor->reset_reference(narrow.view())),
            "dimension mismatch: expected 2 features, got 3 feature names");
  EXPECT_EQ(error_text(monitor->check_predictions(std::vector<double>{1.0})),
            "invalid input: no reference prediction distribution set \u2014 call set_prediction_reference first");
  // No reference is set at this point either, so emptiness is judged before the missing reference.
  EXPECT_EQ(error_text(monitor->check_predictions({})), "invalid input: predictions array must not be empty");
  EXPECT_EQ(error_text(monitor->set_prediction_reference({})),
            "invalid input: prediction reference must have at least one value");
  // Refused checks leave no report behind.
  EXPECT_TRUE(monitor->history().empty());
}

TEST(DriftMonitorTest, ChecksHistoryResetAndEvents) {
  std::vector<double> base, shifted;
  // Values 0 to 19 against 15 to 34, ten of each: the two samples share only 15 to 19.
  for (int i = 0; i < 200; ++i) {
    base.push_back(i % 20);
    shifted.push_back(i % 20 + 15);
  }
  const Matrix reference = columns({base, base});
  // Must exist before the monitor, whose creation logs the reference_set event read further down.
  core::ScopedLogCapture capture;
  auto monitor = DriftMonitor::create(reference.view(), {"steady", "moving"}, {.window_size = 3});
  ASSERT_TRUE(monitor);
  const Matrix current = columns({base, shifted});
  for (int i = 0; i < 5; ++i) {
    // Four checks see the shifted column; the last one sees the reference itself and must come out
    // calm.
    auto report = monitor->check(i == 4 ? reference.view() : current.view());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->overall_drifted, i != 4);
  }
  // A window of 3 keeps the reports of the last three checks, oldest first, so index 0 is the
  // third check and index 2 the calm fifth.
  ASSERT_EQ(monitor->history().size(), 3u);
  EXPECT_TRUE(monitor->history()[0].overall_drifted);
  EXPECT_FALSE(monitor->history()[2].overall_drifted);
  const DriftReport& drifted = monitor->history()[0];
  EXPECT_FALSE(drifted.features.at("steady").drifted);
  EXPECT_TRUE(drifted.features.at("moving").drifted);
  EXPECT_FALSE(drifted.prediction_drift);

  auto events = capture.sink().events_named("drift_monitor.feature_drifted");
  // One warning for each of the four drifted checks, as "steady" never drifts.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].target, "rudivir_ml::engine::drift");
  EXPECT_EQ(events[0].level, core::LogLevel::Warn);
  EXPECT_EQ(events[0].field("feature"), "moving");
  EXPECT_TRUE(events[0].has_field("ks_p"));
  auto complete = capture.sink().events_named("drift_monitor.check_complete");
  ASSERT_EQ(complete.size(), 5u);
  EXPECT_EQ(complete[0].field("drifted"), "true");
  EXPECT_EQ(complete[0].field("features_checked"), "2");
  EXPECT_EQ(capture.sink().events_named("drift_monitor.reference_set")[0].field("samples"), "200");
  EXPECT_EQ(capture.sink().events_named("drift_monitor.feature_ok")[0].level, core::LogLevel::Debug);

  ASSERT_TRUE(monitor->set_prediction_reference(base));
  EXPECT_FALSE(monitor->check_predictions(base)->drifted);
  auto moved = monitor->check_predictions(shifted);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->feature_name, "predictions");
  EXPECT_TRUE(moved->drifted);
  EXPECT_EQ(capture.sink().events_named("drift_monitor.prediction_drifted").size(), 1u);
  // Prediction checks are returned to the caller but not added to the history.
  EXPECT_EQ(monitor->history().size(), 3u);

  ASSERT_TRUE(monitor->reset_reference(current.view()));
  EXPECT_TRUE(monitor->history().empty());
  // The reset also dropped the prediction reference, so the call that worked before is now
  // refused.
  EXPECT_FALSE(monitor->check_predictions(base));
  EXPECT_EQ(capture.sink().events_named("drift_monitor.reference_reset")[0].field("samples"), "200");
}

TEST(DriftMonitorTest, RepeatedNamesAndNoHistory) {
  core::ScopedLogCapture capture;
  const Matrix reference = columns({{1, 2, 3, 4}, {10, 20, 30, 40}});
  auto monitor = DriftMonitor::create(reference.view(), {"x", "x"}, {.window_size = 0});
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->reference().feature_distributions.size(), 1u);
  // Distributions are keyed by name, so the second column replaced the first: the minimum is 10,
  // not 1.
  EXPECT_EQ(monitor->reference().feature_distributions.at("x").min, 10.0);
  auto report = monitor->check(reference.view());
  ASSERT_TRUE(report);
  ASSERT_EQ(report->features.size(), 1u);
  // The later column's comparison with the later column's reference.
  EXPECT_EQ(report->features.at("x").ks_statistic, 0.0);
  // A window of 0 turns the history off; the report is still returned.
  EXPECT_TRUE(monitor->history().empty());
  // Both columns were compared with the one reference: the first drifted.
  EXPECT_EQ(capture.sink().events_named("drift_monitor.feature_drifted").size(), 1u);
}

}  // namespace
}  // namespace rudivir::ml
