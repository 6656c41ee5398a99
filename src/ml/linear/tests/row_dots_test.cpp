#include "ml/linear/internal/row_dots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace rudivir::ml::linear_internal {
namespace {

// Every row's value has the bits of the plain loop over its features, for row
// counts around the groups of four and eight, widths around the lane count, a
// start inside the matrix, rows padded past their width and strided columns.
TEST(RowDots, EachRowHasThePlainLoopsBits) {
  for (std::size_t d : {0u, 1u, 3u, 4u, 5u, 8u, 11u, 20u}) {
    const std::size_t n = 37, pad = d + 2;
    std::vector<double> data(n * pad * 2), coef(d);
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = std::sin(0.7 * static_cast<double>(k) + 0.1) * 1e3;
    for (std::size_t j = 0; j < d; ++j) coef[j] = std::cos(1.3 * static_cast<double>(j)) / 3.0;
    const MatrixView views[] = {{data.data(), n, d, static_cast<std::ptrdiff_t>(d), 1},
                                {data.data(), n, d, static_cast<std::ptrdiff_t>(pad), 1},
                                {data.data(), n, d, static_cast<std::ptrdiff_t>(2 * pad), 2}};
    for (const MatrixView& x : views)
      for (std::size_t begin : {0u, 3u})
        for (std::size_t end = begin; end <= n; ++end) {
          std::vector<double> out(end - begin, -1.0);
          row_dots(x, coef.data(), begin, end, out.data());
          for (std::size_t i = begin; i < end; ++i) {
            double want = 0.0;
            for (std::size_t j = 0; j < d; ++j) want += x(i, j) * coef[j];
            ASSERT_EQ(std::memcmp(&want, &out[i - begin], sizeof want), 0) << d << " " << begin << " " << end << " " << i;
          }
        }
  }
}

}  // namespace
}  // namespace rudivir::ml::linear_internal
