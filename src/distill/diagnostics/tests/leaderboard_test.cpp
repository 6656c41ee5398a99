/*
 * Checks the leaderboard from outside: rows are pushed, ranked by one metric and compared by
 * retriever name, then written to JSON and read back. The ranking tests cover NaN, signed zeros,
 * infinities and ties. The JSON tests pin the exact output text, the looser input forms that the
 * reader accepts, and the wording and column of its errors.
 */
#include "distill/diagnostics/leaderboard.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rudivir::distill::diagnostics {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Positional initialization, so it depends on the field order of RAGReport: recall, precision,
// mrr, nDCG, utilization, k, query count. Utilization is NaN, which puts the string form of NaN
// into the JSON of these rows.
RAGReport with(double mrr, double ndcg = 0.5) { return RAGReport{0.5, 0.25, mrr, ndcg, kNaN, 3, 10}; }

std::vector<std::string> names(const std::vector<LeaderboardRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.retriever);
  return out;
}

TEST(RetrieverLeaderboard, RankingsAreSortedCopies) {
  RetrieverLeaderboard board;
  board.push("bm25", with(0.5));
  board.push("dense", with(1.0));
  EXPECT_EQ(names(board.rank_by_mrr()), (std::vector<std::string>{"dense", "bm25"}));
  // The board itself must keep insertion order after a ranking.
  EXPECT_EQ(names(board.rows()), (std::vector<std::string>{"bm25", "dense"}));
}

TEST(RetrieverLeaderboard, NanLastAndTiesInInsertionOrder) {
  struct Case {
    const char* name;
    std::vector<double> metrics;
    std::vector<std::string> expected;  // row names are their insertion indexes
  };
  // By the total order alone -NaN would sort below -inf and +NaN above +inf; here both must come
  // last, in insertion order. The zeros must be told apart too: a plain comparison would call them
  // a tie and leave row 0 first.
  const std::vector<Case> cases = {
      {"NaN rows after the number, in order", {kNaN, 0.2, kNaN}, {"1", "0", "2"}},
      {"equal metrics keep insertion order", {0.3, 0.7, 0.3, 0.7}, {"1", "3", "0", "2"}},
      {"negative NaN is NaN too", {-kNaN, -kInf, kNaN, kInf}, {"3", "1", "0", "2"}},
      {"+0 before -0", {-0.0, 0.0}, {"1", "0"}},
      {"single row", {kNaN}, {"0"}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetrieverLeaderboard board;
    for (std::size_t i = 0; i < c.metrics.size(); ++i) board.push(std::to_string(i), with(c.metrics[i]));
    EXPECT_EQ(names(board.rank_by_mrr()), c.expected);
  }

  // The two metrics rank these rows in opposite orders, so a ranking that reads the wrong field is
  // noticed.
  RetrieverLeaderboard board;
  board.push("no-scores", with(0.9, kNaN));
  board.push("scored", with(0.1, 0.4));
  EXPECT_EQ(names(board.rank_by_ndcg()), (std::vector<std::string>{"scored", "no-scores"}));
  EXPECT_EQ(names(board.rank_by_mrr()), (std::vector<std::string>{"no-scores", "scored"}));
}

TEST(RetrieverLeaderboard, JsonRoundTrip) {
  RetrieverLeaderboard empty;
  EXPECT_EQ(empty.to_json(), "{\"rows\":[]}");

  RetrieverLeaderboard board;
  // The name needs a quote, a newline and a backslash escaped. It is pushed twice, and both rows
  // must survive, since names are not keys.
  board.push("bm25 \"v2\"\n\\", RAGReport{1.0, 0.1, kNaN, 0.5, 2.0, 5, 2});
  board.push("", with(0.0));
  board.push("bm25 \"v2\"\n\\", with(1e-7));
  const std::string text = board.to_json();
  EXPECT_EQ(text,
            "{\"rows\":[{\"retriever\":\"bm25 \\\"v2\\\"\\n\\\\\",\"report\":{\"recall_at_k_mean\":1.0,"
            "\"precision_at_k_mean\":0.1,\"mrr\":\"NaN\",\"ndcg_at_k_mean\":0.5,\"utilization_mean\":2.0,\"k\":5,"
            "\"query_count\":2}},{\"retriever\":\"\",\"report\":{\"recall_at_k_mean\":0.5,\"precision_at_k_mean\":0.25,"
            "\"mrr\":0.0,\"ndcg_at_k_mean\":0.5,\"utilization_mean\":\"NaN\",\"k\":3,\"query_count\":10}},"
            "{\"retriever\":\"bm25 \\\"v2\\\"\\n\\\\\",\"report\":{\"recall_at_k_mean\":0.5,"
            "\"precision_at_k_mean\":0.25,\"mrr\":1e-7,\"ndcg_at_k_mean\":0.5,\"utilization_mean\":\"NaN\",\"k\":3,"
            "\"query_count\":10}}]}");
  auto back = RetrieverLeaderboard::from_json(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->size(), 3u);
  EXPECT_TRUE(std::isnan(back->rows()[0].report.mrr));
  // Compares text, not values, because a NaN mean is not equal to itself.
  EXPECT_EQ(back->to_json(), text);
  EXPECT_EQ(board.to_json(), text);
}

TEST(RetrieverLeaderboard, ReaderSupersetAndRefusals) {
  // Positional rows and reports, the top level as a one-element array, unknown keys.
  auto loose = RetrieverLeaderboard::from_json(
      R"([[ ["a", [1, 0.5, "NaN", 0, 0, 3, 1]],
            {"note": "x", "report": {"query_count": 2, "k": 1, "mrr": 0.25, "recall_at_k_mean": 0,
             "precision_at_k_mean": 0, "ndcg_at_k_mean": 0, "utilization_mean": 0}, "retriever": "b"} ]])");
  // The outer array stands for the board and the next one for its rows. Row "a" is positional,
  // with its report's seven values in field order, so mrr is NaN and k is 3. Row "b" has its keys
  // shuffled and an unknown "note".
  ASSERT_TRUE(loose) << loose.error().to_string();
  EXPECT_EQ(names(loose->rows()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(loose->rows()[1].report.mrr, 0.25);

  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count from 1 and name the character where reading stopped: the closing brace for a
  // missing field, the closing quote for a repeated key or a bad string, and the first stray
  // character after the document.
  const std::vector<Case> cases = {
      {R"({})", "missing field `rows` at line 1 column 2"},
      {R"({"rows":[{"retriever":"a"}]})", "missing field `report` at line 1 column 26"},
      {R"({"rows":[{"retriever":1,"report":{}}]})", "invalid type: integer `1`, expected a string at line 1 column 23"},
      {R"({"rows":[],"rows":[]})", "duplicate field `rows` at line 1 column 17"},
      {R"({"rows":[["a",["nan",0,0,0,0,1,1]]]})", "expected f64 or \"NaN\", got nan at line 1 column 20"},
      {R"({"rows":[]} x)", "trailing characters at line 1 column 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = RetrieverLeaderboard::from_json(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace rudivir::distill::diagnostics
