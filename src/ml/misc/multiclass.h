// One-vs-rest and one-vs-one: any estimator made into a multi-class classifier by
// fitting fresh clones of it on binary problems (target 1.0 for the class, or the
// pair's first class, 0.0 otherwise) and voting on their predictions. Classes are
// the distinct labels ascending (a NaN label last); a sample belongs to a class
// within 1e-10. Clones of an engine estimator fit and predict in parallel, one
// task per class or pair, and the results are read in class order, so they do
// not depend on the thread count; clones of a serial-only (Python-backed)
// estimator run one after another on the calling thread.
#pragma once

#include <memory>
#include <expected>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/estimator.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct FittedOneVsRest {
  std::vector<std::unique_ptr<Predictor>> estimators;  // one per class, in class order
  std::vector<double> classes;                          // ascending
  bool serial = false;                                  // the base runs on the calling thread only

  // The class whose model predicts the largest value (the lowest class on ties; a
  // NaN is never chosen, so a row of NaN gives the first class). A model's error
  // is returned unchanged.
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

struct OneVsOnePair {
  double class_a = 0.0;
  double class_b = 0.0;
  std::unique_ptr<Predictor> model;
};

struct FittedOneVsOne {
  std::vector<OneVsOnePair> estimators;  // pairs (0,1), (0,2) … (1,2) …
  std::vector<double> classes;
  bool serial = false;

  // A prediction of at least 0.5 votes for class_a, anything else (NaN too) for
  // class_b; the most votes win, the lowest class on ties. An engine model
  // predicts all of x at once (its predictions are row-wise); a serial-only one is
  // asked row by row on one-row matrices.
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

// Shares of the positions, up to the shorter vector, where |p_i − y_i| < 1e-10,
// divided by the length of y (an empty y gives NaN).
double multiclass_accuracy(const std::vector<double>& predictions, VectorView y);

struct OneVsRestClassifier {
  std::shared_ptr<const Estimator> estimator;  // never fitted itself

  // Unequal lengths: DimensionMismatch "{} samples" / "{} labels"; fewer than two
  // classes: InvalidInput "need at least 2 classes for multi-class
  // classification"; the first failing fit in class order is returned unchanged.
  std::expected<FittedOneVsRest, MlError> fit(MatrixView x, VectorView y) const;
};

struct OneVsOneClassifier {
  std::shared_ptr<const Estimator> estimator;

  // As one-vs-rest; pair (a, b) trains on the samples of a (target 1.0) or, failing
  // that, of b (0.0), in sample order.
  std::expected<FittedOneVsOne, MlError> fit(MatrixView x, VectorView y) const;
};

}  // namespace rudivir::ml
