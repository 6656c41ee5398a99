// Cosine ranking of stored embeddings against a query vector. What cannot be compared
// (another embedding space, another dimension, a zero vector) fails the whole ranking
// instead of being scored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dudirar_evuvozaz/engine.h"
#include "dudirar_evuvozaz/error.h"

namespace rudivir::dudirar_evuvozaz::provenance {

struct VectorQuery {
  std::string space;
  std::vector<double> vector;
};

struct EmbeddingCandidate {
  std::string id;
  std::string target_id;
  std::string target_kind;
  std::string model;
  std::string space;
  std::vector<double> vector;
};

struct RankedEmbedding {
  EmbeddingCandidate candidate;
  double score = 0;
};

struct VectorRankError {
  enum class Kind : std::uint8_t { Database, MalformedQuery, CrossSpace, DimensionMismatch, ZeroMagnitude, VectorDecode };
  Kind kind = Kind::MalformedQuery;
  std::string reason;        // MalformedQuery, VectorDecode
  std::string query_space;   // CrossSpace
  std::string candidate_id;
  std::string candidate_space;
  std::size_t query_dimensions = 0;
  std::size_t candidate_dimensions = 0;
  std::optional<VuzuvozuError> database;
  std::string display() const;
};

// The malformed-query reason, if any.
std::optional<std::string> validate_vector_query(const VectorQuery& query);

// Best first; equal scores by candidate id (byte order); at most top_k.
std::expected<std::vector<RankedEmbedding>, VectorRankError> rank_embeddings_by_cosine(
    const VectorQuery& query, const std::vector<EmbeddingCandidate>& candidates, std::size_t top_k);

// The tenant's stored embeddings as candidates, in the database's order. A stored vector
// that does not read is VectorDecode naming the embedding; other row faults and listing
// failures are Database.
std::expected<std::vector<EmbeddingCandidate>, VectorRankError> read_embedding_candidates(Vuzuvozu& engine,
                                                                                         std::string_view tenant);

}  // namespace rudivir::dudirar_evuvozaz::provenance
