/*
 * Scores ranked id lists against relevance data. Precision and recall both divide one hit count by
 * different denominators, while reciprocal rank scans for the first hit on its own. nDCG never
 * looks at ids: it discounts scores given in retrieved order and divides by the same sum over the
 * scores sorted downwards as integer keys. Arguments are checked before any arithmetic, with k
 * first where there is one.
 */
#include "distill/diagnostics/metrics.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace rudivir::distill::diagnostics {

// What first_ and second_ count depends on the kind: retrieved lists then relevant lists for a
// batch, but scores then retrieved ids for nDCG. ZeroK leaves both at 0 and uses metric_ instead.
std::string RagError::fmt() const {
  switch (kind_) {
    case Kind::BatchLengthMismatch:
      return fmt::format(
          "batch length mismatch: retrieved={}, relevant={} (MRR requires one relevant list per retrieved list)",
          first_, second_);
    case Kind::RelevanceLengthMismatch:
      return fmt::format("relevance_scores length ({}) must equal retrieved length ({}) for NDCG", first_, second_);
    case Kind::ZeroK:
      return fmt::format("k must be >= 1 for {} (got k=0)", metric_);
  }
  // Reached only if kind_ holds no enumerator; without a default label, compilers can warn when a
  // new kind is not handled.
  return {};
}

namespace {

// A linear scan that stops at the first match, so a repeated relevant id cannot add a second hit
// for one position.
bool contains(Ids relevant, const std::string& id) noexcept {
  return std::find(relevant.begin(), relevant.end(), id) != relevant.end();
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Negative values order backwards by magnitude: flip all but the sign bit. The
// mapping is its own inverse.
std::int64_t flip_negative(std::int64_t bits) noexcept {
  // The arithmetic shift gives all ones for a negative value and zero otherwise; the unsigned
  // shift then clears the top bit of that mask. So -0.0, whose only set bit is the sign, becomes
  // -1, just below the key 0 of +0.0.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// log2(position + 1) of the 0-based index i, from a table for the usual cut-offs.
double discount(std::size_t i) noexcept {
  // Filled once, on the first call; initialization of a local static is thread-safe, which matters
  // because batches are scored on several threads. Entry 0 is log2(2) = 1, so the first position
  // is not discounted.
  static const auto table = [] {
    std::array<double, 64> t{};
    for (std::size_t j = 0; j < t.size(); ++j) t[j] = std::log2(static_cast<double>(j + 2));
    return t;
  }();
  return i < table.size() ? table[i] : std::log2(static_cast<double>(i + 2));
}

}  // namespace

std::size_t hits_at_k(Ids retrieved, Ids relevant, std::size_t k) noexcept {
  std::size_t n = std::min(k, retrieved.size());
  std::size_t hits = 0;
  for (std::size_t i = 0; i < n; ++i) hits += contains(relevant, retrieved[i]) ? 1 : 0;
  return hits;
}

std::expected<double, RagError> precision_at_k(Ids retrieved, Ids relevant, std::size_t k) {
  if (k == 0) return std::unexpected(RagError::zero_k("precision_at_k"));
  return static_cast<double>(hits_at_k(retrieved, relevant, k)) / static_cast<double>(k);
}

std::expected<double, RagError> recall_at_k(Ids retrieved, Ids relevant, std::size_t k) {
  if (k == 0) return std::unexpected(RagError::zero_k("recall_at_k"));
  // Tested after k, so k = 0 with an empty relevant list is an error and not NaN.
  if (relevant.empty()) return kNaN;
  return static_cast<double>(hits_at_k(retrieved, relevant, k)) / static_cast<double>(relevant.size());
}

double reciprocal_rank(Ids retrieved, Ids relevant) noexcept {
  for (std::size_t i = 0; i < retrieved.size(); ++i)
    if (contains(relevant, retrieved[i])) return 1.0 / static_cast<double>(i + 1);
  return 0.0;
}

std::expected<double, RagError> mean_reciprocal_rank(std::span<const std::vector<std::string>> retrieved,
                                                     std::span<const std::vector<std::string>> relevant) {
  // Comes before the empty check: no retrieved lists against one relevant list is an error. It
  // also keeps relevant[i] in range below.
  if (retrieved.size() != relevant.size())
    return std::unexpected(RagError::batch_length_mismatch(retrieved.size(), relevant.size()));
  if (retrieved.empty()) return kNaN;
  double sum = 0.0;
  for (std::size_t i = 0; i < retrieved.size(); ++i) sum += reciprocal_rank(retrieved[i], relevant[i]);
  return sum / static_cast<double>(retrieved.size());
}

std::int64_t total_order_key(double v) noexcept {
  return flip_negative(std::bit_cast<std::int64_t>(v));
}

std::expected<double, RagError> ndcg_at_k(std::size_t retrieved_length, std::span<const double> relevance_scores,
                                          std::size_t k) {
  if (k == 0) return std::unexpected(RagError::zero_k("ndcg_at_k"));
  if (relevance_scores.size() != retrieved_length)
    return std::unexpected(RagError::relevance_length_mismatch(relevance_scores.size(), retrieved_length));
  if (retrieved_length == 0) return 0.0;
  const std::size_t n = std::min(k, retrieved_length);
  double dcg = 0.0;
  for (std::size_t i = 0; i < n; ++i) dcg += relevance_scores[i] / discount(i);
  // Equal keys are equal bit patterns, so an unstable partial sort gives the same
  // ideal gains as a stable full sort. Short lists sort on the stack.
  std::array<std::int64_t, 32> small;
  std::vector<std::int64_t> large;
  // Points at whichever buffer is in use. It is taken again after the resize, and large must not
  // grow after that.
  std::int64_t* keys = small.data();
  if (relevance_scores.size() > small.size()) {
    large.resize(relevance_scores.size());
    keys = large.data();
  }
  for (std::size_t i = 0; i < relevance_scores.size(); ++i) keys[i] = total_order_key(relevance_scores[i]);
  const std::size_t count = relevance_scores.size();
  if (count <= small.size()) {
    // Insertion sort: fewer steps than a heap for the short lists retrievers return.
    for (std::size_t i = 1; i < count; ++i) {
      const std::int64_t key = keys[i];
      std::size_t j = i;
      for (; j > 0 && keys[j - 1] < key; --j) keys[j] = keys[j - 1];
      keys[j] = key;
    }
  } else {
    // Only the first n keys end up in order, and the ideal sum reads no further.
    std::partial_sort(keys, keys + n, keys + count, std::greater<>());
  }
  double idcg = 0.0;
  // Applying the flip again restores the score's bits. For scores {1, 3} and k = 1 the keys start
  // with 3, so the result is 1 / 3.
  for (std::size_t i = 0; i < n; ++i) idcg += std::bit_cast<double>(flip_negative(keys[i])) / discount(i);
  // Avoids 0 / 0 and also matches -0.0. A NaN sum is not equal to zero and passes through to the
  // result.
  if (idcg == 0.0) return 0.0;
  return dcg / idcg;
}

double context_utilization(std::uint64_t tokens_used, std::uint64_t tokens_retrieved) noexcept {
  if (tokens_retrieved == 0) return kNaN;
  return static_cast<double>(tokens_used) / static_cast<double>(tokens_retrieved);
}

}  // namespace rudivir::distill::diagnostics
