/*
 * Turns label, score and prediction arrays into the numbers behind evaluation charts. The
 * functions keep no state between calls: array lengths are checked before anything is computed,
 * and a failed check comes back as an error value. Both classification functions map raw label
 * values to positions through the same small lookup, so they agree on which class a sample belongs
 * to. ROC points and feature ranks share one descending order, made by turning doubles into
 * integer keys for a radix sort. The area function works on a finished curve, so roc_curve has to
 * run first.
 */
#include "ml/engine/model_visualizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "ml/core/saturating_cast.h"

namespace rudivir::ml {
namespace {

// Lengths are compared before emptiness, so 0 against 3 elements is reported as a mismatch, and
// the empty error means both arrays are empty. Callers depend on success here to index both arrays
// with one counter and to divide by the sample count.
std::expected<void, MlError> check_pair(std::span<const double> a, std::span<const double> b,
                                        std::string_view second = "y_pred") {
  if (a.size() != b.size()) {
    return std::unexpected(MlError::dimension_mismatch(fmt::format("y_true has {} elements", a.size()),
                                                       fmt::format("{} has {} elements", second, b.size())));
  }
  if (a.empty()) return std::unexpected(MlError::invalid_input("input arrays are empty"));
  return {};
}

// Label position by bit pattern; a label given twice resolves to its later
// position. A short list is scanned (faster than hashing for a few labels).
class LabelIndex {
 public:
  explicit LabelIndex(std::span<const double> labels) {
    bits_.reserve(labels.size());
    for (double label : labels) bits_.push_back(std::bit_cast<std::uint64_t>(label));
    // The map is filled only above the scan limit, and find() tests the same limit to choose
    // between list and map, so the two conditions must stay exact opposites. Filling in ascending
    // order lets a repeated label overwrite its earlier position.
    if (bits_.size() > kScanned) {
      for (std::size_t i = 0; i < bits_.size(); ++i) index_[bits_[i]] = i;
    }
  }
  std::optional<std::size_t> find(double value) const {
    const auto key = std::bit_cast<std::uint64_t>(value);
    if (bits_.size() <= kScanned) {
      // Runs from the back so that a repeated label gives the same answer as the map would: with
      // labels {1, 2, 1} the value 1 resolves to position 2.
      for (std::size_t i = bits_.size(); i-- > 0;) {
        if (bits_[i] == key) return i;
      }
      return std::nullopt;
    }
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }

