/*
 * Ranks samples by score and derives curves and areas from that order. The ranked helper turns
 * each score into an integer key, sorts by key and position, and hands back scores with their
 * original positions, through which the curve functions reach the true labels. They then sweep
 * from the highest score down with running tp and fp counts. The area scores build a curve first
 * and pass its errors on unchanged.
 */
#include "ml/metrics/ranking.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "ml/metrics/classification.h"

namespace rudivir::ml {

namespace {

struct Ranked {
  double score;
  std::size_t position;
};

// A key that orders scores highest first, NaN after every number: the bits
// of the score (-0.0 folded onto 0.0) made to order as unsigned integers, then
// inverted; every NaN is the largest key.
std::uint64_t descending_key(double score) noexcept {
  if (score != score) return std::numeric_limits<std::uint64_t>::max();
  const auto bits = std::bit_cast<std::uint64_t>(score == 0.0 ? 0.0 : score);
  // Negative numbers grow in bits as they fall in value, so all their bits are flipped; the others
  // get the top bit set and land above them. After the final inversion 1.0 has key
  // 0x400FFFFFFFFFFFFF and -1.0 has 0xBFF0000000000000, so 1.0 sorts first.
  const std::uint64_t ascending = (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
  return ~ascending;
}

struct Keyed {
  std::uint64_t key;
  std::uint64_t position;
};

// Below this a comparison sort beats the radix passes.
constexpr std::size_t kRadixMin = 4096;
constexpr unsigned kDigitBits = 11;
// Rounds up: 64 bits in digits of 11 take 6 passes, the last covering the 9 bits left over.
constexpr unsigned kPasses = (64 + kDigitBits - 1) / kDigitBits;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;

// Least-significant digit first; every pass is stable, so equal keys keep the
// ascending positions they start in. Digits all keys share are skipped (the
// sign and exponent bits of scores in one range, for instance).
void radix_sort(std::vector<Keyed>& items) {
  // All histograms are filled in one read of the items. Reordering does not change how often a
  // digit occurs, so they stay valid for the later passes.
  std::vector<std::array<std::size_t, kBuckets>> counts(kPasses);
  for (auto& c : counts) c.fill(0);
  for (const Keyed& item : items) {
    for (unsigned pass = 0; pass < kPasses; ++pass) ++counts[pass][(item.key >> (pass * kDigitBits)) & (kBuckets - 1)];
  }
  std::vector<Keyed> buffer(items.size());
  for (unsigned pass = 0; pass < kPasses; ++pass) {
    auto& count = counts[pass];
    if (std::find(count.begin(), count.end(), items.size()) != count.end()) continue;
    std::size_t offset = 0;
    // Turns counts into the start offset of each bucket: {2, 0, 3} becomes {0, 2, 2}.
    for (std::size_t& c : count) {
      const std::size_t here = c;
      c = offset;
      offset += here;
    }
    // Walking forward and advancing the offset after each write keeps equal digits in their
    // current order, the stability that later passes rely on.
    for (const Keyed& item : items) buffer[count[(item.key >> (pass * kDigitBits)) & (kBuckets - 1)]++] = item;
    items.swap(buffer);
  }
}

// Samples by score, highest first; ties keep ascending position, NaN after
// every number.
std::vector<Ranked> ranked(VectorView score) {
  const std::size_t n = score.size;
  std::vector<Keyed> items(n);
  for (std::size_t i = 0; i < n; ++i) items[i] = {descending_key(score[i]), i};
  if (n < kRadixMin) {
    // std::sort is not stable, so position breaks ties explicitly and both branches give the same
    // order.
    std::sort(items.begin(), items.end(), [](const Keyed& a, const Keyed& b) {
      return a.key < b.key || (a.key == b.key && a.position < b.position);
    });
  } else {
    radix_sort(items);
  }
  std::vector<Ranked> order(n);
  // The score is read back from the input because the key does not preserve -0.0 or NaN bits.
  for (std::size_t i = 0; i < n; ++i) order[i] = {score[items[i].position], items[i].position};
  return order;
}

}  // namespace

std::expected<void, MlError> check_score_lengths(std::size_t a, std::size_t b) {
  if (a == 0 && b == 0) return std::unexpected(MlError::invalid_input("input arrays are empty"));
  if (a != b) {
    return std::unexpected(MlError::dimension_mismatch("y_true has " + std::to_string(a) + " elements",
                                                       "y_score has " + std::to_string(b) + " elements"));
  }
  return {};
}

std::expected<RocCurve, MlError> roc_curve(VectorView t, VectorView s, double positive_label) {
  if (auto ok = check_score_lengths(t.size, s.size); !ok) return std::unexpected(ok.error());
  const std::size_t n = t.size;
  std::size_t positives = 0;
  for (std::size_t i = 0; i < n; ++i) positives += std::abs(t[i] - positive_label) < 1e-10;
  // Also keeps both divisors below, negatives and pos, from being 0.
  if (positives == 0 || positives == n) {
    return std::unexpected(MlError::invalid_input("ROC curve requires both positive and negative samples"));
  }
  const std::vector<Ranked> order = ranked(s);
  RocCurve curve;
  std::uint64_t tp = 0;
  std::uint64_t fp = 0;
  double previous = std::numeric_limits<double>::infinity();
  auto point = [&](double threshold) {
    curve.fpr.push_back(static_cast<double>(fp));
    curve.tpr.push_back(static_cast<double>(tp));
    curve.thresholds.push_back(threshold);
  };
  for (const Ranked& r : order) {
    const double v = r.score;
    // A new score closes the run before it, so the point is added before this sample is counted. A
    // finite top score is infinitely far from the starting value, which yields the (0, 0) point.
    // For t = {1, 0, 1} and s = {0.9, 0.5, 0.5} the rates end as (0, 0), (0, 0.5), (1, 1).
    if (std::abs(v - previous) > 1e-15) point(previous);
    if (std::abs(t[r.position] - positive_label) < 1e-10) {
      ++tp;
    } else {
      ++fp;
    }
    previous = v;
  }
  // The last run has no successor to close it.
  point(previous);
  const double negatives = static_cast<double>(n - positives);
  const double pos = static_cast<double>(positives);
  for (double& f : curve.fpr) f /= negatives;
  for (double& r : curve.tpr) r /= pos;
  return curve;
}

std::expected<double, MlError> roc_auc_score(VectorView t, VectorView s) {
  auto curve = roc_curve(t, s, 1.0);
  if (!curve) return std::unexpected(std::move(curve.error()));
  return auc(VectorView::of(curve->fpr), VectorView::of(curve->tpr));
}

std::expected<PrecisionRecallCurve, MlError> precision_recall_curve(VectorView t, VectorView s) {
  if (auto ok = check_score_lengths(t.size, s.size); !ok) return std::unexpected(ok.error());
  const std::size_t n = t.size;
  std::size_t positives = 0;
  for (std::size_t i = 0; i < n; ++i) positives += t[i] > 0.5;
  if (positives == 0) return std::unexpected(MlError::invalid_input("precision-recall curve requires positive samples"));
  const std::vector<Ranked> order = ranked(s);
  PrecisionRecallCurve curve;
  curve.precision.reserve(n + 1);
  curve.recall.reserve(n + 1);
  curve.thresholds.reserve(n);
  // This starting point has no threshold, so thresholds[i] belongs to precision[i + 1] and
  // recall[i + 1].
  curve.precision.push_back(1.0);
  curve.recall.push_back(0.0);
  std::uint64_t tp = 0;
  std::uint64_t fp = 0;
  const double pos = static_cast<double>(positives);
  for (const Ranked& r : order) {
    if (t[r.position] > 0.5) {
      ++tp;
    } else {
      ++fp;
    }
    curve.precision.push_back(static_cast<double>(tp) / static_cast<double>(tp + fp));
    curve.recall.push_back(static_cast<double>(tp) / pos);
    curve.thresholds.push_back(r.score);
  }
  return curve;
}

std::expected<double, MlError> average_precision_score(VectorView t, VectorView s) {
  auto curve = precision_recall_curve(t, s);
  if (!curve) return std::unexpected(std::move(curve.error()));
  double ap = 0.0;
  for (std::size_t i = 1; i < curve->recall.size(); ++i) {
    // A step sum, not trapezoids: recall rises only at a positive, so negatives add nothing
    // themselves but lower later precisions. Labels 1, 0, 1 in ranked order give 0.5 * 1 + 0.5 *
    // 2/3 = 5/6.
    ap += (curve->recall[i] - curve->recall[i - 1]) * curve->precision[i];
  }
  return ap;
}

std::expected<double, MlError> auc(VectorView x, VectorView y) {
  if (auto ok = check_score_lengths(x.size, y.size); !ok) return std::unexpected(ok.error());
  if (x.size < 2) return std::unexpected(MlError::invalid_input("at least 2 points are required for AUC"));
  double area = 0.0;
  // The points (0, 0), (0, 0.5), (1, 1) give 0 + 1 * 1.5 * 0.5 = 0.75; a vertical step adds no
  // area.
  for (std::size_t i = 1; i < x.size; ++i) area += (x[i] - x[i - 1]) * (y[i] + y[i - 1]) * 0.5;
  return area;
}

// With no predicted positives this is 0.0, from the zero-denominator rule in binary_scores.
double precision_at_half(VectorView t, VectorView p) noexcept { return binary_scores(t, p).precision; }
double recall_at_half(VectorView t, VectorView p) noexcept { return binary_scores(t, p).recall; }

}  // namespace rudivir::ml
