// The fits keep no n x n distance matrix (density), keep Ward's matrix by slot and
// take affinity row maxima from the two largest entries. Each is compared here,
// bit for bit, with the textbook form that holds the full matrices, on integer
// data full of ties.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "ml/cluster/affinity_propagation.h"
#include "ml/cluster/agglomerative.h"
#include "ml/cluster/dbscan.h"
#include "ml/cluster/internal/symmetric_distances.h"
#include "ml/cluster/internal/ward_rows.h"
#include "ml/cluster/optics.h"
#include "ml/core/random.h"

namespace rudivir::ml {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

Matrix tied_grid(std::size_t n, std::uint64_t seed) {
  Matrix x(n, 2);
  ChaChaRng rng = seeded_rng(seed);
  for (double& v : x.data) v = static_cast<double>(uniform_below(rng, 6));
  return x;
}

Matrix distances(const Matrix& x) {
  Matrix d(x.rows, x.rows);
  for (std::size_t i = 0; i < x.rows; ++i)
    for (std::size_t j = i + 1; j < x.rows; ++j) {
      double s = 0;
      for (std::size_t c = 0; c < x.cols; ++c) s += (x(i, c) - x(j, c)) * (x(i, c) - x(j, c));
      d(i, j) = d(j, i) = std::sqrt(s);
    }
  return d;
}

std::vector<std::int64_t> literal_dbscan(const Matrix& x, double eps, std::size_t min_samples) {
  const Matrix d = distances(x);
  const std::size_t n = x.rows;
  std::vector<std::vector<std::size_t>> nb(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      if (d(i, j) <= eps) nb[i].push_back(j);
  std::vector<std::int64_t> labels(n, -1);
  std::int64_t c = 0;
  for (std::size_t r = 0; r < n; ++r) {
    if (nb[r].size() < min_samples || labels[r] != -1) continue;
    labels[r] = c;
    std::vector<std::size_t> q{r};
    for (std::size_t h = 0; h < q.size(); ++h)
      for (std::size_t j : nb[q[h]])
        if (labels[j] == -1) {
          labels[j] = c;
          if (nb[j].size() >= min_samples) q.push_back(j);
        }
    ++c;
  }
  return labels;
}

struct LiteralOptics {
  std::vector<std::uint64_t> ordering;
  std::vector<double> reach;
};

LiteralOptics literal_optics(const Matrix& x, std::size_t min_samples, double max_eps) {
  const Matrix d = distances(x);
  const std::size_t n = x.rows;
  std::vector<double> core(n, kInf);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> g;
    for (std::size_t j = 0; j < n; ++j)
      if (j != i && d(i, j) <= max_eps) g.push_back(d(i, j));
    std::sort(g.begin(), g.end());
    if (g.size() >= min_samples - 1) core[i] = g[min_samples - 2];
  }
  std::vector<double> reach(n, kInf);
  std::vector<char> done(n, 0);
  LiteralOptics out;
  std::vector<std::pair<std::size_t, double>> seeds;
  auto update = [&](std::size_t p) {
    for (std::size_t r = 0; r < n; ++r)
      if (!done[r] && d(p, r) <= max_eps) {
        const double v = std::max(core[p], d(p, r));
        if (v < reach[r]) {
          reach[r] = v;
          seeds.emplace_back(r, v);
        }
      }
  };
  for (std::size_t s = 0; s < n; ++s) {
    if (done[s]) continue;
    done[s] = 1;
    out.ordering.push_back(s);
    if (std::isinf(core[s])) continue;
    seeds.clear();
    update(s);
    while (!seeds.empty()) {
      std::stable_sort(seeds.begin(), seeds.end(), [](auto& a, auto& b) { return a.second > b.second; });
      const std::size_t q = seeds.back().first;
      seeds.pop_back();
      if (done[q]) continue;
      done[q] = 1;
      out.ordering.push_back(q);
      if (std::isfinite(core[q])) update(q);
    }
  }
  for (std::uint64_t o : out.ordering) out.reach.push_back(reach[o]);
  return out;
}

FittedAgglomerativeClustering literal_ward(const Matrix& x, std::size_t k) {
  const std::size_t n = x.rows, p = x.cols;
  std::vector<std::vector<double>> d(n, std::vector<double>(n));
  const Matrix d0 = distances(x);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) d[i][j] = d0(i, j);
  std::vector<std::vector<std::size_t>> members;
  std::vector<std::vector<double>> centroid;
  std::vector<double> size;
  for (std::size_t i = 0; i < n; ++i) {
    members.push_back({i});
    centroid.emplace_back(x.row(i).begin(), x.row(i).end());
    size.push_back(1);
  }
  FittedAgglomerativeClustering out;
  std::vector<std::size_t> active(n);
  for (std::size_t i = 0; i < n; ++i) active[i] = i;
  while (active.size() > k) {
    double best = kInf;
    std::size_t bi = 0, bj = 1;
    for (std::size_t i = 0; i < active.size(); ++i)
      for (std::size_t j = i + 1; j < active.size(); ++j)
        if (d[active[i]][active[j]] < best) {
          best = d[active[i]][active[j]];
          bi = i;
          bj = j;
        }
    const std::size_t a = active[bi], b = active[bj], m = members.size();
    const double na = size[a], nb = size[b];
    out.merges.push_back({a, b, best, static_cast<std::uint64_t>(na + nb)});
    std::vector<std::size_t> mm = members[a];
    mm.insert(mm.end(), members[b].begin(), members[b].end());
    members.push_back(mm);
    std::vector<double> merged(p);
    double ab = 0;
    for (std::size_t c = 0; c < p; ++c) {
      merged[c] = (na * centroid[a][c] + nb * centroid[b][c]) / (na + nb);
      ab += (centroid[a][c] - centroid[b][c]) * (centroid[a][c] - centroid[b][c]);
    }
    centroid.push_back(merged);
    size.push_back(na + nb);
    for (auto& row : d) row.push_back(0.0);
    d.emplace_back(m + 1, 0.0);
    const double w = std::sqrt(2 * na * nb / (na + nb)) * std::sqrt(ab);
    for (std::size_t c : active) {
      if (c == a || c == b) continue;
      const double nc = size[c];
      const double v = ((na + nc) * d[c][a] * d[c][a] + (nb + nc) * d[c][b] * d[c][b] - nc * w * w) / (na + nb + nc);
      d[m][c] = d[c][m] = std::sqrt(std::max(0.0, v));
    }
    active.erase(active.begin() + static_cast<std::ptrdiff_t>(bj));
    active.erase(active.begin() + static_cast<std::ptrdiff_t>(bi));
    active.push_back(m);
  }
  out.labels.assign(n, 0);
  for (std::size_t q = 0; q < active.size(); ++q)
    for (std::size_t r : members[active[q]]) out.labels[r] = q;
  return out;
}

