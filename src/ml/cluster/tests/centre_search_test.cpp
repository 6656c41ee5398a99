// The nearest-centre search over transposed centres against measuring one centre
// at a time, on data full of ties, far from the origin, with overflowing
// distances, with no columns, and for centre counts of every register group.
#include "ml/cluster/internal/centre_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ml/cluster/internal/distance.h"
#include "ml/cluster/internal/seeding.h"
#include "ml/cluster/kmeans.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"

namespace rudivir::ml {
namespace {

struct Case {
  std::string name;
  Matrix x;
  Matrix centres;
};

Matrix random_matrix(std::size_t rows, std::size_t cols, std::uint64_t seed, double offset, double scale,
                     bool integers) {
  Matrix m(rows, cols);
  ChaChaRng rng = seeded_rng(seed);
  for (double& v : m.data)
    v = offset + scale * (integers ? static_cast<double>(uniform_below(rng, 4)) : standard_normal(rng));
  return m;
}

// Centres that are rows of x (exact zero distances and many exact ties).
Matrix rows_of(const Matrix& x, std::vector<std::size_t> rows) {
  Matrix out(rows.size(), x.cols);
  for (std::size_t c = 0; c < rows.size(); ++c)
    for (std::size_t j = 0; j < x.cols; ++j) out(c, j) = x(rows[c], j);
  return out;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  const Matrix grid = random_matrix(700, 3, 1, 0.0, 1.0, true);
  out.push_back({"integer grid, centres on rows", grid, rows_of(grid, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9})});
  const Matrix far = random_matrix(600, 4, 2, 1e7, 1e-3, false);
  out.push_back({"far offset, tiny spread", far, random_matrix(6, 4, 3, 1e7, 1e-3, false)});
  const Matrix tied = random_matrix(500, 5, 4, 1e6, 1.0, true);
  out.push_back({"far offset, integer ties", tied, rows_of(tied, {3, 3, 10, 11, 12})});
  // Squares beyond the largest double: every distance is +inf, the fallback stays.
  const Matrix huge = random_matrix(40, 2, 5, 0.0, 1e200, false);
  out.push_back({"overflowing distances", huge, random_matrix(3, 2, 6, 0.0, 1e200, false)});
  out.push_back({"overflowing rows", huge, random_matrix(3, 2, 6, 0.0, 1.0, false)});
  const Matrix many = random_matrix(400, 7, 9, 0.0, 1.0, true);
  out.push_back({"more centres than one register group", many, random_matrix(21, 7, 10, 0.0, 1.0, true)});
  out.push_back({"one centre", many, rows_of(many, {4})});
  out.push_back({"no columns", Matrix(30, 0), Matrix(4, 0)});
  return out;
}

TEST(CentreSearchTest, LabelsAndDistancesEqualTheExactScan) {
  for (const Case& c : cases()) {
    const std::size_t n = c.x.rows;
    for (const MatrixView view : {c.x.view(), MatrixView{c.x.data.data(), n, c.x.cols,
                                                         static_cast<std::ptrdiff_t>(c.x.cols), 1}}) {
      std::vector<std::uint64_t> labels(n), expected(n);
      std::vector<double> best(n), expected_best(n);
      for (std::size_t i = 0; i < n; ++i) labels[i] = expected[i] = i % c.centres.rows;  // fallbacks
      for (std::size_t i = 0; i < n; ++i)
        expected[i] = cluster_internal::nearest_centre(view, i, c.centres, expected[i], &expected_best[i]);
      cluster_internal::assign_nearest(c.centres, view, labels.data(), best.data());
      EXPECT_EQ(labels, expected) << c.name;
      EXPECT_EQ(best, expected_best) << c.name;
    }
  }
}

TEST(CentreSearchTest, ListedRowsEqualTheExactScan) {
  // Rows named in any order, some more than once, as a batch draws them.
  for (const Case& c : cases()) {
    const std::size_t n = c.x.rows;
    std::vector<std::size_t> rows;
    for (std::size_t i = n; i-- > 0;) rows.push_back(i);
    for (std::size_t i = 0; i < n; i += 3) rows.push_back(i);
    cluster_internal::CentreSearch search;
    search.reset(c.centres);
    cluster_internal::CentreSearch::Scratch scratch;
    std::vector<std::uint64_t> labels(rows.size()), expected(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) labels[r] = expected[r] = r % c.centres.rows;  // fallbacks
    for (std::size_t r = 0; r < rows.size(); ++r)
      expected[r] = cluster_internal::nearest_centre(c.x.view(), rows[r], c.centres, expected[r]);
    search.assign_listed(c.x.view(), rows.data(), rows.size(), labels.data(), scratch);
    EXPECT_EQ(labels, expected) << c.name;
  }
}

// k-means++ with one candidate, every D(j) measured again against all centres
// chosen so far.
Matrix literal_seeds(MatrixView x, std::size_t k, ChaChaRng& rng) {
  const std::size_t n = x.rows, p = x.cols;
  Matrix centres(k, p);
  std::vector<std::size_t> chosen = {static_cast<std::size_t>(cluster_internal::uniform_index64(rng, n))};
  while (chosen.size() < k) {
    std::vector<double> d(n);
    double total = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      d[j] = cluster_internal::kLargestFinite;
      for (std::size_t c : chosen) {
        double s = 0.0;
        for (std::size_t f = 0; f < p; ++f) s += (x(j, f) - x(c, f)) * (x(j, f) - x(c, f));
        d[j] = std::min(d[j], s);
      }
      total += d[j];
    }
    const double threshold = total * uniform01(rng);
    std::size_t pick = 0;
    double running = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      running += d[j];
      if (running >= threshold) {
        pick = j;
        break;
      }
    }
    chosen.push_back(pick);
  }
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t f = 0; f < p; ++f) centres(c, f) = x(chosen[c], f);
  return centres;
}

