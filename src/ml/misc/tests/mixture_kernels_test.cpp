#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <utility>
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

// Widths around the four-feature groups, row ranges around the groups of four
// and the bands, contiguous and strided rows, with and without a row scale:
// every deviation is the plain subtraction (and product), at its feature's place.
TEST(MixtureKernels, DeviationsByFeatureMatchPlainLoops) {
  for (const std::size_t d : {1u, 3u, 4u, 5u, 8u, 10u}) {
    const Matrix wide = misc_testing::normal_matrix(80, d + 2, 700 + d);
    const Matrix mean = misc_testing::normal_matrix(1, d, 800 + d);
    const Matrix scale = misc_testing::normal_matrix(1, 80, 900 + d);
    const MatrixView strided{wide.data.data(), 80, d, static_cast<std::ptrdiff_t>(d + 2), 1};
    const Matrix kept = Matrix::copy_of(strided);
    // Packed rows, rows with a gap after them, and the columns read backwards.
    const MatrixView views[] = {kept.view(), strided,
                                MatrixView{wide.data.data() + d - 1, 80, d, static_cast<std::ptrdiff_t>(d + 2), -1}};
    for (const MatrixView& x : views)
      for (const auto& [begin, end] : {std::pair<std::size_t, std::size_t>{0, 80}, {3, 70}, {5, 8}, {33, 34}})
        for (const bool scaled : {false, true}) {
          const std::size_t rows = end - begin;
          std::vector<double> out(rows * d, -7.0);
          deviations_by_feature(x, begin, end, mean.data.data(), scaled ? scale.data.data() : nullptr, out.data());
          for (std::size_t i = begin; i < end; ++i)
            for (std::size_t j = 0; j < d; ++j) {
              const double delta = x(i, j) - mean(0, j);
              ASSERT_EQ(out[j * rows + (i - begin)], scaled ? delta * scale(0, i - begin) : delta)
                  << "d=" << d << " rows [" << begin << ", " << end << ") i=" << i << " j=" << j;
            }
        }
  }
}

}  // namespace
}  // namespace rudivir::ml::misc_internal
