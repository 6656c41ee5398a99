// The parallel loop of the vectorisers: documents in fixed chunks on the ML pool,
// one matcher per chunk, each chunk writing its own rows; the chunks are joined in
// order, so the result never depends on the thread count. The first failing
// document (in corpus order) decides the error.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ml/core/dataset.h"
#include "ml/core/error.h"
#include "ml/core/parallel.h"
#include "ml/text/analyzer.h"

namespace rudivir::ml::text_internal {

inline constexpr std::size_t kDocumentsPerChunk = 256;

// The documents of one chunk of the loops that analyze each document on its
// own: enough chunks that a small corpus still spreads over the pool (a chunk's
// matcher costs little), at most kDocumentsPerChunk. The chunks only divide the
// work: the rows they make are joined in order.
inline std::size_t documents_per_chunk(std::size_t documents) {
  const std::size_t threads = parallel::thread_count();
  const std::size_t share = (documents + threads - 1) / (threads == 0 ? 1 : threads);
  return share < 16 ? 16 : (share > kDocumentsPerChunk ? kDocumentsPerChunk : share);
}

// The stored entries of consecutive rows.
struct RowPiece {
  std::vector<std::size_t> ends;  // stored entries up to the end of each row, within the piece
  std::vector<std::size_t> indices;
  std::vector<double> values;
  std::optional<MlError> error;
};

// Joins the pieces into one checked row-compressed matrix (the first piece's error
// instead, if any).
std::expected<Dataset, MlError> join_rows(std::vector<RowPiece>& pieces, std::size_t rows, std::size_t cols,
                                          Dataset::FeatureNames names = std::nullopt);

// Runs row(i, matcher, piece) for every document i, chunk by chunk; row appends
// row i's entries (ascending columns) to the piece and returns false after setting
// piece.error. `make_matcher()` gives each chunk its matcher.
template <typename MakeMatcher, typename Row>
std::expected<Dataset, MlError> parallel_rows(std::size_t rows, std::size_t cols, MakeMatcher&& make_matcher,
                                              Row&& row) {
  const std::size_t per_chunk = documents_per_chunk(rows);
  const std::size_t chunks = (rows + per_chunk - 1) / per_chunk;
  std::vector<RowPiece> pieces(chunks);
  parallel::for_each(chunks, [&](std::size_t k) {
    RowPiece& piece = pieces[k];
    auto matcher = make_matcher();
    const std::size_t begin = k * per_chunk;
    const std::size_t end = begin + per_chunk < rows ? begin + per_chunk : rows;
    piece.ends.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      if (!row(i, matcher, piece)) return;
      piece.ends.push_back(piece.indices.size());
    }
  });
  return join_rows(pieces, rows, cols);
}

// The analyzed terms of every document, in corpus order.
std::expected<std::vector<std::vector<std::string>>, MlError> analyze_all(const Analyzer& analyzer,
                                                                          std::span<const std::string> corpus);

// Divides the entries by their sum of absolute values (l1) or Euclidean length (l2)
// when that is positive.
void normalise_l1(std::span<double> values);
void normalise_l2(std::span<double> values);

}  // namespace rudivir::ml::text_internal
