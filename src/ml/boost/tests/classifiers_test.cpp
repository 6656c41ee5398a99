/*
 * Follows class labels through boosting: labels are truncated to integers and gathered into a
 * ClassTable, the table gives the starting scores, scores become probabilities, and probabilities
 * become labels again. The first tests take these steps one at a time, against hand-worked values
 * or a plain reference. The later ones run whole fits of both classifiers, covering fits without
 * stages, a single class, early stopping, seeded sampling and the error texts.
 */
#include "ml/boost/class_scores.h"
#include "ml/boost/gb_classifier.h"
#include "ml/boost/hist_gradient_boosting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "ml/core/saturating_cast.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

TEST(ClassTable, ClassesColumnsAndInitialScores) {
  struct Case {
    const char* name;
    std::vector<double> y;
    std::vector<std::int64_t> classes;
    std::vector<double> init;
  };
  // Two classes share one column, which starts at the log of the later class's count over the
  // earlier one's: {0, 1, 1, 1} gives log(3 / 1). Three or more get a column each, starting at the
  // log of the class's share, so counts 1, 1, 2 give log(0.25), log(0.25), log(0.5). A single
  // class has one column starting at 0.
  const Case cases[] = {
      {"two balanced", {0, 1, 1, 0}, {0, 1}, {0.0}},
      {"truncation merges", {3.7, 3.2}, {3}, {0.0}},
      {"three", {-1, 5, 2}, {-1, 2, 5}, {std::log(1.0 / 3), std::log(1.0 / 3), std::log(1.0 / 3)}},
      {"counts 1, 1, 2", {0, 1, 2, 2}, {0, 1, 2}, {std::log(0.25), std::log(0.25), std::log(0.5)}},
      {"two unbalanced", {0, 1, 1, 1}, {0, 1}, {std::log(3.0)}},
      {"negative truncation", {-2.9, 2.9, 2.1}, {-2, 2}, {std::log(2.0)}},
  };
  for (const Case& c : cases) {
    const ClassTable t = class_table_of(VectorView::of(c.y));
    EXPECT_EQ(t.classes, c.classes) << c.name;
    EXPECT_EQ(t.n_columns(), c.init.size()) << c.name;
    EXPECT_EQ(initial_scores(t), c.init) << c.name;
  }
}

// Long label lists read in chunks: each chunk's few labels, or (past a few dozen
// in a chunk) a sort of them all, give the table of the plain definition.
TEST(ClassTable, LongListsMatchTheDefinition) {
  constexpr double kBig = 1e300;
  const auto reference = [](const std::vector<double>& y) {
    ClassTable t;
    for (const double v : y) t.classes.push_back(saturating_cast<std::int64_t>(v));
    // The truncated labels are copied in row order before the sort below reorders t.classes; the
    // codes are then looked up from this copy.
    std::vector<std::int64_t> labels = t.classes;
    std::sort(t.classes.begin(), t.classes.end());
    t.classes.erase(std::unique(t.classes.begin(), t.classes.end()), t.classes.end());
    // Each code is the label's position among the sorted distinct classes, so lower_bound always
    // lands on an equal entry.
    for (const std::int64_t label : labels)
      t.codes.push_back(static_cast<std::size_t>(std::lower_bound(t.classes.begin(), t.classes.end(), label) -
                                                 t.classes.begin()));
    return t;
  };
  // The starting scores from counts of ones, row after row.
  const auto reference_scores = [](const ClassTable& t) {
    std::vector<double> counts(t.n_classes(), 0.0);
    for (const std::size_t c : t.codes) counts[c] += 1.0;
    const double rows = static_cast<double>(t.codes.size());
    // The single column for two classes holds the log odds of the later one. The floor guards
    // against a zero divisor; both classes occur in the lists here, so it does not act.
    if (counts.size() == 2) return std::vector<double>{std::log(counts[1] / std::max(rows - counts[1], 1e-15))};
    std::vector<double> out;
    for (const double count : counts) out.push_back(std::log(std::max(count / rows, 1e-15)));
    return out;
  };
  const std::size_t n = 300'000;
  std::vector<std::vector<double>> lists(4, std::vector<double>(n));
  for (std::size_t i = 0; i < n; ++i) {
    // Two classes; a class met only in the last rows; saturated and truncated
    // labels; a distinct label every few rows (the sort).
    lists[0][i] = static_cast<double>((i * 7919) % 3 == 0);
    // 9.5 appears in the last five rows alone, so a table built from the early rows would miss
    // class 9. The classes are -3, 2 and 9.
    lists[1][i] = i + 5 >= n ? 9.5 : (i % 5 == 0 ? -3.2 : 2.0);
    // The huge values saturate to the two ends of std::int64_t, while -0.9 and 0.4 both truncate
    // to 0, leaving three classes.
    lists[2][i] = i % 4 == 0 ? kBig : (i % 4 == 1 ? -kBig : (i % 4 == 2 ? -0.9 : 0.4));
    // The multiplier ends in 761, which shares no factor with 1000, so any 1000 consecutive rows
    // carry 1000 different labels.
    lists[3][i] = static_cast<double>((i * 2654435761u) % 1000);
  }
  for (std::size_t c = 0; c < lists.size(); ++c) {
    const ClassTable got = class_table_of(VectorView::of(lists[c]));
    const ClassTable want = reference(lists[c]);
    EXPECT_EQ(got.classes, want.classes) << c;
    EXPECT_EQ(got.codes, want.codes) << c;
    // The scores are compared exactly, so however the counts are gathered they must lead to the
    // same doubles as counting row by row.
    EXPECT_EQ(initial_scores(got), reference_scores(want)) << c;
  }
}

