// The read road: description-first ranked retrieval over what confirms landed, and the
// hydration of chunk contents, both behind the same fail-closed gate (tenant, the
// caller's clearance on this thread, the cascade scope of every listing cluster). A
// chunk the caller may not see is left out without a trace; content only ever leaves
// through hydration.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "distill/error.h"
#include "distill/retrieve_result.h"
#include "distill/rows.h"
#include "dudirar_evuvozaz/express/express.h"
#include "morvel/retrieval.h"

namespace rudivir::distill {

// The store, tenant and owning level a distiller reads under.
struct ReadScope {
  dudirar_evuvozaz::Express store;
  std::string tenant;
  OwningLevel owning_level = OwningLevel::Build;
};

struct HydratedChunk {
  std::string chunk_id;
  std::string content;
  friend bool operator==(const HydratedChunk&, const HydratedChunk&) = default;
};

// The caller's clearance on this thread: the framework's ranks 0 to 5 read as Public,
// Restricted, Confidential, Secret, TopSecret, TopSecret; none is Public.
ClassificationLevel caller_clearance_level() noexcept;

// The best `top_k` clusters by description similarity, their chunks gated and anchored,
// then fine-ranked by chunk similarity (no cut). `rerank` selects nothing yet.
boost::asio::awaitable<std::expected<RetrieveResult, DistillError>> retrieve_ranked(ReadScope scope,
                                                                                    morvel::QueryEmbedding query,
                                                                                    std::size_t top_k, bool rerank);

// The contents of the requested chunks the caller could retrieve, in request order.
boost::asio::awaitable<std::expected<std::vector<HydratedChunk>, DistillError>> hydrate_content(
    ReadScope scope, std::vector<std::string> chunk_ids);

}  // namespace rudivir::distill
