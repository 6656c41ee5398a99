/*
 * Fits the k-nearest and radius neighbour models and predicts and scores with them. A fit checks
 * its input, builds a k-d tree or a distance scan over the training rows and keeps its own copy of
 * the targets, from which the classifiers derive their classes and vote table. Prediction runs
 * through predict_rows: it splits the query rows into chunks, search_rows fills one neighbour list
 * per row, and a combine function turns each list into an average or a vote. Scoring predicts
 * first and then compares the result with the given targets.
 */
#include "ml/neighbors/neighbors.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "ml/core/checks.h"
#include "ml/core/number_text.h"
#include "ml/core/parallel.h"
#include "ml/core/vector_copy.h"
#include "ml/neighbors/internal/distance_order.h"
#include "ml/neighbors/internal/row_batch.h"

namespace rudivir::ml {

using neighbors_internal::answer_chunks;
using neighbors_internal::chunk_rows;
using neighbors_internal::kNoFailure;
using neighbors_internal::neighbor_less;
using neighbors_internal::width_mismatch;

// Surplus entries on either side are not compared, but the divisor is the length of y: three
// matching predictions against four labels give 0.75. A NaN on either side fails the comparison
// and counts as a miss. An empty y gives 0/0, which is NaN.
double accuracy_over(const std::vector<double>& predicted, VectorView y) {
  const std::size_t pairs = std::min(predicted.size(), y.size);
  std::size_t hits = 0;
  for (std::size_t i = 0; i < pairs; ++i) hits += std::abs(predicted[i] - y[i]) < 1e-10 ? 1 : 0;
  return static_cast<double>(hits) / static_cast<double>(y.size);
}

// One minus the residual sum of squares over the total sum of squares. For y = {1, 2, 3} and
// predictions {1, 2, 4} the residual sum is 1, the mean 2 and the total 2, so the result is 0.5.
// Residuals cover the paired entries; the mean and the total cover all of y.
double r2_over(const std::vector<double>& predicted, VectorView y) {
  if (y.size == 0) return 0.0;
  const std::size_t pairs = std::min(predicted.size(), y.size);
  double ss_res = 0.0;
  for (std::size_t i = 0; i < pairs; ++i) {
    const double r = y[i] - predicted[i];
    ss_res += r * r;
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < y.size; ++i) sum += y[i];
  const double mean = sum / static_cast<double>(y.size);
  double ss_tot = 0.0;
  for (std::size_t i = 0; i < y.size; ++i) ss_tot += (y[i] - mean) * (y[i] - mean);
  // A constant target has no spread to divide by; it scores 0.0 even when the predictions match it
  // exactly.
  if (ss_tot == 0.0) return 0.0;
  return 1.0 - ss_res / ss_tot;
}

// ---- the search -----------------------------------------------------------------

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// A squared distance above bound² · (1 + 1e-12) has a root above the bound even
// after rounding both.
constexpr double kSquareMargin = 1.0 + 1e-12;

}  // namespace

