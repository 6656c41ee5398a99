#include "ml/linalg/internal/gram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/core/random.h"

namespace rudivir::ml {
namespace {

Matrix random_matrix(std::size_t rows, std::size_t cols, std::uint64_t seed) {
  ChaChaRng rng = seeded_rng(seed);
  Matrix m(rows, cols);
  for (double& v : m.data) v = standard_normal(rng);
  return m;
}

// x as the same numbers in three layouts: row-major, column-major and rows
// padded past their width (a strided slice of a wider matrix).
struct Layouts {
  std::vector<double> column_major, padded;
  MatrixView columns, rows_padded;
};

Layouts layouts_of(const Matrix& x) {
  Layouts out;
  const std::size_t n = x.rows, d = x.cols, pad = d + 3;
  out.column_major.resize(n * d);
  out.padded.assign(n * pad, -7.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < d; ++j) {
      out.column_major[j * n + i] = x(i, j);
      out.padded[i * pad + j] = x(i, j);
    }
  out.columns = {out.column_major.data(), n, d, 1, static_cast<std::ptrdiff_t>(n)};
  out.rows_padded = {out.padded.data(), n, d, static_cast<std::ptrdiff_t>(pad), 1};
  return out;
}

// Small integers: every product and sum is exact, so the sums must equal the
// schoolbook ones bit for bit, whatever the blocking. Widths around the lane
// count, one block, two, and more blocks than partial sums (on the pool).
TEST(GramSumsTest, EqualTheSchoolbookSumsOnExactData) {
  const struct {
    std::size_t n, d;
  } cases[] = {{1, 1}, {7, 3}, {512, 4}, {513, 5}, {1000, 8}, {1500, 9}, {3000, 50}, {70000, 9}, {2000, 0}, {2000, 131}, {600, 140}};
  for (const auto& c : cases) {
    Matrix x(c.n, c.d);
    std::vector<double> y(c.n), shift(c.d), keep(c.d, 1.0);
    for (std::size_t i = 0; i < c.n; ++i) {
      for (std::size_t j = 0; j < c.d; ++j) x(i, j) = static_cast<double>(static_cast<int>((i * 7 + j * 13) % 11) - 5);
      y[i] = static_cast<double>(static_cast<int>((i * 5) % 9) - 4);
    }
    for (std::size_t j = 0; j < c.d; ++j) shift[j] = static_cast<double>(j % 3);
    if (c.d > 1) keep[1] = 0.0;
    // Row weights of 1, 2 and 3 keep every product exact.
    std::vector<double> scale(c.n);
    for (std::size_t i = 0; i < c.n; ++i) scale[i] = static_cast<double>(i % 3 + 1);
    const Layouts l = layouts_of(x);
    enum Read { kPlain, kCentred, kScaled };
    for (const Read read : {kPlain, kCentred, kScaled}) {
      const auto at = [&](std::size_t i, std::size_t a) {
        if (read == kPlain) return x(i, a);
        return (read == kScaled ? scale[i] : 1.0) * (x(i, a) - shift[a]) * keep[a];
      };
      std::vector<double> xtx(c.d * c.d, 0.0), xty(c.d, 0.0);
      for (std::size_t i = 0; i < c.n; ++i)
        for (std::size_t a = 0; a < c.d; ++a) {
          const double va = at(i, a);
          xty[a] += va * y[i];
          for (std::size_t b = 0; b < c.d; ++b) xtx[a * c.d + b] += va * at(i, b);
        }
      for (const MatrixView view : {x.view(), l.columns, l.rows_padded}) {
        const internal::GramSums s = read == kPlain     ? internal::gram_sums(view, VectorView::of(y))
                                     : read == kCentred ? internal::gram_sums(view, VectorView::of(y), shift, keep)
                                                        : internal::gram_sums(view, VectorView::of(y), scale, shift, keep);
        ASSERT_EQ(s.xtx.rows(), static_cast<Eigen::Index>(c.d));
        ASSERT_EQ(s.xty.size(), static_cast<Eigen::Index>(c.d));
        for (std::size_t a = 0; a < c.d; ++a) {
          const auto ea = static_cast<Eigen::Index>(a);
          EXPECT_EQ(s.xty(ea), xty[a]) << c.n << "x" << c.d << " read " << read << " entry " << a;
          for (std::size_t b = 0; b < c.d; ++b)
            EXPECT_EQ(s.xtx(ea, static_cast<Eigen::Index>(b)), xtx[a * c.d + b])
                << c.n << "x" << c.d << " read " << read << " entry " << a << "," << b;
        }
      }
    }
  }
}

// Rounding data: the sums are symmetric and carry the same bits for every
// layout of x, for a strided y and at any thread count.
TEST(GramSumsTest, TheSameBitsForAnyLayoutOrThreadCount) {
  for (const std::size_t d : {3u, 20u, 50u}) {
    const std::size_t n = 40000;
    const Matrix x = random_matrix(n, d, 31 + d);
    const Matrix y2 = random_matrix(n, 2, 32);  // column 0 read with stride 2
    const VectorView y{y2.data.data(), n, 2};
    const Layouts l = layouts_of(x);
    internal::GramSums one, eight;
    parallel::run_with_threads(1, [&] { one = internal::gram_sums(x.view(), y); });
    parallel::run_with_threads(8, [&] { eight = internal::gram_sums(l.columns, y); });
    const internal::GramSums padded = internal::gram_sums(l.rows_padded, y);
    EXPECT_TRUE(one.xtx == one.xtx.transpose()) << d;
    EXPECT_TRUE(one.xtx == eight.xtx && one.xty == eight.xty) << d;
    EXPECT_TRUE(one.xtx == padded.xtx && one.xty == padded.xty) << d;
    double worst = 0.0;
    for (std::size_t a = 0; a < d; ++a) {
      double s = 0.0;
      for (std::size_t i = 0; i < n; ++i) s += x(i, a) * x(i, 0);
      worst = std::max(worst, std::abs(s - one.xtx(static_cast<Eigen::Index>(a), 0)));
    }
    EXPECT_LT(worst, 1e-9 * static_cast<double>(n));
  }
}

}  // namespace
}  // namespace rudivir::ml
