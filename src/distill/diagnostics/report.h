// One report of a retriever over a batch of queries: the means of recall,
// precision, reciprocal rank, nDCG and context utilization at a fixed k, each
// taken over the queries for which the metric is defined (NaN when there is none).
//
// JSON form (compact, keys in field order): floats in the engine's shortest form,
// NaN as the string "NaN", an infinity as null (which does not read back). The
// reader takes keys in any order (unknown ones skipped) or the array of the seven
// values, and a mean as a number or exactly "NaN".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/record.h"
#include "distill/diagnostics/metrics.h"

namespace rudivir::distill::diagnostics {

struct QueryEval {
  std::string query_id;  // a label only, never in a computation
  std::vector<std::string> retrieved;
  std::vector<std::string> relevant;
  std::optional<std::vector<double>> relevance_scores;  // aligned with retrieved; for nDCG
  std::optional<std::uint64_t> context_tokens_used;
  std::optional<std::uint64_t> context_tokens_retrieved;
};

struct RAGReport {
  double recall_at_k_mean = 0.0;
  double precision_at_k_mean = 0.0;
  double mrr = 0.0;
  double ndcg_at_k_mean = 0.0;
  double utilization_mean = 0.0;
  std::uint64_t k = 0;
  std::uint64_t query_count = 0;
};

class RAGDiagnostics {
 public:
  // k = 0 is refused with "k must be >= 1".
  static std::expected<RAGDiagnostics, std::string> create(std::size_t k);

  std::size_t k() const noexcept { return k_; }
  // Fails only on a query whose relevance scores do not align with its retrieved list.
  std::expected<RAGReport, RagError> compute(std::span<const QueryEval> batch) const;

 private:
  explicit RAGDiagnostics(std::size_t k) : k_(k) {}
  std::size_t k_;
};

// A 64-bit float that may be NaN, as the report writes and reads it.
struct NanFloatCodec {
  static core::JsonResult read(core::JsonReader& r, double& out);
  static void write(core::JsonWriter& w, double v);
};

std::string report_to_json(const RAGReport& report);
std::expected<RAGReport, core::JsonError> report_from_json(std::string_view text);

}  // namespace rudivir::distill::diagnostics

template <>
struct rudivir::core::RecordTraits<rudivir::distill::diagnostics::RAGReport> {
  using R = rudivir::distill::diagnostics::RAGReport;
  using F = rudivir::distill::diagnostics::NanFloatCodec;
  static constexpr std::string_view name = "RAGReport";
  static constexpr auto fields = std::make_tuple(
      field_with<F>("recall_at_k_mean", &R::recall_at_k_mean),
      field_with<F>("precision_at_k_mean", &R::precision_at_k_mean), field_with<F>("mrr", &R::mrr),
      field_with<F>("ndcg_at_k_mean", &R::ndcg_at_k_mean), field_with<F>("utilization_mean", &R::utilization_mean),
      field("k", &R::k), field("query_count", &R::query_count));
};