TEST(ClassTable, ProbabilitiesAndLabels) {
  const std::vector<std::int64_t> two{4, 9};
  // One score column stands for two classes: a score of 0 spreads to the probabilities 0.5 and
  // 0.5, the tie that the label check needs.
  const Matrix zero(1, 1, 0.0);
  const Matrix p = scores_to_probabilities(zero, 2);
  EXPECT_EQ(p, Matrix(1, 2, {0.5, 0.5}));
  EXPECT_EQ(labels_of(p, two), std::vector<double>{9.0});  // the later class wins ties
  const Matrix s(1, 3, {1.0, std::nan(""), 1.0});
  const Matrix q = scores_to_probabilities(s, 3);
  EXPECT_TRUE(std::isnan(q(0, 1)));
  const std::vector<std::int64_t> single{7};
  // With a single class the probability is 1 whatever the score, here 5.
  EXPECT_EQ(scores_to_probabilities(Matrix(2, 1, 5.0), 1), Matrix(2, 1, 1.0));
  EXPECT_EQ(labels_of(Matrix(2, 1, 1.0), single), (std::vector<double>{7.0, 7.0}));
}

TEST(ClassTable, OneSoftmaxEntryHasTheBitsOfTheWholeRow) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kTiny = std::numeric_limits<double>::denorm_min();
  const double nan = std::nan("");
  // The rows cover what could make the two functions part: a single entry, signed zeros,
  // subnormals, sums near overflow, NaN, and infinities whose differences are NaN.
  const std::vector<std::vector<double>> rows = {
      {0.0},
      {1.0, 2.0, 3.0},
      {-0.0, 0.0, -0.0, 0.0},
      {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7},
      {700.0, -700.0, 1e-300, 3.3},
      {1e308, -1e308, 1e308},
      {kTiny, -kTiny, 0.0},
      {nan, 1.0, 2.0},
      {kInf, 1.0, -kInf},
      {-kInf, -kInf, -kInf},
      {kInf, kInf},
      {-745.2, 0.0, -745.1, 709.7},
  };
  for (const auto& row : rows) {
    std::vector<double> all(row.size());
    softmax_row(row, all);
    for (std::size_t k = 0; k < row.size(); ++k) {
      const double one = softmax_at(row, k);
      // Bits are compared because NaN never equals itself and 0.0 == -0.0 would hide a difference
      // in sign.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(one), std::bit_cast<std::uint64_t>(all[k]))
          << "entry " << k << " of a row of " << row.size() << " starting " << row[0];
    }
  }
}

TEST(GradientBoostingClassifier, NoStagesAndSingleClass) {
  const Matrix x(3, 1, {1, 2, 3});
  GradientBoostingClassifier config;
  config.n_estimators = 0;
  // Truncated, these are 3, 3 and 5. Without stages the starting score alone decides: log(1 / 2)
  // is negative, so class 3 wins in each row, the one labelled 5 included.
  const std::vector<double> merged{3.7, 3.2, 5.0};
  EXPECT_EQ(*config.fit(x.view(), VectorView::of(merged))->predict(x.view()), (std::vector<double>{3, 3, 3}));
  const std::vector<double> single{4, 4, 4};
  config.n_estimators = 3;
  EXPECT_EQ(*config.fit(x.view(), VectorView::of(single))->predict(x.view()), (std::vector<double>{4, 4, 4}));
  HistGradientBoostingClassifier hist;
  EXPECT_EQ(*hist.fit(x.view(), VectorView::of(single))->predict(x.view()), (std::vector<double>{4, 4, 4}));
  hist.max_iter = 0;
  EXPECT_EQ(*hist.fit(x.view(), VectorView::of(merged))->predict(x.view()), (std::vector<double>{3, 3, 3}));
}

