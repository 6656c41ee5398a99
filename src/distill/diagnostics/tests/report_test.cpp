/*
 * Checks that a batch of per-query retrieval results becomes one report of means, and that the
 * report survives its JSON form. The compute tests build a calculator for a cutoff k, feed it
 * hand-made queries and compare the means with values worked out by hand, with NaN for a mean that
 * no query defines. The JSON tests pin the exact text written, the looser inputs accepted on
 * reading and the messages for refused ones. The tests share no mutable state, so their order does
 * not matter.
 */
#include "distill/diagnostics/report.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "core/record.h"

namespace rudivir::distill::diagnostics {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Dereferences the result of create without a check, so k must be at least 1: create returns an
// error for 0.
RAGDiagnostics diagnostics(std::size_t k) { return *RAGDiagnostics::create(k); }

TEST(RagReport, OneQueryWithoutScoresOrTokens) {
  // The one relevant id, a, sits at rank 2. Recall is 1/1 and the reciprocal rank 1/2, while
  // precision is 1/3 and not 1/2, because the divisor is k = 3 even when fewer ids were retrieved.
  std::vector<QueryEval> batch = {{"q", {"x", "a"}, {"a"}, {}, {}, {}}};
  auto r = diagnostics(3).compute(batch);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->recall_at_k_mean, 1.0);
  EXPECT_DOUBLE_EQ(r->precision_at_k_mean, 1.0 / 3);
  EXPECT_DOUBLE_EQ(r->mrr, 0.5);
  // NaN keeps "no query had the data" apart from a real mean of 0.
  EXPECT_TRUE(std::isnan(r->ndcg_at_k_mean));
  EXPECT_TRUE(std::isnan(r->utilization_mean));
  EXPECT_EQ(r->k, 3u);
  EXPECT_EQ(r->query_count, 1u);
}

TEST(RagReport, EachMeanOverTheQueriesThatDefineIt) {
  std::vector<QueryEval> batch = {
      {"q1", {"a", "b"}, {"a", "c"}, std::vector<double>{1.0, 0.0}, 50, 100},
      // No relevant ids: counted in precision and MRR only.
      {"q2", {"z"}, {}, {}, 10, {}},
      // A zero retrieved count takes no part in utilization.
      {"q3", {"c"}, {"c"}, std::vector<double>{0.0}, 10, 0},
  };
  auto r = diagnostics(2).compute(batch);
  ASSERT_TRUE(r);
  // q1 finds a but not c, 1/2, and q3 finds its one id, 1/1; q2 drops out of the divisor too.
  EXPECT_DOUBLE_EQ(r->recall_at_k_mean, (0.5 + 1.0) / 2);
  // q3 retrieved a single id and it is relevant, yet with k = 2 it scores 1/2.
  EXPECT_DOUBLE_EQ(r->precision_at_k_mean, (0.5 + 0.0 + 0.5) / 3);
  EXPECT_DOUBLE_EQ(r->mrr, (1.0 + 0.0 + 1.0) / 3);
  // q1's scores 1, 0 are already in the best order and give 1; q3's single zero score counts as 0
  // instead of leaving the mean.
  EXPECT_DOUBLE_EQ(r->ndcg_at_k_mean, (1.0 + 0.0) / 2);
  // Only q1 has a usable pair, 50/100; q2 lacks the second count.
  EXPECT_DOUBLE_EQ(r->utilization_mean, 0.5);
  EXPECT_EQ(r->query_count, 3u);
}

TEST(RagReport, EmptyBatchAndErrors) {
  auto empty = diagnostics(4).compute({});
  ASSERT_TRUE(empty);
  for (double v : {empty->recall_at_k_mean, empty->precision_at_k_mean, empty->mrr, empty->ndcg_at_k_mean,
                   empty->utilization_mean})
    EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(empty->k, 4u);
  EXPECT_EQ(empty->query_count, 0u);

  EXPECT_EQ(RAGDiagnostics::create(0).error(), "k must be >= 1");

  // A misaligned query fails the whole batch, even after good ones.
  std::vector<QueryEval> batch = {{"ok", {"a"}, {"a"}, std::vector<double>{1.0}, {}, {}},
                                  {"bad", {"a", "b"}, {"a"}, std::vector<double>{1.0}, {}, {}}};
  auto bad = diagnostics(3).compute(batch);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().fmt(), "relevance_scores length (1) must equal retrieved length (2) for NDCG");

  // A NaN gain makes the nDCG mean NaN.
  std::vector<QueryEval> nan_batch = {{"q", {"a"}, {"a"}, std::vector<double>{kNaN}, {}, {}}};
  EXPECT_TRUE(std::isnan(diagnostics(1).compute(nan_batch)->ndcg_at_k_mean));
}