 private:
  static constexpr std::size_t kScanned = 16;
  std::vector<std::uint64_t> bits_;
  std::unordered_map<std::uint64_t, std::size_t> index_;
};

// A zero denominator gives 0 rather than NaN or infinity, so a class without predictions or
// samples cannot spoil the averages it is added to.
double ratio(double num, double den) { return den == 0.0 ? 0.0 : num / den; }

// A key whose ascending order is the values' descending order with NaN after
// every number; 0.0 and -0.0 share one key.
std::uint64_t descending_key(double v) noexcept {
  if (std::isnan(v)) return UINT64_MAX;
  // -0.0 compares equal to 0.0, so both take the bits of 0.0. Otherwise they would get
  // neighbouring keys and no longer count as a tie.
  const auto bits = std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v);
  // Makes unsigned integer order match numeric order. Negative doubles grow in bits as they fall
  // in value, so all their bits are flipped; the others only get the top bit set, which puts them
  // above. 1.0 (0x3FF0000000000000) becomes 0xBFF0000000000000 and -1.0 (0xBFF0000000000000)
  // becomes 0x400FFFFFFFFFFFFF.
  const std::uint64_t ascending = (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
  // The complement reverses the order. Its smallest value, reached for +infinity, is
  // 0x000FFFFFFFFFFFFF, so subtracting 1 cannot wrap.
  return ~ascending - 1;  // below the NaN key
}

// A stable least-significant-digit radix sort of `items` by `key(item)`; a
// digit that every key shares is skipped.
template <typename Item, typename Key>
void radix_sort(std::vector<Item>& items, Key key) {
  std::vector<Item> scratch(items.size());
  for (unsigned shift = 0; shift < 64; shift += 8) {
    std::size_t counts[257] = {};
    // Counts are stored one slot up, so that the running sum below leaves in counts[d] the first
    // output position for digit d. Digits 2, 0, 2 give start 0 for digit 0 and start 1 for digit
    // 2.
    for (const Item& item : items) ++counts[((key(item) >> shift) & 0xFF) + 1];
    // The empty test has to come first because items[0] is read after it. Skipping leaves the
    // items where they are, which is the result the pass would have produced.
    if (items.empty() || counts[((key(items[0]) >> shift) & 0xFF) + 1] == items.size()) continue;
    for (std::size_t d = 0; d < 256; ++d) counts[d + 1] += counts[d];
    // Walking forward and advancing the slot keeps equal digits in their current order. Later
    // passes need this, since it preserves the order set by the lower digits.
    for (const Item& item : items) scratch[counts[(key(item) >> shift) & 0xFF]++] = item;
    items.swap(scratch);
  }
}

// Positions of the values descending, NaN last, ties in input order.
std::vector<std::size_t> order_descending(std::span<const double> values) {
  struct Keyed {
    std::uint64_t key;
    std::size_t index;
  };
  std::vector<Keyed> keyed(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) keyed[i] = {descending_key(values[i]), i};
  radix_sort(keyed, [](const Keyed& k) { return k.key; });
  std::vector<std::size_t> order(values.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].index;
  return order;
}

}  // namespace

std::expected<ConfusionMatrix, MlError> confusion_matrix(std::span<const double> y_true, std::span<const double> y_pred,
                                                         std::span<const double> labels) {
  if (auto ok = check_pair(y_true, y_pred); !ok) return std::unexpected(ok.error());
  if (labels.empty()) return std::unexpected(MlError::invalid_input("labels array is empty"));
  ConfusionMatrix out{{labels.begin(), labels.end()},
                      std::vector<std::vector<std::uint64_t>>(labels.size(), std::vector<std::uint64_t>(labels.size()))};
  const LabelIndex index(labels);
  for (std::size_t k = 0; k < y_true.size(); ++k) {
    const auto t = index.find(y_true[k]);
    const auto p = index.find(y_pred[k]);
    // A sample counts only when both values are listed labels, so the cells can add up to less
    // than the sample count. With labels {0, 1}, a true 1 predicted as 0 lands in matrix[1][0].
    if (t && p) ++out.matrix[*t][*p];
  }
  return out;
}

std::expected<ClassificationReport, MlError> classification_report(std::span<const double> y_true,
                                                                   std::span<const double> y_pred,
                                                                   std::span<const double> labels) {
  if (auto ok = check_pair(y_true, y_pred); !ok) return std::unexpected(ok.error());
  if (labels.empty()) return std::unexpected(MlError::invalid_input("labels array is empty"));
  const std::size_t k = labels.size();
  std::vector<std::uint64_t> tp(k), fp(k), fn(k), support(k);
  const LabelIndex index(labels);
  for (std::size_t s = 0; s < y_true.size(); ++s) {
    const auto t = index.find(y_true[s]);
    const auto p = index.find(y_pred[s]);
    // Support follows the true label alone, so it equals tp + fn for each class. A wrong
    // prediction is a miss for the true class and also a false positive for the predicted one,
    // provided that one is listed. For truth 0, 0, 1 and predictions 0, 1, 1, class 0 gets
    // precision 1 and recall 0.5, class 1 precision 0.5 and recall 1.
    if (t) {
      ++support[*t];
      if (p && *p == *t) {
        ++tp[*t];
      } else {
        ++fn[*t];
        if (p) ++fp[*p];
      }
    } else if (p) {
      ++fp[*p];
    }
  }
  ClassificationReport report;
  double sum_tp = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    ClassMetrics m;
    m.label = labels[i];
    m.precision = ratio(static_cast<double>(tp[i]), static_cast<double>(tp[i] + fp[i]));
    m.recall = ratio(static_cast<double>(tp[i]), static_cast<double>(tp[i] + fn[i]));
    m.f1_score = ratio(2.0 * m.precision * m.recall, m.precision + m.recall);
    m.support = support[i];
    report.total_support += support[i];
    sum_tp += static_cast<double>(tp[i]);
    // Until the loop ends these fields hold plain sums and the weighted ones hold sums multiplied
    // by support; the divisions below turn them into averages.
    report.macro_precision += m.precision;
    report.macro_recall += m.recall;
    report.macro_f1 += m.f1_score;
    report.weighted_precision += m.precision * static_cast<double>(m.support);
    report.weighted_recall += m.recall * static_cast<double>(m.support);
    report.weighted_f1 += m.f1_score * static_cast<double>(m.support);
    report.classes.push_back(m);
  }
  // Cannot be zero, because an empty label list was refused above. The macro averages count every
  // listed label equally, even one that has no samples.
  const double n = static_cast<double>(k);
  report.macro_precision /= n;
  report.macro_recall /= n;
  report.macro_f1 /= n;
  const double total = static_cast<double>(report.total_support);
  // The total is zero when no true label is listed, and ratio() then gives 0. Accuracy likewise
  // covers only samples whose true label is listed.
  report.weighted_precision = ratio(report.weighted_precision, total);
  report.weighted_recall = ratio(report.weighted_recall, total);
  report.weighted_f1 = ratio(report.weighted_f1, total);
  report.accuracy = ratio(sum_tp, total);
  return report;
}