// Fills lists so that lists[i] answers row begin + i, replacing whatever the lists held. Nearest-k
// lists come out sorted. Radius lists are not sorted: they keep the order in which the tree walk
// or the scan's tiles deliver the rows.
void FittedNeighbors::search_rows(MatrixView x, std::size_t begin, std::size_t end, const NeighborSearch& search,
                                  std::vector<std::vector<Neighbor>>& lists) const {
  const std::size_t count = end - begin, p = n_features;
  lists.resize(count);
  if (tree) {
    // The tree wants a contiguous point, while the columns of x may be strided, so each row is
    // copied into one reused buffer.
    std::vector<double> row(p);
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t j = 0; j < p; ++j) row[j] = x(begin + i, j);
      if (search.by_radius) {
        lists[i] = tree->query_radius_with_distances(row, search.radius);
      } else {
        lists[i] = tree->query(row, search.k);
      }
    }
    return;
  }
  // Capping k at the number of training rows also keeps the reserve below small when k is huge,
  // such as SIZE_MAX.
  const std::size_t keep = std::min(search.k, n_samples);
  for (std::size_t i = 0; i < count; ++i) {
    lists[i].clear();
    if (!search.by_radius) lists[i].reserve(keep);
  }
  if (search.by_radius) {
    const double bound = search.radius * search.radius * kSquareMargin;
    scan.scan(x, begin, end, [&](const DistanceTile& tile) {
      std::vector<Neighbor>& list = lists[tile.query - begin];
      // The square root is taken only for rows that can count: a squared value
      // clearly beyond the bound cannot, whatever the rounding of the root.
      for (std::size_t r = 0; r < tile.count; ++r) {
        if (tile.squared[r] > bound) continue;
        const double d = std::sqrt(tile.squared[r]);
        // This test decides, and the boundary is included: with radius 2 a squared distance of 4
        // is under the bound of 4 · (1 + 1e-12), its root equals the radius and the row is kept. A
        // NaN distance passes the test on the square but fails here.
        if (search.radius >= d) list.push_back({tile.first + r, d});
      }
    });
    return;
  }
  // With k = 0 or no training rows the lists stay empty. Going on would make bound_of call front()
  // on an empty list, because size() < 0 is never true.
  if (keep == 0) return;
  scan.scan(x, begin, end, [&](const DistanceTile& tile) {
    std::vector<Neighbor>& list = lists[tile.query - begin];
    // Until the list holds `keep` rows nothing is ruled out. After that the heap's front is the
    // worst neighbour kept: with distances 1 and 3 held and keep = 2 the bound is just above 9, so
    // a squared distance of 16 is skipped without taking a root and one of 4 is offered. The
    // margin lets equal distances through, so that neighbor_less settles the tie.
    const auto bound_of = [&] {
      return list.size() < keep ? kInfinity : list.front().distance * list.front().distance * kSquareMargin;
    };
    // A query's list may already hold rows from earlier tiles, so each tile starts from the bound
    // they left.
    double bound = bound_of();
    for (std::size_t r = 0; r < tile.count; ++r) {
      if (tile.squared[r] > bound) continue;
      offer_to_heap(list, keep, Neighbor{tile.first + r, std::sqrt(tile.squared[r])}, neighbor_less);
      // An offer can change the heap's front, so the bound is taken again before the next row.
      bound = bound_of();
    }
  });
  // sort_heap needs the heap order that the offers maintained, hence the same neighbor_less in
  // both places.
  for (std::vector<Neighbor>& list : lists) std::sort_heap(list.begin(), list.end(), neighbor_less);
}

// Searches a one-row view of the query. The width is not compared here or in search_rows, so the
// caller must pass exactly n_features values.
std::vector<Neighbor> FittedNeighbors::kneighbors(std::span<const double> query, std::size_t k) const {
  std::vector<std::vector<Neighbor>> lists;
  search_rows(MatrixView::row_major(query.data(), 1, query.size()), 0, 1, {.by_radius = false, .k = k}, lists);
  return std::move(lists.front());
}

// The same precondition on the width holds as for kneighbors. The radius is not checked either;
// with a scan a negative one finds nothing, since no distance is below zero.
std::vector<Neighbor> FittedNeighbors::radius_neighbors(std::span<const double> query, double radius) const {
  std::vector<std::vector<Neighbor>> lists;
  search_rows(MatrixView::row_major(query.data(), 1, query.size()), 0, 1, {.by_radius = true, .radius = radius},
              lists);
  return std::move(lists.front());
}

