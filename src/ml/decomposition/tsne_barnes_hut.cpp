#include "ml/decomposition/tsne_barnes_hut.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "ml/core/cpu_features.h"
#include "ml/core/parallel.h"

namespace rudivir::ml {

namespace {

constexpr std::size_t kRowBlock = 64;
constexpr std::size_t kLanes = 4;

// Two or four doubles in one value, read from and written to any address.
using Half = double __attribute__((vector_size(2 * sizeof(double))));
using Quad = double __attribute__((vector_size(4 * sizeof(double))));
using HalfAt = double __attribute__((vector_size(2 * sizeof(double)), aligned(alignof(double)), may_alias));
using QuadAt = double __attribute__((vector_size(4 * sizeof(double)), aligned(alignof(double)), may_alias));
[[gnu::always_inline]] inline void load(Half& v, const double* p) { v = *reinterpret_cast<const HalfAt*>(p); }
[[gnu::always_inline]] inline void store(double* p, const Half& v) { *reinterpret_cast<HalfAt*>(p) = v; }
[[gnu::always_inline]] inline void load(Quad& v, const double* p) { v = *reinterpret_cast<const QuadAt*>(p); }
[[gnu::always_inline]] inline void store(double* p, const Quad& v) { *reinterpret_cast<QuadAt*>(p) = v; }
// Eight 32-bit words and four 64-bit masks, for moving a block's stored values to
// their lanes.
using Words = std::int32_t __attribute__((vector_size(8 * sizeof(std::int32_t))));
using WordsAt =
    std::int32_t __attribute__((vector_size(8 * sizeof(std::int32_t)), aligned(alignof(double)), may_alias));
using Lanes = std::int64_t __attribute__((vector_size(4 * sizeof(std::int64_t))));
using LanesAt =
    std::int64_t __attribute__((vector_size(4 * sizeof(std::int64_t)), aligned(alignof(double)), may_alias));
[[gnu::always_inline]] inline void load(Words& v, const void* p) { v = *reinterpret_cast<const WordsAt*>(p); }
[[gnu::always_inline]] inline void load(Lanes& v, const void* p) { v = *reinterpret_cast<const LanesAt*>(p); }

struct Attraction;

// Row i's attraction terms for the partners j in [begin, end), begin a multiple of
// kLanes, in vectors of V: lanes 0-1 and 2-3 apart in two-wide registers (so that
// nothing spills), or all four in one where the machine has them. Each lane does
// the same operations either way, so the bits do not depend on the width.
template <bool kMirror, typename V, bool kPacked = false>
[[gnu::always_inline]] inline void attraction_row(const Attraction& a, std::size_t i, std::size_t begin,
                                                  std::size_t end);

// The attraction sums of row i are four partial sums, one per lane j mod 4 taken
// in ascending j, kept lane-major in acc (x lanes, then y lanes, n entries each).
struct Attraction {
  const double* ys0;
  const double* ys1;
  const Matrix& p;
  const PackedAffinities& packed;
  const double* weights;  // the packed values weighed for the exaggeration
  double exaggeration;
  double* ax;
  double* ay;
  std::size_t n;

  // Row i's terms for the partners j in [begin, end), begin a multiple of kLanes.
  // With kMirror each term also goes, negated, to row j's lane i mod 4: P is
  // symmetric, (y_j - y_i) is -(y_i - y_j) exactly and the weight is the same, so
  // row j gets the bits of its own term without evaluating it.
  template <bool kMirror>
  void row(std::size_t i, std::size_t begin, std::size_t end) const;

