#include "ml/decomposition/tsne.h"
#include "ml/decomposition/tsne_barnes_hut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/decomposition/tests/test_data.h"

namespace rudivir::ml {
namespace {

using testing::gaussian_rows;

std::vector<std::uint64_t> bits(const Matrix& m) {
  std::vector<std::uint64_t> out;
  for (double v : m.data) out.push_back(std::bit_cast<std::uint64_t>(v));
  return out;
}

// P of the pairwise Euclidean distances of x.
Matrix joint(const Matrix& x, double perplexity) {
  const std::size_t n = x.rows;
  Matrix d(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0;
      for (std::size_t k = 0; k < x.cols; ++k) s += (x(i, k) - x(j, k)) * (x(i, k) - x(j, k));
      d(i, j) = std::sqrt(s);
    }
  tsne_joint_probabilities(d, perplexity);
  return d;
}

TEST(TsneTest, Refusals) {
  struct Case {
    std::size_t rows;
    std::uint64_t components;
    double perplexity, learning_rate;
    const char* text;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {1, 2, 0.5, 200, "invalid input: t-SNE requires at least 2 samples"},
      {10, 0, 5, 200, "invalid parameter `n_components`: must be >= 1"},
      {10, 2, 0.0, 200, "invalid parameter `perplexity`: must be positive"},
      {10, 2, -1.0, 200, "invalid parameter `perplexity`: must be positive"},
      {10, 2, nan, 200, "invalid parameter `perplexity`: must be positive"},
      {10, 2, 30.0, 200, "invalid parameter `perplexity`: perplexity (30) must be less than n_samples (10)"},
      {10, 2, 10.0, 200, "invalid parameter `perplexity`: perplexity (10) must be less than n_samples (10)"},
      {10, 2, 5.0, nan, "invalid parameter `learning_rate`: must not be NaN"},
  };
  for (const Case& c : cases) {
    TSNE t;
    t.n_components = c.components;
    t.perplexity = c.perplexity;
    t.learning_rate = c.learning_rate;
    EXPECT_EQ(t.fit(gaussian_rows(c.rows, 3, 1).view()).error().to_string(), c.text);
  }
  Matrix x = gaussian_rows(10, 3, 1);
  x(3, 2) = std::nan("");
  EXPECT_EQ(TSNE{}.fit(x.view()).error().to_string(),
            "invalid input: input contains NaN \xE2\x80\x94 preprocess with imputation or removal");
  TSNE edge;  // just below n is accepted
  edge.perplexity = 9.5;
  edge.n_iter = 3;
  EXPECT_TRUE(edge.fit(gaussian_rows(10, 3, 1).view()));
}

TEST(TsneTest, StartAndCentring) {
  const Matrix x = gaussian_rows(30, 4, 2);
  TSNE t;
  t.perplexity = 5;
  t.random_state = 3;
  t.n_iter = 0;
  const auto start = t.fit(x.view());
  EXPECT_EQ(start->kl_divergence, 0.0);
  EXPECT_EQ(start->n_iter, 0u);
  double mean = 0;
  for (double v : start->embedding.data) {
    EXPECT_GE(v, 0.0);
    EXPECT_LT(v, 1e-4);
    mean += v;
  }
  EXPECT_GT(mean, 0.0);  // not centred
  for (std::uint64_t components : {2u, 3u}) {
    t.n_iter = 60;
    t.n_components = components;
    const auto model = t.fit(x.view());
    EXPECT_EQ(model->n_iter, 60u);
    EXPECT_GT(model->kl_divergence, 0.0);
    for (std::size_t k = 0; k < components; ++k) {
      double s = 0;
      for (std::size_t i = 0; i < 30; ++i) s += model->embedding(i, k);
      EXPECT_NEAR(s / 30.0, 0.0, 1e-12);
    }
    EXPECT_EQ(*t.fit(x.view()), *model);
  }
  const TSNE unseeded{.perplexity = 5, .n_iter = 5};
  EXPECT_NE(unseeded.fit(x.view())->embedding, unseeded.fit(x.view())->embedding);
}

TEST(TsneTest, JointProbabilities) {
  // One tile, and several with a partial last one (the symmetric passes run by tiles).
  for (std::size_t n : {25u, 150u}) {
    Matrix x = gaussian_rows(n, 3, 4);
    for (std::size_t k = 0; k < 3; ++k) x(7, k) = x(3, k);  // two identical samples
    Matrix p, eight;
    parallel::run_with_threads(1, [&] { p = joint(x, 6.0); });
    parallel::run_with_threads(8, [&] { eight = joint(x, 6.0); });
    EXPECT_EQ(eight, p);
    double total = 0;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(p(i, i), 0.0);
      for (std::size_t j = 0; j < n; ++j) {
        EXPECT_EQ(p(i, j), p(j, i));
        EXPECT_GE(p(i, j), i == j ? 0.0 : 1e-12);
        total += p(i, j);
        if (j != 7) {
          EXPECT_LE(p(3, j), p(3, 7));
        }
      }
    }
    // Each entry floored at 1e-12 may add that much to the sum.
    EXPECT_NEAR(total, 1.0, 1e-9 + 1e-12 * static_cast<double>(n * n)) << n;
  }
}

// The conditional rows as the bisection defines them, every step's sums taken
// term by term, then symmetrised.
Matrix reference_joint(Matrix d, double perplexity) {
  const std::size_t n = d.rows;
  const double target = std::log(perplexity);
  Matrix cond(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> p(n);
    double lo = 1e-10, hi = 10000.0;
    for (int evaluation = 0; evaluation < 50; ++evaluation) {
      const double sigma = (lo + hi) * 0.5;
      double s = 0;
      for (std::size_t j = 0; j < n; ++j) {
        p[j] = j == i ? 0.0 : std::exp(-(d(i, j) * d(i, j)) / (sigma * (sigma * 2.0)));
        s += p[j];
      }
      if (s < 1e-300) {
        lo = sigma;
        continue;
      }
      double h = 0;
      for (std::size_t j = 0; j < n; ++j) {
        p[j] /= s;
        if (p[j] > 1e-300) h -= p[j] * std::log(p[j]);
      }
      (h > target ? hi : lo) = sigma;
    }
    for (std::size_t j = 0; j < n; ++j) cond(i, j) = p[j];
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      d(i, j) = i == j ? 0.0 : std::fmax((cond(i, j) + cond(j, i)) * (1.0 / (2.0 * static_cast<double>(n))), 1e-12);
  return d;
}

// The bisection decides most steps from an estimate of the entropy; P must keep
// the bits of the exact sums: on spread and clustered data, with coincident
// samples, where whole rows underflow at small widths, at distances so large that
// every step's sum underflows, with infinite and NaN distances, and on rows whose
// length is not a multiple of four.
TEST(TsneTest, JointProbabilitiesMatchTheExactBisectionBitForBit) {
  struct Case {
    std::size_t n;
    double scale, perplexity;
  };
  const Case cases[] = {{7, 1.0, 2.0},   {33, 1.0, 5.0},  {150, 1.0, 30.0}, {301, 0.01, 30.0},
                        {64, 50.0, 4.0}, {90, 1e6, 10.0}, {45, 1e-7, 3.0},  {257, 3.0, 100.0}};
  for (const Case& c : cases) {
    Matrix x = gaussian_rows(c.n, 4, 11 + c.n);
    for (std::size_t i = 0; i < c.n; ++i)
      for (std::size_t k = 0; k < 4; ++k) x(i, k) *= c.scale * (i % 3 == 0 ? 0.1 : 1.0);
    for (std::size_t k = 0; k < 4; ++k) x(c.n - 1, k) = x(1, k);
    Matrix d(c.n, c.n);
    for (std::size_t i = 0; i < c.n; ++i)
      for (std::size_t j = 0; j < c.n; ++j) {
        double s = 0;
        for (std::size_t k = 0; k < 4; ++k) s += (x(i, k) - x(j, k)) * (x(i, k) - x(j, k));
        d(i, j) = std::sqrt(s);
      }
    if (c.n == 33) {  // a caller's matrix may hold an infinite or a NaN distance
      d(2, 5) = d(5, 2) = std::numeric_limits<double>::infinity();
      d(3, 4) = d(4, 3) = std::nan("");
    }
    const std::vector<std::uint64_t> expected = bits(reference_joint(d, c.perplexity));
    for (std::size_t threads : {1u, 8u}) {
      Matrix p = d;
      parallel::run_with_threads(threads, [&] { tsne_joint_probabilities(p, c.perplexity); });
      EXPECT_EQ(bits(p), expected) << "n " << c.n << ", scale " << c.scale << ", threads " << threads;
    }
  }
}

// KL(P‖Q) of y as the exact gradient defines it, for finite differences.
double divergence(const Matrix& y, const Matrix& p) { return tsne_exact_gradient(y, p, 1.0).kl; }

TEST(TsneTest, ExactGradientIsTheDerivativeOfTheDivergence) {
  const Matrix x = gaussian_rows(12, 3, 6);
  const Matrix p = joint(x, 4.0);
  Matrix y = gaussian_rows(12, 2, 7);
  const TsneGradient g = tsne_exact_gradient(y, p, 1.0);
  for (std::size_t i = 0; i < y.data.size(); ++i) {
    const double h = 1e-6, keep = y.data[i];
    y.data[i] = keep + h;
    const double up = divergence(y, p);
    y.data[i] = keep - h;
    const double down = divergence(y, p);
    y.data[i] = keep;
    EXPECT_NEAR(g.grad.data[i], (up - down) / (2 * h), 1e-6);
  }
}

TEST(TsneTest, BarnesHutWithTinyThetaIsExactPlusTheSelfTerms) {
  const std::size_t n = 40;
  const Matrix p = joint(gaussian_rows(n, 5, 8), 8.0);
  const Matrix y = gaussian_rows(n, 2, 9);
  const double e = 2.0;
  // Z with each point's own cell counted once more; attraction and repulsion exact.
  double z = 0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      const double dx = y(i, 0) - y(j, 0), dy = y(i, 1) - y(j, 1);
      z += 1.0 / (1.0 + dx * dx + dy * dy);
    }
  const TsneGradient bh = tsne_barnes_hut_gradient(y, p, 1e-9, e);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < 2; ++c) {
      double attraction = 0, repulsion = 0;
      for (std::size_t j = 0; j < n; ++j) {
        if (j == i) continue;
        const double dx = y(i, 0) - y(j, 0), dy = y(i, 1) - y(j, 1);
        const double w = 1.0 / (1.0 + dx * dx + dy * dy), d = c == 0 ? dx : dy;
        attraction += e * p(i, j) * w * d;
        repulsion += w * w * d;
      }
      EXPECT_NEAR(bh.grad(i, c), 4.0 * (attraction - repulsion / z), 1e-12);
    }
  // theta 0 with two components and any theta with three take the exact gradient.
  TSNE exact{.perplexity = 8.0, .n_iter = 20, .theta = 0.0, .random_state = 1};
  TSNE bhut{.perplexity = 8.0, .n_iter = 20, .theta = 0.5, .random_state = 1};
  const Matrix x = gaussian_rows(n, 5, 8);
  EXPECT_NE(exact.fit(x.view())->embedding, bhut.fit(x.view())->embedding);
  exact.n_components = bhut.n_components = 3;
  EXPECT_EQ(exact.fit(x.view())->embedding, bhut.fit(x.view())->embedding);
}

