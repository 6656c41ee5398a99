/*
 * Binds the diagnostics metrics to a k checked once at creation, then runs them over batches and
 * reports each failure as RankingEvalFailed.
 */
#include "distill/eval/ranking_eval.h"

#include <string>
#include <utility>

namespace rudivir::distill::eval {

std::expected<RankingEval, DistillError> RankingEval::create(std::size_t k) {
  auto diagnostics = diagnostics::RAGDiagnostics::create(k);
  if (!diagnostics) {
    // The diagnostics error is replaced by a fixed text here, while evaluate passes the metric's
    // own text on.
    return std::unexpected(DistillError(DistillError::Kind::RankingEvalFailed,
                                        "ranking-metrics eval k must be >= 1 (recall@0/precision@0/ndcg@0 are undefined)"));
  }
  return RankingEval(*diagnostics);
}

std::expected<diagnostics::RAGReport, DistillError> RankingEval::evaluate(
    std::span<const diagnostics::QueryEval> batch) const {
  auto report = diagnostics_.compute(batch);
  if (!report) return std::unexpected(DistillError(DistillError::Kind::RankingEvalFailed, report.error().fmt()));
  return std::move(*report);
}

}  // namespace rudivir::distill::eval