  // One term of row i (and, with kMirror, of row j), in scalar steps.
  template <bool kMirror>
  void term(std::size_t i, std::size_t j) const {
    const double dx = ys0[i] - ys0[j], dy = ys1[i] - ys1[j];
    const double w = 1.0 / (dx * dx + dy * dy + 1.0);
    const double pv = p.data[i * n + j];
    const double pw = (pv < 1e-300 ? 0.0 : exaggeration * pv) * w;
    ax[(j % kLanes) * n + i] += dx * pw;
    ay[(j % kLanes) * n + i] += dy * pw;
    if constexpr (kMirror) {
      ax[(i % kLanes) * n + j] += (ys0[j] - ys0[i]) * pw;
      ay[(i % kLanes) * n + j] += (ys1[j] - ys1[i]) * pw;
    }
  }

  // Rows [begin, end) apart, each over every partner: for rows on several threads.
  void rows(std::size_t begin, std::size_t end) const {
    for (std::size_t i = begin; i < end; ++i) row<false>(i, 0, n);
  }

  // Every row, on one thread: each pair i < j is evaluated once, for both rows. Row
  // i meets its partners in ascending order: those before it came from their own
  // rows, then itself and the rest of its group of four, then the others.
  void pairs() const {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t group_end = std::min(n, (i / kLanes + 1) * kLanes);
      term<false>(i, i);
      for (std::size_t j = i + 1; j < group_end; ++j) term<true>(i, j);
      row<true>(i, group_end, n);
    }
  }
};

// For each mask of a block of four: where each lane's value sits among the block's
// stored ones, whether it is stored, and how many are.
struct BlockExpansion {
  std::int32_t index[16][8];  // 32-bit halves, so one permutation of words moves them
  std::int64_t keep[16][4];
  std::uint8_t stored[16];
};
constexpr BlockExpansion block_expansion() {
  BlockExpansion t{};
  for (int m = 0; m < 16; ++m) {
    int k = 0;
    for (int l = 0; l < 4; ++l) {
      const bool on = (m >> l) & 1;
      t.index[m][2 * l] = on ? 2 * k : 0;
      t.index[m][2 * l + 1] = on ? 2 * k + 1 : 1;
      t.keep[m][l] = on ? -1 : 0;
      k += on;
    }
    t.stored[m] = static_cast<std::uint8_t>(k);
  }
  return t;
}
constexpr BlockExpansion kExpansion = block_expansion();

template <bool kMirror, typename V, bool kPacked>
[[gnu::always_inline]] inline void attraction_row(const Attraction& a, std::size_t i, std::size_t begin,
                                                  std::size_t end) {
  constexpr std::size_t kWidth = sizeof(V) / sizeof(double), kParts = kLanes / kWidth;
  const std::size_t n = a.n;
  // Locals, so the stores through the accumulators cannot be taken to move them.
  const double* const ys0 = a.ys0;
  const double* const ys1 = a.ys1;
  const double* const prow = &a.p.data[i * n];
  [[maybe_unused]] const std::uint8_t* masks = nullptr;
  [[maybe_unused]] const double* values = nullptr;
  [[maybe_unused]] std::size_t next = 0;
  [[maybe_unused]] V common{};
  if constexpr (kPacked) {
    masks = &a.packed.masks[i * a.packed.blocks];
    values = a.weights;
    next = kMirror ? a.packed.after_group[i] : a.packed.start[i];  // mirrored rows start past their block
    common = V{} + a.exaggeration * PackedAffinities::kCommon;
  }
  const double yi0 = ys0[i], yi1 = ys1[i];
  double* const mx = a.ax + (i % kLanes) * n;
  double* const my = a.ay + (i % kLanes) * n;
  // x - 0 is x, a negative zero too, where 0 + x would not be.
  const V c0 = yi0 - V{}, c1 = yi1 - V{}, one = V{} + 1.0, cut = V{} + 1e-300, e = V{} + a.exaggeration;
  V sx[kParts], sy[kParts];
  for (std::size_t h = 0; h < kParts; ++h)
    for (std::size_t l = 0; l < kWidth; ++l) {
      sx[h][l] = a.ax[(h * kWidth + l) * n + i];
      sy[h][l] = a.ay[(h * kWidth + l) * n + i];
    }
  for (std::size_t j = begin; j + kLanes <= end; j += kLanes)
#pragma GCC unroll 2
    for (std::size_t h = 0; h < kParts; ++h) {
      const std::size_t k = j + kWidth * h;
      V yj0, yj1, pv;
      load(yj0, ys0 + k);
      load(yj1, ys1 + k);
      if constexpr (kPacked) {
        // The block's stored weights moved to their lanes, the common one in the rest.
        const unsigned m = masks[k / kLanes];
        Words stored, index;
        Lanes keep;
        load(stored, values + next);
        load(index, kExpansion.index[m]);
        load(keep, kExpansion.keep[m]);
        pv = keep ? reinterpret_cast<V>(__builtin_shuffle(stored, index)) : common;
        next += kExpansion.stored[m];
      } else {
        load(pv, prow + k);
      }
      const V dx = c0 - yj0, dy = c1 - yj1;
      const V w = one / (dx * dx + dy * dy + one);
      // The packed values come weighed: (pv < cut ? 0 : e pv), the same steps.
      const V pw = kPacked ? pv * w : (pv < cut ? V{} : e * pv) * w;
      const V tx = dx * pw, ty = dy * pw;
      sx[h] += tx;
      sy[h] += ty;
      if constexpr (kMirror) {
        // Row j's term (y_j - y_i) w is -tx exactly, and m + (-t) is m - t.
        V m0, m1;
        load(m0, mx + k);
        load(m1, my + k);
        store(mx + k, m0 - tx);
        store(my + k, m1 - ty);
      }
    }
  for (std::size_t h = 0; h < kParts; ++h)
    for (std::size_t l = 0; l < kWidth; ++l) {
      a.ax[(h * kWidth + l) * n + i] = sx[h][l];
      a.ay[(h * kWidth + l) * n + i] = sy[h][l];
    }
}

template <bool kMirror>
void attraction_row_plain(const Attraction& a, std::size_t i, std::size_t begin, std::size_t end) {
  attraction_row<kMirror, Half>(a, i, begin, end);
}

template <bool kMirror>
[[gnu::target("avx2")]] void attraction_row_avx2(const Attraction& a, std::size_t i, std::size_t begin,
                                                 std::size_t end) {
  attraction_row<kMirror, Quad, true>(a, i, begin, end);
}

template <bool kMirror>
void Attraction::row(std::size_t i, std::size_t begin, std::size_t end) const {
  using Kernel = void (*)(const Attraction&, std::size_t, std::size_t, std::size_t);
  static const Kernel kernel =
      has_avx2() ? &attraction_row_avx2<kMirror> : &attraction_row_plain<kMirror>;
  kernel(*this, i, begin, end);
  const std::size_t tail = begin + (end - begin) / kLanes * kLanes;
  for (std::size_t j = tail; j < end; ++j) term<kMirror>(i, j);
}

}  // namespace

