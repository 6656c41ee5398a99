// The pieces the forest and bagging ensembles share: drawing one member's rows and
// columns, reading a row through a member's column list, and running per-row work
// in fixed chunks on the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ml/core/chacha.h"
#include "ml/core/matrix.h"
#include "ml/core/parallel.h"
#include "ml/tree/cart.h"

namespace rudivir::ml::ensemble_internal {

// r row indices drawn uniformly from [0, n) with replacement, in draw order.
std::vector<std::size_t> bootstrap_rows(ChaChaRng& rng, std::size_t n, std::uint64_t r);

// The first m entries of a shuffle of 0 .. p-1.
std::vector<std::size_t> random_columns(ChaChaRng& rng, std::size_t p, std::size_t m);

// The leaf value a member reaches for one row of the full-width input.
inline double member_predict(std::span<const TreeNode> nodes, std::span<const std::size_t> features,
                             const double* row, std::ptrdiff_t col_stride) {
  return nodes[leaf_of(nodes, [&](std::size_t f) {
           return row[static_cast<std::ptrdiff_t>(features[f]) * col_stride];
         })].value;
}

// x itself when rows are contiguous, else a row-major copy held in `storage`.
MatrixView row_major_input(MatrixView x, Matrix& storage);

// task(begin, end) over fixed chunks of rows.
template <typename Task>
void for_row_chunks(std::size_t n, Task&& task) {
  parallel::for_each_chunk(n, 512, task);
}

// "{prefix}{index}{middle}{error text}".
std::string member_failure(const char* prefix, std::size_t index, const char* middle, const std::string& error);

}  // namespace rudivir::ml::ensemble_internal
