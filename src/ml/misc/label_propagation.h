// Label propagation and label spreading: semi-supervised classifiers over a
// symmetric k-nearest-neighbour graph with RBF weights exp(−gamma·d²). Targets
// truncated below 0 mark unlabelled samples. Propagation moves class weights along
// the row-normalised graph and clamps the labelled rows after each step;
// spreading uses the symmetrically normalised graph and mixes the initial labels
// back in with `alpha`. The graph is kept sparse (at most 2·k·n edges).
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"
#include "ml/neighbors/distance_scan.h"

namespace rudivir::ml {

struct FittedLabelPropagation {
  std::vector<std::int64_t> classes;
  std::vector<double> inferred_labels;
  Matrix label_distribution;  // n x k
  Matrix train_X;
  DistanceScan train_rows;  // train_X laid out for the neighbour scans of predict
  std::uint64_t iterations_run = 0;
  std::size_t n_features = 0;
  double gamma = 20.0;
  std::uint64_t n_neighbors = 7;

  // A vote of the n_neighbors nearest training rows weighted by exp(−gamma·d²);
  // the last of equal maxima wins.
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

struct LabelPropagation {
  std::uint64_t n_neighbors = 7;
  std::uint64_t max_iter = 1000;
  double tol = 0.001;
  double gamma = 20.0;

  std::expected<FittedLabelPropagation, MlError> fit(MatrixView x, VectorView y) const;
};

struct LabelSpreading {
  std::uint64_t n_neighbors = 7;
  std::uint64_t max_iter = 1000;
  double tol = 0.001;
  double gamma = 20.0;
  double alpha = 0.2;  // clamping factor

  std::expected<FittedLabelPropagation, MlError> fit(MatrixView x, VectorView y) const;
};

// The symmetric kNN graph: row i lists its neighbours in ascending column order.
struct LabelGraph {
  std::vector<std::size_t> offsets;  // n + 1
  std::vector<std::size_t> columns;
  std::vector<double> weights;
};
// Each sample's n_neighbors nearest others (distance ascending, NaN last, lower
// index first on ties) joined both ways; the rows are scanned on the pool.
LabelGraph knn_rbf_graph(MatrixView x, std::size_t n_neighbors, double gamma);
// The same over x's rows already laid out for scans.
LabelGraph knn_rbf_graph(const DistanceScan& rows, MatrixView x, std::size_t n_neighbors, double gamma);

}  // namespace rudivir::ml
