// The Barnes-Hut t-SNE gradient for two-dimensional embeddings: a quadtree of the
// points (rebuilt at every call, depth at most 50, children in blocks of four)
// gives the repulsion, where a cell that looks small enough from the query point
// counts as one body at its centre of mass; the attraction and the divergence
// stay exact sums over the dense P, which must be symmetric (as the fit's is): on
// one thread each pair is evaluated once for both its rows, on more the rows are
// summed apart, with the same bits. The query point's own cell is not excluded
// from the normaliser Z.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "ml/core/matrix.h"
#include "ml/core/uninitialized_allocator.h"
#include "ml/decomposition/tsne.h"

namespace rudivir::ml {

class Quadtree {
 public:
  enum class State : std::uint8_t { Empty = 0, Point = 1, Unset = 2 };
  struct Node {
    State state = State::Empty;
    std::size_t point = 0;
    double x_min = 0, x_max = 0, y_min = 0, y_max = 0;
    double cx = 0, cy = 0;
    double count = 0;
    std::size_t children = kNone;  // index of the first of four, or kNone
  };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static constexpr std::size_t kMaxDepth = 50;

  // The root box spans Y's two columns (NaN ignored), widened by 1e-5 on each side;
  // the tree is the one of inserting the points in row order.
  explicit Quadtree(const Matrix& y);

  void insert(std::size_t node, std::size_t point, std::size_t depth, double x, double y);
  // Adds the repulsion of the cell on (x, y) to (fx, fy); returns its share of Z.
  double repulsion(std::size_t node, double x, double y, double theta, double& fx, double& fy) const;
  Node node(std::size_t i) const;
  std::size_t size() const { return size_; }
  // Every row once: those in the root box grouped by where they lie (rows near
  // each other in the plane mostly near each other here), then the others. Queries
  // taken in this order find the cells they open in cache.
  const std::vector<std::uint32_t>& order() const { return order_; }

 private:
  // What a query reads of a node, packed: the same values (the width squared,
  // the count as an integer, an unset child as an empty one).
  struct Cell {
    double cx, cy, width2;
    std::uint32_t count, children;
  };
  static constexpr std::uint32_t kNoCell = static_cast<std::uint32_t>(-1);
  // The same values of the four children of one cell, field by field, so that they
  // are read as vectors; nodes 1 + 4b to 4 + 4b are block b.
  struct Block {
    alignas(32) double cx[4], cy[4], width2[4], count[4];
    std::uint32_t children[4];
  };

  struct Plan;

  Quadtree() = default;  // a subtree while the tree is built
  void build(const Matrix& y);
  // Gives node its children and their points, for the cells too full for one task.
  void split(std::size_t node, std::size_t depth, std::vector<std::uint32_t> points, const Matrix& y, Plan& plan);
  void subdivide_insert(std::size_t node, std::size_t point, std::size_t depth, double x, double y);
  // The child of `parent` (centre mid) that (x, y) falls in, its box set.
  static Node child_cell(const Node& parent, double mid_x, double mid_y, double x, double y);
  // Node c's entries in cells_ and blocks_.
  void pack(std::size_t c, const Node& node);
  double cell_repulsion(std::uint32_t cell, double x, double y, double theta2, double& fx, double& fy) const;
  // open_cell over block `block` and below, with the children's terms in vector lanes.
  [[gnu::target("avx2")]] static double open_block_avx2(const Block* blocks, std::uint32_t block, double x, double y,
                                                        double theta2, double& fx, double& fy);
  // The sum over the non-empty children of a cell that is opened.
  double open_cell(const Cell& n, double x, double y, double theta2, double& fx, double& fy) const;
  // A cell taken as one body at squared distance d2: its force and share of Z.
  static double body(const Cell& n, double dx, double dy, double d2, double& fx, double& fy) {
    const double count = static_cast<double>(n.count);
    const double q = 1.0 / (1.0 + d2);
    const double scale = count * q * q;
    fx += dx * scale;
    fy += dy * scale;
    return count * q;
  }
  // All nodes of a small tree; of a large one, the cells taken apart and their
  // children, and the subtrees built apart below them: subtree t's node k > 0 is
  // node offsets_[t] + k, its node 0 a child here.
  std::vector<Node> nodes_;
  std::vector<std::vector<Node>> subtrees_;
  std::vector<std::size_t> offsets_;
  std::size_t size_ = 0;
  std::vector<Cell, UninitializedAllocator<Cell>> cells_;
  std::vector<Block, UninitializedAllocator<Block>> blocks_;
  std::vector<std::uint32_t> order_;
};

// P with its entries equal to the fit's floor (1e-12, most of them) left out, for
// the attraction to stream a fraction of the dense matrix: per row, one mask per
// block of four partners (bit l set: partner 4b + l is stored), the stored values
// in ascending order. The blocks past the last whole one are not covered.
struct PackedAffinities {
  static constexpr double kCommon = 1e-12;
  explicit PackedAffinities(const Matrix& p);

  // Fills `weights` with the stored values as the attraction weighs them under
  // `exaggeration` (0 below 1e-300, else times the exaggeration), for the calls
  // with that exaggeration; the others weigh them for themselves.
  void weigh(double exaggeration);

  std::size_t blocks = 0;             // whole blocks of four per row
  std::vector<std::uint8_t> masks;    // n × blocks
  std::vector<double> values;         // padded with four entries, so a block's load stays inside
  std::vector<std::size_t> start;     // per row, its first value's index
  std::vector<std::size_t> after_group;  // per row, its first value's index past its own block
  std::vector<double> weights;           // as values, weighed for `weighed_for`
  double weighed_for = std::numeric_limits<double>::quiet_NaN();
};

// The divergence is summed only with `divergence` (else kl stays 0).
TsneGradient tsne_barnes_hut_gradient(const Matrix& y, const Matrix& p, double theta, double exaggeration,
                                      bool divergence = true);
// The same with P's packed form made once for many calls.
TsneGradient tsne_barnes_hut_gradient(const Matrix& y, const Matrix& p, const PackedAffinities& packed,
                                      double theta, double exaggeration, bool divergence = true);

}  // namespace rudivir::ml
