/*
 * Converts retrieval results to and from JSON through the generic record code, which takes the key
 * names and their order from the header's RecordTraits.
 */
#include "distill/retrieve_result.h"

namespace rudivir::distill {

std::string retrieve_result_json(const RetrieveResult& result) { return core::record_to_json(result); }

std::expected<RetrieveResult, core::JsonError> retrieve_result_from_json(std::string_view text) {
  return core::record_from_json<RetrieveResult>(text);
}

std::expected<RankedChunk, core::JsonError> ranked_chunk_from_json(std::string_view text) {
  return core::record_from_json<RankedChunk>(text);
}

}  // namespace rudivir::distill
