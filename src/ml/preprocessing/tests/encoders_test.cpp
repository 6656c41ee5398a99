/*
 * Tests the encoders that turn numeric columns and labels into category codes. The common path is
 * to fit on a small matrix or vector, compare the learned categories, then compare the transformed
 * output or the exact error text. Larger inputs exercise the row chunks and compare the
 * buffer-writing forms with expected values, starting from buffers filled with a value that no
 * correct entry there can hold. Expected categories are ascending, since a category's position in
 * that order is its code.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>

#include "ml/core/parallel.h"
#include "ml/preprocessing/categorical_encoders.h"
#include "ml/preprocessing/category.h"
#include "ml/preprocessing/label_encoders.h"
#include "ml/preprocessing/tests/matrices.h"

namespace rudivir::ml {
namespace {

using namespace testing;

// Turns a braced list into a vector. A temporary made here lives to the end of the full
// expression, so a view of it may be used within that statement but not kept for a later one.
std::vector<double> values(std::initializer_list<double> v) { return v; }

TEST(Category, TruncatesSaturatesAndReadsNaNAsZero) {
  // Truncation goes toward zero, so -2.7 gives -2 where rounding down would give -3. Values beyond
  // the 64-bit range, infinity included, clamp to its nearer end.
  const struct {
    double x;
    std::int64_t want;
  } cases[] = {{2.9, 2}, {2.0, 2}, {-0.5, 0}, {-2.7, -2}, {kNaN, 0}, {1e300, INT64_MAX}, {-kInf, INT64_MIN}};
  for (const auto& c : cases) EXPECT_EQ(category_of(c.x), c.want) << c.x;
}

TEST(OneHotEncoder, BlocksAndDropModes) {
  auto model = OneHotEncoder{}.fit(column_of({3, 1, 3, 2}).view());
  ASSERT_TRUE(model);
  EXPECT_EQ(model->categories[0], (std::vector<std::int64_t>{1, 2, 3}));
  // 1.7 truncates to category 1 and so sets the first of the three columns.
  expect_near(*model->transform(column_of({3, 1.7}).view()), rows_of({{0, 0, 1}, {1, 0, 0}}), 0.0);

  const Matrix two = rows_of({{0, 5}, {1, 7}, {0, 9}});
  auto plain = OneHotEncoder{}.fit(two.view());
  expect_near(*plain->transform(rows_of({{1, 7}}).view()), rows_of({{0, 1, 0, 1, 0}}), 0.0);

  // Dropping the first of {1, 2, 3} leaves two columns, so category 1 is the all-zero row and 3
  // sets the second column.
  OneHotEncoder first;
  first.drop_mode = DropMode::First;
  auto dropped = first.fit(column_of({1, 2, 3}).view());
  EXPECT_EQ(dropped->output_width(), 2u);
  expect_near(*dropped->transform(column_of({1, 3}).view()), rows_of({{0, 0}, {0, 1}}), 0.0);

  // Only a feature with exactly two categories loses its first column: {0, 1} keeps one and {5, 6,
  // 7} keeps three, four in all. Row {1, 6} is therefore 1, then 0 1 0.
  OneHotEncoder if_binary;
  if_binary.drop_mode = DropMode::IfBinary;
  auto binary = if_binary.fit(rows_of({{0, 5}, {1, 6}, {0, 7}}).view());
  EXPECT_EQ(binary->output_width(), 4u);
  expect_near(*binary->transform(rows_of({{1, 6}, {0, 5}}).view()), rows_of({{1, 0, 1, 0}, {0, 1, 0, 0}}), 0.0);
}

TEST(OneHotEncoder, FrequencyLimits) {
  // Counts {1: 5, 2: 5, 3: 7}, then one 4.
  Matrix x(18, 1);
  for (std::size_t i = 0; i < 18; ++i) x.data[i] = i < 5 ? 1 : i < 10 ? 2 : i < 17 ? 3 : 4;
  // Category 3 leads with 7 rows; 1 and 2 tie at 5, and the smaller category takes the second
  // place.
  OneHotEncoder top_two;
  top_two.max_categories_per_feature = 2;
  EXPECT_EQ(top_two.fit(x.view())->categories[0], (std::vector<std::int64_t>{1, 3}));
  // Below 1.0 the limit is a share of the 18 rows: 0.3 asks for 5.4, which only the count 7
  // reaches, and 0.25 asks for 4.5, which 5 reaches too. From 1.0 on it is a count, so 1.0 keeps
  // even the single 4 instead of asking for all 18 rows. A count equal to the limit is kept, as
  // 5.0 shows.
  const struct {
    double frequency;
    std::vector<std::int64_t> kept;
  } cases[] = {{0.3, {3}}, {0.25, {1, 2, 3}}, {5.0, {1, 2, 3}}, {6.9, {3}}, {1.0, {1, 2, 3, 4}}};
  for (const auto& c : cases) {
    OneHotEncoder config;
    config.min_category_frequency = c.frequency;
    EXPECT_EQ(config.fit(x.view())->categories[0], c.kept) << c.frequency;
  }
}

TEST(OneHotEncoder, CountsNarrowAndWideCategoriesAlike) {
  // Columns whose categories span little (counted in a table) and much (sorted),
  // negative and saturated ones among them: the kept categories must be the
  // distinct ones ascending, cut by their counts the same way.
  const std::vector<std::vector<double>> columns = {
      {3, 1, 3, 2, 3, 1, 9, -2, -2, 3},
      {-4, -4.5, -3.9, -4, 0.2, -0.7, 5, 5, 5, -4},
      {1e300, -1e300, 0, 1e300, 7, 7, 7, -1e300, 2, 2},
      {40, 0, 40, 40, 21, 21, 0, 40, 17, 0},
      {2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
  };
  Matrix x(10, columns.size());
  for (std::size_t j = 0; j < columns.size(); ++j)
    for (std::size_t i = 0; i < 10; ++i) x(i, j) = columns[j][i];
  // Runs the four combinations of a size limit of two and a minimum count of two, each present or
  // absent.
  for (const std::optional<std::uint64_t> most : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{2}}) {
    for (const std::optional<double> least : {std::optional<double>{}, std::optional<double>{2.0}}) {
      OneHotEncoder config;
      config.max_categories_per_feature = most;
      config.min_category_frequency = least;
      const auto model = config.fit(x.view());
      ASSERT_TRUE(model);
      for (std::size_t j = 0; j < columns.size(); ++j) {
        // Rebuilds the expected categories by a plain sort and count. The first column gives -2
        // twice, 1 twice, 2 once, 3 four times and 9 once.
        std::vector<std::pair<std::int64_t, std::size_t>> counts;
        std::vector<std::int64_t> sorted;
        for (double v : columns[j]) sorted.push_back(category_of(v));
        std::sort(sorted.begin(), sorted.end());
        for (std::int64_t v : sorted) {
          if (counts.empty() || counts.back().first != v) counts.emplace_back(v, 0);
          ++counts.back().second;
        }
        // The minimum count is applied before the size limit, so rare categories are gone before
        // places are shared out. In the first column this removes 2 and 9.
        if (least) std::erase_if(counts, [&](const auto& c) { return static_cast<double>(c.second) < *least; });
        if (most && counts.size() > *most) {
          // The list is ascending by category here, and a stable sort keeps that order among equal
          // counts, so the smaller category wins a tie. In the first column 3 comes first, then -2
          // ahead of 1, and the cut to two keeps 3 and -2.
          std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
          counts.resize(*most);
          // Pairs compare by category first, which restores ascending order after the cut: {-2,
          // 3}.
          std::sort(counts.begin(), counts.end());
        }
        std::vector<std::int64_t> want;
        for (const auto& c : counts) want.push_back(c.first);
        EXPECT_EQ(model->categories[j], want) << "column " << j;
      }
    }
  }
}

TEST(OneHotEncoder, Refusals) {
  // The one-hot encoder refuses NaN at fit, whereas the ordinal encoder below reads it as category
  // 0.
  for (const double bad : {kNaN, kInf}) {
    EXPECT_EQ(OneHotEncoder{}.fit(rows_of({{1, bad}}).view()).error().to_string(),
              "invalid input: OneHotEncoder does not support NaN or Inf values");
  }
  auto model = OneHotEncoder{}.fit(rows_of({{1, 5}, {2, 6}}).view());
  EXPECT_EQ(model->transform(rows_of({{1, 9}}).view()).error().to_string(),
            "invalid input: unknown category 9 in feature 1");
  // NaN is refused at transform as at fit, naming the row.
  EXPECT_EQ(model->transform(rows_of({{1, 5}, {kNaN, 5}}).view()).error().to_string(),
            "invalid input: OneHotEncoder does not support NaN or Inf values (row 1)");
  EXPECT_EQ(model->transform(rows_of({{1, 5, 1}}).view()).error().to_string(),
            "dimension mismatch: expected 2 features, got 3 features");
  // With unknowns ignored, 9 leaves its feature's block all zero while the known 1 beside it is
  // still coded.
  OneHotEncoder ignoring;
  ignoring.ignore_unknown = true;
  auto lenient = ignoring.fit(rows_of({{1, 5}, {2, 6}}).view());
  expect_near(*lenient->transform(rows_of({{1, 9}}).view()), rows_of({{1, 0, 0, 0}}), 0.0);
}

TEST(OrdinalEncoder, RanksAndUnknowns) {
  // The categories are {1, 2, 3}, so each value becomes its zero-based rank there: 3 gives 2 and 1
  // gives 0.
  const OrdinalEncoderModel model = OrdinalEncoder{}.fit(column_of({3, 1, 3, 2}).view());
  expect_near(*model.transform(column_of({3, 1, 3, 2}).view()), column_of({2, 0, 2, 1}), 0.0);
  // The message names the truncated category, 0, not the input value 0.5.
  EXPECT_EQ(model.transform(column_of({0.5}).view()).error().to_string(),
            "invalid input: unknown category 0 in feature 0");
  // The first unknown in column order: all of feature 0 before feature 1.
  const OrdinalEncoderModel wide = OrdinalEncoder{}.fit(rows_of({{1, 1}}).view());
  EXPECT_EQ(wide.transform(rows_of({{1, 7}, {8, 1}}).view()).error().to_string(),
            "invalid input: unknown category 8 in feature 0");
  // NaN counts as category 0 at fit, so 1 has rank 1. The unseen 5 becomes NaN instead of an
  // error.
  const OrdinalEncoderModel lenient = OrdinalEncoder{true}.fit(column_of({1, kNaN}).view());
  EXPECT_EQ(lenient.categories[0], (std::vector<std::int64_t>{0, 1}));
  expect_near(*lenient.transform(column_of({1, 5}).view()), column_of({1, kNaN}), 0.0);
}

TEST(Encoders, FirstUnknownAcrossRowChunksAtAnyThreadCount) {
  // 20000 rows span several row chunks; categories 0..3 are known, and the
  // unknowns are planted so that a later row chunk holds the first one in
  // column order while earlier chunks hold unknowns of later columns.
  const std::size_t n = 20000;
  Matrix fit_rows(4, 3);
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 3; ++j) fit_rows(i, j) = static_cast<double>(i);
  const OrdinalEncoderModel ordinal = OrdinalEncoder{}.fit(fit_rows.view());
  const OneHotEncoderModel onehot = *OneHotEncoder{}.fit(fit_rows.view());
  struct Case {
    std::vector<std::tuple<std::size_t, std::size_t, double>> unknowns;  // row, column, value
    std::string error;
  };
  // Columns decide before rows. In the first case column 1 wins over the earlier row in column 2,
  // and row 17000 comes before 19999. In the second, 44 at row 9000 precedes 43 at row 12000,
  // although it is listed after it. The third has its single unknown in the very last row.
  const std::vector<Case> cases = {
      {{{5, 2, 40}, {17000, 1, 41}, {19999, 1, 42}}, "invalid input: unknown category 41 in feature 1"},
      {{{0, 2, 40}, {12000, 0, 43}, {9000, 0, 44}}, "invalid input: unknown category 44 in feature 0"},
      {{{19999, 2, -5}}, "invalid input: unknown category -5 in feature 2"},
  };
  for (const Case& c : cases) {
    Matrix x(n, 3);
    // The background holds only the known categories 0 to 3, so the planted cells are the only
    // unknowns.
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < 3; ++j) x(i, j) = static_cast<double>((i + j) % 4);
    for (const auto& [i, j, v] : c.unknowns) x(i, j) = v;
    // The error must be the same on one thread and on eight, whichever chunk finishes first.
    for (const std::size_t threads : {1, 8}) {
      parallel::run_with_threads(threads, [&] {
        EXPECT_EQ(ordinal.transform(x.view()).error().to_string(), c.error) << threads;
        EXPECT_EQ(onehot.transform(x.view()).error().to_string(), c.error) << threads;
      });
    }
    // Lenient forms: NaN ranks, zero blocks, everything else coded in place.
    auto lenient_ordinal = ordinal;
    lenient_ordinal.unknown_as_nan = true;
    auto lenient_onehot = onehot;
    lenient_onehot.ignore_unknown = true;
    const Matrix ranks = *lenient_ordinal.transform(x.view());
    const Matrix codes = *lenient_onehot.transform(x.view());
    // Folds the 60000 cell checks into one flag, so a failure reports once per case.
    bool coded = true;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < 3; ++j) {
        // The known categories are 0 to 3 and the planted values are -5 or at least 40, so a range
        // check is enough to tell them apart.
        const bool unknown = x(i, j) < 0 || x(i, j) > 3;
        double ones = 0;
        // Each feature owns four adjacent columns. As its categories are 0 to 3, value 2 in
        // feature 1 must set column 1 * 4 + 2 = 6 and no other in that block; likewise its rank
        // equals the value itself.
        for (std::size_t k = 0; k < 4; ++k) ones += codes(i, j * 4 + k);
        coded = coded && (unknown ? std::isnan(ranks(i, j)) && ones == 0
                                  : ranks(i, j) == x(i, j) && ones == 1 &&
                                        codes(i, j * 4 + static_cast<std::size_t>(x(i, j))) == 1);
      }
    }
    EXPECT_TRUE(coded) << c.error;
  }
}

TEST(Encoders, TransformIntoOverwritesAnyBuffer) {
  // Every output value is written, zeros included, over several row chunks, with
  // dropped first columns and ignored unknowns.
  Matrix fit_rows(9000, 3);
  // The multiplier j + 2 and the modulus j + 3 share no factor, so the columns run through 3, 4
  // and 5 categories, each starting at -1.
  for (std::size_t i = 0; i < fit_rows.rows; ++i)
    for (std::size_t j = 0; j < 3; ++j) fit_rows(i, j) = static_cast<double>((i * (j + 2)) % (j + 3)) - 1.0;
  Matrix x = fit_rows;
  x(17, 1) = 50;  // unknown
  OneHotEncoder config;
  config.ignore_unknown = true;
  for (const DropMode drop : {DropMode::NoDrop, DropMode::First, DropMode::IfBinary}) {
    config.drop_mode = drop;
    const OneHotEncoderModel model = *config.fit(fit_rows.view());
    // NaN equals nothing, itself included, so a single entry left unwritten makes the comparison
    // below fail.
    std::vector<double> out(x.rows * model.output_width(), kNaN);
    ASSERT_TRUE(model.transform_into(x.view(), out.data()));
    const Matrix want = *model.transform(x.view());
    EXPECT_TRUE(out == want.data) << static_cast<int>(drop);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == 0.0 || v == 1.0; }));
  }
  const OrdinalEncoderModel ordinal = OrdinalEncoder{true}.fit(fit_rows.view());
  // NaN is a valid result here, for the unknown, so the filler is -7.0, which no rank can be.
  std::vector<double> ranks(x.rows * x.cols, -7.0);
  ASSERT_TRUE(ordinal.transform_into(x.view(), ranks.data()));
  EXPECT_TRUE(std::isnan(ranks[17 * 3 + 1]));
  // The one expected NaN, at row 17 and column 1, is checked and then replaced, so that the scan
  // below can reject NaN everywhere else.
  ranks[17 * 3 + 1] = 0.0;
  EXPECT_TRUE(std::none_of(ranks.begin(), ranks.end(), [](double v) { return v == -7.0 || std::isnan(v); }));
}

TEST(LabelEncoder, ForwardAndInverse) {
  const std::vector<double> y = values({10, 20, 10});
  auto model = LabelEncoder::fit(VectorView::of(y));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->classes, (std::vector<std::int64_t>{10, 20}));
  EXPECT_EQ(*model->transform(VectorView::of(values({20}))), values({1}));
  EXPECT_EQ(*model->inverse_transform(VectorView::of(values({1, 0}))), values({20, 10}));
  // Negative and NaN codes read as 0.
  EXPECT_EQ(*model->inverse_transform(VectorView::of(values({-1, kNaN, 1.9}))), values({10, 10, 20}));
  // Two classes make 0 and 1 the only valid codes, so 2 is the first one refused.
  EXPECT_EQ(model->inverse_transform(VectorView::of(values({2}))).error().to_string(),
            "invalid input: encoded value 2 out of range \xE2\x80\x94 only 2 classes known");
  // A huge code saturates to the largest unsigned 64-bit value before the range check, and the
  // message prints that value.
  EXPECT_EQ(model->inverse_transform(VectorView::of(values({1e300}))).error().to_string(),
            "invalid input: encoded value 18446744073709551615 out of range \xE2\x80\x94 only 2 classes known");
  EXPECT_EQ(model->transform(VectorView::of(values({30}))).error().to_string(),
            "invalid input: unknown label 30 \xE2\x80\x94 was not seen during fit");
  EXPECT_EQ(LabelEncoder::fit(VectorView{}).error().to_string(), "invalid input: y has 0 samples");

  // The classes are {5, 7, 10}, so 10 has code 2, 5 has code 0, and code 1 leads back to 7.
  auto five = LabelEncoder::fit(VectorView::of(values({10, 5, 10, 7})));
  EXPECT_EQ(*five->transform(VectorView::of(values({10, 5}))), values({2, 0}));
  EXPECT_EQ(*five->inverse_transform(VectorView::of(values({1}))), values({7}));
}

TEST(LabelEncoder, ClassesAreSortedAndDistinctAtAnyCount) {
  // Around the point where gathering distinct values gives way to a full sort,
  // with repeats before and after each new value and negatives among them.
  for (const int distinct : {1, 2, 63, 64, 65, 300}) {
    std::vector<double> y;
    std::vector<std::int64_t> want;
    // 37 shares no factor with 1000, so these labels, between -500 and 499, are distinct for each
    // count used here.
    for (int k = 0; k < distinct; ++k) want.push_back((k * 37) % 1000 - 500);
    // Each round visits all the labels once, backwards and shifted by 13 more than the round
    // before, so each label occurs three times in unsorted order.
    for (int round = 0; round < 3; ++round)
      for (int k = distinct - 1; k >= 0; --k) y.push_back(static_cast<double>(want[(k + round * 13) % distinct]));
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    auto model = LabelEncoder::fit(VectorView::of(y));
    ASSERT_TRUE(model);
    EXPECT_EQ(model->classes, want) << distinct << " distinct labels";
  }
  // The extreme labels that out-of-range values saturate to are labels like any other.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The distance between these two extremes does not fit in a signed 64-bit integer, so a range
  // computed by plain signed subtraction would overflow.
  auto extremes = LabelEncoder::fit(VectorView::of(values({1e300, 5, -1e300, 1e300, 5})));
  EXPECT_EQ(extremes->classes, (std::vector<std::int64_t>{kMin, 5, kMax}));
  // A lone class at the top of the range has no representable successor, so stepping one past it
  // would overflow.
  auto only_max = LabelEncoder::fit(VectorView::of(values({1e300, 1e300})));
  EXPECT_EQ(only_max->classes, (std::vector<std::int64_t>{kMax}));
  // Labels from a range no wider than their count, with gaps, at either end of
  // the integers (doubles there lie 1024 apart, so 2000 labels span them).
  std::vector<double> top, bottom;
  for (int i = 0; i < 2000; ++i) {
    top.push_back(i % 3 == 0 ? 9223372036854774784.0 : 1e300);
    bottom.push_back(i % 3 == 0 ? -9223372036854774784.0 : -1e300);
  }
  // The first case has six labels in the six-wide range -2 to 3, with gaps at -1 and 2; 1.5 is
  // read as 1. The last has a single label.
  const struct {
    std::vector<double> y;
    std::vector<std::int64_t> classes;
  } dense[] = {
      {{3, -2, 3, 0, -2, 1.5}, {-2, 0, 1, 3}},
      {top, {9223372036854774784, kMax}},
      {bottom, {kMin, -9223372036854774784}},
      {{7}, {7}},
  };
  for (const auto& c : dense) EXPECT_EQ(LabelEncoder::fit(VectorView::of(c.y))->classes, c.classes);
}

// One or two classes share a single column. With two it holds 1 for the larger class and 0 for the
// smaller; with one it holds 1. From three classes on, each has its own column.
TEST(LabelBinarizer, OneColumnForTwoClasses) {
  auto two = LabelBinarizer::fit(VectorView::of(values({0, 1})));
  expect_near(*LabelBinarizer::transform(*two, VectorView::of(values({1, 0, 1}))), column_of({1, 0, 1}), 0.0);
  auto three = LabelBinarizer::fit(VectorView::of(values({0, 1, 2})));
  expect_near(*LabelBinarizer::transform(*three, VectorView::of(values({2}))), rows_of({{0, 0, 1}}), 0.0);
  auto one = LabelBinarizer::fit(VectorView::of(values({4, 4})));
  expect_near(*LabelBinarizer::transform(*one, VectorView::of(values({4}))), column_of({1}), 0.0);
  EXPECT_EQ(LabelBinarizer::transform(*three, VectorView::of(values({3}))).error().to_string(),
            "invalid input: unknown label 3 \xE2\x80\x94 was not seen during fit");
}

TEST(LabelBinarizer, WritesEveryEntryOfAnyBufferOverManyChunks) {
  // 10,001 labels (several row chunks) over one, two and five classes, into a
  // buffer full of NaN: every entry is written, as a fresh indicator row would be.
  std::vector<double> y(10001);
  // The labels cycle through 0, 2, 4, 1, 3.
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<double>((i * 7) % 5);
  for (const std::size_t classes : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
    std::vector<double> labels(y);
    // Reduces the cycle to the wanted number of classes: all 0 for one, 0, 0, 0, 1, 1 for two, and
    // unchanged for five. The labels then equal their class positions.
    for (double& v : labels) v = std::fmod(v, static_cast<double>(classes));
    auto model = LabelBinarizer::fit(VectorView::of(labels));
    ASSERT_TRUE(model);
    const std::size_t width = LabelBinarizer::output_width(*model);
    std::vector<double> out(labels.size() * width, kNaN);
    ASSERT_TRUE(LabelBinarizer::transform_into(*model, VectorView::of(labels), out.data()));
    bool right = true;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      for (std::size_t c = 0; c < width; ++c) {
        // A single column means either one class, where each entry is 1, or two, where only label
        // 1 gives 1. In the wider case label c marks column c.
        const double want = width == 1 ? (classes == 1 || labels[i] == 1.0 ? 1.0 : 0.0)
                                       : (labels[i] == static_cast<double>(c) ? 1.0 : 0.0);
        right = right && out[i * width + c] == want;
      }
    }
    EXPECT_TRUE(right) << classes << " classes";
  }
}

}  // namespace
}  // namespace rudivir::ml
