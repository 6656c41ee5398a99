/*
 * Checks that candidates are ranked by cosine similarity to a query vector, that ill-matched input
 * is refused, and that a query text becomes a vector through an embedding call. Ranking is tested
 * against hand-worked vectors, a plain loop and numpy in a child process, with the payload tying a
 * ranked entry back to its candidate. The embedding test answers its calls from a queue of
 * prepared replies, so the calls there depend on their order.
 */
#include "morvel/retrieval.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <cstdio>

#include "core/json.h"
#include "http/tests/queued_server.h"
#include "morvel/llm/client.h"
#include "test_support/run.h"

namespace rudivir::morvel {
namespace {

using Candidate = RankCandidate<std::string>;

// The space label must equal the candidates' label, or fine_rank refuses the ranking; "A" is the
// label used by the matching candidates below.
QueryEmbedding query(std::vector<double> v, std::string space = "A") { return {std::move(v), std::move(space)}; }

std::vector<std::string> payloads(const std::vector<RankedEntry<std::string>>& ranked) {
  std::vector<std::string> out;
  for (const auto& r : ranked) out.push_back(r.payload);
  return out;
}

// For the query (1,2,3), "other" scores 10/14, about 0.714, and its twin exactly the same, so
// input order decides between them. A vector of zeros has no direction and scores exactly 0, which
// puts it above the negated vector at -1.
TEST(FineRank, OrdersByCosineBestFirst) {
  std::vector<Candidate> c = {
      {{0, 0, 0}, "A", "zero"},      {{1, 2, 3}, "A", "same"},  {{-1, -2, -3}, "A", "negated"},
      {{3, 2, 1}, "A", "other"},     {{2, 4, 6}, "A", "scaled"}, {{3, 2, 1}, "A", "other-twin"},
  };
  auto ranked = fine_rank(query({1, 2, 3}), std::move(c));
  ASSERT_TRUE(ranked);
  EXPECT_EQ(payloads(*ranked), (std::vector<std::string>{"same", "scaled", "other", "other-twin", "zero", "negated"}));
  EXPECT_NEAR((*ranked)[0].score, 1.0, 1e-12);
  EXPECT_NEAR((*ranked)[5].score, -1.0, 1e-12);
  EXPECT_EQ((*ranked)[4].score, 0.0);
  EXPECT_EQ((*ranked)[2].score, (*ranked)[3].score);
}

TEST(FineRank, Refusals) {
  // An empty query is refused even when there is nothing to rank, while a usable query with no
  // candidates succeeds with an empty list.
  auto empty = fine_rank<std::string>(query({}), {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty query embedding: cannot fine-rank against a zero-dimension query vector");
  auto none = fine_rank<std::string>(query({1.0}), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // One bad candidate refuses the whole ranking, including the good one before it; the index in
  // the message counts from 0.
  auto space = fine_rank<std::string>(query({1, 0}), {{{1, 0}, "A", "ok"}, {{1, 0}, "B", "bad"}});
  ASSERT_FALSE(space);
  EXPECT_EQ(space.error().message(), "embedding-space mismatch at candidate 1: query space 'A' != candidate space 'B'");
  auto dim = fine_rank<std::string>(query({1, 0, 0}), {{{1, 0, 0, 0}, "A", "x"}});
  EXPECT_EQ(dim.error().message(), "embedding dimension mismatch at candidate 0: query dim 3 != candidate dim 4");
  // Another space and another dimension: the space is named.
  auto both = fine_rank<std::string>(query({1, 0, 0}), {{{1, 0}, "B", "x"}});
  EXPECT_EQ(both.error().kind, RetrievalError::Kind::SpaceMismatch);
}

TEST(FineRank, LongListsStayStableAndSurviveNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t n : {5u, 20u, 21u, 200u}) {
    std::vector<double> scores(n);
    // Since i * 37 % 5 only yields 0 to 4, long lists are full of ties. NaN falls on indices 3,
    // 10, 17 and so on, so even n = 5 holds one.
    for (std::size_t i = 0; i < n; ++i) scores[i] = (i % 7 == 3) ? nan : static_cast<double>((i * 37) % 5);
    const std::vector<std::size_t> order = rank_order(scores);
    ASSERT_EQ(order.size(), n);
    // With n entries returned and n distinct indices seen, the order is a permutation: no index is
    // lost or repeated. An index out of range makes at() throw.
    std::vector<bool> seen(n);
    for (std::size_t i : order) seen.at(i) = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(n));
    // Without NaN the order is sorted and ties keep input order.
    for (double& s : scores) s = std::isnan(s) ? 1.5 : s;
    const std::vector<std::size_t> clean = rank_order(scores);
    for (std::size_t k = 1; k < n; ++k) {
      // Equal scores must come with the lower index first, so an unstable sort fails here. The
      // former NaN entries now tie at 1.5, between the scores 1 and 2.
      const double a = scores[clean[k - 1]], b = scores[clean[k]];
      EXPECT_TRUE(a > b || (a == b && clean[k - 1] < clean[k])) << n << " at " << k;
    }
  }
}

TEST(FineRank, UnrolledScoresMatchThePlainFormula) {
  // Lengths just below, at and just above 8 would show a block-wise loop that drops or
  // double-counts leftover elements.
  for (std::size_t dim : {1u, 7u, 8u, 9u, 768u}) {
    std::vector<double> q(dim), c(dim);
    for (std::size_t i = 0; i < dim; ++i) {
      q[i] = std::sin(static_cast<double>(i) + 1.0);
      c[i] = std::cos(static_cast<double>(i) * 0.5);
    }
    double dot = 0, qq = 0, cc = 0;
    for (std::size_t i = 0; i < dim; ++i) {
      dot += q[i] * c[i];
      qq += q[i] * q[i];
      cc += c[i] * c[i];
    }
    // The query's squared norm is passed in, so it can be computed once for many candidates. The
    // reference adds in plain order, hence a tolerance rather than equality.
    EXPECT_NEAR(cosine_score(q, squared_norm(q), c), dot / (std::sqrt(qq) * std::sqrt(cc)), 1e-12) << dim;
  }
}

// numpy's cosine scores of the candidates against the query, read back as JSON floats.
std::vector<double> numpy_scores(const std::vector<double>& q, const std::vector<std::vector<double>>& c) {
  core::ValueArray rows;
  for (const auto& v : c) {
    core::ValueArray row;
    for (double x : v) row.push_back(core::Value(x));
    rows.push_back(core::Value(std::move(row)));
  }
  core::ValueArray query;
  for (double x : q) query.push_back(core::Value(x));
  const std::string input = core::to_json(core::Value(core::ValueMap{{"q", core::Value(std::move(query))},
                                                                     {"c", core::Value(std::move(rows))}}));
  // mkstemp overwrites the X's in place, so the path must be a writable array.
  char path[] = "/tmp/rudivir-fine-rank-XXXXXX";
  const int fd = ::mkstemp(path);
  // An empty result stands for failure; the caller notices it by comparing the length.
  if (fd < 0) return {};
  FILE* f = ::fdopen(fd, "w");
  std::fwrite(input.data(), 1, input.size(), f);
  // Closing flushes the data before Python opens the path, and also closes fd, which the stream
  // took over.
  std::fclose(f);
  // The shell receives the script in single quotes, so the script itself may use only double
  // quotes. c@q gives one dot product per candidate row.
  const std::string command = std::string("/usr/bin/python3 -c 'import json,sys,numpy as np\n"
                                          "d=json.load(open(sys.argv[1]));q=np.array(d[\"q\"]);c=np.array(d[\"c\"])\n"
                                          "print(json.dumps(list((c@q)/(np.linalg.norm(c,axis=1)*np.linalg.norm(q)))))' ") +
                              path;
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  ::unlink(path);
  std::vector<double> scores;
  auto parsed = core::read_json_value(out);
  if (!parsed || !parsed->is_array()) return scores;
  // An entry that is not a number becomes NaN, which keeps the positions aligned and fails the
  // later comparison.
  for (const core::Value& v : parsed->array_unchecked()) scores.push_back(v.as_float().value_or(std::nan("")));
  return scores;
}

TEST(FineRank, ScoresAgreeWithNumpy) {
  const std::size_t dim = 300, n = 40;
  std::vector<double> q(dim);
  std::vector<std::vector<double>> c(n, std::vector<double>(dim));
  std::vector<RankCandidate<std::size_t>> candidates;
  for (std::size_t i = 0; i < dim; ++i) q[i] = std::sin(static_cast<double>(i) * 0.37) * 3.0;
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t i = 0; i < dim; ++i) c[k][i] = std::cos(static_cast<double>(k * dim + i) * 0.11) - 0.2;
    // The payload is the candidate's index before ranking, which finds its numpy score after the
    // order has changed.
    candidates.push_back({c[k], "A", k});
  }
  const std::vector<double> expected = numpy_scores(q, c);
  // This must stop the test before expected is indexed by payload.
  ASSERT_EQ(expected.size(), n) << "numpy peer failed";
  auto ranked = fine_rank(query(q), std::move(candidates));
  ASSERT_TRUE(ranked);
  for (const auto& r : *ranked) EXPECT_NEAR(r.score, expected[r.payload], 1e-12) << r.payload;
  for (std::size_t k = 1; k < n; ++k) EXPECT_GE((*ranked)[k - 1].score, (*ranked)[k].score);
}

TEST(EmbedQuery, FirstVectorOfTheAnswer) {
  using http::testing::QueuedServer;
  using http::testing::ServerReply;
  // The replies serve the three calls below in turn: two vectors, of which the first is taken; no
  // vectors, reported as EmptyQuery; and an HTTP error, reported as EmbeddingCallFailed.
  QueuedServer fake({ServerReply{200, {}, R"({"data":[{"index":0,"embedding":[0.5,1]},{"index":1,"embedding":[2]}]})"},
                     ServerReply{200, {}, R"({"data":[]})"},
                     ServerReply{401, {}, R"({"error":{"message":"bad key"}})"}});
  ::setenv(kBaseUrlOverridesEnv.data(), ("openai=" + fake.url("") + "/v1").c_str(), 1);
  LlmClient client;
  client.api_keys = {{LlmProvider::OpenAi, "sk-test"}};
  // Without retries a failed call uses up one queued reply, so replies and calls stay in step.
  client.max_retries = 0;
  EmbedRequest options;
  auto first = test_support::run(embed_query(client, options, "q"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, (std::vector<double>{0.5, 1.0}));
  auto empty = test_support::run(embed_query(client, options, "q"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, RetrievalError::Kind::EmptyQuery);
  auto failed = test_support::run(embed_query(client, options, "q"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, RetrievalError::Kind::EmbeddingCallFailed);
  // Only the start is compared, because the rest carries the client's own error text.
  EXPECT_EQ(failed.error().message().rfind("embedding call failed: ", 0), 0u) << failed.error().message();
  ::unsetenv(kBaseUrlOverridesEnv.data());
}

}  // namespace
}  // namespace rudivir::morvel