std::vector<std::int64_t> literal_affinity(const Matrix& x, std::size_t max_iter) {
  const std::size_t n = x.rows;
  Matrix s(n, n);
  std::vector<double> off;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      if (i != j) {
        double v = 0;
        for (std::size_t c = 0; c < x.cols; ++c) v += (x(i, c) - x(j, c)) * (x(i, c) - x(j, c));
        s(i, j) = -v;
        off.push_back(-v);
      }
  std::sort(off.begin(), off.end());
  const double pref = (off[off.size() / 2 - 1] + off[off.size() / 2]) / 2;
  for (std::size_t i = 0; i < n; ++i) s(i, i) = pref;
  Matrix r(n, n), a(n, n);
  auto exemplars = [&] {
    std::vector<std::size_t> e;
    for (std::size_t l = 0; l < n; ++l)
      if (a(l, l) + r(l, l) > 0) e.push_back(l);
    return e;
  };
  std::vector<std::size_t> prev;
  std::size_t same = 0;
  for (std::size_t t = 1;; ++t) {
    Matrix rn(n, n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < n; ++k) {
        double m = -kInf;
        for (std::size_t k2 = 0; k2 < n; ++k2)
          if (k2 != k) m = std::max(m, a(i, k2) + s(i, k2));
        rn(i, k) = s(i, k) - m;
      }
    for (std::size_t e = 0; e < n * n; ++e) r.data[e] = 0.5 * r.data[e] + 0.5 * rn.data[e];
    Matrix an(n, n);
    for (std::size_t k = 0; k < n; ++k) {
      double sigma = 0;
      for (std::size_t i = 0; i < n; ++i)
        if (i != k) sigma += std::max(0.0, r(i, k));
      for (std::size_t i = 0; i < n; ++i)
        an(i, k) = i == k ? sigma : std::min(0.0, r(k, k) + sigma - std::max(0.0, r(i, k)));
    }
    for (std::size_t e = 0; e < n * n; ++e) a.data[e] = 0.5 * a.data[e] + 0.5 * an.data[e];
    const auto cur = exemplars();
    if (cur == prev) {
      if (++same >= 15) break;
    } else {
      same = 0;
    }
    if (t == max_iter) break;
    prev = cur;
  }
  const auto e = exemplars();
  std::vector<std::int64_t> labels(n, -1);
  for (std::size_t i = 0; i < n && !e.empty(); ++i) {
    const auto own = std::find(e.begin(), e.end(), i);
    if (own != e.end()) {
      labels[i] = own - e.begin();
      continue;
    }
    double best = -kInf;
    for (std::size_t k = 0; k < e.size(); ++k)
      if (s(i, e[k]) > best) {
        best = s(i, e[k]);
        labels[i] = static_cast<std::int64_t>(k);
      }
  }
  return labels;
}

