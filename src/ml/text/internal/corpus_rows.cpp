/*
 * Supplies the steps around the parallel row loop: analyzing a corpus chunk by chunk, joining the
 * chunks' rows into one matrix, and scaling a row. Tasks write only to slots of their own, and
 * results and errors are gathered in chunk order afterwards.
 */
#include "ml/text/internal/corpus_rows.h"

#include <cmath>
#include <utility>

namespace rudivir::ml::text_internal {

std::expected<Dataset, MlError> join_rows(std::vector<RowPiece>& pieces, std::size_t rows, std::size_t cols,
                                          Dataset::FeatureNames names) {
  // A chunk stops at its first failing document, so the first error in piece order belongs to the
  // earliest failing document.
  for (RowPiece& piece : pieces)
    if (piece.error) return std::unexpected(std::move(*piece.error));
  SparseMatrix m;
  m.rows = rows;
  m.cols = cols;
  m.order = SparseOrder::RowMajor;
  std::size_t stored = 0;
  for (const RowPiece& piece : pieces) stored += piece.indices.size();
  m.offsets.reserve(rows + 1);
  m.indices.reserve(stored);
  m.values.reserve(stored);
  m.offsets.push_back(0);
  for (RowPiece& piece : pieces) {
    const std::size_t base = m.indices.size();
    // Ends count from the start of their piece and are shifted by what is already stored. Pieces
    // with ends 2, 5 and 1, 3 give the offsets 0, 2, 5, 6, 8.
    for (std::size_t end : piece.ends) m.offsets.push_back(base + end);
    m.indices.insert(m.indices.end(), piece.indices.begin(), piece.indices.end());
    m.values.insert(m.values.end(), piece.values.begin(), piece.values.end());
    // Frees each piece once copied, so memory does not hold two full copies until the end.
    piece = RowPiece{};
  }
  return Dataset::sparse(std::move(m), std::move(names));
}

std::expected<std::vector<std::vector<std::string>>, MlError> analyze_all(const Analyzer& analyzer,
                                                                          std::span<const std::string> corpus) {
  const std::size_t n = corpus.size();
  const std::size_t per_chunk = documents_per_chunk(n);
  const std::size_t chunks = (n + per_chunk - 1) / per_chunk;
  std::vector<std::vector<std::string>> terms(n);
  std::vector<std::optional<MlError>> errors(chunks);
  parallel::for_each(chunks, [&](std::size_t k) {
    auto matcher = analyzer.matcher();
    const std::size_t begin = k * per_chunk;
    const std::size_t end = begin + per_chunk < n ? begin + per_chunk : n;
    for (std::size_t i = begin; i < end; ++i) {
      auto found = analyzer.analyze(corpus[i], matcher);
      if (!found) {
        errors[k].emplace(std::move(found.error()));
        // Leaves only this chunk's task; other chunks carry on, and their terms are discarded when
        // the error is returned.
        return;
      }
      terms[i] = std::move(*found);
    }
  });
  for (auto& error : errors)
    if (error) return std::unexpected(std::move(*error));
  return terms;
}

void normalise_l1(std::span<double> values) {
  double sum = 0.0;
  for (double v : values) sum += std::fabs(v);
  // An empty or all-zero row is left as it is instead of being divided by zero.
  if (sum > 0.0)
    for (double& v : values) v /= sum;
}

void normalise_l2(std::span<double> values) {
  double sum = 0.0;
  for (double v : values) sum += v * v;
  if (sum > 0.0) {
    const double length = std::sqrt(sum);
    for (double& v : values) v /= length;
  }
}

}  // namespace rudivir::ml::text_internal
