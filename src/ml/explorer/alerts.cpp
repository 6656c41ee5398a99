/*
 * Turns column profiles into readable alerts, either for one profile or for the change between
 * two. generate_alerts reports column by column, then correlated pairs, then duplicate rows;
 * detect_drift reports missing columns, added columns, then changes in shared ones. Rates and
 * shares are fractions in the profile and the thresholds, and are multiplied by 100 just for the
 * message text. Neither function changes a profile.
 */
#include "ml/explorer/alerts.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "ml/explorer/profile.h"
#include "ml/explorer/stats.h"

namespace rudivir::ml::explorer {

const char* text(Severity severity) {
  switch (severity) {
    case Severity::Info: return "info";
    case Severity::Warning: return "warning";
    case Severity::Critical: return "critical";
  }
  return "info";
}

// The table is indexed by the enumerator's value, so its order must follow AlertType; a new type
// needs its text at the same position.
const char* text(AlertType type) {
  static constexpr const char* kTexts[] = {"high_nulls", "high_correlation", "constant",   "high_skew",
                                           "high_cardinality", "many_zeros", "imbalanced", "duplicates"};
  return kTexts[static_cast<std::size_t>(type)];
}

namespace {

// A number in fixed point with the given decimals, optionally with its sign.
std::string fixed(double v, int decimals, bool sign = false) {
  // The largest double has 309 digits before the point, so with a sign and the few decimals used
  // here the text fits.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, sign ? "%+.*f" : "%.*f", decimals, v);
  return buffer;
}

std::string quoted(const std::string& name) { return "'" + name + "'"; }

}  // namespace

std::vector<Alert> generate_alerts(const DataProfile& p, const AlertThresholds& t) {
  std::vector<Alert> out;
  for (const ColumnProfile& c : p.columns) {
    const std::string col = "column " + quoted(c.name);
    if (c.null_pct > t.high_null_pct_threshold)
      out.push_back({c.name, col + " has " + fixed(c.null_pct * 100.0, 1) + "% null values",
                     c.null_pct > 0.5 ? Severity::Critical : Severity::Warning, AlertType::HighNulls});
    // The count test keeps a column with no values from being called constant; it has zero
    // distinct values as well.
    if (c.unique_count < 2 && c.count > 0)
      out.push_back({c.name, col + " is constant (all identical values)", Severity::Warning, AlertType::Constant});
    if (c.skewness && std::abs(*c.skewness) > t.skewness_threshold)
      out.push_back({c.name, col + " has high skewness (" + fixed(*c.skewness, 2) + ")", Severity::Info,
                     AlertType::HighSkew});
    // Short columns are left out, since a few values are easily all distinct: 10 different values
    // give a ratio of 1.0 but no alert.
    if (c.cardinality_ratio > t.high_cardinality_ratio && c.count > 10)
      out.push_back({c.name, col + " has high cardinality (" + fixed(c.cardinality_ratio * 100.0, 1) + "% unique)",
                     Severity::Info, AlertType::HighCardinality});
    if (c.zero_pct && *c.zero_pct > t.zero_pct_threshold)
      out.push_back({c.name, col + " has " + fixed(*c.zero_pct * 100.0, 1) + "% zero values", Severity::Info,
                     AlertType::ManyZeros});
    if ((c.dtype == ColumnType::Categorical || c.dtype == ColumnType::Boolean) && c.count > 1 && c.unique_count > 1) {
      // The profile holds no category frequencies, so this is an upper bound: the other categories
      // take at least one value each and the top one could have the rest. 100 values in 3
      // categories give (100 - 3 + 1) / 100 = 0.98, above the default 0.9, whatever the real split
      // is.
      const double share = static_cast<double>(c.count - c.unique_count + 1) / static_cast<double>(c.count);
      if (share > t.top_share_threshold)
        out.push_back({c.name,
                       col + " may be imbalanced (top category could represent up to " + fixed(share * 100.0, 1) +
                           "%)",
                       Severity::Warning, AlertType::Imbalanced});
    }
  }
  if (p.correlations) {
    // Row and column i of the matrix stand for p.columns[i], so both must keep the same order.
    const Matrix& r = *p.correlations;
    for (std::size_t i = 0; i < r.rows; ++i)
      for (std::size_t j = i + 1; j < r.cols; ++j) {
        const double a = std::abs(r(i, j));
        // Written as a negation so that a NaN coefficient, for which the comparison is false, is
        // skipped too.
        if (!(a > t.high_correlation_threshold)) continue;
        const std::string& ni = p.columns[i].name;
        const std::string& nj = p.columns[j].name;
        out.push_back({ni + ", " + nj,
                       "columns " + quoted(ni) + " and " + quoted(nj) + " are highly correlated (|r| = " +
                           fixed(a, 3) + ")",
                       Severity::Warning, AlertType::HighCorrelation});
      }
  }
  if (p.duplicate_pct > t.duplicate_pct_threshold)
    out.push_back({"",
                   "dataset has " + std::to_string(p.duplicate_rows) + " duplicate rows (" +
                       fixed(p.duplicate_pct * 100.0, 1) + "%)",
                   p.duplicate_pct > 0.1 ? Severity::Warning : Severity::Info, AlertType::Duplicates});
  return out;
}

std::vector<Alert> alerts_with_defaults(const DataProfile& profile) { return generate_alerts(profile, {}); }

// b is the baseline and c the current profile. Drift reuses the existing alert types: schema and
// dtype changes carry Constant and mean shifts carry HighSkew, so the message is what tells them
// apart from ordinary alerts.
std::vector<Alert> detect_drift(const DataProfile& b, const DataProfile& c, const DriftThresholds& t) {
  // The maps point into the two profiles' own columns, which must stay in place during the call.
  // Assigning by name lets a later column replace an earlier one.
  std::unordered_map<std::string, const ColumnProfile*> in_b, in_c;
  for (const ColumnProfile& col : b.columns) in_b[col.name] = &col;
  for (const ColumnProfile& col : c.columns) in_c[col.name] = &col;
  std::vector<Alert> out;
  for (const ColumnProfile& col : b.columns)
    if (!in_c.contains(col.name))
      out.push_back({col.name, "column " + quoted(col.name) + " missing in current profile (schema drift)",
                     Severity::Critical, AlertType::Constant});
  for (const ColumnProfile& col : c.columns)
    if (!in_b.contains(col.name))
      out.push_back({col.name, "column " + quoted(col.name) + " added in current profile (schema drift)",
                     Severity::Warning, AlertType::Constant});
  std::unordered_set<std::string> visited;
  for (const ColumnProfile& first : b.columns) {
    const auto found = in_c.find(first.name);
    // Skips names already reported as missing and names handled before, so a repeated column is
    // compared once.
    if (found == in_c.end() || !visited.insert(first.name).second) continue;
    // Looked up by name because first may be an earlier duplicate of the column that counts.
    const ColumnProfile& bc = *in_b[first.name];
    const ColumnProfile& cc = *found->second;
    const std::string col = "column " + quoted(first.name);
    if (bc.dtype != cc.dtype)
      out.push_back({first.name,
                     col + " dtype changed: " + display_text(bc.dtype) + " \u2192 " + display_text(cc.dtype),
                     Severity::Critical, AlertType::Constant});
    // The signed value goes into the message, its size into the tests. A null rate going from 0.02
    // to 0.30 prints +28.0pp and is critical, being above 0.2.
    const double shift = cc.null_pct - bc.null_pct;
    const double d = std::abs(shift);
    if (d > t.null_rate_shift)
      out.push_back({first.name,
                     col + " null rate shifted by " + fixed(shift * 100.0, 1, true) + "pp (" +
                         fixed(bc.null_pct * 100.0, 1) + "% \u2192 " + fixed(cc.null_pct * 100.0, 1) + "%)",
                     d > 0.2 ? Severity::Critical : Severity::Warning, AlertType::HighNulls});
    if (bc.mean && cc.mean) {
      // Change relative to the baseline: 10 to 13 gives 0.3, above the default 0.2. kEps replaces
      // a baseline mean near zero, which avoids dividing by zero but makes small changes look very
      // large.
      const double rel = std::abs(*cc.mean - *bc.mean) / std::max(std::abs(*bc.mean), kEps);
      if (rel > t.mean_shift && std::isfinite(rel))
        out.push_back({first.name,
                       col + " mean shifted " + fixed(rel * 100.0, 1, true) + "% (" + fixed(*bc.mean, 4) +
                           " \u2192 " + fixed(*cc.mean, 4) + ")",
                       Severity::Warning, AlertType::HighSkew});
    }
    // A plain difference of two fractions, unlike the relative mean test: 0.1 to 0.5 counts as
    // 0.4.
    const double dc = std::abs(cc.cardinality_ratio - bc.cardinality_ratio);
    if (dc > t.cardinality_shift)
      out.push_back({first.name,
                     col + " cardinality ratio shifted by " + fixed(dc * 100.0, 1, true) + "pp (" +
                         fixed(bc.cardinality_ratio * 100.0, 1) + "% \u2192 " +
                         fixed(cc.cardinality_ratio * 100.0, 1) + "%)",
                     Severity::Info, AlertType::HighCardinality});
  }
  return out;
}

}  // namespace rudivir::ml::explorer