namespace {

// Distance weights are reciprocals: 0.5 weighs 2. An exact match gets 1e15 instead of infinity,
// which would turn the weighted mean into infinity over infinity, a NaN.
double weight_of(NeighborWeights weights, double d) {
  if (weights == NeighborWeights::Uniform) return 1.0;
  return d > 0.0 ? 1.0 / d : 1e15;
}

// With distance weights, targets 10 and 20 at distances 1 and 0.5 weigh 1 and 2, giving (10 + 40)
// / 3, about 16.67.
double average(const FittedNeighbors& f, const std::vector<Neighbor>& found) {
  if (f.weights == NeighborWeights::Uniform) {
    double sum = 0.0;
    for (const Neighbor& n : found) sum += f.y_train[n.index];
    return sum / static_cast<double>(found.size());
  }
  double wy = 0.0, w = 0.0;
  for (const Neighbor& n : found) {
    const double wi = weight_of(f.weights, n.distance);
    wy += wi * f.y_train[n.index];
    w += wi;
  }
  // The total weight is zero for an empty list, or when all distances are infinite and their
  // reciprocals vanish.
  return w > 0.0 ? wy / w : 0.0;
}

// The label with the largest total weight, the smallest of tied ones; 0.0 when no
// neighbour votes. `totals` holds one zero per label and is left zeroed.
double vote(const FittedNeighbors& f, const VoteLabels& votes, const std::vector<Neighbor>& found,
            std::vector<double>& totals) {
  if (found.empty()) return 0.0;
  for (const Neighbor& n : found) totals[votes.code[n.index]] += weight_of(f.weights, n.distance);
  // The search for the winner goes over the neighbours found, not over the whole table, so its
  // cost does not grow with the number of labels. With uniform weights and codes 2, 0, 2, 0 both
  // totals are 2, and the tie goes to code 0.
  std::uint32_t best = votes.code[found.front().index];
  for (const Neighbor& n : found) {
    const std::uint32_t c = votes.code[n.index];
    if (totals[c] > totals[best] || (totals[c] == totals[best] && c < best)) best = c;
  }
  // Clearing just the entries touched leaves the table zeroed for the next row of the chunk
  // without a pass over all labels.
  for (const Neighbor& n : found) totals[votes.code[n.index]] = 0.0;
  return static_cast<double>(votes.labels[best]);
}

// Whether a fit keeps a k-d tree (otherwise a distance scan).
bool uses_tree(MatrixView x, NeighborAlgorithm algorithm) {
  // Auto builds a tree for up to 15 features and scans from 16 on, as a k-d tree prunes less and
  // less with more dimensions. The input checks and fit_neighbors both branch on this function, so
  // they have to agree on its answer.
  return algorithm == NeighborAlgorithm::Tree || (algorithm == NeighborAlgorithm::Auto && x.cols <= 15);
}

// The input checks of a fit, in order: matching lengths, then finite values. A fit
// that scans checks the values while it lays them out (see fit_neighbors), so only
// the lengths are checked here.
std::expected<void, MlError> check_fit_input(MatrixView x, VectorView y, NeighborAlgorithm algorithm) {
  if (auto ok = check_consistent_length(x, y); !ok) return ok;
  if (!uses_tree(x, algorithm)) return {};
  return check_finite(x);
}

// A parameter's failure, unless a value of x that is not finite comes first (the
// scanning fits have not looked at the values yet).
MlError after_finite_check(MatrixView x, NeighborAlgorithm algorithm, MlError parameter_error) {
  // For a tree, check_fit_input has already examined x. For a scan this is the first look: a NaN
  // in x together with a radius of -1 reports the NaN, just as the tree path does.
  if (!uses_tree(x, algorithm)) {
    if (auto ok = check_finite(x); !ok) return std::move(ok.error());
  }
  return parameter_error;
}

// A regressor's target, refused when not finite unless a value of x that is not
// finite comes first.
std::expected<void, MlError> check_target(MatrixView x, VectorView y, NeighborAlgorithm algorithm) {
  if (auto ok = check_finite_target(y); !ok)
    return std::unexpected(after_finite_check(x, algorithm, std::move(ok.error())));
  return {};
}

// Expects check_fit_input to have passed, since the tree branch does not test the values again.
// One of tree and scan gets filled, and search_rows chooses by whether the tree is present.
std::expected<FittedNeighbors, MlError> fit_neighbors(MatrixView x, VectorView y, std::uint64_t leaf_size,
                                                      NeighborAlgorithm algorithm, NeighborWeights weights) {
  FittedNeighbors f;
  if (uses_tree(x, algorithm)) {
    f.tree = KdTree::build(x, static_cast<std::size_t>(std::min<std::uint64_t>(leaf_size, SIZE_MAX)));
  } else {
    auto scan = DistanceScan::of_finite(x);
    if (!scan) return std::unexpected(std::move(scan.error()));
    f.scan = std::move(*scan);
  }
  f.n_samples = x.rows;
  f.n_features = x.cols;
  f.y_train = owned_copy(y);
  f.weights = weights;
  return f;
}

// Asking for radius > 0 refuses NaN along with zero and negative values, which a test for radius
// <= 0 would let through. Infinity is accepted.
std::expected<void, MlError> check_radius(double radius) {
  if (radius > 0.0) return {};
  return std::unexpected(MlError::invalid_parameter("radius", "must be positive, got " + number_text(radius)));
}

MlError no_neighbors(double radius, std::size_t row) {
  return MlError::invalid_input("no neighbors found within radius " + number_text(radius) + " for sample " +
                                std::to_string(row));
}

// Where size_t has 32 bits a plain cast would wrap, turning 2^32 + 1 neighbours into 1; the cap
// keeps a huge count huge.
std::size_t k_of(std::uint64_t n_neighbors) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(n_neighbors, SIZE_MAX));
}

// Rough element operations of one query: a tree visits a few leaves, a scan every row.
std::size_t query_work(const FittedNeighbors& f) {
  // The estimate feeds the chunk size in predict_rows. With 4 features a tree query counts as 64 ·
  // 4 · 8 = 2048 whatever the number of rows, while a scan over 1000 rows counts as 4000. A model
  // without features is treated as having one.
  const std::size_t p = std::max<std::size_t>(f.n_features, 1);
  if (f.tree) return 64 * p * 8;
  return f.n_samples * p;
}

