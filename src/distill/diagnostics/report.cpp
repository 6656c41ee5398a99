/*
 * Averages the metrics of a batch of queries into one report and converts reports to and from
 * JSON. The batch is cut into blocks, each block gathers sums and counts in its own slot, and the
 * slots are merged in order before the sums are divided. A metric that is undefined for a query
 * adds to neither its sum nor its count, so one such query does not turn the mean into NaN.
 */
#include "distill/diagnostics/report.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace rudivir::distill::diagnostics {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double mean(double sum, std::size_t count) noexcept {
  return count == 0 ? kNaN : sum / static_cast<double>(count);
}

// Part of the numeric result, not just a tuning knob: floating-point addition depends on grouping,
// so another size can change the last bits of the means.
constexpr std::size_t kBlockQueries = 4096;

// The sums of a run of queries, in their order.
struct BlockSums {
  // Precision and reciprocal rank need no count of their own, as they are defined for every query
  // and divide by the batch size.
  double recall = 0.0, precision = 0.0, rr = 0.0, ndcg = 0.0, utilization = 0.0;
  std::size_t recall_count = 0, ndcg_count = 0, utilization_count = 0;
  // Once set, the sums are partial and must not be merged.
  std::optional<RagError> error;

  // Adds one query and returns false if its nDCG failed. Needs k > 0, because precision divides by
  // it.
  bool add(const QueryEval& q, std::size_t k) {
    const auto hits = static_cast<double>(hits_at_k(q.retrieved, q.relevant, k));
    if (!q.relevant.empty()) {
      recall += hits / static_cast<double>(q.relevant.size());
      ++recall_count;
    }
    precision += hits / static_cast<double>(k);
    // Missing scores skip the query, but an empty score list beside an empty retrieved list counts
    // as an nDCG of 0.
    if (q.relevance_scores) {
      auto v = ndcg_at_k(q.retrieved.size(), *q.relevance_scores, k);
      if (!v) {
        error = std::move(v.error());
        return false;
      }
      ndcg += *v;
      ++ndcg_count;
    }
    // Zero retrieved tokens would give NaN, and a single NaN would spoil the whole sum.
    if (q.context_tokens_used && q.context_tokens_retrieved && *q.context_tokens_retrieved != 0) {
      utilization += context_utilization(*q.context_tokens_used, *q.context_tokens_retrieved);
      ++utilization_count;
    }
    rr += reciprocal_rank(q.retrieved, q.relevant);
    return true;
  }
  void merge(const BlockSums& b) {
    recall += b.recall, precision += b.precision, rr += b.rr, ndcg += b.ndcg, utilization += b.utilization;
    recall_count += b.recall_count, ndcg_count += b.ndcg_count, utilization_count += b.utilization_count;
  }
};
}  // namespace

std::expected<RAGDiagnostics, std::string> RAGDiagnostics::create(std::size_t k) {
  if (k == 0) return std::unexpected(std::string("k must be >= 1"));
  return RAGDiagnostics(k);
}

std::expected<RAGReport, RagError> RAGDiagnostics::compute(std::span<const QueryEval> batch) const {
  RAGReport report;
  report.k = k_;
  report.query_count = batch.size();
  // An empty batch is a success with NaN means and a query_count of 0.
  if (batch.empty()) {
    report.recall_at_k_mean = report.precision_at_k_mean = report.mrr = report.ndcg_at_k_mean =
        report.utilization_mean = kNaN;
    return report;
  }
  if (k_ == 0) return std::unexpected(RagError::zero_k("recall_at_k"));
  // Fixed blocks of queries, summed on the pool, then their sums added in block order: the
  // same bits on any number of threads. A failing block stops where it failed; the first
  // failing block's error is the batch's.
  const std::size_t blocks = (batch.size() + kBlockQueries - 1) / kBlockQueries;
  // One slot per block, allocated up front, so threads write to different elements and need no
  // lock. The block count rounds up: 4097 queries give 2 blocks, the second holding one query.
  std::vector<BlockSums> sums(blocks);
  const auto sum_block = [&](std::size_t b) {
    const std::size_t end = std::min(batch.size(), (b + 1) * kBlockQueries);
    for (std::size_t i = b * kBlockQueries; i < end; ++i)
      if (!sums[b].add(batch[i], k_)) return;
  };
  if (blocks == 1) {
    sum_block(0);
  } else {
    // A grain of 1 with the simple partitioner splits down to single blocks. Which thread runs a
    // block does not matter, since its sums go to its own slot.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t b = r.begin(); b != r.end(); ++b) sum_block(b);
                      },
                      tbb::simple_partitioner());
  }
  BlockSums total;
  // Walking in block order makes the reported error that of the earliest failing query, whichever
  // block finished first.
  for (BlockSums& block : sums) {
    if (block.error) return std::unexpected(std::move(*block.error));
    total.merge(block);
  }
  const double recall = total.recall, precision = total.precision, rr = total.rr, ndcg = total.ndcg,
               utilization = total.utilization;
  const std::size_t recall_count = total.recall_count, ndcg_count = total.ndcg_count,
                    utilization_count = total.utilization_count;
  report.recall_at_k_mean = mean(recall, recall_count);
  report.precision_at_k_mean = mean(precision, batch.size());
  report.mrr = mean(rr, batch.size());
  report.ndcg_at_k_mean = mean(ndcg, ndcg_count);
  report.utilization_mean = mean(utilization, utilization_count);
  return report;
}

// The first character picks the form. A null is neither a string nor a number, so it ends in the
// type error.
core::JsonResult NanFloatCodec::read(core::JsonReader& r, double& out) {
  int c = r.peek();
  if (c == '"') {
    std::string scratch;
    auto text = r.parse_string(scratch);
    if (!text) return std::unexpected(std::move(text.error()));
    if (*text != "NaN") return std::unexpected(r.data_error("expected f64 or \"NaN\", got " + std::string(*text)));
    out = kNaN;
    return {};
  }
  if (c == '-' || (c >= '0' && c <= '9')) return core::JsonCodec<double>::read(r, out);
  if (c < 0) return std::unexpected(r.peek_error(core::JsonSyntax::EofWhileParsingValue));
  return std::unexpected(r.invalid_type("an f64 or the string \"NaN\""));
}

void NanFloatCodec::write(core::JsonWriter& w, double v) {
  // True for a NaN of either sign; sign and payload are dropped, and reading gives back the quiet
  // NaN.
  if (std::isnan(v)) {
    w.string("NaN");
  } else {
    w.f64(v);  // an infinity writes null
  }
}

std::string report_to_json(const RAGReport& report) { return core::record_to_json(report); }

std::expected<RAGReport, core::JsonError> report_from_json(std::string_view text) {
  return core::record_from_json<RAGReport>(text);
}

}  // namespace rudivir::distill::diagnostics
