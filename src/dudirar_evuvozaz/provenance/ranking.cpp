/*
 * Loads a tenant's embeddings and ranks them against a query vector by cosine similarity. Reading
 * turns stored rows into candidates, and ranking takes such a list, checks the query, scores the
 * candidates and returns copies of the best ones. Both steps are all or nothing: the first bad row
 * or candidate ends the call with an error that names the cause, not a partial list. Ranking
 * itself touches no storage, so it works on candidates from elsewhere too.
 */
#include "dudirar_evuvozaz/provenance/ranking.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "dudirar_evuvozaz/model.h"
#include "dudirar_evuvozaz/provenance/store.h"

namespace rudivir::dudirar_evuvozaz::provenance {

// Each kind reads only the fields that its failing path fills in, so code that raises a kind must
// set the fields its text uses.
std::string VectorRankError::display() const {
  switch (kind) {
    case Kind::Database: return database ? database->display() : std::string();
    case Kind::MalformedQuery: return "vector query is malformed: " + reason;
    case Kind::CrossSpace:
      return fmt::format(
          "cross-space comparison rejected: query vector is in space `{}` but candidate embedding `{}` is in space "
          "`{}`; comparing vectors from different embedding spaces is meaningless",
          query_space, candidate_id, candidate_space);
    case Kind::DimensionMismatch:
      return fmt::format(
          "vector dimension mismatch: query vector has {} dimensions but candidate embedding `{}` has {}; cannot "
          "compute similarity",
          query_dimensions, candidate_id, candidate_dimensions);
    case Kind::ZeroMagnitude:
      return fmt::format("embedding `{}` has zero magnitude; cosine similarity is undefined for a zero vector",
                         candidate_id);
    case Kind::VectorDecode: return fmt::format("embedding `{}`: vector literal decode failed: {}", candidate_id, reason);
  }
  return {};
}

// Returns the reason for refusal, or nothing when the query is usable. The ranking relies on what
// it ensures: a non-empty vector of finite elements with a non-zero sum of squares.
std::optional<std::string> validate_vector_query(const VectorQuery& query) {
  if (query.space.empty()) return "query space must not be empty";
  if (query.vector.empty()) return "query vector must not be empty";
  double squares = 0;
  for (std::size_t i = 0; i < query.vector.size(); ++i) {
    if (!std::isfinite(query.vector[i])) return fmt::format("query vector element at index {} is non-finite", i);
    squares += query.vector[i] * query.vector[i];
  }
  // Without this test the query norm would be 0 and the scores would be 0/0, which is NaN.
  if (squares == 0) return "query vector has zero magnitude; cosine similarity is undefined";
  return std::nullopt;
}

std::expected<std::vector<RankedEmbedding>, VectorRankError> rank_embeddings_by_cosine(
    const VectorQuery& query, const std::vector<EmbeddingCandidate>& candidates, std::size_t top_k) {
  using K = VectorRankError::Kind;
  if (auto reason = validate_vector_query(query)) {
    VectorRankError e;
    e.kind = K::MalformedQuery;
    e.reason = std::move(*reason);
    return std::unexpected(std::move(e));
  }
  // Scores first, candidates copied only for the kept places.
  const std::size_t n = query.vector.size();
  double qq = 0;
  for (double q : query.vector) qq += q * q;
  const double q_norm = std::sqrt(qq);
  std::vector<double> scores;
  scores.reserve(candidates.size());
  // Candidates are checked in input order even when top_k is 0, so a bad candidate fails the call
  // wherever it would have ranked.
  for (const auto& c : candidates) {
    VectorRankError e;
    // Tested before the length, so a candidate that differs in both is reported as CrossSpace.
    // Equal lengths alone would not make two spaces comparable.
    if (c.space != query.space) {
      e.candidate_id = c.id;
      e.kind = K::CrossSpace;
      e.query_space = query.space;
      e.candidate_space = c.space;
      return std::unexpected(std::move(e));
    }
    // The loop below indexes both vectors up to n, so a shorter candidate would be read past its
    // end.
    if (c.vector.size() != n) {
      e.candidate_id = c.id;
      e.kind = K::DimensionMismatch;
      e.query_dimensions = n;
      e.candidate_dimensions = c.vector.size();
      return std::unexpected(std::move(e));
    }
    double dot = 0, cc = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double q = query.vector[i], v = c.vector[i];
      dot += q * v;
      cc += v * v;
    }
    if (cc == 0) {
      e.candidate_id = c.id;
      e.kind = K::ZeroMagnitude;
      return std::unexpected(std::move(e));
    }
    // For the query [3, 4] and the candidate [4, 3], dot is 24 and both norms are 5, so the score
    // is 24 / 25 = 0.96.
    scores.push_back(dot / (q_norm * std::sqrt(cc)));
  }
  // A NaN score (a non-finite candidate element) sorts after every number, so the order
  // stays a strict weak ordering; equal scores and ids keep their input order.
  std::vector<std::size_t> order(candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Scores 0.5, NaN, 0.9, 0.5 with ids b, a, c, a give the order 2, 3, 0, 1: the highest score,
  // then the tie settled by id, then NaN. The index comes last because partial_sort is not stable.
  auto before = [&](std::size_t a, std::size_t b) {
    const bool an = std::isnan(scores[a]), bn = std::isnan(scores[b]);
    if (an != bn) return bn;
    if (!an && scores[a] != scores[b]) return scores[a] > scores[b];
    if (candidates[a].id != candidates[b].id) return candidates[a].id < candidates[b].id;
    return a < b;
  };
  // The sort's middle iterator must not pass the end, so a top_k above the candidate count is cut
  // to that count.
  const std::size_t kept = std::min(top_k, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(), before);
  std::vector<RankedEmbedding> out;
  out.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) out.push_back({candidates[order[i]], scores[order[i]]});
  return out;
}

