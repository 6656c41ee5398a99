// The distillation side's deterministic ranking evaluator: the report of a batch at a
// k pinned (and checked) once, a metric failure folded into DistillError.
#pragma once

#include <cstddef>
#include <expected>
#include <span>

#include "distill/diagnostics/report.h"
#include "distill/error.h"

namespace rudivir::distill::eval {

class RankingEval {
 public:
  // k = 0 fails with RankingEvalFailed: "ranking-metrics eval k must be >= 1
  // (recall@0/precision@0/ndcg@0 are undefined)".
  static std::expected<RankingEval, DistillError> create(std::size_t k);

  std::size_t k() const noexcept { return diagnostics_.k(); }
  std::expected<diagnostics::RAGReport, DistillError> evaluate(std::span<const diagnostics::QueryEval> batch) const;

 private:
  explicit RankingEval(diagnostics::RAGDiagnostics diagnostics) : diagnostics_(diagnostics) {}
  diagnostics::RAGDiagnostics diagnostics_;
};

}  // namespace rudivir::distill::eval