// Long batches are summed in blocks on the pool: the report is the same on any number of
// threads, matches the plain sums to rounding, and the earliest misaligned query decides.
TEST(RagReport, LongBatchesGiveOneAnswerOnAnyThreadCount) {
  std::vector<QueryEval> batch;
  double recall = 0, mrr = 0;
  // Each query has its hit at rank 2 and one relevant id that is not retrieved, so recall and
  // reciprocal rank are both 1/2 and utilization is 3/4 whatever i is.
  for (std::size_t i = 0; i < 20'000; ++i) {
    std::string hit = "d";
    hit += std::to_string(i % 7);
    batch.push_back({"q", {"x", hit, "y"}, {hit, "absent"}, std::vector<double>{0.0, 1.0, 0.5}, 3, 4});
    recall += 0.5;
    mrr += 0.5;
  }
  // The arena limits how many threads the work inside execute may use, so one process can run the
  // same batch at several widths.
  auto on_threads = [&](int threads) {
    tbb::task_arena arena(threads);
    return arena.execute([&] { return *diagnostics(2).compute(batch); });
  };
  const RAGReport one = on_threads(1);
  // Compares written text rather than values within a tolerance: floating-point sums depend on how
  // terms are grouped, so blocks that varied with the thread count could change the last digits.
  for (int threads : {2, 8}) EXPECT_EQ(core::record_to_json(on_threads(threads)), core::record_to_json(one));
  EXPECT_NEAR(one.recall_at_k_mean, recall / 20'000, 1e-12);
  EXPECT_NEAR(one.mrr, mrr / 20'000, 1e-12);
  EXPECT_DOUBLE_EQ(one.utilization_mean, 0.75);

  // The two bad queries have different score counts, so the message shows which one was reported:
  // 2 for index 5,000, 1 for index 15,000. Two scores would cover k = 2, but the length is
  // compared with all three retrieved ids.
  batch[15'000].relevance_scores = std::vector<double>{1.0};
  batch[5'000].relevance_scores = std::vector<double>{1.0, 2.0};
  for (int threads : {1, 8}) {
    tbb::task_arena arena(threads);
    auto failed = arena.execute([&] { return diagnostics(2).compute(batch); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().fmt(), "relevance_scores length (2) must equal retrieved length (3) for NDCG");
  }
}

TEST(RagReportJson, WrittenForm) {
  // JSON has no number for NaN or infinity, so the first becomes a quoted string and the second
  // null.
  RAGReport r{1.0, 1.0 / 3, 0.5, kNaN, kInf, 3, 1};
  EXPECT_EQ(report_to_json(r),
            "{\"recall_at_k_mean\":1.0,\"precision_at_k_mean\":0.3333333333333333,\"mrr\":0.5,"
            "\"ndcg_at_k_mean\":\"NaN\",\"utilization_mean\":null,\"k\":3,\"query_count\":1}");
}

TEST(RagReportJson, ReadsTheSuperset) {
  // This k is 2^64 - 1, the largest 64-bit unsigned value; a reader that went through double could
  // not keep it.
  RAGReport r{1.0, 1.0 / 3, 0.5, kNaN, -0.25, 18446744073709551615ull, 7};
  auto text = report_to_json(r);
  auto back = report_from_json(text);
  ASSERT_TRUE(back) << back.error().to_string();
  // NaN is not equal to itself, so the round trip is checked on the text.
  EXPECT_EQ(report_to_json(*back), text);

  // Keys in any order, spaces, an unknown key, integers and negatives as means.
  auto loose = report_from_json(
      R"({ "k": 2, "extra": [1, {"x": null}], "query_count": 0, "mrr": 1, "recall_at_k_mean": -3,
           "precision_at_k_mean": 0.5, "ndcg_at_k_mean": "NaN", "utilization_mean": 2e0 })");
  ASSERT_TRUE(loose) << loose.error().to_string();
  EXPECT_EQ(loose->mrr, 1.0);
  EXPECT_EQ(loose->recall_at_k_mean, -3.0);
  EXPECT_TRUE(std::isnan(loose->ndcg_at_k_mean));
  EXPECT_EQ(loose->k, 2u);

  // The positional form.
  auto positional = report_from_json(R"([1.0, 0.5, "NaN", 0, 0, 3, 1])");
  ASSERT_TRUE(positional) << positional.error().to_string();
  // Array elements follow the order of the written keys, which makes the third one mrr.
  EXPECT_TRUE(std::isnan(positional->mrr));
  EXPECT_EQ(positional->query_count, 1u);
}

TEST(RagReportJson, Refusals) {
  // Supplies every field but the first. Each head below opens the object and adds its own first
  // field, so the head alone causes the refusal.
  const std::string tail = R"("precision_at_k_mean":0.5,"mrr":0.5,"ndcg_at_k_mean":0.5,"utilization_mean":0.5,"k":3,"query_count":1})";
  struct Case {
    const char* head;
    const char* message;
  };
  const std::vector<Case> cases = {
      {R"({"recall_at_k_mean":"nan",)", "expected f64 or \"NaN\", got nan"},
      {R"({"recall_at_k_mean":"inf",)", "expected f64 or \"NaN\", got inf"},
      // Infinity was written as null and does not read back.
      {R"({"recall_at_k_mean":null,)", "invalid type: null, expected an f64 or the string \"NaN\""},
      {R"({"recall_at_k_mean":true,)", "invalid type: boolean `true`, expected an f64 or the string \"NaN\""},
      {R"({"recall_at_k_mean":[1],)", "invalid type: sequence, expected an f64 or the string \"NaN\""},
      {R"({"recall_at_k_mean":0.5,"recall_at_k_mean":0.5,)", "duplicate field `recall_at_k_mean`"},
      {"{", "missing field `recall_at_k_mean`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto r = report_from_json(std::string(c.head) + tail);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
  // k is the sixth element and unsigned, so -1 cannot be read.
  auto negative_k = report_from_json(R"([0.5, 0.5, 0.5, 0.5, 0.5, -1, 1])");
  ASSERT_FALSE(negative_k);
}

}  // namespace
}  // namespace rudivir::distill::diagnostics
