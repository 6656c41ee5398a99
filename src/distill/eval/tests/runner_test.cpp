/*
 * Covers the runner that scores a batch in two ways: ranking metrics computed from the retrieved
 * ids, and five judged metrics that each need one verdict per sample. Judging proceeds metric by
 * metric over the whole batch, and the scripted replies are queued in that order. Verdicts pass
 * through the shared cache, so call counts tell fresh judgments from repeated ones. A single
 * failed judgment turns the whole report into an error.
 */
#include "distill/eval/runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "fixtures.h"

namespace rudivir::distill::eval {
namespace {

using test_support::run;
using testing::chunk;
using testing::Mocked;
using testing::sample;
using testing::verdict_reply;

// A new runner is built per call, so whatever carries over between two runs comes from the
// fixture's cache and not from runner state.
EvalRunner runner(Mocked& m, std::size_t k = 3) { return *EvalRunner::create(k, m.client, "judge-model", m.cache); }

TEST(RankingEval, PinnedKAndFoldedErrors) {
  auto zero = RankingEval::create(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().fmt(),
            "ranking-metrics eval failed: ranking-metrics eval k must be >= 1 (recall@0/precision@0/ndcg@0 are undefined)");
  auto eval = *RankingEval::create(3);
  // Two ids are retrieved but one relevance score is given, and the mismatch fails the evaluation
  // instead of being padded.
  std::vector<diagnostics::QueryEval> bad = {{"q", {"a", "b"}, {"a"}, std::vector<double>{1.0}, {}, {}}};
  auto out = eval.evaluate(bad);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), DistillError::Kind::RankingEvalFailed);
  EXPECT_EQ(out.error().fmt(),
            "ranking-metrics eval failed: relevance_scores length (1) must equal retrieved length (2) for NDCG");
  std::vector<diagnostics::QueryEval> one = {{"q", {"x", "a"}, {"a"}, {}, {}, {}}};
  auto report = eval.evaluate(one);
  ASSERT_TRUE(report);
  // The relevant id sits at rank 2, so its reciprocal rank is 1/2.
  EXPECT_DOUBLE_EQ(report->mrr, 0.5);
}

TEST(EvalRunner, RefusesZeroKAndBlankModel) {
  Mocked m;
  // Both arguments are bad here; the ranking error shows that k is checked before the model name.
  EXPECT_EQ(EvalRunner::create(0, m.client, " ", m.cache).error().kind(), DistillError::Kind::RankingEvalFailed);
  EXPECT_EQ(EvalRunner::create(1, m.client, " ", m.cache).error().text(),
            "llm judge model is empty (must be supplied from .env, never hardcoded)");
}

TEST(EvalRunner, TriStateAggregates) {
  Mocked m;
  // Calls go metric by metric, sample by sample: faithfulness first.
  for (const char* v : {"pass", "fail", "pending", "pass", "pending", "pass"}) m.add(verdict_reply(v));
  for (int metric = 1; metric < 4; ++metric)
    for (int i = 0; i < 6; ++i) m.add(verdict_reply("pass"));
  // Six mixed replies, eighteen passes and these six make 30, one for each pairing of metric and
  // sample.
  for (int i = 0; i < 6; ++i) m.add(verdict_reply("pending"));
  std::vector<EvalSample> batch;
  // The samples must differ from one another, or the cache would answer some of them and shift the
  // queued replies onto the wrong metric.
  for (int i = 0; i < 6; ++i) batch.push_back(sample(std::to_string(i), {chunk("x"), chunk("a")}, {"a"}));
  auto report = run(runner(m).run(batch));
  ASSERT_TRUE(report) << report.error().fmt();
  EXPECT_EQ(report->sample_count, 6u);
  EXPECT_DOUBLE_EQ(report->ranking.mrr, 0.5);
  // One hit is divided by k = 3, not by the two chunks actually retrieved.
  EXPECT_DOUBLE_EQ(report->ranking.precision_at_k_mean, 1.0 / 3);
  EXPECT_TRUE(std::isnan(report->ranking.ndcg_at_k_mean));
  ASSERT_EQ(report->metrics.size(), 5u);
  const auto& faith = report->metrics[0];
  EXPECT_EQ(faith.metric, EvalMetric::Faithfulness);
  EXPECT_EQ(faith.pass, 3u);
  EXPECT_EQ(faith.fail, 1u);
  EXPECT_EQ(faith.pending, 2u);
  // Pending verdicts stay out of the denominator: 3 / (3 + 1) = 0.75, where counting all six
  // samples would give 0.5.
  EXPECT_EQ(faith.pass_rate, 0.75);
  EXPECT_EQ(report->metrics[1].pass_rate, 1.0);
  const auto& recall = report->metrics[4];
  EXPECT_EQ(recall.metric, EvalMetric::ContextRecall);
  EXPECT_EQ(recall.pending, 6u);
  // With nothing decided the rate is absent, which keeps "no evidence" distinct from a rate of
  // zero.
  EXPECT_FALSE(recall.pass_rate.has_value());
  EXPECT_EQ(m.mock->call_count(), 30u);

  // The same batch again is answered from the cache.
  auto again = run(runner(m).run(batch));
  ASSERT_TRUE(again);
  EXPECT_EQ(m.mock->call_count(), 30u);
  EXPECT_EQ(again->metrics[0].pass_rate, 0.75);
}