Quadtree::Quadtree(const Matrix& y) {
  double x_lo = std::numeric_limits<double>::infinity(), x_hi = -x_lo, y_lo = x_lo, y_hi = -x_lo;
  for (std::size_t i = 0; i < y.rows; ++i) {
    const double a = y(i, 0), b = y(i, 1);
    if (!std::isnan(a)) {
      x_lo = std::fmin(x_lo, a);
      x_hi = std::fmax(x_hi, a);
    }
    if (!std::isnan(b)) {
      y_lo = std::fmin(y_lo, b);
      y_hi = std::fmax(y_hi, b);
    }
  }
  if (y.rows >= kNoCell) throw std::length_error("quadtree too large");
  Node root;
  root.x_min = x_lo - 1e-5;
  root.x_max = x_hi + 1e-5;
  root.y_min = y_lo - 1e-5;
  root.y_max = y_hi + 1e-5;
  nodes_.push_back(root);
  build(y);
}

namespace {

// Cells with more points than this are taken apart level by level; the subtrees
// below them are built by insertion, one task each.
constexpr std::size_t kTaskPoints = 256;
// Cells are taken apart that way down to this depth only: coincident points go
// on down to the depth cap inside a task.
constexpr std::size_t kSplitDepth = 12;

}  // namespace

