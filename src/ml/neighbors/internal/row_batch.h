// Runs one function per query row of a batch and collects the answers in row
// order: small batches on the calling thread, larger ones in fixed chunks on the
// pool. Each row's answer depends on that row alone, so the result is the same at
// any thread count. A row may fail; the batch then fails with the error of the
// lowest failing row.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"
#include "ml/core/parallel.h"

namespace rudivir::ml::neighbors_internal {

inline MlError width_mismatch(std::size_t expected, std::size_t got) {
  return MlError::dimension_mismatch(std::to_string(expected) + " features", std::to_string(got) + " features");
}

// answer(row, buffer) -> std::optional<double>: nullopt marks a failed row, whose
// error fail(row) builds. `work_per_row` (rough element operations) decides
// whether the pool pays off.
template <typename Answer, typename Fail>
std::expected<std::vector<double>, MlError> answer_rows(MatrixView x, std::size_t work_per_row, Answer&& answer,
                                                        Fail&& fail) {
  const std::size_t n = x.rows;
  std::vector<double> out(n, 0.0);
  constexpr std::size_t kNoFailure = static_cast<std::size_t>(-1);
  auto run = [&](std::size_t begin, std::size_t end) -> std::size_t {
    std::vector<double> row(x.cols);
    for (std::size_t i = begin; i < end; ++i) {
      for (std::size_t j = 0; j < x.cols; ++j) row[j] = x(i, j);
      const std::optional<double> value = answer(i, row);
      if (!value) return i;
      out[i] = *value;
    }
    return kNoFailure;
  };
  std::size_t first_failure = kNoFailure;
  constexpr std::size_t kSerialWork = std::size_t{1} << 16;
  if (n <= 1 || n * (work_per_row + 1) <= kSerialWork) {
    first_failure = run(0, n);
  } else {
    const std::size_t grain = std::max<std::size_t>(1, kSerialWork / (work_per_row + 1));
    const std::size_t chunks = (n + grain - 1) / grain;
    std::vector<std::size_t> failures(chunks, kNoFailure);
    parallel::for_each(chunks, [&](std::size_t c) {
      const std::size_t begin = c * grain;
      failures[c] = run(begin, std::min(n, begin + grain));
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

}  // namespace rudivir::ml::neighbors_internal
