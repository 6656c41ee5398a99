/*
 * Checks the explorer from its statistics up to whole profiles, alerts and drift detection. Most
 * cases build a small matrix, run it through profiled with the optional parts switched on, and
 * compare fields or alert texts with values that can be worked out by hand. Alert lists are
 * compared in order, so the sequence in which alerts are raised is part of what is pinned. The
 * last test repeats one profile under different thread counts and demands equal results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/explorer/alerts.h"
#include "ml/explorer/profile.h"
#include "ml/explorer/stats.h"

namespace rudivir::ml::explorer {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// A success becomes a plain text, so an unexpected result shows up as a mismatch instead of an
// access to an absent error.
template <typename T>
std::string error_text(const std::expected<T, MlError>& r) {
  return r ? std::string("(no error)") : r.error().to_string();
}

// Switches on pairs, densities, Spearman and associations, in the field order of ProfileOptions.
// An error is thrown and so fails the calling test; cases that expect an error call profile
// directly.
DataProfile profiled(const Matrix& x, const std::vector<std::string>* names = nullptr) {
  auto p = profile(x.view(), names, {true, true, true, true});
  if (!p) throw std::runtime_error(p.error().to_string());
  return std::move(*p);
}

// One column holding the given values.
Matrix column(const std::vector<double>& v) { return Matrix(v.size(), 1, MatrixStorage(v.begin(), v.end())); }

TEST(ExplorerStatsTest, QuantilesMomentsRanks) {
  const std::vector<double> v{1, 2, 3, 4};
  const struct {
    double p;
    double want;
  } cases[] = {{0.25, 1.75}, {0.5, 2.5}, {1.0, 4.0}, {0.0, 1.0}};
  // For p = 0.5 the position is 1.5, halfway between 2 and 3, hence 2.5.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(*quantile(v, c.p), c.want) << c.p;
  EXPECT_EQ(*quantile(std::vector<double>{7}, 0.3), 7.0);
  EXPECT_EQ(error_text(quantile({}, 0.5)), "invalid input: cannot compute quantile of empty slice");
  EXPECT_EQ(error_text(quantile(v, kNan)), "invalid parameter `p`: quantile must be in [0, 1]");
  EXPECT_EQ(error_text(quantile(v, 1.5)), "invalid parameter `p`: quantile must be in [0, 1]");
  EXPECT_DOUBLE_EQ(*skewness(std::vector<double>{1, 2, 3}), 0.0);
  // Three values suffice for skewness but are one short for kurtosis.
  EXPECT_FALSE(kurtosis(std::vector<double>{1, 2, 3}));
  // Enough values here, so it is the zero spread that makes both moments absent.
  EXPECT_FALSE(skewness(std::vector<double>{5, 5, 5, 5}));
  EXPECT_FALSE(kurtosis(std::vector<double>{5, 5, 5, 5}));
  EXPECT_EQ(average_ranks(std::vector<double>{10, 20, 20, 30}), (std::vector<double>{1, 2.5, 2.5, 4}));
  // The values 1 and 3 take ranks 1 and 2; the two NaNs follow in input order as 3 and 4, without
  // sharing a mean rank.
  EXPECT_EQ(average_ranks(std::vector<double>{kNan, 3, kNan, 1}), (std::vector<double>{3, 2, 4, 1}));
}

TEST(ExplorerStatsTest, CorrelationsAssociationsDensityDuplicates) {
  // Columns are 1 2 3 4, a constant 5, and 1 3 2 4. Centred, the first and third have a dot
  // product of 4 and sums of squares of 5 each, so r = 4 / 5 = 0.8.
  const Matrix x(4, 3, {1, 5, 1, 2, 5, 3, 3, 5, 2, 4, 5, 4});
  const Matrix r = *pearson_correlation(x.view());
  EXPECT_EQ(r(0, 0), 1.0);
  EXPECT_EQ(r(1, 1), 1.0);
  EXPECT_EQ(r(0, 1), 0.0);
  EXPECT_EQ(r(1, 2), 0.0);
  EXPECT_DOUBLE_EQ(r(0, 2), 0.8);
  EXPECT_EQ(error_text(pearson_correlation(Matrix(1, 2).view())),
            "invalid input: Pearson correlation requires at least 2 rows");
  EXPECT_EQ(error_text(spearman_correlation(Matrix(1, 2).view())),
            "invalid input: Spearman correlation requires at least 2 rows");
  // One NaN in the first column is enough to spoil its coefficients, while its diagonal entry
  // stays 1.
  const Matrix with_nan(3, 2, {1, 2, kNan, 3, 2, 1});
  const Matrix rn = *pearson_correlation(with_nan.view());
  EXPECT_TRUE(std::isnan(rn(0, 1)));
  EXPECT_EQ(rn(0, 0), 1.0);

  EXPECT_EQ(cramers_v(std::vector<double>{0, 1, 0, 1}, std::vector<double>{0, 1, 0, 1}), 1.0);
  EXPECT_EQ(cramers_v(std::vector<double>{0, 1, 0, 1}, std::vector<double>{2, 2, 2, 2}), 0.0);
  // Rounding maps 0.4 to 0 and 0.6 to 1, so this repeats the perfect association above.
  EXPECT_EQ(cramers_v(std::vector<double>{0.4, 0.6, 0.4, 0.6}, std::vector<double>{0, 1, 0, 1}), 1.0);
  EXPECT_EQ(cramers_v({}, std::vector<double>{1}), 0.0);

  // Spread and range are both zero and get raised to kEps, so the grid spans 1.2 * kEps and the
  // density becomes a very tall spike instead of NaN.
  const Density flat = kernel_density(std::vector<double>{0, 0, 0}, 0.0, 0.0, 0.0);
  EXPECT_NEAR(flat.grid.back() - flat.grid.front(), 1.2 * kEps, 1e-30);
  EXPECT_GT(flat.density[50], 1e13);
  EXPECT_EQ(flat.grid.size(), 100u);

  // Rows 1 and 2 repeat row 0 although NaN != NaN, since bits are compared; the signed zeros below
  // are the opposite case.
  const Matrix dups(3, 2, {1, kNan, 1, kNan, 1, kNan});
  EXPECT_EQ(find_duplicate_rows(dups.view()), (std::vector<std::size_t>{1, 2}));
  const Matrix signed_zero(2, 1, {0.0, -0.0});
  EXPECT_TRUE(find_duplicate_rows(signed_zero.view()).empty());
}

TEST(ExplorerProfileTest, ColumnsAndTypes) {
  std::vector<double> cat25, cat20;
  // The same three whole values fill 25 and 20 rows, a distinct share of 0.12 against 0.15; the
  // longer column is expected to be Categorical, the shorter one Numeric.
  for (int i = 0; i < 25; ++i) cat25.push_back(1 + i % 3);
  for (int i = 0; i < 20; ++i) cat20.push_back(1 + i % 3);
  std::vector<double> with_half = cat25;
  // One fractional value is enough to turn the categorical column numeric.
  with_half[4] = 1.5;
  const struct {
    std::vector<double> values;
    ColumnType type;
  } cases[] = {{{0, 1, 1, 0, 1}, ColumnType::Boolean},
               {cat25, ColumnType::Categorical},
               {cat20, ColumnType::Numeric},
               {with_half, ColumnType::Numeric},
               {{kNan, kNan}, ColumnType::Numeric}};
  for (const auto& c : cases) EXPECT_EQ(profiled(column(c.values)).columns[0].dtype, c.type);

  // Distinct values tell 0.0 from -0.0, giving three with 2.0, while the zero count takes both
  // signs as zero.
  const ColumnProfile zeros = profiled(column({0.0, -0.0, 0.0, 2.0})).columns[0];
  EXPECT_EQ(zeros.unique_count, 3u);
  EXPECT_EQ(*zeros.zero_count, 3u);

  // Column 0 is entirely NaN and column 1 holds 1 and 2. The empty column has no statistics and no
  // density, yet it keeps its place in the correlation matrix and in the pair list.
  const DataProfile empty_col = profiled(Matrix(2, 2, {kNan, 1, kNan, 2}));
  const ColumnProfile& e = empty_col.columns[0];
  EXPECT_EQ(e.count, 0u);
  EXPECT_EQ(e.null_pct, 1.0);
  EXPECT_FALSE(e.mean || e.std || e.median || e.skewness || e.zero_count);
  EXPECT_EQ(e.cardinality_ratio, 0.0);
  EXPECT_TRUE(std::isnan((*empty_col.correlations)(0, 1)));
  ASSERT_EQ(empty_col.numeric_pairs.size(), 1u);
  EXPECT_TRUE(empty_col.numeric_pairs[0].first_values.empty());
  ASSERT_EQ(empty_col.distributions.size(), 1u);
  EXPECT_EQ(empty_col.distributions[0].name, "col_1");

  // Correlations need two rows; the profile leaves both matrices absent rather than failing as a
  // whole.
  const DataProfile one_row = profiled(Matrix(1, 2, {3, 4}));
  EXPECT_FALSE(one_row.correlations || one_row.spearman_correlations);
  EXPECT_EQ(one_row.duplicate_rows, 0u);
  EXPECT_EQ(one_row.sample_rows, (std::vector<std::vector<double>>{{3, 4}}));

  // Row 1 repeats row 0, so one row of four is a duplicate (0.25). The 64 bytes are 4 * 2 values
  // of 8 bytes.
  const DataProfile two_same = profiled(Matrix(4, 2, {1, 2, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(two_same.duplicate_rows, 1u);
  EXPECT_EQ(two_same.duplicate_pct, 0.25);
  EXPECT_EQ(two_same.memory_bytes, 64u);
  EXPECT_EQ(two_same.column_names, (std::vector<std::string>{"col_0", "col_1"}));

  // The spread of a constant column is a present 0.0; the moments that would divide by it are
  // absent.
  const ColumnProfile constant = profiled(column({4, 4, 4, 4})).columns[0];
  EXPECT_EQ(*constant.std, 0.0);
  EXPECT_FALSE(constant.skewness || constant.kurtosis);

  const std::vector<std::string> names{"a", "b", "c"};
  const std::vector<std::string> two{"a", "b"};
  EXPECT_EQ(profiled(Matrix(2, 3), &names).columns[2].name, "c");
  EXPECT_EQ(error_text(profile(Matrix(2, 3).view(), &two)), "dimension mismatch: expected 3 columns, got 2 names");
  EXPECT_EQ(error_text(profile(Matrix(0, 3).view(), nullptr)), "invalid input: cannot profile an empty array");

  // The costly parts stay empty unless asked for.
  const DataProfile lean = *profile(Matrix(4, 2, {1, 0, 2, 1, 3, 0, 4, 1}).view(), nullptr);
  EXPECT_TRUE(lean.numeric_pairs.empty() && lean.distributions.empty() && !lean.spearman_correlations);
  // The second column is the exact opposite of the first. Cramér's V has no sign, so the
  // association is still 1.
  const DataProfile cats = profiled(Matrix(4, 2, {1, 0, 0, 1, 1, 0, 0, 1}));
  EXPECT_EQ(cats.categorical_associations.at("col_0,col_1"), 1.0);
  EXPECT_EQ(cats.categorical_columns, (std::vector<std::string>{"col_0", "col_1"}));
}

// Joins type and severity as "high_nulls/warning" and keeps the alert order, so comparing the
// result checks the order too.
std::vector<std::string> types_of(const std::vector<Alert>& alerts) {
  std::vector<std::string> out;
  for (const Alert& a : alerts) out.push_back(std::string(text(a.type)) + "/" + text(a.severity));
  return out;
}

TEST(ExplorerAlertsTest, ThresholdsAreStrict) {
  // Fills the first `missing` of 20 rows with NaN and the others with distinct values. Those can
  // raise alerts of their own, so only the null alerts are kept.
  auto nulls = [](int missing) {
    std::vector<double> v(20);
    for (int i = 0; i < 20; ++i) v[static_cast<std::size_t>(i)] = i < missing ? kNan : i * 1.0 + 0.5;
    std::vector<std::string> out;
    for (const std::string& t : types_of(profiled(column(v)).alerts))
      if (t.starts_with("high_nulls")) out.push_back(t);
    return out;
  };
  EXPECT_EQ(nulls(1), (std::vector<std::string>{}));  // 5%
  // 2 of 20 is 10%, a warning; the 12 of 20 below is 60%, which is critical. Exactly 5% raises
  // nothing.
  EXPECT_EQ(nulls(2), (std::vector<std::string>{"high_nulls/warning"}));
  EXPECT_EQ(nulls(12), (std::vector<std::string>{"high_nulls/critical"}));
  std::vector<double> distinct;
  // Eleven distinct values raise the alert; after pop_back the ten left do not.
  for (int i = 0; i < 11; ++i) distinct.push_back(i + 0.25);
  EXPECT_EQ(types_of(profiled(column(distinct)).alerts), (std::vector<std::string>{"high_cardinality/info"}));
  distinct.pop_back();
  EXPECT_TRUE(profiled(column(distinct)).alerts.empty());

  // A constant column also consists of repeated rows, so two alerts are due: the column's first,
  // then the data set's, which names no column.
  const std::vector<Alert> ones = profiled(Matrix(3, 1, {1, 1, 1})).alerts;
  ASSERT_EQ(ones.size(), 2u);
  EXPECT_EQ(ones[0], (Alert{"col_0", "column 'col_0' is constant (all identical values)", Severity::Warning,
                            AlertType::Constant}));
  // Under the engine defaults 66.7% duplicates is a warning.
  EXPECT_EQ(ones[1], (Alert{"", "dataset has 2 duplicate rows (66.7%)", Severity::Warning, AlertType::Duplicates}));

  // 99 zeros and a single 1: the top value holds 99% of the rows, and 98 rows repeat an earlier
  // one.
  std::vector<double> imbalanced(100, 0.0);
  imbalanced[0] = 1.0;
  const std::vector<Alert> imb = profiled(column(imbalanced)).alerts;
  ASSERT_EQ(types_of(imb), (std::vector<std::string>{"high_skew/info", "many_zeros/info", "imbalanced/warning",
                                                     "duplicates/warning"}));
  EXPECT_EQ(imb[2].message, "column 'col_0' may be imbalanced (top category could represent up to 99.0%)");

  const std::vector<std::string> names{"a", "b", "c"};
  // Columns a and b are identical. Column c correlates with them at about 0.86, which is expected
  // to stay below the alert threshold.
  const DataProfile corr = profiled(Matrix(4, 3, {1, 1, 0.5, 2, 2, -1, 3, 3, 0.25, 7, 7, 3}), &names);
  ASSERT_EQ(corr.alerts.size(), 1u);
  EXPECT_EQ(corr.alerts[0].column, "a, b");
  EXPECT_EQ(corr.alerts[0].message, "columns 'a' and 'b' are highly correlated (|r| = 1.000)");

  // The first repeated + 1 rows share 0.5, which makes exactly `repeated` duplicates, since the
  // other rows hold distinct whole numbers. Clearing the columns before the alerts are computed
  // again removes the column alerts from the answer.
  auto duplicates = [](std::size_t rows, std::size_t repeated) {
    Matrix x(rows, 1);
    for (std::size_t i = 0; i < rows; ++i) x(i, 0) = i < repeated + 1 ? 0.5 : static_cast<double>(i);
    DataProfile p = profiled(x);
    p.columns.clear();
    return types_of(alerts_with_defaults(p));
  };
  EXPECT_EQ(duplicates(10, 1), (std::vector<std::string>{"duplicates/info"}));     // 10%
  EXPECT_EQ(duplicates(25, 2), (std::vector<std::string>{"duplicates/info"}));    // 8%
  EXPECT_EQ(duplicates(25, 3), (std::vector<std::string>{"duplicates/warning"}));  // 12%
  EXPECT_EQ(duplicates(25, 1), (std::vector<std::string>{}));                     // 4%

  // Mean 10 and spread 30 give z = -1/3 nine times and 3 once, so the skewness is (27 - 1/3) / 10
  // = 2.67.
  const DataProfile skewed = profiled(column({0, 0, 0, 0, 0, 0, 0, 0, 0, 100}));
  EXPECT_EQ(types_of(skewed.alerts),
            (std::vector<std::string>{"high_skew/info", "many_zeros/info", "duplicates/warning"}));
  EXPECT_EQ(skewed.alerts[0].message, "column 'col_0' has high skewness (2.67)");
}

TEST(ExplorerAlertsTest, Drift) {
  const std::vector<std::string> ab{"a", "b"};
  const std::vector<std::string> bc{"b", "c"};
  const Matrix base(4, 2, {1, 0, 2, 1, 3, 0, 4, 1});
  // Column b exists on both sides but with different values, so further alerts may follow the two
  // schema alerts; hence the lower bound on the size.
  const std::vector<Alert> schema = detect_drift(profiled(base, &ab), profiled(base, &bc), {});
  ASSERT_GE(schema.size(), 2u);
  EXPECT_EQ(schema[0], (Alert{"a", "column 'a' missing in current profile (schema drift)", Severity::Critical,
                              AlertType::Constant}));
  EXPECT_EQ(schema[1], (Alert{"c", "column 'c' added in current profile (schema drift)", Severity::Warning,
                              AlertType::Constant}));
  EXPECT_TRUE(detect_drift(profiled(base), profiled(base), {}).empty());

  // The baseline mean is 0, so no percentage of it can be formed; the check stops at the start of
  // the message.
  const Matrix zero_mean(4, 1, {-1, 1, -1, 1});
  const std::vector<Alert> d = detect_drift(profiled(zero_mean), profiled(Matrix(4, 1, {0, 1, 0, 1})), {});
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].message, "column 'col_0' dtype changed: Numeric \u2192 Boolean");
  EXPECT_EQ(text(d[1].type), std::string("high_skew"));
  EXPECT_EQ(d[1].message.substr(0, 27), "column 'col_0' mean shifted");
  // Losing 0.5 to NaN moves the mean from 2.0 to 7.5 / 3 = 2.5, so one change raises both a null
  // and a mean alert.
  const std::vector<Alert> n = detect_drift(profiled(Matrix(4, 1, {0.5, 1.5, 2.5, 3.5})),
                                            profiled(Matrix(4, 1, {kNan, 1.5, 2.5, 3.5})), {});
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].message, "column 'col_0' null rate shifted by +25.0pp (0.0% \u2192 25.0%)");
  EXPECT_EQ(text(n[0].severity), std::string("critical"));
  EXPECT_EQ(n[1].message, "column 'col_0' mean shifted +25.0% (2.0000 \u2192 2.5000)");
}

TEST(ExplorerProfileTest, ResultsDoNotDependOnThreads) {
  ChaChaRng rng = seeded_rng(12);
  Matrix x(3000, 12);
  // Rounding to multiples of 0.5 creates many equal values, so tied ranks are exercised as well.
  for (double& v : x.data) v = std::round(standard_normal(rng) * 4.0) / 2.0;
  DataProfile one, eight;
  parallel::run_with_threads(1, [&] { one = profiled(x); });
  parallel::run_with_threads(8, [&] { eight = profiled(x); });
  // Exact equality, not a tolerance: a sum split differently by thread count could change the last
  // bits and fail here.
  EXPECT_EQ(*one.correlations, *eight.correlations);
  EXPECT_EQ(*one.spearman_correlations, *eight.spearman_correlations);
  EXPECT_EQ(one.alerts, eight.alerts);
  for (std::size_t j = 0; j < 12; ++j) {
    EXPECT_EQ(one.columns[j].mean, eight.columns[j].mean);
    EXPECT_EQ(one.columns[j].unique_count, eight.columns[j].unique_count);
    EXPECT_EQ(one.columns[j].kurtosis, eight.columns[j].kurtosis);
  }
}

}  // namespace
}  // namespace rudivir::ml::explorer