std::expected<RocCurve, MlError> roc_curve(std::span<const double> y_true, std::span<const double> y_scores) {
  if (auto ok = check_pair(y_true, y_scores, "y_scores"); !ok) return std::unexpected(ok.error());
  // The samples travel with their scores through the sort: the walk then reads
  // them in order instead of gathering them.
  struct Sample {
    std::uint64_t key;
    double score;
    bool positive;
  };
  std::vector<Sample> samples(y_true.size());
  double positives = 0.0;
  for (std::size_t i = 0; i < y_true.size(); ++i) {
    // Anything else is a negative, including a NaN label, for which the comparison is false.
    const bool positive = std::fabs(y_true[i] - 1.0) < 1e-10;
    samples[i] = {descending_key(y_scores[i]), y_scores[i], positive};
    if (positive) positives += 1.0;
  }
  const double negatives = static_cast<double>(y_true.size()) - positives;
  // Both totals are divisors for the curve points, so neither may be zero.
  if (positives == 0.0 || negatives == 0.0) {
    return std::unexpected(MlError::invalid_input("ROC curve requires both positive and negative samples"));
  }
  radix_sort(samples, [](const Sample& s) { return s.key; });
  RocCurve curve;
  curve.fpr.reserve(samples.size() + 1);
  curve.tpr.reserve(samples.size() + 1);
  curve.thresholds.reserve(samples.size() + 1);
  double previous = std::numeric_limits<double>::infinity();
  double tp = 0.0, fp = 0.0;
  auto point = [&](double threshold) {
    curve.fpr.push_back(fp / negatives);
    curve.tpr.push_back(tp / positives);
    curve.thresholds.push_back(threshold);
  };
  for (const Sample& sample : samples) {
    const double s = sample.score;
    // NaN scores come last and share one point.
    const bool distinct = std::isnan(s) ? !std::isnan(previous) : std::isnan(previous) || std::fabs(s - previous) > 1e-15;
    // A point is written when the score changes, before the new sample is counted, so it holds the
    // totals down to the previous score. Scores 0.9 (positive), 0.8 (negative), 0.8 (positive)
    // give (0, 0), (0, 0.5) and, from the call after the loop, (1, 1). Tied samples thus move the
    // curve in one step whatever their input order.
    if (distinct) point(previous);
    (sample.positive ? tp : fp) += 1.0;
    previous = s;
  }
  point(previous);
  return curve;
}

double roc_auc(const RocCurve& curve) {
  double area = 0.0;
  for (std::size_t i = 1; i < curve.fpr.size(); ++i) {
    area += (curve.fpr[i] - curve.fpr[i - 1]) * (curve.tpr[i] + curve.tpr[i - 1]) * 0.5;
  }
  return area;
}

std::expected<std::vector<FeatureImportanceEntry>, MlError> feature_importance(std::span<const double> importances,
                                                                               std::span<const std::string> names) {
  if (importances.size() != names.size()) {
    return std::unexpected(MlError::dimension_mismatch(fmt::format("{} importances", importances.size()),
                                                       fmt::format("{} feature names", names.size())));
  }
  std::vector<FeatureImportanceEntry> out;
  out.reserve(names.size());
  std::uint64_t rank = 0;
  // Ranks start at 1 and ties get consecutive ranks in input order: importances {0.2, 0.5, 0.2}
  // rank 2, 1, 3. Two empty inputs give an empty list, not an error.
  for (std::size_t i : order_descending(importances)) out.push_back({names[i], importances[i], ++rank});
  return out;
}

