/*
 * Turns a batch of samples into one report, ranking first and then model judgments. create builds
 * the ranking evaluator and one judge per metric; run reduces the batch to ranking queries, then
 * feeds each sample to each judge and tallies the verdicts. Judges and metrics are matched by
 * array position alone, so both must keep the kEvalMetrics order.
 */
#include "distill/eval/runner.h"

#include <utility>

namespace rudivir::distill::eval {

JudgeSample to_judge_sample(const EvalSample& sample) { return {sample.query, sample.answer, sample.context}; }

std::vector<diagnostics::QueryEval> ranking_queries(const std::vector<EvalSample>& batch) {
  std::vector<diagnostics::QueryEval> queries;
  queries.reserve(batch.size());
  for (const EvalSample& s : batch) {
    diagnostics::QueryEval q;
    q.query_id = s.id;
    q.retrieved.reserve(s.ranked.size());
    for (const RankedChunk& c : s.ranked) q.retrieved.push_back(c.chunk_id);
    q.relevant = s.relevant;
    queries.push_back(std::move(q));
  }
  return queries;
}

std::expected<EvalRunner, DistillError> EvalRunner::create(std::size_t k,
                                                           std::shared_ptr<const morvel::LlmClient> client,
                                                           std::string model, std::shared_ptr<JudgmentCache> cache) {
  auto ranking = RankingEval::create(k);
  if (!ranking) return std::unexpected(std::move(ranking.error()));
  std::vector<LlmJudge> built;
  built.reserve(kEvalMetrics.size());
  for (EvalMetric metric : kEvalMetrics) {
    // Client, model and cache are copied, not moved, because the next judge needs them too.
    auto judge = LlmJudge::create(metric, client, model, cache);
    if (!judge) return std::unexpected(std::move(judge.error()));
    built.push_back(std::move(*judge));
  }
  return EvalRunner(std::move(*ranking), {built[0], built[1], built[2], built[3], built[4]});
}

// The batch is taken by value so the coroutine owns the samples while it is suspended in a judge
// call.
boost::asio::awaitable<std::expected<EvalReport, DistillError>> EvalRunner::run(std::vector<EvalSample> batch) const {
  const auto queries = ranking_queries(batch);
  auto ranking = ranking_.evaluate(queries);
  if (!ranking) co_return std::unexpected(std::move(ranking.error()));

  EvalReport report;
  report.ranking = *ranking;
  report.sample_count = batch.size();
  report.metrics.reserve(judges_.size());
  for (std::size_t m = 0; m < judges_.size(); ++m) {
    MetricAggregate aggregate;
    aggregate.metric = kEvalMetrics[m];
    for (const EvalSample& sample : batch) {
      // Two samples take ten judgments here, both samples under one metric before the next metric
      // starts.
      auto judgment = co_await judges_[m].judge(to_judge_sample(sample));
      if (!judgment) co_return std::unexpected(std::move(judgment.error()));
      switch (judgment->verdict) {
        case Verdict::Pass: ++aggregate.pass; break;
        case Verdict::Fail: ++aggregate.fail; break;
        case Verdict::Pending: ++aggregate.pending; break;
      }
    }
    // Avoids 0/0: 3 passes, 1 failure and 2 pending give 0.75, while pending verdicts alone leave
    // the rate absent.
    if (aggregate.pass + aggregate.fail > 0) {
      aggregate.pass_rate = static_cast<double>(aggregate.pass) / static_cast<double>(aggregate.pass + aggregate.fail);
    }
    report.metrics.push_back(aggregate);
  }
  co_return report;
}

}  // namespace rudivir::distill::eval