TEST(LiteralReferenceTest, SymmetricDistancesEqualThePlainPairLoop) {
  // A width that is no multiple of the panels, read through a column-major view,
  // and a matrix without columns.
  Matrix x(70, 5);
  ChaChaRng rng = seeded_rng(8);
  for (double& v : x.data) v = standard_normal(rng) * 3.0;
  Matrix column_major(5, 70);
  for (std::size_t i = 0; i < 70; ++i)
    for (std::size_t j = 0; j < 5; ++j) column_major(j, i) = x(i, j);
  const MatrixView strided{column_major.data.data(), 70, 5, 1, 70};
  using cluster_internal::BuiltOn;
  using cluster_internal::PairValue;
  const Matrix small = tied_grid(9, 1);
  for (const Matrix* data : std::initializer_list<const Matrix*>{&x, &small}) {
    const std::size_t n = data->rows;
    for (PairValue value : {PairValue::kDistance, PairValue::kNegatedSquare, PairValue::kGaussian})
      for (BuiltOn built_on : {BuiltOn::kPool, BuiltOn::kCaller, BuiltOn::kPoolMirroredOnCaller}) {
        std::vector<double> out(n * n), from_strided(n * n);
        cluster_internal::symmetric_distances(data->view(), value, out.data(), 0.3, built_on);
        if (data == &x) cluster_internal::symmetric_distances(strided, value, from_strided.data(), 0.3, built_on);
        // Rows further apart than their length: the same values, and the
        // entries past each row's end as they were.
        const std::size_t wide = n + 7;
        const double mark = -7.25;
        std::vector<double> padded(n * wide, mark);
        cluster_internal::symmetric_distances(data->view(), value, padded.data(), 0.3, built_on, nullptr, wide);
        for (std::size_t i = 0; i < n; ++i) {
          for (std::size_t j = 0; j < n; ++j)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(padded[i * wide + j]), std::bit_cast<std::uint64_t>(out[i * n + j]))
                << i << " " << j;
          for (std::size_t j = n; j < wide; ++j) EXPECT_EQ(padded[i * wide + j], mark) << i << " " << j;
        }
        for (std::size_t i = 0; i < n; ++i)
          for (std::size_t j = 0; j < n; ++j) {
            double s = 0;
            for (std::size_t c = 0; c < data->cols; ++c) {
              const double d = (*data)(i, c) - (*data)(j, c);
              s += d * d;
            }
            const double expected = value == PairValue::kDistance        ? std::sqrt(s)
                                    : value == PairValue::kNegatedSquare ? -s
                                                                         : std::exp(-0.3 * s);
            const auto bits = std::bit_cast<std::uint64_t>(expected);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(out[i * n + j]), bits) << i << " " << j;
            if (data == &x) {
              EXPECT_EQ(std::bit_cast<std::uint64_t>(from_strided[i * n + j]), bits) << i << " " << j;
            }
          }
      }
  }
  std::vector<double> flat(9);
  cluster_internal::symmetric_distances(Matrix(3, 0).view(), PairValue::kNegatedSquare, flat.data());
  for (double v : flat) EXPECT_TRUE(v == 0.0 && std::signbit(v));
}