std::expected<PredictionScatter, MlError> prediction_scatter(std::span<const double> y_true,
                                                             std::span<const double> y_pred) {
  if (auto ok = check_pair(y_true, y_pred); !ok) return std::unexpected(ok.error());
  const double n = static_cast<double>(y_true.size());
  double mean = 0.0;
  for (double v : y_true) mean += v;
  mean /= n;
  double ss_res = 0.0, ss_tot = 0.0;
  for (std::size_t i = 0; i < y_true.size(); ++i) {
    ss_res += (y_true[i] - y_pred[i]) * (y_true[i] - y_pred[i]);
    ss_tot += (y_true[i] - mean) * (y_true[i] - mean);
  }
  PredictionScatter out{{y_true.begin(), y_true.end()}, {y_pred.begin(), y_pred.end()}, 0.0, std::sqrt(ss_res / n)};
  // When the true values barely vary the quotient has no useful meaning, so 0 is reported even for
  // exact predictions. Truth 1, 2, 3 with predictions 1, 2, 4 gives 1 - 1 / 2 = 0.5; predictions
  // worse than the mean give a negative value.
  out.r_squared = std::fabs(ss_tot) < 1e-15 ? 0.0 : 1.0 - ss_res / ss_tot;
  return out;
}

std::expected<ResidualDistribution, MlError> residual_distribution(std::span<const double> y_true,
                                                                   std::span<const double> y_pred,
                                                                   std::uint64_t n_bins) {
  if (auto ok = check_pair(y_true, y_pred); !ok) return std::unexpected(ok.error());
  if (n_bins == 0) return std::unexpected(MlError::invalid_input("n_bins must be > 0"));
  const std::size_t n = y_true.size();
  std::vector<double> residuals(n);
  for (std::size_t i = 0; i < n; ++i) residuals[i] = y_true[i] - y_pred[i];
  ResidualDistribution out;
  for (double r : residuals) out.mean += r;
  out.mean /= static_cast<double>(n);
  double squares = 0.0;
  for (double r : residuals) squares += (r - out.mean) * (r - out.mean);
  // Divides by n, not n - 1, so one sample gives 0. A NaN residual makes mean and deviation NaN,
  // although the range below leaves it out.
  out.std_dev = std::sqrt(squares / static_cast<double>(n));
  out.min = std::numeric_limits<double>::infinity();
  out.max = -std::numeric_limits<double>::infinity();
  bool any_number = false;
  for (double r : residuals) {
    if (std::isnan(r)) continue;
    any_number = true;
    out.min = std::min(out.min, r);
    out.max = std::max(out.max, r);
  }
  if (!any_number) out.min = out.max = std::numeric_limits<double>::quiet_NaN();
  // Without a spread the bin width would be zero and the division by it meaningless, so one bin
  // takes all n residuals and n_bins is ignored.
  if (!any_number || std::fabs(out.max - out.min) < 1e-15) {
    out.bins.push_back({out.min, out.max, n});
    return out;
  }
  const double width = (out.max - out.min) / static_cast<double>(n_bins);
  out.bins.resize(n_bins);
  for (std::uint64_t k = 0; k < n_bins; ++k) {
    out.bins[k].left = out.min + width * static_cast<double>(k);
    out.bins[k].right = out.min + width * static_cast<double>(k + 1);
  }
  for (double r : residuals) {
    // The largest residual falls on the outer edge and would get index n_bins, hence the limit to
    // the last bin. With range -1 to 1 and 4 bins the width is 0.5: residual 0 goes to bin 2,
    // residual 1 gives 4 and is put in bin 3.
    const double q = std::floor((r - out.min) / width);
    // A NaN residual, or a quotient below 0, counts in the first bin.
    const std::uint64_t bin = std::min(saturating_cast<std::uint64_t>(q), n_bins - 1);
    ++out.bins[bin].count;
  }
  return out;
}

}  // namespace rudivir::ml