// What the build hands to the pool: the centres of the cells taken apart (each the
// running mean over its points in row order, as insertion makes it), and the
// subtrees to build by insertion.
struct Quadtree::Plan {
  struct Mean {
    std::size_t node;
    std::vector<std::uint32_t> points;
  };
  struct Task {
    std::size_t node, depth;
    std::vector<std::uint32_t> points;  // in row order; then the leaves' in depth-first order
    Quadtree tree;
  };
  std::vector<Mean> means;
  std::vector<Task> tasks;
};

// The points reach each cell in row order, so a cell's subtree depends only on the
// points that reach it, in their order, and its centre is their running mean:
// building the cells with many points by taking their points apart, and the
// subtrees below on the pool, gives the tree of one loop of insertions. The nodes
// are numbered as those cells and their children first, then each subtree's
// descendants in the order the cells were taken apart, whatever the thread count.
void Quadtree::build(const Matrix& y) {
  const Node root = nodes_[0];
  const std::size_t n = y.rows;
  std::vector<std::uint32_t> inside;
  inside.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double a = y(i, 0), b = y(i, 1);
    if (a >= root.x_min && a <= root.x_max && b >= root.y_min && b <= root.y_max)
      inside.push_back(static_cast<std::uint32_t>(i));
  }
  order_.reserve(n);
  const bool pool = inside.size() >= 2048;
  Plan plan;
  if (inside.size() <= kTaskPoints) {
    for (std::uint32_t i : inside) insert(0, i, 0, y(i, 0), y(i, 1));
    order_ = inside;
  } else {
    split(0, 0, std::move(inside), y, plan);
    parallel::for_each_if(pool, plan.means.size() + plan.tasks.size(), [&](std::size_t k) {
      if (k < plan.means.size()) {
        const Plan::Mean& m = plan.means[k];
        double cx = y(m.points[0], 0), cy = y(m.points[0], 1), count = 1;
        for (std::size_t j = 1; j < m.points.size(); ++j) {
          const double a = y(m.points[j], 0), b = y(m.points[j], 1);
          cx = (cx * count + a) / (count + 1);
          cy = (cy * count + b) / (count + 1);
          count += 1;
        }
        nodes_[m.node].cx = cx;
        nodes_[m.node].cy = cy;
        return;
      }
      Plan::Task& t = plan.tasks[k - plan.means.size()];
      std::vector<Node>& local = t.tree.nodes_;
      local.reserve(4 * t.points.size() + 1);
      local.push_back(nodes_[t.node]);
      for (std::uint32_t i : t.points) t.tree.insert(0, i, t.depth, y(i, 0), y(i, 1));
      // The leaves' points depth-first, for the queries' order.
      t.points.clear();
      std::uint32_t stack[4 * kMaxDepth + 4];
      std::size_t top = 0;
      stack[top++] = 0;
      while (top > 0) {
        const Node& c = local[stack[--top]];
        if (c.children != kNone) {
          for (std::size_t q = 4; q-- > 0;) stack[top++] = static_cast<std::uint32_t>(c.children + q);
        } else if (c.state == State::Point) {
          t.points.push_back(static_cast<std::uint32_t>(c.point));
        }
      }
    });
  }
  offsets_.resize(plan.tasks.size() + 1);
  offsets_[0] = nodes_.size() - 1;
  for (std::size_t t = 0; t < plan.tasks.size(); ++t)
    offsets_[t + 1] = offsets_[t] + plan.tasks[t].tree.nodes_.size() - 1;
  size_ = offsets_.back() + 1;
  if (size_ >= kNoCell) throw std::length_error("quadtree too large");
  cells_.resize(size_);
  blocks_.resize((size_ - 1) / 4);
  // Each subtree's nodes past its root fill whole blocks of their own.
  parallel::for_each_if(pool, plan.tasks.size(), [&](std::size_t t) {
    const std::vector<Node>& local = plan.tasks[t].tree.nodes_;
    for (std::size_t k = 0; k < local.size(); ++k) {
      Node node = local[k];
      if (node.children != kNone) node.children += offsets_[t];
      if (k == 0) {
        nodes_[plan.tasks[t].node] = node;
      } else {
        pack(offsets_[t] + k, node);
      }
    }
  });
  for (std::size_t c = 0; c < nodes_.size(); ++c) pack(c, nodes_[c]);
  subtrees_.reserve(plan.tasks.size());
  for (Plan::Task& t : plan.tasks) {
    order_.insert(order_.end(), t.points.begin(), t.points.end());
    subtrees_.push_back(std::move(t.tree.nodes_));
  }
  // The rows no leaf names (NaN, outside a box by rounding, or coincident with
  // another at the depth cap), in row order.
  if (order_.size() < n) {
    std::vector<bool> held(n, false);
    for (std::uint32_t i : order_) held[i] = true;
    for (std::size_t i = 0; i < n; ++i)
      if (!held[i]) order_.push_back(static_cast<std::uint32_t>(i));
  }
}