std::expected<std::vector<EmbeddingCandidate>, VectorRankError> read_embedding_candidates(Vuzuvozu& engine,
                                                                                         std::string_view tenant) {
  auto database = [](VuzuvozuError e) {
    VectorRankError out;
    out.kind = VectorRankError::Kind::Database;
    out.database = std::move(e);
    return std::unexpected(std::move(out));
  };
  auto rows = list_tenant_rows(engine, "Embedding", tenant);
  if (!rows) return database(std::move(rows.error()));
  std::vector<EmbeddingCandidate> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    EmbeddingCandidate c;
    // Each column is paired with the member it fills. Unlike the edge decoder, a column that
    // cannot be read as text fails the whole read. The id must be filled here, before the vector
    // errors below copy it.
    for (auto [column, target] : {std::pair{"id", &c.id}, std::pair{"target_id", &c.target_id},
                                  std::pair{"target_kind", &c.target_kind}, std::pair{"model", &c.model},
                                  std::pair{"space", &c.space}}) {
      auto text = read_text_column(row, "Embedding", column);
      if (!text) return database(std::move(text.error()));
      *target = std::move(*text);
    }
    VectorRankError decode;
    decode.kind = VectorRankError::Kind::VectorDecode;
    decode.candidate_id = c.id;
    const core::Value* v = row.get("vector");
    if (v && v->is_string()) {
      auto parsed = parse_vector_literal(*v->as_str());
      if (!parsed) {
        decode.reason = parsed.error().display();
        return std::unexpected(std::move(decode));
      }
      c.vector = std::move(*parsed);
    } else if (v && v->is_array()) {
      // A JSON column the driver already decoded.
      for (const auto& e : *v->as_array()) {
        // Integers are widened, so a JSON 3 counts as 3.0; an element that is neither integer nor
        // float is refused, as is a non-finite one.
        const auto number = e.is_integer() ? std::optional<double>(static_cast<double>(*e.as_integer())) : e.as_float();
        if (!number || !std::isfinite(*number)) {
          decode.reason = fmt::format("vector literal element {} is not a finite number", e.debug());
          return std::unexpected(std::move(decode));
        }
        c.vector.push_back(*number);
      }
    } else {
      // Reached when the column is missing or holds something other than text or an array.
      decode.reason = "expected a vector literal, got " + found_text(v);
      return std::unexpected(std::move(decode));
    }
    // Vector length is not compared here. An empty array gives an empty vector, which the ranking
    // then refuses as a dimension mismatch, since a valid query has at least one element.
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace rudivir::dudirar_evuvozaz::provenance
