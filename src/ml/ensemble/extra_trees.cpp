#include "ml/ensemble/extra_trees.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/core/vector_loop.h"
#include "ml/ensemble/internal/draws.h"
#include "ml/ensemble/internal/members.h"
#include "ml/ensemble/internal/node_rows.h"
#include "ml/ensemble/internal/scratch_pool.h"

namespace rudivir::ml {
namespace {

using namespace ensemble_internal;

// The training matrix as one contiguous column each, in row order, shared by
// every tree: a node gathers its candidate columns' values of its rows.
struct TreeColumns {
  std::size_t n, p;
  double* values;
  double* column(std::size_t f) { return values + f * n; }
  const double* column(std::size_t f) const { return values + f * n; }
};

// One tree's working buffers, reused by the trees grown after it: sized for
// the whole tree once, so no node allocates, and the node array keeps its pages
// from one tree to the next. `rows` holds the tree's rows, every node's a
// contiguous range, and the payload (targets or labels) follows them;
// `gathered` a node's candidate columns.
struct TreeScratch {
  std::vector<double> gathered, targets, spill;
  std::vector<std::size_t> rows, labels;
  std::vector<unsigned char> masks;
  std::vector<TreeNode> nodes;
};

// The columns of x, kept in `buffer`: one pass over the rows gathers a band of
// columns at once, so each row's cache lines are read once per band rather than
// once per column.
TreeColumns tree_columns(MatrixView x, std::vector<double>& buffer) {
  // Past the last column, padding the fixed-shape kernels of small nodes read.
  buffer.resize(checked_product(x.rows, x.cols) + kRowPadding);
  TreeColumns out{x.rows, x.cols, buffer.data()};
  constexpr std::size_t kBand = 8;
  for (std::size_t first = 0; first < x.cols; first += kBand) {
    const std::size_t width = std::min(kBand, x.cols - first);
    double* dst[kBand];
    std::ptrdiff_t offset[kBand];
    for (std::size_t k = 0; k < width; ++k) {
      dst[k] = out.column(first + k);
      offset[k] = static_cast<std::ptrdiff_t>(first + k) * x.col_stride;
    }
    for (std::size_t i = 0; i < x.rows; ++i) {
      const double* row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
      for (std::size_t k = 0; k < width; ++k) dst[k][i] = row[offset[k]];
    }
  }
  return out;
}

// The smallest and largest number of `values` (NaN left out), as a scan that
// keeps the first of equal values would give them; lo > hi when there is none.
RUDIVIR_VECTOR_LOOP
void number_range(const double* values, std::size_t count, double* lo_out, double* hi_out) {
  const double inf = std::numeric_limits<double>::infinity();
  Lanes lo = {inf, inf, inf, inf}, hi = {-inf, -inf, -inf, -inf};
  std::size_t i = 0;
  for (; i + kLaneCount <= count; i += kLaneCount) {
    Lanes v;
    std::memcpy(&v, values + i, sizeof v);
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  double l = inf, h = -inf;
  for (std::size_t lane = 0; lane < kLaneCount; ++lane) {
    l = lo[lane] < l ? lo[lane] : l;
    h = hi[lane] > h ? hi[lane] : h;
  }
  for (; i < count; ++i) {
    l = values[i] < l ? values[i] : l;
    h = values[i] > h ? values[i] : h;
  }
  // Lanes may meet -0 and +0 in another order than the scan: a zero end takes
  // the scan's answer.
  if (l == 0.0 || h == 0.0) {
    l = inf;
    h = -inf;
    for (i = 0; i < count; ++i) {
      l = values[i] < l ? values[i] : l;
      h = values[i] > h ? values[i] : h;
    }
  }
  *lo_out = l;
  *hi_out = h;
}

// The candidate columns a node draws a threshold for, in column order (the
// order of the draws), where their values of the node's rows start, and the
// thresholds.
struct Draws {
  std::vector<std::size_t> drawn;
  std::vector<const double*> drawn_at;
  std::vector<double> thresholds, lo, hi;
};

// Each candidate column's values of the node's `count` rows (node order) into
// `gathered` (room for them all, kRowPadding entries apart), and its threshold
// (candidates ascending), drawn uniformly over the column's range in the node
// (NaN values left out); a column whose range is narrower than 1e-15, or that
// has no number there, draws nothing.
void draw_thresholds(const TreeColumns& columns, const std::size_t* rows, std::size_t count,
                     std::span<const std::size_t> candidates, double* gathered, ChaChaRng& rng, Draws& out) {
  out.drawn.clear();
  out.drawn_at.clear();
  out.thresholds.clear();
  const std::size_t stride = count + kRowPadding, m = candidates.size();
  for (std::size_t j = 0; j < m; ++j) {
    const double* column = columns.column(candidates[j]);
    double* values = gathered + j * stride;
    for (std::size_t i = 0; i < count; ++i) values[i] = column[rows[i]];
  }
  out.lo.resize(m);
  out.hi.resize(m);
  if (count <= kSmallNode) {
    small_ranges(gathered, stride, m, count, out.lo.data(), out.hi.data());
  } else {
    for (std::size_t j = 0; j < m; ++j) number_range(gathered + j * stride, count, &out.lo[j], &out.hi[j]);
  }
  for (std::size_t j = 0; j < m; ++j) {
    const double lo = out.lo[j], hi = out.hi[j];
    if (lo > hi || !(std::fabs(hi - lo) >= 1e-15)) continue;
    out.drawn.push_back(candidates[j]);
    out.drawn_at.push_back(gathered + j * stride);
    out.thresholds.push_back(drawn_threshold(lo, hi, uniform01(rng)));
  }
}

// Per candidate column: the rows at or below its threshold and the sums of the
// targets and their squares on each side.
struct SideSums {
  double lefts, sl, ql, sr, qr;
};

// The side sums of up to eight columns in one pass over the node's rows, a lane
// per column; each lane adds its rows in order, as a scan of its column alone.
// Adding +0.0 to a sum that starts at +0.0 changes nothing, so the selects give
// the branching sums' bits.
inline constexpr std::size_t kSideColumns = 2 * kLaneCount;

RUDIVIR_VECTOR_LOOP
void side_sums(const double* const* columns, const double* thresholds, std::size_t width, const double* targets,
               std::size_t count, SideSums* out) {
  const Lanes zero = {0.0, 0.0, 0.0, 0.0};
  const double* c[kSideColumns];
  double at[kSideColumns];
  for (std::size_t w = 0; w < kSideColumns; ++w) {
    c[w] = columns[w < width ? w : 0];
    at[w] = thresholds[w < width ? w : 0];
  }
  const Lanes t0 = {at[0], at[1], at[2], at[3]}, t1 = {at[4], at[5], at[6], at[7]};
  Lanes sl0 = zero, ql0 = zero, sr0 = zero, qr0 = zero, sl1 = zero, ql1 = zero, sr1 = zero, qr1 = zero;
  LaneMask lefts0 = {0, 0, 0, 0}, lefts1 = {0, 0, 0, 0};
  for (std::size_t i = 0; i < count; ++i) {
    const double v = targets[i];
    const Lanes value = {v, v, v, v};
    const Lanes square = value * value;
    const Lanes x0 = {c[0][i], c[1][i], c[2][i], c[3][i]};
    const LaneMask left0 = x0 <= t0;
    lefts0 -= left0;
    sl0 += left0 ? value : zero;
    ql0 += left0 ? square : zero;
    sr0 += left0 ? zero : value;
    qr0 += left0 ? zero : square;
    if (width > kLaneCount) {
      const Lanes x1 = {c[4][i], c[5][i], c[6][i], c[7][i]};
      const LaneMask left1 = x1 <= t1;
      lefts1 -= left1;
      sl1 += left1 ? value : zero;
      ql1 += left1 ? square : zero;
      sr1 += left1 ? zero : value;
      qr1 += left1 ? zero : square;
    }
  }
  for (std::size_t w = 0; w < width; ++w) {
    const std::size_t lane = w % kLaneCount;
    out[w] = w < kLaneCount ? SideSums{static_cast<double>(lefts0[lane]), sl0[lane], ql0[lane], sr0[lane], qr0[lane]}
                            : SideSums{static_cast<double>(lefts1[lane]), sl1[lane], ql1[lane], sr1[lane], qr1[lane]};
  }
}

// The variance decrease of splitting a node of s rows (mean squared deviation
// `parent`) at each of `width` drawn thresholds, from their side sums, into
// scores (room for whole vectors): a lane per column, each taking the scalar
// steps in order. Lanes with an empty side are not scores.
RUDIVIR_VECTOR_LOOP
void variance_scores(const SideSums* sums, std::size_t width, double s, double parent, double* scores) {
  const Lanes rows = {s, s, s, s}, impurity = {parent, parent, parent, parent};
  for (std::size_t g = 0; g < width; g += kLaneCount) {
    const SideSums* at[kLaneCount];
    for (std::size_t lane = 0; lane < kLaneCount; ++lane) at[lane] = sums + (g + lane < width ? g + lane : g);
    const Lanes nl = {at[0]->lefts, at[1]->lefts, at[2]->lefts, at[3]->lefts};
    const Lanes sl = {at[0]->sl, at[1]->sl, at[2]->sl, at[3]->sl};
    const Lanes ql = {at[0]->ql, at[1]->ql, at[2]->ql, at[3]->ql};
    const Lanes sr = {at[0]->sr, at[1]->sr, at[2]->sr, at[3]->sr};
    const Lanes qr = {at[0]->qr, at[1]->qr, at[2]->qr, at[3]->qr};
    const Lanes nr = rows - nl;
    const Lanes var_l = ql / nl - (sl / nl) * (sl / nl);
    const Lanes var_r = qr / nr - (sr / nr) * (sr / nr);
    const Lanes score = impurity - (nl * var_l + nr * var_r) / rows;
    std::memcpy(scores + g, &score, sizeof score);
  }
}

// A node's sum of targets when the parent's split already added it up (see
// grow_regression).
struct KnownSum {
  bool known = false;
  double sum = 0.0;
};

struct Work {
  std::size_t begin, end;
  std::uint64_t depth;
  std::size_t parent;
  bool right;
  KnownSum sum;
};

// What `decide` knows of a node: its rows, rows[begin, begin + count), depth
// and place in the stack (its children take this place, the right one, and
// the next), whether it is the root, and its sum of targets if known.
struct NodeAt {
  std::size_t begin, count;
  const std::size_t* rows;
  std::uint64_t depth;
  std::size_t place;
  bool root;
  const KnownSum& sum;
};

// The split: its column and threshold, and the column's values of the node's
// rows (node order).
struct Choice {
  std::size_t feature;
  double threshold;
  const double* values;
  KnownSum left, right;
  // Set when both children are known to be leaves that read none of their
  // rows, with the count of the left one's: the rows then stay where they are.
  std::optional<std::size_t> leaves_left;
};

// Depth-first, left subtree (and its draws) before the right one. `decide` sets
// the node's value from the node's rows and their `payload` (the targets or
// labels, in the order of the rows, kRowPadding entries past them) and returns
// the chosen split, if any. A split keeps both sides in their order, as a split
// of the sample list would.
template <typename T, typename Decide>
std::vector<TreeNode> grow(std::size_t n, std::vector<T>& payload, TreeScratch& scratch, std::uint64_t limit,
                           Decide&& decide) {
  static_assert(sizeof(T) == 8, "rows are split as 8-byte entries");
  scratch.spill.resize(n + 3);
  scratch.masks.resize(mask_bytes(n));
  unsigned char* masks = scratch.masks.data();
  double* spill = scratch.spill.data();
  scratch.rows.resize(n + kRowPadding);
  std::size_t* rows = scratch.rows.data();
  for (std::size_t i = 0; i < n; ++i) rows[i] = i;
  std::fill(rows + n, rows + n + kRowPadding, std::size_t{0});
  std::vector<TreeNode>& nodes = scratch.nodes;
  nodes.clear();
  nodes.reserve(max_tree_nodes(n, limit));
  std::vector<Work> stack{{0, n, 0, TreeNode::kNone, false, {}}};
  while (!stack.empty()) {
    const Work work = stack.back();
    stack.pop_back();
    const std::size_t place = stack.size();
    const std::size_t index = nodes.size();
    nodes.emplace_back();
    if (work.parent != TreeNode::kNone) (work.right ? nodes[work.parent].right : nodes[work.parent].left) = index;
    const std::size_t count = work.end - work.begin;
    const NodeAt at{work.begin, count, rows + work.begin, work.depth, place, work.parent == TreeNode::kNone, work.sum};
    const std::optional<Choice> choice = decide(at, nodes[index]);
    if (!choice) continue;
    std::size_t lefts;
    if (choice->leaves_left) {
      lefts = *choice->leaves_left;
    } else if (count <= kSmallNode) {
      const unsigned bits = small_left_bits(choice->values, count, choice->threshold);
      lefts = static_cast<std::size_t>(std::popcount(bits));
      if (lefts == 0 || lefts == count) continue;
      void* const arrays[2] = {rows + work.begin, payload.data() + work.begin};
      split_small(arrays, 2, count, bits);
    } else {
      lefts = left_masks(choice->values, count, choice->threshold, masks);
      if (lefts == 0 || lefts == count) continue;
      split_by_masks(rows + work.begin, count, masks, lefts, spill);
      split_by_masks(payload.data() + work.begin, count, masks, lefts, spill);
    }
    const std::size_t write = work.begin + lefts;
    nodes[index].feature = choice->feature;
    nodes[index].threshold = choice->threshold;
    stack.push_back({write, work.end, work.depth + 1, index, true, choice->right});
    stack.push_back({work.begin, write, work.depth + 1, index, false, choice->left});
  }
  return std::vector<TreeNode>(nodes.begin(), nodes.end());
}

// `y` holds the targets, reordered as the tree grows.
std::vector<TreeNode> grow_regression(const TreeColumns& columns, std::vector<double>& y, TreeScratch& scratch,
                                      std::uint64_t limit, std::uint64_t min_samples_split, ChaChaRng& rng,
                                      std::size_t m) {
  const ColumnDraws column_draws{&rng, m, nullptr};
  NodeColumnDraws candidates(columns.p, &column_draws);
  Draws draws;
  const std::vector<std::size_t>& drawn = draws.drawn;
  const std::vector<const double*>& drawn_at = draws.drawn_at;
  const std::vector<double>& thresholds = draws.thresholds;
  std::vector<SideSums> sums;
  std::vector<double> scores;
  scratch.gathered.resize(checked_product(std::min(m, columns.p), columns.n + kRowPadding));
  return grow(columns.n, y, scratch, limit,
              [&](const NodeAt& at, TreeNode& node) -> std::optional<Choice> {
    const std::size_t begin = at.begin, count = at.count;
    const KnownSum& known = at.sum;
    const double* targets = y.data() + begin;
    const double s = static_cast<double>(count);
    double sum = known.sum;
    if (!known.known) {
      sum = -0.0;
      for (std::size_t i = 0; i < count; ++i) sum += targets[i];
    }
    const double mean = sum / s;
    node.value = mean;
    if (at.depth >= limit || count < min_samples_split) return std::nullopt;
    double sse = 0.0;
    for (std::size_t i = 0; i < count; ++i) sse += (targets[i] - mean) * (targets[i] - mean);
    const double parent = sse / s;
    if (parent < 1e-15) return std::nullopt;
    // The candidate columns and their thresholds first, then the side sums of
    // the drawn columns eight at a time.
    draw_thresholds(columns, at.rows, count, candidates.next(), scratch.gathered.data(), rng, draws);
    sums.resize(drawn.size());
    for (std::size_t g = 0; g < drawn.size(); g += kSideColumns)
      side_sums(drawn_at.data() + g, thresholds.data() + g, std::min(kSideColumns, drawn.size() - g), targets, count,
                sums.data() + g);
    scores.resize((drawn.size() + kLaneCount - 1) / kLaneCount * kLaneCount);
    variance_scores(sums.data(), drawn.size(), s, parent, scores.data());
    double best_score = -std::numeric_limits<double>::infinity();
    std::size_t best = drawn.size();
    for (std::size_t d = 0; d < drawn.size(); ++d) {
      if (sums[d].lefts == 0 || s - sums[d].lefts == 0) continue;
      if (scores[d] > best_score) {
        best_score = scores[d];
        best = d;
      }
    }
    if (!(best_score > 0.0)) return std::nullopt;
    // A side sum adds its side's targets in order from +0; a child's own sum
    // starts at -0, which gives the same bits unless the sum is a zero.
    const SideSums& side = sums[best];
    Choice choice{drawn[best], thresholds[best], drawn_at[best], {side.sl != 0.0, side.sl},
                  {side.sr != 0.0, side.sr}, {}};
    // Children at the depth limit or below the rows a split needs are leaves
    // that read no rows once their sums are known.
    const auto leaf = [&](double rows, const KnownSum& sum) {
      return sum.known && (at.depth + 1 >= limit || static_cast<std::size_t>(rows) < min_samples_split);
    };
    if (leaf(side.lefts, choice.left) && leaf(s - side.lefts, choice.right))
      choice.leaves_left = static_cast<std::size_t>(side.lefts);
    return choice;
  });
}

double gini_of(std::span<const double> counts, double total) {
  double sum = 0.0;
  for (const double c : counts) sum += (c / total) * (c / total);
  return 1.0 - sum;
}

// The Gini decrease of splitting the node (`counts` of its k classes, s rows,
// impurity `parent`) at each of `width` (whole vectors) drawn thresholds, from
// the rows left of each (`lefts`) and those of each class c >= 1 there
// (class_lefts[c * width + d]): a lane per column, each taking the steps
// gini_of would, in the same order. Lanes with an empty side are not scores.
RUDIVIR_VECTOR_LOOP
void gini_scores(const double* lefts, const double* class_lefts, const double* counts, std::size_t k,
                 std::size_t width, double s, double parent, double* scores) {
  const Lanes zero = {0.0, 0.0, 0.0, 0.0}, one = {1.0, 1.0, 1.0, 1.0};
  const Lanes rows = {s, s, s, s}, impurity = {parent, parent, parent, parent};
  for (std::size_t g = 0; g < width; g += kLaneCount) {
    Lanes nl;
    std::memcpy(&nl, lefts + g, sizeof nl);
    const Lanes nr = rows - nl;
    Lanes first = nl;
    for (std::size_t c = 1; c < k; ++c) {
      Lanes of;
      std::memcpy(&of, class_lefts + c * width + g, sizeof of);
      first -= of;
    }
    Lanes sum_l = zero, sum_r = zero;
    for (std::size_t c = 0; c < k; ++c) {
      Lanes left = first;
      if (c > 0) std::memcpy(&left, class_lefts + c * width + g, sizeof left);
      const Lanes right = counts[c] - left;
      sum_l += (left / nl) * (left / nl);
      sum_r += (right / nr) * (right / nr);
    }
    const Lanes score = impurity - (nl * (one - sum_l) + nr * (one - sum_r)) / rows;
    std::memcpy(scores + g, &score, sizeof score);
  }
}

// The rows of each class among `count` labels, into `counts`. With rows enough
// for the classes four tallies take turns, so a row's count does not wait for
// the previous row's of its class. Whole numbers: exact in any order.
void count_classes(const std::size_t* labels, std::size_t count, std::vector<std::size_t>& tally,
                   std::vector<double>& counts) {
  const std::size_t k = counts.size();
  const std::size_t ways = count >= 16 * k ? 4 : 1;
  tally.assign(ways * k, 0);
  std::size_t i = 0;
  if (ways == 4) {
    for (; i + 4 <= count; i += 4) {
      ++tally[labels[i]];
      ++tally[k + labels[i + 1]];
      ++tally[2 * k + labels[i + 2]];
      ++tally[3 * k + labels[i + 3]];
    }
  }
  for (; i < count; ++i) ++tally[labels[i]];
  for (std::size_t c = 0; c < k; ++c) {
    std::size_t total = tally[c];
    for (std::size_t w = 1; w < ways; ++w) total += tally[w * k + c];
    counts[c] = static_cast<double>(total);
  }
}

// Up to this many classes present in a node, the counts left of the thresholds
// take a pass per class and column.
inline constexpr std::size_t kClassPasses = 9;

// `labels` holds the class indices, reordered as the tree grows.
std::vector<TreeNode> grow_classification(const TreeColumns& columns, std::vector<std::size_t>& labels,
                                          TreeScratch& scratch,
                                          const ClassLabels& classes, std::uint64_t limit,
                                          std::uint64_t min_samples_split, ChaChaRng& rng, std::size_t m) {
  const ColumnDraws column_draws{&rng, m, nullptr};
  NodeColumnDraws candidates(columns.p, &column_draws);
  const std::size_t k = classes.size();
  std::vector<double> counts(k);
  std::vector<std::size_t> tally, row_lefts, of_class;
  // In a small node: bit i of rows_of[c] set when row i (of the node's first
  // kSmallNode, the node's and those after it) has class c.
  std::vector<unsigned> rows_of(k);
  Draws draws;
  const std::vector<std::size_t>& drawn = draws.drawn;
  const std::vector<const double*>& drawn_at = draws.drawn_at;
  const std::vector<double>& thresholds = draws.thresholds;
  // Per drawn column, padded to whole vectors: the rows at or below its
  // threshold, those of each class (class c's at c * width), and the score.
  std::vector<double> lefts, class_lefts, scores;
  // The class counts of each node waiting on the stack, by its place there.
  std::vector<double> counts_at(2 * k);
  scratch.gathered.resize(checked_product(std::min(m, columns.p), columns.n + kRowPadding));
  return grow(columns.n, labels, scratch, limit,
              [&](const NodeAt& at, TreeNode& node) -> std::optional<Choice> {
    const std::size_t begin = at.begin, count = at.count;
    const std::size_t* node_labels = labels.data() + begin;
    const double s = static_cast<double>(count);
    const bool small = count <= kSmallNode;
    // Below the root the parent's split counted the node's classes.
    if (at.root) {
      count_classes(node_labels, count, tally, counts);
    } else {
      std::copy_n(counts_at.begin() + static_cast<std::ptrdiff_t>(at.place * k), k, counts.begin());
    }
    std::size_t majority = 0, present = 0;
    for (std::size_t c = 0; c < k; ++c) {
      if (counts[c] >= counts[majority]) majority = c;
      if (counts[c] > 0.0) ++present;
    }
    node.value = classes[majority];
    if (at.depth >= limit || count < min_samples_split || present < 2) return std::nullopt;
    if (small) small_class_rows(node_labels, count, k, rows_of.data(), counts.data());
    const double parent = gini_of(counts, s);
    // The candidate columns and their thresholds first.
    draw_thresholds(columns, at.rows, count, candidates.next(), scratch.gathered.data(), rng, draws);
    // Each class but the first, if present, counts its rows at or below every
    // drawn threshold, a pass over the rows per column; the first class has
    // the rest. With many classes present a pass per column, adding each row to
    // its class, reads less. Counts are whole numbers, so they are exact in any
    // order.
    const std::size_t width = (drawn.size() + kLaneCount - 1) / kLaneCount * kLaneCount;
    class_lefts.assign(width * k, 0.0);
    lefts.assign(width, 0.0);
    scores.resize(width);
    if (small) {
      small_class_lefts(drawn_at.data(), thresholds.data(), drawn.size(), count, rows_of.data(), k, width,
                        lefts.data(), class_lefts.data());
    } else if (present > kClassPasses) {
      for (std::size_t d = 0; d < drawn.size(); ++d) {
        for (std::size_t i = 0; i < count; ++i)
          class_lefts[node_labels[i] * width + d] += drawn_at[d][i] <= thresholds[d] ? 1.0 : 0.0;
        for (std::size_t c = 0; c < k; ++c) lefts[d] += class_lefts[c * width + d];
      }
    } else {
      row_lefts.resize(drawn.size());
      of_class.resize(drawn.size());
      for (std::size_t c = 1; c < k; ++c) {
        if (counts[c] == 0.0) continue;
        count_lefts(drawn_at.data(), thresholds.data(), drawn.size(), node_labels, c, count, row_lefts.data(),
                    of_class.data());
        for (std::size_t d = 0; d < drawn.size(); ++d) {
          class_lefts[c * width + d] = static_cast<double>(of_class[d]);
          lefts[d] = static_cast<double>(row_lefts[d]);
        }
      }
    }
    gini_scores(lefts.data(), class_lefts.data(), counts.data(), k, width, s, parent, scores.data());
    double best_score = -std::numeric_limits<double>::infinity();
    std::size_t best = drawn.size();
    for (std::size_t d = 0; d < drawn.size(); ++d) {
      if (lefts[d] == 0 || s - lefts[d] == 0) continue;
      if (scores[d] > best_score) {
        best_score = scores[d];
        best = d;
      }
    }
    if (!(best_score > 0.0)) return std::nullopt;
    // The children's class counts, whole numbers, exact: the right child's at
    // this node's place, the left one's at the next.
    if (counts_at.size() < (at.place + 2) * k) counts_at.resize((at.place + 2) * k);
    double* right = counts_at.data() + at.place * k;
    double* left = right + k;
    left[0] = lefts[best];
    for (std::size_t c = 1; c < k; ++c) {
      left[c] = class_lefts[c * width + best];
      left[0] -= left[c];
    }
    for (std::size_t c = 0; c < k; ++c) right[c] = counts[c] - left[c];
    // A child is a leaf, whatever its rows, at the depth limit, below the
    // rows a split needs, or of one class.
    const auto leaf = [&](const double* of, double rows) {
      if (at.depth + 1 >= limit || static_cast<std::size_t>(rows) < min_samples_split) return true;
      std::size_t classes_in = 0;
      for (std::size_t c = 0; c < k; ++c) classes_in += of[c] > 0.0 ? 1 : 0;
      return classes_in < 2;
    };
    std::optional<std::size_t> leaves_left;
    if (leaf(left, lefts[best]) && leaf(right, s - lefts[best])) leaves_left = static_cast<std::size_t>(lefts[best]);
    return Choice{drawn[best], thresholds[best], drawn_at[best], {}, {}, leaves_left};
  });
}

// The trees' nodes, by index; their columns are the training matrix's.
FlatForest::TreeOf trees_of(const std::vector<ExtraTree>& trees) {
  return [&trees](std::size_t t) {
    return std::pair<std::span<const TreeNode>, std::span<const std::size_t>>(trees[t].nodes, {});
  };
}

template <typename Config>
std::size_t columns_per_tree(const Config& config, std::size_t p) {
  const std::size_t wanted = config.max_features ? static_cast<std::size_t>(*config.max_features) : ceil_sqrt(p);
  return std::min(p, wanted);
}

// Grows every tree on the pool; `grow_one` turns the columns and the tree's generator into nodes.
template <typename Config, typename GrowOne>
std::vector<ExtraTree> grow_forest(const Config& config, MatrixView x, GrowOne&& grow_one) {
  const std::vector<std::uint64_t> seeds = member_seeds(config.random_state, config.n_estimators);
  const std::uint64_t limit = config.max_depth.value_or(kDefaultTreeDepth);
  std::vector<double> buffer;
  const TreeColumns columns = tree_columns(x, buffer);
  ScratchPool<TreeScratch> pool;
  return parallel::map<ExtraTree>(seeds.size(), [&](std::size_t i) {
    ChaChaRng rng = ChaChaRng::from_seed(seeds[i], kEstimatorRounds);
    ExtraTree tree;
    const auto scratch = pool.take();
    tree.nodes = grow_one(columns, *scratch, limit, rng);
    return tree;
  });
}

}  // namespace

std::expected<ExtraTreesRegressorModel, MlError> ExtraTreesRegressor::fit(MatrixView x, VectorView y) const {
  if (auto ok = check_continuous_target(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t m = columns_per_tree(*this, x.cols);
  std::vector<double> targets(y.size);
  for (std::size_t i = 0; i < y.size; ++i) targets[i] = y[i];
  ExtraTreesRegressorModel model;
  model.trees =
      grow_forest(*this, x, [&](const TreeColumns& columns, TreeScratch& scratch, std::uint64_t limit,
                                ChaChaRng& rng) {
        scratch.targets.assign(targets.begin(), targets.end());
        scratch.targets.resize(targets.size() + kRowPadding, 0.0);
        return grow_regression(columns, scratch.targets, scratch, limit, min_samples_split, rng, m);
      });
  for (const ExtraTree& tree : model.trees) {
    if (auto ok = check_leaf_values(tree.nodes); !ok) return std::unexpected(std::move(ok.error()));
  }
  model.max_features = m;
  model.n_features = x.cols;
  model.flat.add_trees(model.trees.size(), trees_of(model.trees), nullptr, FlatForest::Vote::None);
  return model;
}

std::expected<std::vector<double>, MlError> ExtraTreesRegressorModel::predict(MatrixView x) const {
  if (auto ok = check_width(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  Matrix storage;
  const MatrixView rows = row_major_input(x, storage);
  if (flat.usable() && flat.tree_count() == trees.size()) return flat.value_means(rows);
  return member_mean(rows, trees, [](const ExtraTree& tree, const double* row, std::ptrdiff_t stride) {
    return tree_value(tree.nodes, row, stride);
  });
}

std::expected<ExtraTreesClassifierModel, MlError> ExtraTreesClassifier::fit(MatrixView x, VectorView y) const {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t m = columns_per_tree(*this, x.cols);
  ExtraTreesClassifierModel model;
  std::vector<std::size_t> labels;
  model.classes = ClassLabels::of(y, labels);
  model.n_classes = model.classes.size();
  model.trees =
      grow_forest(*this, x, [&](const TreeColumns& columns, TreeScratch& scratch, std::uint64_t limit,
                                ChaChaRng& rng) {
        // Padding of a class that exists, as small nodes read it as labels.
        scratch.labels.assign(labels.begin(), labels.end());
        scratch.labels.resize(labels.size() + kRowPadding, 0);
        return grow_classification(columns, scratch.labels, scratch, model.classes, limit, min_samples_split, rng,
                                   m);
      });
  model.max_features = m;
  model.n_features = x.cols;
  model.flat.add_trees(model.trees.size(), trees_of(model.trees), &model.classes, FlatForest::Vote::Exact);
  return model;
}

std::expected<Matrix, MlError> ExtraTreesClassifierModel::predict_proba(MatrixView x) const {
  if (auto ok = check_width(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  Matrix storage;
  const MatrixView rows = row_major_input(x, storage);
  if (flat.usable() && flat.tree_count() == trees.size()) return flat.vote_shares(rows, n_classes);
  return member_vote_shares(rows, trees, n_classes,
                            [&](const ExtraTree& tree, const double* row, std::ptrdiff_t stride) {
                              return classes.exact_index(tree_value(tree.nodes, row, stride));
                            });
}

std::expected<std::vector<double>, MlError> ExtraTreesClassifierModel::predict(MatrixView x) const {
  auto shares = predict_proba(x);
  if (!shares) return std::unexpected(std::move(shares.error()));
  return labels_of(*shares, classes.values());
}

std::expected<double, MlError> ExtraTreesClassifierModel::score(MatrixView x, VectorView y) const {
  auto predictions = predict(x);
  if (!predictions) return std::unexpected(std::move(predictions.error()));
  return accuracy(*predictions, y);
}

}  // namespace rudivir::ml