Quadtree::Node Quadtree::node(std::size_t i) const {
  if (i < nodes_.size()) return nodes_[i];
  const std::size_t t =
      static_cast<std::size_t>(std::lower_bound(offsets_.begin(), offsets_.end(), i) - offsets_.begin()) - 1;
  Node node = subtrees_[t][i - offsets_[t]];
  if (node.children != kNone) node.children += offsets_[t];
  return node;
}

void Quadtree::split(std::size_t node, std::size_t depth, std::vector<std::uint32_t> points, const Matrix& y,
                     Plan& plan) {
  const std::size_t first = nodes_.size();
  {
    Node& n = nodes_[node];
    n.state = State::Empty;
    n.point = points[0];
    n.count = static_cast<double>(points.size());
    n.children = first;
  }
  Node unset;
  unset.state = State::Unset;
  nodes_.insert(nodes_.end(), 4, unset);
  const Node n = nodes_[node];
  const double mid_x = (n.x_min + n.x_max) * 0.5, mid_y = (n.y_min + n.y_max) * 0.5;
  std::vector<std::uint8_t> quadrant(points.size());
  std::size_t counts[4] = {};
  for (std::size_t k = 0; k < points.size(); ++k) {
    const double a = y(points[k], 0), b = y(points[k], 1);
    quadrant[k] = static_cast<std::uint8_t>(2 * static_cast<int>(b >= mid_y) + static_cast<int>(a >= mid_x));
    ++counts[quadrant[k]];
  }
  std::vector<std::uint32_t> parts[4];
  for (std::size_t q = 0; q < 4; ++q) parts[q].reserve(counts[q]);
  for (std::size_t k = 0; k < points.size(); ++k) parts[quadrant[k]].push_back(points[k]);
  plan.means.push_back({node, std::move(points)});
  for (std::size_t q = 0; q < 4; ++q) {
    std::vector<std::uint32_t>& part = parts[q];
    if (part.empty()) continue;
    const Node cell = child_cell(n, mid_x, mid_y, y(part[0], 0), y(part[0], 1));
    nodes_[first + q] = cell;
    if (part.size() > kTaskPoints && depth + 1 < kSplitDepth) {
      // A point the child's box does not hold (by rounding) counts in this cell only.
      std::erase_if(part, [&](std::uint32_t i) {
        const double a = y(i, 0), b = y(i, 1);
        return !(a >= cell.x_min && a <= cell.x_max && b >= cell.y_min && b <= cell.y_max);
      });
      if (part.size() > 1) {
        split(first + q, depth + 1, std::move(part), y, plan);
        continue;
      }
    }
    plan.tasks.push_back({first + q, depth + 1, std::move(part), Quadtree()});
  }
}

