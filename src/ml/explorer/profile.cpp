/*
 * Computes a data profile of a numeric matrix in which NaN marks a missing value. profile first
 * fills one summary per column in parallel, then derives the rest from those summaries and the
 * matrix: correlations, duplicates, sample rows, column pairs, densities and associations. The
 * inferred column type decides which of the pair and density steps a column enters. Alerts come
 * last because they read the finished profile.
 */
#include "ml/explorer/profile.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ml/core/parallel.h"
#include "ml/explorer/stats.h"

namespace rudivir::ml::explorer {

const char* display_text(ColumnType type) {
  // Indexed by the enumerator's value, so the texts must stay in the order of ColumnType; the same
  // holds for the table in dictionary_text.
  static constexpr const char* kTexts[] = {"Numeric", "Categorical", "Boolean", "DateTime", "Text"};
  return kTexts[static_cast<std::size_t>(type)];
}

const char* dictionary_text(ColumnType type) {
  static constexpr const char* kTexts[] = {"numeric", "categorical", "boolean", "datetime", "text"};
  return kTexts[static_cast<std::size_t>(type)];
}

namespace {

bool is_categorical(ColumnType t) { return t == ColumnType::Categorical || t == ColumnType::Boolean; }

// Tests from narrow to wide: zeros and ones make Boolean, few distinct whole numbers make
// Categorical, the rest is Numeric. Thirty values drawn from 1 to 5 are Categorical, while twenty
// of them stay Numeric because 21 are required. With at most 20 distinct values among 21 or more,
// at least one must repeat.
ColumnType infer_type(const std::vector<double>& values, std::uint64_t unique_count) {
  const bool binary = std::all_of(values.begin(), values.end(), [](double v) {
    return std::abs(v) < kEps || std::abs(v - 1.0) < kEps;
  });
  if (unique_count <= 2 && binary) return ColumnType::Boolean;
  if (values.size() >= 21 && unique_count <= 20 &&
      std::all_of(values.begin(), values.end(), [](double v) { return std::abs(v - std::round(v)) < kEps; }))
    return ColumnType::Categorical;
  return ColumnType::Numeric;
}

// values is a work buffer lent by the caller: it is cleared here, filled with the non-missing
// entries and left sorted.
ColumnProfile profile_column(MatrixView x, std::size_t j, std::string name, std::vector<double>& values) {
  ColumnProfile c;
  c.name = std::move(name);
  values.clear();
  for (std::size_t i = 0; i < x.rows; ++i)
    if (const double v = x(i, j); !std::isnan(v)) values.push_back(v);
  const auto n_rows = static_cast<std::uint64_t>(x.rows);
  c.count = values.size();
  c.null_count = n_rows - c.count;
  // Divides by the row count, which is not zero because profile refuses an empty matrix.
  c.null_pct = static_cast<double>(c.null_count) / static_cast<double>(n_rows);
  // A column with nothing but NaN ends here with a null rate of 1, before the divisions by count
  // and the reads of front and back.
  if (c.count == 0) return c;
  const double count = static_cast<double>(c.count);

  double sum = 0.0;
  std::uint64_t zeros = 0;
  for (double v : values) {
    sum += v;
    if (v == 0.0) ++zeros;
  }
  const double mean = sum / count;
  double ss = 0.0;
  for (double v : values) ss += (v - mean) * (v - mean);
  c.mean = mean;
  // Divides by count, not count - 1. For 2, 4, 4, 4, 5, 5, 7, 9 the mean is 5, the squares sum to
  // 32 and the result is 2.
  c.std = std::sqrt(ss / count);
  c.skewness = skewness(values);
  c.kurtosis = kurtosis(values);
  c.zero_count = zeros;
  c.zero_pct = static_cast<double>(zeros) / count;
  // Must come before the run count, which needs equal values side by side, and before min and max,
  // which are taken from the two ends.
  std::sort(values.begin(), values.end());
  // Distinct bit patterns: the runs of equal sorted values, where the run of zeros
  // holds two patterns when both 0.0 and −0.0 occur.
  std::uint64_t runs = 0;
  bool positive_zero = false, negative_zero = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i == 0 || values[i] != values[i - 1]) ++runs;
    if (values[i] == 0.0) (std::signbit(values[i]) ? negative_zero : positive_zero) = true;
  }
  // -0.0 and 0.0 compare equal and share one run, so the second pattern is added here: -0.0, 0.0,
  // 3 has 2 runs and 3 distinct values.
  c.unique_count = runs + (positive_zero && negative_zero ? 1 : 0);
  c.cardinality_ratio = static_cast<double>(c.unique_count) / count;
  c.dtype = infer_type(values, c.unique_count);
  c.min = values.front();
  c.max = values.back();
  if (auto q = quantile(values, 0.5)) c.median = *q;
  if (auto q = quantile(values, 0.25)) c.q25 = *q;
  if (auto q = quantile(values, 0.75)) c.q75 = *q;
  return c;
}

