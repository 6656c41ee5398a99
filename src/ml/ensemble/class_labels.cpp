/*
 * Builds a sorted class table from the raw bits of the labels and answers lookups in it by binary
 * search. Both versions of the builder end in of_patterns, which fills three lists: the patterns,
 * the values in the same order, and the truncated keys that point back to a class index. The
 * lookups rely on that sorting.
 */
#include "ml/ensemble/class_labels.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "ml/core/saturating_cast.h"

namespace rudivir::ml {

ClassLabels ClassLabels::of(VectorView y) {
  std::vector<std::uint64_t> patterns;
  patterns.reserve(y.size);
  for (std::size_t i = 0; i < y.size; ++i) patterns.push_back(std::bit_cast<std::uint64_t>(y[i]));
  return of_patterns(std::move(patterns));
}

ClassLabels ClassLabels::of(VectorView y, std::vector<std::size_t>& codes) {
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
  codes.resize(y.size);
  // codes holds the raw label bits for now. The table and the indices both come from this copy, so
  // the lookup below finds every label.
  for (std::size_t i = 0; i < y.size; ++i) codes[i] = std::bit_cast<std::size_t>(y[i]);
  ClassLabels out = of_patterns(std::vector<std::uint64_t>(codes.begin(), codes.end()));
  for (std::size_t& code : codes) code = out.exact_index(std::bit_cast<double>(code));
  return out;
}

ClassLabels ClassLabels::of_patterns(std::vector<std::uint64_t> patterns) {
  ClassLabels out;
  out.patterns_ = std::move(patterns);
  // Sorting integers gives a strict order even when a label is NaN, which comparing doubles would
  // not.
  std::sort(out.patterns_.begin(), out.patterns_.end());
  out.patterns_.erase(std::unique(out.patterns_.begin(), out.patterns_.end()), out.patterns_.end());
  out.values_.reserve(out.patterns_.size());
  for (const std::uint64_t p : out.patterns_) out.values_.push_back(std::bit_cast<double>(p));
  out.truncated_.reserve(out.values_.size());
  for (std::size_t k = 0; k < out.values_.size(); ++k) {
    out.truncated_.emplace_back(saturating_cast<std::int64_t>(out.values_[k]), k);
  }
  // Pairs sort by key, then by class index, so unique keeps the lowest class of each key. Labels
  // 0.5, 1.0, 1.5 give (0,0), (1,1), (1,2); the last is dropped and a tree predicting 1 votes for
  // 1.0.
  std::sort(out.truncated_.begin(), out.truncated_.end());
  out.truncated_.erase(std::unique(out.truncated_.begin(), out.truncated_.end(),
                                   [](const auto& a, const auto& b) { return a.first == b.first; }),
                       out.truncated_.end());
  return out;
}

std::size_t ClassLabels::exact_index(double label) const {
  const std::uint64_t pattern = std::bit_cast<std::uint64_t>(label);
  const auto it = std::lower_bound(patterns_.begin(), patterns_.end(), pattern);
  if (it == patterns_.end() || *it != pattern) return kNoClass;
  return static_cast<std::size_t>(it - patterns_.begin());
}

std::size_t ClassLabels::tree_vote(double prediction) const {
  const std::int64_t key = saturating_cast<std::int64_t>(prediction);
  const auto it = std::lower_bound(truncated_.begin(), truncated_.end(), key,
                                   [](const auto& entry, std::int64_t k) { return entry.first < k; });
  if (it == truncated_.end() || it->first != key) return kNoClass;
  return it->second;
}

std::size_t last_argmax(std::span<const double> shares) {
  std::size_t best = 0;
  for (std::size_t k = 1; k < shares.size(); ++k) {
    // The negated less-than also moves on when either side is NaN, which a plain >= would not.
    if (!(shares[k] < shares[best])) best = k;
  }
  return best;
}

double accuracy(std::span<const double> predictions, VectorView y) {
  const std::size_t n = std::min(predictions.size(), y.size);
  std::size_t correct = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::fabs(predictions[i] - y[i]) < 1e-10) ++correct;
  }
  // Targets without a prediction count as misses; with no targets at all the result is 0/0, a NaN.
  return static_cast<double>(correct) / static_cast<double>(y.size);
}

}  // namespace rudivir::ml