TEST(EvalRunner, EmptyBatchAndFailures) {
  Mocked m;
  // An empty batch still yields a full report: k is kept, the means are NaN, and all five metrics
  // appear with zero counts.
  auto empty = run(runner(m, 4).run({}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->sample_count, 0u);
  EXPECT_EQ(empty->ranking.k, 4u);
  EXPECT_TRUE(std::isnan(empty->ranking.mrr));
  ASSERT_EQ(empty->metrics.size(), 5u);
  for (const auto& a : empty->metrics) {
    EXPECT_EQ(a.pass + a.fail + a.pending, 0u);
    EXPECT_FALSE(a.pass_rate);
  }
  EXPECT_EQ(m.mock->call_count(), 0u);

  // A failure at the last sample of the last metric fails the whole run.
  Mocked last;
  for (int i = 0; i < 9; ++i) last.add(verdict_reply("pass"));
  last.add("no json");
  auto failed = run(runner(last).run({sample("a"), sample("b")}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().fmt(), "llm judge failed to produce a verdict: llm-judge response contained no JSON object");
  EXPECT_EQ(last.mock->call_count(), 10u);
  // The nine verdicts reached before the failure stay cached although the run itself returns no
  // report.
  EXPECT_EQ(last.cache->size(), 9u);
}

// Eight runners share one cache and one client and run overlapping batches: every stored
// judgment is one the model gave, and one harness serves concurrent runs.
TEST(EvalRunner, ConcurrentRunsShareTheCache) {
  Mocked m;
  // More replies than the 160 calls possible below, each with its own number in the rationale.
  constexpr int kReplies = 400;
  for (int i = 0; i < kReplies; ++i) m.add(verdict_reply("pass", "given-" + std::to_string(i)));
  m.mock->set_default_response(verdict_reply("pass", "given-default"));
  auto sample_of = [](int i) { return sample(std::to_string(i), {chunk(std::to_string(i))}, {"1"}); };
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes to its own slot and the vector never
  // reallocates under them. The placeholder error marks a slot that was not filled.
  std::vector<std::expected<EvalReport, DistillError>> results(8, std::unexpected(DistillError::pass("unset")));
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      auto r = *EvalRunner::create(2, m.client, "judge-model", m.cache);
      std::vector<EvalSample> batch;
      // Runner t takes samples t to t + 3, so neighbours overlap and together they cover 0 to 10.
      for (int i = t; i < t + 4; ++i) batch.push_back(sample_of(i));
      results[t] = core::async::block_on(test_support::test_host(), r.run(std::move(batch))).value();
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().fmt();
    for (const auto& a : r->metrics) EXPECT_EQ(a.pass, 4u);
  }
  // 11 distinct samples x 5 metrics; concurrent misses of one key may both call.
  EXPECT_EQ(m.cache->size(), 55u);
  EXPECT_GE(m.mock->call_count(), 55u);
  // The ceiling is the case with no sharing at all: 8 runners x 4 samples x 5 metrics = 160.
  EXPECT_LE(m.mock->call_count(), 160u);
  auto runner = *EvalRunner::create(2, m.client, "judge-model", m.cache);
  for (const auto& judge : runner.judges()) {
    for (int i = 0; i < 11; ++i) {
      // Rebuilding the key from outside the run proves that each judgment was filed under its own
      // judge and sample.
      auto stored = run(m.cache->get(judgment_cache_key(judge, to_judge_sample(sample_of(i)))));
      ASSERT_TRUE(stored);
      EXPECT_TRUE(stored->rationale.starts_with("given-")) << stored->rationale;
    }
  }
}

}  // namespace
}  // namespace rudivir::distill::eval
