/*
 * Learns one weight per column from how many entries above 0 it holds, then scales the rows of
 * count matrices and normalises them as the norm asks. Each way of fitting ends in weighting_of:
 * TfidfTransformer::fit counts from a matrix, while TfidfVectorizer::fit takes the counts from its
 * count vectoriser. FittedTfidfTransformer::transform only reads the learned weights and builds
 * new rows in chunks on the pool.
 */
#include "ml/text/tfidf.h"

#include <cmath>
#include <utility>

#include "ml/core/parallel.h"
#include "ml/text/internal/corpus_rows.h"

namespace rudivir::ml {

namespace {

// The unit of parallel work in transform: 2500 rows make (2500 + 1023) / 1024 = 3 chunks, the last
// holding rows 2048 to 2499.
constexpr std::size_t kRowsPerChunk = 1024;

// The callers read `indices` as column numbers, which holds only for row-major storage; in
// column-major storage they would be row numbers.
std::expected<void, MlError> check_row_compressed(const SparseMatrix& counts) {
  if (counts.order == SparseOrder::RowMajor) return {};
  return std::unexpected(MlError::invalid_input("count matrix must be row-compressed"));
}

// The weighting of `rows` documents whose columns have the document counts df.
FittedTfidfTransformer weighting_of(const TfidfTransformer& config, std::vector<double> df, std::size_t rows) {
  // The starting 1.0 is neutral. It stays when idf is off, and for an unsmoothed column found in
  // no document, where n / df would divide by zero.
  std::vector<double> idf(df.size(), 1.0);
  if (config.use_idf) {
    const double n = static_cast<double>(rows);
    for (std::size_t j = 0; j < df.size(); ++j) {
      // With n = 3 and df = 1, smoothing gives ln(4 / 2) + 1 = 1.69 and the plain form ln(3 / 1) +
      // 1 = 2.10; a column present in all 3 documents gets 1 either way.
      if (config.smooth_idf)
        idf[j] = std::log((n + 1.0) / (df[j] + 1.0)) + 1.0;
      else if (df[j] > 0.0)
        idf[j] = std::log(n / df[j]) + 1.0;
    }
  }
  return FittedTfidfTransformer(std::move(idf), config.norm, config.use_idf, config.sublinear_tf);
}

}  // namespace

std::expected<FittedTfidfTransformer, MlError> TfidfTransformer::fit(const SparseMatrix& counts) const {
  const std::size_t n = counts.rows;
  const std::size_t m = counts.cols;
  if (auto ok = check_row_compressed(counts); !ok) return std::unexpected(ok.error());
  if (n == 0 || m == 0)
    return std::unexpected(MlError::invalid_input("count matrix must have at least 1 row and 1 column"));
  std::vector<double> df(m, 0.0);
  // Per row, so a column repeated within one row (not made here) counts as stored.
  for (std::size_t k = 0; k < counts.values.size(); ++k)
    if (counts.values[k] > 0.0) df[counts.indices[k]] += 1.0;
  return weighting_of(*this, std::move(df), n);
}

std::expected<Dataset, MlError> FittedTfidfTransformer::transform(const SparseMatrix& counts,
                                                                  Dataset::FeatureNames names) const {
  // Keeps the lookup idf_[counts.indices[k]] below within the learned columns.
  if (counts.cols != idf_.size())
    return std::unexpected(MlError::dimension_mismatch(std::to_string(idf_.size()) + " features",
                                                       std::to_string(counts.cols) + " columns"));
  if (auto ok = check_row_compressed(counts); !ok) return std::unexpected(ok.error());
  const std::size_t rows = counts.rows;
  // Offsets may start above 0; subtracting the first makes them positions in `values` and
  // `indices`.
  const std::size_t base = counts.offsets.empty() ? 0 : counts.offsets.front();
  const std::size_t chunks = (rows + kRowsPerChunk - 1) / kRowsPerChunk;
  std::vector<text_internal::RowPiece> pieces(chunks);
  parallel::for_each(chunks, [&](std::size_t c) {
    text_internal::RowPiece& piece = pieces[c];
    const std::size_t begin = c * kRowsPerChunk;
    const std::size_t end = begin + kRowsPerChunk < rows ? begin + kRowsPerChunk : rows;
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t row_begin = piece.values.size();
      for (std::size_t k = counts.offsets[i] - base; k < counts.offsets[i + 1] - base; ++k) {
        double w = counts.values[k];
        // Written as a negation so that NaN is dropped too.
        if (!(w > 0.0)) continue;
        // The logarithm damps the raw count, so it must come before the idf factor: a count of 3
        // becomes 2.10, a count of 1 stays 1.
        if (sublinear_tf_) w = std::log(w) + 1.0;
        if (use_idf_) w *= idf_[counts.indices[k]];
        piece.indices.push_back(counts.indices[k]);
        piece.values.push_back(w);
      }
      // Taken only once the row is complete, since push_back may move the storage.
      std::span<double> row(piece.values.data() + row_begin, piece.values.size() - row_begin);
      if (norm_ == Norm::L1) text_internal::normalise_l1(row);
      if (norm_ == Norm::L2) text_internal::normalise_l2(row);
      // Recorded even for a row left without entries, so every row keeps its place.
      piece.ends.push_back(piece.indices.size());
    }
  });
  return text_internal::join_rows(pieces, rows, counts.cols, std::move(names));
}

std::expected<FittedTfidfVectorizer, MlError> TfidfVectorizer::fit(std::span<const std::string> corpus) const {
  // The weighting needs each column's document count only, not the count matrix.
  auto counted = count.fit_frequencies(corpus);
  if (!counted) return std::unexpected(counted.error());
  FittedTfidfTransformer weights = weighting_of(weighting(), std::move(counted->document_frequency), corpus.size());
  return FittedTfidfVectorizer(std::move(counted->fitted), std::move(weights));
}

std::expected<TfidfFitTransformed, MlError> TfidfVectorizer::fit_transform(std::span<const std::string> corpus) const {
  auto counted = count.fit_transform(corpus);
  if (!counted) return std::unexpected(counted.error());
  // Refers into counted->matrix, which stays in place; only counted->fitted is moved out at the
  // end.
  const SparseMatrix& counts = *counted->matrix.sparse_matrix();
  auto weights = weighting().fit(counts);
  if (!weights) return std::unexpected(weights.error());
  auto weighted = weights->transform(counts);
  if (!weighted) return std::unexpected(weighted.error());
  return TfidfFitTransformed{FittedTfidfVectorizer(std::move(counted->fitted), std::move(*weights)),
                             std::move(*weighted)};
}

std::expected<Dataset, MlError> FittedTfidfVectorizer::transform(std::span<const std::string> corpus) const {
  // Counting uses the learned vocabulary, so the columns match the weights.
  auto counts = count_.transform(corpus);
  if (!counts) return std::unexpected(counts.error());
  return weighting_.transform(*counts->sparse_matrix());
}

}  // namespace rudivir::ml
