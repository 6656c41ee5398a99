#include "ml/neighbors/class_labels.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "ml/core/saturating_cast.h"
#include "ml/neighbors/internal/distance_order.h"

namespace rudivir::ml {

namespace {

using neighbors_internal::distance_less;

// Class labels are mostly small integers: their distinct values are marked in a
// table over a window of integers around the first target, one step per sample.
constexpr std::int64_t kWindow = 4096;

// The distinct values when every target is an integer in the window around the
// first one; nullopt otherwise.
std::optional<std::vector<double>> distinct_window_integers(VectorView y) {
  if (y.size == 0) return std::vector<double>{};
  const double first = y[0];
  constexpr double kLimit = 1e15;  // far inside int64_t, so the window's bounds stay exact
  if (!(first > -kLimit && first < kLimit)) return std::nullopt;
  const std::int64_t base = static_cast<std::int64_t>(first) - kWindow / 2;
  const double lo = static_cast<double>(base), hi = static_cast<double>(base + kWindow);
  std::vector<unsigned char> seen(kWindow, 0);
  double zero = 0.0;  // the first zero met keeps its sign, as the other paths do
  bool zero_seen = false;
  for (std::size_t i = 0; i < y.size; ++i) {
    const double v = y[i];
    if (!(v >= lo && v < hi)) return std::nullopt;
    const std::int64_t k = static_cast<std::int64_t>(v);
    if (static_cast<double>(k) != v) return std::nullopt;
    if (v == 0.0 && !zero_seen) {
      zero = v;
      zero_seen = true;
    }
    seen[static_cast<std::size_t>(k - base)] = 1;
  }
  std::vector<double> out;
  for (std::int64_t k = 0; k < kWindow; ++k) {
    if (seen[static_cast<std::size_t>(k)] == 0) continue;
    const std::int64_t value = base + k;
    out.push_back(value == 0 ? zero : static_cast<double>(value));
  }
  return out;
}

}  // namespace

std::vector<double> distinct_sorted(VectorView y) {
  if (auto integers = distinct_window_integers(y)) return std::move(*integers);
  // Few distinct values are collected in one pass; many fall back to a sort. Both
  // give the values in the same total order, NaN last and each NaN its own value.
  constexpr std::size_t kFew = 64;
  std::vector<double> few;
  bool many = false;
  for (std::size_t i = 0; i < y.size && !many; ++i) {
    const double v = y[i];
    // A value seen before is the common case: compared with every kept value
    // without branches, as a search would mispredict on shuffled labels.
    bool seen = false;
    for (const double f : few) seen |= f == v;
    if (seen) continue;
    if (few.size() == kFew) {
      many = true;
    } else {
      few.insert(std::lower_bound(few.begin(), few.end(), v, distance_less), v);
    }
  }
  if (!many) return few;
  std::vector<double> values(y.size);
  for (std::size_t i = 0; i < y.size; ++i) values[i] = y[i];
  std::sort(values.begin(), values.end(), distance_less);
  values.erase(std::unique(values.begin(), values.end(), [](double a, double b) { return a == b; }), values.end());
  return values;
}

VoteLabels vote_labels(VectorView y, const std::vector<double>& classes) {
  VoteLabels out;
  out.labels.reserve(classes.size());
  for (double c : classes) out.labels.push_back(saturating_cast<std::int64_t>(c));
  std::sort(out.labels.begin(), out.labels.end());
  out.labels.erase(std::unique(out.labels.begin(), out.labels.end()), out.labels.end());
  out.code.resize(y.size);
  const std::vector<std::int64_t>& labels = out.labels;
  if (labels.empty()) return out;
  // Every sample's label is one of `labels`. Over a narrow span the codes are read
  // from a table; otherwise searched.
  const std::int64_t low = labels.front();
  const std::uint64_t span = static_cast<std::uint64_t>(labels.back()) - static_cast<std::uint64_t>(low);
  if (span < static_cast<std::uint64_t>(kWindow)) {
    std::vector<std::uint32_t> table(static_cast<std::size_t>(span) + 1, 0);
    for (std::size_t c = 0; c < labels.size(); ++c)
      table[static_cast<std::size_t>(labels[c] - low)] = static_cast<std::uint32_t>(c);
    for (std::size_t i = 0; i < y.size; ++i)
      out.code[i] = table[static_cast<std::size_t>(saturating_cast<std::int64_t>(y[i]) - low)];
    return out;
  }
  for (std::size_t i = 0; i < y.size; ++i)
    out.code[i] = static_cast<std::uint32_t>(
        std::lower_bound(labels.begin(), labels.end(), saturating_cast<std::int64_t>(y[i])) - labels.begin());
  return out;
}

}  // namespace rudivir::ml
