/*
 * Collects one row per pushed report, ranks the rows by a chosen metric and carries the board to
 * and from JSON. Both rankings sort a copy through one shared function, so the board keeps its
 * push order. Writing spells out the rows key by hand while reading takes it from the record
 * traits, so the two must stay equal.
 */
#include "distill/diagnostics/leaderboard.h"

#include <algorithm>
#include <cmath>

#include "core/record.h"

namespace rudivir::distill::diagnostics {

namespace {
// The top-level object, so that the record layer reads both {"rows":[...]} and [[...]].
struct LeaderboardDoc {
  std::vector<LeaderboardRow> rows;
};
}  // namespace

}  // namespace rudivir::distill::diagnostics

template <>
struct rudivir::core::RecordTraits<rudivir::distill::diagnostics::LeaderboardDoc> {
  using R = rudivir::distill::diagnostics::LeaderboardDoc;
  static constexpr std::string_view name = "RetrieverLeaderboard";
  static constexpr auto fields = std::make_tuple(field("rows", &R::rows));
};

namespace rudivir::distill::diagnostics {

void RetrieverLeaderboard::push(std::string retriever, const RAGReport& report) {
  rows_.push_back(LeaderboardRow{std::move(retriever), report});
}

void nan_last_descending(std::vector<LeaderboardRow>& rows, double RAGReport::*metric) {
  // Keys are computed once; NaN (either sign) is never handed to a comparison of doubles.
  struct Keyed {
    bool nan;
    std::int64_t key;
    std::size_t index;
  };
  std::vector<Keyed> keyed(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    double v = rows[i].report.*metric;
    // NaN rows all get key 0, so they tie with each other and keep their relative order.
    keyed[i] = {std::isnan(v), std::isnan(v) ? 0 : total_order_key(v), i};
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // When just one side is NaN, the other goes first. Metrics 0.5, NaN, 0.9, 0.5 give the index
    // order 2, 0, 3, 1, the equal pair staying in input order.
    if (a.nan != b.nan) return b.nan;
    return a.key > b.key;
  });
  std::vector<LeaderboardRow> sorted;
  sorted.reserve(rows.size());
  // Each index occurs once in keyed, so no row is moved from twice.
  for (const Keyed& k : keyed) sorted.push_back(std::move(rows[k.index]));
  rows = std::move(sorted);
}

std::vector<LeaderboardRow> RetrieverLeaderboard::rank_by_mrr() const {
  auto copy = rows_;
  nan_last_descending(copy, &RAGReport::mrr);
  return copy;
}

std::vector<LeaderboardRow> RetrieverLeaderboard::rank_by_ndcg() const {
  auto copy = rows_;
  nan_last_descending(copy, &RAGReport::ndcg_at_k_mean);
  return copy;
}

std::string RetrieverLeaderboard::to_json() const {
  std::string out;
  out.reserve(32 + rows_.size() * 200);
  core::JsonWriter w(out);
  w.begin_object();
  w.key("rows");
  core::write_json_value(w, rows_);
  w.end_object();
  return out;
}

std::expected<RetrieverLeaderboard, core::JsonError> RetrieverLeaderboard::from_json(std::string_view text) {
  auto doc = core::record_from_json<LeaderboardDoc>(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  RetrieverLeaderboard board;
  board.rows_ = std::move(doc->rows);
  return board;
}

}  // namespace rudivir::distill::diagnostics
