// The retrieval evaluation plane's hot loops: the RAG report over 100,000 queries (10
// retrieved ids, 3 relevant, graded scores), nDCG per query and over the same queries as
// one batch, 100,000 judgment-cache keys, and the leaderboard JSON of 10,000 rows written
// and read back. bench/distill_eval_peers.py runs this program and the same work in pure
// Python, NumPy, scikit-learn's ndcg_score, hashlib and json, and prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "distill/diagnostics/leaderboard.h"
#include "distill/diagnostics/report.h"
#include "distill/eval/judge.h"
#include "morvel/llm/client.h"

namespace {

namespace diag = rudivir::distill::diagnostics;
namespace eval = rudivir::distill::eval;

constexpr std::size_t kQueries = 100000;
constexpr std::size_t kRows = 10000;

// The same deterministic data the peer script builds: query i retrieves d{i*7+j} for
// j < 10, the relevant ids are those at positions i%10, (i+3)%10 and (i+7)%10, and the
// score of position j is (i*31 + j*17) % 5.
std::vector<diag::QueryEval> queries() {
  std::vector<diag::QueryEval> out(kQueries);
  for (std::size_t i = 0; i < kQueries; ++i) {
    auto& q = out[i];
    q.query_id = fmt::format("q{}", i);
    std::vector<double> scores;
    for (std::size_t j = 0; j < 10; ++j) {
      q.retrieved.push_back(fmt::format("d{}", i * 7 + j));
      scores.push_back(static_cast<double>((i * 31 + j * 17) % 5));
    }
    for (std::size_t p : {i % 10, (i + 3) % 10, (i + 7) % 10}) q.relevant.push_back(q.retrieved[p]);
    q.relevance_scores = std::move(scores);
  }
  return out;
}

const std::vector<diag::QueryEval>& data() {
  static const auto q = queries();
  return q;
}

void BM_Report(benchmark::State& state) {
  const auto& q = data();
  auto diagnostics = *diag::RAGDiagnostics::create(5);
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics.compute(q));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kQueries));
}

void BM_NdcgPerQuery(benchmark::State& state) {
  const auto& q = data();
  for (auto _ : state) {
    double sum = 0;
    for (const auto& one : q) sum += *diag::ndcg_at_k(one.retrieved.size(), *one.relevance_scores, 5);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kQueries));
}

void BM_JudgeKeys(benchmark::State& state) {
  auto mock = std::make_shared<rudivir::morvel::MockLlmProvider>();
  auto client = std::make_shared<rudivir::morvel::LlmClient>(rudivir::morvel::LlmClient::with_mock(mock));
  auto judge = *eval::LlmJudge::create(eval::EvalMetric::Faithfulness, client, "bench-model",
                                       std::make_shared<eval::InMemoryJudgmentCache>());
  std::vector<eval::JudgeSample> samples;
  for (std::size_t i = 0; i < kQueries; ++i)
    samples.push_back({fmt::format("query {}", i), fmt::format("answer {}", i), fmt::format("context {}", i)});
  for (auto _ : state)
    for (const auto& s : samples) benchmark::DoNotOptimize(eval::judgment_cache_key(judge, s));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kQueries));
}

diag::RetrieverLeaderboard board() {
  diag::RetrieverLeaderboard b;
  for (std::size_t i = 0; i < kRows; ++i) {
    double x = static_cast<double>(i % 97) / 97.0;
    b.push(fmt::format("retriever-{}", i), diag::RAGReport{x, x / 2, 1 - x, x / 3, 0.75, 10, 1000});
  }
  return b;
}

void BM_LeaderboardToJson(benchmark::State& state) {
  const auto b = board();
  for (auto _ : state) benchmark::DoNotOptimize(b.to_json());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

void BM_LeaderboardFromJson(benchmark::State& state) {
  const auto text = board().to_json();
  for (auto _ : state) benchmark::DoNotOptimize(diag::RetrieverLeaderboard::from_json(text));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

}  // namespace

BENCHMARK(BM_Report)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NdcgPerQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JudgeKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LeaderboardToJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LeaderboardFromJson)->Unit(benchmark::kMillisecond);
