// The composed eval spine: over a batch of samples, the top-k ranking means and five
// metric judges (one model, client and judgment cache, kept apart by their version and
// prompt pins), composed into one report with a tri-state aggregate per metric.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "distill/diagnostics/report.h"
#include "distill/error.h"
#include "distill/eval/judge.h"
#include "distill/eval/ranking_eval.h"
#include "distill/retrieve_result.h"

namespace rudivir::distill::eval {

struct EvalSample {
  std::string id;
  std::string query;
  std::string answer;
  std::string context;
  std::vector<RankedChunk> ranked;    // best first
  std::vector<std::string> relevant;  // ground-truth chunk ids, never inferred
};

struct MetricAggregate {
  EvalMetric metric = EvalMetric::Faithfulness;
  std::uint64_t pass = 0;
  std::uint64_t fail = 0;
  std::uint64_t pending = 0;
  // pass / (pass + fail); absent when nothing passed or failed (pending counts in no rate).
  std::optional<double> pass_rate;
};

struct EvalReport {
  diagnostics::RAGReport ranking;
  std::vector<MetricAggregate> metrics;  // in EvalMetric order
  std::uint64_t sample_count = 0;
};

JudgeSample to_judge_sample(const EvalSample& sample);

class EvalRunner {
 public:
  // k = 0 fails with RankingEvalFailed; then the five judges are built in metric order
  // and the first failure is returned.
  static std::expected<EvalRunner, DistillError> create(std::size_t k, std::shared_ptr<const morvel::LlmClient> client,
                                                        std::string model, std::shared_ptr<JudgmentCache> cache);

  std::size_t k() const noexcept { return ranking_.k(); }
  const RankingEval& ranking() const noexcept { return ranking_; }
  const std::array<LlmJudge, 5>& judges() const noexcept { return judges_; }
  const std::shared_ptr<JudgmentCache>& cache() const noexcept { return judges_[0].cache(); }

  // Ranking first (a failure makes no model call), then every judge over every sample,
  // one call at a time; the first failure ends the run with no report.
  boost::asio::awaitable<std::expected<EvalReport, DistillError>> run(std::vector<EvalSample> batch) const;

 private:
  EvalRunner(RankingEval ranking, std::array<LlmJudge, 5> judges)
      : ranking_(std::move(ranking)), judges_(std::move(judges)) {}
  RankingEval ranking_;
  std::array<LlmJudge, 5> judges_;
};

// The ranking input of a batch: retrieved = the chunk ids in rank order.
std::vector<diagnostics::QueryEval> ranking_queries(const std::vector<EvalSample>& batch);

}  // namespace rudivir::distill::eval
