// The data profile: per-column counts, distinct values, an inferred type,
// descriptive statistics and quantiles; duplicate rows; correlation matrices;
// and, when asked, the numeric pairs, densities and categorical associations.
// The profile owns its data and keeps nothing of the input.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"
#include "ml/explorer/alerts.h"

namespace rudivir::ml::explorer {

// DateTime and Text are never inferred from a float matrix.
enum class ColumnType : std::uint8_t { Numeric = 0, Categorical = 1, Boolean = 2, DateTime = 3, Text = 4 };
const char* display_text(ColumnType type);     // "Numeric", ...
const char* dictionary_text(ColumnType type);  // "numeric", ...

struct ColumnProfile {
  std::optional<double> mean;
  std::optional<double> std;  // population (divisor count)
  std::optional<double> min;
  std::optional<double> max;
  std::optional<double> median;
  std::optional<double> q25;
  std::optional<double> q75;
  std::optional<double> skewness;
  std::optional<double> kurtosis;
  std::optional<std::uint64_t> zero_count;
  std::optional<double> zero_pct;
  std::string name;
  std::uint64_t count = 0;
  std::uint64_t null_count = 0;
  double null_pct = 0.0;
  std::uint64_t unique_count = 0;
  double cardinality_ratio = 0.0;
  ColumnType dtype = ColumnType::Numeric;
};

struct NumericPair {
  std::string first_name;
  std::string second_name;
  std::vector<double> first_values;
  std::vector<double> second_values;
  std::size_t first_index = 0;
  std::size_t second_index = 0;
};

struct ColumnDensity {
  std::string name;
  std::vector<double> grid;
  std::vector<double> density;
  double bandwidth = 0.0;
};

struct DataProfile {
  std::vector<ColumnProfile> columns;
  std::vector<std::string> column_names;
  std::vector<std::string> categorical_columns;
  std::vector<std::uint64_t> column_memory_bytes;
  std::vector<std::vector<double>> sample_rows;
  std::vector<NumericPair> numeric_pairs;
  std::vector<ColumnDensity> distributions;
  std::vector<Alert> alerts;
  std::map<std::string, double> categorical_associations;
  std::uint64_t n_rows = 0;
  std::uint64_t n_columns = 0;
  std::uint64_t duplicate_rows = 0;
  double duplicate_pct = 0.0;
  std::optional<Matrix> correlations;
  std::optional<Matrix> spearman_correlations;
  std::uint64_t memory_bytes = 0;
};

// The costly parts of a profile (their memory grows with the square of the column
// count or with the rows times 100) are filled only when asked for.
struct ProfileOptions {
  bool numeric_pairs = false;
  bool distributions = false;
  bool spearman = false;
  bool categorical_associations = false;
};

// No rows or columns: InvalidInput "cannot profile an empty array"; a name count
// other than the column count: DimensionMismatch "{} columns" / "{} names". The
// alerts use the engine's default thresholds.
std::expected<DataProfile, MlError> profile(MatrixView x, const std::vector<std::string>* names,
                                            const ProfileOptions& options = {});

}  // namespace rudivir::ml::explorer