TEST(LiteralReferenceTest, SymmetricDistancesGiveEachRowsFirstNearestRightOfTheDiagonal) {
  // Integer grids with many equal distances, wide enough that a band's tiles
  // are measured in several pieces, plus a single row and an empty input. The
  // matrix of every way of building it is symmetric and has the pool's bits,
  // in rows further apart than their length as well.
  using cluster_internal::RowNearest;
  std::vector<Matrix> inputs = {tied_grid(300, 3), tied_grid(1, 0), Matrix(0, 2), Matrix(260, 2)};
  ChaChaRng rng = seeded_rng(5);
  for (double& v : inputs.back().data) v = static_cast<double>(uniform_below(rng, 40));
  for (const Matrix& x : inputs) {
    const std::size_t n = x.rows;
    for (auto built_on : {cluster_internal::BuiltOn::kPool, cluster_internal::BuiltOn::kCaller,
                          cluster_internal::BuiltOn::kPoolMirroredOnCaller}) {
      std::vector<double> out(n * n);
      std::vector<RowNearest> nearest(n);
      cluster_internal::symmetric_distances(x.view(), cluster_internal::PairValue::kDistance, out.data(), 0.0,
                                            built_on, nearest.data());
      for (std::size_t i = 0; i < n; ++i) {
        RowNearest expected{kInf, RowNearest::kNoColumn};
        for (std::size_t j = i + 1; j < n; ++j)
          if (out[i * n + j] < expected.value) expected = {out[i * n + j], j};
        EXPECT_EQ(nearest[i].column, expected.column) << n << " " << i;
        EXPECT_EQ(nearest[i].value, expected.value) << n << " " << i;
      }
      std::vector<double> by_pool(n * n);
      cluster_internal::symmetric_distances(x.view(), cluster_internal::PairValue::kDistance, by_pool.data());
      const std::size_t wide = n + 9;
      std::vector<double> padded(n * wide, -1.0);
      cluster_internal::symmetric_distances(x.view(), cluster_internal::PairValue::kDistance, padded.data(), 0.0,
                                            built_on, nullptr, wide);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
          ASSERT_EQ(std::bit_cast<std::uint64_t>(out[i * n + j]), std::bit_cast<std::uint64_t>(by_pool[i * n + j]))
              << n << " " << i << " " << j;
          ASSERT_EQ(std::bit_cast<std::uint64_t>(out[i * n + j]), std::bit_cast<std::uint64_t>(out[j * n + i]))
              << n << " " << i << " " << j;
          ASSERT_EQ(std::bit_cast<std::uint64_t>(padded[i * wide + j]), std::bit_cast<std::uint64_t>(out[i * n + j]))
              << n << " " << i << " " << j;
        }
    }
  }
}

TEST(LiteralReferenceTest, DensityFitsEqualTheFullMatrixForms) {
  for (std::uint64_t seed = 0; seed < 6; ++seed) {
    const Matrix x = tied_grid(60, seed);
    for (double eps : {1.0, 1.5, 2.0})
      for (std::size_t ms : {1, 3, 6}) EXPECT_EQ((DBSCAN{eps, ms}).fit(x.view())->labels, literal_dbscan(x, eps, ms));
    for (double max_eps : {kInf, 2.0})
      for (std::size_t ms : {2, 4}) {
        const FittedOPTICS f = *OPTICS{ms, max_eps, 0.05}.fit(x.view());
        const LiteralOptics l = literal_optics(x, ms, max_eps);
        EXPECT_EQ(f.ordering, l.ordering);
        EXPECT_EQ(f.reachability, l.reach);
      }
  }
}

