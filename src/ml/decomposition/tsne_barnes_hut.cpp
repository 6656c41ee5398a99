#include "ml/decomposition/tsne_barnes_hut.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "ml/core/parallel.h"

namespace rudivir::ml {

namespace {

constexpr std::size_t kRowBlock = 64;
constexpr std::size_t kLanes = 4;
// Rows (and columns) per tile of the attraction: a multiple of kLanes.
constexpr std::size_t kBand = 64;

// kLanes doubles in one value, read from any address.
using Lanes = double __attribute__((vector_size(kLanes * sizeof(double))));
using LanesAt = double __attribute__((vector_size(kLanes * sizeof(double)), aligned(alignof(double)), may_alias));
inline void load(Lanes& v, const double* p) { v = *reinterpret_cast<const LanesAt*>(p); }
inline void store(double* p, const Lanes& v) { *reinterpret_cast<LanesAt*>(p) = v; }

// The attraction sums of every row i over every partner j, one partial sum per
// lane j mod 4 taken in ascending j, into acc (lane-major: x lanes, then y lanes,
// n entries each). P is symmetric, so each pair i < j is evaluated once and adds
// its term to both rows: (y_j - y_i) is -(y_i - y_j) exactly and the weight is
// the same, so the terms carry the bits the row-by-row sums would. A row's sums
// must still meet its partners in ascending order: band I of kBand rows takes its
// tiles (I, J) for J = I, I + 1, ... and waits before tile J for band I - 1 to
// have finished its tile J, which adds the partners of band J that come before
// band I. Bands are claimed in order, so a band only waits on running ones.
void attraction(const std::vector<double>& ys0, const std::vector<double>& ys1, const Matrix& p,
                double exaggeration, std::vector<double>& acc) {
  const std::size_t n = ys0.size();
  const std::size_t bands = (n + kBand - 1) / kBand;
  double* const ax = acc.data();
  double* const ay = acc.data() + kLanes * n;
  std::vector<std::atomic<std::size_t>> done(bands);  // tiles (I, J < done[I]) finished
  for (auto& d : done) d.store(0, std::memory_order_relaxed);
  std::atomic<std::size_t> next{0};
  const auto weight = [exaggeration](double pv, double w) { return (pv < 1e-300 ? 0.0 : exaggeration * pv) * w; };
  parallel::for_each(bands, [&](std::size_t) {
    const std::size_t band = next.fetch_add(1, std::memory_order_relaxed);
    const std::size_t i_begin = band * kBand, i_end = std::min(n, i_begin + kBand);
    for (std::size_t tile = band; tile < bands; ++tile) {
      if (band > 0)
        for (std::size_t spins = 0; done[band - 1].load(std::memory_order_acquire) <= tile; ++spins)
          if (spins > 64) std::this_thread::yield();
      const std::size_t j_begin = tile * kBand, j_end = std::min(n, j_begin + kBand);
      if (tile == band) {
        // The diagonal tile row by row over all its partners, the own entry included.
        for (std::size_t i = i_begin; i < i_end; ++i) {
          const double* prow = &p.data[i * n];
          const double yi0 = ys0[i], yi1 = ys1[i];
          for (std::size_t j = j_begin; j < j_end; ++j) {
            const double dx = yi0 - ys0[j], dy = yi1 - ys1[j];
            const double pw = weight(prow[j], 1.0 / (dx * dx + dy * dy + 1.0));
            ax[(j % kLanes) * n + i] += dx * pw;
            ay[(j % kLanes) * n + i] += dy * pw;
          }
        }
      } else {
        for (std::size_t i = i_begin; i < i_end; ++i) {
          const double* prow = &p.data[i * n];
          const double yi0 = ys0[i], yi1 = ys1[i];
          double* const mx = ax + (i % kLanes) * n;
          double* const my = ay + (i % kLanes) * n;
          Lanes sx = {ax[i], ax[n + i], ax[2 * n + i], ax[3 * n + i]};
          Lanes sy = {ay[i], ay[n + i], ay[2 * n + i], ay[3 * n + i]};
          std::size_t j = j_begin;
          for (; j + kLanes <= j_end; j += kLanes) {
            Lanes yj0, yj1, pv, m0, m1;
            load(yj0, &ys0[j]);
            load(yj1, &ys1[j]);
            load(pv, prow + j);
            const Lanes dx = yi0 - yj0, dy = yi1 - yj1;
            const Lanes w = 1.0 / (dx * dx + dy * dy + 1.0);
            const Lanes pw = (pv < 1e-300 ? Lanes{} : exaggeration * pv) * w;
            sx += dx * pw;
            sy += dy * pw;
            load(m0, mx + j);
            load(m1, my + j);
            store(mx + j, m0 + (yj0 - yi0) * pw);
            store(my + j, m1 + (yj1 - yi1) * pw);
          }
          for (std::size_t l = 0; l < kLanes; ++l) {
            ax[l * n + i] = sx[l];
            ay[l * n + i] = sy[l];
          }
          // The last band's ragged end (n not a multiple of four), one term at a time.
          for (; j < j_end; ++j) {
            const double dx = yi0 - ys0[j], dy = yi1 - ys1[j];
            const double pw = weight(prow[j], 1.0 / (dx * dx + dy * dy + 1.0));
            ax[(j % kLanes) * n + i] += dx * pw;
            ay[(j % kLanes) * n + i] += dy * pw;
            mx[j] += (ys0[j] - yi0) * pw;
            my[j] += (ys1[j] - yi1) * pw;
          }
        }
      }
      done[band].store(tile + 1, std::memory_order_release);
    }
  });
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
  nodes_.reserve(4 * y.rows + 1);
  Node root;
  root.x_min = x_lo - 1e-5;
  root.x_max = x_hi + 1e-5;
  root.y_min = y_lo - 1e-5;
  root.y_max = y_hi + 1e-5;
  nodes_.push_back(root);
  for (std::size_t i = 0; i < y.rows; ++i) insert(0, i, 0, y(i, 0), y(i, 1));
  if (nodes_.size() >= kNoCell) throw std::length_error("quadtree too large");
  cells_.reserve(nodes_.size());
  for (const Node& n : nodes_) {
    const double width = std::fmax(n.x_max - n.x_min, n.y_max - n.y_min);
    cells_.push_back({n.cx, n.cy, width * width, static_cast<std::uint32_t>(n.count),
                      n.children == kNone ? kNoCell : static_cast<std::uint32_t>(n.children)});
  }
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
  if (nodes_[child].state == State::Unset) {
    Node cell;
    cell.x_min = x < mid_x ? n.x_min : mid_x;
    cell.x_max = x < mid_x ? mid_x : n.x_max;
    cell.y_min = y < mid_y ? n.y_min : mid_y;
    cell.y_max = y < mid_y ? mid_y : n.y_max;
    nodes_[child] = cell;
  }
  insert(child, point, depth, x, y);
}

double Quadtree::repulsion(std::size_t node, double x, double y, double theta, double& fx, double& fy) const {
  if (cells_[node].count == 0) return 0.0;
  return cell_repulsion(static_cast<std::uint32_t>(node), x, y, theta * theta, fx, fy);
}

// Called on non-empty cells only: an empty one adds nothing, so skipping it keeps
// the sums' bits.
double Quadtree::cell_repulsion(std::uint32_t cell, double x, double y, double theta2, double& fx,
                                double& fy) const {
  const Cell& n = cells_[cell];
  const double dx = x - n.cx, dy = y - n.cy, d2 = dx * dx + dy * dy;
  if (n.children == kNoCell || n.width2 < theta2 * d2) {
    const double count = static_cast<double>(n.count);
    const double q = 1.0 / (1.0 + d2);
    const double scale = count * q * q;
    fx += dx * scale;
    fy += dy * scale;
    return count * q;
  }
  double z = 0.0;
  for (std::uint32_t c = n.children; c < n.children + 4; ++c)
    if (cells_[c].count != 0) z += cell_repulsion(c, x, y, theta2, fx, fy);
  return z;
}

TsneGradient tsne_barnes_hut_gradient(const Matrix& y, const Matrix& p, double theta, double exaggeration,
                                      bool divergence) {
  const std::size_t n = y.rows;
  const Quadtree tree(y);
  std::vector<double> force(2 * n, 0.0), z_part(n, 0.0);
  parallel::for_each_chunk(n, kRowBlock, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      z_part[i] = tree.repulsion(0, y(i, 0), y(i, 1), theta, force[2 * i], force[2 * i + 1]);
  });
  double z = 0.0;
  for (double v : z_part) z += v;
  TsneGradient out{Matrix(n, 2), 0.0};
  if (z < 1e-300) return out;

  // The coordinates apart, so the pair loop runs in vector lanes.
  std::vector<double> ys0(n), ys1(n);
  for (std::size_t i = 0; i < n; ++i) {
    ys0[i] = y(i, 0);
    ys1[i] = y(i, 1);
  }
  std::vector<double> acc(2 * kLanes * n, 0.0);
  attraction(ys0, ys1, p, exaggeration, acc);
  const double* ax = acc.data();
  const double* ay = acc.data() + kLanes * n;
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
