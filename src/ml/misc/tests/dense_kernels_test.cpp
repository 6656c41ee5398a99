#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "ml/misc/internal/dense_kernels.h"
#include "ml/misc/tests/misc_test_data.h"

namespace rudivir::ml::misc_internal {
namespace {

// Widths around the eight- and four-column tiles, row ranges around the groups
// of four, the left factor read as stored and transposed: every entry has the
// bits of the plain sum in q order, its bias or scaled addition after it, and
// the rows outside [i0, i1) are left alone.
TEST(DenseKernels, ProductsMatchPlainSumsInEveryTileAndTail) {
  const std::size_t nq = 7;
  for (const std::size_t width : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 11u, 12u, 13u, 16u, 19u}) {
    const Matrix b = misc_testing::normal_matrix(nq, width, 300 + width);
    const Matrix bias = misc_testing::normal_matrix(1, width, 400 + width);
    for (const std::size_t rows : {1u, 3u, 4u, 5u, 8u, 9u, 10u}) {
      const Matrix c = misc_testing::normal_matrix(rows, nq, 500 + rows);
      const Matrix ct = misc_testing::normal_matrix(nq, rows, 600 + rows);  // read as its transpose
      const std::size_t i0 = rows > 4 ? 1 : 0, i1 = rows;
      std::vector<double> stored(rows * width, -7.0), plain(rows * width, -7.0), added(rows * width, 0.5),
          from_transpose(rows * width, -7.0);
      product_rows(c.data.data(), nq, 1, nq, b.data.data(), width, bias.data.data(), stored.data(), i0, i1);
      product_rows(c.data.data(), nq, 1, nq, b.data.data(), width, nullptr, plain.data(), i0, i1);
      product_rows_add(c.data.data(), nq, 1, nq, b.data.data(), width, 0.25, added.data(), i0, i1);
      product_rows(ct.data.data(), 1, rows, nq, b.data.data(), width, nullptr, from_transpose.data(), i0, i1);
      for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < width; ++j) {
          const std::size_t at = i * width + j;
          if (i < i0) {
            EXPECT_EQ(stored[at], -7.0);
            EXPECT_EQ(added[at], 0.5);
            continue;
          }
          double sum = 0.0, sum_t = 0.0;
          for (std::size_t q = 0; q < nq; ++q) {
            sum += c(i, q) * b(q, j);
            sum_t += ct(q, i) * b(q, j);
          }
          ASSERT_EQ(stored[at], sum + bias(0, j)) << "width " << width << ", rows " << rows << ", " << i << "," << j;
          ASSERT_EQ(plain[at], sum);
          ASSERT_EQ(added[at], 0.5 + 0.25 * sum);
          ASSERT_EQ(from_transpose[at], sum_t);
        }
    }
  }
}

}  // namespace
}  // namespace rudivir::ml::misc_internal