TEST(LiteralReferenceTest, DbscanOverManyLeavesEqualsThePairScan) {
  // Integer rows in several widths: many pairs sit exactly at the radius, and
  // many tree leaves and split planes lie between neighbours.
  for (std::size_t p : {1, 3, 7}) {
    Matrix x(1500, p);
    ChaChaRng rng = seeded_rng(p);
    for (double& v : x.data) v = static_cast<double>(uniform_below(rng, p == 1 ? 400 : 6));
    Matrix column_major(p, x.rows);
    for (std::size_t i = 0; i < x.rows; ++i)
      for (std::size_t j = 0; j < p; ++j) column_major(j, i) = x(i, j);
    const MatrixView strided{column_major.data.data(), x.rows, p, 1, static_cast<std::ptrdiff_t>(x.rows)};
    for (double eps : {1.0, std::sqrt(2.0), 2.0, 2.5}) {
      for (std::size_t ms : {1, 4, 12}) {
        const std::vector<std::int64_t> expected = literal_dbscan(x, eps, ms);
        EXPECT_EQ((DBSCAN{eps, ms}).fit(x.view())->labels, expected) << p << " " << eps << " " << ms;
        EXPECT_EQ((DBSCAN{eps, ms}).fit(strided)->labels, expected) << p << " " << eps << " " << ms;
      }
    }
  }
}

TEST(LiteralReferenceTest, WardAndAffinityEqualTheirFullForms) {
  for (std::uint64_t seed = 0; seed < 4; ++seed) {
    const Matrix x = tied_grid(40, seed + 10);
    for (std::size_t k : {1, 3, 7}) EXPECT_EQ(AgglomerativeClustering{k}.fit(x.view())->labels, literal_ward(x, k).labels);
    AffinityPropagation ap;
    ap.max_iter = 60;
    EXPECT_EQ(ap.fit(x.view())->labels, literal_affinity(x, 60));
  }
}

// Continuous data in 20 features, and in enough features for the distances to be
// measured on the pool, and tied integer data: the whole merge history,
// identifiers, distances and sizes, bit for bit.
TEST(LiteralReferenceTest, WardMergeHistoryEqualsTheFullForm) {
  ChaChaRng rng = seeded_rng(77);
  Matrix wide(150, 20);
  for (double& v : wide.data) v = uniform01(rng) * 10.0 - 5.0;
  Matrix pooled(400, 220);
  for (double& v : pooled.data) v = uniform01(rng) * 10.0 - 5.0;
  const Matrix tied = tied_grid(60, 3);
  // Many slots moving together as clusters merge away, with ties throughout.
  const Matrix many_tied = tied_grid(300, 5);
  // Distances that overflow to +inf (and Ward updates meeting inf - inf).
  const std::vector<double> values = {0, 1, 2, 1e200, -1e200, 3e200, 5};
  Matrix huge(14, 1);
  for (std::size_t i = 0; i < huge.rows; ++i) huge.data[i] = values[i % values.size()];
  // Evenly spaced points: every nearest is tied, and each merge takes away the
  // nearest of its neighbours.
  Matrix spaced(90, 1);
  for (std::size_t i = 0; i < spaced.rows; ++i) spaced.data[i] = static_cast<double>((i * 37) % spaced.rows);
  // Tight pairs far apart, each point repeated: the pairs merge first and leave
  // their neighbours' nearest far off, to be found again or overtaken by later
  // merges (long runs of slots without a known nearest, moved together too).
  Matrix pairs(200, 2);
  for (std::size_t i = 0; i < pairs.rows; ++i) {
    const double centre = static_cast<double>((i / 4 * 13) % 50);
    pairs(i, 0) = centre * 10.0 + (i % 2 == 0 ? 0.0 : 0.25);
    pairs(i, 1) = static_cast<double>((i / 4) % 3);
  }
  // Three tied columns, where a merged cluster can come exactly as close to a
  // point as another of its candidates whose identifier is smaller.
  Matrix cube(29, 3);
  ChaChaRng cube_rng = seeded_rng(1053);
  for (double& v : cube.data) v = static_cast<double>(uniform_below(cube_rng, 5));
  // A power of two of rows, whose matrix rows are laid out further apart than
  // their length, before and after each move of the slots (256, 128 and 64).
  const Matrix power_of_two = tied_grid(256, 9);
  for (const Matrix* x : std::initializer_list<const Matrix*>{&wide, &pooled, &tied, &many_tied, &huge, &spaced,
                                                              &pairs, &cube, &power_of_two}) {
    for (std::size_t k : {1, 4}) {
      const auto fitted = AgglomerativeClustering{k}.fit(x->view());
      ASSERT_TRUE(fitted);
      const FittedAgglomerativeClustering expected = literal_ward(*x, k);
      ASSERT_EQ(fitted->merges.size(), expected.merges.size());
      for (std::size_t m = 0; m < expected.merges.size(); ++m) {
        EXPECT_EQ(fitted->merges[m].first, expected.merges[m].first) << m;
        EXPECT_EQ(fitted->merges[m].second, expected.merges[m].second) << m;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(fitted->merges[m].distance),
                  std::bit_cast<std::uint64_t>(expected.merges[m].distance)) << m;
        EXPECT_EQ(fitted->merges[m].size, expected.merges[m].size) << m;
      }
      EXPECT_EQ(fitted->labels, expected.labels);
    }
  }
}

