// The retrieval store: one process-wide map from collection name to its entries (chunk
// text, 64-bit embedding, metadata), split into shards behind reader-writer locks, and
// its exact cosine-similarity search. Shared by the embedding-store, vector-search and
// pipeline nodes of every registry; separate from the vector nodes' collections.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <expected>

#include "core/node.h"
#include "core/value.h"

namespace rudivir::nodes::rag {

struct RagEntry {
  std::string id;
  std::vector<double> embedding;
  std::string content;
  core::ValueMap metadata;
};

struct RagSearchHit {
  std::string id;
  std::string content;
  double score = 0.0;
  core::ValueMap metadata;
};

// Appends the entries (their ids are set here) under one lock, numbered "{collection}_{n}"
// from the collection's current length on, so a later call never overwrites an earlier
// call's entries (an id already taken is passed over). Creates the collection on its first
// entry.
void rag_store_append(std::string_view collection, std::vector<RagEntry> entries);

// Every entry of the collection scored by cosine similarity with the query, highest first
// (ties keep collection order), at most top_k.
std::vector<RagSearchHit> rag_store_search(std::string_view collection, const std::vector<double>& query,
                                           std::uint64_t top_k);

// Sums in index order, no fused multiply-add: (e.q) / (|e| |q|); 0 when a norm is 0 or
// the lengths differ or are 0.
double cosine_similarity(const std::vector<double>& a, const std::vector<double>& b) noexcept;

// Token estimate of a text: its UTF-8 byte length divided by 4.
inline std::uint64_t estimate_tokens(std::string_view text) noexcept { return text.size() / 4; }

// Reads an Integer configuration key as an unsigned size with the same bits (a negative
// number is a huge size, that is no limit); another kind gives the fallback.
std::uint64_t config_size(const core::ValueMap& config, std::string_view key, std::uint64_t fallback);
// A String configuration key, or the fallback.
std::string config_text(const core::ValueMap& config, std::string_view key, std::string_view fallback);

// The `query_embedding` input: MissingInput when absent or not an Array, ExecutionFailed
// "query_embedding[i] is not a float" for an element that is not a Float.
std::expected<std::vector<double>, core::NodeError> read_query_embedding(const core::ValueMap& inputs);

// A hit as an output object: id, content, score, metadata.
core::Value hit_value(const RagSearchHit& hit);

}  // namespace rudivir::nodes::rag
