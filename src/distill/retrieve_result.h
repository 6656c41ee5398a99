// What a retrieval returns: the ranked chunks, best first, each with its score, the
// accountability anchor that vouches for it and the description and coverage of the
// cluster it was reached through. Never chunk content. Its compact JSON form is what the
// evaluation side reads back (an object in any key order, or the positional array).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/record.h"
#include "distill/outcome.h"

namespace rudivir::distill {

struct RankedChunk {
  std::string chunk_id;
  double score = 0.0;
  AnchorRef anchor;
  std::string description;
  CoverageStatus coverage_status = CoverageStatus::Distilled;
  friend bool operator==(const RankedChunk&, const RankedChunk&) = default;
};

struct RetrieveResult {
  std::vector<RankedChunk> ranked;
  friend bool operator==(const RetrieveResult&, const RetrieveResult&) = default;
};

// {"ranked":[{"chunk_id":..,"score":..,"anchor":{"anchor":..,"origin":..},"description":..,
// "coverage_status":..}]}, without spaces; a non-finite score is written as null.
std::string retrieve_result_json(const RetrieveResult& result);
std::expected<RetrieveResult, core::JsonError> retrieve_result_from_json(std::string_view text);
std::expected<RankedChunk, core::JsonError> ranked_chunk_from_json(std::string_view text);

}  // namespace rudivir::distill

template <>
struct rudivir::core::RecordTraits<rudivir::distill::RankedChunk> {
  using T = rudivir::distill::RankedChunk;
  static constexpr std::string_view name = "RankedChunk";
  static constexpr auto fields =
      std::make_tuple(field("chunk_id", &T::chunk_id), field("score", &T::score), field("anchor", &T::anchor),
                      field("description", &T::description), field("coverage_status", &T::coverage_status));
};

template <>
struct rudivir::core::RecordTraits<rudivir::distill::RetrieveResult> {
  using T = rudivir::distill::RetrieveResult;
  static constexpr std::string_view name = "RetrieveResult";
  static constexpr auto fields = std::make_tuple(field("ranked", &T::ranked));
};