// The nearest-cluster scan of the merge loop against a plain scan in key order,
// on short rows of few distinct values (ties everywhere, NaN, +inf, both zeros)
// whose keys are out of slot order, at every length around the vector widths,
// and on a few longer rows, where the tied smallest values lie far apart.
TEST(LiteralReferenceTest, WardNearestScanEqualsThePlainScan) {
  using cluster_internal::first_nearest;
  using cluster_internal::kNoSlot;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> pool = {0.0, -0.0, 1.0, 2.0, 2.0, 3.5, nan, kInf};
  ChaChaRng rng = seeded_rng(41);
  std::vector<std::size_t> counts;
  for (std::size_t count = 0; count <= 70; ++count) counts.push_back(count);
  for (std::size_t count : {127, 128, 129, 191, 200, 257, 333}) counts.push_back(count);
  for (const std::size_t count : counts)
    for (int round = 0; round < 40; ++round) {
      std::vector<double> row(count);
      std::vector<std::int64_t> keys(count);
      for (std::size_t x = 0; x < count; ++x) {
        // Rounds of one value only, or of two, or of all: ties of many slots.
        const std::size_t span = round % 3 == 0 ? 1 : round % 3 == 1 ? 2 : pool.size();
        row[x] = pool[(round / 3 + uniform_below(rng, span)) % pool.size()];
        keys[x] = static_cast<std::int64_t>(uniform_below(rng, 3 * count + 1)) - 1;
      }
      for (std::size_t x = 0; x < count; ++x)  // distinct keys, as slots have
        for (std::size_t y = 0; y < x; ++y)
          if (keys[y] == keys[x]) keys[x] = static_cast<std::int64_t>(3 * count + 1 + x);
      for (std::int64_t after : {std::int64_t{-1}, static_cast<std::int64_t>(count)}) {
        double best = kInf;
        std::int64_t best_key = 0;
        std::size_t slot = kNoSlot;
        for (std::size_t x = 0; x < count; ++x)
          if (keys[x] > after && (row[x] < best || (row[x] == best && slot != kNoSlot && keys[x] < best_key))) {
            best = row[x];
            best_key = keys[x];
            slot = x;
          }
        const cluster_internal::Nearest found = first_nearest(row.data(), keys.data(), count, after);
        ASSERT_EQ(found.slot, slot) << count << " " << round << " " << after;
        if (slot != kNoSlot)
          EXPECT_EQ(std::bit_cast<std::uint64_t>(found.distance), std::bit_cast<std::uint64_t>(row[slot]));
        else
          EXPECT_EQ(found.distance, kInf);
      }
    }
}