// The rows where neither column is missing.
std::pair<std::vector<double>, std::vector<double>> complete_pairs(MatrixView x, std::size_t a, std::size_t b) {
  std::pair<std::vector<double>, std::vector<double>> out;
  for (std::size_t i = 0; i < x.rows; ++i) {
    const double va = x(i, a);
    const double vb = x(i, b);
    if (std::isnan(va) || std::isnan(vb)) continue;
    out.first.push_back(va);
    out.second.push_back(vb);
  }
  return out;
}

}  // namespace

std::expected<DataProfile, MlError> profile(MatrixView x, const std::vector<std::string>* names,
                                            const ProfileOptions& options) {
  if (x.rows == 0 || x.cols == 0) return std::unexpected(MlError::invalid_input("cannot profile an empty array"));
  if (names && names->size() != x.cols)
    return std::unexpected(
        MlError::dimension_mismatch(std::to_string(x.cols) + " columns", std::to_string(names->size()) + " names"));
  const std::size_t n = x.rows;
  const std::size_t m = x.cols;
  DataProfile p;
  p.n_rows = n;
  p.n_columns = m;
  // Columns are independent: each task fills its own slot.
  p.columns.resize(m);
  // The scratch buffer belongs to one chunk, so tasks share no writable memory; columns was sized
  // beforehand so that no task has to grow it.
  parallel::for_each_chunk(m, 1, [&](std::size_t begin, std::size_t end) {
    std::vector<double> scratch;
    scratch.reserve(n);
    for (std::size_t j = begin; j < end; ++j)
      p.columns[j] = profile_column(x, j, names ? (*names)[j] : "col_" + std::to_string(j), scratch);
  });
  // Runs after the parallel step, so the name lists follow column order and not the order in which
  // tasks finish.
  for (const ColumnProfile& c : p.columns) {
    p.column_names.push_back(c.name);
    if (is_categorical(c.dtype)) p.categorical_columns.push_back(c.name);
  }
  std::vector<double> values;
  p.duplicate_rows = find_duplicate_rows(x).size();
  p.duplicate_pct = static_cast<double>(p.duplicate_rows) / static_cast<double>(n);
  if (n >= 2 && m >= 2) {
    // A correlation that cannot be computed leaves its field unset and does not fail the profile.
    if (auto r = pearson_correlation(x)) p.correlations = std::move(*r);
    if (options.spearman)
      if (auto r = spearman_correlation(x)) p.spearman_correlations = std::move(*r);
  }
  p.column_memory_bytes.assign(m, static_cast<std::uint64_t>(n) * 8);
  // Up to five leading rows, copied with their NaN entries.
  for (std::size_t i = 0; i < std::min<std::size_t>(5, n); ++i) {
    std::vector<double> row(m);
    for (std::size_t j = 0; j < m; ++j) row[j] = x(i, j);
    p.sample_rows.push_back(std::move(row));
  }
  // Column indexes split in two: Categorical and Boolean go to one list, the remaining types to
  // the other.
  std::vector<std::size_t> numeric;
  std::vector<std::size_t> categorical;
  for (std::size_t j = 0; j < m; ++j)
    (is_categorical(p.columns[j].dtype) ? categorical : numeric).push_back(j);
  if (options.numeric_pairs)
    for (std::size_t a = 0; a < numeric.size(); ++a)
      for (std::size_t b = a + 1; b < numeric.size(); ++b) {
        const std::size_t i = numeric[a];
        const std::size_t j = numeric[b];
        // Rows are dropped per pair, so a NaN in a third column does not shorten this pair, and
        // pairs can differ in length.
        auto [first, second] = complete_pairs(x, i, j);
        p.numeric_pairs.push_back({p.columns[i].name, p.columns[j].name, std::move(first), std::move(second), i, j});
      }
  if (options.distributions)
    for (std::size_t j : numeric) {
      const ColumnProfile& c = p.columns[j];
      // Leaves out columns with no value or a single one, which have no spread to estimate a
      // density from.
      if (c.count <= 1) continue;
      values.clear();
      // Collected again from the matrix, since the buffer used in profile_column was temporary.
      for (std::size_t i = 0; i < n; ++i)
        if (const double v = x(i, j); !std::isnan(v)) values.push_back(v);
      Density d = kernel_density(values, c.std, c.min, c.max);
      p.distributions.push_back({c.name, std::move(d.grid), std::move(d.density), d.bandwidth});
    }
  if (options.categorical_associations && categorical.size() >= 2)
    for (std::size_t a = 0; a < categorical.size(); ++a)
      for (std::size_t b = a + 1; b < categorical.size(); ++b) {
        const std::size_t i = categorical[a];
        const std::size_t j = categorical[b];
        auto [first, second] = complete_pairs(x, i, j);
        // The key joins both names in column order, such as col_0,col_3, so a lookup must put the
        // earlier column first.
        p.categorical_associations[p.columns[i].name + "," + p.columns[j].name] = cramers_v(first, second);
      }
  p.memory_bytes = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(m) * 8;
  // Needs the columns, correlations and duplicate share set above; run earlier, it would miss
  // their alerts.
  p.alerts = alerts_with_defaults(p);
  return p;
}

}  // namespace rudivir::ml::explorer
