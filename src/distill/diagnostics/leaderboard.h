// One report per named retriever, in insertion order, ranked on request by MRR or
// mean nDCG (descending by the IEEE-754 total order, NaN last, ties in insertion
// order), with a deterministic compact JSON form:
//   {"rows":[{"retriever":"<name>","report":<RAGReport>},...]}
// The reader also takes the array forms of the record layer, keys in any order
// and unknown keys skipped.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "distill/diagnostics/report.h"

namespace rudivir::distill::diagnostics {

struct LeaderboardRow {
  std::string retriever;
  RAGReport report;
};

class RetrieverLeaderboard {
 public:
  void push(std::string retriever, const RAGReport& report);
  const std::vector<LeaderboardRow>& rows() const noexcept { return rows_; }
  std::size_t size() const noexcept { return rows_.size(); }

  std::vector<LeaderboardRow> rank_by_mrr() const;
  std::vector<LeaderboardRow> rank_by_ndcg() const;

  std::string to_json() const;
  static std::expected<RetrieverLeaderboard, core::JsonError> from_json(std::string_view text);

 private:
  std::vector<LeaderboardRow> rows_;
};

// Sorts rows descending by `metric` of their report, NaN last, stably.
void nan_last_descending(std::vector<LeaderboardRow>& rows, double RAGReport::*metric);

}  // namespace rudivir::distill::diagnostics

template <>
struct rudivir::core::RecordTraits<rudivir::distill::diagnostics::LeaderboardRow> {
  using R = rudivir::distill::diagnostics::LeaderboardRow;
  static constexpr std::string_view name = "LeaderboardRow";
  static constexpr auto fields = std::make_tuple(field("retriever", &R::retriever), field("report", &R::report));
};