// The closest pair from the block minima against a plain scan in key order, on
// lengths around the block and vector widths, with keys out of slot order,
// empty slots (NaN, key -1) and few distinct values, so the smallest is tied
// within a block, across blocks, and between +0 and -0 (the slot's own value
// comes back).
TEST(LiteralReferenceTest, WardClosestFromBlockMinimaEqualsThePlainScan) {
  using cluster_internal::kBlockSlots;
  using cluster_internal::kNoSlot;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> pool = {0.0, -0.0, 1.0, 2.0, 2.0, 3.5, kInf};
  ChaChaRng rng = seeded_rng(47);
  std::vector<std::size_t> counts;
  for (std::size_t count = 0; count <= 70; ++count) counts.push_back(count);
  for (std::size_t count : {127, 128, 129, 130, 191, 192, 193, 260, 333}) counts.push_back(count);
  for (const std::size_t count : counts)
    for (int round = 0; round < 40; ++round) {
      std::vector<double> values(count);
      std::vector<std::int64_t> keys(count);
      for (std::size_t x = 0; x < count; ++x) {
        const std::size_t span = round % 3 == 0 ? 1 : round % 3 == 1 ? 2 : pool.size();
        values[x] = pool[(round / 3 + uniform_below(rng, span)) % pool.size()];
        keys[x] = static_cast<std::int64_t>(uniform_below(rng, 3 * count + 1));
        if (uniform_below(rng, 4) == 0) {
          values[x] = nan;
          keys[x] = -1;
        }
      }
      for (std::size_t x = 0; x < count; ++x)  // distinct keys but the empty slots', as slots have
        for (std::size_t y = 0; y < x; ++y)
          if (keys[x] >= 0 && keys[y] == keys[x]) keys[x] = static_cast<std::int64_t>(3 * count + 1 + x);
      std::vector<double> block_smallest((count + kBlockSlots - 1) / kBlockSlots);
      for (std::size_t k = 0; k < block_smallest.size(); ++k)
        block_smallest[k] =
            cluster_internal::smallest_value(values.data() + k * kBlockSlots, std::min(kBlockSlots, count - k * kBlockSlots));
      double best = kInf;
      std::int64_t best_key = 0;
      std::size_t slot = kNoSlot;
      for (std::size_t x = 0; x < count; ++x)
        if (values[x] < best || (values[x] == best && slot != kNoSlot && keys[x] < best_key)) {
          best = values[x];
          best_key = keys[x];
          slot = x;
        }
      const cluster_internal::Nearest found =
          cluster_internal::closest_in_blocks(block_smallest.data(), values.data(), keys.data(), count);
      ASSERT_EQ(found.slot, slot) << count << " " << round;
      if (slot != kNoSlot)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(found.distance), std::bit_cast<std::uint64_t>(values[slot]));
      else
        EXPECT_EQ(found.distance, kInf);
    }
}