TEST(TsneTest, QuadtreeMergesCoincidentPoints) {
  const Matrix two(2, 2, MatrixStorage{0.25, -1.0, 0.25, -1.0});
  const Quadtree tree(two);
  EXPECT_EQ(tree.node(0).count, 2.0);
  EXPECT_EQ(tree.node(0).cx, 0.25);
  EXPECT_EQ(tree.node(0).cy, -1.0);
  // One block of four per level below the root, down to the depth cap.
  EXPECT_EQ(tree.size(), 1 + 4 * Quadtree::kMaxDepth);
  // All points equal: Z = n² and no force.
  const std::size_t n = 6;
  const Matrix same(n, 2, 1.5);
  Matrix p(n, n, 1.0 / 30.0);
  for (std::size_t i = 0; i < n; ++i) p(i, i) = 0.0;
  const Quadtree all(same);
  double z = 0, fx = 0, fy = 0;
  for (std::size_t i = 0; i < n; ++i) z += all.repulsion(0, 1.5, 1.5, 0.5, fx, fy);
  EXPECT_EQ(z, static_cast<double>(n * n));
  EXPECT_EQ(fx, 0.0);
  EXPECT_EQ(fy, 0.0);
  for (double g : tsne_barnes_hut_gradient(same, p, 0.5, 1.0).grad.data) EXPECT_EQ(g, 0.0);
}

