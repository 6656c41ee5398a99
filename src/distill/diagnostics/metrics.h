// Deterministic top-k ranking metrics over lists of document ids: precision and
// recall at k, reciprocal rank and its mean, nDCG at k, context utilization.
//
// Ids compare by exact bytes. Degenerate but well-formed input gives NaN ("cannot
// say") rather than a made-up number; only the three RagError kinds fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rudivir::distill::diagnostics {

class RagError {
 public:
  enum class Kind : std::uint8_t { BatchLengthMismatch, RelevanceLengthMismatch, ZeroK };

  // Retrieved list count, relevant list count.
  static RagError batch_length_mismatch(std::size_t retrieved, std::size_t relevant) {
    return {Kind::BatchLengthMismatch, retrieved, relevant, {}};
  }
  // Relevance-score count, retrieved length.
  static RagError relevance_length_mismatch(std::size_t scores, std::size_t retrieved) {
    return {Kind::RelevanceLengthMismatch, scores, retrieved, {}};
  }
  // `metric` is "precision_at_k", "recall_at_k" or "ndcg_at_k".
  static RagError zero_k(std::string_view metric) { return {Kind::ZeroK, 0, 0, std::string(metric)}; }

  Kind kind() const noexcept { return kind_; }
  std::size_t first() const noexcept { return first_; }
  std::size_t second() const noexcept { return second_; }
  const std::string& metric() const noexcept { return metric_; }

  std::string fmt() const;
  std::string message() const { return fmt(); }

  friend bool operator==(const RagError&, const RagError&) = default;

 private:
  RagError(Kind kind, std::size_t first, std::size_t second, std::string metric)
      : kind_(kind), first_(first), second_(second), metric_(std::move(metric)) {}

  Kind kind_;
  std::size_t first_;
  std::size_t second_;
  std::string metric_;
};

using Ids = std::span<const std::string>;

// Positions among the first min(k, |retrieved|) whose id occurs in relevant; each
// position counts once, a repeated retrieved id at every position.
std::size_t hits_at_k(Ids retrieved, Ids relevant, std::size_t k) noexcept;

// hits / k (k even when fewer were retrieved).
std::expected<double, RagError> precision_at_k(Ids retrieved, Ids relevant, std::size_t k);
// hits / |relevant|; NaN for an empty relevant list.
std::expected<double, RagError> recall_at_k(Ids retrieved, Ids relevant, std::size_t k);
// 1 / the first position (over the whole list) whose id is relevant; 0 for none.
double reciprocal_rank(Ids retrieved, Ids relevant) noexcept;
// The mean of reciprocal_rank over pairs; NaN for an empty batch.
std::expected<double, RagError> mean_reciprocal_rank(std::span<const std::vector<std::string>> retrieved,
                                                     std::span<const std::vector<std::string>> relevant);
// Linear gains, log2 discounts; the ideal order is the scores' own, descending by
// the IEEE-754 total order. 0 when the ideal gain is 0.
std::expected<double, RagError> ndcg_at_k(std::size_t retrieved_length, std::span<const double> relevance_scores,
                                          std::size_t k);
// used / retrieved; NaN when nothing was retrieved; above 1 as it is.
double context_utilization(std::uint64_t tokens_used, std::uint64_t tokens_retrieved) noexcept;

// The IEEE-754 total order as a signed integer key: -NaN < -inf < ... < -0 < +0 <
// ... < +inf < +NaN.
std::int64_t total_order_key(double v) noexcept;

}  // namespace rudivir::distill::diagnostics