// One merge of the row kernel against the scalar update on a whole matrix of
// marked entries: the merged row everywhere, its column only in the rows the
// row pointers lead to, those of occupied slots (an empty slot's, slot b's
// among them, leads to a spare row: its own row keeps its mark), nothing else
// touched; and the nearest later clusters and block minima as
// the kernel promises. Lengths cover the vector widths and blocks, from slot 0
// and from the second block, with empty slots scattered between occupied ones.
TEST(LiteralReferenceTest, WardMergeRowWritesTheColumnOfOccupiedSlotsOnly) {
  using cluster_internal::kBlockSlots;
  using cluster_internal::kUnsettled;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double mark = -7.25;
  ChaChaRng rng = seeded_rng(43);
  for (std::size_t slots = 2; slots <= 2 * kBlockSlots + 9; ++slots)
    for (const std::size_t first : {std::size_t{0}, kBlockSlots}) {
      if (first >= slots) continue;
      const std::size_t a = uniform_below(rng, slots);
      std::size_t b = uniform_below(rng, slots - 1);
      b += b >= a ? 1 : 0;
      const double na = static_cast<double>(1 + uniform_below(rng, 3)), nb = static_cast<double>(1 + uniform_below(rng, 4));
      const double w_ab = 0.5 * static_cast<double>(uniform_below(rng, 5));
      std::vector<double> sizes(slots), later_dist(slots), dist(slots * slots, mark);
      std::vector<std::int64_t> later_slot(slots);
      const std::vector<double> values = {0.0, 0.5, 1.0, 1.5, 2.0, 4.0, kInf};
      for (std::size_t x = 0; x < slots; ++x) {
        const bool empty = x == b || (x != a && uniform_below(rng, 3) == 0);
        sizes[x] = empty ? 0.0 : static_cast<double>(1 + uniform_below(rng, 4));
        dist[a * slots + x] = values[uniform_below(rng, values.size())];
        dist[b * slots + x] = values[uniform_below(rng, values.size())];
        later_dist[x] = empty || x == a ? nan : values[uniform_below(rng, values.size())];
        const std::int64_t choices[] = {-1, static_cast<std::int64_t>(a), static_cast<std::int64_t>(b), kUnsettled,
                                        static_cast<std::int64_t>(uniform_below(rng, slots))};
        later_slot[x] = empty || x == a ? -1 : choices[uniform_below(rng, 5)];
      }
      sizes[a] = na + nb;
      std::vector<double> want = dist, want_later = later_dist;
      std::vector<std::int64_t> want_slot = later_slot;
      const std::size_t blocks = (slots - first + kBlockSlots - 1) / kBlockSlots;
      std::vector<double> want_smallest(blocks, kInf), smallest(blocks, nan);
      for (std::size_t x = first; x < slots; ++x) {
        const double nx = sizes[x], ca = dist[a * slots + x], cb = dist[b * slots + x];
        const double v = ((na + nx) * ca * ca + (nb + nx) * cb * cb - nx * w_ab * w_ab) / (na + nb + nx);
        const double d = std::sqrt(v > 0.0 ? v : 0.0);
        want[a * slots + x] = d;
        if (nx != 0.0) want[x * slots + a] = d;
        if (d < want_later[x]) {
          want_later[x] = d;
          want_slot[x] = static_cast<std::int64_t>(a);
        } else if (want_slot[x] == static_cast<std::int64_t>(a) || want_slot[x] == static_cast<std::int64_t>(b)) {
          want_slot[x] = kUnsettled;
        }
        double& low = want_smallest[(x - first) / kBlockSlots];
        if (want_later[x] < low) low = want_later[x];
      }
      // The rows of empty slots lead to a spare row, as in the merge loop.
      std::vector<double> spare(slots, mark);
      std::vector<double*> rows(slots);
      for (std::size_t x = 0; x < slots; ++x) rows[x] = sizes[x] == 0.0 ? spare.data() : dist.data() + x * slots;
      cluster_internal::merge_into_row(dist.data() + a * slots, dist.data() + b * slots, sizes.data(), first,
                                       slots - first, a, b, na, nb, w_ab, rows.data(), later_dist.data(),
                                       later_slot.data(), smallest.data());
      for (std::size_t i = 0; i < dist.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(dist[i]), std::bit_cast<std::uint64_t>(want[i]))
            << slots << " " << first << " row " << i / slots << " column " << i % slots << " a " << a << " b " << b;
      for (std::size_t x = 0; x < slots; ++x) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(later_dist[x]), std::bit_cast<std::uint64_t>(want_later[x]))
            << slots << " " << x;
        ASSERT_EQ(later_slot[x], want_slot[x]) << slots << " " << x;
      }
      for (std::size_t k = 0; k < blocks; ++k) ASSERT_EQ(smallest[k], want_smallest[k]) << slots << " " << k;
    }
}

}  // namespace
}  // namespace rudivir::ml