TEST(KMeansSeedingTest, EqualsTheLiteralRescanOnTiesAndStridedRows) {
  // Row counts that are no multiple of the rows measured together, rows read
  // through a column-major view, integer ties, and every row alike.
  for (const Case& c : cases()) {
    const std::size_t n = c.x.rows, p = c.x.cols;
    Matrix column_major(p, n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < p; ++j) column_major(j, i) = c.x(i, j);
    for (const std::size_t rows : {n, n - 3}) {
      const MatrixView views[] = {MatrixView{c.x.data.data(), rows, p, static_cast<std::ptrdiff_t>(p), 1},
                                  MatrixView{column_major.data.data(), rows, p, 1, static_cast<std::ptrdiff_t>(n)}};
      for (const MatrixView& view : views)
        for (std::size_t k : {1, 5, 9}) {
          ChaChaRng a = seeded_rng(k + rows), b = seeded_rng(k + rows);
          EXPECT_EQ(cluster_internal::kmeans_plus_plus(view, k, a), literal_seeds(view, k, b)) << c.name << " " << k;
        }
    }
  }
}

TEST(CentreSearchTest, StridedRowsGiveTheContiguousResult) {
  // The same rows read through a column-major layout.
  const Matrix x = random_matrix(300, 4, 7, 0.0, 1.0, true);
  Matrix column_major(4, 300);
  for (std::size_t i = 0; i < 300; ++i)
    for (std::size_t j = 0; j < 4; ++j) column_major(j, i) = x(i, j);
  const MatrixView strided{column_major.data.data(), 300, 4, 1, 300};
  const Matrix centres = rows_of(x, {0, 5, 9});
  std::vector<std::uint64_t> a(300, 0), b(300, 0);
  cluster_internal::assign_nearest(centres, x.view(), a.data(), nullptr);
  cluster_internal::assign_nearest(centres, strided, b.data(), nullptr);
  EXPECT_EQ(a, b);
}

TEST(KMeansBlocksTest, ManyBlocksGiveTheSameBitsAtAnyThreadCountAndALloydFixedPoint) {
  // Well over one block of rows, in three separated groups, read with a stride.
  constexpr std::size_t n = 20000;
  Matrix wide(n, 4);
  ChaChaRng rng = seeded_rng(8);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < 3; ++j) wide(i, j) = 20.0 * static_cast<double>(i % 3 == j) + standard_normal(rng);
  const MatrixView x{wide.data.data(), n, 3, 4, 1};
  KMeans km;
  km.n_clusters = 3;
  km.random_state = 2;
  km.n_init = 4;
  FittedKMeans one, eight;
  parallel::run_with_threads(1, [&] { one = *km.fit(x); });
  parallel::run_with_threads(8, [&] { eight = *km.fit(x); });
  EXPECT_EQ(one.cluster_centers, eight.cluster_centers);
  EXPECT_EQ(one.labels, eight.labels);
  EXPECT_EQ(one.inertia, eight.inertia);
  EXPECT_EQ(one.n_iter, eight.n_iter);
  // Converged: each centre is the mean of its rows and the labels are the
  // nearest centres.
  EXPECT_EQ(*one.predict(x), one.labels);
  std::vector<double> sums(9, 0.0);
  std::vector<double> counts(3, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(one.labels[i], one.labels[i % 3]);
    counts[one.labels[i]] += 1;
    for (std::size_t j = 0; j < 3; ++j) sums[one.labels[i] * 3 + j] += x(i, j);
  }
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(one.cluster_centers(c, j), sums[c * 3 + j] / counts[c], 1e-9);
}

}  // namespace
}  // namespace rudivir::ml
