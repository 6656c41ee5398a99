/*
 * Scores predictions against true labels, as single numbers or as a matrix of counts. The
 * functions that can fail start with check_targets, directly or through mean_squared_error, so
 * past that point both inputs share one non-zero length and t.size can index p and divide. Binary
 * scores threshold both inputs at 0.5 and work from one set of counts; multi-class scores build
 * the class list, look labels up in its index and work from per-class sums.
 */
#include "ml/metrics/classification.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "ml/metrics/label_index.h"
#include "ml/metrics/regression.h"

namespace rudivir::ml {

namespace {

using metrics_internal::Classes;
using metrics_internal::collect_classes;
using metrics_internal::LabelTable;

// True negatives are not counted, because precision, recall, F1 and Jaccard do not use them.
struct BinaryCounts {
  std::uint64_t tp = 0;
  std::uint64_t fp = 0;
  std::uint64_t fn = 0;
};

// Over the pairs up to the shorter input; NaN is negative.
BinaryCounts binary_counts(VectorView t, VectorView p) noexcept {
  BinaryCounts c;
  const std::size_t n = std::min(t.size, p.size);
  for (std::size_t i = 0; i < n; ++i) {
    const bool truly = t[i] > 0.5;
    const bool predicted = p[i] > 0.5;
    c.tp += truly && predicted;
    c.fp += !truly && predicted;
    c.fn += truly && !predicted;
  }
  return c;
}

double ratio(std::uint64_t num, std::uint64_t den) noexcept {
  return den == 0 ? 0.0 : static_cast<double>(num) / static_cast<double>(den);
}

// Row sums (true counts), column sums (predicted counts) and the trace of the
// confusion matrix over the pairs whose two labels are classes. The matrix
// itself is never formed: the metrics here read only these, and k x k counts
// for k distinct (say continuous) labels would not fit in memory.
struct Margins {
  std::vector<std::uint64_t> rows;
  std::vector<std::uint64_t> cols;
  std::uint64_t trace = 0;
  std::uint64_t total = 0;
};

// Needs p at least as long as t, which the callers' check_targets ensures. A pair with no class on
// either side is dropped whole, so rows and cols each add up to total. For t = {0, 0, 1} and p =
// {0, 1, 1} the rows are {2, 1}, the cols {1, 2}, the trace 2 and the total 3.
Margins confusion_margins(VectorView t, VectorView p, const Classes& classes) {
  const std::size_t k = classes.labels.size();
  Margins m{std::vector<std::uint64_t>(k, 0), std::vector<std::uint64_t>(k, 0), 0, 0};
  for (std::size_t i = 0; i < t.size; ++i) {
    const std::size_t a = classes.index.find(t[i]);
    if (a == LabelTable::kMissing) continue;
    const std::size_t b = classes.index.find(p[i]);
    if (b == LabelTable::kMissing) continue;
    ++m.rows[a];
    ++m.cols[b];
    m.trace += a == b;
    ++m.total;
  }
  return m;
}

}  // namespace

std::vector<double> class_list(VectorView y_true, VectorView y_pred) {
  return collect_classes(y_true, y_pred).labels;
}

std::expected<double, MlError> accuracy_score(VectorView t, VectorView p) {
  if (auto ok = check_targets(t.size, p.size); !ok) return std::unexpected(ok.error());
  std::uint64_t hits = 0;
  for (std::size_t i = 0; i < t.size; ++i) hits += std::abs(t[i] - p[i]) < 1e-10;
  return static_cast<double>(hits) / static_cast<double>(t.size);
}

BinaryScores binary_scores(VectorView t, VectorView p) noexcept {
  const BinaryCounts c = binary_counts(t, p);
  BinaryScores s;
  s.precision = ratio(c.tp, c.tp + c.fp);
  s.recall = ratio(c.tp, c.tp + c.fn);
  const double sum = s.precision + s.recall;
  // The sum is 0 when tp is 0, and the guard keeps 0 / 0 out. With tp = 2, fp = 1, fn = 2,
  // precision is 2/3, recall 1/2 and F1 4/7.
  s.f1 = sum == 0.0 ? 0.0 : (s.precision + s.precision) * s.recall / sum;
  return s;
}

std::expected<double, MlError> log_loss(VectorView t, VectorView p) {
  if (auto ok = check_targets(t.size, p.size); !ok) return std::unexpected(ok.error());
  double sum = 0.0;
  for (std::size_t i = 0; i < t.size; ++i) {
    // Clipping keeps both logarithms finite: an unclipped p of 1 with t of 1 would add 0 * log(0),
    // which is NaN. A NaN in p passes through std::max and std::min in this argument order and
    // makes the loss NaN.
    const double q = std::min(std::max(p[i], 1e-15), 0.999999999999999);
    sum += t[i] * std::log(q) + (1.0 - t[i]) * std::log(1.0 - q);
  }
  return -sum / static_cast<double>(t.size);
}

std::expected<double, MlError> jaccard_score(VectorView t, VectorView p) {
  if (auto ok = check_targets(t.size, p.size); !ok) return std::unexpected(ok.error());
  const BinaryCounts c = binary_counts(t, p);
  return ratio(c.tp, c.tp + c.fn + c.fp);
}

std::expected<double, MlError> balanced_accuracy_score(VectorView t, VectorView p, bool adjusted) {
  if (auto ok = check_targets(t.size, p.size); !ok) return std::unexpected(ok.error());
  const Classes classes = collect_classes(t, p);
  const std::size_t k = classes.labels.size();
  // Per class: tp and tp + fn (the support: samples whose true label it is).
  std::vector<std::uint64_t> tp(k, 0);
  std::vector<std::uint64_t> support(k, 0);
  for (std::size_t i = 0; i < t.size; ++i) {
    const std::size_t a = classes.index.find(t[i]);
    if (a == LabelTable::kMissing) continue;
    ++support[a];
    // A prediction that is no class gives kMissing, which never equals a, so the sample stays in
    // the support as a miss; confusion_margins would drop the same pair.
    tp[a] += classes.index.find(p[i]) == a;
  }
  double sum = 0.0;
  std::size_t present = 0;
  for (std::size_t c = 0; c < k; ++c) {
    if (support[c] == 0) continue;
    sum += static_cast<double>(tp[c]) / static_cast<double>(support[c]);
    ++present;
  }
  double score = present == 0 ? 0.0 : sum / static_cast<double>(present);
  // Rescales so that 1/k becomes 0 and 1 stays 1: with k = 2, a score of 0.75 becomes (0.75 - 0.5)
  // / 0.5 = 0.5. With one class the divisor would be 0, so the score is left as it is.
  if (adjusted && k != 1) {
    const double chance = 1.0 / static_cast<double>(k);
    score = (score - chance) / (1.0 - chance);
  }
  return score;
}

std::expected<double, MlError> cohen_kappa_score(VectorView t, VectorView p) {
  if (auto ok = check_targets(t.size, p.size); !ok) return std::unexpected(ok.error());
  const Classes classes = collect_classes(t, p);
  if (classes.labels.empty()) return 0.0;
  const Margins m = confusion_margins(t, p, classes);
  if (m.total == 0) return 0.0;
  const double total = static_cast<double>(m.total);
  const double po = static_cast<double>(m.trace) / total;
  double agree = 0.0;
  for (std::size_t c = 0; c < m.rows.size(); ++c) {
    // Converted before multiplying, so large counts cannot overflow the integer type. Rows {2, 1}
    // and cols {1, 2} give agree = 4 and pe = 4/9; with po = 2/3 kappa is 0.4.
    agree += static_cast<double>(m.rows[c]) * static_cast<double>(m.cols[c]);
  }
  const double pe = agree / (total * total);
  // pe reaches 1 when both inputs put every counted pair in the same single class; they then agree
  // fully, and 1.0 stands in for 0 / 0.
  if (std::abs(1.0 - pe) < 1e-15) return 1.0;
  return (po - pe) / (1.0 - pe);
}

std::expected<double, MlError> matthews_corrcoef(VectorView t, VectorView p) {
  if (auto ok = check_targets(t.size, p.size); !ok) return std::unexpected(ok.error());
  const Classes classes = collect_classes(t, p);
  const Margins m = confusion_margins(t, p, classes);
  if (m.total == 0) return 0.0;
  const double s = static_cast<double>(m.total);
  const double c = static_cast<double>(m.trace);
  double tp_sum = 0.0;
  double pp_sum = 0.0;
  double tt_sum = 0.0;
  for (std::size_t i = 0; i < m.rows.size(); ++i) {
    const double ti = static_cast<double>(m.rows[i]);
    const double pi = static_cast<double>(m.cols[i]);
    tp_sum += ti * pi;
    pp_sum += pi * pi;
    tt_sum += ti * ti;
  }
  // With rows {2, 1}, cols {1, 2} and trace 2, cov is 2 * 3 - 4 = 2 and den is (9 - 5) * (9 - 5) =
  // 16, so the result is 2 / 4 = 0.5.
  const double cov = c * s - tp_sum;
  const double den = (s * s - pp_sum) * (s * s - tt_sum);
  // A factor is 0 when one input puts all counted pairs in one class, which leaves nothing to
  // correlate.
  if (den == 0.0) return 0.0;
  return cov / std::sqrt(den);
}

// The misses counted, not 1 - accuracy: (n - hits) / n is the exact share, so
// it equals hamming_loss wherever no NaN is involved.
std::expected<double, MlError> zero_one_loss(VectorView t, VectorView p) {
  if (auto ok = check_targets(t.size, p.size); !ok) return std::unexpected(ok.error());
  std::uint64_t misses = 0;
  // The negated form is what counts a NaN difference as a miss; rewriting it as >= 1e-10 would
  // change the result.
  for (std::size_t i = 0; i < t.size; ++i) misses += !(std::abs(t[i] - p[i]) < 1e-10);
  return static_cast<double>(misses) / static_cast<double>(t.size);
}

std::expected<double, MlError> hamming_loss(VectorView t, VectorView p) {
  if (auto ok = check_targets(t.size, p.size); !ok) return std::unexpected(ok.error());
  std::uint64_t misses = 0;
  for (std::size_t i = 0; i < t.size; ++i) misses += std::abs(t[i] - p[i]) >= 1e-10;
  return static_cast<double>(misses) / static_cast<double>(t.size);
}

std::expected<double, MlError> hinge_loss(VectorView t, VectorView d) {
  if (auto ok = check_targets(t.size, d.size); !ok) return std::unexpected(ok.error());
  double sum = 0.0;
  for (std::size_t i = 0; i < t.size; ++i) {
    // Maps label 0 to -1, so 0/1 and -1/1 labels score alike: t = 0 with d = -0.5 adds 1 - 0.5 =
    // 0.5.
    const double sign = std::abs(t[i]) < 1e-10 ? -1.0 : t[i];
    sum += std::max(0.0, 1.0 - sign * d[i]);
  }
  return sum / static_cast<double>(t.size);
}

// (p - t)^2 and (t - p)^2 are the same number.
std::expected<double, MlError> brier_score_loss(VectorView t, VectorView p) { return mean_squared_error(t, p); }

std::expected<ConfusionMatrix, MlError> confusion_matrix(VectorView t, VectorView p,
                                                         std::optional<std::span<const double>> labels) {
  if (auto ok = check_targets(t.size, p.size); !ok) return std::unexpected(ok.error());
  constexpr std::size_t kMaxLabels = std::size_t{1} << 14;
  Classes classes;
  if (labels) {
    classes.index = LabelTable(labels->size());
    for (const double label : *labels) {
      // The self-comparison drops NaN, which find could never return. The position passed is the
      // next free one and the label is appended only if inserted, so index and list stay in step:
      // {2, 1, 2} gives labels {2, 1}.
      if (label == label && classes.index.insert(label, classes.labels.size())) classes.labels.push_back(label);
    }
  } else {
    classes = collect_classes(t, p);
  }
  const std::size_t k = classes.labels.size();
  // Tested before k * k counts are allocated; at the limit they already take 2^28 * 8 bytes, or 2
  // GiB.
  if (k > kMaxLabels) {
    return std::unexpected(MlError::invalid_input("confusion matrix of " + std::to_string(k) +
                                                  " labels is too large (at most " + std::to_string(kMaxLabels) +
                                                  ")"));
  }
  ConfusionMatrix out{std::move(classes.labels), std::vector<std::uint64_t>(k * k, 0)};
  for (std::size_t i = 0; i < t.size; ++i) {
    const std::size_t a = classes.index.find(t[i]);
    if (a == LabelTable::kMissing) continue;
    const std::size_t b = classes.index.find(p[i]);
    if (b == LabelTable::kMissing) continue;
    ++out.counts[a * k + b];
  }
  return out;
}

}  // namespace rudivir::ml