// The width, then a non-finite value, which the fits refuse too.
std::expected<void, MlError> check_width(const FittedNeighbors& f, MatrixView x) {
  if (x.cols == f.n_features) return check_predict_input(x);
  return std::unexpected(width_mismatch(f.n_features, x.cols));
}

// Fills the failure slot of predict_rows for the k-nearest models, whose combine functions return
// a value even for an empty list.
MlError never_fails(std::size_t) { return MlError::invalid_input("unreachable"); }

// The classes and vote labels come from the fit's own copy of the targets, read
// once: the vote table is sized by the classes and indexed by every target, so
// both must see the same values even when the caller's buffer changes meanwhile.
template <typename Fitted>
void set_classes(Fitted& out) {
  // This views the stored targets, so the fit must have moved its neighbours into `out` before
  // calling set_classes. The classes come first because vote_labels takes them as input.
  const VectorView targets = VectorView::of(out.neighbors.y_train);
  out.classes = distinct_sorted(targets);
  out.votes = vote_labels(targets, out.classes);
}

}  // namespace

// ---- fits -------------------------------------------------------------------------

std::expected<FittedKNeighborsClassifier, MlError> KNeighborsClassifier::fit(MatrixView x, VectorView y) const {
  if (auto ok = check_fit_input(x, y, algorithm); !ok) return std::unexpected(std::move(ok.error()));
  FittedKNeighborsClassifier out;
  auto f = fit_neighbors(x, y, leaf_size, algorithm, weights);
  if (!f) return std::unexpected(std::move(f.error()));
  out.neighbors = std::move(*f);
  // The count is not compared with the number of rows, as the regressor does: with 3 training rows
  // and n_neighbors = 5, the search returns 3 and all of them vote.
  out.n_neighbors = n_neighbors;
  set_classes(out);
  return out;
}

std::expected<FittedKNeighborsRegressor, MlError> KNeighborsRegressor::fit(MatrixView x, VectorView y) const {
  if (auto ok = check_fit_input(x, y, algorithm); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_target(x, y, algorithm); !ok) return std::unexpected(std::move(ok.error()));
  // Equality is allowed: with 10 rows a count of 10 averages all the targets, and 11 is refused.
  // Testing before fit_neighbors avoids building a tree or scan for a refused count.
  if (n_neighbors > x.rows)
    return std::unexpected(after_finite_check(
        x, algorithm,
        MlError::invalid_parameter("n_neighbors", "must be <= n_samples (" + std::to_string(x.rows) + "), got " +
                                                      std::to_string(n_neighbors))));
  auto f = fit_neighbors(x, y, leaf_size, algorithm, weights);
  if (!f) return std::unexpected(std::move(f.error()));
  return FittedKNeighborsRegressor{std::move(*f), n_neighbors};
}

std::expected<FittedRadiusNeighborsClassifier, MlError> RadiusNeighborsClassifier::fit(MatrixView x,
                                                                                       VectorView y) const {
  if (auto ok = check_fit_input(x, y, algorithm); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_radius(radius); !ok) return std::unexpected(after_finite_check(x, algorithm, std::move(ok.error())));
  FittedRadiusNeighborsClassifier out;
  auto f = fit_neighbors(x, y, leaf_size, algorithm, weights);
  if (!f) return std::unexpected(std::move(f.error()));
  out.neighbors = std::move(*f);
  out.radius = radius;
  set_classes(out);
  return out;
}

std::expected<FittedRadiusNeighborsRegressor, MlError> RadiusNeighborsRegressor::fit(MatrixView x,
                                                                                     VectorView y) const {
  // Whether the fit uses a tree or a scan, failures are reported in the same order: lengths,
  // values of x, target, radius.
  if (auto ok = check_fit_input(x, y, algorithm); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_target(x, y, algorithm); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_radius(radius); !ok) return std::unexpected(after_finite_check(x, algorithm, std::move(ok.error())));
  auto f = fit_neighbors(x, y, leaf_size, algorithm, weights);
  if (!f) return std::unexpected(std::move(f.error()));
  return FittedRadiusNeighborsRegressor{std::move(*f), radius};
}

// ---- predictions ----------------------------------------------------------------------