void Quadtree::pack(std::size_t c, const Node& n) {
  const double width = std::fmax(n.x_max - n.x_min, n.y_max - n.y_min);
  const Cell cell{n.cx, n.cy, width * width, static_cast<std::uint32_t>(n.count),
                  n.children == kNone ? kNoCell : static_cast<std::uint32_t>(n.children)};
  cells_[c] = cell;
  if (c == 0) return;
  Block& b = blocks_[(c - 1) / 4];
  const std::size_t l = (c - 1) % 4;
  b.cx[l] = cell.cx;
  b.cy[l] = cell.cy;
  b.width2[l] = cell.width2;
  b.count[l] = static_cast<double>(cell.count);
  b.children[l] = cell.children;
}

Quadtree::Node Quadtree::child_cell(const Node& parent, double mid_x, double mid_y, double x, double y) {
  Node cell;
  cell.x_min = x < mid_x ? parent.x_min : mid_x;
  cell.x_max = x < mid_x ? mid_x : parent.x_max;
  cell.y_min = y < mid_y ? parent.y_min : mid_y;
  cell.y_max = y < mid_y ? mid_y : parent.y_max;
  return cell;
}

void Quadtree::insert(std::size_t node, std::size_t point, std::size_t depth, double x, double y) {
  {
    const Node& n = nodes_[node];
    if (!(x >= n.x_min && x <= n.x_max && y >= n.y_min && y <= n.y_max)) return;
    if (n.count == 0) {
      Node& held = nodes_[node];
      held.cx = x;
      held.cy = y;
      held.count = 1;
      held.state = State::Point;
      held.point = point;
      return;
    }
  }
  if (depth < kMaxDepth) {
    if (nodes_[node].children == kNone) {
      const std::size_t first = nodes_.size();
      Node unset;
      unset.state = State::Unset;
      nodes_.insert(nodes_.end(), 4, unset);
      Node& n = nodes_[node];
      n.children = first;
      const State was = n.state;
      n.state = State::Empty;
      if (was == State::Point) subdivide_insert(node, n.point, depth + 1, n.cx, n.cy);
    }
    subdivide_insert(node, point, depth + 1, x, y);
  }
  Node& n = nodes_[node];
  n.cx = (n.cx * n.count + x) / (n.count + 1);
  n.cy = (n.cy * n.count + y) / (n.count + 1);
  n.count += 1;
}

void Quadtree::subdivide_insert(std::size_t node, std::size_t point, std::size_t depth, double x, double y) {
  const Node& n = nodes_[node];
  if (n.children == kNone) throw std::logic_error("children must exist");
  const double mid_x = (n.x_min + n.x_max) * 0.5, mid_y = (n.y_min + n.y_max) * 0.5;
  const std::size_t q = 2 * static_cast<std::size_t>(y >= mid_y) + static_cast<std::size_t>(x >= mid_x);
  const std::size_t child = n.children + q;
  if (nodes_[child].state == State::Unset) nodes_[child] = child_cell(n, mid_x, mid_y, x, y);
  insert(child, point, depth, x, y);
}

double Quadtree::repulsion(std::size_t node, double x, double y, double theta, double& fx, double& fy) const {
  if (cells_[node].count == 0) return 0.0;
  return cell_repulsion(static_cast<std::uint32_t>(node), x, y, theta * theta, fx, fy);
}

// Called on non-empty cells only: an empty one adds nothing, so skipping it keeps
// the sums' bits. The children that count as one body are summed here, without a
// call each.
double Quadtree::cell_repulsion(std::uint32_t cell, double x, double y, double theta2, double& fx,
                                double& fy) const {
  const Cell& n = cells_[cell];
  const double dx = x - n.cx, dy = y - n.cy, d2 = dx * dx + dy * dy;
  if (n.children == kNoCell || n.width2 < theta2 * d2) return body(n, dx, dy, d2, fx, fy);
  return open_cell(n, x, y, theta2, fx, fy);
}

