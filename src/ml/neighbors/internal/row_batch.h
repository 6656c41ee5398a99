// Answers the query rows of a batch in fixed chunks and collects the answers in
// row order: one chunk on the calling thread for small batches, the chunks on the
// pool otherwise. Each row's answer depends on that row alone, so the result is the
// same at any thread count. A row may fail; the batch then fails with the error of
// the lowest failing row.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"
#include "ml/core/parallel.h"

namespace rudivir::ml::neighbors_internal {

inline constexpr std::size_t kNoFailure = static_cast<std::size_t>(-1);

inline MlError width_mismatch(std::size_t expected, std::size_t got) {
  return MlError::dimension_mismatch(std::to_string(expected) + " features", std::to_string(got) + " features");
}

// The rows per chunk for a given rough cost per row (element operations), at
// least `min_rows`.
inline std::size_t chunk_rows(std::size_t work_per_row, std::size_t min_rows = 1) {
  constexpr std::size_t kChunkWork = std::size_t{1} << 16;
  return std::max<std::size_t>(min_rows, kChunkWork / (work_per_row + 1));
}

// chunk(begin, end, out) writes out[i] for the rows [begin, end) and returns the
// first failing row or kNoFailure; fail(row) builds that row's error.
template <typename Chunk, typename Fail>
std::expected<std::vector<double>, MlError> answer_chunks(std::size_t n, std::size_t grain, Chunk&& chunk,
                                                          Fail&& fail) {
  std::vector<double> out(n, 0.0);
  std::size_t first_failure = kNoFailure;
  if (n <= grain) {
    first_failure = chunk(std::size_t{0}, n, out);
  } else {
    const std::size_t chunks = (n + grain - 1) / grain;
    std::vector<std::size_t> failures(chunks, kNoFailure);
    parallel::for_each(chunks, [&](std::size_t c) {
      const std::size_t begin = c * grain;
      failures[c] = chunk(begin, std::min(n, begin + grain), out);
    });
    for (std::size_t f : failures) {
      if (f != kNoFailure) {
        first_failure = f;
        break;
      }
    }
  }
  if (first_failure != kNoFailure) return std::unexpected(fail(first_failure));
  return out;
}

// Row by row: answer(row, values) -> std::optional<double>, nullopt for a failed row.
template <typename Answer, typename Fail>
std::expected<std::vector<double>, MlError> answer_rows(MatrixView x, std::size_t work_per_row, Answer&& answer,
                                                        Fail&& fail) {
  return answer_chunks(
      x.rows, chunk_rows(work_per_row),
      [&](std::size_t begin, std::size_t end, std::vector<double>& out) {
        std::vector<double> row(x.cols);
        for (std::size_t i = begin; i < end; ++i) {
          for (std::size_t j = 0; j < x.cols; ++j) row[j] = x(i, j);
          const std::optional<double> value = answer(i, row);
          if (!value) return i;
          out[i] = *value;
        }
        return kNoFailure;
      },
      fail);
}

}  // namespace rudivir::ml::neighbors_internal
