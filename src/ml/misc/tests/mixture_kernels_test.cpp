#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "ml/misc/internal/mixture_kernels.h"
#include "ml/misc/tests/misc_test_data.h"

namespace rudivir::ml::misc_internal {
namespace {

// Widths around the four-column tiles and row counts around the lane groups,
// against the plain double loops; each row's form has the same bits wherever
// the row sits in the block.
TEST(MixtureKernels, QuadraticFormsAndScatterMatchPlainSums) {
  for (const std::size_t d : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 10u, 13u}) {
    const Matrix p = misc_testing::normal_matrix(d, d, 100 + d);
    for (const std::size_t rows : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 33u}) {
      const Matrix x = misc_testing::normal_matrix(rows, d, 200 + rows);
      std::vector<double> deltas(rows * d);
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t k = 0; k < d; ++k) deltas[k * rows + r] = x(r, k);
      std::vector<double> forms(rows), lower(d * d, -7.0);
      quadratic_forms(deltas.data(), rows, d, p.data.data(), forms.data());
      lower_scatter(deltas.data(), rows, d, lower.data());
      for (std::size_t r = 0; r < rows; ++r) {
        double want = 0.0;
        for (std::size_t j = 0; j < d; ++j) {
          double acc = 0.0;
          for (std::size_t k = 0; k < d; ++k) acc += x(r, k) * p(k, j);
          want += acc * x(r, j);
        }
        ASSERT_EQ(forms[r], want) << "d=" << d << " rows=" << rows << " r=" << r;
      }
      for (std::size_t a = 0; a < d; ++a)
        for (std::size_t b = 0; b < d; ++b) {
          if (b > a) {
            EXPECT_EQ(lower[a * d + b], -7.0) << "above the diagonal is left alone";
            continue;
          }
          double want = 0.0, scale = 0.0;
          for (std::size_t r = 0; r < rows; ++r) {
            want += x(r, a) * x(r, b);
            scale += std::abs(x(r, a) * x(r, b));
          }
          ASSERT_NEAR(lower[a * d + b], want, 1e-14 * (scale + 1.0)) << "d=" << d << " rows=" << rows;
        }
    }
  }
}

}  // namespace
}  // namespace rudivir::ml::misc_internal