// open_cell on the children's blocks with their four bodies' terms taken at once in
// vector lanes; each lane does the scalar steps and the sums take the terms in
// child order, so the bits are the same.
double Quadtree::open_block_avx2(const Block* blocks, std::uint32_t block, double x, double y, double theta2,
                                 double& fx, double& fy) {
  const Block& b = blocks[block];
  const Quad cx = *reinterpret_cast<const QuadAt*>(b.cx), cy = *reinterpret_cast<const QuadAt*>(b.cy);
  const Quad width2 = *reinterpret_cast<const QuadAt*>(b.width2), count = *reinterpret_cast<const QuadAt*>(b.count);
  const Quad dx = x - cx, dy = y - cy;
  const Quad d2 = dx * dx + dy * dy;
  const Quad q = 1.0 / (1.0 + d2);
  const Quad scale = count * q * q;
  const Quad bx = dx * scale, by = dy * scale, bz = count * q;
  const auto far = width2 < theta2 * d2;
  double z = 0.0;
  for (std::size_t c = 0; c < 4; ++c) {
    if (b.count[c] == 0.0) continue;
    if (b.children[c] == kNoCell || far[c]) {
      fx += bx[c];
      fy += by[c];
      z += bz[c];
    } else {
      z += open_block_avx2(blocks, (b.children[c] - 1) / 4, x, y, theta2, fx, fy);
    }
  }
  return z;
}

double Quadtree::open_cell(const Cell& n, double x, double y, double theta2, double& fx, double& fy) const {
  if (has_avx2()) return open_block_avx2(blocks_.data(), (n.children - 1) / 4, x, y, theta2, fx, fy);
  double z = 0.0;
  for (std::uint32_t c = n.children; c < n.children + 4; ++c) {
    const Cell& k = cells_[c];
    if (k.count == 0) continue;
    const double dx = x - k.cx, dy = y - k.cy, d2 = dx * dx + dy * dy;
    z += k.children == kNoCell || k.width2 < theta2 * d2 ? body(k, dx, dy, d2, fx, fy)
                                                         : open_cell(k, x, y, theta2, fx, fy);
  }
  return z;
}

PackedAffinities::PackedAffinities(const Matrix& p) : blocks(p.rows / kLanes), masks(p.rows * blocks) {
  const std::size_t n = p.rows;
  const auto common = std::bit_cast<std::uint64_t>(kCommon);
  std::vector<std::size_t> counts(n, 0), own(n, 0);
  parallel::for_each_chunk(n, kRowBlock, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t own_blocks = std::min(blocks, i / kLanes + 1);
      for (std::size_t b = 0; b < blocks; ++b) {
        unsigned m = 0;
        for (std::size_t l = 0; l < kLanes; ++l)
          m |= static_cast<unsigned>(std::bit_cast<std::uint64_t>(p.data[i * n + b * kLanes + l]) != common) << l;
        masks[i * blocks + b] = static_cast<std::uint8_t>(m);
        counts[i] += kExpansion.stored[m];
        if (b + 1 == own_blocks) own[i] = counts[i];
      }
    }
  });
  start.resize(n);
  after_group.resize(n);
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    start[i] = total;
    after_group[i] = total + own[i];
    total += counts[i];
  }
  values.assign(total + kLanes, 0.0);
  parallel::for_each_chunk(n, kRowBlock, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      std::size_t k = start[i];
      for (std::size_t j = 0; j < blocks * kLanes; ++j)
        if (std::bit_cast<std::uint64_t>(p.data[i * n + j]) != common) values[k++] = p.data[i * n + j];
    }
  });
}