// The tree of inserting the points one by one in row order, as plain nodes.
struct ReferenceTree {
  std::vector<Quadtree::Node> nodes;

  void insert(std::size_t node, std::size_t point, std::size_t depth, double x, double y) {
    if (!(x >= nodes[node].x_min && x <= nodes[node].x_max && y >= nodes[node].y_min && y <= nodes[node].y_max)) return;
    if (nodes[node].count == 0) {
      nodes[node].cx = x, nodes[node].cy = y, nodes[node].count = 1;
      nodes[node].state = Quadtree::State::Point, nodes[node].point = point;
      return;
    }
    if (depth < Quadtree::kMaxDepth) {
      if (nodes[node].children == Quadtree::kNone) {
        Quadtree::Node unset;
        unset.state = Quadtree::State::Unset;
        nodes[node].children = nodes.size();
        nodes.insert(nodes.end(), 4, unset);
        const bool held = nodes[node].state == Quadtree::State::Point;
        nodes[node].state = Quadtree::State::Empty;
        if (held) child(node, nodes[node].point, depth + 1, nodes[node].cx, nodes[node].cy);
      }
      child(node, point, depth + 1, x, y);
    }
    Quadtree::Node& n = nodes[node];
    n.cx = (n.cx * n.count + x) / (n.count + 1);
    n.cy = (n.cy * n.count + y) / (n.count + 1);
    n.count += 1;
  }
  void child(std::size_t node, std::size_t point, std::size_t depth, double x, double y) {
    const Quadtree::Node n = nodes[node];
    const double mx = (n.x_min + n.x_max) * 0.5, my = (n.y_min + n.y_max) * 0.5;
    const std::size_t c = n.children + 2 * (y >= my) + (x >= mx);
    if (nodes[c].state == Quadtree::State::Unset) {
      Quadtree::Node cell;
      cell.x_min = x < mx ? n.x_min : mx, cell.x_max = x < mx ? mx : n.x_max;
      cell.y_min = y < my ? n.y_min : my, cell.y_max = y < my ? my : n.y_max;
      nodes[c] = cell;
    }
    insert(c, point, depth, x, y);
  }
};

