// The k-nearest and radius neighbour classifiers and regressors. Each fit keeps a
// copy of the training rows and targets and, when the search uses one, a k-d tree
// over them (Tree always, Auto up to 15 features, Brute never). Regressors average
// the neighbours' targets; classifiers vote with the targets truncated to integers
// (2.7 and 2.0 both vote for 2), ties going to the smallest label. Neighbours weigh
// 1 (Uniform) or 1/d, 1e15 at d = 0 (Distance).
//
// Predict refuses a width other than the training one and answers each query row
// independently, on the pool for large batches; the answer never depends on the
// thread count. A radius estimator's predict fails whole when any row has no
// training row within the radius, naming the first such row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"
#include "ml/neighbors/class_labels.h"
#include "ml/neighbors/distance_scan.h"
#include "ml/neighbors/kd_tree.h"

namespace rudivir::ml {

enum class NeighborAlgorithm : std::uint8_t { Brute, Tree, Auto };
enum class NeighborWeights : std::uint8_t { Uniform, Distance };

// One query's search: the k nearest rows, or every row within the radius.
struct NeighborSearch {
  bool by_radius = false;
  std::size_t k = 0;
  double radius = 0.0;
};

// What every neighbour fit keeps: a copy of the training rows (inside the tree
// when the search uses one, else in scan blocks) and targets, and the weighting.
// Both queries return (row, distance) pairs.
struct FittedNeighbors {
  std::size_t n_samples = 0;
  std::size_t n_features = 0;
  std::vector<double> y_train;
  std::optional<KdTree> tree;
  // Without a tree: the rows laid out for scans.
  DistanceScan scan;
  NeighborWeights weights = NeighborWeights::Uniform;

  // At most k pairs, ascending distance; without a tree equal distances keep row
  // order.
  std::vector<Neighbor> kneighbors(std::span<const double> query, std::size_t k) const;
  // Every row at distance <= radius, unsorted (row order without a tree).
  std::vector<Neighbor> radius_neighbors(std::span<const double> query, double radius) const;
  // The lists of the query rows [begin, end) of x (of the training width), as the
  // two queries above give them; a scan takes the rows in tiles.
  void search_rows(MatrixView x, std::size_t begin, std::size_t end, const NeighborSearch& search,
                   std::vector<std::vector<Neighbor>>& lists) const;
};

struct FittedKNeighborsRegressor {
  FittedNeighbors neighbors;
  std::uint64_t n_neighbors = 5;

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
  // Coefficient of determination over the pairs up to the shorter of y and the
  // predictions; 0 for an empty or constant y.
  std::expected<double, MlError> score(MatrixView x, VectorView y) const;
};

struct FittedRadiusNeighborsRegressor {
  FittedNeighbors neighbors;
  double radius = 1.0;

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
  std::expected<double, MlError> score(MatrixView x, VectorView y) const;
};

struct FittedKNeighborsClassifier {
  std::vector<double> classes;  // the distinct training targets, ascending
  FittedNeighbors neighbors;
  std::uint64_t n_neighbors = 5;
  VoteLabels votes;

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
  // The share of pairs (up to the shorter of y and the predictions) within 1e-10,
  // over the length of y; NaN for an empty y.
  std::expected<double, MlError> score(MatrixView x, VectorView y) const;
};

struct FittedRadiusNeighborsClassifier {
  std::vector<double> classes;
  FittedNeighbors neighbors;
  double radius = 1.0;
  VoteLabels votes;

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
  std::expected<double, MlError> score(MatrixView x, VectorView y) const;
};

struct KNeighborsClassifier {
  std::uint64_t n_neighbors = 5;
  std::uint64_t leaf_size = 30;
  NeighborAlgorithm algorithm = NeighborAlgorithm::Auto;
  NeighborWeights weights = NeighborWeights::Uniform;

  // A k above the number of rows votes with every row.
  std::expected<FittedKNeighborsClassifier, MlError> fit(MatrixView x, VectorView y) const;
};

struct KNeighborsRegressor {
  std::uint64_t n_neighbors = 5;
  std::uint64_t leaf_size = 30;
  NeighborAlgorithm algorithm = NeighborAlgorithm::Auto;
  NeighborWeights weights = NeighborWeights::Uniform;

  // Refuses a k above the number of rows.
  std::expected<FittedKNeighborsRegressor, MlError> fit(MatrixView x, VectorView y) const;
};

struct RadiusNeighborsClassifier {
  double radius = 1.0;
  std::uint64_t leaf_size = 30;
  NeighborAlgorithm algorithm = NeighborAlgorithm::Auto;
  NeighborWeights weights = NeighborWeights::Uniform;

  // Refuses a radius that is not positive (NaN included).
  std::expected<FittedRadiusNeighborsClassifier, MlError> fit(MatrixView x, VectorView y) const;
};

struct RadiusNeighborsRegressor {
  double radius = 1.0;
  std::uint64_t leaf_size = 30;
  NeighborAlgorithm algorithm = NeighborAlgorithm::Auto;
  NeighborWeights weights = NeighborWeights::Uniform;

  std::expected<FittedRadiusNeighborsRegressor, MlError> fit(MatrixView x, VectorView y) const;
};

// The shared score rules over predictions already made.
double accuracy_over(const std::vector<double>& predicted, VectorView y);
double r2_over(const std::vector<double>& predicted, VectorView y);

}  // namespace rudivir::ml