namespace {

// The attraction's weights of the packed values under `exaggeration`.
void weigh_values(const std::vector<double>& values, double exaggeration, std::vector<double>& weights) {
  weights.resize(values.size());
  parallel::for_each_chunk(values.size(), 1 << 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) weights[k] = values[k] < 1e-300 ? 0.0 : exaggeration * values[k];
  });
}

}  // namespace

void PackedAffinities::weigh(double exaggeration) {
  weigh_values(values, exaggeration, weights);
  weighed_for = exaggeration;
}

TsneGradient tsne_barnes_hut_gradient(const Matrix& y, const Matrix& p, double theta, double exaggeration,
                                      bool divergence) {
  return tsne_barnes_hut_gradient(y, p, PackedAffinities(p), theta, exaggeration, divergence);
}

TsneGradient tsne_barnes_hut_gradient(const Matrix& y, const Matrix& p, const PackedAffinities& packed,
                                      double theta, double exaggeration, bool divergence) {
  const std::size_t n = y.rows;
  const Quadtree tree(y);
  // The coordinates apart, so the pair loop runs in vector lanes.
  std::vector<double> ys0(n), ys1(n);
  for (std::size_t i = 0; i < n; ++i) {
    ys0[i] = y(i, 0);
    ys1[i] = y(i, 1);
  }
  std::vector<double> acc(2 * kLanes * n, 0.0);
  const double* ax = acc.data();
  const double* ay = acc.data() + kLanes * n;
  std::vector<double> own;  // for another exaggeration than the packed form's
  const double* weights = packed.weights.data();
  if (std::bit_cast<std::uint64_t>(packed.weighed_for) != std::bit_cast<std::uint64_t>(exaggeration)) {
    weigh_values(packed.values, exaggeration, own);
    weights = own.data();
  }
  const Attraction attraction{ys0.data(), ys1.data(),  p, packed, weights, exaggeration,
                              acc.data(), acc.data() + kLanes * n, n};
  // The repulsion, and on several threads the attraction's rows, in one loop.
  const bool apart = parallel::thread_count() > 1;
  std::vector<double> force(2 * n, 0.0), z_part(n, 0.0);
  parallel::for_each_chunk(n, kRowBlock, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t i = tree.order()[k];
      z_part[i] = tree.repulsion(0, y(i, 0), y(i, 1), theta, force[2 * i], force[2 * i + 1]);
    }
    if (apart) attraction.rows(begin, end);
  });
  if (!apart) attraction.pairs();
  double z = 0.0;
  for (double v : z_part) z += v;
  TsneGradient out{Matrix(n, 2), 0.0};
  if (z < 1e-300) return out;
  // The divergence over the pairs j > i of each row, both orders counted, reduced
  // in row order.
  std::vector<double> kl_part(divergence ? n : 0, 0.0);
  parallel::for_each_chunk(n, kRowBlock, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (divergence) {
        const double* prow = &p.data[i * n];
        const double yi0 = ys0[i], yi1 = ys1[i];
        double kl = 0.0;
        for (std::size_t j = i + 1; j < n; ++j) {
          if (prow[j] < 1e-300) continue;
          const double pe = exaggeration * prow[j];
          if (!(pe > 1e-300)) continue;
          const double dx = yi0 - ys0[j], dy = yi1 - ys1[j];
          const double w = 1.0 / (dx * dx + dy * dy + 1.0);
          kl += 2.0 * pe * std::log(pe / std::fmax(w / z, 1e-12));
        }
        kl_part[i] = kl;
      }
      const double sx = (ax[i] + ax[n + i]) + (ax[2 * n + i] + ax[3 * n + i]);
      const double sy = (ay[i] + ay[n + i]) + (ay[2 * n + i] + ay[3 * n + i]);
      out.grad(i, 0) = 4.0 * (sx - force[2 * i] / z);
      out.grad(i, 1) = 4.0 * (sy - force[2 * i + 1] / z);
    }
  });
  for (double v : kl_part) out.kl += v;
  return out;
}

}  // namespace rudivir::ml