// Every node's fields in depth-first order, children in quadrant order: the tree
// apart from where its nodes are stored.
template <typename At>
void walk(At at, std::size_t node, std::vector<double>& out) {
  const Quadtree::Node n = at(node);
  out.insert(out.end(), {static_cast<double>(n.state), static_cast<double>(n.point), n.x_min, n.x_max, n.y_min,
                         n.y_max, n.cx, n.cy, n.count, n.children == Quadtree::kNone ? 0.0 : 1.0});
  if (n.children != Quadtree::kNone)
    for (std::size_t c = 0; c < 4; ++c) walk(at, n.children + c, out);
}

// The cells with many points are taken apart and the subtrees below them built
// apart (on the pool for large inputs); the tree must be the one-by-one
// insertion's, with NaN rows left out, coincident points down to the depth cap,
// and with one or no point in some quadrants.
TEST(TsneTest, QuadtreeIsTheRowOrderInsertionsTree) {
  for (std::size_t n : {1u, 2u, 5u, 300u, 700u, 5000u}) {
    Matrix y = gaussian_rows(n, 2, 40 + n);
    if (n > 2) y(1, 0) = std::nan("");
    if (n > 4) y(4, 0) = y(3, 0), y(4, 1) = y(3, 1);
    if (n == 5) y(0, 0) = y(2, 0) = 7.0;  // a quadrant with one point
    if (n == 700)  // more coincident points than one subtree's task takes
      for (std::size_t i = 400; i < n; ++i) y(i, 0) = 0.125, y(i, 1) = -0.5;
    for (std::size_t threads : {1u, 8u}) {
      std::optional<Quadtree> tree;
      parallel::run_with_threads(threads, [&] { tree.emplace(y); });
      ReferenceTree ref;
      ref.nodes.push_back(tree->node(0));
      ref.nodes[0] = Quadtree::Node{};
      ref.nodes[0].x_min = tree->node(0).x_min, ref.nodes[0].x_max = tree->node(0).x_max;
      ref.nodes[0].y_min = tree->node(0).y_min, ref.nodes[0].y_max = tree->node(0).y_max;
      for (std::size_t i = 0; i < n; ++i) ref.insert(0, i, 0, y(i, 0), y(i, 1));
      std::vector<double> got, expected;
      walk([&](std::size_t k) { return tree->node(k); }, 0, got);
      walk([&](std::size_t k) -> const Quadtree::Node& { return ref.nodes[k]; }, 0, expected);
      EXPECT_EQ(tree->size(), ref.nodes.size()) << n;
      ASSERT_EQ(got.size(), expected.size()) << n;
      for (std::size_t k = 0; k < got.size(); ++k)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got[k]), std::bit_cast<std::uint64_t>(expected[k])) << n << " " << k;
      // The query order holds every row once: the NaN row and the coincident one
      // that no leaf names too.
      std::vector<std::uint32_t> rows = tree->order();
      std::sort(rows.begin(), rows.end());
      ASSERT_EQ(rows.size(), n);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(rows[i], i) << n;
    }
  }
}

