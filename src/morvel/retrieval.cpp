/*
 * Provides the steps of ranking candidates by embedding similarity: obtaining the query vector
 * from the client, scoring a candidate by cosine, and ordering candidates by score. The query's
 * squared norm is an argument of cosine_score, so squared_norm need run only once for many
 * candidates. rank_order returns positions and leaves the scores in place. Failures travel as
 * RetrievalError, whose message reads the members belonging to its kind.
 */
#include "morvel/retrieval.h"

#include <fmt/format.h>

#include <cmath>

#include "morvel/llm/client.h"

namespace rudivir::morvel {

std::string RetrievalError::message() const {
  switch (kind) {
    case Kind::EmbeddingCallFailed: return fmt::format("embedding call failed: {}", client_error.message());
    case Kind::SpaceMismatch:
      return fmt::format("embedding-space mismatch at candidate {}: query space '{}' != candidate space '{}'", index,
                         query_space, candidate_space);
    case Kind::DimensionMismatch:
      return fmt::format("embedding dimension mismatch at candidate {}: query dim {} != candidate dim {}", index,
                         query_dim, candidate_dim);
    case Kind::EmptyQuery: return "empty query embedding: cannot fine-rank against a zero-dimension query vector";
  }
  return {};
}

// Sums in eight lanes and then adds the tail, grouped like the norm in cosine_score; rounding may
// differ from a plain left-to-right sum. For 11 values, 8 go through the lanes and 3 through the
// tail. An empty span gives 0.
double squared_norm(std::span<const double> v) {
  double acc[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    for (std::size_t k = 0; k < 8; ++k) acc[k] += v[i + k] * v[i + k];
  }
  double sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (; i < v.size(); ++i) sum += v[i] * v[i];
  return sum;
}

// Needs c to be at least as long as q, since q's length drives both loops, and q_norm_sq to be the
// squared norm, not its root. For q = (3, 4) and c = (4, 3) the dot product is 24 and both squared
// norms are 25, giving 24 / 25 = 0.96.
double cosine_score(std::span<const double> q, double q_norm_sq, std::span<const double> c) {
  // Eight independent lanes for the dot product and the candidate's norm: the loop
  // vectorises and the additions do not wait on each other.
  double dot[8] = {}, norm[8] = {};
  const std::size_t n = q.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t k = 0; k < 8; ++k) {
      dot[k] += q[i + k] * c[i + k];
      norm[k] += c[i + k] * c[i + k];
    }
  }
  double d = ((dot[0] + dot[1]) + (dot[2] + dot[3])) + ((dot[4] + dot[5]) + (dot[6] + dot[7]));
  double c_norm_sq = ((norm[0] + norm[1]) + (norm[2] + norm[3])) + ((norm[4] + norm[5]) + (norm[6] + norm[7]));
  for (; i < n; ++i) {
    d += q[i] * c[i];
    c_norm_sq += c[i] * c[i];
  }
  // A zero vector has no direction; it scores 0.0 instead of the NaN that 0 / 0 would give.
  if (q_norm_sq == 0.0 || c_norm_sq == 0.0) return 0.0;
  // Two roots instead of the root of the product, which could overflow: squared norms of 1e200
  // each would multiply past the range of a double.
  return d / (std::sqrt(q_norm_sq) * std::sqrt(c_norm_sq));
}

// Highest score first, with ties kept in index order: {0.2, 0.9, 0.2} gives {1, 0, 2}. A NaN score
// compares false both ways and so acts as a tie; the result still holds each index once.
std::vector<std::size_t> rank_order(std::span<const double> scores) {
  const std::size_t n = scores.size();
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // b goes before a only when it scores strictly higher.
  auto before = [&](std::size_t b, std::size_t a) { return scores[b] > scores[a]; };
  // Insertion sort handles short lists without a second buffer, and covers zero and one score too.
  if (n <= 20) {
    for (std::size_t i = 1; i < n; ++i) {
      const std::size_t x = order[i];
      std::size_t j = i;
      for (; j > 0 && before(x, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = x;
    }
    return order;
  }
  std::vector<std::size_t> tmp(n);
  // Merges sorted runs of doubling width: 21 scores take five passes, at widths 1, 2, 4, 8 and 16.
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      // Clamping to n handles a last run that is short or has no partner; then the right half is
      // empty and the left is copied over.
      const std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      std::size_t a = lo, b = mid, k = lo;
      while (a < mid && b < hi) tmp[k++] = before(order[b], order[a]) ? order[b++] : order[a++];
      while (a < mid) tmp[k++] = order[a++];
      while (b < hi) tmp[k++] = order[b++];
    }
    order.swap(tmp);
  }
  return order;
}

// client and options are held by reference, so both must live until the awaitable has finished;
// text is taken by value and kept in the coroutine.
boost::asio::awaitable<std::expected<std::vector<double>, RetrievalError>> embed_query(const LlmClient& client,
                                                                                        const EmbedRequest& options,
                                                                                        std::string text) {
  std::vector<std::string> texts{std::move(text)};
  auto rows = co_await client.embed(texts, options);
  if (!rows) {
    RetrievalError e{RetrievalError::Kind::EmbeddingCallFailed};
    e.client_error = std::move(rows.error());
    co_return std::unexpected(std::move(e));
  }
  // No rows at all and an empty first row both count as an empty query. Only the first row is
  // used, as only one text was sent.
  if (rows->empty() || rows->front().empty()) co_return std::unexpected(RetrievalError{RetrievalError::Kind::EmptyQuery});
  co_return std::move(rows->front());
}

}  // namespace rudivir::morvel
