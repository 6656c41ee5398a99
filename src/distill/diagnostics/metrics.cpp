#include "distill/diagnostics/metrics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace rudivir::distill::diagnostics {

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
  return {};
}

namespace {

bool contains(Ids relevant, const std::string& id) noexcept {
  return std::find(relevant.begin(), relevant.end(), id) != relevant.end();
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Negative values order backwards by magnitude: flip all but the sign bit. The
// mapping is its own inverse.
std::int64_t flip_negative(std::int64_t bits) noexcept {
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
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
  std::size_t n = std::min(k, retrieved_length);
  double dcg = 0.0;
  for (std::size_t i = 0; i < n; ++i) dcg += relevance_scores[i] / std::log2(static_cast<double>(i + 2));
  // Equal keys are equal bit patterns, so an unstable partial sort gives the same
  // ideal gains as a stable full sort.
  std::vector<std::int64_t> keys(relevance_scores.size());
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = total_order_key(relevance_scores[i]);
  std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(n), keys.end(), std::greater<>());
  double idcg = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    idcg += std::bit_cast<double>(flip_negative(keys[i])) / std::log2(static_cast<double>(i + 2));
  }
  if (idcg == 0.0) return 0.0;
  return dcg / idcg;
}

double context_utilization(std::uint64_t tokens_used, std::uint64_t tokens_retrieved) noexcept {
  if (tokens_retrieved == 0) return kNaN;
  return static_cast<double>(tokens_used) / static_cast<double>(tokens_retrieved);
}

}  // namespace rudivir::distill::diagnostics