// A cell's repulsion on (x, y) from the tree's nodes, one scalar step at a time:
// the empty children skipped, a leaf or a cell that looks small enough taken as
// one body, the others opened in child order.
double reference_repulsion(const Quadtree& tree, std::size_t node, double x, double y, double theta2, double& fx,
                           double& fy) {
  const Quadtree::Node& n = tree.node(node);
  const double dx = x - n.cx, dy = y - n.cy, d2 = dx * dx + dy * dy;
  const double width = std::fmax(n.x_max - n.x_min, n.y_max - n.y_min);
  if (n.children == Quadtree::kNone || width * width < theta2 * d2) {
    const double q = 1.0 / (1.0 + d2), scale = n.count * q * q;
    fx += dx * scale;
    fy += dy * scale;
    return n.count * q;
  }
  double z = 0;
  for (std::size_t c = n.children; c < n.children + 4; ++c)
    if (tree.node(c).count != 0) z += reference_repulsion(tree, c, x, y, theta2, fx, fy);
  return z;
}

// The traversal takes a cell's four children at once; each query must keep the
// scalar steps' bits, on spread points, clusters with coincident points, and with
// a theta that opens nearly everything or nearly nothing.
TEST(TsneTest, QuadtreeRepulsionMatchesScalarStepsBitForBit) {
  for (std::size_t n : {3u, 40u, 700u}) {
    Matrix y = gaussian_rows(n, 2, 20 + n);
    for (std::size_t i = 0; i < n; i += 5) {
      y(i, 0) = 1e-3 * y(i, 0) + 2.0;  // a tight cluster
      y(i, 1) = 1e-3 * y(i, 1);
    }
    if (n > 3) y.data[2] = y.data[0], y.data[3] = y.data[1];  // a coincident pair
    const Quadtree tree(y);
    for (double theta : {0.05, 0.5, 2.0})
      for (std::size_t i = 0; i < n; ++i) {
        double fx = 0, fy = 0, rx = 0, ry = 0;
        const double z = tree.repulsion(0, y(i, 0), y(i, 1), theta, fx, fy);
        const double r = reference_repulsion(tree, 0, y(i, 0), y(i, 1), theta * theta, rx, ry);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(z), std::bit_cast<std::uint64_t>(r)) << n << " " << theta << " " << i;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(fx), std::bit_cast<std::uint64_t>(rx)) << n << " " << theta << " " << i;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(fy), std::bit_cast<std::uint64_t>(ry)) << n << " " << theta << " " << i;
      }
  }
}

