// Retrieval fine-ranking: `fine_rank` orders candidate chunks by cosine similarity to a
// query embedding, refusing vectors of another embedding space or dimension, and
// `embed_query` turns a query text into its embedding with the model client.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morvel/llm/error.h"

namespace rudivir::morvel {

class LlmClient;
struct EmbedRequest;

struct RetrievalError {
  enum class Kind : std::uint8_t { EmbeddingCallFailed, SpaceMismatch, DimensionMismatch, EmptyQuery };
  Kind kind = Kind::EmptyQuery;
  LlmClientError client_error;  // EmbeddingCallFailed
  std::size_t index = 0;        // the candidate, from 0
  std::string query_space;
  std::string candidate_space;
  std::size_t query_dim = 0;
  std::size_t candidate_dim = 0;
  // "embedding call failed: {}", "embedding-space mismatch at candidate {}: query space
  // '{}' != candidate space '{}'", "embedding dimension mismatch at candidate {}: query
  // dim {} != candidate dim {}", "empty query embedding: cannot fine-rank against a
  // zero-dimension query vector".
  std::string message() const;
};

struct QueryEmbedding {
  std::vector<double> vector;
  std::string space;
};

template <typename Payload>
struct RankCandidate {
  std::vector<double> vector;
  std::string space;
  Payload payload;
};

template <typename Payload>
struct RankedEntry {
  Payload payload;
  double score = 0.0;
};

// (q . c) / (|q| |c|), 0 when either squared norm is exactly 0; the sums unrolled by
// eight. The spans have the same length.
double cosine_score(std::span<const double> q, double q_norm_sq, std::span<const double> c);
double squared_norm(std::span<const double> v);
// The positions of `scores`, highest score first; a stable merge (insertion up to 20
// entries) whose only test is "greater than", so a NaN never moves past a neighbour
// and cannot break the sort.
std::vector<std::size_t> rank_order(std::span<const double> scores);

// Every candidate scored and sorted best first (stable: ties and NaN keep input order).
// The first candidate of another space or dimension fails the whole call.
template <typename Payload>
std::expected<std::vector<RankedEntry<Payload>>, RetrievalError> fine_rank(const QueryEmbedding& query,
                                                                           std::vector<RankCandidate<Payload>> candidates) {
  if (query.vector.empty()) return std::unexpected(RetrievalError{RetrievalError::Kind::EmptyQuery});
  const double q_norm_sq = squared_norm(query.vector);
  std::vector<double> scores;
  scores.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    RankCandidate<Payload>& c = candidates[i];
    if (c.space != query.space) {
      RetrievalError e{RetrievalError::Kind::SpaceMismatch};
      e.index = i;
      e.query_space = query.space;
      e.candidate_space = c.space;
      return std::unexpected(std::move(e));
    }
    if (c.vector.size() != query.vector.size()) {
      RetrievalError e{RetrievalError::Kind::DimensionMismatch};
      e.index = i;
      e.query_dim = query.vector.size();
      e.candidate_dim = c.vector.size();
      return std::unexpected(std::move(e));
    }
    scores.push_back(cosine_score(query.vector, q_norm_sq, c.vector));
  }
  std::vector<RankedEntry<Payload>> ranked;
  ranked.reserve(candidates.size());
  for (std::size_t i : rank_order(scores)) ranked.push_back(RankedEntry<Payload>{std::move(candidates[i].payload), scores[i]});
  return ranked;
}

// One embedding request for `text`; the first vector returned. No vector, or an empty
// one, is EmptyQuery.
boost::asio::awaitable<std::expected<std::vector<double>, RetrievalError>> embed_query(const LlmClient& client,
                                                                                        const EmbedRequest& options,
                                                                                        std::string text);

}  // namespace rudivir::morvel