namespace {

// Runs the search over chunks of query rows and turns each row's neighbours into
// its answer: combine(list, totals) -> std::optional<double> (nullopt: the row
// fails). `totals` is a zeroed vote table of `labels` entries per chunk.
template <typename Combine, typename Fail>
std::expected<std::vector<double>, MlError> predict_rows(const FittedNeighbors& f, MatrixView x,
                                                         const NeighborSearch& search, std::size_t labels,
                                                         Combine&& combine, Fail&& fail) {
  // The width has to be settled first, because search_rows reads n_features columns of x without
  // comparing.
  if (auto ok = check_width(f, x); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t grain = f.tree ? chunk_rows(query_work(f)) : chunk_rows(query_work(f), 32);
  return answer_chunks(
      x.rows, grain,
      [&](std::size_t begin, std::size_t end, std::vector<double>& out) {
        // The lists and the vote table are local to the call, so chunks share no scratch space; in
        // `out` a chunk writes just the rows from begin to end.
        std::vector<std::vector<Neighbor>> lists;
        f.search_rows(x, begin, end, search, lists);
        std::vector<double> totals(labels, 0.0);
        for (std::size_t i = begin; i < end; ++i) {
          const std::optional<double> value = combine(lists[i - begin], totals);
          // The row number returned counts from the start of x, not of the chunk, so that `fail`
          // can name the sample. The rest of the chunk is left unanswered.
          if (!value) return i;
          out[i] = *value;
        }
        return kNoFailure;
      },
      fail);
}

}  // namespace

std::expected<std::vector<double>, MlError> FittedKNeighborsRegressor::predict(MatrixView x) const {
  // An average needs no votes, so the table has 0 entries and the combine function ignores it.
  return predict_rows(
      neighbors, x, {.by_radius = false, .k = k_of(n_neighbors)}, 0,
      [&](const std::vector<Neighbor>& found, std::vector<double>&) -> std::optional<double> {
        return average(neighbors, found);
      },
      never_fails);
}

std::expected<std::vector<double>, MlError> FittedRadiusNeighborsRegressor::predict(MatrixView x) const {
  return predict_rows(
      neighbors, x, {.by_radius = true, .radius = radius}, 0,
      [&](const std::vector<Neighbor>& found, std::vector<double>&) -> std::optional<double> {
        // A row with no training row in reach fails the prediction instead of getting a made-up
        // value: with training points at 0 and 1 and radius 0.5, a query at 3 finds nothing. It
        // also keeps average from dividing by a zero count.
        if (found.empty()) return std::nullopt;
        return average(neighbors, found);
      },
      [&](std::size_t row) { return no_neighbors(radius, row); });
}

std::expected<std::vector<double>, MlError> FittedKNeighborsClassifier::predict(MatrixView x) const {
  // The table needs an entry for each vote label, because vote indexes it by label code. With
  // n_neighbors = 0 the lists are empty and each row is answered 0.0.
  return predict_rows(
      neighbors, x, {.by_radius = false, .k = k_of(n_neighbors)}, votes.labels.size(),
      [&](const std::vector<Neighbor>& found, std::vector<double>& totals) -> std::optional<double> {
        return vote(neighbors, votes, found, totals);
      },
      never_fails);
}

std::expected<std::vector<double>, MlError> FittedRadiusNeighborsClassifier::predict(MatrixView x) const {
  return predict_rows(
      neighbors, x, {.by_radius = true, .radius = radius}, votes.labels.size(),
      [&](const std::vector<Neighbor>& found, std::vector<double>& totals) -> std::optional<double> {
        // Without this test vote would answer 0.0, which could not be told from a real label 0.
        if (found.empty()) return std::nullopt;
        return vote(neighbors, votes, found, totals);
      },
      [&](std::size_t row) { return no_neighbors(radius, row); });
}

// ---- scores -------------------------------------------------------------------------

std::expected<double, MlError> FittedKNeighborsRegressor::score(MatrixView x, VectorView y) const {
  // The length of y is not compared with the rows of x; r2_over pairs as many entries as both
  // have.
  auto predicted = predict(x);
  if (!predicted) return std::unexpected(std::move(predicted.error()));
  return r2_over(*predicted, y);
}
std::expected<double, MlError> FittedRadiusNeighborsRegressor::score(MatrixView x, VectorView y) const {
  auto predicted = predict(x);
  if (!predicted) return std::unexpected(std::move(predicted.error()));
  return r2_over(*predicted, y);
}
std::expected<double, MlError> FittedKNeighborsClassifier::score(MatrixView x, VectorView y) const {
  auto predicted = predict(x);
  if (!predicted) return std::unexpected(std::move(predicted.error()));
  return accuracy_over(*predicted, y);
}
// A single query row without neighbours makes the whole score an error, since predict refuses the
// batch; it is not counted as a miss.
std::expected<double, MlError> FittedRadiusNeighborsClassifier::score(MatrixView x, VectorView y) const {
  auto predicted = predict(x);
  if (!predicted) return std::unexpected(std::move(predicted.error()));
  return accuracy_over(*predicted, y);
}

}  // namespace rudivir::ml