TEST(GradientBoostingClassifier, LearnsAndStopsEarly) {
  for (const int classes : {2, 3}) {
    const test::Data d = test::class_data(200, classes);
    GradientBoostingClassifier config;
    config.n_estimators = 30;
    const auto model = config.fit(d.view(), d.target());
    ASSERT_TRUE(model);
    const auto p = *model->predict(d.view());
    std::size_t right = 0;
    // Adds 1 for each row whose predicted label equals the target exactly; labels come back as
    // whole doubles, so == is enough.
    for (std::size_t i = 0; i < p.size(); ++i) right += p[i] == d.y[i];
    EXPECT_GE(right, 185u) << classes;
    const auto proba = *model->predict_proba(d.view());
    EXPECT_EQ(proba.cols, static_cast<std::size_t>(classes));
    EXPECT_NEAR(proba(0, 0) + proba(0, 1) + (classes == 3 ? proba(0, 2) : 0.0), 1.0, 1e-12);
    // Without the layout fit made, predict lays the trees out afresh: the same bits.
    GradientBoostingClassifierModel bare = *model;
    bare.flat.reset();
    // Equality holds although one model has lost its layout, so the comparison does not look at
    // flat.
    EXPECT_EQ(bare, *model);
    EXPECT_EQ(bare.predict_proba(d.view())->data, proba.data);

    config.early_stop_after = 0;
    config.tol = 100.0;
    const auto stopped = config.fit(d.view(), d.target());
    // With these settings the fit ends after its first stage instead of its thirtieth. A stage
    // grows one tree per score column, and two classes need just one column.
    const std::size_t columns = classes == 2 ? 1 : 3;
    ASSERT_EQ(stopped->trees.size(), columns);
    for (const auto& list : stopped->trees) EXPECT_EQ(list.size(), 1u);
  }
}

TEST(GradientBoostingClassifier, RowSamplingRepeatsWithASeed) {
  const test::Data d = test::class_data(50, 3);
  GradientBoostingClassifier config;
  config.n_estimators = 4;
  config.subsample = 0.5;
  config.random_state = 11;
  // Each stage draws its half of the rows, so equal models mean that both fits drew the same rows
  // in the same order from the seed.
  EXPECT_EQ(*config.fit(d.view(), d.target()), *config.fit(d.view(), d.target()));
}

TEST(BoostedClassifiers, Errors) {
  const test::Data d = test::class_data(20, 3);
  // Both models were fitted on three features, so a row of four must be refused by predict, with
  // one text for the two classifiers.
  const Matrix wide(1, 4, 0.0);
  const auto gb = GradientBoostingClassifier{}.fit(d.view(), d.target());
  const auto hist = HistGradientBoostingClassifier{}.fit(d.view(), d.target());
  EXPECT_EQ(gb->predict(wide.view()).error().to_string(), "dimension mismatch: expected 3 features, got 4 features");
  EXPECT_EQ(hist->predict(wide.view()).error().to_string(), "dimension mismatch: expected 3 features, got 4 features");
  GradientBoostingClassifier bad_gb;
  bad_gb.learning_rate = std::nan("");
  EXPECT_EQ(bad_gb.fit(d.view(), d.target()).error().to_string(), "invalid parameter `learning_rate`: must not be NaN");
  HistGradientBoostingClassifier bad_hist;
  bad_hist.l2_regularization = INFINITY;
  EXPECT_EQ(bad_hist.fit(d.view(), d.target()).error().to_string(),
            "invalid parameter `l2_regularization`: must not be Inf");
  // Five labels for twenty rows: the fit has to report the mismatch before it pairs labels with
  // rows.
  const std::vector<double> short_y(5, 1.0);
  EXPECT_EQ(GradientBoostingClassifier{}.fit(d.view(), VectorView::of(short_y)).error().to_string(),
            "dimension mismatch: expected X has 20 samples, got y has 5 samples");
}

}  // namespace
}  // namespace rudivir::ml