// The Barnes-Hut gradient one scalar term at a time: lane j mod 4, ascending j in
// a lane, lanes added as (0 + 1) + (2 + 3).
Matrix scalar_barnes_hut_gradient(const Matrix& y, const Matrix& p, double theta, double e) {
  const std::size_t n = y.rows;
  const Quadtree tree(y);
  std::vector<double> force(2 * n, 0.0);
  double z = 0;
  for (std::size_t i = 0; i < n; ++i) z += tree.repulsion(0, y(i, 0), y(i, 1), theta, force[2 * i], force[2 * i + 1]);
  Matrix grad(n, 2);
  if (z < 1e-300) return grad;
  for (std::size_t i = 0; i < n; ++i) {
    double ax[4] = {}, ay[4] = {};
    for (std::size_t j = 0; j < n; ++j) {
      const double dx = y(i, 0) - y(j, 0), dy = y(i, 1) - y(j, 1);
      const double w = 1.0 / (dx * dx + dy * dy + 1.0);
      const double pw = (p(i, j) < 1e-300 ? 0.0 : e * p(i, j)) * w;
      ax[j % 4] += dx * pw;
      ay[j % 4] += dy * pw;
    }
    grad(i, 0) = 4.0 * ((ax[0] + ax[1]) + (ax[2] + ax[3]) - force[2 * i] / z);
    grad(i, 1) = 4.0 * ((ay[0] + ay[1]) + (ay[2] + ay[3]) - force[2 * i + 1] / z);
  }
  return grad;
}

// The attraction runs four lanes at once; it must give the scalar terms' bits
// around the lane edges and on large inputs, with either exaggeration, at any
// thread count, with and without the divergence.
TEST(TsneTest, BarnesHutGradientMatchesScalarTermsBitForBit) {
  std::vector<std::size_t> sizes;
  for (std::size_t n = 1; n <= 70; ++n) sizes.push_back(n);
  sizes.push_back(1000);
  sizes.push_back(1003);  // rows on several threads, the last group of four short
  sizes.push_back(3000);
  for (std::size_t n : sizes) {
    const Matrix y = gaussian_rows(n, 2, 3 + n);
    const Matrix noise = gaussian_rows(n, n, 7);
    Matrix p(n, n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) {
        // Some entries below the cut-off, as a caller's P may hold, and many at the
        // fit's floor of 1e-12, in every pattern across a block of four.
        const double v = (i + 2 * j) % 11 == 0 ? 1e-320
                         : noise(j, i) > -0.3  ? 1e-12
                                               : std::exp(noise(i, j)) / static_cast<double>(n * n);
        p(i, j) = v;
        p(j, i) = v;
      }
    // P packed once and weighed for the early exaggeration, as the fit does: its
    // weights serve that exaggeration, and the other one weighs its own.
    PackedAffinities packed(p);
    packed.weigh(12.0);
    for (double e : {12.0, 1.0}) {
      const std::vector<std::uint64_t> expected = bits(scalar_barnes_hut_gradient(y, p, 0.5, e));
      for (std::size_t threads : {1u, 8u})
        for (bool divergence : {false, true}) {
          TsneGradient g, weighed;
          parallel::run_with_threads(threads, [&] {
            g = tsne_barnes_hut_gradient(y, p, 0.5, e, divergence);
            weighed = tsne_barnes_hut_gradient(y, p, packed, 0.5, e, divergence);
          });
          EXPECT_EQ(bits(g.grad), expected) << "n " << n << ", exaggeration " << e << ", threads " << threads;
          EXPECT_EQ(bits(weighed.grad), expected) << "n " << n << ", exaggeration " << e << ", threads " << threads;
        }
    }
  }
}

TEST(TsneTest, SameEmbeddingAtOneAndEightThreads) {
  const Matrix x = gaussian_rows(300, 6, 10);
  for (std::uint64_t components : {2u, 3u}) {
    TSNE t{.n_components = components, .n_iter = 40, .random_state = 5};
    FittedTSNE one, eight;
    parallel::run_with_threads(1, [&] { one = *t.fit(x.view()); });
    parallel::run_with_threads(8, [&] { eight = *t.fit(x.view()); });
    EXPECT_EQ(one, eight);
  }
}

}  // namespace
}  // namespace rudivir::ml
